#include "formats/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <tuple>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "tests/process.h"
#include "tests/temp_file.h"
#include "tests/test_servers.h"

namespace {

// The path of the program under test, a string literal that the build has to define as
// METRICS_BIN.
const std::string kMetrics = METRICS_BIN;

// A path with every byte that needs escaping, and one that is not UTF-8.
const std::string kHostilePath = "/etc/lic/a \"b\"\\c\nd\xff.lic";

// The whole-text test and the whole-JSON test both print this run, so a change here has to be made
// in both expected documents. It holds a server that is up, one that is down and one not queried,
// and beside them a licence that could not be read and so has no servers.
MetricsRun sample_run() {
  MetricsRun run;
  // 1.5, like the 0.25 further down, is exact in binary, so both formats print it without a
  // rounding tail: 1.500000 in the text and 1.5 in the JSON.
  run.seconds = 1.5;
  LicenceStatus three;
  three.name = licence_name(kHostilePath, false);
  three.readable = true;
  // Set by hand to agree with the one entry below whose `up` is true; nothing here counts the
  // servers.
  three.servers_up = 1;
  // SERVER3 had no descriptor here: with one of three up and one down,
  // whether the licence is served depends on it, so nothing is said.
  three.known = false;
  // Filled in by position, in the order ServerStatus declares its fields: entry, host, port, up,
  // state, seconds, bytes, not_queried, command, reason, state_text. A field added in the middle
  // of the struct would shift these values. The empty `reason` keeps that key out of the JSON,
  // while the text format takes its reason label from state_text.
  three.servers = {{"SERVER1", "lic1", "27001", true, "ended", 0.25, 367, false, "", "", "up"},
                   {"SERVER2", "lic2", "", false, "incomplete", 0, 0, false, "", "", "incomplete entry (no port)"},
                   {"SERVER3", "lic3", "27003", false, "slot_timeout", 2, 0, true, "", "",
                    "time limit reached while waiting for a connection slot"}};
  // Here `known` keeps its default of true, so the licence is reported as down with a 0, where the
  // one above gets no seatwatch_licence_up sample at all.
  LicenceStatus unreadable;
  unreadable.name = "/missing.lic";
  unreadable.error = "licence file '/missing.lic' cannot be read: No such file or directory";
  run.licences = {three, unreadable};
  return run;
}

// Compares the exposition byte for byte, so the order of the families, the wording of their help
// and the order of samples within each are all fixed by it.
TEST(Metrics, PrometheusTextWhole) {
  // The name doubles the backslash and writes the byte as \xff; the
  // exposition format then escapes each backslash, quote and line feed.
  const std::string l = R"(licence="/etc/lic/a \"b\"\\\\c\nd\\xff.lic")";
  // Complete label sets, braces included, one for each server. An empty port stays as port="" and
  // is not dropped.
  const std::string s1 = "{" + l + ",entry=\"SERVER1\",host=\"lic1\",port=\"27001\"}";
  const std::string s2 = "{" + l + ",entry=\"SERVER2\",host=\"lic2\",port=\"\"}";
  // Used once below, under seatwatch_server_not_queried: a server that was not asked must show in
  // no other family.
  const std::string s3 = "{" + l + ",entry=\"SERVER3\",host=\"lic3\",port=\"27003\"}";
  const std::string m = "{licence=\"/missing.lic\"}";
  // For the down_info line the closing brace of s2 is cut off, so that state and reason can follow
  // the labels it already has. SERVER2 still has report_expected 1, because that gauge drops to 0
  // only for a report that lacked an expected text, and here there was no report.
  EXPECT_EQ(
      "# HELP seatwatch_server_up Whether the licence server took the status request, sent a "
      "report and closed cleanly within the time limit.\n"
      "# TYPE seatwatch_server_up gauge\n"
      "seatwatch_server_up" + s1 + " 1\n"
      "seatwatch_server_up" + s2 + " 0\n"
      "# HELP seatwatch_server_response_seconds Seconds from the start of the connection to the "
      "end of the report, or to the failure.\n"
      "# TYPE seatwatch_server_response_seconds gauge\n"
      "seatwatch_server_response_seconds" + s1 + " 0.250000\n"
      "seatwatch_server_response_seconds" + s2 + " 0.000000\n"
      "# HELP seatwatch_server_report_bytes Bytes of the status report received.\n"
      "# TYPE seatwatch_server_report_bytes gauge\n"
      "seatwatch_server_report_bytes" + s1 + " 367\n"
      "seatwatch_server_report_bytes" + s2 + " 0\n"
      "# HELP seatwatch_server_report_expected 0 when the report lacked a text it was expected "
      "to contain, else 1.\n"
      "# TYPE seatwatch_server_report_expected gauge\n"
      "seatwatch_server_report_expected" + s1 + " 1\n"
      "seatwatch_server_report_expected" + s2 + " 1\n"
      "# HELP seatwatch_server_not_queried 1 when the licence server or status command was not asked "
      "for this scrape: no descriptor or socket here, every command slot taken until the time limit, "
      "or the command still running at this scrape's deadline; then it has no other series.\n"
      "# TYPE seatwatch_server_not_queried gauge\n"
      "seatwatch_server_not_queried" + s1 + " 0\n"
      "seatwatch_server_not_queried" + s2 + " 0\n"
      "seatwatch_server_not_queried" + s3 + " 1\n"
      "# HELP seatwatch_server_down_info A licence server or status command queried and not up: its "
      "state, and the reason in words as the status page gives it (at most 200 bytes).\n"
      "# TYPE seatwatch_server_down_info gauge\n"
      "seatwatch_server_down_info" + s2.substr(0, s2.size() - 1) +
      ",state=\"incomplete\",reason=\"incomplete entry (no port)\"} 1\n"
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
      "two of its three; none when servers not queried here could change it.\n"
      "# TYPE seatwatch_licence_up gauge\n"
      "seatwatch_licence_up" + m + " 0\n"
      "# HELP seatwatch_run_seconds Seconds the whole run took.\n"
      "# TYPE seatwatch_run_seconds gauge\n"
      "seatwatch_run_seconds 1.500000\n",
      prometheus_text(sample_run()));
}

