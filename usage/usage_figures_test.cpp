#include "usage/usage_figures.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "usage/prometheus_api.h"
#include "usage/usage_output.h"

namespace {

// Drops whitespace so that two expressions compare equal however each is broken into lines. The
// lambda takes an unsigned char because `isspace` is undefined for negative values.
std::string squeezed(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return text;
}

// What the program evaluates where the recording rules did not run must be
// what they record: the two sources give one answer.
TEST(UsageFigures, EvaluatesWhatTheRecordingRulesRecord) {
  const YAML::Node rules = YAML::LoadFile(SEATWATCH_SOURCE_DIR "/docs/seatwatch.recording.yml");
  // Record name to expression, from every group; a name recorded twice would keep its last
  // expression.
  std::map<std::string, std::string> recorded;
  for (const auto& group : rules["groups"])
    for (const auto& rule : group["rules"]) recorded[rule["record"].as<std::string>()] = rule["expr"].as<std::string>();
  for (const QuantityRule& rule : kQuantityRules) {
    // Looked up with `count` first, since `[]` below would insert an empty expression for a
    // missing name.
    ASSERT_EQ(recorded.count(rule.record), 1U) << rule.record;
    EXPECT_EQ(squeezed(recorded[rule.record]), squeezed(rule.expr)) << rule.record;
  }
}

Labels feature(const char* name) { return {{"site", "north"}, {"licence", "cad"}, {"feature", name}}; }

// A sample's time is the end of its window: `from` moves on before each value, so the first one is
// stamped `from` + 300.
std::vector<StoreSample> windows(std::int64_t from, std::initializer_list<double> values) {
  std::vector<StoreSample> samples;
  for (const double value : values) samples.push_back({from += kWindowSeconds, value});
  return samples;
}

TEST(UsageFigures, FiguresFromFiveMinuteValues) {
  setenv("TZ", "UTC", 1);
  tzset();
  UsageTally tally;
  // 2026-01-01 23:45 to 2026-01-02 00:20: seven windows, the third ending
  // at midnight and so the first day's.
  const std::int64_t from = 1767311100;
  const Labels solver = feature("SOLVER");
  tally.add(Quantity::kUsedPeak, solver, windows(from, {3, 9, 4, 4, 20, 2, 4}));
  // Values from a second chunk of the period come later.
  tally.add(Quantity::kUsedMean, solver, windows(from, {2, 5, 3}));
  tally.add(Quantity::kUsedMean, solver, windows(from + 900, {3, 10, 1, 4}));
  tally.add(Quantity::kIssued, solver, windows(from, {20, 20, 20, 25, 25, 25, 22}));
  tally.add(Quantity::kExhausted, solver, windows(from, {0, 0, 0, 0, 270, 0, 0}));
  // Two hours at full, a day later.
  tally.add(Quantity::kExhausted, solver,
            windows(from + 86400, {300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300,
                                   300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300}));
  tally.add(Quantity::kQueued, solver, windows(from, {0, 60}));
  // A count since the server started: 4 more, then a restart and 2.
  tally.add(Quantity::kDenied, solver, windows(from, {10, 12, 14, 1, 2}));
  Labels alice = solver, bob = solver, carol = solver;
  alice["user"] = "alice";
  bob["user"] = "bob";
  carol["user"] = "carol";
  tally.add(Quantity::kHolders, bob, windows(from, {1800, 1800}));
  tally.add(Quantity::kHolders, alice, windows(from, {3600}));
  tally.add(Quantity::kHolders, carol, windows(from, {0}));
  // Under 1 % of the 7,272 seat-seconds: left out.
  Labels dave = solver;
  dave["user"] = "dave";
  tally.add(Quantity::kHolders, dave, windows(from, {72}));
  // NaN from a division by no scrapes is no value.
  tally.add(Quantity::kUsedPeak, feature("MESH"), windows(from, {std::nan(""), 2}));

  const std::vector<FeatureUsage> features = tally.features();
  ASSERT_EQ(features.size(), 2U);
  const FeatureUsage& mesh = features[0];
  EXPECT_EQ(mesh.key.feature, "MESH");
  EXPECT_EQ(mesh.peak, 2);
  EXPECT_EQ(mesh.issued_most, std::nullopt);
  EXPECT_EQ(verdict(mesh), "peak 2; seats issued not known");
  const FeatureUsage& s = features[1];
  EXPECT_EQ(s.issued_latest, 22);
  EXPECT_EQ(s.issued_most, 25);
  EXPECT_EQ(s.peak, 20);
  EXPECT_EQ(s.p95, 20);  // the 7th of 7: nearest rank
  EXPECT_DOUBLE_EQ(*s.mean, 4);
  EXPECT_DOUBLE_EQ(s.hours_exhausted, 2.075);
  EXPECT_DOUBLE_EQ(s.hours_queued, 1.0 / 60);
  EXPECT_EQ(s.denials, 6);
  ASSERT_EQ(s.holders.size(), 2U);  // carol held nothing, dave next to nothing
  EXPECT_EQ(s.holders[0].user, "alice");  // a tie: by name
  EXPECT_EQ(s.holders[1].user, "bob");
  EXPECT_DOUBLE_EQ(s.holders[1].seat_hours, 1);
  ASSERT_EQ(s.days.size(), 2U);
  EXPECT_EQ(s.days[0].day, "2026-01-01");
  EXPECT_EQ(s.days[0].peak, 9);
  EXPECT_EQ(s.days[0].issued, 20);
  EXPECT_EQ(s.days[1].day, "2026-01-02");
  EXPECT_EQ(s.days[1].peak, 20);
  EXPECT_EQ(s.days[1].issued, 25);
  EXPECT_EQ(verdict(s), "all seats in use for 2 h: short of seats");
}

Labels with(Labels labels, const char* name, const char* value) {
  labels[name] = value;
  return labels;
}

// A log's counts, read in two passes as the program reads them: how far
// each rose within the period (where it stood before the period says
// nothing; a restart starts it again), the hour of the week each rise
// fell in, the users refused, the seats in use in the same 5 minutes,
// and the sessions' lengths from the histogram's buckets.
TEST(UsageFigures, FiguresFromALogsCounts) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::int64_t from = 1767603600;  // Monday 2026-01-05 09:00
  const Labels cad = feature("CAD");
  UsageTally refusals({}, from);
  refusals.add(Quantity::kTurnedAway, cad, windows(from - 600, {5, 5, 7, 7, 1, 3}));
  refusals.add(Quantity::kUserTurnedAway, with(cad, "user", "bob"), windows(from - 300, {1, 2}));
  // No value before the period: the series began in it.
  refusals.add(Quantity::kUserTurnedAway, with(cad, "user", "carol"), {{from + 300, 1}, {from + 1200, 3}});
  refusals.add(Quantity::kUserTurnedAway, with(cad, "user", "dave"), windows(from - 600, {4}));

