/*
 * Checks the complete text that a short log of three events produces, from the family headers to
 * the closing line. The test changes one LogFigures object step by step and passes it to observe()
 * after each step, as a log reader would, then compares the output as a single string. That fixes
 * the order of families, the choice of timestamps and the repeated samples all at once.
 */
#include "formats/log_series.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Collects the output through a temporary file, because write() needs a stdio stream. The retime
// function returns its argument, so the expected timestamps are the observed ones.
std::string written(LogTimeSeries& series) {
  std::FILE* out = std::tmpfile();
  std::string error;
  EXPECT_TRUE(series.write(out, [](std::int64_t at) { return at; }, error)) << error;
  // The stream was just written to, so it has to be repositioned before it is read.
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  return text;
}

// A quiet series is written again at each midnight, and the seats held at
// each hour, so that a store's look back finds them; a change in the same
// minute as a mark is one sample, not two.
TEST(LogTimeSeries, QuietSeriesAreWrittenAgainAtTheirMarks) {
  const std::int64_t day = 1767225600;  // a midnight
  LogFigures figures;
  // The feature gets no version, so its labels carry just the licence and the name.
  figures.features.push_back({});
  LogFeature& f = figures.features[0];
  f.feature = "CAD";
  LogTimeSeries series("site");
  f.checkouts = 1;
  f.held = 1;
  // The first event starts all six of the feature's series, including those still at zero. No user
  // is passed, so there is no series by user yet.
  series.observe(figures, 0, day + 22L * 3600 + 1800, "");  // 22:30
  f.checkins = 1;
  f.held = 0;
  f.sessions = 1;
  // The session ran from 22:30 to 00:00, which is 5400 seconds: above the bound of 3600 and below
  // 14400, the fifth bound, hence index 4.
  f.buckets[4] = 1;
  f.session_seconds = 5400;
  // Ten seconds after midnight lies in the same minute as the daily and hourly mark. The series
  // that change here get one sample at 00:00:10 and none at 00:00:00.
  series.observe(figures, 0, day + 86400 + 10, "");  // 00:00:10: the mark's minute
  f.denials = 1;
  f.user_denials["bob"] = 1;
  // Just the denials change, and bob's own series begins. This is also the latest event, so the
  // hourly marks stop at 02:00: the one at 03:00 falls in the minute where filling ends.
  series.observe(figures, 0, day + 86400 + 3L * 3600, "bob");  // 03:00
  // The expected times, named by role: `at` is the first event, `hour` is 23:00, `next` the
  // check-in, `one` to `three` the hours after midnight.
  const std::string at = std::to_string(day + 22L * 3600 + 1800), hour = std::to_string(day + 23L * 3600),
                    next = std::to_string(day + 86400 + 10), one = std::to_string(day + 86400 + 3600),
                    two = std::to_string(day + 86400 + 7200), midnight = std::to_string(day + 86400), three = std::to_string(day + 86400 + 3L * 3600);
  const std::string labels = "{licence=\"site\",feature=\"CAD\"}";
  const std::string le = "seatwatch_feature_session_duration_seconds_bucket{licence=\"site\",feature=\"CAD\",le=\"";
  // The first event writes the whole histogram at zero, and the check-in writes it again with the
  // session. It gets no midnight repeat, as its second sample already falls in that minute.
  std::string histogram;
  for (const char* bound : {"60", "300", "900", "3600", "14400", "28800", "86400", "604800", "+Inf"})
    histogram += le + bound + "\"} 0 " + at + "\n";
  histogram += "seatwatch_feature_session_duration_seconds_sum" + labels + " 0 " + at + "\n";
  histogram += "seatwatch_feature_session_duration_seconds_count" + labels + " 0 " + at + "\n";
  std::string closed;
  // Counts the bounds: the first four stay at 0, and from the fifth to "+Inf" the cumulative value
  // is 1.
  int b = 0;
  for (const char* bound : {"60", "300", "900", "3600", "14400", "28800", "86400", "604800", "+Inf"})
    closed += le + bound + "\"} " + (b++ >= 4 ? "1 " : "0 ") + next + "\n";
  closed += "seatwatch_feature_session_duration_seconds_sum" + labels + " 5400 " + next + "\n";
  closed += "seatwatch_feature_session_duration_seconds_count" + labels + " 1 " + next + "\n";
  // Checkouts and queued do not change after the first event, so they are repeated at midnight.
  // Denials get the same repeat of 0 before the 1 at 03:00. The seats held are repeated hourly,
  // with 1 at 23:00 and 0 at 01:00 and 02:00. The starts family was not observed, so it has no
  // header.
  EXPECT_EQ(
      "# HELP seatwatch_feature_checkouts Checkouts the licence's log records.\n"
      "# TYPE seatwatch_feature_checkouts counter\n"
      "seatwatch_feature_checkouts_total" + labels + " 1 " + at + "\n"
      "seatwatch_feature_checkouts_total" + labels + " 1 " + midnight + "\n"
      "# HELP seatwatch_feature_checkins Check-ins the licence's log records.\n"
      "# TYPE seatwatch_feature_checkins counter\n"
      "seatwatch_feature_checkins_total" + labels + " 0 " + at + "\n"
      "seatwatch_feature_checkins_total" + labels + " 1 " + next + "\n"
      "# HELP seatwatch_feature_denials Requests for seats the licence's log records as refused.\n"
      "# TYPE seatwatch_feature_denials counter\n"
      "seatwatch_feature_denials_total" + labels + " 0 " + at + "\n"
      "seatwatch_feature_denials_total" + labels + " 0 " + midnight + "\n"
      "seatwatch_feature_denials_total" + labels + " 1 " + three + "\n"
      "# HELP seatwatch_feature_user_denials Requests refused, by the user who made them, up to the format's "
      "max_series users.\n"
      "# TYPE seatwatch_feature_user_denials counter\n"
      "seatwatch_feature_user_denials_total{licence=\"site\",feature=\"CAD\",user=\"bob\"} 1 " + three + "\n"
      "# HELP seatwatch_feature_queued Requests the licence's log records as queued.\n"
      "# TYPE seatwatch_feature_queued counter\n"
      "seatwatch_feature_queued_total" + labels + " 0 " + at + "\n"
      "seatwatch_feature_queued_total" + labels + " 0 " + midnight + "\n"
      "# HELP seatwatch_feature_session_duration_seconds How long seats were held, from checkout to check-in (or "
      "the server's stop), for sessions the log timed at both ends.\n"
      "# TYPE seatwatch_feature_session_duration_seconds histogram\n" + histogram + closed +
      "# HELP seatwatch_feature_log_seats_used Seats held, rebuilt from the log's events.\n"
      "# TYPE seatwatch_feature_log_seats_used gauge\n"
      "seatwatch_feature_log_seats_used" + labels + " 1 " + at + "\n"
      "seatwatch_feature_log_seats_used" + labels + " 1 " + hour + "\n"
      "seatwatch_feature_log_seats_used" + labels + " 0 " + next + "\n"
      "seatwatch_feature_log_seats_used" + labels + " 0 " + one + "\n"
      "seatwatch_feature_log_seats_used" + labels + " 0 " + two + "\n"
      "# EOF\n",
      written(series));
}

}  // namespace
