/*
 * Turns a licence server's log, given in pieces, into counts for each feature and sessions with a
 * start and an end. Bytes go from read() through take() to line(), which matches a rule and fills
 * an event. That event waits so that a following line can complete it; flush() then applies it to
 * the counts and to the open sessions, which check-ins find by handle or by holder. Times are
 * built from a running day and the last time of day, so lines must come in log order. finish()
 * closes the input and may move a year-less log back by whole years.
 */
#include "rules/log_reading.h"

#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "rules/rule_set.h"

namespace {

// What a strptime format writes: a year, a day (of a month), a time of day;
// an instant of its own (%s), or an offset (%z).
struct Writes {
  bool year = false, day = false, clock = false, epoch = false, offset = false;
};

// Walks the conversions one by one: "%b %d %H:%M:%S" gives a day and a clock but no year, and "%F"
// a year and a day. The letter after a '%' is consumed with it, so the second half of "%%" does
// not start a conversion.
Writes terms_of(const std::string& format) {
  Writes w;
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char c = format[++i];
    // Modifiers of the next conversion (%Ey, %Od).
    if ((c == 'E' || c == 'O') && i + 1 < format.size()) c = format[++i];
    w.year = w.year || std::strchr("YyCGgFDc", c) != nullptr;
    w.day = w.day || std::strchr("mdebBhFDjc", c) != nullptr;
    w.clock = w.clock || std::strchr("HIklMSTRrc", c) != nullptr;
    w.epoch = w.epoch || c == 's';
    w.offset = w.offset || c == 'z';
  }
  // Seconds since the epoch settle the year, the day and the time of day by themselves, so callers
  // need not ask for them apart.
  if (w.epoch) w.year = w.day = w.clock = true;
  return w;
}

// The same, kept for the few formats a log's rules write, since each line
// asks again.
Writes writes(const std::string& format) {
  // One list for each thread, so no lock is needed. It holds at most eight formats and drops the
  // one added first; the answer is returned by value because entries shift when one is dropped.
  thread_local std::vector<std::pair<std::string, Writes>> known;
  for (const auto& [text, w] : known)
    if (text == format) return w;
  const Writes w = terms_of(format);
  if (known.size() >= 8) known.erase(known.begin());
  known.emplace_back(format, w);
  return w;
}

// The common case read without strptime, which costs more than the rest
// of a line: %H, %M, %S, %d and %m as two digits, %Y as four, %b as a
// month's three letters, a space as any spaces, and other characters as
// themselves. False, and
// strptime decides, for anything else, or a field out of its range.
bool parse_plain(std::string_view text, const std::string& format, std::tm& tm) {
  static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  std::size_t at = 0;
  // Takes exactly `n` digits and checks the range before it moves `at` or writes `into`, so a
  // failed field leaves both as they were. "07" goes 0, then 0 * 10 + 7 = 7.
  const auto digits = [&](std::size_t n, int low, int high, int& into) {
    if (at + n > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    at += n;
    into = value;
    return true;
  };
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] == ' ') {
      // As strptime: a space takes any spaces, or none.
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      continue;
    }
    if (format[f] != '%') {
      if (at >= text.size() || text[at] != format[f]) return false;
      ++at;
      continue;
    }
    if (++f == format.size()) return false;
    bool ok = false;
    switch (format[f]) {
      case 'H': ok = digits(2, 0, 23, tm.tm_hour); break;
      case 'M': ok = digits(2, 0, 59, tm.tm_min); break;
      // Second 60, a leap second, is out of range here and is left to strptime.
      case 'S': ok = digits(2, 0, 59, tm.tm_sec); break;
      case 'd': ok = digits(2, 1, 31, tm.tm_mday); break;
      case 'm':
        ok = digits(2, 1, 12, tm.tm_mon);
        // tm_mon counts from 0, so a written 06 becomes 5. After a failed read this changes a
        // value nobody uses, since parse_whole clears `tm` before it tries strptime.
        --tm.tm_mon;
        break;
      case 'Y':
        ok = digits(4, 0, 9999, tm.tm_year);
        tm.tm_year -= 1900;
        break;
      case 'b':
        // Compares three letters, in either case, with each month's place in kMonths: "Jun"
        // matches at m = 5, letters 15 to 17. With "%b %d", "June 30" fails at the 'e', and
        // strptime, which takes full names too, reads it.
        if (at + 3 > text.size()) return false;
        for (int m = 0; m < 12 && !ok; ++m) {
          ok = true;
          for (int i = 0; i < 3; ++i)
            ok = ok && std::tolower(static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)])) ==
                           kMonths[m * 3 + i];
          if (ok) tm.tm_mon = m;
        }
        at += 3;
        break;
      default: return false;
    }
    if (!ok) return false;
  }
  // Text left over is a failure, so a time with a fraction of a second does not pass as
  // "%H:%M:%S".
  return at == text.size();
}

