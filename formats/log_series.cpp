/*
 * Turns the running figures of a log into timestamped OpenMetrics samples. observe() builds the
 * text of the series that changed and hands it to set(), which holds one waiting value per series;
 * put() writes that value to the family's scratch file once a later minute begins, and
 * keep_alive() repeats the last written value at the marks in between. write() must come after the
 * last event: it flushes what still waits, fills the marks up to the latest event and copies the
 * families to the output with their final timestamps.
 */
#include "formats/log_series.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/metrics.h"

namespace {

// Marks where each line's timestamp goes.
constexpr char kAt = '\x01';

}  // namespace

LogTimeSeries::LogTimeSeries(std::string licence) : licence_(std::move(licence)) {
  for (int f = 0; f < kLogFamilyCount; ++f) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) ready_ = false;
    // A null is stored too, so that the position in files_ stays equal to the family's index.
    files_.push_back(file);
  }
}

LogTimeSeries::~LogTimeSeries() {
  for (std::FILE* file : files_)
    if (file != nullptr) std::fclose(file);
}

void LogTimeSeries::emit(std::size_t family, const std::string& lines, std::int64_t at) {
  std::FILE* file = files_[family];
  if (file == nullptr) return;
  // Each line of the sample with the time in place of its mark.
  const std::string stamp = std::to_string(at);
  std::size_t from = 0;
  // A histogram sample has many lines and so many marks; each gets the same time.
  for (std::size_t mark = lines.find(kAt); mark != std::string::npos; mark = lines.find(kAt, from)) {
    std::fwrite(lines.data() + from, 1, mark - from, file);
    std::fwrite(stamp.data(), 1, stamp.size(), file);
    from = mark + 1;
  }
  std::fwrite(lines.data() + from, 1, lines.size() - from, file);
}

void LogTimeSeries::put(Series& s) {
  if (!s.waiting) return;
  s.waiting = false;
  // A value that changed and went back within one minute equals the last one written and adds no
  // sample.
  if (s.lines == s.written) return;
  s.written = s.lines;
  s.written_at = s.at;
  emit(s.family, s.lines, s.at);
}

void LogTimeSeries::keep_alive(Series& s, std::int64_t until) {
  if (s.written.empty()) return;
  const std::int64_t every = s.family == kLogSeatsUsed ? 3600 : 86400;
  // A log whose dates jump by decades is not filled in: a year of marks
  // at most, then the next ones.
  constexpr std::int64_t kMostMarks = 366L * 24;
  // The first mark strictly after the last write: for an hourly series written at 22:30 that is
  // 23:00, and for one written at 23:00 exactly it is midnight.
  std::int64_t mark = (s.written_at / every + 1) * every;
  // Over a gap that is too long, the oldest marks are dropped and those nearest to `until` kept.
  // For the hourly series, 8784 marks make 366 days.
  if ((until - mark) / every > kMostMarks) mark = (until / every - kMostMarks) * every;
  // Compares minutes, not seconds, so a mark in the same minute as `until` is left to the sample
  // due there: an event at 00:00:10 suppresses the midnight mark.
  for (; mark / 60 < until / 60; mark += every) {
    emit(s.family, s.written, mark);
    s.written_at = s.last = mark;
  }
}

void LogTimeSeries::set(const std::string& key, std::size_t family, std::string lines, std::int64_t at) {
  Series& s = series_[key];
  s.family = family;
  // A store takes a series' samples in time order: an event written out
  // of order counts at the series' last time.
  at = std::max(at, s.last);
  end_ = std::max(end_, at);
  // The old value has to be written before the marks are filled, since keep_alive() repeats what
  // was last written. Within the same minute neither step runs, and the new text simply replaces
  // the waiting one.
  if (s.waiting && at / 60 != s.at / 60) put(s);
  if (!s.waiting) keep_alive(s, at);
  s.lines = std::move(lines);
  s.at = s.last = at;
  s.waiting = true;
}

