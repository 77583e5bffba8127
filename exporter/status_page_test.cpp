#include "exporter/status_page.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The page shows local time: these tests read it in UTC wherever they run.
[[maybe_unused]] const bool kInUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

ServerEntry entry(int number, const std::string& host) {
  ServerEntry e;
  e.number = number;
  e.host = host;
  e.port = "27000";
  e.hostid = "H";
  return e;
}

ServerCheck server(int number, const std::string& host, Outcome outcome, double seconds) {
  ServerCheck s;
  s.entry = entry(number, host);
  s.port = "27000";
  s.queried = true;
  s.exchange.outcome = outcome;
  s.exchange.code = outcome == Outcome::kRefused ? 111 : 0;
  s.exchange.response_seconds = seconds;
  s.up = outcome == Outcome::kEnded;
  s.report = "report of " + host + " <b>bold</b>\n";
  return s;
}

LicenceCheck licence(std::vector<ServerCheck> servers) {
  LicenceCheck check;
  check.licence.kind = servers.size() == 3 ? Licence::Kind::kThree : Licence::Kind::kSingle;
  check.servers = std::move(servers);
  return check;
}

const std::time_t kNow = 1797465600;  // 2026-12-17 00:00:00 UTC

// One licence of each verdict, their names and hosts hostile.
StatusHistory sample() {
  StatusHistory history;
  const std::string hostile = "<script>alert(1)</script>";
  history.record("served", licence({server(0, "lic1", Outcome::kEnded, 0.002)}), 10, kNow - 600,
                 true);
  history.record("served", licence({server(0, "lic1", Outcome::kEnded, 0.003)}), 10, kNow - 5, true);
  history.record("risk\"><i>", licence({server(1, "lic1", Outcome::kEnded, 0.001),
                                         server(2, hostile, Outcome::kReportTimeout, 2),
                                         server(3, "::1", Outcome::kEnded, 0.001)}),
                 10, kNow - 10, true);
  history.record("down", licence({server(0, "lic9", Outcome::kEnded, 0.001)}), 10, kNow - 900, true);
  history.record("down", licence({server(0, "lic9", Outcome::kRefused, 0.0001)}), 10, kNow - 420,
                 true);
  return history;
}

// Grouped by a label: each value's heading once, in the values' order,
// the worst first under it, those without the label last.
TEST(StatusPage, GroupedByALabel) {
  const std::string page = status_page({"served", "risk\"><i>", "down", "new"}, sample(), kNow, false, {}, true,
                                       "", {}, "vendor", {{"served", "acme"}, {"down", "b<e>ta"}, {"new", "acme"}});
  std::vector<std::size_t> at;
  for (const char* piece : {"<h2 class=\"group\">vendor: acme</h2>", "data-licence=\"new\"",
                            "data-licence=\"served\"", "<h2 class=\"group\">vendor: b&lt;e&gt;ta</h2>",
                            "data-licence=\"down\"", "<h2 class=\"group\">no vendor</h2>", "data-licence=\"risk"}) {
    at.push_back(page.find(piece));
    ASSERT_NE(std::string::npos, at.back()) << piece;
    if (at.size() > 1) {
      EXPECT_LT(at[at.size() - 2], at.back()) << piece;
    }
  }
  std::size_t headings = 0;
  for (std::size_t i = page.find("class=\"group\""); i != std::string::npos; i = page.find("class=\"group\"", i + 1))
    ++headings;
  EXPECT_EQ(3U, headings);
  // Without it, no headings.
  EXPECT_EQ(std::string::npos, status_page({"served"}, sample(), kNow, false).find("class=\"group\""));
}

TEST(StatusPage, ABackgroundResultIsGivenAsOfItsTime) {
  const std::time_t checked = kNow - 5;
  std::tm local{};
  char at[16];
  ASSERT_NE(nullptr, localtime_r(&checked, &local));
  std::strftime(at, sizeof at, "%H:%M:%S", &local);
  const std::string page =
      status_page({"served", "down"}, sample(), kNow, false, {}, true, "", {}, "", {}, {{"served", 300}});
  EXPECT_NE(std::string::npos,
            page.find("<p class=\"checked\">as of " + std::string(at) +
                      " (5 s ago): queried every 5 min in the background</p>"));
  // A licence each scrape queries is as live as its last.
  EXPECT_NE(std::string::npos, page.find("<p class=\"checked\">checked 7 min ago</p>"));
}

