// Runs the built check_seatwatch against stand-in servers on loopback and
// checks its exit status and its whole output.

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <cctype>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "tests/process.h"
#include "tests/temp_file.h"
#include "tests/test_servers.h"

namespace {

// The build supplies the path through a macro, so the tests run the binary just built and not one
// found on the search path.
const std::string kPlugin = CHECK_SEATWATCH_BIN;
// Compared byte for byte with what the plugin prints: the usage cases put this text after the
// particular complaint, and the --help case expects it at the very start, followed by an empty
// line. A new or reworded option in the plugin therefore needs the same change here.
const std::string kUsage =
    "Usage: check_seatwatch [-t seconds] [-p port] [-w range] [-c range] [-e text]... [-v] "
    "[--rules=file] [--report-format=name [--seats-warning=threshold] "
    "[--seats-critical=threshold] [--queued-warning=range] [--queued-critical=range] "
    "[--expiry-warning=days] "
    "[--expiry-critical=days] [--feature=name]...] [--log=file --log-format=name "
    "[--denials-warning=range] [--denials-critical=range] [--state-dir=folder]] (-F license_file or "
    "--config.file=file --licence=name, or --exporter=url --licence=name [--exporter.max-age=seconds] "
    "[--exporter.ca-file=file] [--exporter.cert-file=file --exporter.key-file=file] "
    "[--exporter.user=name --exporter.password-file=file], or --log alone)";

// The outcome of one run, as the comparisons need it: the exit status, the standard output with
// its varying times made constant, and the wall time from before the start of the process to after
// its end.
struct Check {
  int code;
  std::string out;  // with every measured time replaced by "T"
  double seconds;
};

// Every time the plugin measured, to the microsecond (digits, ".", six
// digits, "s"), as "Ts"; a time written otherwise stays and shows.
std::string mask_times(const std::string& out) {
  std::string masked;
  for (std::size_t i = 0; i < out.size();) {
    std::size_t j = i;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
    // k starts one past out[j] before it is known what out[j] is, or whether it exists. The bound
    // in the next loop and the tests below it settle both.
    std::size_t k = j + 1;
    while (j > i && k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) ++k;
    // k == j + 7 demands exactly six digits after the point: one place for the point itself and
    // six for the digits. A threshold such as "0.1" or a limit such as "10" fails this and stays
    // visible to the comparison. The bounds on j and k come before the characters are read.
    if (j > i && j < out.size() && out[j] == '.' && k == j + 7 && k < out.size() && out[k] == 's') {
      masked += "Ts";
      i = k + 1;
    } else if (j > i) {
      // The digits are copied in one piece and i stops at j, so the character after them is
      // examined afresh in the next round. Since j > i here, the loop moves forward.
      masked.append(out, i, j - i);
      i = j;
    } else {
      masked += out[i++];
    }
  }
  return masked;
}

// A verdict comes within -t plus this: what a loaded machine takes to start
// the plugin and see it end. The scheduler's own time-out is far beyond.
constexpr double kMargin = 0.5;

// Runs the plugin with the given arguments and waits for it to end. Standard error is not kept in
// the result, so the tests that look at it call run_process themselves, as do those that need the
// unmasked output or another copy of the plugin.
Check check(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  std::vector<std::string> argv{kPlugin};
  argv.insert(argv.end(), args.begin(), args.end());
  // The steady clock cannot be set back or forward during a run, so the difference is a true
  // duration. It includes starting the process, which is what kMargin allows for.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(argv, options);
  Check c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.code = r.exit_code;
  c.out = mask_times(r.out);
  return c;
}

std::string entry(int n, const std::string& host, const std::string& port) {
  return "SERVER" + std::to_string(n) + "=" + host + " " + port + " H" + std::to_string(n) + ";\n";
}

// Both values need their closing ";", because a value reaches to the next one wherever that
// stands. Without the first, the value of SERVER= would run on into the PORT= line.
std::string single(const std::string& host, const std::string& port) {
  return "SERVER=" + host + ";\nPORT=" + port + ";\n";
}

// The performance data of a run with the default time limit.
std::string perf(int up, int configured, const std::vector<bool>& server_up,
                 const std::string& w = "", const std::string& c = "", int seconds = 10) {
  // The time limit of the run is the maximum of each time value, so a test that passes -t must
  // pass the same number as `seconds`.
  const std::string t = std::to_string(seconds);
  // The ranges for the number of servers up depend on how many are configured. One server must be
  // up (1: for both). Of three, fewer than 3 is a warning and fewer than 2 critical, so perf(2, 3,
  // {true, false, true}) begins "servers_up=2;3:;2:;0;3" and belongs to a WARNING.
  std::string out = "servers_up=" + std::to_string(up) + (configured == 1 ? ";1:;1:;0;1" : ";3:;2:;0;3");
  for (std::size_t i = 0; i < server_up.size(); ++i) {
    const std::string name = configured == 1 ? "SERVER" : "SERVER" + std::to_string(i + 1);
    // A server that is not up has "U", the plugin convention for an undetermined value, in place
    // of a time. Its thresholds, minimum and maximum are printed all the same, so the fields keep
    // their places.
    out += " time_" + name + "=" + (server_up[i] ? "Ts" : "U") + ";" + w + ";" + c + ";0;" + t;
  }
  return out + " time=Ts;;;0;" + t;
}

TEST(CheckSeatwatch, SingleServerVerdicts) {
  static const struct {
    Behaviour behaviour;
    std::size_t reply_bytes;  // 0: the stand-in's report
    std::vector<std::string> args;
    int code;
    std::string words;
  } kCases[] = {
      {Behaviour::kReport, 0, {}, 0, "up, Ts, REPORT bytes"},
      {Behaviour::kResetAfterRequest, 0, {}, 2, "reset the connection during the report"},
      {Behaviour::kResetAfterReply, 1000, {}, 2, "reset the connection during the report"},
      {Behaviour::kCloseAfterRequest, 0, {}, 2, "closed the connection without a report"},
      {Behaviour::kHoldOpen, 0, {"-t", "1"}, 2, "time limit reached during the report"},
  };
  for (const auto& k : kCases) {
    StandinConfig config = server_at("127.0.0.1", k.behaviour);
    config.pattern_size = k.reply_bytes;
    const StandinThread server(config);
    const std::string where = "127.0.0.1:" + server.port_text();
    const TempFile file(single("127.0.0.1", server.port_text()));
    std::string words = k.words;
    // The report's size depends on the host and the port it names, and the port is known only now.
    // The table therefore holds the word REPORT, replaced here by the byte count.
    if (words.find("REPORT") != std::string::npos)
      words.replace(words.find("REPORT"), 6,
                    std::to_string(standin_report("127.0.0.1", server.port()).size()));
    std::vector<std::string> args = k.args;
    args.push_back(file.path());
    const Check c = check(args);
    const bool up = k.code == 0;
    // The one row with arguments sets the limit to 1 second; the others run with the default of
    // 10. A row with other arguments would need this line changed, since both the expected
    // performance data and the time bound below use it.
    const int seconds = k.args.empty() ? 10 : 1;
    // The status line names a server only when it is not up, and then in the same words as its
    // detail line. With the server up it gives the count alone.
    const std::string summary = up ? "1 of 1 server up" : "0 of 1 server up, SERVER " + where + " " + words;
    EXPECT_EQ(std::string(up ? "SEATWATCH OK - " : "SEATWATCH CRITICAL - ") + summary + " | " +
                  perf(up ? 1 : 0, 1, {up}, "", "", seconds) + "\nSERVER " + where + " " + words + "\n",
              c.out);
    EXPECT_EQ(k.code, c.code) << k.words;
    // For the held connection the bound is 1.5 seconds, which shows that the limit ends the wait.
    // For the other rows it is 10.5.
    EXPECT_LT(c.seconds, seconds + kMargin) << k.words;
  }
}

TEST(CheckSeatwatch, ServersThatCannotBeReached) {
  const std::string closed = closed_port();
  const TempFile refused(single("127.0.0.1", closed));
  Check c = check({refused.path()});
  EXPECT_EQ(2, c.code);
  EXPECT_EQ("SEATWATCH CRITICAL - 0 of 1 server up, SERVER 127.0.0.1:" + closed +
                " down (Connection refused) | " + perf(0, 1, {false}) + "\nSERVER 127.0.0.1:" +
                closed + " down (Connection refused)\n",
            c.out);

  const TempFile unresolvable(single(kUnresolvable, "27000"));
  c = check({unresolvable.path()});
  EXPECT_EQ(2, c.code);
  // Only the beginning is compared, up to the opening parenthesis, because the resolver's own
  // wording follows and differs between systems.
  EXPECT_EQ(0U, c.out.find("SEATWATCH CRITICAL - 0 of 1 server up, SERVER " + kUnresolvable +
                           ":27000 does not resolve ("))
      << c.out;

}

// The exit status follows the number of servers up: three give OK, two WARNING and one CRITICAL.
// The reason a server is not up makes no difference to that count, be it a time-out, an incomplete
// entry or a reset.
TEST(CheckSeatwatch, ThreeServerVerdicts) {
  // Each row: what the three stand-ins do, or nullptr for an incomplete
  // entry; a held server must not cost the others their time.
  struct Row {
    std::vector<std::optional<Behaviour>> servers;
    int code;
    int up;
    // These stand in server order, with no place for a server that is up. The counter `down` below
    // walks through them, so a row needs exactly one text for each server that does not report.
    std::vector<std::string> down_words;  // of each server that is not up
  };
  const Row kRows[] = {
      {{Behaviour::kReport, Behaviour::kReport, Behaviour::kReport}, 0, 3, {}},
      {{Behaviour::kHoldOpen, Behaviour::kReport, Behaviour::kReport}, 1, 2,
       {"time limit reached during the report"}},
      {{Behaviour::kReport, std::nullopt, Behaviour::kReport}, 1, 2, {"incomplete entry (no host id)"}},
      {{Behaviour::kResetAfterReply, Behaviour::kCloseAfterRequest, Behaviour::kReport}, 2, 1,
       {"reset the connection during the report", "closed the connection without a report"}},
  };
  for (const Row& row : kRows) {
    std::vector<std::unique_ptr<StandinThread>> servers;
    std::string text;
    std::string summary = std::to_string(row.up) + " of 3 servers up";
    std::string details;
    std::vector<bool> up;
    std::size_t down = 0;
    for (int n = 1; n <= 3; ++n) {
      const auto& behaviour = row.servers[static_cast<std::size_t>(n - 1)];
      // SERVER2 on ::1 when it can be queried.
      const std::string host = n == 2 && behaviour ? "::1" : "127.0.0.1";
      servers.push_back(std::make_unique<StandinThread>(server_at(host, behaviour.value_or(Behaviour::kReport))));
      const std::string port = servers.back()->port_text();
      // An IPv6 address is shown in brackets, "[::1]:27000", so that its colons cannot be confused
      // with the one before the port. In the licence text it stands without them.
      const std::string name =
          "SERVER" + std::to_string(n) + " " + (n == 2 && behaviour ? "[::1]:" : host + ":") + port;
      // An empty optional compares unequal to every value, so an incomplete entry comes out as not
      // up without a test of its own.
      const bool is_up = behaviour == Behaviour::kReport;
      up.push_back(is_up);
      if (!behaviour) {
        // Host and port but no third token: this is what makes the entry incomplete.
        text += "SERVER" + std::to_string(n) + "=" + host + " " + port + ";\n";
      } else {
        // SERVER2 needs the fourth token because an entry without an IP version is taken as "v4",
        // and ::1 could not then be reached.
        text += "SERVER" + std::to_string(n) + "=" + host + " " + port + " H" + std::to_string(n) +
                (n == 2 ? " v6;\n" : ";\n");
      }
      if (is_up) {
        details += name + " up, Ts, " + std::to_string(standin_report(host, servers.back()->port()).size()) + " bytes\n";
      } else {
        // Read here without advancing `down`; the next line uses the same text and then advances.
        // The order of the two lines keeps the summary and the details in step.
        summary += ", " + name + " " + row.down_words[down];
        details += name + " " + row.down_words[down++] + "\n";
      }
    }
    const TempFile file(text);
    const Check c = check({"-t", "2", file.path()});
    static const char* const kStates[] = {"OK", "WARNING", "CRITICAL"};
    EXPECT_EQ(std::string("SEATWATCH ") + kStates[row.code] + " - " + summary + " | " +
                  perf(row.up, 3, up, "", "", 2) + "\n" + details,
              c.out);
    EXPECT_EQ(row.code, c.code);
    // The held server may use the whole limit of 2 seconds, but the run as a whole has to end
    // within 2.5.
    EXPECT_LT(c.seconds, 2 + kMargin);
  }
}

// The server is up in each row, so the exit status comes from its response time alone. The
// thresholds reappear in the performance data exactly as given, "@0:1" included.
TEST(CheckSeatwatch, ResponseTimeThresholds) {
  static const struct {
    std::vector<std::string> args;
    std::string warning, critical;  // as the performance data shows them
    int code;
    std::string state;
  } kCases[] = {
      {{"-w", "0.1"}, "0.1", "", 1, "WARNING"},
      {{"-w", "0.1", "-c", "0.2"}, "0.1", "0.2", 2, "CRITICAL"},
      {{"--warning=1", "--critical=2"}, "1", "2", 0, "OK"},
      {{"-w", "@0:1"}, "@0:1", "", 1, "WARNING"},
  };
  for (const auto& k : kCases) {
    StandinConfig config = server_at("127.0.0.1");
    // A delay of 0.3 seconds lies above the thresholds 0.1 and 0.2 and well below 1 and 2, which
    // leaves room for a slow machine. "@0:1" turns the range round and alerts inside it, so the
    // same 0.3 is a WARNING there.
    config.delay_ms = 300;
    const StandinThread server(config);
    const TempFile file(single("127.0.0.1", server.port_text()));
    std::vector<std::string> args = k.args;
    args.push_back(file.path());
    const Check c = check(args);
    EXPECT_EQ("SEATWATCH " + k.state + " - 1 of 1 server up" +
                  (k.code != 0 ? ", slowest response Ts" : "") + " | " + perf(1, 1, {true}, k.warning, k.critical) +
                  "\nSERVER 127.0.0.1:" + server.port_text() + " up, Ts, " +
                  std::to_string(standin_report("127.0.0.1", server.port()).size()) + " bytes\n",
              c.out);
    EXPECT_EQ(k.code, c.code);
  }
}

TEST(CheckSeatwatch, VerboseReportsAreSafeAndWithinEightKilobytes) {
  StandinConfig liar_config = server_at("127.0.0.1");
  // The reply imitates a status line with performance data, then adds an escape sequence and a
  // byte that is not valid UTF-8. In the output the "|" and the escape byte have to become "?",
  // and the last byte the replacement character EF BF BD. A monitoring system would otherwise take
  // what follows the "|" for the plugin's own data.
  liar_config.reply = "SEATWATCH OK - 3 of 3 servers up | servers_up=3;;;0;3\n\x1b[2J\xff\n";
  const StandinThread liar(liar_config);
  const TempFile file(single("127.0.0.1", liar.port_text()));
  Check c = check({"-v", "--filename", file.path()});
  EXPECT_EQ(0, c.code);
  // The size shown is that of the reply as received, not of the text after replacement, where the
  // last byte has grown to three.
  EXPECT_EQ("SEATWATCH OK - 1 of 1 server up | " + perf(1, 1, {true}) + "\nSERVER 127.0.0.1:" +
                liar.port_text() + " up, Ts, " + std::to_string(liar_config.reply.size()) +
                " bytes\nSERVER report:\nSEATWATCH OK - 3 of 3 servers up ? servers_up=3;;;0;3\n?[2J\xef\xbf\xbd\n",
            c.out);

  std::vector<std::unique_ptr<StandinThread>> big;
  std::string text;
  for (int n = 1; n <= 3; ++n) {
    StandinConfig config = server_at("127.0.0.1");
    // Each reply alone is twice the 8192 bytes allowed for the complete output, so the cut has to
    // happen whichever server's report is printed first.
    config.reply = std::string(16384, 'x');
    big.push_back(std::make_unique<StandinThread>(config));
    text += entry(n, "127.0.0.1", big.back()->port_text());
  }
  const TempFile three(text);
  // Called directly and not through check(), because masking the times shortens the text and the
  // size checked below must be the size written.
  const ProcessResult raw = run_process({kPlugin, "-v", three.path()});
  EXPECT_EQ(0, raw.exit_code);
  EXPECT_EQ(0U, raw.out.find("SEATWATCH OK - 3 of 3 servers up | ")) << raw.out.substr(0, 200);
  EXPECT_LE(raw.out.size(), 8192U);
  const std::string marker = "\n[output cut here]\n";
  // Stops the test when the output is no longer than the marker. The subtraction below is
  // unsigned: with a shorter output it would wrap round and substr would throw.
  ASSERT_GT(raw.out.size(), marker.size());
  EXPECT_EQ(marker, raw.out.substr(raw.out.size() - marker.size()));
}

// Every case expects status 3 and a single line without performance data, since no server has been
// queried. The bare "f" in the table names no file this test makes: a usage error has to be
// reported before the licence is opened.
TEST(CheckSeatwatch, UnknownForUsageAndBadLicences) {
  const TempFile empty("# nothing here\n");
  const TempFile no_port("SERVER=127.0.0.1;\n");
  const TempFile no_semicolons("SERVER=127.0.0.1\nPORT=27000\n");
  // The keyword is "SERVER=" with nothing before the "=", so the spaces make the entry unknown and
  // not merely oddly written.
  const TempFile spaced("SERVER = lic1;\nPORT = 27000;\n");
  const TempFile no_host("SERVER=;\nPORT=27000;\n");
  // "SUPPORT=" contains "PORT=", and the first occurrence in the text is the one taken. The port
  // is therefore "none" and not 27000, and the message has to show that value.
  const TempFile port_word("SUPPORT=none;\nSERVER=127.0.0.1;\nPORT=27000;\n");
  // Cut to 16 bits, 99999 would become 34463, a valid port that the licence does not name. The
  // number has to be refused and not wrapped.
  const TempFile wrapped(single("127.0.0.1", "99999"));
  // Three different failures in one file, reported together: two tokens only, a port that is not a
  // number, and no closing ";". The last has to be in SERVER3, because a value without its ";"
  // runs on to the next one and would swallow the entry after it.
  const TempFile three_broken("SERVER1=lic1 27001;\nSERVER2=lic2 x H2;\nSERVER3=lic3 27003 H3\n");
  const std::string f = "licence file '";
  const std::string none = "' names no complete server: ";
  const std::string port_range = "': must be 1 to 65535 or a known service name. " + kUsage;
  // Built anew in each run of the test, unlike the static tables elsewhere, because the rows
  // contain the paths of this run's temporary files. When the test is repeated in one process, a
  // static table would keep the old paths.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } kCases[] = {
      {{}, "no licence file. " + kUsage},
      {{"-x", "f"}, "unknown option '-x'. " + kUsage},
      {{"--bogus", "f"}, "unknown option '--bogus'. " + kUsage},
      {{"f", "-t"}, "option '-t' needs a value. " + kUsage},
      {{"-t", "0", "f"}, "invalid time limit '0': must be 1 to 3600 seconds. " + kUsage},
      {{"-t", "3601", "f"}, "invalid time limit '3601': must be 1 to 3600 seconds. " + kUsage},
      {{"-t", " 5", "f"}, "invalid time limit ' 5': must be 1 to 3600 seconds. " + kUsage},
      {{"-t", "5 ", "f"}, "invalid time limit '5 ': must be 1 to 3600 seconds. " + kUsage},
      {{"-p", "0", "f"}, "invalid port '0" + port_range},
      {{"--port=65536", "f"}, "invalid port '65536" + port_range},
      {{"-p", "-1", "f"}, "invalid port '-1" + port_range},
      {{"-p", "0x10", "f"}, "invalid port '0x10" + port_range},
      {{"-p", "27000a", "f"}, "invalid port '27000a" + port_range},
      {{"-p", "nosuchservice", "f"}, "invalid port 'nosuchservice" + port_range},
      {{"-w", "2:1", "f"}, "invalid range '2:1'. " + kUsage},
      {{"-c", "x", "f"}, "invalid range 'x'. " + kUsage},
      {{"-w", ":", "f"}, "invalid range ':'. " + kUsage},
      {{"-w", "@:", "f"}, "invalid range '@:'. " + kUsage},
      {{"-e", "", "f"}, "an empty -e text. " + kUsage},
      {{"f", "g"}, "unexpected argument 'g'. " + kUsage},
      {{"--seats-warning=90%", "f"},
       "the seat, queue, expiry and feature options need --report-format. " + kUsage},
      {{"--feature=CAD", "f"}, "the seat, queue, expiry and feature options need --report-format. " + kUsage},
      {{"--seats-critical=101%", "f"},
       "invalid seat threshold '101%': must be a percentage (90%) or a range of free seats (2:). " + kUsage},
      {{"--seats-critical=x%", "f"},
       "invalid seat threshold 'x%': must be a percentage (90%) or a range of free seats (2:). " + kUsage},
      {{"--seats-warning=3:1", "f"},
       "invalid seat threshold '3:1': must be a percentage (90%) or a range of free seats (2:). " + kUsage},
      {{"--queued-warning=x", "f"}, "invalid range 'x'. " + kUsage},
      {{"--expiry-warning=-1", "f"}, "invalid number of days '-1': must be 0 to 36500. " + kUsage},
      {{"--expiry-critical=7d", "f"}, "invalid number of days '7d': must be 0 to 36500. " + kUsage},
      {{"--log=site.log"}, "--log and --log-format go together. " + kUsage},
      {{"--denials-warning=0", "f"}, "the denials options need --log. " + kUsage},
      {{"--log=a", "--log-format=b", "--denials-critical=x"}, "invalid range 'x'. " + kUsage},
      {{"--log=a", "--log-format=b", "--state-dir="}, "an empty --state-dir. " + kUsage},
      {{"--log=a", "--log-format=b", "--feature=CAD"}, "the seat, queue, expiry and feature options need a licence. " + kUsage},
      {{"--exporter=127.0.0.1:9700", "--licence=a"},
       "the exporter's URL '127.0.0.1:9700' must start with http:// or https://. " + kUsage},
      {{"--exporter=http://127.0.0.1:1"}, "--exporter needs --licence. " + kUsage},
      {{"--exporter=http://127.0.0.1:1", "--licence=a", "f"},
       "--exporter takes the licence, its servers and its format from the exporter: no licence file, "
       "--config.file, -p, -e, --report-format or --log beside it. " + kUsage},
      {{"--exporter=http://127.0.0.1:1", "--licence=a", "-p", "27000"},
       "--exporter takes the licence, its servers and its format from the exporter: no licence file, "
       "--config.file, -p, -e, --report-format or --log beside it. " + kUsage},
      {{"--exporter=http://127.0.0.1:1", "--licence=a", "--exporter.user=nagios"},
       "--exporter.user and --exporter.password-file go together. " + kUsage},
      {{"--exporter=http://127.0.0.1:1", "--licence=a", "--exporter.max-age=-1"},
       "invalid --exporter.max-age '-1': must be 0 to 86400 seconds. " + kUsage},
      {{"--exporter.ca-file=ca.pem", "f"}, "the --exporter.* options need --exporter. " + kUsage},
      {{"/nonexistent.lic"}, f + "/nonexistent.lic' cannot be read: No such file or directory"},
      {{"-F", "/tmp"}, f + "/tmp' cannot be read: Is a directory"},
      {{"-F", empty.path()}, f + empty.path() + "' is empty"},
      {{no_port.path()}, f + no_port.path() + "' names no PORT=: not a network licence"},
      {{"HOSTID=1;" + std::string(64000, ' ')}, "licence text is longer than 64000 characters"},
      {{no_semicolons.path()}, f + no_semicolons.path() + none + "SERVER= has no ';' after its value"},
      {{spaced.path()}, f + spaced.path() + none + "it has neither SERVER= nor SERVER1= to SERVER3="},
      {{no_host.path()}, f + no_host.path() + none + "SERVER= has no value"},
      {{port_word.path()}, f + port_word.path() + none + "port 'none' is not a number or a known service"},
      {{wrapped.path()}, f + wrapped.path() + none + "port '99999' is not a number or a known service"},
      {{three_broken.path()},
       f + three_broken.path() + none +
           "SERVER1 incomplete entry (no host id), SERVER2 port 'x' is not a number or a known "
           "service, SERVER3= has no ';' after its value"},
  };
  for (const auto& k : kCases) {
    const Check c = check(k.args);
    EXPECT_EQ(3, c.code) << k.line;
    EXPECT_EQ("SEATWATCH UNKNOWN - " + k.line + "\n", c.out);
  }
  // Status 3 for -V and --help too: neither has checked anything, so neither may look like an OK.
  // The version is written out here and has to change with the plugin's.
  const Check version = check({"-V"});
  EXPECT_EQ(3, version.code);
  EXPECT_EQ("check_seatwatch 2.7.12\n", version.out);
  const Check help = check({"--help"});
  EXPECT_EQ(3, help.code);
  EXPECT_EQ(0U, help.out.find(kUsage + "\n\n"));
}

