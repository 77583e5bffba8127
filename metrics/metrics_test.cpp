#include "metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "standin.h"
#include "temp_file.h"
#include "test_servers.h"

namespace {

const std::string kMetrics = METRICS_BIN;

// One licence with one of its three servers up, which is too few to be served, and one that was
// never read. Both rendering tests use it, so a change here means changing both expected texts.
MetricsRun sample_run() {
  MetricsRun run;
  run.seconds = 1.5;
  LicenceStatus three;
  // The quote, backslash and newline need escaping in both formats. The byte 0xff is not valid
  // UTF-8, and the expected texts have U+FFFD (ef bf bd) in its place.
  three.path = "/etc/lic/a \"b\"\\c\nd\xff.lic";
  three.readable = true;
  three.servers = {{"SERVER1", "lic1", "27001", true, "ended", 0.25, 367},
                   {"SERVER2", "lic2", "", false, "incomplete", 0, 0},
                   {"SERVER3", "lic3", "27003", false, "refused", 0.001, 0}};
  // Only the path is set: the expected zeros, false values and empty server list come from the
  // defaults of LicenceStatus.
  LicenceStatus unreadable;
  unreadable.path = "/missing.lic";
  run.licences = {three, unreadable};
  return run;
}

// Samples are grouped by metric, with HELP and TYPE once before each group. The unreadable licence
// has no servers, so it appears only in the licence metrics, with 0 for each.
TEST(Metrics, PrometheusTextWhole) {
  // In the text itself the newline becomes a backslash and an n, since a raw one would end the
  // sample line.
  const std::string l = "licence=\"/etc/lic/a \\\"b\\\"\\\\c\\nd\xef\xbf\xbd.lic\"";
  const std::string s1 = "{" + l + ",entry=\"SERVER1\",host=\"lic1\",port=\"27001\"}";
  const std::string s2 = "{" + l + ",entry=\"SERVER2\",host=\"lic2\",port=\"\"}";
  const std::string s3 = "{" + l + ",entry=\"SERVER3\",host=\"lic3\",port=\"27003\"}";
  const std::string m = "{licence=\"/missing.lic\"}";
  EXPECT_EQ(
      "# HELP seatwatch_server_up Whether the licence server took the status request, sent a "
      "report and closed cleanly within the time limit.\n"
      "# TYPE seatwatch_server_up gauge\n"
      "seatwatch_server_up" + s1 + " 1\n"
      "seatwatch_server_up" + s2 + " 0\n"
      "seatwatch_server_up" + s3 + " 0\n"
      "# HELP seatwatch_server_response_seconds Seconds from the start of the connection to the "
      "end of the report, or to the failure.\n"
      "# TYPE seatwatch_server_response_seconds gauge\n"
      "seatwatch_server_response_seconds" + s1 + " 0.250000\n"
      "seatwatch_server_response_seconds" + s2 + " 0.000000\n"
      "seatwatch_server_response_seconds" + s3 + " 0.001000\n"
      "# HELP seatwatch_server_report_bytes Bytes of the status report received.\n"
      "# TYPE seatwatch_server_report_bytes gauge\n"
      "seatwatch_server_report_bytes" + s1 + " 367\n"
      "seatwatch_server_report_bytes" + s2 + " 0\n"
      "seatwatch_server_report_bytes" + s3 + " 0\n"
      "# HELP seatwatch_licence_readable Whether the licence file was read and names a server "
      "to query.\n"
      "# TYPE seatwatch_licence_readable gauge\n"
      "seatwatch_licence_readable{" + l + "} 1\n"
      "seatwatch_licence_readable" + m + " 0\n"
      "# HELP seatwatch_licence_servers_configured Licence servers the file names: 1 or 3.\n"
      "# TYPE seatwatch_licence_servers_configured gauge\n"
      "seatwatch_licence_servers_configured{" + l + "} 3\n"
      "seatwatch_licence_servers_configured" + m + " 0\n"
      "# HELP seatwatch_licence_servers_up Licence servers that are up.\n"
      "# TYPE seatwatch_licence_servers_up gauge\n"
      "seatwatch_licence_servers_up{" + l + "} 1\n"
      "seatwatch_licence_servers_up" + m + " 0\n"
      "# HELP seatwatch_licence_up Whether the licence is served: its single server is up, or "
      "two of its three.\n"
      "# TYPE seatwatch_licence_up gauge\n"
      "seatwatch_licence_up{" + l + "} 0\n"
      "seatwatch_licence_up" + m + " 0\n"
      "# HELP seatwatch_run_seconds Seconds the whole run took.\n"
      "# TYPE seatwatch_run_seconds gauge\n"
      "seatwatch_run_seconds 1.500000\n",
      prometheus_text(sample_run()));
}

// The comparison is of text, not parsed JSON, so it also fixes the key order, 0.0 for a zero time,
// [] for no servers and the final newline.
TEST(Metrics, JsonWhole) {
  EXPECT_EQ(
      "{\"seconds\":1.5,\"licences\":[{\"path\":\"/etc/lic/a \\\"b\\\"\\\\c\\nd\xef\xbf\xbd.lic\","
      "\"readable\":true,\"up\":false,\"servers_up\":1,\"servers_configured\":3,\"servers\":["
      "{\"entry\":\"SERVER1\",\"host\":\"lic1\",\"port\":\"27001\",\"up\":true,\"state\":\"ended\","
      "\"response_seconds\":0.25,\"report_bytes\":367},"
      "{\"entry\":\"SERVER2\",\"host\":\"lic2\",\"port\":\"\",\"up\":false,\"state\":\"incomplete\","
      "\"response_seconds\":0.0,\"report_bytes\":0},"
      "{\"entry\":\"SERVER3\",\"host\":\"lic3\",\"port\":\"27003\",\"up\":false,\"state\":\"refused\","
      "\"response_seconds\":0.001,\"report_bytes\":0}]},"
      "{\"path\":\"/missing.lic\",\"readable\":false,\"up\":false,\"servers_up\":0,"
      "\"servers_configured\":0,\"servers\":[]}]}\n",
      json_text(sample_run()));
}

// A single server must be up, and two of three are enough: true, true, false is served, while
// true, false, false is not.
TEST(Metrics, LicenceServedByTheRule) {
  static const struct {
    std::vector<bool> up;
    bool served;
  } kCases[] = {{{true}, true},          {{false}, false},         {{true, true, false}, true},
                {{true, false, false}, false}, {{true, true, true}, true}};
  for (const auto& c : kCases) {
    LicenceStatus licence;
    licence.readable = true;
    for (const bool up : c.up) licence.servers.push_back({"S", "h", "1", up, "", 0, 0});
    EXPECT_EQ(c.served, licence.up()) << c.up.size();
  }
}

// A file that cannot be opened reads as an empty string, so a later search in it fails the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Metrics, ProgramQueriesEveryLicenceAtOnce) {
  // One three-server licence with SERVER3 holding its connection, a single
  // server, a file given twice and one that does not exist.
  std::vector<std::unique_ptr<StandinThread>> servers;
  // The order matters: the first three become SERVER1 to SERVER3, with the third never finishing,
  // and the fourth serves the single-server file.
  for (const Behaviour b : {Behaviour::kReport, Behaviour::kReport, Behaviour::kHoldOpen,
                            Behaviour::kReport})
    servers.push_back(std::make_unique<StandinThread>(server_at("127.0.0.1", b)));
  const TempFile three("SERVER1=127.0.0.1 " + servers[0]->port_text() + " H1;\nSERVER2=127.0.0.1 " +
                       servers[1]->port_text() + " H2;\nSERVER3=127.0.0.1 " +
                       servers[2]->port_text() + " H3;\n");
  const TempFile single("SERVER=127.0.0.1;\nPORT=" + servers[3]->port_text() + ";\n");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(
      {kMetrics, "-t", "1", "--format=json", three.path(), single.path(), three.path(), "/missing.lic"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The held connection uses up the whole 1 s limit, which leaves 0.3 s for everything else.
  // Waiting out that limit twice, one query after another, would take at least 2 s.
  EXPECT_LT(took, 1.3);
  const auto doc = nlohmann::json::parse(r.out);
  // Four arguments with one repeated give three licences, in the order given. The test must stop
  // here on a mismatch, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(3U, doc["licences"].size());
  const auto& first = doc["licences"][0];
  EXPECT_EQ(three.path(), first["path"]);
  EXPECT_EQ(true, first["up"]);
  EXPECT_EQ(2, first["servers_up"]);
  EXPECT_EQ("report_timeout", first["servers"][2]["state"]);
  EXPECT_EQ(false, first["servers"][2]["up"]);
  // The held server's time runs up to its timeout, so it is near 1 s, while its neighbour below
  // must show its own short time and not the wait for the slowest.
  EXPECT_GE(first["servers"][2]["response_seconds"].get<double>(), 0.9);
  EXPECT_EQ(servers[2]->port_text(), first["servers"][2]["port"]);
  EXPECT_LT(first["servers"][0]["response_seconds"].get<double>(), 0.5);
  EXPECT_EQ("SERVER", doc["licences"][1]["servers"][0]["entry"]);
  EXPECT_EQ(true, doc["licences"][1]["up"]);
  // A missing licence file is reported as data: the run still exited with 0.
  EXPECT_EQ(false, doc["licences"][2]["readable"]);
}

TEST(Metrics, OutputFileIsReplacedWholeOrLeftAlone) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile licence("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const TempFile out("old contents\n");
  ProcessResult r = run_process({kMetrics, "-o", out.path(), licence.path()});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.out);
  const std::string written = read_file(out.path());
  EXPECT_NE(std::string::npos, written.find("seatwatch_licence_up{licence=\"" + licence.path() + "\"} 1\n"));
  struct stat st {};
  ASSERT_EQ(0, stat(out.path().c_str(), &st));
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666U & ~mask, st.st_mode & 0777U) << "made as the umask says, for the collector";