TEST(StatusPage, WorstFirstInWordsAndEscaped) {
  const StatusHistory history = sample();
  const std::string page =
      status_page({"served", "risk\"><i>", "down", "new"}, history, kNow, false);
  // Not served, then at risk, then not checked yet, then served.
  const std::size_t down = page.find("data-licence=\"down\"");
  const std::size_t risk = page.find("data-licence=\"risk&quot;&gt;&lt;i&gt;\"");
  const std::size_t fresh = page.find("data-licence=\"new\"");
  const std::size_t served = page.find("data-licence=\"served\"");
  ASSERT_NE(std::string::npos, down);
  ASSERT_NE(std::string::npos, risk);
  ASSERT_NE(std::string::npos, fresh);
  ASSERT_NE(std::string::npos, served);
  EXPECT_LT(down, risk);
  EXPECT_LT(risk, fresh);
  EXPECT_LT(fresh, served);
  const std::string failure =
      "<time>2026-12-16 23:53:00 UTC</time> <span class=\"name\">down</span> SERVER: down "
      "(Connection refused)</li>";
  for (const std::string& words :
       {std::string("<span class=\"verdict\">not served</span>"),
        std::string("<span class=\"verdict\">at risk: two of three servers up</span>"),
        std::string("<span class=\"verdict\">not checked yet</span>"),
        std::string("<span class=\"verdict\">served</span>"),
        std::string("down (Connection refused) <span class=\"since\">down for 7 min</span>"),
        // Seen in that state from the first query: at least since then.
        std::string("time limit reached during the report <span class=\"since\">down for at least 10 s</span>"),
        std::string("up <span class=\"since\">up for at least 10 min</span>"),
        std::string("<td>[::1]:27000</td>"), std::string("<td>3.0 ms</td>"), failure})
    EXPECT_NE(std::string::npos, page.find(words)) << words;
  // No name, host or report adds markup.
  EXPECT_EQ(std::string::npos, page.find("<script")) << page;
  EXPECT_EQ(std::string::npos, page.find("<i>"));
  EXPECT_EQ(std::string::npos, page.find("<b>"));
  EXPECT_NE(std::string::npos, page.find("&lt;script&gt;alert(1)&lt;/script&gt;:27000"));
  EXPECT_EQ(std::string::npos, page.find("report?target")) << "reports are shown only when asked";
  EXPECT_EQ(std::string::npos, page.find(" style=")) << "inline styles break the page's policy";
  const std::string with_reports = status_page({"served"}, history, kNow, true);
  EXPECT_NE(std::string::npos,
            with_reports.find("<a href=\"report?target=served&amp;server=SERVER\">report</a>"));
}


// Every text from outside, wherever it lands (a name, a problem, a host, a
// state, the failures list), is escaped, '&' included: each '&' on the page
// begins an entity such as "&amp;" or "&#39;".
TEST(StatusPage, EveryTextFromOutsideIsEscaped) {
  StatusHistory history = sample();
  LicenceCheck bad;
  bad.argument = "/lic/<b>&amp;.lic";
  bad.problem = LicenceProblem::kNoCompleteServer;
  bad.servers = {server(0, "a&b<i>", Outcome::kRefused, 0)};
  history.record("x&<b>", bad, 10, kNow - 5, true);
  history.record("y'&\"", licence({server(0, "h&<u>", Outcome::kRefused, 0.001)}), 10, kNow - 5, true);
  for (const bool reports : {false, true}) {
    const std::string page = status_page({"x&<b>", "y'&\"", "risk\"><i>"}, history, kNow, reports);
    for (const char* markup : {"<b>", "<i>", "<u>", "'&\""})
      EXPECT_EQ(std::string::npos, page.find(markup)) << markup;
    for (std::size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
      std::size_t end = at + 1;
      if (end < page.size() && page[end] == '#') ++end;
      while (end < page.size() && std::isalnum(static_cast<unsigned char>(page[end]))) ++end;
      EXPECT_TRUE(end > at + 1 && end < page.size() && page[end] == ';')
          << page.substr(at > 40 ? at - 40 : 0, 80);
    }
    EXPECT_NE(std::string::npos, page.find("&lt;b&gt;&amp;amp;.lic")) << "the problem, escaped";
    EXPECT_NE(std::string::npos, page.find("h&amp;&lt;u&gt;:27000")) << "the host, escaped";
    EXPECT_NE(std::string::npos, page.find("<span class=\"name\">x&amp;&lt;b&gt;</span>"))
        << "the name in the failures list, escaped";
  }
}