  UsageTally rest({}, from);
  rest.expect_demand(refusals);
  rest.add(Quantity::kUsedPeak, cad, {{from + 300, 4}, {from + 600, 6}, {from + 1200, 6}});
  rest.add(Quantity::kLogHeld, cad, {{from + 300, 5}, {from + 1200, 6}});
  rest.add(Quantity::kIssued, cad, windows(from, {6, 6, 6, 6}));
  rest.add(Quantity::kSessionBuckets, with(cad, "le", "60"), windows(from - 300, {2, 4}));
  rest.add(Quantity::kSessionBuckets, with(cad, "le", "3600"), windows(from - 300, {2, 10}));
  rest.add(Quantity::kSessionBuckets, with(cad, "le", "+Inf"), windows(from - 300, {3, 13}));
  // A licence watched only through its log.
  rest.add(Quantity::kLogHeld, feature("VIEW"), windows(from, {1, 3, 2}));
  refusals.merge(rest);

  const std::vector<FeatureUsage> features = refusals.features();
  ASSERT_EQ(features.size(), 2U);
  const FeatureUsage& c = features[0];
  EXPECT_EQ(c.turned_away, 5);  // 2, then 1 after the restart, then 2
  ASSERT_EQ(c.users_turned_away.size(), 2U);  // dave was refused before the period only
  EXPECT_EQ(c.users_turned_away[0], std::make_pair(std::string("carol"), 3.0));
  EXPECT_EQ(c.users_turned_away[1], std::make_pair(std::string("bob"), 1.0));
  EXPECT_EQ(c.week[1 * 24 + 9], 5);
  EXPECT_EQ(busiest_hours(c.week), "Mondays 09-10");
  // 09:00-09:05: 5 seats held by the log (4 by the report) and 2 users
  // refused; 09:15-09:20, 6 and 1 again: the first is the worst.
  EXPECT_EQ(c.peak_demand, 7);
  EXPECT_EQ(c.worst_end, from + 300);
  EXPECT_EQ(c.peak, 6);
  EXPECT_FALSE(c.peak_from_log);
  ASSERT_TRUE(c.sessions);
  EXPECT_EQ(c.sessions->count, 10);
  EXPECT_DOUBLE_EQ(c.sessions->median, 60 + 3540.0 * 3 / 6);  // the 5th of 10, 3 into the 6 of 60-3600 s
  EXPECT_EQ(c.sessions->p90, 3600);  // past the last bound that has any
  EXPECT_EQ(verdict(c), "turned away 5 times by 2 users, most on Mondays 09-10: 1 more seat would have served "
                        "the worst 5 minutes");
  const FeatureUsage& v = features[1];
  EXPECT_TRUE(v.peak_from_log);
  EXPECT_EQ(v.peak, 3);
  ASSERT_EQ(v.days.size(), 1U);
  EXPECT_EQ(v.days[0].peak, 3);
  EXPECT_FALSE(v.turned_away);
  EXPECT_EQ(verdict(v), "peak 3; seats issued not known");
}

