// Runs the built seatwatch against stand-in servers on loopback and compares
// everything it writes, and its exit status.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "tests/process.h"
#include "tests/temp_file.h"
#include "tests/test_servers.h"

namespace {

const std::string kBin = SEATWATCH_BIN;
const std::string kNotice =
    "seatwatch 2.7.12 - floating licence server status. Copyright (c) 2026 "
    "the seatwatch developers.\n";
// What the banner's time line is replaced with before comparing.
const std::string kBanner = kNotice + "<time>\n";
const std::string kUsage =
    kNotice + "Usage: " + kBin + " -vhp license_file\n" +
    "\t-h Print help message  \n"
    "\t-p The port number to connect to for retrieving server status (if server "
    "is not using the default status port.\n"
    "\t-v Print version number\n"
    "\tlicense_file: a floating license file. If there are multiple license "
    "files supply one in which the value of SERVER= and PORT= are assigned "
    "properly";
const std::string kRule(53, '#');
const std::string kThreeHeader =
    kRule + "\nThis is a Zaltor three-server redundant license file.";
const std::string kFormat =
    "Invalid redundant sever line format. Must be: SERVER1= hostname portno "
    "hostid ipversion (IPv4 or IPv6)!\n";
const std::string kNoHost = "No hostname or IP address found. " + kFormat;
const std::string kNoPort = "No port number found. " + kFormat;
const std::string kNoHostId = "No hostID found. " + kFormat;
const std::string kEmpty = "License file is empty\n";

// True when `line` has the shape of asctime's "Wed Jun 30 21:49:08 1993\n".
bool is_asctime_line(const std::string& line) {
  static const std::string kShape = "Aaa Aaa _9 99:99:99 9999\n";
  if (line.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const char want = kShape[i];
    const bool ok = want == 'A'   ? std::isupper(c)
                    : want == 'a' ? std::islower(c)
                    : want == '9' ? std::isdigit(c)
                    : want == '_' ? c == ' ' || std::isdigit(c)
                                  : c == static_cast<unsigned char>(want);
    if (!ok) return false;
  }
  return true;
}

// Replaces the local time in the banner, the one part that changes.
std::string mask_time(const std::string& out) {
  if (out.compare(0, kNotice.size(), kNotice) != 0) return out;
  const std::size_t end = out.find('\n', kNotice.size());
  if (end == std::string::npos ||
      !is_asctime_line(out.substr(kNotice.size(), end + 1 - kNotice.size())))
    return out;
  return kBanner + out.substr(end + 1);
}

ProcessResult seatwatch(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), kBin);
  ProcessResult result = run_process(args, options);
  result.out = mask_time(result.out);
  return result;
}

std::string up(const std::string& host, const std::string& port, int n = 0) {
  return n > 0 ? "\n\nLicense SERVER" + std::to_string(n) + " " + host + ":" + port +
                     ".\nServer is up and running...\n"
               : "\n\nLicense server " + host + ":" + port +
                     ".\nServer is up and running...\n";
}

std::string down(const std::string& host, const std::string& port, int n = 0) {
  return n > 0 ? "\n\nLicense SERVER" + std::to_string(n) + " " + host + ":" + port +
                     ".\nServer is down or no connection.\n"
               : "\n\nLicense server " + host + ":" + port +
                     ".\nServer is down or no connection.\n";
}

// The two messages of a name that does not resolve, with the platform's text.
std::string unresolved(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (list != nullptr) freeaddrinfo(list);
  return std::string("\nerror in getaddrinfo: ") + gai_strerror(code) +
         "\n\nYou must supply a floating license file whose SERVER= and PORT= "
         "value are assigned properly!\n";
}

std::string report(const StandinThread& server, const std::string& address) {
  return standin_report(address, server.port());
}