TEST(CheckSeatwatch, WhatIsQueriedIsWhatIsShown) {
  StandinConfig config = server_at("127.0.0.1");
  config.connections = 0;
  // 17 bytes with the line feed, the size the expected lines give. The -e rows search this text:
  // "daemon up" and "vendor" are both in it, "daemon down" is not.
  config.reply = "vendor daemon up\n";
  const StandinThread server(config);
  const std::string p = server.port_text();
  // The licence file names this closed port. A server reported as up therefore proves that -p was
  // used, and the address shown has to carry the port of -p as well.
  const std::string closed = closed_port();
  // A name that looks like licence text, yet names a file: the file.
  char dir[] = "/tmp/seatwatch-uuid-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal.
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string uuid_named = std::string(dir) + "/site-UUID.lic";
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the plugin starts.
  std::ofstream(uuid_named) << single("127.0.0.1", closed);
  // The port "none" keeps SERVER2 from being queried but not from being counted: two of three up
  // is a WARNING, and the entry appears in its place between the other two.
  const TempFile three(entry(1, "127.0.0.1", p) + entry(2, "127.0.0.1", "none") +
                       entry(3, "127.0.0.1", p));
  const std::string ok = "SERVER 127.0.0.1:" + p + " up, Ts, 17 bytes\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } kCases[] = {
      // The port queried is shown, not the file's.
      {{"-p", p, uuid_named}, 0, "SEATWATCH OK - 1 of 1 server up | " + perf(1, 1, {true}) + "\n" + ok},
      {{"-e", "daemon up", "-e", "vendor", "-p", p, uuid_named}, 0,
       "SEATWATCH OK - 1 of 1 server up | " + perf(1, 1, {true}) + "\n" + ok},
      {{"--expect=daemon down", "-p", p, uuid_named}, 2,
       "SEATWATCH CRITICAL - 0 of 1 server up, SERVER 127.0.0.1:" + p +
           " report lacks 'daemon down' | " + perf(0, 1, {false}) + "\nSERVER 127.0.0.1:" + p +
           " report lacks 'daemon down'\n"},
      {{three.path()}, 1,
       "SEATWATCH WARNING - 2 of 3 servers up, SERVER2 127.0.0.1:none port 'none' is not a number "
       "or a known service | " + perf(2, 3, {true, false, true}) + "\nSERVER1 127.0.0.1:" + p +
           " up, Ts, 17 bytes\nSERVER2 127.0.0.1:none port 'none' is not a number or a known "
           "service\nSERVER3 127.0.0.1:" + p + " up, Ts, 17 bytes\n"},
  };
  for (const auto& k : kCases) {
    const Check c = check(k.args);
    EXPECT_EQ(k.code, c.code) << k.out;
    EXPECT_EQ(k.out, c.out);
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(uuid_named.c_str());
  rmdir(dir);
}