TEST(UsageFigures, BusiestHours) {
  const struct {
    std::vector<std::pair<int, double>> hours;  // hour of the week, Sunday 00 first: refusals
    const char* words;
  } cases[] = {
      {{}, ""},
      {{{24 + 9, 4}, {24 + 10, 2}, {24 + 11, 1}, {24 + 8, 1}}, "Mondays 09-11"},
      {{{23, 3}, {22, 1}}, "Sundays 23-24"},
      // A tie: the first in the week.
      {{{2 * 24 + 14, 2}, {5 * 24 + 14, 2}}, "Tuesdays 14-15"},
  };
  for (const auto& c : cases) {
    double week[7 * 24] = {};
    for (const auto& [hour, n] : c.hours) week[hour] = n;
    EXPECT_EQ(busiest_hours(week), c.words);
  }
}

// Values a store may hold that no licence can have are left out and
// counted, never shown as figures; the tally keeps no more than its
// bounds, whatever the store answers.
// The working hours are those of the clock on the wall, summer time or
// not: 08 to 09 on the Sunday summer time begins in Berlin is 06:00 to
// 07:00 UTC, an hour sooner than the day's start and 8 hours would say.
TEST(UsageFigures, WorkingHoursFollowTheLocalClock) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const std::int64_t day = 1774738800;  // 2026-03-29 00:00 CET, 2026-03-28 23:00 UTC
  const std::int64_t six = 1774764000;  // 2026-03-29 06:00 UTC
  std::vector<StoreSample> samples;
  for (std::int64_t end = day + kWindowSeconds; end <= day + 23L * 3600; end += kWindowSeconds)
    samples.push_back({end, end > six && end <= six + 3600 ? 10.0 : 0.0});
  UsageTally tally(*parse_working_hours("08-09", "sun"));
  Labels solver{{"licence", "cad"}, {"feature", "SOLVER"}};
  tally.add(Quantity::kUsedMean, solver, samples);
  const std::vector<FeatureUsage> features = tally.features();
  ASSERT_EQ(features.size(), 1U);
  EXPECT_DOUBLE_EQ(*features[0].working_mean, 10);
  EXPECT_DOUBLE_EQ(*features[0].mean, 10.0 * 12 / static_cast<double>(samples.size()));
  // A day off has no working hours, and no mean over them.
  UsageTally weekdays;
  weekdays.add(Quantity::kUsedMean, solver, samples);
  EXPECT_FALSE(weekdays.features()[0].working_mean);
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(UsageFigures, ValuesThatCannotBeAreLeftOut) {
  UsageTally tally;
  const Labels solver = feature("SOLVER");
  const double nan = std::nan("");
  tally.add(Quantity::kUsedPeak, solver, windows(1767311100, {3, 1e308, -1, nan, 1e7, 1e7 + 1}));
  tally.add(Quantity::kIssued, solver, windows(1767311100, {20, std::numeric_limits<double>::infinity()}));
  tally.add(Quantity::kExhausted, solver, windows(1767311100, {300, 400, 1e308}));
  tally.add(Quantity::kDenied, solver, windows(1767311100, {5, -3}));
  EXPECT_EQ(8, tally.left_out());
  const auto features = tally.features();
  ASSERT_EQ(1U, features.size());
  EXPECT_EQ(1e7, features[0].peak.value_or(0));
  EXPECT_EQ(20, features[0].issued_most.value_or(0));
  EXPECT_NEAR(300.0 / 3600, features[0].hours_exhausted, 1e-9);
  EXPECT_FALSE(tally.overflowed());
  UsageTally many;
  for (std::size_t i = 0; i <= kMostFeatures; ++i)
    many.add(Quantity::kUsedPeak, feature(("F" + std::to_string(i)).c_str()), windows(1767311100, {1}));
  EXPECT_TRUE(many.overflowed());
  EXPECT_EQ(kMostFeatures, many.features().size());
}