TEST(Seatwatch, OptionsAndEarlyExits) {
  const TempFile comments("# nothing\n   # but comments\n\n");
  static const struct {
    std::vector<std::string> args;
    std::string out;
    int code;
    std::string err;  // "getopt": the parser's own diagnostic, any wording
  } kCases[] = {
      {{}, kUsage, 1, ""},
      {{"-v"}, "2.7.12 x64", 0, ""},
      {{"-v", "/nonexistent/site.lic"}, "2.7.12 x64", 0, ""},
      {{"/nonexistent/site.lic", "-v"}, "2.7.12 x64", 0, ""},
      {{"-h"}, kUsage, 0, ""},
      {{"-h", "-x"}, kUsage, 0, ""},
      {{"-x"}, "Unrecognised option: -x\n" + kUsage, 1, "getopt"},
      {{"-p"}, "Unrecognised option: -p\n" + kUsage, 1, "getopt"},
      {{"-p", "5000"}, kEmpty, 1, ""},
      {{"/nonexistent/site.lic"}, kEmpty, 1,
       "License file '/nonexistent/site.lic' not found!\n"},
      {{"/"}, kEmpty, 1, "License file '/' not found!\n"},
  };
  for (const auto& c : kCases) {
    std::string name;
    for (const auto& arg : c.args) name += arg + " ";
    const ProcessResult r = seatwatch(c.args);
    EXPECT_EQ(c.out, r.out) << name;
    EXPECT_EQ(c.code, r.exit_code) << name;
    if (c.err == "getopt")
      EXPECT_NE(std::string::npos, r.err.find(c.args.back().substr(1))) << name << r.err;
    else
      EXPECT_EQ(c.err, r.err) << name;
  }
  const ProcessResult r = seatwatch({comments.path()});
  EXPECT_EQ(kEmpty, r.out);
  EXPECT_EQ(1, r.exit_code);
}

TEST(Seatwatch, SingleServerFamilies) {
  static const struct {
    const char* listen;
    const char* host;
    const char* ip_line;
    bool is_up;
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1", "IP=v4;\n", true},
      {"::1", "::1", "IP=V6;\n", true},
      {"127.0.0.1", "127.0.0.1", "IP=IPv6;\n", true},  // only "v6" means IPv6
      {"127.0.0.1", "127.0.0.1", "", true},
      {"127.0.0.1", "::1", "IP=v6;\n", false},  // nothing listens on ::1
  };
  for (const auto& c : kCases) {
    const StandinThread server(server_at(c.listen));
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string port = server.port_text();
    const TempFile file("# site licence\nSERVER=" + std::string(c.host) + ";\nPORT=" +
                        port + ";\nSEATS=40;\n" + c.ip_line);
    const ProcessResult r = seatwatch({file.path()});
    const std::string expected = c.is_up ? up(c.host, port) + report(server, c.listen)
                                         : down(c.host, port);
    EXPECT_EQ(kBanner + kRule + expected, r.out) << c.host << " " << c.ip_line;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(c.is_up ? std::vector<std::string>{"S"} : std::vector<std::string>{},
              server.requests());
  }
}

TEST(Seatwatch, PortOptionChoosesWhereToConnectNotWhatIsShown) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile file("SERVER=127.0.0.1;\nPORT=27000;\n");
  const ProcessResult r = seatwatch({"-p", server.port_text(), file.path()});
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", "27000") + report(server, "127.0.0.1"),
            r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, DownServerStillEndsWithZero) {
  const std::string port = closed_port();
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + port + ";\n");
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kRule + down("127.0.0.1", port), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, SingleServerWithoutPortIsNotANetworkLicence) {
  const TempFile file("SERVER=127.0.0.1;\nIP=v4;\n");
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kRule + "The supplied license is NOT a network license\n", r.out);
  EXPECT_EQ(1, r.exit_code);
}

