#ifndef SEATWATCH_TESTS_PROCESS_H_
#define SEATWATCH_TESTS_PROCESS_H_

#include <string>
#include <vector>

struct ProcessOptions {
  std::string input;             // written to the child's standard input
  bool merge_stderr = false;     // standard error into the same pipe as output
  std::string stdout_file;       // when set, standard output goes to this file
  int stop_after_ms = 20000;     // then the child gets stop_signal
  int stop_signal = 15;          // SIGTERM
  bool read_after_stop = false;  // leave its output unread until then
  bool close_stdout = false;     // start it with descriptor 1 closed
  long open_files = 0;           // above 0: its descriptor limit, soft and hard
  // Run it under GNU time for its peak memory: a child forked from this
  // process would be charged this process's memory too.
  bool measure_memory = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;     // -1 when ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool stopped = false;   // true when stop_after_ms ran out
  long max_rss_kb = 0;    // with measure_memory only
};

// Runs a program (argv[0] is its path) and collects what it writes.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

#endif  // SEATWATCH_TESTS_PROCESS_H_
