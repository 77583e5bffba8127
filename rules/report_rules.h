#ifndef SEATWATCH_REPORT_RULES_H_
#define SEATWATCH_REPORT_RULES_H_

// Report rules: what an admin declares about the layout of a licence
// server's report, and of the licence file itself, so that seats in use,
// queues and expiry can be read from any server. The layout is the
// server's business; nothing here knows one.
//
// A rules file names formats. A format is an ordered list of rules, each a
// regular expression whose named groups take their meaning from a fixed
// vocabulary (see kFields). Each line of the text is given to the rules in
// order, and the first that matches takes it. A header rule's labels
// (feature, version, user, host) hold for the lines after it, until it
// matches again; numbers and dates count on the line that has them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/licence_check.h"
#include "rules/time_zone.h"

namespace re2 {
class RE2;
}
namespace YAML {
class Node;
}
// A source's patterns as one set (rules/rule_set.h).
struct RuleSet;

// The groups a pattern may name, in this order.
enum class Field {
  kFeature,
  kVersion,
  kIssued,
  kUsed,
  kQueued,
  kReserved,
  kDenied,
  kFree,
  kExpires,
  kUser,
  kHost,
  kSince,
  kHeld,
  kGroup,
  // A log's: when, how many seats, why, and what pairs a check-in with its
  // checkout.
  kTime,
  kDate,
  kCount,
  kReason,
  kHandle
};
constexpr int kFieldCount = 19;
// The groups before kTime are a report's, the rest a log's; feature,
// version, user and host are both's.
constexpr int kReportFields = 14;
extern const char* const kFields[kFieldCount];

// The seat counts, in this order; each field's index is its Field's, less
// kIssued.
constexpr int kSeatCounts = 6;  // issued, used, queued, reserved, denied, free

// What a report (or a licence text) is read up to, and the longest line
// read whole: past them the rest is left out, so that no report, however
// large or whatever it holds, costs more than these.
constexpr std::size_t kMaxReportBytes = 4U << 20;
constexpr std::size_t kMaxLineBytes = 64U << 10;
// A captured label is cut here.
constexpr std::size_t kMaxLabelBytes = 256;

// What a line of a log says happened.
enum class LogEvent {
  kNone,      // a report's rule
  kCheckout,  // seats taken
  kCheckin,   // seats given back
  kDenied,    // a request refused
  kQueued,    // a request waiting
  kDequeued,  // no longer waiting
  kStart,     // the server started: it holds no seat any more
  kStop,      // the server stopped: every seat held is given back
  kDate,      // only the date of the lines after it
  kIgnore     // read, and nothing more
};
constexpr int kLogEvents = 10;
extern const char* const kLogEventNames[kLogEvents];

struct ReportRule {
  std::string name;       // unique in its format
  std::string pattern;    // as written
  bool header = false;    // its labels hold for the lines that follow
  bool required = false;  // the format is recognised only when it matches
  bool licence = false;   // applied to the licence text, not to reports
  // Its counts are the feature's totals, stated again on each line it
  // takes (totals: stated): taken once per feature, not added.
  bool stated = false;
  // Its host, since and held complete the holder's line taken before it
  // (completes: holder), as the next line of a holder's record.
  bool completes = false;
  // A log's rule: the event its lines are, or (completes: event) the rest
  // of the event of the line before, as the next line of its record.
  LogEvent event = LogEvent::kNone;
  bool completes_event = false;
  // How its time and date are written, where not as the format says.
  std::string times, dates;
  std::shared_ptr<const re2::RE2> regex;
  // For each vocabulary field, its capturing group, or 0 when not named.
  int group[kFieldCount] = {};

  bool captures(Field field) const { return group[static_cast<int>(field)] != 0; }
};

struct ReportFormat {
  std::string name;
  std::vector<ReportRule> rules;
  // A log's format: its rules name events (rules/log_reading.h).
  bool log = false;
  std::string dates = "%Y-%m-%d";  // strptime's format for `expires`, or a log's `date`
  std::string times = "%H:%M:%S";  // a log's `time`: of day, or date and time
  std::shared_ptr<const TimeZone> zone;  // of those dates; none: the machine's
  // Words taken for numbers or dates: a number, or nothing for "no value".
  std::map<std::string, std::optional<std::int64_t>> values;
  bool users = false;            // per-user series are wanted
  bool lower_names = false;      // feature names folded to lower case (names: lower)
  std::size_t max_series = 500;  // per licence, of features and of users each
  // The report rules' patterns, and the licence rules', each as one set:
  // it finds the rules a line matches in one pass, where trying each rule
  // in turn would scan the line once a rule.
  std::shared_ptr<const RuleSet> sets[2];
};

// Where the programs look for rules unless told.
constexpr const char* kDefaultRulesFile = "/etc/seatwatch/rules.yml";

struct ReportRules {
  std::map<std::string, ReportFormat> formats;

  const ReportFormat* find(const std::string& name) const;
  // The format `name` for a report (for a log, with `log`), or nothing
  // with "no format 'NAME' in FILE (it has: a, b)", or why it is not one
  // for that, in `error`; `file` is where the rules came from.
  const ReportFormat* find(const std::string& name, const std::string& file, std::string& error,
                           bool log = false) const;
};