TEST(Seatwatch, ThreeServersWithAnIncompleteEntry) {
  const StandinThread one(server_at("127.0.0.1"));
  const StandinThread three(server_at("::1"));
  const TempFile file("SERVER1=127.0.0.1 " + one.port_text() + " H1;\n" +
                      "SERVER2=  127.0.0.1   27000 ;\n" + "SERVER3=::1 " +
                      three.port_text() + " H3 v6 ignored;\n");
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kThreeHeader + up("127.0.0.1", one.port_text(), 1) +
                report(one, "127.0.0.1") + kNoHostId + up("::1", three.port_text(), 3) +
                report(three, "::1"),
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, ThreeServersDownUnresolvableAndUp) {
  const std::string closed = closed_port();
  const StandinThread three(server_at("127.0.0.1"));
  const TempFile file("SERVER1=127.0.0.1 " + closed + " H1 v4;\nSERVER2=" +
                      kUnresolvable + " 27000 H2;\nSERVER3=127.0.0.1 " +
                      three.port_text() + " H3;\n");
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kThreeHeader + down("127.0.0.1", closed, 1) +
                unresolved(kUnresolvable, "27000") + up("127.0.0.1", three.port_text(), 3) +
                report(three, "127.0.0.1"),
            r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, GarbageHostsAndPortsAreReportedNotFatal) {
  static const struct {
    std::string host;
    std::string port;
  } kCases[] = {
      {std::string(60000, 'h'), "27000"},
      {"127.0.0.1", "99999999999999999999999"},
      {"127.0.0.1", "-1"},
      {"%s%n%x", "%s%n"},
      {"127.0.0.1", "not-a-service"},
  };
  for (const auto& c : kCases) {
    const TempFile file("SERVER=" + c.host + ";\nPORT=" + c.port + ";\n");
    const ProcessResult r = seatwatch({file.path()});
    EXPECT_EQ(kBanner + kRule + unresolved(c.host, c.port), r.out) << c.port;
    EXPECT_EQ(0, r.exit_code) << c.port;
  }
}

