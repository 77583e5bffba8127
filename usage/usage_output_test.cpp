/*
 * Checks the text, CSV, JSON and HTML that a usage report is turned into, along with the short
 * phrases for working hours, data coverage and progress. The tests build on one sample report with
 * two features: one with nearly complete figures, and one with hostile names and most figures
 * unset. Each test takes its own copy, changes the few fields it is about, passes it to an output
 * function and compares the result with literal text or parsed JSON. The literals are exact down
 * to column widths and line ends, so a change of wording, column order or rounding shows up here.
 */
#include "usage/usage_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// Tests refer to the features by position: 0 is the one with figures, 1 the one with awkward
// names. Changing a value here changes the expected strings of several tests at once.
UsageReport report() {
  // The expected strings hold local dates and hours, so the zone is fixed first. tzset makes the C
  // library take up the new value; otherwise the output would follow the machine's own zone.
  setenv("TZ", "UTC", 1);
  tzset();
  UsageReport r;
  r.from = 1767225600;  // 2026-01-01
  r.to = 1775001600;  // 90 days on
  r.store = "http://127.0.0.1:9090";
  // These are window ends, not starts: the first five-minute window ends at from + 300 and so
  // begins at from. The rules therefore cover the whole period, and the text names no second
  // source.
  r.recorded.emplace(r.from + 300, r.to);
  FeatureUsage solver;
  solver.key = {"north", "cad", "SOLVER", "1"};
  solver.issued_latest = 20;
  solver.issued_most = 20;
  solver.peak = 11;
  solver.p95 = 8;
  // This mean and the working mean below have two decimals so that rounding shows: text and CSV
  // give 5.0 and 9.3, while JSON must still give 5.04 and 9.26.
  solver.mean = 5.04;
  solver.working_mean = 9.26;
  solver.hours_exhausted = 0;
  solver.hours_queued = 0;
  // Six holders, one more than kTopHolders, so that f has to drop out of the outputs. The 3250.66
  // shows the rounding to 3250.7.
  solver.holders = {{"alice", 4320}, {"carol", 3250.66}, {"bob", 520}, {"d", 1}, {"e", 1}, {"f", 0.5}};
  solver.days = {{"2026-01-01", 8, 20}, {"2026-01-02", 11, 20}};
  FeatureUsage odd;
  // Names from a licence server: a comma, a quote, a formula, a control.
  odd.key = {"", "=cmd|' /C calc'!A0", "A,\"B\"\x01", ""};
  odd.peak = 3;
  // 2.25 is exact in binary and lies halfway between two one-decimal values; the expected 2.2 is
  // the half rounded to the even digit. The seats issued stay unset, which is different from zero
  // and prints as "-".
  odd.hours_exhausted = 2.25;
  r.features = {solver, odd};
  return r;
}

TEST(UsageOutput, Text) {
  // Compares the whole text, so padding counts: a column is as wide as its longest cell or
  // heading. In this table the pipe and the control character in the second feature's names both
  // come out as "?", while the comma and the quotes stay.
  EXPECT_EQ(usage_text(report()),
            "Seat use from 2026-01-01 00:00 to 2026-04-01 00:00 (90 days), read from the recording rules at "
            "http://127.0.0.1:9090; working hours 08-18, Monday to Friday.\n"
            "SITE   LICENCE             FEATURE   ISSUED  MOST  PEAK  P95  MEAN  WORK MEAN  HOURS FULL  HOURS QUEUED  "
            "DENIALS  VERDICT                            TOP HOLDERS (SEAT-HOURS)\n"
            "north  cad                 SOLVER 1  20      20    11    8    5.0   9.3        0.0         0.0           "
            "-        peak 11 of 20: 9 seats never used  alice 4320.0, carol 3250.7, bob 520.0, d 1.0, e 1.0\n"
            "       =cmd?' /C calc'!A0  A,\"B\"?    -       -     3     -    -     -          2.2         0.0           "
            "-        peak 3; seats issued not known\n");
  // With no features a sentence takes the place of the table, and with no recorded range the
  // source is described as the exported series alone.
  UsageReport empty = report();
  empty.features.clear();
  empty.recorded.reset();
  empty.hours = *parse_working_hours("07-24", "sun-thu");
  EXPECT_EQ(usage_text(empty),
            "Seat use from 2026-01-01 00:00 to 2026-04-01 00:00 (90 days), read from the exported series (no "
            "recording rules in the period) at http://127.0.0.1:9090; working hours 07-24, Sunday to Thursday.\n"
            "No feature has series in the period.\n");
  // Rules that ran for the last day only.
  UsageReport part = empty;
  // The first window ends five minutes into the last day. The text must give that window's start,
  // 2026-03-31 00:00, which is 300 seconds before the value stored here.
  part.recorded.emplace(part.to - 86400 + 300, part.to);
  EXPECT_NE(std::string::npos,
            usage_text(part).find("read from the recording rules from 2026-03-31 00:00 to 2026-04-01 00:00, the "
                                  "exported series for the rest at "))
      << usage_text(part);
  EXPECT_EQ("recording rules and exported series", nlohmann::json::parse(usage_json(part))["source"]);
}

