#include "rules/report_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "standin/standin.h"

namespace {

// Central European time, without the time zone database: a date's day
// ends at 23:00 UTC in winter, 22:00 in summer.
class ReportRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

ReportRules shipped_rules() {
  std::ifstream file(SEATWATCH_SOURCE_DIR "/examples/rules.yml");
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  const auto rules = parse_report_rules(text.str(), "rules.yml", error);
  EXPECT_TRUE(rules) << error;
  return rules.value_or(ReportRules{});
}

ReportRules rules_from(const std::string& text) {
  std::string error;
  const auto rules = parse_report_rules(text, "rules.yml", error);
  EXPECT_TRUE(rules) << error;
  return rules.value_or(ReportRules{});
}

// Everything a reading holds, a line a series, in a fixed order.
std::string dump(const ReportReading& reading) {
  std::string out;
  for (const FeatureSeats& f : reading.features) {
    out += std::string(f.from_licence ? "licence " : "report ") + f.feature;
    if (f.version) out += " v" + *f.version;
    for (int c = 0; c < kSeatCounts; ++c)
      if (f.seats[c]) out += std::string(" ") + kFields[c + 2] + "=" + std::to_string(*f.seats[c]);
    if (f.expires) out += " expires=" + std::to_string(*f.expires);
    for (std::size_t i = 0; i < f.pools.size(); ++i)
      out += (i == 0 ? " pools=" : ",") + std::to_string(f.pools[i].seats) + "@" +
             (f.pools[i].ends ? std::to_string(*f.pools[i].ends) : "never");
    out += "\n";
  }
  for (const UserSeats& u : reading.users)
    out += "user " + u.feature + (u.version.empty() ? "" : " v" + u.version) + " " + u.user + "@" +
           u.host + " " + std::to_string(u.seats) +
           (u.queued == 0 ? "" : " waiting " + std::to_string(u.queued)) + "\n";
  for (const Reservation& r : reading.reservations)
    out += "reserved " + r.feature + (r.version.empty() ? "" : " v" + r.version) + " for " + r.kind + " " +
           r.name + " " + std::to_string(r.seats) + "\n";
  for (const auto& rule : reading.rules)
    out += "rule " + rule.rule + " " + (rule.lines ? std::to_string(*rule.lines) : "-") + "\n";
  out += "parsed " + std::string(reading.parsed ? *reading.parsed ? "1" : "0" : "-");
  if (!reading.unmatched.empty()) out += " (" + reading.unmatched + " matched nothing)";
  out += "\ndates_unparsed " + std::to_string(reading.dates_unparsed) + " values_unparsed " +
         std::to_string(reading.values_unparsed) + " dropped " +
         std::to_string(reading.series_dropped) + (reading.truncated ? " truncated" : "") + "\n";
  return out;
}

// 2027-06-30 and 2027-01-31 in CET/CEST, each usable through the day.
const std::string kJune30 = "1814392800";  // 2027-06-30T22:00Z
const std::string kJan31 = "1801436400";   // 2027-01-31T23:00Z

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(ReportRulesTest, ReadsTheStandinReportAndItsLicence) {
  const ReportRules rules = shipped_rules();
  const ReportFormat* format = rules.find("standin");
  ASSERT_NE(format, nullptr);
  const std::string licence = read_file(SEATWATCH_SOURCE_DIR "/examples/single.lic");
  const std::string report = standin_report(
      "127.0.0.1", 27000,
      standin_seats(standin_features(), "CAD_DESIGNER 1\nCAD_SOLVER 2\nMESH_TOOLKIT 1 3\n"));
  EXPECT_EQ(dump(read_texts(*format, &licence, &report)),
            "licence CAD_DESIGNER v2026.1 issued=25 expires=" + kJune30 + "\n" +
                "licence CAD_SOLVER v2026.1 issued=10 expires=" + kJune30 + "\n" +
                "licence MESH_TOOLKIT v12.4 issued=5 expires=" + kJan31 + "\n" +
                "report CAD_DESIGNER v2026.1 issued=25 used=1 queued=0 expires=" + kJune30 + "\n" +
                "report CAD_SOLVER v2026.1 issued=10 used=2 queued=0 expires=" + kJune30 + "\n" +
                "report MESH_TOOLKIT v12.4 issued=5 used=1 queued=3 expires=" + kJan31 + "\n" +
                "user CAD_DESIGNER v2026.1 user001@ws-101 1\n"
                "user CAD_SOLVER v2026.1 user002@ws-102 1\n"
                "user CAD_SOLVER v2026.1 user003@ws-103 1\n"
                "user MESH_TOOLKIT v12.4 user004@ws-104 1\n"
                "rule features 3\nrule holders 3\nrule users 4\nrule licence 3\n"
                "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

TEST_F(ReportRulesTest, ReadsHeadingsWithUserLinesAndKeyValueLines) {
  const ReportRules rules = shipped_rules();
  ASSERT_NE(rules.find("pools"), nullptr);
  ASSERT_NE(rules.find("keyvalue"), nullptr);
  // Two pools of one feature are summed; its expiry is the earlier, and
  // the seats of each end are kept apart.
  const std::string pools =
      "== Pool status ==\n"
      "[CAD_SOLVER] release 2026.1: 10 seats, 3 taken, 0 "
      "waiting, valid until 30-jun-2027\r\n"
      "   alice@ws-014 since 08:02\n"
      "   bob@ws-022 since 09:15\n"
      "   alice@ws-014 since 10:40\n"
      "[VIEWER] release 3: unlimited seats, 12 taken, 0 "
      "waiting, valid until permanent\n"
      "[CAD_SOLVER] release 2026.1: 4 seats, 4 taken, 2 "
      "waiting, valid until 31-Jan-2027\n"
      "   carol@ws-031 since 11:00\n"
      "[MESH] release 1: 5 seats, 1 taken, 0 waiting, "
      "valid until 31-Feb-2027\n";
  EXPECT_EQ(dump(read_texts(*rules.find("pools"), nullptr, &pools)),
            "report CAD_SOLVER v2026.1 issued=14 used=7 queued=2 expires=" + kJan31 + " pools=4@" +
                kJan31 + ",10@" + kJune30 + "\n" + "report VIEWER v3 used=12 queued=0\n"
                "report MESH v1 issued=5 used=1 queued=0\n"
                "user CAD_SOLVER v2026.1 alice@ws-014 2\n"
                "user CAD_SOLVER v2026.1 bob@ws-022 1\n"
                "user CAD_SOLVER v2026.1 carol@ws-031 1\n"
                "rule pool 4\nrule holder 4\n"
                "parsed 1\ndates_unparsed 1 values_unparsed 0 dropped 0\n");
  const std::string keyvalue =
      "feature=CAD_SOLVER version=2026.1 issued=10 used=3 queued=1 reserved=2 "
      "denied=4 "
      "expiry=1814392800\n"
      "feature=VIEWER issued=uncounted used=7 expiry=never\n"
      "feature=PLOT issued=many used=1 expiry=tomorrow\n"
      "seat feature=CAD_SOLVER user=alice host=ws-014\n";
  EXPECT_EQ(dump(read_texts(*rules.find("keyvalue"), nullptr, &keyvalue)),
            "report CAD_SOLVER v2026.1 issued=10 used=3 queued=1 reserved=2 "
            "denied=4 expires=" +
                kJune30 + "\n" +
                "report VIEWER used=7\n"
                "report PLOT used=1\n"
                "rule feature 3\nrule seat 1\n"
                "parsed 1\ndates_unparsed 1 values_unparsed 1 dropped 0\n");
}

// Each line counts once, for the first rule that matches it and for its own
// feature and version; value words are taken in any case.
TEST_F(ReportRulesTest, EachLineCountsOnceWhereItBelongs) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    values: {unlimited: none, never: none}\n    rules:\n"
      "      - {name: a, pattern: '^(?P<feature>\\S+) v(?P<version>\\S+) (?P<issued>\\S+) "
      "(?P<used>\\d+) (?P<expires>\\S+)$'}\n"
      "      - {name: b, pattern: '^(?P<feature>\\S+) \\S+ (?P<issued>\\d+)'}\n");
  // A free older version must not hide a newer one sold out.
  const std::string report =
      "SOLVER v1 10 2 2027-06-30\n"
      "SOLVER v2 5 5 NEVER\n"
      "VIEW v3 Unlimited 7 Never\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
            "report SOLVER v1 issued=10 used=2 expires=" + kJune30 + "\n" +
                "report SOLVER v2 issued=5 used=5\n"
                "report VIEW v3 used=7\n"
                "rule a 3\nrule b 0\n"
                "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

// A table of the most and the free, its used column a dash: in use is
// what is not free, summed over the feature's lines first; a used column
// read wins.
TEST_F(ReportRulesTest, SeatsInUseAreThoseNotFreeWhereOnlyFreeIsGiven) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    rules:\n"
      "      - {name: row, pattern: '^(?P<feature>[A-Z]+) +(?P<issued>\\d+) +(?P<free>\\d+) +-$'}\n"
      "      - {name: full, pattern: '^(?P<feature>[A-Z]+) +(?P<issued>\\d+) +(?P<free>\\d+) +(?P<used>\\d+)$'}\n");
  const std::string report =
      "SOLVER    20    6    -\n"
      "SOLVER     5    5    -\n"
      "MESH       4    0    -\n"
      "ODD        2    3    -\n"
      "PLOT      10    1    7\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
            "report SOLVER issued=25 used=14 free=11\n"
            "report MESH issued=4 used=4 free=0\n"
            "report ODD issued=2 used=0 free=3\n"
            "report PLOT issued=10 used=7 free=1\n"
            "rule row 4\nrule full 1\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

// An export that states a feature's totals again on each holder's row:
// the totals count once, each row's seats for its holder, and a row with no
// holder states the totals alone. Where totals are added, a holder's row is
// the holder's alone (its queue the holder's requests), and one with a
// blank holder is not read.
TEST_F(ReportRulesTest, TotalsStatedOnEveryRowCountOnce) {
  const std::string pattern =
      "'^(?P<feature>[A-Z]+),(?P<issued>\\d+),(?P<used>\\d+),(?P<queued>\\d+),(?P<user>[a-z]*),(?P<held>\\d+)$'";
  const std::string report =
      "SOLVER,120,87,2,ann,12\n"
      "SOLVER,120,87,2,bob,30\n"
      "SOLVER,120,87,2,ann,5\n"
      "MESH,4,0,0,,0\n";
  for (const std::string totals : {"stated", "added"}) {
    const ReportRules rules = rules_from("formats:\n  t:\n    users: true\n    rules:\n      - {name: row, totals: " +
                                         totals + ", pattern: " + pattern + "}\n");
    EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
              totals == "stated"
                  ? "report SOLVER issued=120 used=87 queued=2\nreport MESH issued=4 used=0 queued=0\n"
                    "user SOLVER ann@ 17\nuser SOLVER bob@ 30\nrule row 4\n"
                    "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n"
                  : "user SOLVER ann@ 17 waiting 4\nuser SOLVER bob@ 30 waiting 2\nrule row 4\n"
                    "parsed 1\ndates_unparsed 0 values_unparsed 1 dropped 0\n")
        << totals;
  }
}

