#ifndef SEATWATCH_LOG_READING_H_
#define SEATWATCH_LOG_READING_H_

// A licence server's own log, read by a log's format (rules whose lines
// name events): who took seats and gave them back, who was turned away,
// and when the server started and stopped, as counters and as sessions.
// The log is read as a stream, so that memory follows the seats held, not
// the log's size; times are rebuilt as real logs write them (times of day
// under date lines, dates without a year).

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rules/report_rules.h"

// The upper bounds of the sessions' lengths, in seconds, as a histogram's
// buckets: a minute, five, a quarter of an hour, one, four and eight
// hours, a day and a week.
constexpr std::int64_t kSessionBuckets[] = {60, 300, 900, 3600, 14400, 28800, 86400, 604800};
constexpr std::size_t kSessionBucketCount = sizeof kSessionBuckets / sizeof kSessionBuckets[0];
// Lines no rule read, and times that did not read, kept to show.
constexpr std::size_t kLogProblemsKept = 20;
// Sessions open at once, past which the oldest is forgotten: a log that
// never checks in must not take the machine's memory.
constexpr std::size_t kMaxOpenSessions = 1U << 20;

// Why times written as `times` cannot be read back as a log's (a date's
// when `date`: one that writes a day), or "".
std::string unreadable_log_time(const std::string& times, bool date);

// Seats taken by one checkout, until given back.
struct LogSession {
  std::string feature, version, user, host;
  std::uint64_t seats = 1;
  std::optional<std::int64_t> start, end;  // seconds since the epoch; none: not timed
  // What ended it: a checkin, or the server's stop or start; kNone while open.
  LogEvent ended_by = LogEvent::kNone;
};

// One feature's events, over the whole log.
struct LogFeature {
  std::string feature;
  std::optional<std::string> version;
  std::uint64_t checkouts = 0, checkins = 0, denials = 0, queued = 0;
  std::uint64_t held = 0;  // seats held at the log's end
  // Closed sessions whose start and end were both timed, by length: in
  // each bucket, those no longer than its bound and longer than the one
  // before; past the last bound, in `longer`.
  std::uint64_t buckets[kSessionBucketCount] = {};
  std::uint64_t longer = 0;
  std::uint64_t sessions = 0;  // the sum of the buckets and `longer`
  std::int64_t session_seconds = 0;
  std::map<std::string, std::uint64_t> user_denials;  // by user, up to max_series users
  std::optional<std::int64_t> last_denial;
  std::string last_denial_user, last_denial_reason;
};

struct LogFigures {
  std::vector<LogFeature> features;  // in the order first seen
  std::uint64_t starts = 0;          // the server's starts
  std::uint64_t lines_read = 0, lines_unparsed = 0, lines_cut = 0;
  std::uint64_t untimed = 0;  // events before any date was known, or with no time
  std::uint64_t checkins_unmatched = 0;  // with no checkout open to pair with
  std::uint64_t times_unparsed = 0;      // a time or date that did not read
  std::uint64_t values_unparsed = 0;     // a count that is not one
  std::uint64_t series_dropped = 0;      // features or users past max_series
  std::uint64_t sessions_forgotten = 0;  // open past kMaxOpenSessions
  std::optional<std::int64_t> last_event;
  std::vector<std::uint64_t> rule_lines;  // lines each rule took, in the format's order
  // When sessions are asked for: those still open at the end, in the
  // order they opened.
  std::vector<LogSession> open;
  // The first lines no rule read, and the first times that did not read.
  struct Problem {
    std::uint64_t line;  // from 1, across the files read as one log
    std::string what;
  };
  std::vector<Problem> unparsed, bad_times;
  // Years every time was moved back by, in a log that never wrote one.
  int years_moved = 0;
};

// `at` moved back by `years` in the format's zone, as a year-less log's
// times are at its end.
std::int64_t moved_back(const ReportFormat& format, std::int64_t at, int years);
// A session's times, the same.
void move_back(const ReportFormat& format, LogSession& session, int years);

// What a reader has made of a log so far, to go on from after a restart:
// its counts, the sessions still open, and the day it is at.
struct LogReaderState {
  LogFigures figures;  // the counts; none of the lists of lines or sessions
  struct Open {
    std::size_t feature = 0;  // in figures.features
    LogSession session;
    std::string handle;
  };
  std::vector<Open> open;  // in the order they opened
  std::optional<std::array<int, 3>> day;  // year, month (1 to 12), day
  bool year_written = false;
  int last_seconds = -1;  // the last time of day read on that day
};

// Reads one log, given in pieces in its order (rotated files first).
class LogReader {
 public:
  // `modified`: when the log was last written (its newest file's time),
  // by which a log that never writes a year is dated. `closed`, when
  // given, is given every session as it closes, and the figures then list
  // the sessions still open; a long log's sessions are never all held.
  // Its times are as read: in a log that never writes a year, move them
  // by the figures' years_moved with move_back().
  using SessionSink = std::function<void(const LogSession&)>;
  LogReader(const ReportFormat& format, std::optional<std::int64_t> modified, SessionSink closed = {});