// A licence's own labels follow its licence label in each of its samples,
// whatever follows; other licences' samples, and the run's, are left.
TEST(Metrics, LicenceLabelsFollowTheLicence) {
  // The samples cover where a match could go wrong: the licence label alone, with another label
  // after it, a name that merely begins with "cad", a name holding an escaped quote, no labels at
  // all, labels without a licence, and a histogram sample whose suffix must survive.
  std::vector<Family> families = {
      {"a", "", "gauge",
       {{"{licence=\"cad\"}", "1", ""},
        {"{licence=\"cad\",feature=\"x\"}", "2", ""},
        {"{licence=\"cad.old\"}", "3", ""},
        {"{licence=\"ca\\\"d\"}", "4", ""},
        {"", "5", ""},
        {"{reason=\"full\"}", "6", ""}}},
      {"b", "", "histogram", {{"{licence=\"cad\",le=\"60\"}", "7", "_bucket"}}}};
  // The keys are names as they stand inside a label, already escaped, hence the backslash before
  // the quote in the second. The first value is built from vendor and then site, but comes out as
  // site and then vendor, since the map sorts by name.
  add_licence_labels(families,
                     {{"cad", licence_extra_labels({{"vendor", "ac\"me"}, {"site", "north"}})}, {"ca\\\"d", ",x=\"y\""}});
  // Joins the fields by hand instead of calling sample_lines(), so that a failure points to
  // add_licence_labels() alone.
  std::string got;
  for (const Family& f : families)
    for (const Sample& s : f.samples) got += f.name + s.suffix + s.labels + " " + s.value + "\n";
  EXPECT_EQ(got,
            "a{licence=\"cad\",site=\"north\",vendor=\"ac\\\"me\"} 1\n"
            "a{licence=\"cad\",site=\"north\",vendor=\"ac\\\"me\",feature=\"x\"} 2\n"
            "a{licence=\"cad.old\"} 3\n"
            "a{licence=\"ca\\\"d\",x=\"y\"} 4\n"
            "a 5\n"
            "a{reason=\"full\"} 6\n"
            "b_bucket{licence=\"cad\",site=\"north\",vendor=\"ac\\\"me\",le=\"60\"} 7\n");
}