TEST(CheckSeatwatch, NoDescriptorToQueryWithIsUnknown) {
  // Two descriptors beyond the standard ones: two held servers take them
  // and the third waits for one until the time limit. That is this
  // machine's failure, not the licence server's.
  const StandinThread held1(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const StandinThread held2(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const StandinThread up(server_at("127.0.0.1"));
  ProcessOptions starved;
  // Descriptors 0, 1 and 2 are open already, so a limit of 5 leaves numbers 3 and 4.
  starved.open_files = 5;
  // "HOSTID=" marks the argument as licence text and not as a path, so there is no licence file to
  // open while descriptors are scarce.
  const std::string text = "HOSTID=x;" + entry(1, "127.0.0.1", held1.port_text()) +
                           entry(2, "127.0.0.1", held2.port_text()) +
                           entry(3, "127.0.0.1", up.port_text());
  // Called directly so that a failure message can show standard error as well. The duration is not
  // judged here, hence the 0 in the result built from it.
  const ProcessResult r = run_process({kPlugin, "-t", "1", text}, starved);
  const Check c{r.exit_code, mask_times(r.out), 0};
  EXPECT_EQ(3, c.code) << c.out << r.err;
  EXPECT_NE(std::string::npos, c.out.find(", SERVER3 127.0.0.1:" + up.port_text() +
                                          " time limit reached while waiting for a connection "
                                          "slot | "))
      << c.out;
  // No server is up, which would otherwise be CRITICAL. Because one of them was never tried, the
  // status is UNKNOWN.
  EXPECT_EQ(0U, c.out.find("SEATWATCH UNKNOWN - 0 of 3 servers up, ")) << c.out;
}

TEST(CheckSeatwatch, LicenceThatNeverEndsIsUnknownInTime) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ProcessOptions options;
  // The child inherits the write end, so the pipe never ends while it runs.
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0]);
  // The path leads through /proc to this process's read end of the pipe. Nothing is ever written
  // to it and its write end stays open, so a plain read would wait without end and only the limit
  // of 1 second can finish the run.
  const Check c = check({"-t", "1", path}, options);
  // Closed only after the run. If the last write end were closed earlier, the plugin would see the
  // end of an empty file and give a different message.
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(3, c.code);
  EXPECT_EQ("SEATWATCH UNKNOWN - licence file '" + path + "' could not be read within 1 s\n", c.out);
  EXPECT_LT(c.seconds, 1 + kMargin);
}