// A feature whose log the store has: a second table of what the logs say,
// and the refusals of every feature by hour of the week.
UsageReport with_log() {
  // The figures added here agree with each other: 7 refusals are 4 + 3 by user and 5 + 1 + 1 by
  // hour. Keep them so when changing one, since the outputs show all three.
  UsageReport r = report();
  FeatureUsage& solver = r.features[0];
  solver.turned_away = 7;
  solver.users_turned_away = {{"bob", 4}, {"carol", 3}};
  // The index is day * 24 + hour with Sunday as day 0, so this is Monday 09-10. The outputs put
  // Monday first, which is why the entry for day 0 below appears in the last row.
  solver.week[1 * 24 + 9] = 5;
  solver.week[1 * 24 + 10] = 1;
  solver.week[0 * 24 + 23] = 1;
  // Count, median and 90th percentile, the last two in seconds. The text picks a unit for each:
  // 2700 becomes "45 min" and 19800 becomes "5.5 h".
  solver.sessions = SessionLengths{120, 2700, 5.5 * 3600};
  // Two above the 20 seats issued, which is where the verdict's "2 more seats" comes from.
  solver.peak_demand = 22;
  solver.worst_end = r.from + 9L * 3600;
  return r;
}

TEST(UsageOutput, WhatTheLogsSay) {
  const std::string text = usage_text(with_log());
  const std::size_t logs = text.find("\nFrom the licence servers' logs:\n");
  ASSERT_NE(logs, std::string::npos) << text;
  // Compares from the heading to the end of the text, so nothing may follow the hour grid. The
  // second feature has no log figures and gets no row, and an hour without refusals shows a dot
  // instead of 0.
  EXPECT_EQ(text.substr(logs),
            "\nFrom the licence servers' logs:\n"
            "SITE   LICENCE  FEATURE   TURNED AWAY  USERS  SESSIONS  MEDIAN  90 %   PEAK DEMAND  TURNED AWAY MOST "
            "(TIMES)\n"
            "north  cad      SOLVER 1  7            2      120       45 min  5.5 h  22           bob 4, carol 3\n"
            "\n"
            "TURNED AWAY  00  01  02  03  04  05  06  07  08  09  10  11  12  13  14  15  16  17  18  19  20  21  22  23\n"
            "Mon          .   .   .   .   .   .   .   .   .   5   1   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Tue          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Wed          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Thu          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Fri          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Sat          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .\n"
            "Sun          .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   1\n");
  EXPECT_NE(text.find("turned away 7 times by 2 users, most on Mondays 09-10: 2 more seats would have served the "
                      "worst 5 minutes"),
            std::string::npos);
  const auto json = nlohmann::json::parse(usage_json(with_log()));
  const auto& solver = json["features"][0];
  EXPECT_EQ(solver["turned_away"], 7);
  EXPECT_EQ(solver["users_turned_away"][0], (nlohmann::json{{"user", "bob"}, {"times", 4}}));
  EXPECT_EQ(solver["turned_away_by_hour"]["mon"][9], 5);
  EXPECT_EQ(solver["turned_away_by_hour"]["sun"][23], 1);
  EXPECT_EQ(solver["sessions"], (nlohmann::json{{"count", 120}, {"median_seconds", 2700}, {"p90_seconds", 19800}}));
  EXPECT_EQ(solver["peak_demand"], 22);
  EXPECT_EQ(solver["worst_5_minutes_end"], 1767225600 + 9 * 3600);
  // Null, not 0: a feature without a log must not read as one that turned nobody away.
  EXPECT_TRUE(json["features"][1]["turned_away"].is_null());
  const std::string csv = usage_csv(with_log());
  // The tail of the first feature's row: 7 refusals, 2 users, 120 sessions, then the lengths in
  // plain seconds and the worst window's end as a Unix time, 1767225600 + 32400 = 1767258000.
  EXPECT_NE(csv.find(",7,2,120,2700,19800,22,1767258000,bob:4 carol:3,Mondays 09-10\r\n"), std::string::npos) << csv;
  const std::string page = usage_html(with_log());
  EXPECT_NE(page.find("<section class=\"licence exhausted\">"), std::string::npos);
  // Nine empty cells stand for hours 00 to 08, then come 09 and 10. The class grades the shade:
  // the highest count, 5, gets n4 and a single refusal n1, while an hour without any has no class
  // and no digit.
  EXPECT_NE(page.find("<tr><th>Mon</th><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td>"
                      "</td><td class=\"n4\">5</td><td class=\"n1\">1</td><td></td>"),
            std::string::npos)
      << page;
  // A report with no log says nothing of logs.
  EXPECT_EQ(usage_text(report()).find("logs"), std::string::npos);
  // Looks for the attribute and not the bare word, so that a rule for the grid in the page's
  // inline style would not count as the grid itself.
  EXPECT_EQ(usage_html(report()).find("class=\"week\""), std::string::npos);
}