void LogTimeSeries::observe(const LogFigures& figures, std::size_t feature, std::int64_t at, const std::string& user) {
  const auto sample = [](const std::string& name, const std::string& labels, std::uint64_t value) {
    return name + "{" + labels + "} " + std::to_string(value) + " " + kAt + "\n";
  };
  // Events that belong to no feature update just the count of starts. Its key "s" cannot clash
  // with a feature's, which begins with a digit.
  if (feature == LogReader::kNoFeature) {
    const std::string labels = label_pair("licence", licence_);
    set("s", kLogStarts, sample(kLogFamilies[kLogStarts].name, labels, figures.starts), at);
    return;
  }
  const LogFeature& f = figures.features[feature];
  if (seen_.size() <= feature) seen_.resize(feature + 1);
  Seen& seen = seen_[feature];
  // The labels are built at a feature's first event and reused after that. That event also writes
  // all six series, zeros included, so each counter has a starting point.
  if (!seen.any) {
    seen.labels = label_pair("licence", licence_) + "," + label_pair("feature", f.feature);
    if (f.version) seen.labels += "," + label_pair("version", *f.version);
  }
  const std::string& labels = seen.labels;
  const std::uint64_t values[6] = {f.checkouts, f.checkins, f.denials, f.queued, f.held, f.sessions};
  const std::string key = std::to_string(feature) + ":";
  // The order must match the first five entries of `values`, as both are indexed by the same v.
  // The sixth, sessions, drives the histogram instead.
  static const LogFamilyIndex kFamilyOf[] = {kLogCheckouts, kLogCheckins, kLogDenials, kLogQueued, kLogSeatsUsed};
  for (int v = 0; v < 5; ++v)
    if (!seen.any || values[v] != seen.values[v])
      set(key + static_cast<char>('a' + v), kFamilyOf[v], sample(kLogFamilies[kFamilyOf[v]].name, labels, values[v]),
          at);
  if (!seen.any || values[5] != seen.values[5]) {
    std::string histogram;
    // Prometheus buckets are cumulative: with a single session in buckets[4], the first four
    // bounds show 0 and the fifth and later ones 1.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kSessionBucketCount; ++b) {
      cumulative += f.buckets[b];
      histogram += sample("seatwatch_feature_session_duration_seconds_bucket",
                          labels + "," + label_pair("le", std::to_string(kSessionBuckets[b])), cumulative);
    }
    histogram += sample("seatwatch_feature_session_duration_seconds_bucket", labels + "," + label_pair("le", "+Inf"),
                        f.sessions);
    histogram += "seatwatch_feature_session_duration_seconds_sum{" + labels + "} " +
                 std::to_string(f.session_seconds) + " " + kAt + "\n";
    histogram += sample("seatwatch_feature_session_duration_seconds_count", labels, f.sessions);
    set(key + "h", kLogSessions, std::move(histogram), at);
  }
  std::copy(std::begin(values), std::end(values), seen.values);
  seen.any = true;
  // Set again even if this user's count did not change; put() drops the repeat. A user without an
  // entry in user_denials gets no series.
  if (!user.empty() && values[2] != 0) {
    const auto found = f.user_denials.find(user);
    if (found != f.user_denials.end())
      set(key + "U" + user, kLogUserDenials,
          sample(kLogFamilies[kLogUserDenials].name, labels + "," + label_pair("user", user), found->second), at);
  }
}

bool LogTimeSeries::write(std::FILE* out, const std::function<std::int64_t(std::int64_t)>& retime,
                          std::string& error) {
  if (!ready_) {
    error = std::string("no scratch file for the samples: ") + std::strerror(errno);
    return false;
  }
  // Brings each series up to the end of the log, so that one that went quiet early still has its
  // marks until the latest event.
  for (auto& [key, s] : series_) {
    put(s);
    keep_alive(s, end_);
  }
  std::string line;
  for (int f = 0; f < kLogFamilyCount; ++f) {
    std::FILE* file = files_[static_cast<std::size_t>(f)];
    // A family without samples gets no header either.
    if (std::ftell(file) == 0) continue;
    // OpenMetrics names a counter's family without the "_total" of its samples.
    const LogFamily& family = kLogFamilies[f];
    std::string name = family.name;
    if (std::strcmp(family.type, "counter") == 0) name.resize(name.size() - std::strlen("_total"));
    std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", name.c_str(), family.help, name.c_str(), family.type);
    // Besides going back to the start, this is the repositioning C requires between writing to a
    // stream and reading from it.
    std::rewind(file);
    // Line by line: the timestamp is the last field.
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file) != nullptr) {
      line.append(buf);
      // A line longer than the buffer arrives in pieces, which are gathered until its line feed is
      // seen.
      if (line.empty() || line.back() != '\n') continue;
      // Searching from the end finds the timestamp even when a label value contains spaces.
      const std::size_t space = line.rfind(' ');
      const std::int64_t at = std::strtoll(line.c_str() + space + 1, nullptr, 10);
      line.resize(space + 1);
      line += std::to_string(retime(at)) + "\n";
      std::fputs(line.c_str(), out);
      line.clear();
    }
  }
  std::fputs("# EOF\n", out);
  // Output is buffered, so the flush brings out a full disk, and ferror reports a failure from any
  // earlier write to `out`.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    error = std::string("error writing the samples: ") + std::strerror(errno);
    return false;
  }
  return true;
}
