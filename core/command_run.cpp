#include "core/command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "core/unique_fd.h"

namespace {

// The process groups of the tools running now.
std::mutex running_mutex;
std::set<pid_t> running;

// The fixed search path: the caller's is no business of the tool's.
constexpr const char* kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

std::optional<std::string> find_program(const std::string& name, int& error) {
  error = ENOENT;
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const std::string path = kPath;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) error = EACCES;
    at = end + 1;
  }
  return std::nullopt;
}

namespace {

// Appends what `fd` holds now to `text`, up to `limit` bytes in all (the
// rest is read and dropped, and `past` set); false once the writer has
// closed it.
bool drain(UniqueFd& fd, std::string& text, std::size_t limit, bool& past) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = limit > text.size() ? limit - text.size() : 0;
      text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      past = past || static_cast<std::size_t>(n) > room;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

namespace {

// What a keeper tells its caller, once, on its status pipe.
struct KeeperMessage {
  enum Kind : int { kEnded, kCannotRun } kind;
  int value;  // kEnded: the tool's wait status; kCannotRun: errno
};

// What a keeper needs, made before the fork: after it, in a child of a
// threaded process, nothing may allocate.
struct KeeperPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out, err, status;  // the tool's output and error, the message's pipe
  pid_t caller;
  int max_fd;            // where closing descriptors one by one may stop
  char children[64];     // /proc/self/task/<pid>/children, less the pid
};

void retry_write(int fd, const void* data, std::size_t size) {
  while (write(fd, data, size) < 0 && errno == EINTR) {
  }
}

void close_from(int first, int max_fd) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < max_fd; ++fd) close(fd);
}

// Appends the decimal digits of `n` to `text` at `at`.
int put_number(char* text, int at, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) text[at++] = digits[--count];
  text[at] = '\0';
  return at;
}

// Kills every process left below the keeper: the tool's group was killed
// already, but a process can leave the group (setsid, setpgid), and as
// the subreaper the keeper inherits whatever is orphaned below it.
void kill_what_is_left(const char* children_path) {
  for (int round = 0; round < 1000; ++round) {
    bool any = false;
    const int fd = open(children_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      long pid = 0;
      bool digits = false;
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] >= '0' && buffer[i] <= '9') {
            pid = pid * 10 + (buffer[i] - '0');
            digits = true;
          } else if (digits) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            any = true;
            pid = 0;
            digits = false;
          }
        }
      }
      if (digits) kill(static_cast<pid_t>(pid), SIGKILL), any = true;
      close(fd);
    }
    int status;
    bool reaped = false;
    pid_t gone;
    while ((gone = waitpid(-1, &status, WNOHANG)) > 0) reaped = true;
    // No child left at all: done. Without the children file, those
    // still alive are waited for, killed as they are orphaned to us.
    if (gone < 0 && errno == ECHILD) return;
    if (!any && !reaped && fd >= 0) return;
    const timespec pause{0, 10000000L};
    nanosleep(&pause, nullptr);
  }
}