// A licence that cannot be read, or whose servers cannot be queried as
// written, is the licence's fault, not an outage: its own words, grey, after
// those at risk and before those served, and no server "down for" a time.
TEST(StatusPage, ALicenceProblemIsNotAnOutage) {
  StatusHistory history = sample();
  LicenceCheck unreadable;
  unreadable.argument = "/lic/gone.lic";
  unreadable.problem = LicenceProblem::kUnreadable;
  unreadable.read_errno = 2;
  history.record("gone", unreadable, 10, kNow - 60, false);
  ServerCheck typo = server(0, "lic1", Outcome::kEnded, 0);
  typo.queried = false;
  typo.up = false;
  typo.bad_port = true;
  typo.port = "2700O";
  LicenceCheck typo_licence = licence({typo});
  typo_licence.argument = "/lic/typo.lic";
  typo_licence.problem = LicenceProblem::kNoCompleteServer;
  history.record("typo", typo_licence, 10, kNow - 60, false);
  const std::string page =
      status_page({"served", "typo", "gone", "risk\"><i>", "down"}, history, kNow, false);
  std::vector<std::size_t> at;
  for (const char* name : {"down", "risk&quot;", "typo", "gone", "served"})
    at.push_back(page.find(std::string("data-licence=\"") + name));
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(std::string::npos, at[i]);
    EXPECT_LT(at[i], at[i + 1]) << "not worst first at " << i;
  }
  for (const std::string& words :
       {std::string("<section class=\"licence fault\" id=\"licence-gone\" data-licence=\"gone\">\n<h2>"
                    "<span class=\"name\">gone</span> <span class=\"verdict\">not watched: licence "
                    "problem</span></h2>"),
        std::string("<p class=\"problem\">licence file &#39;/lic/gone.lic&#39; cannot be read: No such "
                    "file or directory</p>"),
        std::string("<section class=\"licence fault\" id=\"licence-typo\""),
        std::string("<p class=\"problem\">licence file &#39;/lic/typo.lic&#39; names no complete "
                    "server: port &#39;2700O&#39; is not a number or a known service</p>"),
        std::string("<span class=\"since\">not queried</span>")})
    EXPECT_NE(std::string::npos, page.find(words)) << words << "\n" << page;
  const std::size_t typo_at = page.find("data-licence=\"typo\"");
  EXPECT_EQ(std::string::npos, page.substr(typo_at, page.find("</section>", typo_at) - typo_at).find("down for"));
}