// The API's path joins the store URL's own path, before its query; what
// is shown of a URL carries neither credentials nor query values.
TEST(UsageFigures, StoreUrls) {
  static const struct {
    const char* store;
    const char* asked;
    const char* shown;
  } kCases[] = {
      {"http://127.0.0.1:9090", "http://127.0.0.1:9090/api/v1/query", "http://127.0.0.1:9090"},
      {"http://127.0.0.1:9090/", "http://127.0.0.1:9090/api/v1/query", "http://127.0.0.1:9090/"},
      {"https://vm.example:8427/select/0/prometheus/", "https://vm.example:8427/select/0/prometheus/api/v1/query",
       "https://vm.example:8427/select/0/prometheus/"},
      {"http://admin:s3cret@store:9090/prom?token=abc&x=1", "http://admin:s3cret@store:9090/prom/api/v1/query?token=abc&x=1",
       "http://store:9090/prom"},
      {"http://store:9090#frag", "http://store:9090/api/v1/query", "http://store:9090"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.asked, api_url(c.store, "/api/v1/query")) << c.store;
    EXPECT_EQ(c.shown, shown_url(c.store)) << c.store;
  }
  EXPECT_EQ("(an address that is not a URL)", shown_url("ht tp://admin:pw@x"));
}

TEST(UsageFigures, NinetyFifthPercentileIsASeatCountSeen) {
  UsageTally tally;
  std::vector<StoreSample> samples;
  // 90 windows of 3 and ten of 12; with the single 40 below, ranks 1 to 90 are 3, 91 to 100 are 12
  // and 101 is 40.
  for (int i = 1; i <= 100; ++i) samples.push_back({i * kWindowSeconds, static_cast<double>(i % 10 == 0 ? 12 : 3)});
  samples.push_back({101 * kWindowSeconds, 40});
  tally.add(Quantity::kUsedPeak, feature("X"), samples);
  // 101 windows: the 96th is the first past 95 %.
  EXPECT_EQ(tally.features()[0].p95, 12);
}

TEST(UsageFigures, Verdicts) {
  struct Case {
    std::optional<double> peak, issued;
    double hours_full;
    const char* words;
    std::optional<double> usable = std::nullopt;
  };
  const Case cases[] = {
      {11, 20, 0, "peak 11 of 20: 9 seats never used"},
      {19, 20, 0.4, "peak 19 of 20: 1 seat never used"},
      {20, 20, 41.4, "all seats in use for 41 h: short of seats"},
      {20, 20, 0.4, "peak 20 of 20, all in use for under an hour"},
      {20, 20, 0, "peak 20 of 20"},
      {7.5, 20, 0, "peak 7.5 of 20: 12.5 seats never used"},
      {3, std::nullopt, 0, "peak 3; seats issued not known"},
      {std::nullopt, 20, 0, "no seats in use were recorded in the period"},
      // Six of ten ended before the period: the four left were all used.
      {4, 10, 0, "peak 4 of 4", 4},
  };
  for (const Case& c : cases) {
    FeatureUsage usage;
    usage.peak = c.peak;
    usage.issued_most = c.issued;
    usage.usable_most = c.usable;
    usage.hours_exhausted = c.hours_full;
    EXPECT_EQ(verdict(usage), c.words);
  }
}