TEST(CheckSeatwatch, OutputThatCannotBeWrittenIsUnknown) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile file(single("127.0.0.1", server.port_text()));
  ProcessOptions options;
  // Writes to /dev/full fail as they would on a full disk. The server is up, yet a verdict that
  // did not reach its reader must not end with status 0.
  options.stdout_file = "/dev/full";
  const ProcessResult r = run_process({kPlugin, file.path()}, options);
  EXPECT_EQ(3, r.exit_code);
  EXPECT_EQ("check_seatwatch: error writing to standard output\n", r.err);
  const StandinThread other(server_at("127.0.0.1"));
  const TempFile other_file(single("127.0.0.1", other.port_text()));
  options.stdout_file.clear();
  options.close_stdout = true;
  EXPECT_EQ(3, run_process({kPlugin, other_file.path()}, options).exit_code);
  // With descriptor 1 closed, the next file or socket opened could be given that number, and the
  // text printed would then go to the licence server. A single request "S" shows that the server
  // was queried and received nothing else.
  EXPECT_EQ(std::vector<std::string>{"S"}, other.requests());
}

// The stand-in's layout, with "permanent" for no expiry, and a format
// whose required rule matches nothing.
constexpr char kRules[] = R"(formats:
  t:
    values: {permanent: none}
    rules:
      - name: features
        required: true
        pattern: '^(?P<feature>[A-Z][A-Z0-9_]*) +(?P<version>\S+) +(?P<issued>\d+) +(?P<used>\d+)  (?P<expires>\S+)$'
      - name: holders
        header: true
        pattern: '^  (?P<feature>[A-Z][A-Z0-9_]*) (?P<version>\S+), (?P<queued>\d+) queued:$'
      - name: pools
        source: licence
        pattern: '^POOL=(?P<feature>\S+) (?P<version>\S+) (?P<issued>\d+) (?P<expires>\S+);'
  other:
    rules:
      - name: table
        required: true
        pattern: '^FEATURE (?P<feature>\S+) (?P<used>\d+)$'
)";