// The last report outlives its server's going down, labelled with its time
// and with the state since; its page says whose it is and leads back.
TEST(StatusPage, TheLastReportIsKeptWhenTheServerGoesDown) {
  StatusHistory history;
  ServerCheck down = server(0, "lic1", Outcome::kRefused, 0);
  down.report.clear();
  history.record("cad", licence({server(0, "lic1", Outcome::kEnded, 0.002)}), 10, kNow - 120, true);
  history.record("cad", licence({down}), 10, kNow - 60, true);
  const LicenceHistory* cad = history.find("cad");
  ASSERT_NE(nullptr, cad);
  const ServerHistory& lic1 = cad->servers[0];
  EXPECT_EQ("report of lic1 <b>bold</b>\n", lic1.report);
  EXPECT_EQ(kNow - 120, lic1.report_time);
  EXPECT_NE(std::string::npos, status_page({"cad"}, history, kNow, true)
                                   .find("<a href=\"report?target=cad&amp;server=SERVER\">last report</a>"));
  EXPECT_EQ(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>SERVER of cad - seatwatch-exporter</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n"
      "</head>\n<body>\n<header><h1>Report of SERVER (lic1:27000) for licence cad</h1><p><a "
      "href=\"./\">back to the status page</a></p></header>\n<main>\n<p class=\"received\">received "
      "2026-12-16 23:58:00 UTC, 2 min ago; none since, the server is down (Connection refused)</p>\n"
      "<pre class=\"report\">report of lic1 &lt;b&gt;bold&lt;/b&gt;\n</pre>\n</main>\n</body>\n</html>\n",
      report_page(*cad, lic1, lic1.report, kNow));
  history.record("cad", licence({down}), 10, kNow, false);
  EXPECT_TRUE(history.find("cad")->servers[0].report.empty()) << "kept only while reports are shown";
  // A status command's state is what it did.
  const auto tool = [](bool ran) {
    ServerCheck s;
    s.entry.number = kCommandEntry;
    s.queried = true;
    s.up = ran;
    s.report = ran ? "FEATURE 1\n" : "";
    CommandCheck command;
    command.program = "/opt/x/tool";
    command.started = true;
    command.result.ending = CommandResult::Ending::kExited;
    command.result.status = ran ? 0 : 1;
    command.result.err = ran ? "" : "lichost: cannot connect\n";
    s.command = std::move(command);
    return s;
  };
  // Within the same second: scrapes from two Prometheus servers.
  history.record("tool", licence({tool(true)}), 10, kNow - 60, true);
  history.record("tool", licence({tool(false)}), 10, kNow - 60, true);
  const LicenceHistory* held = history.find("tool");
  ASSERT_NE(nullptr, held);
  const std::string page = report_page(*held, held->servers[0], held->servers[0].report, kNow);
  EXPECT_NE(std::string::npos, page.find(" ago; none since: exited 1: lichost: cannot connect</p>")) << page;
}

// A recovery is listed beside the failures, with how long the server was
// not up: "at least" when its failure began before the exporter saw it.
TEST(StatusPage, RecoveriesAreListedWithTheOutageLength) {
  ServerCheck down = server(0, "lic1", Outcome::kRefused, 0);
  down.report.clear();
  const ServerCheck up = server(0, "lic1", Outcome::kEnded, 0.001);
  StatusHistory history;
  history.record("cad", licence({down}), 10, kNow - 600, false);
  history.record("cad", licence({up}), 10, kNow - 60, false);
  history.record("cad", licence({down}), 10, kNow - 50, false);
  history.record("cad", licence({up}), 10, kNow - 20, false);
  ASSERT_EQ(4U, history.failures().size());
  EXPECT_EQ("up again, after at least 9 min not up", history.failures()[1].reason);
  EXPECT_TRUE(history.failures()[1].recovery);
  EXPECT_EQ("up again, after 30 s not up", history.failures()[3].reason);
  const std::string page = status_page({"cad"}, history, kNow, false);
  EXPECT_NE(std::string::npos,
            page.find("<li class=\"recovery\"><time>2026-12-16 23:59:40 UTC</time> <span "
                      "class=\"name\">cad</span> SERVER: up again, after 30 s not up</li>"))
      << page;
  EXPECT_NE(std::string::npos, page.find("<span class=\"since\">up for 20 s</span>"));
}

TEST(StatusPage, MemoryIsFixedAndAReloadTakesHistoryAway) {
  StatusHistory history;
  for (int i = 0; i < 200; ++i) {
    const Outcome outcome = i % 2 == 0 ? Outcome::kEnded : Outcome::kRefused;
    history.record("flapping", licence({server(0, "lic1", outcome, 0.001)}), 10, kNow + i, false);
  }
  ASSERT_NE(nullptr, history.find("flapping"));
  EXPECT_EQ(kHistoryLength, history.find("flapping")->servers[0].points.size());
  EXPECT_EQ(kFailuresKept, history.failures().size());
  EXPECT_EQ(kNow + 199, history.failures().back().when);
  EXPECT_TRUE(history.find("flapping")->servers[0].report.empty()) << "kept only when asked";
  history.keep_only({"other"});
  EXPECT_EQ(nullptr, history.find("flapping"));
  EXPECT_TRUE(history.failures().empty());
}

FeatureSeats feature(const std::string& name, std::uint64_t issued, std::uint64_t used,
                     std::uint64_t queued, std::optional<std::int64_t> expires) {
  FeatureSeats f;
  f.feature = name;
  f.version = "1.0";
  f.seats[0] = issued;
  f.seats[1] = used;
  f.seats[2] = queued;
  f.expires = expires;
  f.permanent = !expires;
  return f;
}