// A feature's seats from pools with their own ends: the expiry is the
// first end, and the seats of each end are kept, the permanent last. Lines
// of one end make no pools, and a line without seats adds to none. Year 0,
// mapped to no value, is no end.
TEST_F(ReportRulesTest, PoolsWithTheirOwnEndsAreKeptApart) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    dates: '%d-%b-%Y'\n    values: {permanent: none, 1-jan-0: none}\n    rules:\n"
      "      - {name: pool, source: licence, pattern: '^POOL (?P<feature>\\w+) (?P<issued>\\d+|-) (?P<expires>\\S+)$'}\n");
  const std::string licence =
      "POOL SOLVER 12 permanent\n"
      "POOL SOLVER 3 01-mar-2027\n"
      "POOL MESH 40 31-dec-2027\n"
      "POOL MESH 5 30-jun-2027\n"
      "POOL MESH 2 30-jun-2027\n"
      "POOL PLOT 2 30-jun-2027\n"
      "POOL PLOT 3 30-jun-2027\n"
      "POOL PLOT - 01-mar-2027\n"
      "POOL VIEW 2 1-jan-0\n"
      "POOL VIEW 1 1-Jan-0\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), &licence, nullptr)),
            "licence SOLVER issued=15 expires=1803942000 pools=3@1803942000,12@never\n"
            "licence MESH issued=47 expires=" + kJune30 + " pools=7@" + kJune30 + ",40@1830294000\n"
            "licence PLOT issued=5 expires=1803942000\n"
            "licence VIEW issued=3\n"
            "rule pool 10\nparsed 1\ndates_unparsed 0 values_unparsed 1 dropped 0\n");
}