TEST(Seatwatch, NoServerEntriesAtAll) {
  const TempFile file("FEATURE=CAD;\nSERVER1=;\nSERVER2=   ;\n");
  const ProcessResult r = seatwatch({file.path()});
  const std::string all = kNoHost + kNoPort + kNoHostId;
  EXPECT_EQ(kBanner + kThreeHeader + all + all + all, r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, ServerKeyWithoutSemicolonFallsBackInOrder) {
  const StandinThread one(server_at("127.0.0.1"));
  const TempFile file("SERVER1=127.0.0.1 " + one.port_text() + " H1;\nSERVER=lic1\n");
  ProcessOptions combined;
  combined.merge_stderr = true;
  const ProcessResult r = seatwatch({file.path()}, combined);
  const std::string none = kNoHost + kNoPort + kNoHostId;
  EXPECT_EQ(kBanner + "SERVER= line must end with a colon!\n" + kThreeHeader +
                up("127.0.0.1", one.port_text(), 1) + report(one, "127.0.0.1") + none +
                none,
            r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, BinaryReportInSmallPiecesIsCopiedExactly) {
  StandinConfig config = server_at("127.0.0.1");
  config.reply = standin_pattern(3000);
  config.piece = 700;
  const StandinThread server(config);
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", server.port_text()) + config.reply, r.out);
}

TEST(Seatwatch, HugeReportIsCopiedWithFlatMemory) {
  // Made as it is sent and written to a file, so that the test stays small.
  constexpr std::size_t kSize = 50'000'000;
  StandinConfig config = server_at("127.0.0.1");
  config.pattern_size = kSize;
  const StandinThread server(config);
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const TempFile out("");
  ProcessOptions options;
  options.stdout_file = out.path();
  options.measure_memory = true;
  const ProcessResult r = seatwatch({file.path()}, options);
#ifndef SEATWATCH_SANITIZED  // the sanitizers' own memory would be measured
  EXPECT_GT(r.max_rss_kb, 0) << "GNU time measured nothing";
  EXPECT_LT(r.max_rss_kb, 16 * 1024) << "peak memory in KiB";
#endif
  std::ifstream stream(out.path(), std::ios::binary);
  const std::string written = mask_time(std::string(std::istreambuf_iterator<char>(stream), {}));
  const std::string head = kBanner + kRule + up("127.0.0.1", server.port_text());
  ASSERT_EQ(head.size() + kSize, written.size());
  EXPECT_EQ(head, written.substr(0, head.size()));
  EXPECT_TRUE(written.compare(head.size(), kSize, standin_pattern(kSize)) == 0);
}

TEST(Seatwatch, ClosedOrResetConnectionsDoNotStopTheRun) {
  static const struct {
    Behaviour behaviour;
    bool may_fail_send;
  } kCases[] = {
      {Behaviour::kCloseAtOnce, false},
      {Behaviour::kResetAfterRequest, false},
      {Behaviour::kResetAtOnce, true},  // the reset may beat the request
  };
  for (const auto& c : kCases) {
    const StandinThread one(server_at("127.0.0.1", c.behaviour));
    const StandinThread two(server_at("127.0.0.1"));
    const TempFile file("SERVER1=127.0.0.1 " + one.port_text() + " H1;\nSERVER2=127.0.0.1 " +
                        two.port_text() + " H2;\nSERVER3=127.0.0.1;\n");
    const ProcessResult r = seatwatch({file.path()});
    const std::string before = kBanner + kThreeHeader + up("127.0.0.1", one.port_text(), 1);
    const std::string after = up("127.0.0.1", two.port_text(), 2) +
                              report(two, "127.0.0.1") + kNoPort + kNoHostId;
    if (c.may_fail_send && r.out != before + after)
      EXPECT_EQ(before + "send STATS failed: 104\n" + after, r.out);
    else
      EXPECT_EQ(before + after, r.out) << static_cast<int>(c.behaviour);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(0, r.exit_code);
  }
}

TEST(Seatwatch, ReportFromAServerThatHoldsOnIsOutWhenStopped) {
  const StandinThread server(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  ProcessOptions options;
  options.stop_after_ms = 1500;
  const ProcessResult r = seatwatch({file.path()}, options);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(SIGTERM, r.signal);
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", server.port_text()) +
                report(server, "127.0.0.1"),
            r.out);
}

TEST(Seatwatch, ReadsLicenceTextFromAPipe) {
  const StandinThread server(server_at("127.0.0.1"));
  ProcessOptions options;
  options.input = "SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n";
  const ProcessResult r = seatwatch({"/dev/stdin"}, options);
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", server.port_text()) +
                report(server, "127.0.0.1"),
            r.out);

  options.input = std::string(64001, '\n');
  const ProcessResult big = seatwatch({"/dev/stdin"}, options);
  EXPECT_EQ(kEmpty, big.out);
  EXPECT_EQ("License file size must be less than MAX_BUFFER (64000) bytes)!\n", big.err);
  EXPECT_EQ(1, big.exit_code);
}

TEST(Seatwatch, FullSizeFileWithoutFinalLineFeedIsQueried) {
  const StandinThread server(server_at("127.0.0.1"));
  const std::string entry = "SERVER=127.0.0.1;PORT=" + server.port_text() + ";";
  const std::string filler = "NOTE=" + std::string(64000 - entry.size() - 7, 'x') + ";\n";
  const TempFile file(filler + entry);
  ASSERT_EQ(64000U, filler.size() + entry.size());
  const ProcessResult r = seatwatch({file.path()});
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", server.port_text()) +
                report(server, "127.0.0.1"),
            r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, InlineLicenceText) {
  const StandinThread server(server_at("127.0.0.1"));
  const ProcessResult r =
      seatwatch({"HOSTID=ANY;SERVER=127.0.0.1;PORT=" + server.port_text() + ";"});
  EXPECT_EQ(kBanner + kRule + up("127.0.0.1", server.port_text()) +
                report(server, "127.0.0.1"),
            r.out);
  EXPECT_EQ(0, r.exit_code);

  const ProcessResult big = seatwatch({"HOSTID=ANY;" + std::string(64000, ' ')});
  EXPECT_EQ(kBanner + "License data size must be less than MAX_BUFFER (64000) bytes)!\n",
            big.out);
  EXPECT_EQ(1, big.exit_code);
}

TEST(Seatwatch, WriteErrorIsNotSuccess) {
  ProcessOptions options;
  options.stdout_file = "/dev/full";
  const ProcessResult r = seatwatch({"-v"}, options);
  EXPECT_EQ("seatwatch: error writing to standard output\n", r.err);
  EXPECT_EQ(1, r.exit_code);
}

TEST(Seatwatch, ClosedStandardOutputNeverReachesTheServer) {
  // A held connection, whose stand-in keeps all it receives.
  const StandinThread held(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + held.port_text() + ";\n");
  ProcessOptions options;
  options.close_stdout = true;
  options.stop_after_ms = 1000;
  const ProcessResult stopped = seatwatch({file.path()}, options);
  EXPECT_EQ(SIGTERM, stopped.signal);
  EXPECT_EQ(std::vector<std::string>{"S"}, held.requests());

  const StandinThread server(server_at("127.0.0.1"));
  const TempFile other("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  options.stop_after_ms = 20000;
  const ProcessResult r = seatwatch({other.path()}, options);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("seatwatch: error writing to standard output\n", r.err);
  EXPECT_EQ(std::vector<std::string>{"S"}, server.requests());
}

TEST(Seatwatch, PortsOutOfRangeAreRefusedNotWrapped) {
  const std::string refused = std::string("\nerror in getaddrinfo: ") + gai_strerror(EAI_SERVICE) +
                              "\n\nYou must supply a floating license file whose SERVER= and "
                              "PORT= value are assigned properly!\n";
  const StandinThread server(server_at("127.0.0.1"));
  // 99999 and 65536 would wrap to ports 34463 and 0.
  const TempFile from_file("SERVER1=127.0.0.1 99999 H1;\nSERVER2=127.0.0.1 65536 H2;\n"
                           "SERVER3=127.0.0.1 " + server.port_text() + " H3;\n");
  ProcessResult r = seatwatch({from_file.path()});
  EXPECT_EQ(kBanner + kThreeHeader + refused + refused + up("127.0.0.1", server.port_text(), 3) +
                report(server, "127.0.0.1"),
            r.out);
  EXPECT_EQ(0, r.exit_code);

  const TempFile file("SERVER=127.0.0.1;\nPORT=27000;\n");
  r = seatwatch({"-p", "99999", file.path()});
  EXPECT_EQ(kBanner + kRule + refused, r.out);
  EXPECT_EQ(0, r.exit_code);
}

TEST(Seatwatch, StopSignalWritesOutWhatWasReceivedThenEndsByIt) {
  // Standard output is left unread until the signal, so that seatwatch is
  // stopped with part of the report in its buffer and more in the socket.
  // The size is past what a full pipe (64 KiB) and the output buffer
  // (16 KiB) hold, so a run that lost its buffer would fall short, and well
  // within the socket's receive buffer, so the whole report has arrived by
  // the signal: with 150,000 bytes, part of it could still wait at the
  // sender when the receive buffer had not grown.
  constexpr std::size_t kSize = 90000;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    StandinConfig config = server_at("127.0.0.1", Behaviour::kHoldOpen);
    config.pattern_size = kSize;
    const StandinThread server(config);
    const TempFile file("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
    ProcessOptions options;
    options.stop_after_ms = 700;
    options.stop_signal = signal;
    options.read_after_stop = true;
    const ProcessResult r = seatwatch({file.path()}, options);
    EXPECT_EQ(signal, r.signal);
    const std::string head = kBanner + kRule + up("127.0.0.1", server.port_text());
    EXPECT_EQ(head.size() + kSize, r.out.size()) << signal;
    EXPECT_TRUE(r.out == head + standin_pattern(kSize)) << signal;
  }
  // Before any report, a signal ends the run at once, with what was printed.
  const SilentPort silent;
  ASSERT_TRUE(silent.ok());
  const TempFile file("SERVER=127.0.0.1;\nPORT=" + std::to_string(silent.port()) + ";\n");
  ProcessOptions options;
  options.stop_after_ms = 500;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = seatwatch({file.path()}, options);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.8);
  EXPECT_EQ(SIGTERM, r.signal);
  EXPECT_EQ(kBanner + kRule, r.out);
}

}  // namespace