// Seats exhausted and an expiry close come between "at risk" and
// "served", in words and numbers, with who holds the seats folded away.
TEST(StatusPage, FeaturesExhaustedOrExpiringComeBeforeServed) {
  constexpr std::int64_t kDay = 86400;
  const auto reading = [](std::vector<FeatureSeats> features) {
    auto r = std::make_shared<ReportReading>();
    r->features = std::move(features);
    r->parsed = true;
    return r;
  };
  auto full = reading({feature("CAD_SOLVER", 10, 10, 2, kNow + 195 * kDay),
                       feature("MESH<b>", 5, 3, 0, std::nullopt)});
  // A user on two hosts is one line; the most seats first, then by name.
  // Holders whose version was not read count for every version; those of
  // another version do not. Who waits is listed after who holds.
  full->users = {{"CAD_SOLVER", "bob<i>", "", "", 2, "", 0},
                 {"CAD_SOLVER", "carol", "ws-020", "2026-12-16 07:00", 1, "1.0", 0},
                 {"CAD_SOLVER", "alice", "ws-014", "2026-12-16 08:02", 1, "1.0", 0},
                 {"CAD_SOLVER", "alice", "ws-015", "2026-12-16 09:30", 1, "", 0},
                 {"CAD_SOLVER", "dave", "ws-099", "", 4, "2.0", 0},
                 {"CAD_SOLVER", "erin", "ws-030", "", 0, "", 2}};
  auto soon = reading({feature("CAD_DESIGNER", 25, 17, 0, kNow + 20 * kDay)});
  auto about = reading({feature("CAD_DESIGNER", 25, 17, 0, kNow + 5 * kDay + 3600)});
  auto calm = reading({feature("CAD_DESIGNER", 25, 17, 0, kNow + 30 * kDay)});
  auto gone = reading({feature("OLD", 1, 0, 0, kNow - kDay)});
  gone->features[0].from_licence = true;
  // Seats that end while others never do: the feature is served, those
  // seats worth a look.
  auto pools = reading({feature("SOLVER", 15, 1, 0, kNow + 5 * kDay + 3600)});
  pools->features[0].from_licence = true;
  pools->features[0].permanent = true;
  pools->features[0].pools = {{kNow + 5 * kDay + 3600, 3}, {std::nullopt, 12}};
  // The bands of seats: 90 % in use, every one, and every usable one once
  // a pool has ended.
  auto nearly = reading({feature("CAD_DESIGNER", 10, 9, 0, kNow + 300 * kDay)});
  auto exhausted = reading({feature("CAD_DESIGNER", 10, 10, 0, kNow + 300 * kDay)});
  auto ended = reading({feature("SIMULATOR", 10, 4, 0, std::nullopt)});
  ended->features[0].pools = {{kNow - kDay, 6}, {std::nullopt, 4}};
  auto changed = reading({});
  changed->parsed = false;
  changed->unmatched = "features";
  StatusHistory history;
  const LicenceCheck up = licence({server(0, "lic1", Outcome::kEnded, 0.001)});
  history.record("calm", up, 10, kNow, false, calm);
  history.record("soon", up, 10, kNow, false, soon);
  history.record("about", up, 10, kNow, false, about);
  history.record("full", up, 10, kNow, false, full);
  history.record("gone", up, 10, kNow, false, gone);
  history.record("changed", up, 10, kNow, false, changed);
  history.record("pools", up, 10, kNow, false, pools);
  history.record("nearly", up, 10, kNow, false, nearly);
  history.record("exhausted", up, 10, kNow, false, exhausted);
  history.record("ended", up, 10, kNow, false, ended);
  history.record("risk", licence({server(1, "lic1", Outcome::kEnded, 0.001),
                                  server(2, "lic2", Outcome::kRefused, 0),
                                  server(3, "lic3", Outcome::kEnded, 0.001)}),
                 10, kNow, false, full);
  const std::string page =
      status_page({"calm", "changed", "soon", "gone", "nearly", "about", "full", "risk", "pools", "exhausted", "ended"},
                  history, kNow, false);
  std::vector<std::string> order;
  for (std::size_t at = page.find("data-licence=\""); at != std::string::npos;
       at = page.find("data-licence=\"", at + 1))
    order.push_back(page.substr(at + 14, page.find('"', at + 14) - at - 14));
  EXPECT_EQ((std::vector<std::string>{"risk", "full", "exhausted", "ended", "soon", "gone", "nearly", "about", "calm",
                                       "changed", "pools"}),
            order);
  for (const std::string& words :
       {std::string("<section class=\"licence exhausted\" id=\"licence-full\" data-licence=\"full\">\n"
                    "<h2><span class=\"name\">full</span> <span class=\"verdict\">seats exhausted, users "
                    "waiting</span>"),
        std::string("<span class=\"name\">exhausted</span> <span class=\"verdict\">seats exhausted</span>"),
        std::string("<section class=\"licence busy\" id=\"licence-nearly\" data-licence=\"nearly\">\n"
                    "<h2><span class=\"name\">nearly</span> <span class=\"verdict\">nearly exhausted</span>"),
        std::string("<tr class=\"feature nearly\" data-feature=\"CAD_DESIGNER\">"),
        // Of the seats that are left: full, and the ended ones "ended", not "soon".
        std::string("<span class=\"name\">ended</span> <span class=\"verdict\">seats exhausted</span>"),
        std::string("<tr class=\"feature full\" data-feature=\"SIMULATOR\">"),
        std::string("<span class=\"seats\">4 of 4 in use, 6 ended</span> <strong>all in use</strong>"),
        std::string("<td class=\"expiry ended\">permanent; 6 of 10 seats ended (2026-12-15) <strong>ended</strong></td>"),
        std::string("<span class=\"name\">soon</span> <span class=\"verdict\">expires soon</span>"),
        std::string("<span class=\"name\">about</span> <span class=\"verdict\">about to expire</span>"),
        std::string("<span class=\"name\">gone</span> <span class=\"verdict\">expired</span>"),
        std::string("<span class=\"name\">calm</span> <span class=\"verdict\">served</span>"),
        std::string("<p class=\"problem unrecognised\">report not recognised: rule 'features' matched "
                    "no line</p>"),
        std::string("<td class=\"expiry soon critical\">expires in 5 days (2026-12-22) "
                    "<strong>soon</strong></td>"),
        std::string("<td class=\"expiry soon\">expires in 20 days (2027-01-05) <strong>soon</strong></td>"),
        std::string("<td class=\"expiry expired\">expired (2026-12-15) <strong>EXPIRED</strong></td>"),
        std::string("<td class=\"expiry\">expires in 30 days (2027-01-15)</td>"),
        std::string("<span class=\"name\">pools</span> <span class=\"verdict\">served</span>"),
        std::string("<td class=\"expiry soon\">permanent; 3 of 15 seats end in 5 days (2026-12-22) "
                    "<strong>soon</strong></td>")})
    EXPECT_NE(std::string::npos, page.find(words)) << words;
  const std::size_t table = page.find("<table class=\"features\">", page.find("data-licence=\"full\""));
  ASSERT_NE(std::string::npos, table);
  EXPECT_EQ(
      "<table class=\"features\">\n<tr><th>feature</th><th>seats</th><th>queued</th><th>expiry</th></tr>\n"
      "<tr class=\"feature full\" data-feature=\"CAD_SOLVER\"><td>CAD_SOLVER <span class=\"version\">1.0"
      "</span></td><td><svg class=\"bar\" width=\"100\" height=\"10\" role=\"img\" aria-label=\"10 of 10 "
      "in use\"><rect width=\"100\" height=\"10\" fill=\"#e3e7ee\"/><rect width=\"100.0\" height=\"10\" "
      "fill=\"#c0392b\"/></svg> <span class=\"seats\">10 of 10 in use</span> <strong>all in use</strong></td><td class=\"queued\">2</td><td "
      "class=\"expiry\">expires in 195 days (2027-06-29)</td></tr>\n"
      "<tr class=\"holders\"><td colspan=\"4\"><details><summary>4 users, 5 seats, 2 waiting</summary><ul><li>alice on "
      "ws-014, ws-015 (2 seats)</li><li>bob&lt;i&gt; (2 seats)</li><li>carol on ws-020 since 2026-12-16 "
      "07:00</li><li>erin on ws-030 <strong>waiting for 2</strong></li></ul></details></td></tr>\n"
      "<tr class=\"waiting\"><td colspan=\"4\">waiting: erin (2)</td></tr>\n"
      "<tr class=\"feature\" data-feature=\"MESH&lt;b&gt;\"><td>MESH&lt;b&gt; <span class=\"version\">1.0"
      "</span></td><td><svg class=\"bar\" width=\"100\" height=\"10\" role=\"img\" aria-label=\"3 of 5 in "
      "use\"><rect width=\"100\" height=\"10\" fill=\"#e3e7ee\"/><rect width=\"60.0\" height=\"10\" "
      "fill=\"#2a5db0\"/></svg> <span class=\"seats\">3 of 5 in use</span></td><td class=\"queued\">0</td><td "
      "class=\"expiry\">permanent</td></tr>\n</table>\n",
      page.substr(table, page.find("</table>\n", table) + 9 - table));
  // Reservations, of the feature's version or of none, are said under it.
  auto reserved = reading({feature("CAD_SOLVER", 10, 4, 0, std::nullopt)});
  reserved->reservations = {{"CAD_SOLVER", "", "group", "design<b>", 6},
                            {"CAD_SOLVER", "1.0", "host", "ws-lab3", 1},
                            {"CAD_SOLVER", "2.0", "user", "other", 2},
                            {"MESH", "", "user", "kim", 1}};
  history.record("reserved", up, 10, kNow, false, reserved);
  EXPECT_NE(std::string::npos, status_page({"reserved"}, history, kNow, false)
                                   .find("<tr class=\"reservations\"><td colspan=\"4\">reserved: 6 for group "
                                         "design&lt;b&gt;, 1 for host ws-lab3</td></tr>\n"));
  // Every seat in use is exhausted before anyone has to wait.
  history.record("busy", up, 10, kNow, false, reading({feature("CAD_SOLVER", 10, 10, 0, std::nullopt)}));
  EXPECT_NE(std::string::npos, status_page({"busy"}, history, kNow, false)
                                   .find("<span class=\"name\">busy</span> <span class=\"verdict\">seats "
                                         "exhausted</span>"));
  // Seats without a number issued: the queue is said once, in its column.
  auto unlimited = reading({feature("VIEWER", 0, 7, 0, std::nullopt)});
  unlimited->features[0].seats[0].reset();
  history.record("unlimited", up, 10, kNow, false, unlimited);
  const std::string unlimited_page = status_page({"unlimited"}, history, kNow, false);
  EXPECT_NE(std::string::npos,
            unlimited_page.find("<td>7 seats in use</td><td class=\"queued\">0</td>"));
  EXPECT_EQ(std::string::npos, unlimited_page.find("0 queued"));
  // Past 50 holders the rest are counted, not listed.
  auto crowded = reading({feature("CAD_SOLVER", 100, 60, 0, std::nullopt)});
  for (int i = 10; i < 70; ++i) crowded->users.push_back({"CAD_SOLVER", "u" + std::to_string(i), "", "", 1, "", 0});
  history.record("crowded", up, 10, kNow, false, crowded);
  const std::string crowded_page = status_page({"crowded"}, history, kNow, false);
  EXPECT_NE(std::string::npos, crowded_page.find("<summary>60 users, 60 seats</summary>"));
  EXPECT_NE(std::string::npos, crowded_page.find("<li>u59</li><li>and 10 more</li></ul>"));
  EXPECT_EQ(std::string::npos, crowded_page.find("<li>u60</li>"));
  // Told otherwise, 30 days is soon, and 20 about to expire.
  const Thresholds longer{{31, 21}};
  EXPECT_NE(std::string::npos,
            status_page({"calm"}, history, kNow, false, longer).find("<span class=\"verdict\">expires soon</span>"));
  EXPECT_NE(std::string::npos, status_page({"soon"}, history, kNow, false, longer)
                                   .find("<span class=\"verdict\">about to expire</span>"));
}