// The keeper: the one child of the caller for a run. It starts the tool in
// a process group of its own, reaps everything orphaned below it, and at
// the tool's end, at a stop from the caller or when the caller's thread
// dies (however it died), kills all of it before it ends itself. Runs in a
// child of a threaded process: async-signal-safe calls only.
[[noreturn]] void keep(const KeeperPlan& plan) {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const int s : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&wanted, s);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  // Its message may find the caller gone: that must not end it before
  // it has cleaned up.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // A group of its own: a monitoring engine that kills the caller's group
  // at its time limit must leave the keeper to clean up.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The caller died before that took hold: nothing is started.
  if (getppid() != plan.caller) _exit(0);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Exactly: standard input from /dev/null, the tool's output and error,
  // and the status pipe as 3.
  const int out = fcntl(plan.out, F_DUPFD, 10), err = fcntl(plan.err, F_DUPFD, 10),
            status = fcntl(plan.status, F_DUPFD, 10);
  const int null = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || status < 0 || null < 0) _exit(1);
  dup2(null, 0);
  dup2(out, 1);
  dup2(err, 2);
  dup2(status, 3);
  close_from(4, plan.max_fd);
  char children[sizeof plan.children + 24];
  int at = 0;
  for (const char* c = plan.children; *c != '\0'; ++c) children[at++] = *c;
  at = put_number(children, at, getpid());
  for (const char* c = "/children"; *c != '\0'; ++c) children[at++] = *c;
  children[at] = '\0';

  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const KeeperMessage message{KeeperMessage::kCannotRun, errno};
    retry_write(3, &message, sizeof message);
    _exit(0);
  }
  // The keeper is single-threaded: the tool can be started as posix_spawn
  // starts one, sharing the keeper's memory until it execs.
  const pid_t tool = vfork();
  if (tool == 0) {
    setpgid(0, 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(3);
    execve(plan.path, plan.argv, plan.envp);
    const int error = errno;
    retry_write(exec_pipe[1], &error, sizeof error);
    _exit(127);
  }
  close(exec_pipe[1]);
  // The keeper holds none of the tool's output: its end is the tool's.
  dup2(0, 1);
  dup2(0, 2);
  if (tool < 0) {
    const KeeperMessage message{KeeperMessage::kCannotRun, errno};
    retry_write(3, &message, sizeof message);
    _exit(0);
  }
  // Both ends of the process group are set, whichever runs first.
  setpgid(tool, tool);
  int error = 0;
  ssize_t n;
  while ((n = read(exec_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int ignored;
    waitpid(tool, &ignored, 0);
    const KeeperMessage message{KeeperMessage::kCannotRun, error};
    retry_write(3, &message, sizeof message);
    _exit(0);
  }

  bool stopping = false;
  timespec kill_at{};
  int tool_status = 0;
  for (;;) {
    int st;
    pid_t gone;
    bool ended = false;
    while ((gone = waitpid(-1, &st, WNOHANG)) > 0)
      if (gone == tool) tool_status = st, ended = true;
    if (ended) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec wait{1, 0};
    if (stopping) {
      const long left = (kill_at.tv_sec - now.tv_sec) * 1000000000L + (kill_at.tv_nsec - now.tv_nsec);
      if (left <= 0) {
        kill(-tool, SIGKILL);
        wait = {0, 50000000L};
      } else {
        wait = {left / 1000000000L, left % 1000000000L};
      }
    }
    siginfo_t info;
    const int signal = sigtimedwait(&wanted, &info, &wait);
    if (signal != SIGCHLD && signal > 0 && !stopping) {
      kill(-tool, SIGTERM);
      stopping = true;
      const long grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kStopGrace).count();
      kill_at = now;
      kill_at.tv_sec += (now.tv_nsec + grace) / 1000000000L;
      kill_at.tv_nsec = (now.tv_nsec + grace) % 1000000000L;
    }
  }
  const KeeperMessage message{KeeperMessage::kEnded, tool_status};
  retry_write(3, &message, sizeof message);
  kill(-tool, SIGKILL);
  kill_what_is_left(children);
  _exit(0);
}

}  // namespace