// Seats reserved for a group, a host or a user that the line names: each
// kept, and the feature's reserved where no rule read it. A header's host
// is the server's, not a reservation's.
TEST_F(ReportRulesTest, ReservationsAreKeptForWhomTheyAreFor) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    users: true\n    rules:\n"
      "      - {name: f, header: true, pattern: '^(?P<feature>[A-Z]+) v(?P<version>\\S+) on (?P<host>\\S+) "
      "\\((?P<issued>\\d+) seats, (?P<used>\\d+) in use(?:, (?P<reserved>\\d+) reserved)?\\)$'}\n"
      "      - {name: r, pattern: '^  (?P<reserved>\\d+) RESERVATIONs? for (?:GROUP (?P<group>\\S+)|HOST "
      "(?P<host>\\S+)|USER (?P<user>\\S+)|SITE)$'}\n"
      "      - {name: h, pattern: '^  (?P<user>\\w+) (?P<host>\\S+) (?P<used>\\d+) seats$'}\n");
  const std::string report =
      "SOLVER v2 on lic1 (20 seats, 12 in use)\n"
      "  6 RESERVATIONs for GROUP design\n"
      "  1 RESERVATION for HOST ws-lab3\n"
      "  2 RESERVATIONs for USER kim\n"
      "  4 RESERVATIONs for GROUP design\n"
      "  ann ws1 2 seats\n"
      "MESH v1 on lic1 (4 seats, 1 in use, 3 reserved)\n"
      "  2 RESERVATIONs for GROUP cae\n"
      "PLOT v1 on lic1 (5 seats, 0 in use)\n"
      "  3 RESERVATIONs for SITE\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
            "report SOLVER v2 issued=20 used=12 reserved=13\n"
            "report MESH v1 issued=4 used=1 reserved=3\n"
            "report PLOT v1 issued=5 used=0 reserved=3\n"
            "user SOLVER v2 ann@ws1 2\n"
            "reserved SOLVER v2 for group design 10\nreserved SOLVER v2 for host ws-lab3 1\n"
            "reserved SOLVER v2 for user kim 2\nreserved MESH v1 for group cae 2\n"
            "rule f 3\nrule r 6\nrule h 1\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

