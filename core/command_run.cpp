#include "core/command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Owns what posix_spawn needs set up, freed on every return.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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

  int out_pipe[2], err_pipe[2];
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
  fcntl(out.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.get(), F_SETFL, O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_child.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_child.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A group of its own, to stop with everything it starts; and none of
  // the signals the caller blocks or ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  {
    // Spawned and listed at once: a stop between the two would miss it.
    const std::lock_guard<std::mutex> lock(running_mutex);
    result.error = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (result.error != 0) return result;
    running.insert(pid);
  }
  out_child.reset();
  err_child.reset();
  // Readable once it ends: one poll waits for its output and its end.
  UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  std::optional<Clock::time_point> kill_at;  // set once asked to stop
  const auto stop = [&] {
    if (kill_at) return;
    kill(-pid, SIGTERM);
    kill_at = Clock::now() + kStopGrace;
  };
  int status = 0;
  bool reaped = false, err_past = false;
  while (!reaped) {
    const Clock::time_point now = Clock::now();
    if (passed(deadline, now) && !kill_at) {
      result.ending = CommandResult::Ending::kTimedOut;
      stop();
    }
    if (kill_at && now >= *kill_at) kill(-pid, SIGKILL);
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
    if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }
  if (!reaped) waitpid(pid, &status, 0);
  // What it wrote before it ended; then whatever it left behind is
  // stopped, and nothing that still holds its output keeps us waiting.
  if (out.valid()) drain(out, result.out, kMaxCommandOutput, result.truncated);
  if (err.valid()) drain(err, result.err, kMaxCommandErrors, err_past);
  {
    const std::lock_guard<std::mutex> lock(running_mutex);
    kill(-pid, SIGKILL);
    running.erase(pid);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.ending != CommandResult::Ending::kTimedOut) {
    result.ending = WIFSIGNALED(status) ? CommandResult::Ending::kSignalled : CommandResult::Ending::kExited;
    result.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  }
  return result;
}

void stop_running_commands() {
  const std::lock_guard<std::mutex> lock(running_mutex);
  for (const pid_t group : running) kill(-group, SIGKILL);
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
