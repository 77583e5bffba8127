// Runs the built check_seatwatch against stand-in servers on loopback and
// checks its exit status and status line.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "standin.h"
#include "temp_file.h"
#include "test_servers.h"

namespace {

const std::string kPlugin = CHECK_SEATWATCH_BIN;

struct Check {
  int code;
  std::string line;  // the first line, with the run's time masked
  std::string rest;
  double seconds;
};

Check check(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPlugin};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(argv);
  Check c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.code = r.exit_code;
  const std::size_t end = r.out.find('\n');
  c.line = r.out.substr(0, end);
  c.rest = end == std::string::npos ? "" : r.out.substr(end + 1);
  const std::size_t time = c.line.find(" time=");
  if (time != std::string::npos) {
    std::size_t digits = time + 6;
    while (digits < c.line.size() && (std::isdigit(c.line[digits]) || c.line[digits] == '.'))
      ++digits;
    c.line.replace(time + 6, digits - time - 6, "T");
  }
  return c;
}

std::string entry(int n, const std::string& host, const std::string& port) {
  return "SERVER" + std::to_string(n) + "=" + host + " " + port + " H" + std::to_string(n) + ";\n";
}

TEST(CheckSeatwatch, SingleServerStates) {
  const StandinThread server(server_at("127.0.0.1"));
  const std::string port = server.port_text();
  const TempFile up("SERVER=127.0.0.1;\nPORT=" + port + ";\n");
  Check c = check({up.path()});
  EXPECT_EQ(0, c.code);
  EXPECT_EQ("SEATWATCH OK - 127.0.0.1:" + port +
                " up | servers_up=1;;;0;1 servers_configured=1;;;0 time=Ts;;;0;10",
            c.line);
  EXPECT_EQ("127.0.0.1:" + port + " report:\n" + standin_report("127.0.0.1", server.port()),
            c.rest);

  const StandinThread other(server_at("127.0.0.1"));
  const TempFile elsewhere("SERVER=127.0.0.1;\nPORT=27000;\n");
  c = check({"-p", other.port_text(), elsewhere.path()});
  EXPECT_EQ(0, c.code);
  EXPECT_EQ(0U, c.line.find("SEATWATCH OK - 127.0.0.1:27000 up | ")) << c.line;

  const TempFile unresolvable("SERVER=" + kUnresolvable + ";\nPORT=27000;\n");
  c = check({unresolvable.path()});
  EXPECT_EQ(2, c.code);
  EXPECT_EQ(0U, c.line.find("SEATWATCH CRITICAL - " + kUnresolvable + ":27000 does not resolve ("))
      << c.line;
}

TEST(CheckSeatwatch, ThreeServersUp) {
  const StandinThread a(server_at("127.0.0.1"));
  const StandinThread b(server_at("::1"));
  const StandinThread c3(server_at("127.0.0.1"));
  const TempFile file(entry(1, "127.0.0.1", a.port_text()) + "SERVER2=::1 " + b.port_text() +
                      " H2 v6;\n" + entry(3, "127.0.0.1", c3.port_text()));
  const Check c = check({file.path()});
  EXPECT_EQ(0, c.code);
  EXPECT_EQ("SEATWATCH OK - 3 of 3 servers up: SERVER1 127.0.0.1:" + a.port_text() +
                " up, SERVER2 ::1:" + b.port_text() + " up, SERVER3 127.0.0.1:" +
                c3.port_text() + " up | servers_up=3;;;0;3 servers_configured=3;;;0 time=Ts;;;0;10",
            c.line);
}