// A line after a holder's completes that holder's record (its login time,
// its host, its seats) and nothing else: not a header, so nothing it read
// holds for the next holder or feature, and with no holder before it, it
// completes none.
TEST_F(ReportRulesTest, ALineCompletesTheHolderBeforeIt) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    users: true\n    rules:\n"
      "      - {name: f, header: true, pattern: '^Feature (?P<feature>\\S+) v(?P<version>\\S+)$'}\n"
      "      - {name: h, pattern: '^  (?P<user>\\w+)(?: (?P<host>\\S+))?$'}\n"
      "      - {name: login, completes: holder, pattern: '^    Login time: (?P<since>.+)$'}\n"
      "      - {name: on, completes: holder, pattern: '^    on host (?P<host>\\S+) since (?P<since>[^,]+), "
      "(?P<held>\\d+) seats$'}\n");
  const std::string report =
      "Feature SOLVER v3\n"
      "  ann ws1\n"
      "    Login time: 2026-11-03 08:12\n"
      "  bob\n"
      "\n"
      "    on host ws7 since 2026-11-03 09:00, 2 seats\n"
      "Feature MESH v1\n"
      "    Login time: 2026-11-03 10:00\n"
      "  kim\n";
  const ReportReading reading = read_texts(rules.formats.at("t"), nullptr, &report, true);
  EXPECT_EQ(dump(reading),
            "user SOLVER v3 ann@ws1 1\nuser SOLVER v3 bob@ws7 2\nuser MESH v1 kim@ 1\n"
            "rule f 2\nrule h 3\nrule login 2\nrule on 1\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
  std::string since;
  for (const UserSeats& u : reading.users) since += u.user + "=" + u.since + ";";
  EXPECT_EQ("ann=2026-11-03 08:12;bob=2026-11-03 09:00;kim=;", since);
  ASSERT_EQ(1U, reading.unread.size());
  EXPECT_EQ(8U, reading.unread[0].line);
  EXPECT_EQ("no holder's line before it to complete", reading.unread[0].why);
}

// A queue on a user's line is that user's waiting request, and the
// feature's queue where no rule read one; a word in values counts as a
// request. A queue read for the feature stands.
TEST_F(ReportRulesTest, WaitingUsersAreTheQueueUnlessOneIsRead) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    users: true\n    values: {waiting: 1}\n    rules:\n"
      "      - {name: f, header: true, pattern: '^(?P<feature>[A-Z]+) v(?P<version>\\S+) (?P<issued>\\d+) (?P<used>\\d+)(?: (?P<queued>\\d+) queued)?$'}\n"
      "      - {name: h, pattern: '^  (?P<user>\\w+)@(?P<host>\\S+) (?:holds|(?P<queued>waiting|queued for \\d+))'}\n");
  const std::string report =
      "SOLVER v1 2 2\n  ann@ws1 holds\n  bob@ws2 holds\n  kim@ws22 waiting since Thu 09:55\n"
      "  lee@ws7 waiting\n"
      "MESH v3 1 1 4 queued\n  zoe@ws9 holds\n  kim@ws22 waiting\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
            "report SOLVER v1 issued=2 used=2 queued=2\n"
            "report MESH v3 issued=1 used=1 queued=4\n"
            "user SOLVER v1 ann@ws1 1\nuser SOLVER v1 bob@ws2 1\nuser SOLVER v1 kim@ws22 0 waiting 1\n"
            "user SOLVER v1 lee@ws7 0 waiting 1\nuser MESH v3 zoe@ws9 1\nuser MESH v3 kim@ws22 0 waiting 1\n"
            "rule f 2\nrule h 6\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

// Folded to lower case, a feature printed in two cases is one; as written,
// two.
TEST_F(ReportRulesTest, NamesFoldedToLowerCaseAreOneFeature) {
  for (const std::string names : {"lower", "as-written"}) {
    const ReportRules rules = rules_from(
        "formats:\n  t:\n    names: " + names + "\n    users: true\n    rules:\n"
        "      - {name: f, pattern: '^(?P<feature>\\w+) (?P<issued>\\d+)$'}\n"
        "      - {name: u, pattern: '^  (?P<feature>\\w+) (?P<user>\\w+)$'}\n");
    const std::string report = "Solver 10\nSOLVER 5\n  SOLVER ann\n";
    EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
              names == "lower" ? "report solver issued=15\nuser solver ann@ 1\nrule f 2\nrule u 1\n"
                                 "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n"
                               : "report Solver issued=10\nreport SOLVER issued=5\nuser SOLVER ann@ 1\n"
                                 "rule f 2\nrule u 1\nparsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n")
        << names;
  }
}

// A holder's line with a blank user is unparsed, not the feature's own
// seats; a user group that took no part leaves a feature's line.
TEST_F(ReportRulesTest, AHolderLineWithABlankUserIsNotAFeatureTotal) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    users: true\n    rules:\n"
      "      - {name: row, pattern: '^(?P<feature>[A-Z]+) +(?P<used>\\d+)(?: by (?P<user>[^,]*),)?$'}\n");
  const std::string report =
      "SOLVER 5\n"
      "SOLVER 2 by ann,\n"
      "SOLVER 3 by   ,\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), nullptr, &report)),
            "report SOLVER used=5\n"
            "user SOLVER ann@ 2\n"
            "rule row 3\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 1 dropped 0\n");
}

