#include "core/program.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_defer = 0;
int g_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
  if (g_defer == 0 || g_signal != 0) die_by_signal(signal);
  g_signal = signal;
  const int saved = errno;
  (void)!write(g_pipe[1], "x", 1);
  errno = saved;
}

}  // namespace

void ensure_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one just found closed.
    if (open("/dev/null", O_RDONLY) != fd) std::abort();
  }
}

void install_stop_signals() {
  if (g_pipe[0] >= 0 || pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Restarted, so that a write to standard output in progress is not cut
  // short by the first signal.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void defer_stop_signals(bool defer) { g_defer = defer ? 1 : 0; }

int stop_signal_pending() { return g_signal; }

int stop_signal_fd() { return g_pipe[0]; }

std::optional<int> parse_time_limit(const char* text) {
  char* end = nullptr;
  errno = 0;
  // Digits only: strtol would take leading blanks and a sign.
  if (std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > 3600)
    return std::nullopt;
  return static_cast<int>(value);
}

std::string option_error(int opt, char* const* argv) {
  if (opt == ':') return std::string("option '") + argv[optind - 1] + "' needs a value";
  if (optopt != 0) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  return std::string("unknown option '") + argv[optind - 1] + "'";
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void die_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // Reached only if the signal could not end the process, as the shell
  // would report it.
  // cppcheck-suppress unreachableCode
  _exit(128 + signal);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