// A command licence has no address: its series carry a command label where a server's have host
// and port, and its JSON has a "command" key in their place.
TEST(Metrics, ACommandTakesTheAddressPlace) {
  MetricsRun run;
  LicenceStatus tool;
  tool.name = "cad";
  tool.readable = true;
  // The byte 0xff in the message is not UTF-8. In a reason it becomes U+FFFD, the bytes EF BF BD,
  // in both formats, whereas licence_name() would write it as \xff to keep names distinct.
  tool.servers = {{"COMMAND", "", "", false, "exited", 0.125, 12, false, "/opt/vendor/status\"tool",
                   "exited 2: lichost: \xff no such server", "exited 2: lichost: \xff no such server"}};
  run.licences = {tool};
  const std::string c = R"({licence="cad",entry="COMMAND",command="/opt/vendor/status\"tool"})";
  const std::string text = prometheus_text(run);
  // Looks for each line on its own, so this test does not depend on help texts or family order.
  // The last element is spelled out as a std::string because a braced list in a range-for needs
  // all its elements to be of one type.
  for (const std::string& line : {"seatwatch_server_up" + c + " 0\n",
                                  "seatwatch_server_response_seconds" + c + " 0.125000\n",
                                  "seatwatch_server_report_bytes" + c + " 12\n",
                                  "seatwatch_server_not_queried" + c + " 0\n",
                                  "seatwatch_server_down_info" + c.substr(0, c.size() - 1) +
                                      ",state=\"exited\",reason=\"exited 2: lichost: \xef\xbf\xbd no such server\"} 1\n",
                                  std::string("seatwatch_licence_up{licence=\"cad\"} 0\n")})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  // Host and port are empty for a command, and the labels must be left out altogether, not written
  // with empty values.
  EXPECT_EQ(std::string::npos, text.find("host=")) << text;
  // Set only after the text was made, as they matter to the JSON alone. Given as vendor and then
  // cost_centre, they are expected in name order, with 4711 still a string.
  run.licences.front().labels = {{"vendor", "acme"}, {"cost_centre", "4711"}};
  // The reason is in an ordinary literal between raw ones, because a raw string would keep \xef as
  // four characters instead of one byte.
  EXPECT_EQ(
      R"({"seconds":0.0,"licences":[{"path":"cad","readable":true,"labels":{"cost_centre":"4711","vendor":"acme"},"up":false,"servers_up":0,)"
      R"("servers_configured":1,"servers":[{"entry":"COMMAND","command":"/opt/vendor/status\"tool",)"
      R"("up":false,"state":"exited",)" "\"reason\":\"exited 2: lichost: \xef\xbf\xbd no such server\","
      R"("response_seconds":0.125,"report_bytes":12}]}]})"
      "\n",
      json_text(run));
}

// Where the text format leaves a series out, the JSON says null: for the undecided licence's `up`
// and for the server not queried, which does show its state here. "error" appears only for the
// unreadable licence, and "labels" for neither, as both have none.
TEST(Metrics, JsonWhole) {
  EXPECT_EQ(
      R"({"seconds":1.5,"licences":[{"path":"/etc/lic/a \"b\"\\\\c\nd\\xff.lic",)"
      R"("readable":true,"up":null,"servers_up":1,"servers_configured":3,"servers":[)"
      R"({"entry":"SERVER1","host":"lic1","port":"27001","up":true,"state":"ended",)"
      R"("response_seconds":0.25,"report_bytes":367},)"
      R"({"entry":"SERVER2","host":"lic2","port":"","up":false,"state":"incomplete",)"
      R"("response_seconds":0.0,"report_bytes":0},)"
      R"({"entry":"SERVER3","host":"lic3","port":"27003","up":null,"state":"slot_timeout",)"
      R"("response_seconds":2.0,"report_bytes":0}]},)"
      R"({"path":"/missing.lic","readable":false,"error":"licence file '/missing.lic' cannot )"
      R"(be read: No such file or directory","up":false,"servers_up":0,)"
      R"("servers_configured":0,"servers":[]}]})"
      "\n",
      json_text(sample_run()));
}