// Totals by a licence label: each value's features added up, those
// without the label last, in the table for people as in the CSV.
TEST(UsageOutput, TotalsByLabel) {
  UsageReport r = report();
  // A copy of the first feature, so whatever is not overridden below, such as its 0 hours queued,
  // counts twice in the total.
  FeatureUsage mesh = r.features[0];
  mesh.key = {"south", "mesh", "MESH", ""};
  mesh.issued_latest = 5;
  // Only this feature has usable seats and, below, denials, while only the other keeps a working
  // mean. A sum over some of the features would mislead, so all three totals must show "-".
  mesh.usable_latest = 4;
  mesh.mean = 2;
  mesh.working_mean.reset();
  mesh.hours_exhausted = 1.5;
  mesh.denials = 3;
  r.features.push_back(mesh);
  r.by = "cost_centre";
  // Keyed by site and licence, not by feature. The second feature's licence has no entry, which
  // puts it in the group without a label.
  r.groups = {{{"north", "cad"}, "4711"}, {{"south", "mesh"}, "4711"}};
  // Works from the features and groups as they stand now, so it has to come after both are filled.
  r.totals = group_totals(r.features, r.groups);
  const std::string text = usage_text(r);
  // For 4711 the seats are 20 + 5 = 25, the mean 5.04 + 2 = 7.04, shown as 7.0, and the hours full
  // 0 + 1.5. The group without a label has no known seats, so it shows "-" there and not 0.
  EXPECT_NE(std::string::npos,
            text.find("\nTotals by cost_centre (feature-hours full and queued, seats added up):\n"
                      "COST_CENTRE     LICENCES  FEATURES  ISSUED  USABLE  MEAN  WORK MEAN  HOURS FULL  "
                      "HOURS QUEUED  DENIALS  TURNED AWAY\n"
                      "4711            2         2         25      -       7.0   -          1.5         0.0           "
                      "-        -\n"
                      "no cost_centre  1         1         -       -       -     -          2.2         0.0           "
                      "-        -\n"))
      << text;
  const std::string table = usage_csv(r);
  const std::string header = table.substr(0, table.find("\r\n"));
  // The label's column is added after the fixed ones, so readers that go by position keep working
  // when --by is used.
  EXPECT_EQ(",cost_centre", header.substr(header.rfind(',')));
  // Total rows share the features' columns: "*" for licence and feature, "total" as the verdict
  // and the label's value last. The group without a label leaves that last cell empty instead of
  // using the words of the text table.
  EXPECT_NE(std::string::npos,
            table.find("\r\n,*,*,,25,,,,7.0,1.5,0.0,,,total,recording rules,,,,,,,,,,,,,4711\r\n"
                       ",*,*,,,,,,,2.2,0.0,,,total,recording rules,,,,,,,,,,,,,\r\n"))
      << table;
  const auto json = nlohmann::json::parse(usage_json(r));
  EXPECT_EQ("cost_centre", json["by"]);
  // JSON gives null for the missing label, so it can't be mistaken for a label whose value is "no
  // cost_centre".
  EXPECT_EQ(nullptr, json["totals"][1]["value"]);
  EXPECT_EQ(2U, json["totals"][0]["licences"]);
  EXPECT_EQ("4711", json["features"][2]["group"]);
  EXPECT_EQ(nullptr, json["features"][1]["group"]);
  // Without --by, nothing of it.
  EXPECT_EQ(std::string::npos, usage_text(report()).find("Totals"));
  EXPECT_FALSE(nlohmann::json::parse(usage_json(report())).contains("totals"));
}