// The date `days` from now, as the report writes it.
std::string in_days(int days) {
  // Adds days of 86400 seconds each, which matches the calendar only where no clock change lies
  // between. The callers therefore set TZ to UTC first. A negative number gives a date in the
  // past.
  const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&when, &tm);
  // Room for the ten characters of a date such as 2030-01-31 and the closing NUL.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

TEST(CheckSeatwatch, FeatureVerdicts) {
  setenv("TZ", "UTC", 1);  // whole days, whatever the season
  // localtime_r need not look at TZ again by itself, so the change is applied here, before the
  // first call of in_days.
  tzset();
  const std::string far = in_days(300);
  // The words the cases use for dates; SOONER before SOON.
  const std::vector<std::pair<std::string, std::string>> dates{
      {"SOONER", in_days(3)}, {"SOON", in_days(10)}, {"FAR", far},
      {"GONE", in_days(-1)},  {"MONTH", in_days(30)}, {"WEEK", in_days(7)}};
  const TempFile rules(kRules);
  // A row's seats read: feature, seats in use, number queued, expiry. "CAD_SOLVER 9 0 FAR" is thus
  // 9 of its 10 seats in use with nobody waiting. Dates are words here because the real ones
  // change from day to day.
  static const struct {
    std::string seats;  // the stand-in's seats file
    // An option left out keeps its default, and by default any queue is critical. Rows about a
    // queue warning therefore also pass --queued-critical=0:, a range that no count of waiting
    // users can leave.
    std::vector<std::string> args;
    int code;
    std::string first;  // the status line up to its performance data
  } kCases[] = {
      {"CAD_SOLVER 10 0 FAR", {"--seats-critical=100%"}, 2,
       "CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 0 queued, 1 of 1 server up"},
      {"CAD_SOLVER 9 0 FAR", {"--seats-critical=100%", "--seats-warning=90%"}, 1,
       "WARNING - CAD_SOLVER: 9 of 10 seats in use, 0 queued, 1 of 1 server up"},
      {"CAD_SOLVER 8 0 FAR", {"--seats-critical=100%", "--seats-warning=90%"}, 0, "OK - 1 of 1 server up"},
      // Free seats: fewer than 3 is WARNING, none CRITICAL.
      {"CAD_SOLVER 8 0 FAR", {"--seats-warning=3:", "--seats-critical=1:"}, 1,
       "WARNING - CAD_SOLVER: 8 of 10 seats in use, 0 queued, 1 of 1 server up"},
      {"CAD_SOLVER 7 0 FAR", {"--seats-warning=3:", "--seats-critical=1:"}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 3 1 FAR", {"--queued-warning=0", "--queued-critical=0:"}, 1,
       "WARNING - CAD_SOLVER: 3 of 10 seats in use, 1 queued, 1 of 1 server up"},
      // As -w writes ranges: 0: is never below 0, 5 warns past five.
      {"CAD_SOLVER 3 1 FAR", {"--queued-warning=0:", "--queued-critical=0:"}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 3 5 FAR", {"--queued-warning=5", "--queued-critical=0:"}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 3 6 FAR", {"--queued-warning=5", "--queued-critical=0:"}, 1,
       "WARNING - CAD_SOLVER: 3 of 10 seats in use, 6 queued, 1 of 1 server up"},
      {"CAD_SOLVER 3 6 FAR", {"--queued-critical=5"}, 2,
       "CRITICAL - CAD_SOLVER: 3 of 10 seats in use, 6 queued, 1 of 1 server up"},
      // The defaults the page and the shipped alerts share: 90 % in use
      // warns, and so does every seat in use; anyone waiting is critical.
      {"CAD_SOLVER 8 0 FAR", {}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 9 0 FAR", {}, 1, "WARNING - CAD_SOLVER: 9 of 10 seats in use, 0 queued, 1 of 1 server up"},
      {"CAD_SOLVER 10 0 FAR", {}, 1, "WARNING - CAD_SOLVER: 10 of 10 seats in use, 0 queued, 1 of 1 server up"},
      {"CAD_SOLVER 10 2 FAR", {}, 2, "CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, 1 of 1 server up"},
      {"CAD_SOLVER 3 1 FAR", {}, 2, "CRITICAL - CAD_SOLVER: 3 of 10 seats in use, 1 queued, 1 of 1 server up"},
      // And neither, when the site says so.
      {"CAD_SOLVER 10 2 FAR", {"--seats-warning=~:", "--queued-critical=0:"}, 0, "OK - 1 of 1 server up"},
      // A queue on top of every seat in use stays CRITICAL.
      {"CAD_SOLVER 10 1 FAR", {"--seats-critical=100%", "--queued-warning=0"}, 2,
       "CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 1 queued, 1 of 1 server up"},
      // The defaults the page and the shipped alerts share: a warning below
      // 30 whole days left, critical below 7.
      {"CAD_SOLVER 3 0 MONTH", {}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 3 0 WEEK", {}, 1, "WARNING - CAD_SOLVER expires in 7 days (WEEK), 1 of 1 server up"},
      {"CAD_SOLVER 3 0 SOON", {}, 1, "WARNING - CAD_SOLVER expires in 10 days (SOON), 1 of 1 server up"},
      {"CAD_SOLVER 3 0 SOONER", {}, 2, "CRITICAL - CAD_SOLVER expires in 3 days (SOONER), 1 of 1 server up"},
      {"CAD_SOLVER 3 0 SOONER", {"--expiry-critical=2", "--expiry-warning=4"}, 1,
       "WARNING - CAD_SOLVER expires in 3 days (SOONER), 1 of 1 server up"},
      // Exactly the days given is not yet below them.
      {"CAD_SOLVER 3 0 SOONER", {"--expiry-critical=3", "--expiry-warning=4"}, 1,
       "WARNING - CAD_SOLVER expires in 3 days (SOONER), 1 of 1 server up"},
      {"CAD_SOLVER 3 0 GONE", {"--expiry-critical=0", "--expiry-warning=0"}, 2,
       "CRITICAL - CAD_SOLVER expired (GONE), 1 of 1 server up"},
      {"CAD_SOLVER 3 0 permanent", {"--expiry-critical=36500", "--feature=CAD_SOLVER"}, 0, "OK - 1 of 1 server up"},
      // Worst first; features not asked for are not judged.
      {"CAD_SOLVER 10 0 SOON", {"--seats-critical=100%"}, 2,
       "CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 0 queued, CAD_SOLVER expires in 10 days (SOON), "
       "1 of 1 server up"},
      {"CAD_SOLVER 10 0 SOON", {"--seats-critical=100%", "--feature=CAD_DESIGNER"}, 0, "OK - 1 of 1 server up"},
      {"CAD_SOLVER 3 0 FAR", {"--feature=NOPE"}, 3,
       "UNKNOWN - no feature 'NOPE' in the report or the licence, 1 of 1 server up"},
  };
  for (const auto& k : kCases) {
    std::string seats = k.seats;
    std::string first = k.first;
    // Both the seats and the expected line get the real dates, so the two agree. SOONER has to be
    // replaced first: SOON is its beginning, and replacing that first would leave a date followed
    // by "ER". The inner loop ends because a date contains none of the words.
    for (const auto& [word, date] : dates)
      for (std::string* text : {&seats, &first})
        for (std::size_t at; (at = text->find(word)) != std::string::npos;) text->replace(at, word.size(), date);
    // Every other feature far from its expiry, with seats to spare.
    const TempFile seats_file("CAD_DESIGNER 1 0 " + far + "\nMESH_TOOLKIT 1 0 " + far + "\n" + seats + "\n");
    StandinConfig config = server_at("127.0.0.1");
    config.seats_file = seats_file.path();
    const StandinThread server(config);
    const TempFile licence(single("127.0.0.1", server.port_text()));
    std::vector<std::string> args{"--rules=" + rules.path(), "--report-format=t"};
    // The row's options come after the format and before the licence, which is the one argument
    // without a dash.
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back(licence.path());
    const Check c = check(args);
    EXPECT_EQ(k.code, c.code) << k.seats << " " << c.out;
    // Compares up to and including the first " | "; the performance data varies with the options
    // and has a test of its own. If the separator is missing, npos + 3 wraps to 2 and two
    // characters are compared, so the check fails rather than throws.
    EXPECT_EQ("SEATWATCH " + first + " | ", c.out.substr(0, c.out.find(" | ") + 3)) << k.seats;
  }
}

// Seats that end while others of the feature remain are a warning, even
// once they have ended; the feature expires with its last seats.
TEST(CheckSeatwatch, SeatsEndingWhileOthersRemainWarn) {
  // Set again although the previous test does the same, since a test can be run alone or in
  // another order.
  setenv("TZ", "UTC", 1);
  tzset();
  const TempFile rules(kRules);
  static const struct {
    // The feature's own expiry is the later of the two. With 40 and 5 days, three seats ending in
    // 5 days are a warning, though 5 is below the 7 days at which a whole feature becomes
    // critical. With -1 and -2 nothing remains and the verdict is CRITICAL. At 60 days the end is
    // listed but does not warn.
    int first, second;  // days left of 12 seats (0: permanent) and of 3
    int code;
    std::string verdict, details;  // with the dates left out
  } kCases[] = {
      {0, 5, 1, "WARNING - CAD_SOLVER 3 of 15 seats end in 5 days ()",
       "15 seats, permanent; 3 of 15 seats end in 5 days ()"},
      {0, -2, 1, "WARNING - CAD_SOLVER 3 of 15 seats ended ()", "15 seats, permanent; 3 of 15 seats ended ()"},
      {0, 60, 0, "OK", "15 seats, permanent; 3 of 15 seats end in 60 days ()"},
      {40, 5, 1, "WARNING - CAD_SOLVER 3 of 15 seats end in 5 days ()",
       "15 seats, expires in 40 days (); 3 of 15 seats end in 5 days ()"},
      {-1, -2, 2, "CRITICAL - CAD_SOLVER expired ()", "15 seats, expired (); 3 of 15 seats ended ()"},
  };
  for (const auto& k : kCases) {
    const StandinThread server(server_at("127.0.0.1"));
    const std::string first = k.first == 0 ? "permanent" : in_days(k.first);
    // Two pools of the same feature and version, 12 and 3 seats, added up to the 15 in the
    // messages. They come from the licence text through the rule whose source is the licence,
    // hence "(licence file)" in the detail line.
    const TempFile licence(single("127.0.0.1", server.port_text()) + "POOL=CAD_SOLVER 2026.1 12 " + first +
                           ";\nPOOL=CAD_SOLVER 2026.1 3 " + in_days(k.second) + ";\n");
    const Check c = check({"--rules=" + rules.path(), "--report-format=t", "--feature=CAD_SOLVER", licence.path()});
    std::string out = c.out;
    // Takes the dates out of the output, leaving empty parentheses as in the table. For permanent
    // seats `first` is a word that has to stay, so the second date stands in both places and the
    // second pass finds nothing.
    for (const std::string& date : {k.first == 0 ? in_days(k.second) : first, in_days(k.second)})
      for (std::size_t at; (at = out.find(date)) != std::string::npos;) out.erase(at, date.size());
    EXPECT_EQ(k.code, c.code) << c.out;
    EXPECT_EQ("SEATWATCH " + k.verdict + (k.code == 0 ? " - 1 of 1 server up | " : ", 1 of 1 server up | "),
              out.substr(0, out.find(" | ") + 3));
    // The line feeds at both ends make this a match of a whole line, so nothing may precede or
    // follow the expected text.
    EXPECT_NE(std::string::npos, out.find("\nCAD_SOLVER 2026.1 (licence file): " + k.details + "\n")) << out;
  }
}

TEST(CheckSeatwatch, FeaturePerformanceDataAndLongOutput) {
  setenv("TZ", "UTC", 1);
  tzset();
  const TempFile rules(kRules);
  const TempFile seats_file("CAD_DESIGNER 1 0 permanent\nCAD_SOLVER 10 2 " + in_days(5) +
                            "\nMESH_TOOLKIT 4 0 " + in_days(40) + "\n");
  StandinConfig config = server_at("127.0.0.1");
  config.seats_file = seats_file.path();
  const StandinThread server(config);
  const std::string where = "127.0.0.1:" + server.port_text();
  const TempFile licence(single("127.0.0.1", server.port_text()));
  const Check c = check({"--rules=" + rules.path(), "--report-format=t", "--seats-warning=90%",
                         "--seats-critical=1:", "--feature=CAD_SOLVER", "--feature=MESH_TOOLKIT",
                         licence.path()});
  // CAD_SOLVER is critical three times over: no free seat where 1: asks for one, two users queued,
  // and 5 days left, which is below the default of 7.
  EXPECT_EQ(2, c.code);
  // Seat thresholds are printed as the highest number in use that raises no alert. For 10 seats,
  // 90 % means from 9 on, written 8, and fewer than one free seat means more than 9, written 9.
  // For 5 seats, 90 % is 4.5, so the alert starts at 5 and both come out as 4; the 4 in use do not
  // exceed that.
  EXPECT_EQ("SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, CAD_SOLVER expires "
            "in 5 days (" + in_days(5) + "), 1 of 1 server up | " + perf(1, 1, {true}) +
                " 'CAD_SOLVER'=10;8;9;0;10 'CAD_SOLVER queued'=2 'MESH_TOOLKIT'=4;4;4;0;5 "
                "'MESH_TOOLKIT queued'=0 'CAD_SOLVER days'=5;30:;7: 'MESH_TOOLKIT days'=40;30:;7:\n"
                "SERVER " + where + " up, Ts, ",
            c.out.substr(0, c.out.find(" up, Ts, ") + 9));
  // The comparison resumes after the byte count, which is left out. CAD_DESIGNER was not asked for
  // with --feature, so it has no performance data above, but the long output still lists it.
  EXPECT_EQ(" bytes\n"
            "CAD_DESIGNER 2026.1: 1 of 25 seats in use, 0 queued, permanent\n"
            "CAD_SOLVER 2026.1: 10 of 10 seats in use, 2 queued, expires in 5 days (" + in_days(5) + ")\n"
            "MESH_TOOLKIT 12.4: 4 of 5 seats in use, 0 queued, expires in 40 days (" + in_days(40) + ")\n",
            c.out.substr(c.out.find(" bytes\n")));
}

TEST(CheckSeatwatch, ReportNotRecognisedIsUnknown) {
  const TempFile rules(kRules);
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile licence(single("127.0.0.1", server.port_text()));
  const Check c = check({"--rules=" + rules.path(), "--report-format=other", licence.path()});
  EXPECT_EQ(3, c.code);
  EXPECT_EQ("SEATWATCH UNKNOWN - report not recognised by format 'other': rule 'table' matched no "
            "line, 1 of 1 server up | " + perf(1, 1, {true}) + "\n",
            c.out.substr(0, c.out.find('\n') + 1));
  // Down: the servers' verdict, and nothing said of a report not read.
  const TempFile down(single("127.0.0.1", closed_port()));
  // With no report received there is nothing to recognise. The state of the server then decides,
  // and CRITICAL must not be softened to UNKNOWN.
  const Check d = check({"--rules=" + rules.path(), "--report-format=other", down.path()});
  EXPECT_EQ(2, d.code);
  EXPECT_EQ(0U, d.out.find("SEATWATCH CRITICAL - 0 of 1 server up, SERVER ")) << d.out;
  EXPECT_EQ(std::string::npos, d.out.find("recognised")) << d.out;
}

// The plugin runs its rules helper as a child: a helper that hangs,
// crashes, prints nothing or is the plugin itself still gives a verdict,
// within the time limit, and says why.
TEST(CheckSeatwatch, TheRulesHelperCannotTakeTheVerdictAway) {
  char name[] = "/tmp/seatwatch-helper-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(name));
  const std::string folder = name;
  const std::string plugin = folder + "/check_seatwatch", helper = folder + "/check_seatwatch-rules";
  // A copy in a fresh folder, so that the helper standing beside it is the one this test writes
  // and not the one built with the plugin.
  std::filesystem::copy_file(kPlugin, plugin);
  static const struct {
    // The second script never ends. The third closes its output first, so the plugin sees the end
    // of the output while the helper still runs and must limit that wait too. In the fifth the
    // text says OK, but 9 is not a plugin status and the text must not be passed on.
    const char* script;  // the helper's shell script; none: a link to the plugin
    int code;
    std::string out;
  } kCases[] = {
      {"echo 'SEATWATCH WARNING - from the helper'; exit 1", 1, "SEATWATCH WARNING - from the helper\n"},
      {"exec sleep 10", 3, "SEATWATCH UNKNOWN - check_seatwatch-rules gave no verdict within 1 s\n"},
      {"exec >&- 2>&-; exec sleep 10", 3, "SEATWATCH UNKNOWN - check_seatwatch-rules gave no verdict within 1 s\n"},
      {"exit 0", 3, "SEATWATCH UNKNOWN - check_seatwatch-rules exited 0 with no output\n"},
      {"echo 'SEATWATCH OK'; exit 9", 3, "SEATWATCH UNKNOWN - check_seatwatch-rules exited 9\n"},
      {"kill -SEGV $$", 3, "SEATWATCH UNKNOWN - check_seatwatch-rules was killed by SIGSEGV\n"},
      {nullptr, 3,
       "SEATWATCH UNKNOWN - cannot run " + helper + " for --report-format: it is check_seatwatch itself\n"},
  };
  for (const auto& c : kCases) {
    // The old helper has to go first: create_symlink fails on an existing name, and writing
    // through a link left in place would overwrite the plugin's copy. On the first round there is
    // nothing to remove, which is no error.
    std::filesystem::remove(helper);
    if (c.script != nullptr) {
      // The temporary stream is closed at the end of the statement; a script still open for
      // writing could not be executed. The permissions that follow make it executable.
      std::ofstream(helper) << "#!/bin/sh\n" << c.script << "\n";
      std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    } else {
      // The relative target is looked up from the link's own folder, so it leads to the copied
      // plugin. Running that as the helper would only start the plugin again, which is why the
      // expected message refuses it.
      std::filesystem::create_symlink("check_seatwatch", helper);
    }
    const auto start = std::chrono::steady_clock::now();
    // check() always starts the built plugin, so the copy is run directly. No file "lic" exists,
    // and no message mentions it: these outcomes are settled by the helper alone.
    const ProcessResult r = run_process({plugin, "-t", "1", "--report-format=x", "lic"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(c.code, r.exit_code) << c.out;
    EXPECT_EQ(c.out, r.out);
    // Allows one second more than the limit of 1 and the usual margin, still far from the 10
    // seconds the sleeping helpers would take.
    EXPECT_LT(took, 2 + kMargin) << c.out;
  }
  std::filesystem::remove_all(folder);
}

// One configuration file: a licence file and status commands, each read
// by its own format, through the lean plugin and its helper.
TEST(CheckSeatwatch, LicencesOfTheConfigurationFile) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile licence(single("127.0.0.1", server.port_text()));
  // The licences differ in what their command does. "cad" prints two pools, 35 bytes with the line
  // feeds. "failing" writes two lines to standard error, of which the verdict quotes the first.
  // "hung" has a time limit of its own. "other" prints a line its required rule does not match.
  const TempFile config(
      "licences:\n"
      "  site: " + licence.path() + "\n"
      "  cad:\n"
      "    command: [/bin/sh, -c, 'echo \"pool CAD: 9 of 10\"; echo \"pool SIM: 1 of 2\"']\n"
      "    format: pools\n"
      "  failing:\n"
      "    command: [/bin/sh, -c, 'echo \"lichost: no server\" >&2; echo \"second line\" >&2; exit 2']\n"
      "    format: pools\n"
      "  hung:\n"
      "    command: [/bin/sleep, '30']\n"
      "    format: pools\n"
      "    timeout: 1s\n"
      "  other:\n"
      "    command: [/bin/echo, 'nothing of the kind']\n"
      "    format: pools\n"
      "formats:\n"
      "  pools:\n"
      "    rules:\n"
      "      - name: pool\n"
      "        pattern: '^pool (?P<feature>\\S+): (?P<used>\\d+) of (?P<issued>\\d+)$'\n"
      "        required: true\n");
  // The part shared by the commands that failed: none of one up, no time to report, and 3 as the
  // maximum because each of these runs has -t 3.
  const std::string perf0 = " | servers_up=0;1:;1:;0;1 time_COMMAND=U;;;0;3 time=Ts;;;0;3\n";
  static const struct {
    const char* licence;
    std::vector<std::string> more;
    int code;
    // The pattern captures neither a queue nor an expiry, so "cad" has no such performance data
    // and its lines say "no expiry". A command whose output is not recognised counts as down and
    // is CRITICAL, unlike a licence server that answers with an unknown report, which is UNKNOWN.
    std::string out;
  } kCases[] = {
      {"cad", {"--seats-warning=90%"}, 1,
       "SEATWATCH WARNING - CAD: 9 of 10 seats in use, status command up | servers_up=1;1:;1:;0;1 "
       "time_COMMAND=Ts;;;0;3 time=Ts;;;0;3 'CAD'=9;8;;0;10 'SIM'=1;1;;0;2\n"
       "COMMAND /bin/sh up, Ts, 35 bytes\n"
       "CAD: 9 of 10 seats in use, no expiry\n"
       "SIM: 1 of 2 seats in use, no expiry\n"},
      {"failing", {}, 2,
       "SEATWATCH CRITICAL - status command down, COMMAND /bin/sh exited 2: lichost: no server" + perf0 +
           "COMMAND /bin/sh exited 2: lichost: no server\n"},
      {"hung", {}, 2,
       "SEATWATCH CRITICAL - status command down, COMMAND /bin/sleep no answer within 1 s (killed)" + perf0 +
           "COMMAND /bin/sleep no answer within 1 s (killed)\n"},
      {"other", {}, 2,
       "SEATWATCH CRITICAL - status command down, COMMAND /bin/echo report not recognised by format "
       "'pools'" + perf0 + "COMMAND /bin/echo report not recognised by format 'pools'\n"},
      {"nosuch", {}, 3, "SEATWATCH UNKNOWN - no licence 'nosuch' in " + config.path() + "\n"},
  };
  for (const auto& c : kCases) {
    // "hung" is killed after the 1 second of its own entry, not after these 3, so the message
    // names 1 s while the maximum in the performance data stays 3.
    std::vector<std::string> args{"-t", "3", "--config.file=" + config.path(), std::string("--licence=") + c.licence};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const Check r = check(args);
    EXPECT_EQ(c.code, r.code) << c.licence;
    EXPECT_EQ(c.out, r.out);
  }
  // An entry that is only a path to a licence file is checked like the file itself. There is no -t
  // here, so the expected data has the default limit of 10 seconds.
  const Check site = check({"--config.file=" + config.path(), "--licence=site"});
  EXPECT_EQ(0, site.code);
  EXPECT_EQ(0U, site.out.find("SEATWATCH OK - 1 of 1 server up | " + perf(1, 1, {true}) + "\n")) << site.out;
  // Usage: one or the other.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config.file=" + config.path()},
        std::vector<std::string>{"--licence=cad", licence.path()},
        std::vector<std::string>{"--config.file=" + config.path(), "--licence=cad", licence.path()}}) {
    // The three combinations are a configuration without a licence name, a name without a
    // configuration, and both together with a licence file. Only the status and the start of the
    // line are compared, not the wording of the complaint.
    const Check u = check(args);
    EXPECT_EQ(3, u.code);
    EXPECT_EQ(0U, u.out.find("SEATWATCH UNKNOWN - ")) << u.out;
  }
}

}  // namespace