// The formats under `node` (a map of names to formats), added to `rules`;
// a mistake throws ConfigError with "FILE:LINE: KEY: reason". For a file
// that holds formats beside other keys.
void read_formats(const std::string& file, const YAML::Node& node, const std::string& key,
                  ReportRules& rules);

// A rules file: a map with the key "formats". Nothing, with the refusal in
// `error`, when anything in it is wrong.
std::optional<ReportRules> parse_report_rules(const std::string& text, const std::string& path,
                                              std::string& error);
std::optional<ReportRules> load_report_rules(const std::string& path, std::string& error);

// One feature's seats and expiry, from the licence text or from a report,
// which are kept apart: a licence file and its server's report each list
// the seats issued. Counts with the same feature and version from the same
// text are summed (two pools, say); the expiry is the earliest date given,
// and where lines gave seats issued with different ends, the seats of each
// end are kept in `pools`. Seats in use that no rule read, where seats
// issued and free were read, are those issued less those free; a queue
// that no rule read is the requests its users wait with, and seats
// reserved that no rule read are those of its reservations.
struct FeatureSeats {
  bool from_licence = false;
  std::string feature;
  std::optional<std::string> version;
  std::optional<std::uint64_t> seats[kSeatCounts];
  std::optional<std::int64_t> expires;  // seconds since the epoch
  bool permanent = false;               // an expiry the value map calls none
  // Seats issued on lines that gave an end, by end, earliest first and the
  // permanent (no end) last; empty unless there are two ends or more. Seats
  // on a line without an end are in none.
  struct Pool {
    std::optional<std::int64_t> ends;
    std::uint64_t seats = 0;
  };
  std::vector<Pool> pools;

  const std::optional<std::uint64_t>& count(Field field) const {
    return seats[static_cast<int>(field) - static_cast<int>(Field::kIssued)];
  }
  std::optional<std::uint64_t>& count(Field field) {
    return seats[static_cast<int>(field) - static_cast<int>(Field::kIssued)];
  }
};

struct UserSeats {
  std::string feature, user, host;
  std::string since;  // as the report writes it, when it does
  std::uint64_t seats = 0;
  std::string version;  // of the feature, when the line or its header gave one
  std::uint64_t queued = 0;  // requests the user waits with
};

// Seats of a feature reserved for a group, a host or a user, as a line of
// its own says ("6 reserved for GROUP design").
struct Reservation {
  std::string feature, version;
  std::string kind;  // "group", "host" or "user"
  std::string name;
  std::uint64_t seats = 0;
};

// What a format made of a licence's texts.
struct ReportReading {
  std::vector<FeatureSeats> features;  // in the order first seen
  std::vector<UserSeats> users;        // when the format asks for them
  std::vector<Reservation> reservations;
  // Lines each rule took, in the format's order; nothing for a rule whose
  // text was not read (a report rule when no server was up).
  struct RuleLines {
    std::string rule;
    std::optional<std::uint64_t> lines;
  };
  std::vector<RuleLines> rules;
  std::string source;  // whose report was read: the entry's name, "SERVER1" say
  // Whether every required rule took a line; nothing when a required rule's
  // text was not read and every other took one.
  std::optional<bool> parsed;
  std::string unmatched;   // the first required rule that took no line
  bool truncated = false;  // a report was cut at kMaxReportBytes
  // The deadline came before every line was read: what it holds is partial,
  // and `parsed` says nothing.
  bool cut_short = false;
  std::uint64_t dates_unparsed = 0;
  std::uint64_t values_unparsed = 0;
  std::uint64_t series_dropped = 0;  // past max_series
  // Each line each rule took, when asked for: rule index and line.
  std::vector<std::pair<std::size_t, std::string>> lines;
  // What a rule took but could not read, when lines are kept (the first
  // thousand): in which text, its line there (from 1), the rule, and why.
  struct Unread {
    bool licence;
    std::size_t line, rule;
    std::string why;
  };
  std::vector<Unread> unread;
};

// The format applied to a licence text and to one report, either of which
// may be absent; `keep_lines` records which lines each rule took. A pattern
// may cost far more on one report than on another: past `deadline` the
// reading stops within a line and is marked cut short.
ReportReading read_texts(const ReportFormat& format, const std::string* licence_text,
                         const std::string* report, bool keep_lines = false,
                         const Deadline& deadline = {});

// The format applied to a checked licence: its licence rules to the
// licence text, its report rules to the report of the first server, in
// entry order, that is up and whose report the format recognises (or of the
// first up, when none does). The check must have kept each report's first
// kMaxReportBytes + 1 bytes. Past `deadline`, as read_texts.
ReportReading read_licence_reports(const ReportFormat& format, const LicenceCheck& check,
                                   const Deadline& deadline = {});

// How long past a check's deadline its report may still be read: a check
// that waited its whole time for a silent server leaves the others'
// reports to read, which takes milliseconds.
constexpr std::chrono::milliseconds kReadingGrace{250};

// When a date in `text`, written as `dates` says, stops being usable: a
// date without a time of day counts through that day, in `zone` (none: the
// machine's time zone) unless it gives its own offset. Nothing when it
// does not parse whole.
std::optional<std::int64_t> parse_expiry(const std::string& text, const std::string& dates,
                                         const TimeZone* zone = nullptr);

#endif  // SEATWATCH_REPORT_RULES_H_