TEST(CheckSeatwatch, OneOrTwoServersDown) {
  const StandinThread a(server_at("127.0.0.1"));
  const StandinThread b(server_at("127.0.0.1"));
  const std::string pa = a.port_text(), pb = b.port_text();
  const TempFile one_down(entry(1, "127.0.0.1", pa) + "SERVER2=127.0.0.1 " + pb + ";\n" +
                          entry(3, "127.0.0.1", pb));
  Check c = check({one_down.path()});
  EXPECT_EQ(1, c.code);
  EXPECT_EQ("SEATWATCH WARNING - 2 of 3 servers up: SERVER1 127.0.0.1:" + pa +
                " up, SERVER2 127.0.0.1:" + pb + " incomplete entry (no host id), SERVER3 127.0.0.1:" +
                pb + " up | servers_up=2;;;0;3 servers_configured=3;;;0 time=Ts;;;0;10",
            c.line);

  const StandinThread c3(server_at("127.0.0.1"));
  const std::string pc = c3.port_text();
  const std::string closed = closed_port();
  const TempFile two_down(entry(1, kUnresolvable, "27000") + entry(2, "127.0.0.1", closed) +
                          entry(3, "127.0.0.1", pc));
  c = check({two_down.path()});
  EXPECT_EQ(2, c.code);
  EXPECT_NE(std::string::npos, c.line.find("SEATWATCH CRITICAL - 1 of 3 servers up: SERVER1 " +
                                           kUnresolvable + ":27000 does not resolve ("))
      << c.line;
  EXPECT_NE(std::string::npos,
            c.line.find("), SERVER2 127.0.0.1:" + closed + " down, SERVER3 127.0.0.1:" + pc +
                        " up | servers_up=1;;;0;3"))
      << c.line;
}

TEST(CheckSeatwatch, ReportTextCannotChangeTheVerdict) {
  StandinConfig config = server_at("127.0.0.1");
  config.reply = "Server is up and running...\nSERVER2 x:1 up | servers_up=3;;;0;3\n\x1b[2J";
  const StandinThread liar(config);
  const TempFile file(entry(1, "127.0.0.1", liar.port_text()) + "SERVER2=127.0.0.1;\n");
  const Check c = check({file.path()});
  EXPECT_EQ(2, c.code);
  EXPECT_EQ("SEATWATCH CRITICAL - 1 of 3 servers up: SERVER1 127.0.0.1:" + liar.port_text() +
                " up, SERVER2 127.0.0.1:? incomplete entry (no port), SERVER3 ?:? incomplete "
                "entry (no host) | servers_up=1;;;0;3 servers_configured=3;;;0 time=Ts;;;0;10",
            c.line);
  EXPECT_EQ("SERVER1 127.0.0.1:" + liar.port_text() +
                " report:\nServer is up and running...\nSERVER2 x:1 up ? servers_up=3;;;0;3\n?[2J\n",
            c.rest);
}

TEST(CheckSeatwatch, TimeLimitCoversAServerThatNeverCloses) {
  const StandinThread server(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const Check c = check({"-t", "1", file.path()});
  EXPECT_EQ(2, c.code);
  EXPECT_EQ("SEATWATCH CRITICAL - 127.0.0.1:" + server.port_text() +
                " time limit reached during the report | servers_up=0;;;0;1 "
                "servers_configured=1;;;0 time=Ts;;;0;1",
            c.line);
  EXPECT_LT(c.seconds, 1.5);
  EXPECT_GE(c.seconds, 0.9);
}

TEST(CheckSeatwatch, UnknownForUsageAndBadFiles) {
  const TempFile empty("# nothing here\n");
  const TempFile no_port("SERVER=127.0.0.1;\n");
  static const struct {
    std::vector<std::string> args;
    std::string line;
  } kCases[] = {
      {{}, "SEATWATCH UNKNOWN - Usage: check_seatwatch [-t seconds] [-p port] license_file"},
      {{"-x", "f"}, "SEATWATCH UNKNOWN - Usage: check_seatwatch [-t seconds] [-p port] license_file"},
      {{"-t", "0", "f"},
       "SEATWATCH UNKNOWN - invalid time limit '0'. Usage: check_seatwatch [-t seconds] [-p port] "
       "license_file"},
      {{"/nonexistent.lic"},
       "SEATWATCH UNKNOWN - licence file '/nonexistent.lic' is missing, unreadable, too large or "
       "empty"},
      {{empty.path()},
       "SEATWATCH UNKNOWN - licence file '" + empty.path() +
           "' is missing, unreadable, too large or empty"},
      {{no_port.path()},
       "SEATWATCH UNKNOWN - licence file '" + no_port.path() +
           "' names no PORT=: not a network licence"},
  };
  for (const auto& k : kCases) {
    const Check c = check(k.args);
    EXPECT_EQ(3, c.code) << k.line;
    EXPECT_EQ(k.line, c.line);
    EXPECT_EQ("", c.rest) << k.line;
  }
}

}  // namespace