// Seats usable leave out pools that have ended, the report's own or, where
// it gives none and still counts the licence file's seats, the file's;
// a feature whose every seat has ended keeps its seats issued, for its
// expiry to speak.
TEST(Metrics, SeatsUsableLeaveOutPoolsThatEnded) {
  // A fixed time handed to the run as `at`, so that which pools have ended does not depend on the
  // clock of the machine.
  constexpr std::int64_t kNow = 1800000000;
  // Builds one feature with 4 seats used. The pools are pairs of an end time and a number of
  // seats, where no end time means that the pool does not end.
  const auto feature = [](bool from_licence, std::uint64_t issued,
                          std::vector<FeatureSeats::Pool> pools) {
    FeatureSeats f;
    f.from_licence = from_licence;
    f.feature = "SIM";
    f.count(Field::kIssued) = issued;
    f.count(Field::kUsed) = 4;
    f.pools = std::move(pools);
    return f;
  };
  // With 10 seats issued, the 6 that ended a minute before kNow come off and 4 stay usable. In the
  // second list 6 and 4 have both ended, which would leave none, so the expected figure stays at
  // the 10 issued.
  const std::vector<FeatureSeats::Pool> one_ended{{kNow - 60, 6}, {std::nullopt, 4}};
  const std::vector<FeatureSeats::Pool> all_ended{{kNow - 120, 6}, {kNow - 60, 4}};
  // In the cases with two features the first is the report's and has no pools, the second the
  // licence file's. Where both say 10 issued, the file's ended 6 are taken off the report's
  // figure. Where the report says 4 against the file's 10, taking 6 off again would be wrong, so 4
  // stands.
  static const struct {
    std::vector<FeatureSeats> features;
    std::string usable;  // of the first feature
  } kCases[] = {
      {{feature(false, 10, one_ended)}, "4"},
      {{feature(false, 10, {{kNow + 60, 6}, {std::nullopt, 4}})}, "10"},
      {{feature(false, 10, all_ended)}, "10"},
      {{feature(false, 10, {}), feature(true, 10, one_ended)}, "4"},
      // The server has re-read its licence: its 4 are what is left.
      {{feature(false, 4, {}), feature(true, 10, one_ended)}, "4"},
      {{feature(true, 10, one_ended)}, "4"},
  };
  for (const auto& k : kCases) {
    MetricsRun run;
    run.at = kNow;
    LicenceStatus licence;
    licence.name = "site";
    licence.readable = true;
    // Filled while still mutable; the licence then holds it as a pointer to const.
    auto reading = std::make_shared<ReportReading>();
    reading->features = k.features;
    licence.report = reading;
    run.licences.push_back(licence);
    // The series says where its figures came from, so the expected label follows the first
    // feature's own flag.
    const std::string from = k.features[0].from_licence ? "licence" : "report";
    const std::string line =
        "seatwatch_feature_seats_usable{licence=\"site\",from=\"" + from + "\",feature=\"SIM\"} " + k.usable + "\n";
    EXPECT_NE(std::string::npos, prometheus_text(run).find(line)) << line << prometheus_text(run);
    const auto json = nlohmann::json::parse(json_text(run));
    // dump() writes a JSON number bare and a string in quotes, so comparing with "4" also proves
    // that the value is a number.
    EXPECT_EQ(k.usable, json["licences"][0]["report"]["features"][0]["usable"].dump()) << line;
  }
}

// Shows that the escaping can be undone: the byte 0xff gives a single backslash before xff, while
// a path that really contains those four characters gets its backslash doubled. Valid UTF-8 passes
// through unchanged, and a lead byte with nothing after it is written as hex.
TEST(Metrics, DistinctPathsNeverShareAName) {
  static const struct {
    std::string path;
    std::string name;
  } kCases[] = {
      {"x\xff.lic", R"(x\xff.lic)"},
      {"x\xfe.lic", R"(x\xfe.lic)"},
      {R"(x\xff.lic)", R"(x\\xff.lic)"},          // the same text, written out
      {"x\xef\xbf\xbd.lic", "x\xef\xbf\xbd.lic"},  // U+FFFD itself stays
      {"/opt/l\xc3\xa4.lic", "/opt/l\xc3\xa4.lic"},
      {"x\xc3", R"(x\xc3)"},                      // a character cut short
  };
  for (const auto& c : kCases) EXPECT_EQ(c.name, licence_name(c.path, false)) << c.name;
}

TEST(Metrics, InlineTextIsNamedByItsHashNotPublished) {
  const std::string text = "SERVER=127.0.0.1;PORT=1;HOSTID=secret-host-id;";
  // The first 12 hex digits that sha256sum prints for the text.
  EXPECT_EQ("inline:ab74f618899e", licence_name(text, true));
  // A single added space is enough to change the name, as the hash covers the text exactly as
  // given.
  EXPECT_NE(licence_name(text, true), licence_name(text + " ", true));
  // Nothing has to listen on that port: the exit code and the server's state are not looked at,
  // only that standard output gives the hashed name and not the host id.
  const ProcessResult r = run_process({kMetrics, "-t", "1", text});
  EXPECT_EQ(std::string::npos, r.out.find("secret")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("licence=\"" + licence_name(text, true) + "\"")) << r.out;
}