// Working hours as the options write them; each of the rest refused.
TEST(UsageOutput, WorkingHoursOptions) {
  // The refusals cover hours that run past midnight, an empty span, a one-digit hour, an hour past
  // 24, trailing characters, a full day name, a range without its end and no day at all. Hour 24
  // is accepted as an end.
  static const struct {
    const char* hours;
    const char* days;
    const char* words;  // nullptr: refused
  } kCases[] = {
      {"08-18", "mon-fri", "08-18, Monday to Friday"},
      {"00-24", "mon-sun", "00-24, every day"},
      {"09-17", "sat-sun", "09-17, Saturday to Sunday"},
      {"22-24", "wed", "22-24, Wednesday"},
      {"18-08", "mon-fri", nullptr},
      {"08-08", "mon-fri", nullptr},
      {"8-18", "mon-fri", nullptr},
      {"08-25", "mon-fri", nullptr},
      {"08-18x", "mon-fri", nullptr},
      {"08-18", "monday", nullptr},
      {"08-18", "mon-", nullptr},
      {"08-18", "", nullptr},
  };
  for (const auto& k : kCases) {
    const auto hours = parse_working_hours(k.hours, k.days);
    EXPECT_EQ(k.words != nullptr, hours.has_value()) << k.hours << " " << k.days;
    // Both are tested because a mismatch has already been reported above; going on with only one
    // of them would dereference an empty optional or compare with a null pointer.
    if (hours && k.words) {
      EXPECT_EQ(k.words, working_hours_words(*hours)) << k.hours << " " << k.days;
    }
  }
}

