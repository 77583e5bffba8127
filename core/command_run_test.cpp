#include "core/command_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/temp_file.h"

namespace {

// A fake vendor tool: a shell script, run as an argument list.
Command tool(const std::string& script) { return {{"/bin/sh", "-c", script}, {}}; }

Deadline in(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Whether process `pid` is gone: neither running nor left unreaped.
bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t state = text.rfind(')');
    if (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t pid_in(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

TEST(CommandRun, EndingsInWords) {
  const TempFile not_executable("#!/bin/sh\necho hi\n");
  static const struct {
    std::vector<std::string> argv;
    std::string out, problem;
  } kCases[] = {
      {{"/bin/sh", "-c", "echo report; echo note >&2"}, "report\n", ""},
      {{"/bin/sh", "-c", "echo 'server lic1 down' >&2; echo more >&2; exit 2"}, "", "exited 2: server lic1 down"},
      {{"/bin/sh", "-c", "exit 3"}, "", "exited 3"},
      {{"/bin/sh", "-c", "echo part; kill -SEGV $$"}, "part\n", "killed by SIGSEGV"},
      // Standard input is empty, not ours.
      {{"/bin/sh", "-c", "cat; echo end"}, "end\n", ""},
      // Found on the fixed path, not the caller's.
      {{"sh", "-c", "echo $PATH"}, "/usr/sbin:/usr/bin:/sbin:/bin\n", ""},
      {{"no-such-statustool"}, "", "cannot run no-such-statustool: No such file or directory"},
      {{not_executable.path()}, "", "cannot run " + not_executable.path() + ": Permission denied"},
  };
  for (const auto& c : kCases) {
    const Command command{c.argv, {}};
    const CommandResult r = run_command(command, in(10));
    EXPECT_EQ(c.out, r.out) << c.argv.back();
    EXPECT_EQ(c.problem, command_problem(command.argv.front(), r, 10)) << c.argv.back();
  }
}

// The tool sees the fixed environment and its own variables, none of ours,
// and no descriptor of ours: what its shell holds is /dev/null for input
// and its own pipes, never a file we opened without O_CLOEXEC.
TEST(CommandRun, ItsOwnEnvironmentAndNoDescriptorOfOurs) {
  setenv("SEATWATCH_TEST_SECRET", "x", 1);
  const TempFile ours("");
  const int leaked = open(ours.path().c_str(), O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  Command command = tool("env | sort; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done");
  command.env = {{"VENDOR_LICENSE_FILE", "27000@lic1"}};
  const char* tz = std::getenv("TZ");
  const CommandResult r = run_command(command, in(10));
  close(leaked);
  unsetenv("SEATWATCH_TEST_SECRET");
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  std::string expected = "LANG=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + std::string(here) + "\n";
  if (tz != nullptr) expected += "TZ=" + std::string(tz) + "\n";
  expected += "VENDOR_LICENSE_FILE=27000@lic1\n/dev/null\n";
  EXPECT_EQ(0U, r.out.find(expected)) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find(ours.path())) << r.out;
}

// Hung past the deadline with a child of its own, one that ignores SIGTERM,
// one whose child keeps its output open after it exits, children that
// leave its process group (a session or a group of their own) and one
// that closes its output and goes on: each ends in time, and nothing of it
// is left.
TEST(CommandRun, NothingOutlivesTheRun) {
  const TempFile pids("");
  static const struct {
    std::string script;
    double deadline;
    CommandResult::Ending ending;
    std::string out;
  } kCases[] = {
      {"sleep 30 & echo $! > PIDS; echo started; sleep 30", 0.5, CommandResult::Ending::kTimedOut, "started\n"},
      {"trap '' TERM; sleep 30 & echo $! > PIDS; sleep 30", 0.5, CommandResult::Ending::kTimedOut, ""},
      {"sleep 30 & echo $! > PIDS; echo done", 10, CommandResult::Ending::kExited, "done\n"},
      {"setsid sh -c 'echo $$ > PIDS; exec sleep 30' & while [ ! -s PIDS ]; do sleep 0.01; done; echo done", 10,
       CommandResult::Ending::kExited, "done\n"},
      {"perl -e 'setpgrp(0, 0); open(F, \">PIDS\"); print F \"$$\\n\"; close F; sleep 30' &"
       " while [ ! -s PIDS ]; do sleep 0.01; done; exit 3",
       10, CommandResult::Ending::kExited, ""},
      {"setsid sh -c 'echo $$ > PIDS; exec sleep 30' & while [ ! -s PIDS ]; do sleep 0.01; done; sleep 30", 0.5,
       CommandResult::Ending::kTimedOut, ""},
      {"exec >&- 2>&-; echo $$ > PIDS; sleep 30", 0.5, CommandResult::Ending::kTimedOut, ""},
  };
  for (const auto& c : kCases) {
    std::string script = c.script;
    for (std::size_t at; (at = script.find("PIDS")) != std::string::npos;) script.replace(at, 4, pids.path());
    std::ofstream(pids.path(), std::ios::trunc).flush();
    const auto started = Clock::now();
    const Command command = tool(script);
    const CommandResult r = run_command(command, in(c.deadline));
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(c.ending, r.ending) << script;
    EXPECT_EQ(c.out, r.out) << script;
    // The deadline, the grace between asking and making, and a margin.
    EXPECT_LT(took, std::min(c.deadline, 1.0) + std::chrono::duration<double>(kStopGrace).count() + 1.0)
        << script;
    if (c.ending == CommandResult::Ending::kTimedOut) {
      EXPECT_EQ("no answer within 0.5 s (killed)", command_problem(command.argv.front(), r, c.deadline));
    }
    const pid_t child = pid_in(pids.path());
    ASSERT_GT(child, 0) << script;
    EXPECT_TRUE(gone(child)) << script;
  }
}

// Output past the limit is read and dropped; the tool's exit still tells
// whether it worked.
TEST(CommandRun, AFloodIsCutAndItsEndingKept) {
  const auto started = Clock::now();
  const CommandResult r = run_command(tool("head -c 100000000 /dev/zero; exit 7"), in(20));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(kMaxCommandOutput, r.out.size());
  EXPECT_EQ(CommandResult::Ending::kExited, r.ending);
  EXPECT_EQ(7, r.status);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 5.0);
  // One that floods until its time is up is stopped then.
  const CommandResult endless = run_command(tool("cat /dev/zero"), in(0.5));
  EXPECT_TRUE(endless.truncated);
  EXPECT_EQ(CommandResult::Ending::kTimedOut, endless.ending);
  const CommandResult e = run_command(tool("head -c 100000 /dev/zero >&2; echo ok"), in(20));
  EXPECT_EQ(kMaxCommandErrors, e.err.size());
  EXPECT_EQ("ok\n", e.out);
}

}  // namespace