  // A directory cannot be replaced: the run fails and leaves it, and no
  // temporary file behind.
  char dir[] = "/tmp/seatwatch-metrics-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string target = std::string(dir) + "/seatwatch.prom";
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  r = run_process({kMetrics, "-o", target, "/missing.lic"});
  EXPECT_EQ(1, r.exit_code);
  // Position 0 means the message starts this way; the system's reason after it is left open.
  EXPECT_EQ(0U, r.err.find("seatwatch-metrics: cannot write " + target + ": ")) << r.err;
  struct stat after {};
  EXPECT_EQ(0, stat(target.c_str(), &after));
  EXPECT_TRUE(S_ISDIR(after.st_mode));
  rmdir(target.c_str());
  // rmdir removes only an empty directory, so its success shows that nothing else was left beside
  // the target.
  EXPECT_EQ(0, rmdir(dir)) << "a temporary file was left behind";

  ProcessOptions full;
  // On Linux, writes to this device fail as if the disk were full.
  full.stdout_file = "/dev/full";
  r = run_process({kMetrics, "/missing.lic"}, full);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("seatwatch-metrics: error writing to standard output\n", r.err);
}

// Usage errors exit with 2, apart from the 1 of a failed write, and leave standard output empty.
TEST(Metrics, UsageErrors) {
  static const struct {
    std::vector<std::string> args;
    std::string why;
  } kCases[] = {
      {{}, "no licence file"},
      {{"-t", "0", "a"}, "invalid time limit '0'"},
      {{"--format=xml", "a"}, "unknown format 'xml'"},
      {{"-x", "a"}, "unknown option '-x'"},
      {{"a", "-o"}, "option '-o' needs a value"},
  };
  // Each case holds only the arguments, so the program's path goes in front.
  for (const auto& c : kCases) {
    std::vector<std::string> argv{kMetrics};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(2, r.exit_code) << c.why;
    EXPECT_EQ("seatwatch-metrics: " + c.why +
                  "\nUsage: seatwatch-metrics [-t seconds] [-f prometheus|json] [-o file] "
                  "licence_file...\n",
              r.err);
    EXPECT_EQ("", r.out);
  }
  const ProcessResult version = run_process({kMetrics, "--version"});
  EXPECT_EQ(0, version.exit_code);
  EXPECT_EQ("seatwatch-metrics 2.7.12\n", version.out);
}

}  // namespace