// A header's labels hold in the text it matched: the licence's last
// feature is not given to report lines before the report's first header.
TEST_F(ReportRulesTest, HeadersHoldOnlyInTheirOwnText) {
  const ReportRules rules = rules_from(
      "formats:\n  t:\n    rules:\n"
      "      - {name: lh, source: licence, header: true, pattern: '^FEATURE (?P<feature>\\S+)'}\n"
      "      - {name: lv, source: licence, pattern: '^ +seats (?P<issued>\\d+)'}\n"
      "      - {name: rh, header: true, pattern: '^\\[(?P<feature>\\S+)\\]'}\n"
      "      - {name: rv, pattern: '^ +used (?P<used>\\d+)'}\n");
  const std::string licence = "FEATURE SOLVER\n  seats 10\n";
  const std::string report = "  used 4\n[MESH]\n  used 2\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("t"), &licence, &report)),
            "licence SOLVER issued=10\n"
            "report MESH used=2\n"
            "rule lh 1\nrule lv 1\nrule rh 1\nrule rv 2\n"
            "parsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");
}

TEST_F(ReportRulesTest, AChangedLayoutIsNotRecognisedRatherThanMisread) {
  const ReportRules rules = shipped_rules();
  // The table's columns in another order: no number may be taken from it.
  const std::string report =
      "Feature            Seats  In use  Version  Expires\n"
      "CAD_SOLVER            10       3  2026.1   2027-06-30\n";
  EXPECT_EQ(dump(read_texts(*rules.find("standin"), nullptr, &report)),
            "rule features 0\nrule holders 0\nrule users 0\nrule licence -\n"
            "parsed 0 (features matched nothing)\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0\n");
}