// Data that covers less of the period than it asks for is said so; data
// that covers it, or all but a few minutes of it, is not.
TEST(UsageOutput, ShortDataIsSaid) {
  UsageReport r = report();
  // Ten minutes missing out of 90 days is far below both limits, a day and a twentieth (4.5 days),
  // so nothing is said.
  r.data_from = r.from + 600;
  r.data_to = r.to;
  EXPECT_EQ("", short_data_words(r));
  r.data_from = r.to - 15L * 86400;
  EXPECT_EQ("the store has values from 2026-03-17 00:00 to 2026-04-01 00:00 (15 days) of the 90 days asked for",
            short_data_words(r));
  EXPECT_NE(std::string::npos, usage_text(r).find("\nShort of the period: the store has values from 2026-03-17 "
                                                   "00:00 to 2026-04-01 00:00 (15 days) of the 90 days asked for.\n"));
  EXPECT_EQ(r.to - 15L * 86400, nlohmann::json::parse(usage_json(r))["data_from"]);
  // A short trial's span in the unit it reads best in.
  r.from = r.to - 86400;
  // The period is now one day and a twentieth of it is 72 minutes. The data lacks 23 hours 35
  // minutes, which is less than a day, so here it is the twentieth that makes the shortfall worth
  // saying.
  r.data_from = r.to - 25L * 60;
  EXPECT_EQ("the store has values from 2026-03-31 23:35 to 2026-04-01 00:00 (25 minutes) of the 1 day asked for",
            short_data_words(r));
  r.data_from = r.to - 90L * 60;
  EXPECT_NE(std::string::npos, short_data_words(r).find("(1.5 hours)"));
  // With no start known there is no span to describe, even though data_to is still set.
  r.data_from.reset();
  EXPECT_EQ("", short_data_words(r));
}

TEST(UsageOutput, CsvQuotesAndDisarmsNames) {
  // Unlike the text table, the CSV keeps the pipe and the control character. A leading "=" gets an
  // apostrophe in front, a cell with a comma or quotes is enclosed with its quotes doubled, and
  // each row, the last included, ends in CR LF.
  EXPECT_EQ(usage_csv(report()),
            "site,licence,feature,version,issued_latest,issued_most,peak,p95,mean,hours_exhausted,hours_queued,"
            "denials,top_holders,verdict,source,working_mean,usable_latest,usable_most,turned_away,users_turned_away,sessions,session_median_seconds,"
            "session_p90_seconds,peak_demand,worst_5_minutes_end,turned_away_most,busiest_hours\r\n"
            "north,cad,SOLVER,1,20,20,11,8,5.0,0.0,0.0,,alice:4320.0 carol:3250.7 bob:520.0 d:1.0 e:1.0,"
            "peak 11 of 20: 9 seats never used,recording rules,9.3,,,,,,,,,,,\r\n"
            ",'=cmd|' /C calc'!A0,\"A,\"\"B\"\"\x01\",,,,3,,,2.2,0.0,,,peak 3; seats issued not known,recording "
            "rules,,,,,,,,,,,,\r\n");
}

// A spreadsheet may run a cell that starts with one of these characters as a formula; the
// apostrophe makes it text. Only the first character counts, so "a=1" stays as it is. The carriage
// return also needs enclosing quotes, which go outside the apostrophe, while the tab does not.
TEST(UsageOutput, CsvDisarmsEveryFormulaStart) {
  // The name as licence, then as holder (whose cell adds its seat-hours).
  static const struct {
    const char* name;
    const char* licence_cell;
    const char* holders_cell;
  } kCases[] = {
      {"=1+1", "'=1+1", "'=1+1:2.0"},
      {"+1+1", "'+1+1", "'+1+1:2.0"},
      {"-1+1", "'-1+1", "'-1+1:2.0"},
      {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1):2.0"},
      {"\t=1+1", "'\t=1+1", "'\t=1+1:2.0"},
      {"\r=1+1", "\"'\r=1+1\"", "\"'\r=1+1:2.0\""},
      {"a=1", "a=1", "a=1:2.0"},
  };
  for (const auto& c : kCases) {
    UsageReport r = report();
    // Leaves the one feature, so the whole output is the header and a single row that can be
    // compared in full.
    r.features.resize(1);
    r.features[0].key.licence = c.name;
    r.features[0].holders = {{c.name, 2}};
    EXPECT_EQ(usage_csv(r), std::string("site,licence,feature,version,issued_latest,issued_most,peak,p95,mean,"
                                        "hours_exhausted,hours_queued,denials,top_holders,verdict,source,"
                                        "working_mean,usable_latest,usable_most,turned_away,users_turned_away,sessions,session_median_seconds,"
            "session_p90_seconds,peak_demand,worst_5_minutes_end,turned_away_most,busiest_hours\r\n"
                                        "north,") +
                                c.licence_cell + ",SOLVER,1,20,20,11,8,5.0,0.0,0.0,," + c.holders_cell +
                                ",peak 11 of 20: 9 seats never used,recording rules,9.3,,,,,,,,,,,\r\n")
        << c.name;
  }
}