// A report that goes missing leaves the features last read on the page,
// said to be as old as they are; a report read again replaces them.
TEST(StatusPage, FeaturesStayWhileTheReportIsUnavailable) {
  const auto reading = [](std::vector<FeatureSeats> features, const char* source) {
    auto r = std::make_shared<ReportReading>();
    r->features = std::move(features);
    r->source = source;
    return r;
  };
  StatusHistory history;
  history.record("vendor", licence({server(0, "lic1", Outcome::kEnded, 0.001)}), 10, kNow - 3600, false,
                 reading({feature("POSTPROC", 4, 4, 1, std::nullopt)}, "SERVER"));
  history.record("vendor", licence({server(0, "lic1", Outcome::kRefused, 0)}), 10, kNow, false, reading({}, ""));
  std::string page = status_page({"vendor"}, history, kNow, false);
  EXPECT_NE(std::string::npos, page.find("<p class=\"problem stale\">as of 2026-12-16 23:00, the report is "
                                         "unavailable</p>\n<table class=\"features\">"))
      << page;
  EXPECT_NE(std::string::npos, page.find("data-feature=\"POSTPROC\""));
  history.record("vendor", licence({server(0, "lic1", Outcome::kEnded, 0.001)}), 10, kNow, false,
                 reading({feature("OTHER", 4, 1, 0, std::nullopt)}, "SERVER"));
  page = status_page({"vendor"}, history, kNow, false);
  EXPECT_EQ(std::string::npos, page.find("unavailable"));
  EXPECT_EQ(std::string::npos, page.find("POSTPROC"));
  EXPECT_NE(std::string::npos, page.find("data-feature=\"OTHER\""));
}

