#ifndef SEATWATCH_PROGRAM_H_
#define SEATWATCH_PROGRAM_H_

#include <optional>
#include <string>

// What every seatwatch program does before anything else, and the stop
// signals a long run honours.

// Opens /dev/null, read-only, on whichever of descriptors 0, 1 and 2 is
// closed. Otherwise the first socket would take that number and a server
// would receive what the program prints; read-only, so that writing to a
// closed standard output still fails as it should.
void ensure_standard_fds();

// Catches SIGTERM, SIGINT and SIGHUP. While stop signals are deferred, the
// first of them is only recorded, so that the run can write out what it
// received before it ends; otherwise, and for a second one, the process ends
// at once, as if they had not been caught.
void install_stop_signals();

// Defers stop signals, or ends the deferral, as a report starts or stops
// streaming.
void defer_stop_signals(bool defer);

// The stop signal received, or 0.
int stop_signal_pending();

// Readable once a stop signal has arrived, for poll; -1 before
// install_stop_signals().
int stop_signal_fd();

// A time limit option's value: whole seconds from 1 to 3600.
std::optional<int> parse_time_limit(const char* text);

// Why getopt_long, called with a leading ":" in its option string and
// opterr 0, refused the option before optind: `opt` is what it returned.
// "unknown option '-x'", "unknown option '--bogus'" or "option '-t' needs a
// value".
std::string option_error(int opt, char* const* argv);

// Raises the soft limit on open descriptors to the hard one: a program
// that talks to many peers at once needs them, and queues what is beyond.
void raise_descriptor_limit();

// Writes the whole of `text` to `fd`, across short writes and interrupted
// calls; false, with errno set, when the descriptor refuses it.
bool write_all(int fd, const std::string& text);

// Ends the process by `signal`, as if it had never been caught.
[[noreturn]] void die_by_signal(int signal);

#endif  // SEATWATCH_PROGRAM_H_