TEST(UsageOutput, JsonKeepsEveryFigure) {
  const auto json = nlohmann::json::parse(usage_json(report()));
  EXPECT_EQ(json["source"], "recording rules");
  EXPECT_EQ(json["from"], 1767225600);
  const auto& solver = json["features"][0];
  // Compared as exact doubles: the figure has to survive writing and parsing without being rounded
  // to the one decimal of the text and CSV.
  EXPECT_EQ(solver["mean"], 5.04);
  EXPECT_EQ(solver["working_mean"], 9.26);
  EXPECT_EQ(json["working_hours"], "08-18, Monday to Friday");
  // The cut to the top holders applies to JSON too, so five of the six are written.
  EXPECT_EQ(solver["top_holders"].size(), kTopHolders);
  EXPECT_EQ(solver["top_holders"][1], (nlohmann::json{{"user", "carol"}, {"seat_hours", 3250.66}}));
  EXPECT_EQ(solver["days"][1], (nlohmann::json{{"day", "2026-01-02"}, {"peak", 11}, {"issued", 20}}));
  EXPECT_TRUE(json["features"][1]["issued_latest"].is_null());
  // The control character has to be escaped in the JSON, and parsing brings back the original name
  // unchanged.
  EXPECT_EQ(json["features"][1]["feature"], "A,\"B\"\x01");
}

TEST(UsageOutput, PageEscapesNamesAndAllowsOnlyItsStyle) {
  UsageReport r = report();
  // Markup in a feature name and a holder name, the two places where outside text enters the page
  // here.
  r.features[1].key.feature = "<script>x</script>";
  r.features[1].holders = {{"<script>y</script>", 3}};
  const std::string page = usage_html(r);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("Top holders, in seat-hours: &lt;script&gt;y&lt;/script&gt; 3.0</p>"), std::string::npos);
  // The page's policy forbids everything but the one style whose hash it names. Only the start of
  // the hash source is checked, since the digest changes with each edit of the style.
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'sha256-"), std::string::npos);
  EXPECT_NE(page.find("<section class=\"licence good\"><h2><span class=\"name\">north / cad / SOLVER 1</span> <span "
                      "class=\"verdict\">peak 11 of 20: 9 seats never used</span></h2>"),
            std::string::npos);
  // Bars to the day's peak of the most seen (11 of 20 issued): 11/20 of
  // the 120 points of height.
  EXPECT_NE(page.find("<rect x=\"315.0\" y=\"64.0\" width=\"274.0\" height=\"66.0\" fill=\"#2a5db0\"><title>2026-01-02: "
                      "peak 11</title></rect>"),
            std::string::npos);
  // The issued line is a step with two points a day, at its left and right edges, hence 315.0
  // twice. Both days have 20 of at most 20 seats, so it stays at the top of the plot, y 10.
  EXPECT_NE(page.find("<polyline points=\"40.0,10.0 315.0,10.0 315.0,10.0 590.0,10.0\""), std::string::npos);
}

TEST(UsageOutput, ProgressSaysHowFarAndHowLong) {
  // The time left assumes a steady pace: 10 s for 45 % leaves 10 * 0.55 / 0.45, about 12 s.
  EXPECT_EQ("45 % of the period read, 12 s left", progress_words(0.45, 10));
  EXPECT_EQ("3 % of the period read", progress_words(0.03, 0.5));  // too soon to say
  // A share above 1 is held at 100 %, and no time left is given, where the same sum would turn
  // negative.
  EXPECT_EQ("100 % of the period read", progress_words(1.2, 30));
}

}  // namespace
