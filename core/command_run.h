#ifndef SEATWATCH_COMMAND_RUN_H_
#define SEATWATCH_COMMAND_RUN_H_

// A vendor's status tool run for its report: what the admin's
// configuration names, run as safely as a program can be run for someone
// else. Its argument list is executed without a shell, with /dev/null for
// standard input, no descriptor of ours, a small fixed environment and a
// process group of its own, below a keeper process of the run's that
// inherits whatever the tool orphans; whatever it does (hangs, forks,
// floods, leaves a child holding its output, starts processes in a
// session or group of their own), the run ends by the deadline and leaves
// no process behind, and so does the death of the caller, however it dies.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program, found on PATH
  // Set after the fixed environment (PATH, LANG and the caller's TZ).
  std::vector<std::pair<std::string, std::string>> env;
};

// Kept of standard output, the rest read and dropped; of standard error,
// this much.
constexpr std::size_t kMaxCommandOutput = 4U << 20;
constexpr std::size_t kMaxCommandErrors = 4096;
// Between asking the tool's processes to stop and making them.
constexpr std::chrono::milliseconds kStopGrace{300};

struct CommandResult {
  enum class Ending {
    kExited,     // `status` is its exit status
    kSignalled,  // `status` is the signal that ended it
    kTimedOut,   // stopped at the deadline
    kCannotRun,  // `error` says why it could not be started
  };
  Ending ending = Ending::kCannotRun;
  int status = 0;
  int error = 0;
  std::string out;         // its standard output, up to kMaxCommandOutput
  bool truncated = false;  // there was more, not kept
  std::string err;         // its standard error, up to kMaxCommandErrors
  double seconds = 0;      // from its start to its end
};

// The program a command's argv[0] names: itself when it holds a slash,
// else the first executable of that name on the tools' fixed path; or
// nothing, with errno's reason in `error`.
std::optional<std::string> find_program(const std::string& name, int& error);

// Runs `command` until it exits, or until `deadline`, when its process group
// is asked to stop and, after kStopGrace, made to; its standard output ends
// with it, whatever any child of it still holds. Blocks the calling thread.
CommandResult run_command(const Command& command, const Deadline& deadline);

// Kills every tool run_command() is running, and what each started: for a
// program that stops while its threads still wait for them.
void stop_running_commands();

// Why a run of `program` gave no report, in words, or "" when it exited
// 0: "exited 2: FIRST LINE OF STANDARD ERROR", "killed by SIGSEGV", "no
// answer within 10 s (killed)", "cannot run statustool: No such file or
// directory".
std::string command_problem(const std::string& program, const CommandResult& result, double seconds);

#endif  // SEATWATCH_COMMAND_RUN_H_