TEST_F(ReportRulesTest, RefusesMistakesWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: "
       "'(?P<seats>\\d+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: group 'seats' is not one of "
       "feature, version, "
       "issued, used, queued, reserved, denied, free, expires, user, host, since, held, group"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: 'in use: "
       "(?P<used>\\d+)'\n",
       "rules.yml:4: formats.a.rules.r: captures a value with no feature: name "
       "the group "
       "'feature', or put a header rule that does before it"},
      // A header of the licence text gives no feature to report lines.
      {"formats:\n  a:\n    rules:\n      - {name: h, header: true, source: "
       "licence, pattern: "
       "'(?P<feature>\\w+)'}\n      - {name: r, pattern: '(?P<used>\\d+)'}\n",
       "rules.yml:5: formats.a.rules.r: captures a value with no feature: name "
       "the group "
       "'feature', or put a header rule that does before it"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: "
       "'(?P<feature>\\w+'\n",
       "rules.yml:5: formats.a.rules.r.pattern: missing ): (?P<feature>\\w+"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: "
       "'a{2000}'\n",
       "rules.yml:5: formats.a.rules.r.pattern: invalid repetition size: "
       "{2000}"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: "
       "'(?P<feature>[ab]*a[ab]{500}c)(?P<used>\\d+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: compiles to 513 instructions, more than 400: write "
       "its repetitions shorter"},
      {"formats:\n  a:\n    rules:\n      - {name: r, pattern: x}\n      - "
       "{name: r, pattern: y}\n",
       "rules.yml:5: formats.a.rules: duplicate rule 'r'"},
      {"formats:\n  a:\n    rules: []\n",
       "rules.yml:3: formats.a.rules: must be a list of one rule or more"},
      {"formats:\n  a:\n    dates: '%Y-%m-%d'\n",
       "rules.yml:3: formats.a.rules: must be a list of one rule or more"},
      {"formats:\n  a:\n    rules:\n      - {name: r, pattern: x, source: "
       "file}\n",
       "rules.yml:4: formats.a.rules.r.source: 'file' is not report or licence"},
      {"formats:\n  a:\n    rules:\n      - {name: r, patern: x}\n",
       "rules.yml:4: formats.a.rules.r: unknown key 'patern' (a rule has name, pattern, header, "
       "required, source, totals and completes; a log's rule event, times and dates)"},
      {"formats:\n  a:\n    rules:\n      - {name: r, pattern: x, totals: once}\n",
       "rules.yml:4: formats.a.rules.r.totals: 'once' is not added or stated"},
      {"formats:\n  a:\n    rules:\n      - {name: r, completes: holder, pattern: '(?P<user>\\w+) (?P<since>.+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: a rule that completes a holder's line may capture host, "
       "since and held, not user"},
      {"formats:\n  a:\n    rules:\n      - {name: r, completes: holder, header: true, pattern: '(?P<since>.+)'}\n",
       "rules.yml:4: formats.a.rules.r: a rule that completes a holder's line is no header and states no "
       "totals"},
      {"formats:\n  a:\n    rules:\n      - {name: r, completes: user, pattern: '(?P<since>.+)'}\n",
       "rules.yml:4: formats.a.rules.r.completes: 'user' is not holder or event: a rule completes the "
       "holder's line, or the log's event, before it"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: '(?P<feature>\\w+) for (?P<group>\\w+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: 'group' names whom seats are reserved for: capture "
       "'reserved' too"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: '(?P<feature>\\w+) (?P<held>\\d+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: 'held' is the seats of the user the line names: capture "
       "'user' too"},
      // Each mistake in a rule names the rule; one before its name cannot.
      {"formats:\n  a:\n    rules:\n      - name: feature-row\n        pattern: x\n        required: yes\n",
       "rules.yml:6: formats.a.rules.feature-row.required: must be true or false"},
      {"formats:\n  a:\n    rules:\n      - {header: 1, name: r, pattern: x}\n",
       "rules.yml:4: formats.a.rules.header: must be true or false"},
      {"formats:\n  a:\n    rules:\n      - {name: r, pattern: x}\n    date: '%F'\n",
       "rules.yml:5: formats.a: unknown key 'date' (a format has rules, dates, timezone, values, users, "
       "names and max_series; a log's also times)"},
      {"formats:\n  a:\n    timezone: Europe/Atlantis\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.timezone: no time zone 'Europe/Atlantis' in /usr/share/zoneinfo"},
      {"formats:\n  a:\n    timezone: ../../etc/passwd\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.timezone: '../../etc/passwd' is not a time zone's name (UTC, or one like "
       "Europe/Berlin)"},
      {"formats:\n  a:\n    names: upper\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.names: 'upper' is not as-written or lower"},
      // The other spelling of a named group, a pattern in double quotes and
      // a tab: each says what to write instead.
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: '(?<feature>\\w+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: invalid perl operator: (?<: write a named group as "
       "(?P<name>...)"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: \"(?P<feature>\\w+)\"\n",
       "rules.yml:5: unknown escape character: w; in double quotes a backslash escapes, so use single "
       "quotes for patterns"},
      {"formats:\n  a:\n    rules:\n\t- name: r\n        pattern: x\n",
       "rules.yml:4: illegal block entry; tabs cannot indent YAML, use spaces"},
      {"formats:\n  a:\n    rules:\n      - {name: r}\n",
       "rules.yml:4: formats.a.rules.r: no pattern"},
      {"formats:\n  a:\n    dates: 'YYYY-MM-DD'\n    rules: [{name: r, "
       "pattern: x}]\n",
       "rules.yml:3: formats.a.dates: 'YYYY-MM-DD' has no % conversion"},
      {"formats:\n  a:\n    values: {unlimited: lots}\n    rules: [{name: r, "
       "pattern: x}]\n",
       "rules.yml:3: formats.a.values.unlimited: 'lots' is not a number from 0 "
       "to 999999999999999"},
      // No larger than a number a report may hold.
      {"formats:\n  a:\n    values: {lots: 1000000000000000}\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.values.lots: '1000000000000000' is not a number from 0 to "
       "999999999999999"},
      {"formats:\n  a:\n    rules:\n      - name: r\n        pattern: "
       "'(?P<feature>\\w+) (?P<used>\\d+) (?P<used>\\d+)'\n",
       "rules.yml:5: formats.a.rules.r.pattern: a group name is used twice; name each group once"},
      // Dates it could never read: every report's dates would go unread.
      {"formats:\n  a:\n    dates: '%Y-%m-%d %Z'\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.dates: '%Y-%m-%d %Z': %Z skips a zone's name without taking its time; "
       "write %z for an offset"},
      {"formats:\n  a:\n    dates: '%Y'\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.dates: '%Y' cannot read a date it would write ('2027')"},
      {"formats:\n  a:\n    dates: '%Y-%m-%d %'\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:3: formats.a.dates: '%Y-%m-%d %' cannot read a date it would write ('2027-06-30 %')"},
      {"formats:\n  a b:\n    rules: [{name: r, pattern: x}]\n",
       "rules.yml:2: formats: name 'a b' may hold only letters, digits, '_', "
       "'.' and '-'"},
      {"format:\n  a: {}\n", "rules.yml:1: unknown key 'format' (the file has formats)"},
      {"formats: [a, b]\n", "rules.yml:1: formats: must be a map of names to formats"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_report_rules(c.text, "rules.yml", error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST_F(ReportRulesTest, DatesAreTheEndOfTheirDayUnlessTheyHaveATime) {
  const struct {
    const char* text;
    const char* format;
    std::optional<std::int64_t> expires;
  } cases[] = {
      {"2027-06-30", "%Y-%m-%d", 1814392800},
      {" 2027-06-30 ", "%Y-%m-%d", 1814392800},
      {"30-jun-2027", "%d-%b-%Y", 1814392800},
      {"2027-06-30 12:00", "%Y-%m-%d %H:%M", 1814392800 - 12 * 3600},
      {"Wed Jun 30 12:00:00 2027", "%c", 1814392800 - 12 * 3600},
      {"1814392800", "%s", 1814392800},
      // A date with its own offset is in it, not in the machine's zone.
      {"2027-06-30 12:00 +0000", "%Y-%m-%d %H:%M %z", 1814356800},
      {"2027-06-30 12:00 -0500", "%Y-%m-%d %H:%M %z", 1814374800},
      {"2027-06-31", "%Y-%m-%d", std::nullopt},  // no such day
      {"2027-06-30x", "%Y-%m-%d", std::nullopt},
      {"30-jun-0", "%d-%b-%Y", std::nullopt},    // year 0
      // Before the epoch: long expired, never "no expiry".
      {"1-jan-1960", "%d-%b-%Y", -315536400},
      {"1969-12-31", "%Y-%m-%d", -3600},
      {"1900-01-01", "%Y-%m-%d", -2208906000},
      {"1899-12-31", "%Y-%m-%d", std::nullopt},
      // Offsets as far as the Earth has them.
      {"2027-06-30 12:00 +1400", "%Y-%m-%d %H:%M %z", 1814356800 - 14 * 3600},
      {"2027-06-30 12:00 -2400", "%Y-%m-%d %H:%M %z", std::nullopt},
      {"2027-06-30 12:00 +1401", "%Y-%m-%d %H:%M %z", std::nullopt},
      {"", "%Y-%m-%d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expiry(c.text, c.format), c.expires) << c.text;
  // In a format's own zone; an offset of the date's own, or seconds since
  // the epoch, stay what they are.
  const struct {
    const char* text;
    const char* format;
    const char* zone;
    std::int64_t expires;
  } zoned[] = {
      {"2027-06-30", "%Y-%m-%d", "UTC", 1814400000},
      {"2027-06-30 12:00", "%Y-%m-%d %H:%M", "America/New_York", 1814371200},
      {"2026-12-31", "%Y-%m-%d", "America/New_York", 1798779600},
      {"2027-06-30 12:00 -0500", "%Y-%m-%d %H:%M %z", "UTC", 1814374800},
      {"1814392800", "%s", "America/New_York", 1814392800},
      {"1814392800 +0200", "%s %z", "UTC", 1814392800},
      {"1814392800 -0500", "%s %z", "America/New_York", 1814392800},
  };
  for (const auto& c : zoned) {
    std::string error;
    const auto zone = TimeZone::load(c.zone, error);
    ASSERT_TRUE(zone) << error;
    EXPECT_EQ(parse_expiry(c.text, c.format, &*zone), c.expires) << c.text << " " << c.zone;
  }
}

TEST_F(ReportRulesTest, AnyReportCostsBoundedMemory) {
  ReportRules rules = rules_from(
      "formats:\n  a:\n    users: true\n    max_series: 3\n    rules:\n"
      "      - {name: f, pattern: '^F (?P<feature>\\S+) (?P<used>\\S+)'}\n"
      "      - {name: u, pattern: '^U (?P<feature>\\S+) (?P<user>\\S+)'}\n");
  const ReportFormat& format = rules.formats.at("a");
  // Past the series cap, series are counted, not kept.
  std::string report;
  for (int i = 0; i < 5; ++i)
    report += "F f" + std::to_string(i) + " 1\nU f u" + std::to_string(i) + "\n";
  report += "F caf\xc3\xa9\xff 2\n";
  report += "F " + std::string(1000, 'x') + " 3\n";
  report += "F long " + std::string(kMaxLineBytes, '7') + "\n";
  ReportReading reading = read_texts(format, nullptr, &report);
  ASSERT_EQ(reading.features.size(), 3U);
  ASSERT_EQ(reading.users.size(), 3U);
  EXPECT_EQ(reading.series_dropped, 2U + 2U + 2U);
  EXPECT_EQ(reading.values_unparsed, 1U);

  // A sum past 15 digits is a value not read, not a clamped count.
  report = "F big 999999999999999\nF big 2\n";
  reading = read_texts(format, nullptr, &report);
  ASSERT_EQ(1U, reading.features.size());
  EXPECT_EQ(999999999999999U, reading.features[0].seats[static_cast<int>(Field::kUsed) - static_cast<int>(Field::kIssued)]);
  EXPECT_EQ(1U, reading.values_unparsed);

  // Pools count too: of two features with five ends each, three ends are
  // kept in all.
  rules = rules_from(
      "formats:\n  a:\n    max_series: 3\n    rules:\n"
      "      - {name: p, pattern: '^P (?P<feature>\\S+) (?P<issued>\\d+) (?P<expires>\\S+)'}\n");
  report.clear();
  for (const char* feature : {"a", "b"})
    for (int day = 1; day <= 5; ++day) report += std::string("P ") + feature + " 2 2030-01-0" + std::to_string(day) + "\n";
  reading = read_texts(rules.formats.at("a"), nullptr, &report);
  std::size_t pools = 0;
  for (const FeatureSeats& f : reading.features) pools += f.pools.size();
  EXPECT_EQ(3U, pools);
  EXPECT_EQ(7U, reading.series_dropped);

  // Labels are cut and repaired; a line past 64 KiB is read only that far.
  rules = rules_from(
      "formats:\n  a:\n    rules:\n      - {name: f, pattern: "
      "'^F (?P<feature>\\S+) (?P<used>\\S+)'}\n");
  report = "F caf\xc3\xa9\xff 2\nF " + std::string(1000, 'x') + " 3\nF long " +
           std::string(kMaxLineBytes, '7') + "\n";
  reading = read_texts(rules.formats.at("a"), nullptr, &report);
  ASSERT_EQ(reading.features.size(), 2U);
  EXPECT_EQ(reading.features[0].feature, "caf\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(reading.features[1].feature, std::string(kMaxLabelBytes, 'x'));
  EXPECT_EQ(reading.values_unparsed, 1U);  // the long line's number, cut

  // A line of exactly 64 KiB is read whole; one a byte longer is cut there.
  rules = rules_from(
      "formats:\n  a:\n    rules:\n      - {name: e, pattern: 'END (?P<feature>\\S+) "
      "(?P<used>\\d+)$'}\n");
  report = std::string(kMaxLineBytes - 7, '.') + "END a 1\n." + std::string(kMaxLineBytes - 7, '.') +
           "END b 1\n";
  EXPECT_EQ(dump(read_texts(rules.formats.at("a"), nullptr, &report)),
            "report a used=1\nrule e 1\nparsed 1\ndates_unparsed 0 values_unparsed 0 dropped 0\n");

  // A report of exactly 4 MiB is whole.
  rules = rules_from(
      "formats:\n  a:\n    rules:\n      - {name: f, pattern: "
      "'^F (?P<feature>\\S+) (?P<used>\\S+)'}\n");
  report = "F a 1\n" + std::string(kMaxReportBytes - 6, '\n');
  EXPECT_FALSE(read_texts(rules.formats.at("a"), nullptr, &report).truncated);

  // Past 4 MiB the report is cut, and says so; no line feed at all is one
  // line, read to 64 KiB.
  report = "F a 1\n" + std::string(kMaxReportBytes, '\0') + "\nF b 1\n";
  reading = read_texts(rules.formats.at("a"), nullptr, &report);
  EXPECT_TRUE(reading.truncated);
  EXPECT_EQ(dump(reading),
            "report a used=1\nrule f 1\nparsed 1\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0 truncated\n");
}

// Past its deadline a reading stops, says so, and claims no verdict on the
// layout: a required rule may only not have been reached.
TEST_F(ReportRulesTest, AReadingStopsAtItsDeadline) {
  const ReportRules rules = rules_from(
      "formats:\n  a:\n    rules:\n      - {name: f, required: true, pattern: '^F (?P<feature>\\S+) "
      "(?P<used>\\d+)'}\n");
  std::string report;
  for (int i = 0; i < 2000; ++i) report += "padding line " + std::to_string(i) + "\n";
  report += "F late 1\n";
  const ReportReading late = read_texts(rules.formats.at("a"), nullptr, &report, false, Clock::now());
  EXPECT_TRUE(late.cut_short);
  EXPECT_FALSE(late.parsed);
  EXPECT_TRUE(late.unmatched.empty());
  EXPECT_TRUE(late.features.empty());
  const ReportReading in_time =
      read_texts(rules.formats.at("a"), nullptr, &report, false, Clock::now() + std::chrono::seconds(60));
  EXPECT_FALSE(in_time.cut_short);
  EXPECT_EQ(std::optional<bool>(true), in_time.parsed);
}

TEST_F(ReportRulesTest, TheReportComesFromTheFirstServerUpWhoseReportIsRecognised) {
  const ReportRules rules = rules_from(
      "formats:\n  a:\n    rules:\n"
      "      - {name: f, required: true, pattern: '^F "
      "(?P<feature>\\S+) (?P<used>\\d+)'}\n"
      "      - {name: l, source: licence, pattern: '^L "
      "(?P<feature>\\S+) (?P<issued>\\d+)'}\n");
  const ReportFormat& format = rules.formats.at("a");
  LicenceCheck check;
  check.text = "L cad 10\n";
  for (int i = 1; i <= 3; ++i) {
    ServerCheck server;
    server.entry.number = i;
    check.servers.push_back(server);
  }
  const auto reading = [&](bool up1, const char* report1, bool up2, const char* report2, bool up3,
                           const char* report3) {
    const std::pair<bool, const char*> states[] = {{up1, report1}, {up2, report2}, {up3, report3}};
    for (std::size_t i = 0; i < 3; ++i) {
      check.servers[i].up = states[i].first;
      check.servers[i].report = states[i].second;
    }
    const ReportReading r = read_licence_reports(format, check);
    return r.source + "\n" + dump(r);
  };
  EXPECT_EQ(reading(false, "F cad 1\n", true, "F cad 2\n", true, "F cad 3\n"),
            "SERVER2\nlicence cad issued=10\nreport cad used=2\nrule f 1\nrule "
            "l 1\nparsed 1\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0\n");
  // A server up whose report is not recognised gives way to the next.
  EXPECT_EQ(reading(true, "starting\n", false, "", true, "F cad 3\n"),
            "SERVER3\nlicence cad issued=10\nreport cad used=3\nrule f 1\nrule "
            "l 1\nparsed 1\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0\n");
  EXPECT_EQ(reading(true, "starting\n", false, "", false, ""),
            "SERVER1\nlicence cad issued=10\nrule f 0\nrule l 1\nparsed 0 (f "
            "matched nothing)\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0\n");
  // Every server down: the licence's rules still hold.
  EXPECT_EQ(reading(false, "", false, "", false, ""),
            "\nlicence cad issued=10\nrule f -\nrule l 1\nparsed -\n"
            "dates_unparsed 0 values_unparsed 0 dropped 0\n");
}

}  // namespace