// Links carry names whole: a licence or feature with '+', '&', a space or
// markup in its name reaches its report and its usage as itself.
TEST(StatusPage, LinksCarryNamesWhole) {
  StatusHistory history;
  auto reading = std::make_shared<ReportReading>();
  reading->features = {feature("CAD&<x>", 10, 3, 0, std::nullopt)};
  reading->parsed = true;
  history.record("changed+new lab", licence({server(0, "lic1", Outcome::kEnded, 0.001)}), 10, kNow, true,
                 reading);
  const std::string page = status_page({"changed+new lab"}, history, kNow, true, {}, true,
                                       "https://grafana.example/d/sw?var-licence={licence}&var-feature={feature}");
  for (const std::string& link :
       {std::string("<a href=\"report?target=changed%2Bnew%20lab&amp;server=SERVER\">report</a>"),
        std::string("CAD&amp;&lt;x&gt; <span class=\"version\">1.0</span> <a class=\"usage\" href=\"https://grafana.example/d/sw?"
                    "var-licence=changed%2Bnew%20lab&amp;var-feature=CAD%26%3Cx%3E\">usage</a></td>")})
    EXPECT_NE(std::string::npos, page.find(link)) << link << "\n" << page;
  // Without the option, no usage link.
  EXPECT_EQ(std::string::npos, status_page({"changed+new lab"}, history, kNow, true).find("class=\"usage\""));
}

}  // namespace

