#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "core/unique_fd.h"

namespace {

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Only async-signal-safe calls between fork and exec: the tests run server
// threads.
[[noreturn]] void exec_child(char* const* argv, int in, int out, int err, bool close_out,
                             long open_files) {
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (close_out) close(1);
  // Nothing of the test's own: a limit on descriptors counts from here.
  close_range(3, ~0U, 0);
  if (open_files > 0) {
    const rlimit limit{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  signal(SIGPIPE, SIG_DFL);
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  signal(SIGPIPE, SIG_IGN);  // a child that exits before reading its input
  char peak_file[] = "/tmp/seatwatch-peak-XXXXXX";
  std::vector<std::string> command;
  if (options.measure_memory) {
    const int fd = mkstemp(peak_file);
    if (fd >= 0) close(fd);
    command = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Pipe in, out, err;
  UniqueFd file;
  if (!options.stdout_file.empty())
    file.reset(open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC));
  const int child_out = file.valid() ? file.get() : out.write_end.get();
  const int child_err = options.merge_stderr ? child_out : err.write_end.get();

  ProcessResult result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) exec_child(args.data(), in.read_end.get(), child_out, child_err, options.close_stdout,
                             options.open_files);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  file.reset();
  if (options.input.empty()) in.write_end.reset();

  const long long deadline = now_ms() + options.stop_after_ms;
  std::size_t written = 0;
  while (out.read_end.valid() || err.read_end.valid()) {
    const long long left = deadline - now_ms();
    if (left <= 0 && !result.stopped) {
      kill(pid, options.stop_signal);
      result.stopped = true;
    }
    const bool reading = !options.read_after_stop || result.stopped;
    pollfd fds[3] = {{reading ? out.read_end.get() : -1, POLLIN, 0},
                     {reading ? err.read_end.get() : -1, POLLIN, 0},
                     {in.write_end.get(), POLLOUT, 0}};
    if (poll(fds, 3, result.stopped ? -1 : static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    UniqueFd* readers[2] = {&out.read_end, &err.read_end};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(readers[i]->get(), buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        readers[i]->reset();
    }
    if (fds[2].revents != 0) {
      const ssize_t n = write(in.write_end.get(), options.input.data() + written,
                              options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == options.input.size()) in.write_end.reset();
    }
  }
  in.write_end.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (options.measure_memory) {
    std::ifstream(peak_file) >> result.max_rss_kb;
    unlink(peak_file);
  }
  return result;
}