// Reads in binary, so bytes come back unchanged. A file that cannot be opened gives an empty
// string, which then fails the caller's comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Metrics, ProgramQueriesEveryLicenceAtOnce) {
  // One three-server licence with SERVER3 holding its connection, a single
  // server, a file given twice and one that does not exist.
  std::vector<std::unique_ptr<StandinThread>> servers;
  // The order matters below: the first three are SERVER1 to SERVER3 of one licence, with the
  // holding one third, and the last is the single server.
  for (const Behaviour b : {Behaviour::kReport, Behaviour::kReport, Behaviour::kHoldOpen,
                            Behaviour::kReport})
    servers.push_back(std::make_unique<StandinThread>(server_at("127.0.0.1", b)));
  const TempFile three("SERVER1=127.0.0.1 " + servers[0]->port_text() + " H1;\nSERVER2=127.0.0.1 " +
                       servers[1]->port_text() + " H2;\nSERVER3=127.0.0.1 " +
                       servers[2]->port_text() + " H3;\n");
  const TempFile single("SERVER=127.0.0.1;\nPORT=" + servers[3]->port_text() + ";\n");
  const auto start = std::chrono::steady_clock::now();
  // Four arguments but three licences in the result: the path given twice is queried and shown
  // once, in its first place.
  const ProcessResult r = run_process(
      {kMetrics, "-t", "1", "--format=json", three.path(), single.path(), three.path(), "/missing.lic"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The holding server uses up the full limit of 1 s, which leaves 0.3 s for starting the program
  // and all other queries. Any second wait of that length in sequence would break the bound.
  EXPECT_LT(took, 1.3);
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(3U, doc["licences"].size());
  const auto& first = doc["licences"][0];
  EXPECT_EQ(three.path(), first["path"]);
  // Two of three servers answering is enough, so the licence is up although SERVER3 ran into its
  // limit.
  EXPECT_EQ(true, first["up"]);
  EXPECT_EQ(2, first["servers_up"]);
  EXPECT_EQ("report_timeout", first["servers"][2]["state"]);
  EXPECT_EQ(false, first["servers"][2]["up"]);
  // At least 0.9 shows that SERVER3 was given its time. SERVER1, under half a second, shows that a
  // quick answer is timed by itself and not with the slowest.
  EXPECT_GE(first["servers"][2]["response_seconds"].get<double>(), 0.9);
  EXPECT_EQ(servers[2]->port_text(), first["servers"][2]["port"]);
  EXPECT_LT(first["servers"][0]["response_seconds"].get<double>(), 0.5);
  EXPECT_EQ("SERVER", doc["licences"][1]["servers"][0]["entry"]);
  EXPECT_EQ(true, doc["licences"][1]["up"]);
  EXPECT_EQ(false, doc["licences"][2]["readable"]);
}

// Covers a missing file, a folder, a file with only a comment, one without a port and one without
// semicolons. Each must give one line on standard error and the same reason in the JSON, while the
// good licence beside them is still queried.
TEST(Metrics, EveryUnusableLicenceSaysWhy) {
  const StandinThread server(server_at("127.0.0.1"));
  char dir[] = "/tmp/seatwatch-unusable-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string d = dir;
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  // Named like inline text, yet a file: read as the file it is.
  write(d + "/site-uuid.lic", "SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  write(d + "/empty.lic", "# only a comment\n");
  write(d + "/noport.lic", "SERVER=127.0.0.1;\n");
  write(d + "/nosemicolon.lic", "SERVER=127.0.0.1\nPORT=27000\n");
  mkdir((d + "/folder.lic").c_str(), 0755);
  const ProcessResult r =
      run_process({kMetrics, "-t", "2", "-f", "json", d + "/site-uuid.lic", d + "/missing.lic",
                   d + "/folder.lic", d + "/empty.lic", d + "/noport.lic", d + "/nosemicolon.lic"});
  // Licences that cannot be used are part of the result, not a failure of the run, so the exit
  // code stays 0.
  EXPECT_EQ(0, r.exit_code);
  const std::string f = "seatwatch-metrics: licence file '" + d;
  // The lines are expected in the order of the arguments, and nothing at all for the first file,
  // which is usable.
  EXPECT_EQ(f + "/missing.lic' cannot be read: No such file or directory\n" +
                f + "/folder.lic' cannot be read: Is a directory\n" +
                f + "/empty.lic' is empty\n" +
                f + "/noport.lic' names no PORT=: not a network licence\n" +
                f + "/nosemicolon.lic' names no complete server: SERVER= has no ';' after its "
                    "value\n",
            r.err);
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(6U, doc["licences"].size());
  EXPECT_EQ(true, doc["licences"][0]["up"]);
  EXPECT_FALSE(doc["licences"][0].contains("error"));
  // Starts at 1 because entry 0 is the readable one, checked just above.
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(false, doc["licences"][i]["readable"]) << i;
    EXPECT_NE(std::string::npos, r.err.find(doc["licences"][i]["error"].get<std::string>())) << i;
  }
  // Unreadable by the user the service runs as: a file only root may read.
  if (geteuid() == 0) {
    write(d + "/private.lic", "SERVER=127.0.0.1;\nPORT=1;\n");
    // Only root can set this up, since the program is then started as another user, one that must
    // not be able to read the file.
    chmod((d + "/private.lic").c_str(), 0600);
    // mkdtemp() makes the folder with mode 0700, so without this the other user would be stopped
    // at the folder and the file's own mode would not be tested.
    chmod(d.c_str(), 0755);
    // Both ids are changed and the supplementary groups dropped, so that no right of root's is
    // left to open the file with.
    const ProcessResult other = run_process(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kMetrics,
         d + "/private.lic"});
    EXPECT_EQ(f + "/private.lic' cannot be read: Permission denied\n", other.err);
    unlink((d + "/private.lic").c_str());
  }
  for (const char* name : {"/site-uuid.lic", "/empty.lic", "/noport.lic", "/nosemicolon.lic"})
    unlink((d + name).c_str());
  rmdir((d + "/folder.lic").c_str());
  // rmdir() removes only an empty folder, so its success also shows that the program left nothing
  // in there.
  EXPECT_EQ(0, rmdir(dir));
}