namespace {

// A followed log on the page: who was turned away in the last hour and
// the last time, named safely; a log that cannot be read says so, and
// leaves the licence's verdict to its servers.
TEST(StatusPage, SaysWhoTheLogTurnedAway) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t now = 1767607200;  // 2026-01-05 10:00
  StatusHistory history;
  LogPage log;
  LogPage::Denied denied;
  denied.feature = "CAD 2026.1";
  denied.hour = 3;
  denied.who = {{"bob", 2}, {"<carol>", 1}};
  denied.last = now - 600;
  denied.last_user = "bob";
  denied.last_reason = "every seat taken";
  log.features.push_back(denied);
  LogPage::Denied old;
  old.feature = "MESH";
  old.last = now - 3L * 86400;
  log.features.push_back(old);
  const std::string page = status_page({"cad"}, history, now, false, {}, true, "", {{"cad", log}});
  EXPECT_NE(page.find("<p class=\"denials\"><span class=\"name\">CAD 2026.1</span> denied 3 times in the last hour: "
                      "&lt;carol&gt; 1, bob 2; last denied 09:50 to bob (every seat taken)</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<p class=\"denials\"><span class=\"name\">MESH</span> last denied 2026-01-02 10:00</p>"),
            std::string::npos);
  log.up = false;
  log.error = "/var/log/cad.log: No such file or directory";
  const std::string down = status_page({"cad"}, history, now, false, {}, true, "", {{"cad", log}});
  EXPECT_NE(down.find("<p class=\"problem log\">the log cannot be read: /var/log/cad.log: No such file or "
                      "directory</p>"),
            std::string::npos);
  EXPECT_EQ(down.find("class=\"licence down"), std::string::npos);
}

}  // namespace
