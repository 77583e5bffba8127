#ifndef SEATWATCH_LOG_SERIES_H_
#define SEATWATCH_LOG_SERIES_H_

// A log's counters as time series, for a store to take a site's past
// whole: OpenMetrics with a timestamp on each sample, which promtool's
// backfill and VictoriaMetrics' import both read. A sample is written
// whenever a series' value changes, at most one per series per minute
// (its value at that minute's last change), so that years of a busy log
// stay a few samples a series an hour. A series that does not change is
// written again at each midnight (UTC), and the seats held at each hour:
// a store looks back only so far for a series' value, and a question
// about a quiet month must still find what the counters stood at.
// Samples wait in a file of their own per family while the log is read:
// memory follows the series, not the log's length.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rules/log_reading.h"

class LogTimeSeries {
 public:
  explicit LogTimeSeries(std::string licence);
  ~LogTimeSeries();
  LogTimeSeries(const LogTimeSeries&) = delete;
  LogTimeSeries& operator=(const LogTimeSeries&) = delete;

  // False when no scratch file could be made (then nothing is kept).
  bool ready() const { return ready_; }

  // A LogReader's observer: the figures of `feature` (or of the log, for
  // LogReader::kNoFeature) as they stand after an event at `at`.
  void observe(const LogFigures& figures, std::size_t feature, std::int64_t at, const std::string& user);

  // Every family whole, in order, ending with "# EOF", to `out`; each
  // timestamp through `retime` (a year-less log's times move at its end).
  // False, with why in `error`, when it cannot be written.
  bool write(std::FILE* out, const std::function<std::int64_t(std::int64_t)>& retime, std::string& error);

 private:
  struct Series {
    std::size_t family = 0;
    std::string lines;    // the sample's lines, the timestamp left to add
    std::int64_t at = 0;  // of the value waiting
    bool waiting = false;
    std::string written;  // the value last written
    std::int64_t written_at = 0;  // and when
    std::int64_t last = INT64_MIN;
  };
  void set(const std::string& key, std::size_t family, std::string lines, std::int64_t at);
  void put(Series& s);
  // Writes the value last written again at each of the series' marks
  // (midnights, or hours) after it and before the minute of `until`.
  void keep_alive(Series& s, std::int64_t until);
  void emit(std::size_t family, const std::string& lines, std::int64_t at);

  // What a feature's series were last given, so that only those an event
  // changed are built again.
  struct Seen {
    std::string labels;
    std::uint64_t values[6] = {};  // checkouts, checkins, denials, queued, held, sessions
    bool any = false;
  };

  std::string licence_;
  std::vector<Seen> seen_;  // by feature
  bool ready_ = true;
  std::vector<std::FILE*> files_;  // one per family
  std::map<std::string, Series> series_;
  std::int64_t end_ = INT64_MIN;  // the latest event's time
};

#endif  // SEATWATCH_LOG_SERIES_H_