// A server that answers and closes properly still counts as down when its report lacks one of the
// expected texts.
TEST(Metrics, ExpectedTextDecidesUp) {
  StandinConfig config = server_at("127.0.0.1");
  // One connection for each of the two runs in the loop below.
  config.connections = 2;
  config.reply = "status: vendor daemon up\nseats 4 of 10\n";
  // The reply goes out as "status: v", "endor dae", "mon up" with the line feed and "se", then
  // "ats 4 of ", so both expected texts cross a boundary. A search in each piece alone would miss
  // them.
  config.piece = 9;  // the expected text arrives split
  const StandinThread server(config);
  const TempFile licence("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  // Both runs also expect "seats 4", which is there. The second therefore shows that every
  // expected text has to be found, not just one, and that -e and --expect add to the same list.
  for (const auto& [text, up, state] :
       {std::tuple{"vendor daemon up", true, "ended"},
        std::tuple{"vendor daemon down", false, "unexpected_report"}}) {
    const ProcessResult r =
        run_process({kMetrics, "-f", "json", "-e", "seats 4", "--expect", text, licence.path()});
    const auto s = nlohmann::json::parse(r.out)["licences"][0]["servers"][0];
    EXPECT_EQ(up, s["up"]) << text;
    EXPECT_EQ(state, s["state"]) << text;
  }
}

// A folder of its own for output targets, removed with what is in it.
class TempDir {
 public:
  // mkdtemp() writes the name it chose into the array, which is why it cannot be a string literal.
  TempDir() {
    char name[] = "/tmp/seatwatch-out-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other object is still in
  // use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The names without their folder, sorted because a directory iterator promises no order. Tests
  // can then compare the whole list and notice any extra file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// Output goes only to a regular file or a new one. For anything else the program has to end with
// 1, say why, and leave the target as it was.
TEST(Metrics, OutputOnlyReplacesRegularFiles) {
  const TempDir dir;
  const std::string& d = dir.path();
  ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
  ASSERT_EQ(0, mkdir((d + "/folder").c_str(), 0755));
  // Making a device node takes root, so the "null" case is skipped for other users, here and in
  // the list of names at the end.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  }
  for (const std::string name : {"fifo", "folder", "null"}) {
    if (name == "null" && !root) continue;
    // lstat() looks at the entry itself, and st_mode holds the file type as well as the
    // permissions. Comparing it before and after shows whether, say, the FIFO was swapped for a
    // regular file.
    struct stat before {};
    ASSERT_EQ(0, lstat((d + "/" + name).c_str(), &before));
    const ProcessResult r = run_process({kMetrics, "-o", d + "/" + name, "/missing.lic"});
    EXPECT_EQ(1, r.exit_code) << name;
    EXPECT_NE(std::string::npos,
              r.err.find("cannot write " + d + "/" + name + ": not a regular file\n"))
        << r.err;
    struct stat after {};
    ASSERT_EQ(0, lstat((d + "/" + name).c_str(), &after));
    EXPECT_EQ(before.st_mode, after.st_mode) << name << " was replaced";
  }
  // A link is refused, not written through: whoever can write the folder
  // could aim it at any file the timer's user may write.
  ASSERT_EQ(0, mkdir((d + "/real").c_str(), 0755));
  std::ofstream(d + "/real/seatwatch.prom") << "old\n";
  // The target is relative, so it is resolved from the folder that holds the link and leads to the
  // existing file.
  ASSERT_EQ(0, symlink("real/seatwatch.prom", (d + "/link.prom").c_str()));
  ProcessResult r = run_process({kMetrics, "-o", d + "/link.prom", "/missing.lic"});
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot write " + d + "/link.prom: a symbolic link\n")) << r.err;
  // The old text shows that the link was not followed, and the list of names below that no new
  // file was left beside it.
  EXPECT_EQ("old\n", read_file(d + "/real/seatwatch.prom"));
  // A regular file is replaced, readable as the umask lets any new file be.
  const mode_t old_umask = umask(022);
  r = run_process({kMetrics, "-o", d + "/real/seatwatch.prom", "/missing.lic"});
  umask(old_umask);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, read_file(d + "/real/seatwatch.prom").find("seatwatch_licence_readable"));
  struct stat st {};
  ASSERT_EQ(0, stat((d + "/real/seatwatch.prom").c_str(), &st));
  EXPECT_EQ(0644U, st.st_mode & 0777U);
  std::vector<std::string> expected{"fifo", "folder", "link.prom", "real"};
  // Index 3 is the place between "link.prom" and "real" that keeps the list sorted, as names()
  // returns it.
  if (root) expected.insert(expected.begin() + 3, "null");
  EXPECT_EQ(expected, dir.names()) << "a temporary file was left behind";
  std::vector<std::string> in_real;
  for (const auto& entry : std::filesystem::directory_iterator(d + "/real"))
    in_real.push_back(entry.path().filename());
  EXPECT_EQ(std::vector<std::string>{"seatwatch.prom"}, in_real);
}

TEST(Metrics, ScarceDescriptorsWaitForASlotAndKeepTheDeadline) {
  // 33 licences on one server that never answers, at 64 descriptors: every
  // one ends at its deadline, none waits for ever for a slot.
  StandinConfig held_config = server_at("127.0.0.1", Behaviour::kNeverAccept);
  const StandinThread held(held_config);
  std::vector<std::unique_ptr<TempFile>> files;
  std::vector<std::string> argv{kMetrics, "-t", "1", "-f", "json"};
  for (int i = 0; i < 33; ++i) {
    // The numbered comment line makes the text of each file different, so no two are the same
    // licence by content.
    files.push_back(std::make_unique<TempFile>("SERVER=127.0.0.1;\nPORT=" + held.port_text() +
                                               ";\n#" + std::to_string(i) + "\n"));
    argv.push_back(files.back()->path());
  }
  // The limit applies to the child through these options; this process keeps its own, which it
  // needs for the server and the files.
  ProcessOptions limited;
  limited.open_files = 64;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = run_process(argv, limited);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(0, r.exit_code) << r.err;
  // A licence that got a fresh second only once a slot came free would end near 2 s, so 1.5 shows
  // that waiting for a slot counts against the same deadline.
  EXPECT_LT(took, 1.5);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(33U, doc["licences"].size());
  for (const auto& licence : doc["licences"]) {
    const std::string state = licence["servers"][0]["state"];
    // Either is right: a query that got a slot ends waiting for the report, one that did not ends
    // waiting for the slot. Which licence meets which fate is not fixed.
    EXPECT_TRUE(state == "report_timeout" || state == "slot_timeout") << state;
  }

  // 100 three-server licences whose servers are all up, at 32 descriptors:
  // every one is served, the rest waiting their turn for a descriptor.
  StandinConfig up_config = server_at("127.0.0.1");
  up_config.connections = 0;
  const StandinThread up(up_config);
  files.clear();
  argv = {kMetrics, "-t", "5", "-f", "json"};
  const std::string p = up.port_text();
  // Three entries in each of 100 files make 300 connections to this one server, far more than 32
  // descriptors allow at once, so slots have to be released and used again.
  for (int i = 0; i < 100; ++i) {
    files.push_back(std::make_unique<TempFile>("SERVER1=127.0.0.1 " + p + " A;\nSERVER2=127.0.0.1 " +
                                               p + " B;\nSERVER3=127.0.0.1 " + p + " C;\n#" +
                                               std::to_string(i) + "\n"));
    argv.push_back(files.back()->path());
  }
  limited.open_files = 32;
  r = run_process(argv, limited);
  EXPECT_EQ(0, r.exit_code) << r.err;
  doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(100U, doc["licences"].size());
  int served = 0;
  // Counts a licence only when all three of its servers are up. Two would be enough for it to be
  // served, but would hide a server that never got its turn.
  for (const auto& licence : doc["licences"]) served += licence["servers_up"] == 3 ? 1 : 0;
  EXPECT_EQ(100, served);
}

TEST(Metrics, ALicenceSlowToReadCostsOnlyItself) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile good("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const TempDir dir;
  const std::string fifo = dir.path() + "/silent.lic";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // A writer that opens the FIFO and says nothing until after the time limit.
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    // Must be longer than the limit of 2 s given to the program, or the file would end early and
    // be read as empty.
    sleep(4);
    close(fd);
    // _exit() leaves without running the destructors and exit handlers copied from the parent,
    // which would remove its files and finish its test run.
    _exit(0);
  }
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({kMetrics, "-t", "2", "-f", "json", fifo, good.path()});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Done before any check, so that the child is ended and reaped whatever the result, even if it
  // is still blocked in open().
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  // The time limit plus half a second: the unreadable licence may use up the limit, but nothing
  // may start a second one after it.
  EXPECT_LT(took, 2.5);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(false, doc["licences"][0]["readable"]);
  EXPECT_EQ("licence file '" + fifo + "' could not be read within 2 s",
            doc["licences"][0]["error"]);
  EXPECT_EQ(true, doc["licences"][1]["up"]);
  // The good licence has to be queried while the other is still being read, so its own time stays
  // short.
  EXPECT_LT(doc["licences"][1]["servers"][0]["response_seconds"].get<double>(), 0.5);
}

TEST(Metrics, OutputFileIsReplacedWholeOrLeftAlone) {
  const StandinThread server(server_at("127.0.0.1"));
  const TempFile licence("SERVER=127.0.0.1;\nPORT=" + server.port_text() + ";\n");
  const TempFile out("old contents\n");
  ProcessResult r = run_process({kMetrics, "-o", out.path(), licence.path()});
  EXPECT_EQ(0, r.exit_code) << r.err;
  // With -o the metrics go to the file alone, and standard output stays empty.
  EXPECT_EQ("", r.out);
  const std::string written = read_file(out.path());
  EXPECT_NE(std::string::npos, written.find("seatwatch_licence_up{licence=\"" + licence.path() + "\"} 1\n"));
  struct stat st {};
  ASSERT_EQ(0, stat(out.path().c_str(), &st));
  // The umask can only be read by setting it, so it is set to 0 and restored straight away.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666U & ~mask, st.st_mode & 0777U) << "made as the umask says, for the collector";

  ProcessOptions full;
  // Writes to this device fail as if the disk were full, which lets the test reach the error path
  // for standard output.
  full.stdout_file = "/dev/full";
  r = run_process({kMetrics, "/missing.lic"}, full);
  // It is the failed write that makes this 1. The missing licence is reported first, but would by
  // itself have left the exit code at 0.
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("seatwatch-metrics: licence file '/missing.lic' cannot be read: No such file or "
            "directory\nseatwatch-metrics: error writing to standard output\n",
            r.err);
}

// Every mistake on the command line gives exit code 2, one line that says why, the usage text, and
// nothing on standard output.
TEST(Metrics, UsageErrors) {
  // The files named here need not exist: the arguments are refused before any is opened, or a
  // second error line would break the comparison.
  static const struct {
    std::vector<std::string> args;
    std::string why;
  } kCases[] = {
      {{}, "no licence file"},
      {{"-t", "0", "a"}, "invalid time limit '0': must be 1 to 3600 seconds"},
      {{"--format=xml", "a"}, "unknown format 'xml'"},
      {{"-x", "a"}, "unknown option '-x'"},
      {{"a", "-o"}, "option '-o' needs a value"},
      {{"--report=saved.txt"}, "--report needs --report-format"},
      {{"--check", "a"}, "--check takes only --rules"},
      {{"--report-format=x", "--report=saved.txt", "a", "b"}, "--report takes one licence file at most"},
      {{"--config.file=" SEATWATCH_SOURCE_DIR "/packaging/exporter.yml", "--check"}, "--config.file takes neither --check nor --report"},
      {{"--log=a.log"}, "--log needs --log-format"},
      {{"--log-format=ledger"}, "--log-format needs --log"},
      {{"--log-format=ledger", "--log=a.log", "a.lic"}, "--log takes only --rules, -f, --licence and more --log"},
      {{"--log-format=ledger", "--log=a.log", "-o", "out"}, "--log takes only --rules, -f, --licence and more --log"},
      {{"--licence=site", "a.lic"}, "--licence is for --log"},
      {{"-f", "openmetrics", "a.lic"}, "-f openmetrics is for --log"},
      {{"--licence=", "--log=a"}, "an empty --licence"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv{kMetrics};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(2, r.exit_code) << c.why;
    // The usage text is compared whole, so a new or renamed option has to be added here too.
    EXPECT_EQ("seatwatch-metrics: " + c.why +
                  "\nUsage: seatwatch-metrics [-t seconds] [-e text]... [-f prometheus|json] [-o file]\n"
                  "                         [--rules=FILE] [--report-format=NAME] licence_file...\n"
                  "       seatwatch-metrics [options] --config.file=FILE [NAME]...\n"
                  "       seatwatch-metrics [--rules=FILE] --check\n"
                  "       seatwatch-metrics [--rules=FILE] --report-format=NAME --report=SAVED "
                  "[licence_file]\n"
                  "       seatwatch-metrics [--rules=FILE] [-f prometheus|json|openmetrics] [--licence=NAME] "
                  "--log-format=NAME\n"
                  "                         --log=FILE [--log=FILE]...\n",
              r.err);
    EXPECT_EQ("", r.out);
  }
  // Asking for the version is not an error: it goes to standard output with exit code 0. The
  // number is written out, so it has to change together with the program's.
  const ProcessResult version = run_process({kMetrics, "--version"});
  EXPECT_EQ(0, version.exit_code);
  EXPECT_EQ("seatwatch-metrics 2.7.12\n", version.out);
}

}  // namespace