CommandResult run_command(const Command& command, const Deadline& deadline) {
  CommandResult result;
  const Clock::time_point start = Clock::now();
  if (command.argv.empty()) {
    result.error = ENOENT;
    return result;
  }
  const auto path = find_program(command.argv[0], result.error);
  if (!path) return result;

  std::vector<std::string> env{std::string("PATH=") + kPath, "LANG=C.UTF-8"};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], status_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  UniqueFd out(out_pipe[0]), out_child(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  UniqueFd err(err_pipe[0]), err_child(err_pipe[1]);
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  UniqueFd status_read(status_pipe[0]), status_child(status_pipe[1]);
  fcntl(out.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.get(), F_SETFL, O_NONBLOCK);
  fcntl(status_read.get(), F_SETFL, O_NONBLOCK);

  KeeperPlan plan{path->c_str(), argv.data(), envp.data(), out_child.get(), err_child.get(),
                  status_child.get(), getpid(), 65536, "/proc/self/task/"};
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536) plan.max_fd = static_cast<int>(files.rlim_cur);
  pid_t keeper = 0;
  {
    // Started and listed at once: a stop between the two would miss it.
    const std::lock_guard<std::mutex> lock(running_mutex);
    keeper = fork();
    if (keeper == 0) keep(plan);
    if (keeper < 0) {
      result.error = errno;
      return result;
    }
    running.insert(keeper);
  }
  out_child.reset();
  err_child.reset();
  status_child.reset();
  // Readable once it ends: one poll waits for the tool's output and the
  // keeper's end, which comes once the tool and all it left are gone.
  UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)));

  // Asked to stop, the keeper stops the tool's group, and after kStopGrace
  // kills it; should it not end a while after that, it is killed too.
  std::optional<Clock::time_point> kill_at;
  const auto stop = [&] {
    if (kill_at) return;
    kill(keeper, SIGTERM);
    kill_at = Clock::now() + kStopGrace + std::chrono::seconds(2);
  };
  int status = 0;
  bool reaped = false, err_past = false;
  while (!reaped) {
    const Clock::time_point now = Clock::now();
    if (passed(deadline, now) && !kill_at) {
      result.ending = CommandResult::Ending::kTimedOut;
      stop();
    }
    if (kill_at && now >= *kill_at) kill(keeper, SIGKILL);
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    Deadline next = kill_at ? kill_at : deadline;
    if (kill_at && now >= *kill_at) next = now + std::chrono::milliseconds(50);
    // Without a descriptor for its end (an old kernel), it is looked for
    // every 50 ms.
    if (!exited.valid() && (!next || *next > now + std::chrono::milliseconds(50)))
      next = now + std::chrono::milliseconds(50);
    const int ready = poll(fds, 3, ms_left(next, now));
    if (ready < 0 && errno != EINTR) break;
    // Output past the limit is read and dropped, not taken for the end:
    // how the tool exits still decides whether its report counts.
    if (out.valid() && fds[0].revents != 0) drain(out, result.out, kMaxCommandOutput, result.truncated);
    if (err.valid() && fds[1].revents != 0) drain(err, result.err, kMaxCommandErrors, err_past);
    if (waitpid(keeper, &status, WNOHANG) == keeper) reaped = true;
  }
  if (!reaped) waitpid(keeper, &status, 0);
  {
    const std::lock_guard<std::mutex> lock(running_mutex);
    running.erase(keeper);
  }
  // What it wrote before it ended: nothing it started is left to hold
  // the output open.
  if (out.valid()) drain(out, result.out, kMaxCommandOutput, result.truncated);
  if (err.valid()) drain(err, result.err, kMaxCommandErrors, err_past);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  KeeperMessage message{KeeperMessage::kCannotRun, ECHILD};
  const bool told = read(status_read.get(), &message, sizeof message) == static_cast<ssize_t>(sizeof message);
  if ((told && message.kind == KeeperMessage::kCannotRun) ||
      (!told && result.ending != CommandResult::Ending::kTimedOut)) {
    result.ending = CommandResult::Ending::kCannotRun;
    result.error = told ? message.value : ECHILD;
    return result;
  }
  if (result.ending != CommandResult::Ending::kTimedOut) {
    const int tool = message.value;
    result.ending = WIFSIGNALED(tool) ? CommandResult::Ending::kSignalled : CommandResult::Ending::kExited;
    result.status = WIFSIGNALED(tool) ? WTERMSIG(tool) : WEXITSTATUS(tool);
  }
  return result;
}

void stop_running_commands() {
  const std::lock_guard<std::mutex> lock(running_mutex);
  // Each keeper kills its tool and all the tool left; when this process
  // ends before they are done, they are told again.
  for (const pid_t keeper : running) kill(keeper, SIGTERM);
}

std::string command_problem(const std::string& program, const CommandResult& result, double seconds) {
  switch (result.ending) {
    case CommandResult::Ending::kCannotRun:
      return "cannot run " + program + ": " + std::strerror(result.error);
    case CommandResult::Ending::kTimedOut: {
      char text[32];
      std::snprintf(text, sizeof text, "%g", seconds);
      return std::string("no answer within ") + text + " s (killed)";
    }
    case CommandResult::Ending::kSignalled: {
      const char* abbrev = sigabbrev_np(result.status);
      return std::string("killed by ") + (abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(result.status));
    }
    case CommandResult::Ending::kExited:
      break;
  }
  if (result.status == 0) return "";
  // Its first line, as it wrote it: each program makes it safe for its
  // own output.
  std::string first = result.err.substr(0, std::min<std::size_t>(result.err.find('\n'), 200));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  return "exited " + std::to_string(result.status) + (first.empty() ? "" : ": " + first);
}