// `text` read whole as `format` says (spaces around it aside), with what
// it wrote in `tm` and `gmtoff`.
bool parse_whole(std::string_view text, const std::string& format, std::tm& tm) {
  text = trimmed(text);
  tm = std::tm{};
  // A format without a day leaves this field alone, and day 0 would mean the last day of the month
  // before.
  tm.tm_mday = 1;
  if (parse_plain(text, format, tm)) return true;
  // parse_plain may have filled some fields before it gave up, so strptime starts from a clean
  // `tm`.
  tm = std::tm{};
  tm.tm_mday = 1;
  // strptime needs a terminating zero, which a view into the middle of a line does not have.
  const std::string whole(text);
  const char* end = strptime(whole.c_str(), format.c_str(), &tm);
  if (end == nullptr) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

// Seats a line gives: at most 15 digits, as a report's counts.
std::optional<std::uint64_t> seat_count(std::string_view text) {
  const std::string digits(trimmed(text));
  // The digit check comes first because std::stoull would take a sign and wrap "-1" to a huge
  // number, and would throw on text with no number. Fifteen digits always fit in 64 bits, so it
  // cannot overflow either.
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

// Needed after parsing, since a day is read as anything from 1 to 31 whatever its month: 31 April
// gets this far and is refused here.
bool valid_day(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Century years are leap only when 400 divides them: 29 February passes in 2000 and fails in
  // 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

std::string unreadable_log_time(const std::string& times, bool date) {
  // The checks go from the plainest complaint to the costliest: what the format lacks, then its
  // zone, then a sample written out and read back by the same parse_whole that reads the log.
  const Writes w = writes(times);
  if (date && !w.day) return "'" + times + "' writes no day: a date has %d and %m, or %b";
  if (!date && !w.clock) return "'" + times + "' writes no time of day: %H:%M:%S, say";
  if (std::string why = unreadable_zone(times); !why.empty()) return why;
  const std::string text = written_sample(times);
  std::tm back{};
  // The sample has to come back as 30 June, 12:34 (tm_mon 5 is June), so a format that parses
  // without filling its fields is refused too. With %s these fields depend on the local zone and
  // are not compared.
  if (text.empty() || !parse_whole(text, times, back) ||
      (w.day && !w.epoch && (back.tm_mon != 5 || back.tm_mday != 30)) ||
      (w.clock && !w.epoch && (back.tm_hour != 12 || back.tm_min != 34)))
    return "'" + times + "' cannot read a time it would write" + (text.empty() ? std::string() : " ('" + text + "')");
  return "";
}

// Works on the calendar and not on a fixed number of seconds, so the local time of day is kept
// even where the two years have different offsets.
std::int64_t moved_back(const ReportFormat& format, std::int64_t at, int years) {
  if (years == 0) return at;
  std::tm civil{};
  // Adding the zone's offset first makes gmtime_r yield that zone's local time.
  const auto t = static_cast<std::time_t>(at + (format.zone ? format.zone->offset_at(at) : 0));
  if (format.zone) gmtime_r(&t, &civil);
  else localtime_r(&t, &civil);
  civil.tm_year -= years;
  // The daylight saving flag of the old year may not hold in the new one, so -1 has it worked out
  // again. mktime also turns 29 February of a common year into 1 March.
  civil.tm_isdst = -1;
  return format.zone ? format.zone->to_utc(civil) : static_cast<std::int64_t>(std::mktime(&civil));
}

void move_back(const ReportFormat& format, LogSession& session, int years) {
  for (std::optional<std::int64_t>* at : {&session.start, &session.end})
    if (*at) *at = moved_back(format, **at, years);
}

// The format is kept by reference and must outlive the reader. With no `modified`, the provisional
// year comes from the epoch itself, and finish() moves nothing.
LogReader::LogReader(const ReportFormat& format, std::optional<std::int64_t> modified, SessionSink closed)
    : format_(format), modified_(modified), closed_(std::move(closed)) {
  // One count for each rule, so that line() can index by rule without a check.
  figures_.rule_lines.assign(format.rules.size(), 0);
  // Until a line writes a year, the year is the log's last; finish() moves
  // every time once the last event's date is known.
  std::tm now{};
  const std::time_t at = static_cast<std::time_t>(modified.value_or(0));
  if (format.zone) {
    const std::time_t local = at + format.zone->offset_at(at);
    gmtime_r(&local, &now);
  } else {
    localtime_r(&at, &now);
  }
  provisional_year_ = now.tm_year + 1900;
}

void LogReader::read(std::string_view bytes) {
  if (!started_) {
    // A byte-order mark is the log's first three bytes, however the
    // first pieces are cut.
    const std::string_view first = bytes.substr(0, 3 - head_.size());
    head_.append(first);
    bytes.remove_prefix(first.size());
    if (head_.size() < 3) return;
    started_ = true;
    const std::string head = std::exchange(head_, {});
    take(head == "\xEF\xBB\xBF" ? std::string_view() : std::string_view(head));
  }
  take(bytes);
}

void LogReader::settle() {
  // A log so far shorter than three bytes is still waiting in head_. It is taken as text, and no
  // mark is looked for afterwards in this file.
  if (!started_ && !head_.empty()) {
    started_ = true;
    const std::string head = std::exchange(head_, {});
    take(head);
  }
  flush();
}

void LogReader::take(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // Only a line that starts and ends inside this piece is read without a copy; anything begun
    // earlier has to be joined in partial_ first.
    if (partial_.empty() && !partial_cut_ && end != std::string_view::npos) {
      // The usual case: a whole line in this piece, read where it is.
      line(piece.substr(0, kMaxLineBytes), piece.size() > kMaxLineBytes);
    } else {
      // partial_ never grows past kMaxLineBytes, however long the line is. Once bytes have been
      // left out, partial_cut_ stays set until the line feed.
      const std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, partial_.size());
      partial_.append(piece.substr(0, room));
      partial_cut_ = partial_cut_ || piece.size() > room;
      if (end != std::string_view::npos) {
        line(partial_, partial_cut_);
        partial_.clear();
        partial_cut_ = false;
      }
    }
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
}

void LogReader::line(std::string_view text, bool cut) {
  ++line_;
  // Lines ending in "\r\n" were split at the '\n', so the '\r' is still here.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (cut) ++figures_.lines_cut;
  const RuleSet* set = format_.sets[0].get();
  const re2::StringPiece piece(text.data(), text.size());
  if (set == nullptr || !set->set.Match(piece, &matched_)) {
    // An unread line ends the wait too: a completing line must come before any line that no rule
    // matches. A cut line is counted as cut only, not as unparsed or read.
    flush();
    if (!cut) ++figures_.lines_unparsed;
    if (figures_.unparsed.size() < kLogProblemsKept) figures_.unparsed.push_back({line_, valid_utf8(text.substr(0, 200))});
    return;
  }
  // The set reports its matches in no promised order, so the smallest index is picked and then
  // mapped to the format's own rule number.
  const std::size_t index = set->rules[static_cast<std::size_t>(*std::min_element(matched_.begin(), matched_.end()))];
  const ReportRule& rule = format_.rules[index];
  // One more than the rule's groups, since group 0 is the whole match.
  const int groups = rule.regex->NumberOfCapturingGroups() + 1;
  pieces_.resize(static_cast<std::size_t>(groups));
  if (!rule.regex->Match(piece, 0, text.size(), RE2::UNANCHORED, pieces_.data(), groups)) return;
  ++figures_.rule_lines[index];
  if (!cut) ++figures_.lines_read;
  // Into strings kept from line to line: a line's names cost no memory
  // of their own.
  const auto text_of = [&](Field field, std::string& into) {
    // Plain ASCII is copied into storage the string already has. Other text goes through
    // valid_utf8, as the length limit may have split a character.
    const auto captured = capture(rule, field, pieces_);
    const std::string_view text = captured ? trimmed(*captured).substr(0, kMaxLabelBytes) : std::string_view();
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      into.assign(text);
    else
      into = valid_utf8(text);
  };
  if (rule.completes_event) {
    // The rest of the record of the line before: what that line left out.
    if (!has_pending_) return;
    Event& before = pending();
    for (const auto& [field, into] : {std::pair<Field, std::string*>{Field::kVersion, &before.version},
                                      {Field::kUser, &before.user},
                                      {Field::kHost, &before.host},
                                      {Field::kReason, &before.reason},
                                      {Field::kHandle, &before.handle}})
      if (into->empty()) text_of(field, *into);
    // Unlike the names, a count here replaces the one already held; if it does not read, the
    // earlier count stays and the event is kept.
    if (const auto count = capture(rule, Field::kCount, pieces_)) {
      const auto seats = seat_count(*count);
      if (seats) before.count = *seats;
      else ++figures_.values_unparsed;
    }
    return;
  }
  // The waiting event must be applied before the slots trade places below, or the next line would
  // overwrite it.
  flush();
  // The slot still holds an older event's strings. An early return may leave them there, because
  // nothing is applied until has_pending_ is set.
  Event& e = spare();
  e.rule = index;
  e.event = rule.event;
  e.at.reset();
  e.count = 1;
  // A date of its own first, then the time, which may give the date too.
  if (const auto date = capture(rule, Field::kDate, pieces_))
    take_date(*date, rule.dates.empty() ? format_.dates : rule.dates, index);
  if (e.event == LogEvent::kDate) return;
  if (const auto time = capture(rule, Field::kTime, pieces_))
    e.at = take_time(*time, rule.times.empty() ? format_.times : rule.times, index);
  // Ignored lines have their time read all the same, so that one written after midnight still
  // moves the day on.
  if (e.event == LogEvent::kIgnore) return;
  text_of(Field::kFeature, e.feature);
  if (format_.lower_names) e.feature = lower(e.feature);
  text_of(Field::kVersion, e.version);
  text_of(Field::kUser, e.user);
  text_of(Field::kHost, e.host);
  text_of(Field::kReason, e.reason);
  text_of(Field::kHandle, e.handle);
  if (const auto count = capture(rule, Field::kCount, pieces_)) {
    const auto seats = seat_count(*count);
    // Without a readable count the whole event is dropped, and nothing is left pending.
    if (!seats) {
      ++figures_.values_unparsed;
      return;
    }
    e.count = *seats;
  }
  pending_at_ = 1 - pending_at_;
  has_pending_ = true;
}

void LogReader::flush() {
  if (!has_pending_) return;
  has_pending_ = false;
  apply(pending());
}

void LogReader::take_date(std::string_view text, const std::string& dates, std::size_t rule) {
  std::tm tm{};
  const Writes w = writes(dates);
  if (!parse_whole(text, dates, tm)) {
    bad_time(rule, "date '" + valid_utf8(text.substr(0, 100)) + "' does not read as '" + dates + "'");
    return;
  }
  // The year passed as 0 is a placeholder: set_day supplies one when the format writes none.
  if (!set_day({w.year ? tm.tm_year + 1900 : 0, tm.tm_mon + 1, tm.tm_mday}, w.year))
    bad_time(rule, "date '" + valid_utf8(text.substr(0, 100)) + "' is no day of its year");
  // The new date starts its own run of times. Otherwise a first time earlier than the last one of
  // the day before would look like another midnight and move the day twice.
  last_seconds_ = -1;
}

bool LogReader::set_day(Civil day, bool has_year) {
  if (has_year) {
    year_written_ = true;
  } else {
    // A date without a year: the year of the last, and the next once the
    // month goes backwards (December to January).
    day.year = day_ ? day_->year : provisional_year_;
    // After 31 December 2023, 1 January gives month 1 < 12 and so becomes 2024. A later day in the
    // same month or a later month keeps the year.
    if (day_ && day.month < day_->month) ++day.year;
  }
  if (!valid_day(day.year, day.month, day.day)) return false;
  // Stored only after the check, so that a bad date leaves the log at its last good day.
  day_ = day;
  return true;
}

std::optional<std::int64_t> LogReader::take_time(std::string_view text, const std::string& times, std::size_t rule) {
  std::tm tm{};
  const Writes w = writes(times);
  if (!parse_whole(text, times, tm)) {
    bad_time(rule, "time '" + valid_utf8(text.substr(0, 100)) + "' does not read as '" + times + "'");
    return std::nullopt;
  }
  // An instant of its own touches neither day_ nor last_seconds_. strptime turned it into local
  // time, and mktime turns it back.
  if (w.epoch) {
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  }
  const int seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  if (w.day) {
    if (!set_day({w.year ? tm.tm_year + 1900 : 0, tm.tm_mon + 1, tm.tm_mday}, w.year)) {
      bad_time(rule, "time '" + valid_utf8(text.substr(0, 100)) + "' is no day of its year");
      // 23:59:50 is 86390 and 00:00:05 is 5; 5 < 82790, so the day moves on. A line a few seconds
      // out of order stays on the same day.
      return std::nullopt;
    }
  } else if (day_ && last_seconds_ >= 0 && seconds < last_seconds_ - 3600) {
    // A time of day that goes back by more than an hour with no date
    // between: midnight has passed.
    std::tm next{};
    next.tm_year = day_->year - 1900;
    next.tm_mon = day_->month - 1;
    // Day 32 or the like is allowed here: timegm carries it into the next month or year.
    next.tm_mday = day_->day + 1;
    next.tm_hour = 12;
    const std::time_t noon = timegm(&next);
    gmtime_r(&noon, &next);
    day_ = Civil{next.tm_year + 1900, next.tm_mon + 1, next.tm_mday};
  }
  // A time of day before any date cannot be placed, so its event goes on without a time and is
  // counted as untimed.
  if (!day_) return std::nullopt;
  last_seconds_ = seconds;
  if (w.offset) {
    std::tm utc{};
    utc.tm_year = day_->year - 1900;
    utc.tm_mon = day_->month - 1;
    utc.tm_mday = day_->day;
    // The offset written on the line is used in place of the format's zone: 12:00:00 +0200 is
    // 43200 - 7200 = 36000, which is 10:00 UTC.
    return static_cast<std::int64_t>(timegm(&utc)) + seconds - tm.tm_gmtoff;
  }
  return instant(*day_, seconds);
}

std::int64_t LogReader::instant(const Civil& day, int seconds) const {
  std::tm local{};
  local.tm_year = day.year - 1900;
  local.tm_mon = day.month - 1;
  local.tm_mday = day.day;
  // 45296 seconds split into 12 hours, 34 minutes and 56 seconds.
  local.tm_hour = seconds / 3600;
  local.tm_min = seconds / 60 % 60;
  local.tm_sec = seconds % 60;
  // Lets mktime decide whether daylight saving applies on that day.
  local.tm_isdst = -1;
  if (format_.zone) return format_.zone->to_utc(local);
  return static_cast<std::int64_t>(std::mktime(&local));
}

void LogReader::bad_time(std::size_t rule, const std::string& why) {
  // Each failure is counted, but only the first kLogProblemsKept are described.
  ++figures_.times_unparsed;
  if (figures_.bad_times.size() < kLogProblemsKept)
    figures_.bad_times.push_back({line_, "rule '" + format_.rules[rule].name + "': " + why});
}

std::optional<std::size_t> LogReader::feature_index(const Event& e) {
  // The zero byte keeps "ab" with "c" apart from "a" with "bc". apply_event builds the holder's
  // key from key_, so it must stay as set here.
  key_.assign(e.feature).append(1, '\0').append(e.version);
  const auto found = feature_index_.find(key_);
  if (found != feature_index_.end()) return found->second;
  // The limit stops new features only; those already known were found above and go on counting.
  if (figures_.features.size() >= format_.max_series) {
    ++figures_.series_dropped;
    return std::nullopt;
  }
  LogFeature feature;
  feature.feature = e.feature;
  if (!e.version.empty()) feature.version = e.version;
  figures_.features.push_back(std::move(feature));
  return feature_index_[key_] = figures_.features.size() - 1;
}

// Observers are called once the event has been applied in full, so they see finished counts. A
// server start is told first for the log itself, then for each feature whose sessions it closed.
void LogReader::apply(Event& e) {
  ++events_read_;
  touched_.clear();
  apply_event(e);
  if (!observer_ || !e.at) return;
  if (e.event == LogEvent::kStart) observer_(figures_, kNoFeature, *e.at, e.user);
  for (const std::size_t feature : touched_) observer_(figures_, feature, *e.at, e.user);
}

void LogReader::apply_event(Event& e) {
  if (e.at) {
    // The latest time seen, not the last line's, since lines may be out of order.
    if (!figures_.last_event || *e.at > *figures_.last_event) figures_.last_event = e.at;
  } else {
    ++figures_.untimed;
  }
  if (e.event == LogEvent::kStart || e.event == LogEvent::kStop) {
    // The server lost every seat it held.
    if (e.event == LogEvent::kStart) ++figures_.starts;
    while (!open_.empty()) close(open_.begin()->first, e.at, e.event);
    return;
  }
  // A check-in that names its checkout's handle is that checkout's, on
  // whichever feature it took.
  if (e.event == LogEvent::kCheckin && !e.handle.empty()) {
    const auto found = by_handle_.find(e.handle);
    if (found == by_handle_.end()) {
      ++figures_.checkins_unmatched;
      if (!e.feature.empty())
        if (const auto index = feature_index(e)) ++figures_.features[*index].checkins;
      return;
    }
    // by_handle_ names open sessions only, because close() removes a handle along with its
    // session, so this lookup finds an existing entry.
    touched_.push_back(open_[found->second].feature);
    ++figures_.features[open_[found->second].feature].checkins;
    close(found->second, e.at, LogEvent::kCheckin);
    return;
  }
  if (e.feature.empty()) return;
  const auto index = feature_index(e);
  if (!index) return;
  LogFeature& feature = figures_.features[*index];
  touched_.push_back(*index);
  // feature_index has just set key_ to the feature and version, so holders of different versions
  // do not share a queue.
  holder_.assign(key_).append(1, '\0').append(e.user).append(1, '\0').append(e.host);
  switch (e.event) {
    case LogEvent::kCheckout: {
      ++feature.checkouts;
      if (open_.size() >= kMaxOpenSessions) {
        ++figures_.sessions_forgotten;
        // Ids only grow, so the first entry is the oldest checkout. kNone makes close() release
        // its seats without recording a session.
        close(open_.begin()->first, std::nullopt, LogEvent::kNone);
      }
      const std::uint64_t id = next_id_++;
      Open& opened = open_[id];
      opened.session = {e.feature, e.version, e.user, e.host, e.count, e.at, std::nullopt, LogEvent::kNone};
      opened.feature = *index;
      opened.holder = holder_;
      opened.handle = e.handle;
      by_holder_[holder_].push_back(id);
      // A handle the log uses again names the newest checkout.
      if (!e.handle.empty()) by_handle_[e.handle] = id;
      figures_.features[*index].held += e.count;
      break;
    }
    case LogEvent::kCheckin: {
      ++feature.checkins;
      const auto found = by_holder_.find(holder_);
      if (found == by_holder_.end()) {
        ++figures_.checkins_unmatched;
        break;
      }
      // One user may hold several checkouts of a feature on a host; the oldest is taken as the one
      // given back.
      close(found->second.front(), e.at, LogEvent::kCheckin);
      break;
    }
    case LogEvent::kDenied:
      ++feature.denials;
      feature.last_denial = e.at;
      feature.last_denial_user = e.user;
      feature.last_denial_reason = e.reason;
      if (!e.user.empty()) {
        const auto found = feature.user_denials.find(e.user);
        if (found != feature.user_denials.end()) {
          // A user already listed goes on counting past the limit. users_ adds up the entries of
          // all features, so one user refused on two features counts twice towards it.
          ++found->second;
        } else if (users_ >= format_.max_series) {
          ++figures_.series_dropped;
        } else {
          ++users_;
          feature.user_denials.emplace(e.user, 1);
        }
      }
      break;
    case LogEvent::kQueued: ++feature.queued; break;
    default: break;
  }
}

void LogReader::close(std::uint64_t id, const std::optional<std::int64_t>& at, LogEvent by) {
  const auto found = open_.find(id);
  if (found == open_.end()) return;
  // Moved out before the erase, since the holder, the handle and the session itself are all needed
  // below.
  Open opened = std::move(found->second);
  open_.erase(found);
  const auto queue = by_holder_.find(opened.holder);
  if (queue != by_holder_.end()) {
    auto& ids = queue->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) by_holder_.erase(queue);
  }
  if (!opened.handle.empty()) {
    const auto named = by_handle_.find(opened.handle);
    // The handle may have passed to a newer checkout by now; that entry must stay, or the newer
    // one's check-in would find nothing.
    if (named != by_handle_.end() && named->second == id) by_handle_.erase(named);
  }
  LogFeature& feature = figures_.features[opened.feature];
  if (std::find(touched_.begin(), touched_.end(), opened.feature) == touched_.end())
    touched_.push_back(opened.feature);
  LogSession& session = opened.session;
  // Never subtracts more than is held, as an unsigned count would wrap.
  feature.held -= std::min(feature.held, session.seats);
  if (by == LogEvent::kNone) return;  // forgotten, not ended
  // A check-in written before its checkout (clocks, buffered lines) ends
  // the session when it began: no session is shorter than nothing.
  session.end = session.start && at ? std::max(*at, *session.start) : at;
  session.ended_by = by;
  if (session.start && session.end) {
    const std::int64_t length = *session.end - *session.start;
    ++feature.sessions;
    feature.session_seconds += length;
    // A bound belongs to its own bucket: 300 seconds is past 60 but not past 300, so it goes in
    // the second, and 301 in the third.
    std::size_t bucket = 0;
    while (bucket < kSessionBucketCount && length > kSessionBuckets[bucket]) ++bucket;
    if (bucket < kSessionBucketCount) ++feature.buckets[bucket];
    else ++feature.longer;
  }
  if (closed_) closed_(session);
}

void LogReader::end_of_file() {
  // Fewer than three bytes in the whole file leave them waiting in head_, so they are passed on
  // before the last line is read.
  if (!started_) take(std::exchange(head_, {}));
  // The next file has its own first bytes checked for a mark. A pending event is not flushed here,
  // so the next file's first line may still complete it.
  started_ = false;
  if (!partial_.empty() || partial_cut_) {
    line(partial_, partial_cut_);
    partial_.clear();
    partial_cut_ = false;
  }
}

LogFigures LogReader::finish() {
  end_of_file();
  flush();
  if (closed_)
    for (const auto& [id, opened] : open_) figures_.open.push_back(opened.session);
  // A log that never wrote a year was read as if its dates were in its
  // last year: move every time by the years that put the last event the
  // nearest before the log was last written.
  if (!year_written_ && modified_ && figures_.last_event && *figures_.last_event > *modified_) {
    // With a log last written on 5 January 2024, a last event on 30 December is first read as
    // 2024, in the future; one year back puts it in 2023. The bound on `years` ends the search in
    // any case.
    int years = 0;
    while (years < 10000 && moved_back(format_, *figures_.last_event, years) > *modified_) ++years;
    const auto back = [&](std::optional<std::int64_t>& at) {
      if (at) at = moved_back(format_, *at, years);
    };
    back(figures_.last_event);
    for (LogSession& s : figures_.open) move_back(format_, s, years);
    for (LogFeature& f : figures_.features) back(f.last_denial);
    figures_.years_moved = years;
  }
  // The figures are moved out, so the reader has nothing more to give after this call.
  return std::move(figures_);
}

// An event still pending and a line still partial are not part of the state, so it has to be taken
// after settle() and at the end of a line.
LogReaderState LogReader::state() const {
  LogReaderState out;
  out.figures = figures_;
  out.figures.unparsed.clear();
  out.figures.bad_times.clear();
  out.figures.open.clear();
  for (const auto& [id, opened] : open_) out.open.push_back({opened.feature, opened.session, opened.handle});
  if (day_) out.day = std::array<int, 3>{day_->year, day_->month, day_->day};
  out.year_written = year_written_;
  out.last_seconds = last_seconds_;
  return out;
}

bool LogReader::resume(const LogReaderState& state) {
  const LogFigures& f = state.figures;
  // All checks come before the first assignment, which is what lets a refused state leave the
  // reader untouched. The line count must be 0, so the reader cannot already have read a line.
  if (line_ != 0 || f.features.size() > format_.max_series || state.open.size() > kMaxOpenSessions ||
      f.rule_lines.size() != format_.rules.size() || state.last_seconds < -1 || state.last_seconds >= 86400 ||
      (state.day && !valid_day((*state.day)[0], (*state.day)[1], (*state.day)[2])))
    return false;
  std::size_t users = 0;
  // users_ is not saved but follows from the figures: one for each user listed under each feature.
  for (const LogFeature& feature : f.features) users += feature.user_denials.size();
  for (const LogReaderState::Open& opened : state.open)
    if (opened.feature >= f.features.size()) return false;
  figures_ = f;
  users_ = users;
  feature_index_.clear();
  for (std::size_t i = 0; i < f.features.size(); ++i)
    feature_index_[f.features[i].feature + '\0' + f.features[i].version.value_or("")] = i;
  // The keys a check-in finds its checkout by, as apply_event made them.
  for (const LogReaderState::Open& opened : state.open) {
    const LogFeature& feature = f.features[opened.feature];
    // Sessions get new ids in the order they opened, so the oldest is still the first to be
    // matched or forgotten, and a handle used twice names the newest.
    const std::uint64_t id = next_id_++;
    Open& open = open_[id];
    open.session = opened.session;
    open.feature = opened.feature;
    open.handle = opened.handle;
    open.holder = feature.feature + '\0' + feature.version.value_or("") + '\0' + opened.session.user + '\0' +
                  opened.session.host;
    by_holder_[open.holder].push_back(id);
    if (!open.handle.empty()) by_handle_[open.handle] = id;
  }
  if (state.day) day_ = Civil{(*state.day)[0], (*state.day)[1], (*state.day)[2]};
  // Mid-log: what comes next is no file's start, and has no mark.
  started_ = true;
  year_written_ = state.year_written;
  last_seconds_ = state.last_seconds;
  return true;
}