  // The log's next bytes; a line may run on into the next call. A line is
  // read up to kMaxLineBytes and the rest of it counted as cut.
  void read(std::string_view bytes);
  // The end of one of the log's files: a last line without a line feed
  // is a line of its own, and the next file may start with a byte-order
  // mark.
  void end_of_file();
  // The log's end (of its last file too): a last line without a line feed is read, and the times
  // of a log that never wrote a year are put in the year that makes its
  // last event the nearest before `modified`.
  LogFigures finish();

  // The lines read so far, and the events they gave, for progress.
  std::uint64_t lines() const { return line_; }
  std::uint64_t events() const { return events_read_; }

  // For a log followed as it grows, given whole lines: the first bytes
  // kept to tell a byte-order mark are read, and the event a line kept
  // back for one that would complete it counts now (a completing line
  // that comes after adds nothing); then the figures as they stand.
  void settle();
  const LogFigures& figures() const { return figures_; }
  // What it has made of the log, after settle(); and going on from that,
  // in a reader of the same format that has read nothing. False, and
  // nothing taken, for a state this format could not have left.
  LogReaderState state() const;
  bool resume(const LogReaderState& state);

  // Called after each timed event with the figures as they then stand:
  // for each feature whose counts it changed (its index), or for the log
  // itself (kNoFeature: the server started), with the user it refused.
  static constexpr std::size_t kNoFeature = static_cast<std::size_t>(-1);
  using Observer = std::function<void(const LogFigures&, std::size_t feature, std::int64_t at, const std::string& user)>;
  void observe(Observer observer) { observer_ = std::move(observer); }

 private:
  struct Event {
    std::size_t rule = 0;
    LogEvent event = LogEvent::kNone;
    std::optional<std::int64_t> at;
    std::string feature, version, user, host, reason, handle;
    std::uint64_t count = 1;
  };
  struct Civil {
    int year = 0, month = 0, day = 0;  // month 1 to 12
  };

  void take(std::string_view bytes);
  void line(std::string_view text, bool cut);
  void flush();
  void apply(Event& e);
  void apply_event(Event& e);
  void close(std::uint64_t id, const std::optional<std::int64_t>& at, LogEvent by);
  // The feature's index, with its key in `key_`; nothing past max_series.
  std::optional<std::size_t> feature_index(const Event& e);
  // The day a date line or a date group sets.
  void take_date(std::string_view text, const std::string& dates, std::size_t rule);
  std::optional<std::int64_t> take_time(std::string_view text, const std::string& times, std::size_t rule);
  std::int64_t instant(const Civil& day, int seconds) const;
  // False, the day unchanged, for a day its month does not have.
  bool set_day(Civil day, bool has_year);
  void bad_time(std::size_t rule, const std::string& why);

  const ReportFormat& format_;
  Observer observer_;
  std::vector<std::size_t> touched_;  // features an event changed
  std::optional<std::int64_t> modified_;
  SessionSink closed_;
  LogFigures figures_;
  std::string head_;  // the first bytes, until it is known whether they are a mark
  std::string partial_;
  bool partial_cut_ = false;
  bool started_ = false;  // a file's first bytes were seen (a byte-order mark is dropped)
  std::uint64_t line_ = 0;
  std::uint64_t events_read_ = 0;
  // The event kept back for a line that completes it, and the next line's,
  // which trade places: their strings' memory is kept from line to line.
  std::array<Event, 2> events_;
  std::size_t pending_at_ = 0;
  Event& pending() { return events_[pending_at_]; }
  Event& spare() { return events_[1 - pending_at_]; }
  bool has_pending_ = false;
  // The date the log is at, and whether any line wrote a year.
  std::optional<Civil> day_;
  bool year_written_ = false;
  int provisional_year_ = 0;
  int last_seconds_ = -1;  // the last time of day on `day_`
  std::map<std::string, std::size_t> feature_index_;
  // Open sessions by id (in the order opened), with their feature and the
  // keys they are found by: feature, user and host, and the handle.
  struct Open {
    LogSession session;
    std::size_t feature = 0;
    std::string holder, handle;
  };
  std::map<std::uint64_t, Open> open_;
  // Few sessions share a holder: a vector each, where a deque would
  // allocate half a kilobyte for every checkout.
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_holder_;
  std::string holder_;  // the event's key in by_holder_
  std::unordered_map<std::string, std::uint64_t> by_handle_;
  std::uint64_t next_id_ = 0;
  std::size_t users_ = 0;  // users with denials, of every feature
  std::vector<int> matched_;
  std::vector<re2::StringPiece> pieces_;
  std::string key_;
};

#endif  // SEATWATCH_LOG_READING_H_