TEST(UsageFigures, Times) {
  // A zone with summer time, so that the offset must come from the date: one hour ahead of UTC in
  // January, two in July.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(parse_when("2026-01-01"), 1767222000);  // local midnight
  EXPECT_EQ(parse_when("2026-07-01T12:30"), 1782901800);  // summer time
  EXPECT_EQ(parse_when("2026-01-01T00:00Z"), 1767225600);
  // An offset is taken off the clock time: 05:30 at +05:30 is midnight UTC, as is 19:00 at -05:00
  // the evening before.
  EXPECT_EQ(parse_when("2026-01-01T05:30:00+05:30"), 1767225600);
  EXPECT_EQ(parse_when("2025-12-31T19:00:00-05:00"), 1767225600);
  EXPECT_EQ(parse_when("@1767225600"), 1767225600);
  EXPECT_EQ(local_time(1767225600), "2026-01-01 01:00");
  // Dates must exist and fields have their full width; hour 24, a space for the T and trailing
  // text are refused.
  for (const char* bad : {"", "2026", "2026-02-30", "2026-13-01", "2026-1-01", "2026-01-01 00:00", "2026-01-01T24:00",
                          "2026-01-01T00:00+5", "2026-01-01Tnoon", "@", "@-5", "@12x", "yesterday"})
    EXPECT_EQ(parse_when(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_span("90d"), 90 * 86400);
  EXPECT_EQ(parse_span("2w"), 14 * 86400);
  EXPECT_EQ(parse_span("30s"), 30);
  // Zero is no span. The last one would fit in 64 bits as seconds, so a lower limit refuses it.
  for (const char* bad : {"", "d", "0d", "-1d", "1y", "1.5d", "99999999d"}) EXPECT_EQ(parse_span(bad), std::nullopt) << bad;
  // Back to UTC, for tests that run later in the same process.
  setenv("TZ", "UTC", 1);
  tzset();
}

struct Answer {
  const char* body;
  long status;
  // Compared as a prefix, so the JSON case can stop before the byte number, which depends on the
  // parser.
  const char* error;  // empty: read
};

// Answers a store may give: what is read, and what is refused and how.
TEST(UsageFigures, ReadsTheQueryApisAnswers) {
  const Answer answers[] = {
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"licence":"a","feature":"X"},)"
       R"("values":[[1767225900,"3"],[1767226200.5,"NaN"],[1767226500,"+Inf"]]},{"metric":{},"values":[]}]},)"
       R"("warnings":["partial"]})",
       200, ""},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"1"},"value":[5,"1e3"]}]}})", 200,
       ""},
      {R"({"status":"error","errorType":"bad_data","error":"1:5: parse error"})", 400,
       "the store refused the query (HTTP 400): bad_data: 1:5: parse error"},
      {R"({"status":"error","errorType":"timeout","error":"query timed out"})", 0,
       "the store refused the query: timeout: query timed out"},
      {"<html><body>Bad Gateway</body></html>\n", 502,
       "the store answered HTTP 502: <html><body>Bad Gateway</body></html>"},
      {"", 404, "the store answered HTTP 404"},
      {"{\"status\":\"success\",\"data\":", 200, "the answer is not the query API's: not JSON at byte "},
      {R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})", 200,
       "the answer is not the query API's: result type 'scalar'"},
      {R"({"data":{"resultType":"vector","result":[]}})", 200,
       "the answer is not the query API's: no \"status\": \"success\""},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[5,"many"]}]}})", 200,
       "the answer is not the query API's: a sample's value 'many' is not a number"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":["5"]}]}})", 200,
       "the answer is not the query API's: a sample is not a time and a value"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[8e124,"5"]}]}})", 200,
       "the answer is not the query API's: a sample's time is out of range"},
  };
  for (const Answer& answer : answers) {
    std::vector<std::pair<Labels, std::vector<StoreSample>>> series;
    const std::string why = read_answer(answer.body, answer.status, [&](const Labels& l, const std::vector<StoreSample>& s) {
      series.emplace_back(l, s);
    });
    EXPECT_EQ(why.substr(0, std::string(answer.error).size()), answer.error) << answer.body;
    // A refused answer must not hand over a single series, not even those ahead of the bad sample.
    if (*answer.error) {
      EXPECT_TRUE(series.empty()) << answer.body;
    }
  }
  // The first answer is read again, this time to check what it hands over.
  std::vector<std::pair<Labels, std::vector<StoreSample>>> series;
  ASSERT_EQ(read_answer(answers[0].body, 200,
                        [&](const Labels& l, const std::vector<StoreSample>& s) { series.emplace_back(l, s); }),
            "");
  ASSERT_EQ(series.size(), 2U);
  EXPECT_EQ(series[0].first, (Labels{{"licence", "a"}, {"feature", "X"}}));
  ASSERT_EQ(series[0].second.size(), 3U);
  // The store gave 1767226200.5; the fraction of a second is dropped.
  EXPECT_EQ(series[0].second[1].time, 1767226200);
  // NaN and infinity pass through the reader as they are, so leaving them out is up to whoever
  // takes the samples.
  EXPECT_TRUE(std::isnan(series[0].second[1].value));
  EXPECT_TRUE(std::isinf(series[0].second[2].value));
  // A series without values is still handed over, with an empty list.
  EXPECT_TRUE(series[1].second.empty());
}

}  // namespace
