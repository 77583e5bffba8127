/*
 * Drives the log reader from the outside and compares everything it counted as one string. For the
 * table of logs, read_log loads the example rules once, feeds a log to a LogReader in pieces,
 * calls finish, shifts the years of the sessions closed on the way and hands both to dump. The
 * other tests give small rule texts to parse_report_rules and compare the exact message, look
 * formats up by the kind of text they read, and carry a state from one reader into the next. The
 * helpers build and print times in UTC, so an expected time can be read straight off the table.
 */
#include "rules/log_reading.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// The example rules' two log formats: a daemon's log with date lines, and
// a record a line dated without a year, paired by handle.
ReportRules shipped() {
  // The source directory is joined to the path as adjacent string literals, so the build has to
  // define the macro as a quoted string.
  std::ifstream file(SEATWATCH_SOURCE_DIR "/examples/rules.yml");
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  auto rules = parse_report_rules(text.str(), "rules.yml", error);
  // A gtest ASSERT cannot be used in a function that returns a value. The failure is recorded here
  // and empty rules go back, in which a caller's find comes up with nothing.
  EXPECT_TRUE(rules) << error;
  return rules.value_or(ReportRules{});
}

// timegm takes the broken-down time as UTC, where mktime would apply the machine's zone and shift
// the file times the year-less cases depend on.
std::int64_t utc(const char* when) {
  std::tm tm{};
  strptime(when, "%Y-%m-%dT%H:%M:%S", &tm);
  return timegm(&tm);
}

// Prints to the minute and drops the seconds: a checkout at 09:00:05 shows as 09:00. Exact lengths
// are checked through the session seconds instead. A time that is absent prints as "-", which is
// how untimed events show in the expected text.
std::string iso(const std::optional<std::int64_t>& at) {
  if (!at) return "-";
  const auto t = static_cast<std::time_t>(*at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &tm);
  return text;
}

// Everything the reading made, a line a series, in a fixed order.
std::string dump(const LogFigures& f, const std::vector<LogSession>& closed = {}) {
  std::string out;
  for (const LogFeature& x : f.features) {
    out += x.feature + (x.version ? "/" + *x.version : "") + ": out " + std::to_string(x.checkouts) + " in " +
           std::to_string(x.checkins) + " denied " + std::to_string(x.denials) + " queued " +
           std::to_string(x.queued) + " held " + std::to_string(x.held) + " sessions " +
           std::to_string(x.sessions) + " (" + std::to_string(x.session_seconds) + " s";
    // Each session is in one bucket, named by its upper bound, which belongs to it: 60 s prints "1
    // to 60" and 1800 s "1 to 3600", with nothing added under 14400. Empty buckets are left out to
    // keep the expected text short.
    for (std::size_t b = 0; b < kSessionBucketCount; ++b)
      if (x.buckets[b] != 0) out += ", " + std::to_string(x.buckets[b]) + " to " + std::to_string(kSessionBuckets[b]);
    if (x.longer != 0) out += ", " + std::to_string(x.longer) + " longer";
    out += ")";
    for (const auto& [user, n] : x.user_denials) out += " " + user + "=" + std::to_string(n);
    // Printed only after a denial, so a feature without one has no stray "-" and empty quotes. A
    // denial that was counted but not timed prints "last denial - b ''".
    if (x.denials != 0)
      out += " last denial " + iso(x.last_denial) + " " + x.last_denial_user + " '" + x.last_denial_reason + "'";
    out += "\n";
  }
  // These totals are printed even when no feature was read, so a log whose lines gave no event
  // still has figures to compare.
  out += "lines " + std::to_string(f.lines_read) + " read, " + std::to_string(f.lines_unparsed) + " unparsed, " +
         std::to_string(f.lines_cut) + " cut; starts " + std::to_string(f.starts) + "; untimed " +
         std::to_string(f.untimed) + "; unmatched " + std::to_string(f.checkins_unmatched) + "; bad times " +
         std::to_string(f.times_unparsed) + "; last " + iso(f.last_event) + "\n";
  // Closed sessions keep the order in which the reader handed them over, so the expected text also
  // fixes that order: in the stop case alice's comes before bob's, as their checkouts did.
  for (const LogSession& s : closed)
    out += "closed " + s.feature + " " + s.user + "@" + s.host + " x" + std::to_string(s.seats) + " " + iso(s.start) +
           " to " + iso(s.end) + " by " + kLogEventNames[static_cast<int>(s.ended_by)] + "\n";
  for (const LogSession& s : f.open)
    out += "open " + s.feature + " " + s.user + "@" + s.host + " x" + std::to_string(s.seats) + " " + iso(s.start) + "\n";
  return out;
}

// The dump of `log` read by the format `name`, with its closed sessions.
std::string read_log(const char* name, const std::string& log, std::optional<std::int64_t> modified = {},
                     std::size_t piece = 0) {
  // Static, so the rules file is read and parsed once and serves every later call. The format
  // found below is a reference into it and has to outlive the reader.
  static const ReportRules rules = shipped();
  const ReportFormat* found = rules.find(name);
  EXPECT_TRUE(found != nullptr && found->log) << name;
  // The check above records a failure without leaving the function, so this return is what keeps
  // the null pointer from being followed.
  if (found == nullptr) return {};
  const ReportFormat& format = *found;
  std::vector<LogSession> closed;
  // The reader hands over each session as it closes, and finish does not return them. The callback
  // writes into `closed` by reference, so that vector is declared first and outlives the reader.
  LogReader reader(format, modified, [&closed](const LogSession& s) { closed.push_back(s); });
  // In pieces as a file is read, a line running across them.
  if (piece == 0) piece = log.size() + 1;
  for (std::size_t at = 0; at < log.size(); at += piece) reader.read(std::string_view(log).substr(at, piece));
  const LogFigures f = reader.finish();
  // A session can close while the reader still does not know in which year a log without years
  // ends. Its times are therefore corrected here by the years_moved that finish reports, and only
  // after finish has run.
  for (LogSession& s : closed) move_back(format, s, f.years_moved);
  return dump(f, closed);
}

TEST(LogReading, ReadsWhatTheLogSays) {
  // Exactly the longest line that is read whole. In its case four lines go in: the date and the
  // checkout are read, this one is unparsed, and the one with a "y" added is cut, giving 2 read, 1
  // unparsed and 1 cut. A cut line is thus not counted as unparsed too.
  const std::string x64k(kMaxLineBytes, 'x');
  // The figures follow from the logs by hand. With the stop at 10:00, alice's session from 09:00
  // is 3600 s and bob's from 09:05 is 3300 s, so 6900 s in all: bob's two seats do not double his
  // time, and his later return finds nothing open and is unmatched. From 23:50 to 00:10 the clock
  // falls by far more than an hour, so the day moves on and the session is 1200 s. From 10:00 to
  // 09:30 it falls by half an hour, so the return is held at 10:00 and the session is 0 s.
  const struct {
    const char* name;
    // The name of a format in the example rules, not the text of any rules.
    const char* rules;
    std::string log;
    // The file's time, which settles the year of a "records" log: seen from 2 January 2027, 30
    // December must be of 2026, as that of 2027 is still to come. The "ledger" cases leave it
    // empty, since their date lines carry the year.
    std::optional<std::int64_t> modified;
    // The whole dump, so a count that changes where a case did not mean to look still fails it.
    const char* figures;
  } cases[] = {
      {"a session, and a denial with its reason on the next line", "ledger",
       "== day 2026-03-02 ==\n"
       "[09:00:05] take CAD by alice on ws1\n"
       "[09:30:05] return CAD by alice on ws1\n"
       "[09:31:00] refuse CAD for bob on ws2\n"
       "    because: every seat taken\n"
       "[09:32:00] hold CAD for bob\n",
       {},
       "CAD: out 1 in 1 denied 1 queued 1 held 0 sessions 1 (1800 s, 1 to 3600) bob=1 last denial "
       "2026-03-02T09:31 bob 'every seat taken'\n"
       "lines 6 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-02T09:32\n"
       "closed CAD alice@ws1 x1 2026-03-02T09:00 to 2026-03-02T09:30 by checkin\n"},
      {"midnight passes with no date line", "ledger",
       "== day 2026-03-02 ==\n[23:50:00] take CAD by alice on ws1\n[00:10:00] return CAD by alice on ws1\n", {},
       "CAD: out 1 in 1 denied 0 queued 0 held 0 sessions 1 (1200 s, 1 to 3600)\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-03T00:10\n"
       "closed CAD alice@ws1 x1 2026-03-02T23:50 to 2026-03-03T00:10 by checkin\n"},
      {"a time going back by less than an hour is out of order, not midnight", "ledger",
       "== day 2026-03-02 ==\n[10:00:00] take CAD by a on h\n[09:30:00] return CAD by a on h\n", {},
       "CAD: out 1 in 1 denied 0 queued 0 held 0 sessions 1 (0 s, 1 to 60)\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-02T10:00\n"
       "closed CAD a@h x1 2026-03-02T10:00 to 2026-03-02T10:00 by checkin\n"},
      {"a stop ends every session open, and a start counts", "ledger",
       "== day 2026-03-02 ==\n[09:00:00] take CAD by alice on ws1\n[09:05:00] take CAD by bob on ws2 x2\n"
       "[10:00:00] daemon down\n[10:01:00] daemon up\n[10:02:00] return CAD by bob on ws2\n",
       {},
       "CAD: out 2 in 1 denied 0 queued 0 held 0 sessions 2 (6900 s, 2 to 3600)\n"
       "lines 6 read, 0 unparsed, 0 cut; starts 1; untimed 0; unmatched 1; bad times 0; last 2026-03-02T10:02\n"
       "closed CAD alice@ws1 x1 2026-03-02T09:00 to 2026-03-02T10:00 by stop\n"
       "closed CAD bob@ws2 x2 2026-03-02T09:05 to 2026-03-02T10:00 by stop\n"},
      {"a check-in before any checkout: unmatched, and never fewer than no seats held", "ledger",
       "== day 2026-03-02 ==\n[09:00:00] return CAD by alice on ws1\n[09:01:00] take CAD by bob on ws2 x3\n", {},
       "CAD: out 1 in 1 denied 0 queued 0 held 3 sessions 0 (0 s)\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 1; bad times 0; last 2026-03-02T09:01\n"
       "open CAD bob@ws2 x3 2026-03-02T09:01\n"},
      {"the oldest checkout of the same holder is the one given back", "ledger",
       "== day 2026-03-02 ==\n[09:00:00] take CAD by a on h\n[09:10:00] take CAD by a on h x2\n"
       "[09:20:00] return CAD by a on h\n",
       {},
       "CAD: out 2 in 1 denied 0 queued 0 held 2 sessions 1 (1200 s, 1 to 3600)\n"
       "lines 4 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-02T09:20\n"
       "closed CAD a@h x1 2026-03-02T09:00 to 2026-03-02T09:20 by checkin\n"
       "open CAD a@h x2 2026-03-02T09:10\n"},
      {"events before any date are counted, not timed; a date that does not read is said", "ledger",
       "[08:00:00] take CAD by a on h\n== day yesterday ==\n[08:10:00] refuse CAD for b\n"
       "== day 2026-03-02 ==\n[09:00:00] return CAD by a on h\n",
       {},
       "CAD: out 1 in 1 denied 1 queued 0 held 0 sessions 0 (0 s) b=1 last denial - b ''\n"
       "lines 5 read, 0 unparsed, 0 cut; starts 0; untimed 2; unmatched 0; bad times 1; last 2026-03-02T09:00\n"
       "closed CAD a@h x1 - to 2026-03-02T09:00 by checkin\n"},
      {"a day its month does not have is said, and the date stays", "ledger",
       "== day 2026-03-02 ==\n== day 2026-02-30 ==\n[09:00:00] take CAD by a on h\n", {},
       "CAD: out 1 in 0 denied 0 queued 0 held 1 sessions 0 (0 s)\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 1; last 2026-03-02T09:00\n"
       "open CAD a@h x1 2026-03-02T09:00\n"},
      {"a seat count that is not a number leaves the line unread", "ledger",
       "== day 2026-03-02 ==\n[09:00:00] take CAD by a on h xmany\n", {},
       "lines 2 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last -\n"},
      {"CRLF line ends, a byte-order mark, no line feed at the end", "ledger",
       "\xEF\xBB\xBF== day 2026-03-02 ==\r\n[09:00:00] take CAD by a on h\r\n[09:01:00] return CAD by a on h", {},
       "CAD: out 1 in 1 denied 0 queued 0 held 0 sessions 1 (60 s, 1 to 60)\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-02T09:01\n"
       "closed CAD a@h x1 2026-03-02T09:00 to 2026-03-02T09:01 by checkin\n"},
      {"a line of 64 KiB is read; one byte more, cut, and the next line read as usual", "ledger",
       "== day 2026-03-02 ==\n" + x64k + "\n" + x64k + "y\n[09:00:00] take CAD by a on h\n", {},
       "CAD: out 1 in 0 denied 0 queued 0 held 1 sessions 0 (0 s)\n"
       "lines 2 read, 1 unparsed, 1 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-03-02T09:00\n"
       "open CAD a@h x1 2026-03-02T09:00\n"},
      {"handles pair a release with its grant, whatever holds the seats", "records",
       "Mar 02 09:00:00 grant #17 MESH 2 carol@lab3\nMar 02 09:10:00 grant #18 MESH 1 dave@lab4\n"
       "# a note\nMar 02 09:30:00 release #17\nMar 02 09:31:00 release #99\n",
       utc("2026-06-01T00:00:00"),
       "MESH: out 2 in 1 denied 0 queued 0 held 1 sessions 1 (1800 s, 1 to 3600)\n"
       "lines 5 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 1; bad times 0; last 2026-03-02T09:31\n"
       "closed MESH carol@lab3 x2 2026-03-02T09:00 to 2026-03-02T09:30 by checkin\n"
       "open MESH dave@lab4 x1 2026-03-02T09:10\n"},
      {"a year-less log: the year turns with the months, and ends nearest before the file's time", "records",
       "Dec 31 23:00:00 grant #1 MESH 1 carol@lab3\nJan 01 01:00:00 release #1\nJan 01 01:05 reject MESH dave\n",
       utc("2027-01-02T00:00:00"),
       "MESH: out 1 in 1 denied 1 queued 0 held 0 sessions 1 (7200 s, 1 to 14400) dave=1 last denial "
       "2027-01-01T01:05 dave ''\n"
       "lines 3 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2027-01-01T01:05\n"
       "closed MESH carol@lab3 x1 2026-12-31T23:00 to 2027-01-01T01:00 by checkin\n"},
      {"a year-less log written before its file's month and day is of the year before", "records",
       "Dec 30 10:00:00 grant #1 MESH 1 carol@lab3\n", utc("2027-01-02T00:00:00"),
       "MESH: out 1 in 0 denied 0 queued 0 held 1 sessions 0 (0 s)\n"
       "lines 1 read, 0 unparsed, 0 cut; starts 0; untimed 0; unmatched 0; bad times 0; last 2026-12-30T10:00\n"
       "open MESH carol@lab3 x1 2026-12-30T10:00\n"},
      {"a time that does not read as its rule's times: the event counts, untimed", "records",
       "Mar 02 09:00:00 reject MESH dave\n", utc("2026-06-01T00:00:00"),
       "MESH: out 0 in 0 denied 1 queued 0 held 0 sessions 0 (0 s) dave=1 last denial - dave ''\n"
       "lines 1 read, 0 unparsed, 0 cut; starts 0; untimed 1; unmatched 0; bad times 1; last -\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.figures, read_log(c.rules, c.log, c.modified)) << c.name;
    // Read in small pieces, a line (or the byte-order mark) running across
    // them, the same.
    for (const std::size_t piece : {1, 2, 7})
      EXPECT_EQ(c.figures, read_log(c.rules, c.log, c.modified, piece)) << c.name << ", in pieces of " << piece;
  }
}

TEST(LogReading, RefusesMistakesWithTheirLine) {
  const struct {
    // Here this is the YAML itself, unlike the format's name in the table above.
    const char* rules;
    const char* error;
  } cases[] = {
      {"formats:\n  a:\n    rules:\n      - {name: r, event: borrow, pattern: x}\n",
       "rules.yml:4: formats.a.rules.r.event: 'borrow' is not an event: checkout, checkin, denied, queued, "
       "dequeued, start, stop, date or ignore"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: checkout, pattern: '(?P<feature>\\w+) (?P<used>\\d+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: group 'used' is not one of feature, version, user, host, time, "
       "date, count, reason, handle: a log's rule reads events, not a report's seats"},
      {"formats:\n  a:\n    rules:\n      - {name: r, pattern: '(?P<feature>\\w+) (?P<time>\\S+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: group 'time' is not one of feature, version, issued, used, "
       "queued, reserved, denied, free, expires, user, host, since, held, group: only a log's rule, with an "
       "event, reads it"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: ignore, pattern: x}\n      - {name: s, pattern: y}\n",
       "rules.yml:5: formats.a.rules.s: names no event, where the rules before it do: every rule of a log's "
       "format names one (event: ignore for lines to pass over)"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: denied, pattern: '(?P<user>\\w+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: a denied line names its feature: capture 'feature' (or, for a "
       "checkin, its checkout's 'handle')"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: date, pattern: '(?P<time>\\S+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: a date line gives the date: capture 'date'"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: ignore, times: '%Y-%m-%d', pattern: x}\n",
       "rules.yml:4: formats.a.rules.r.times: '%Y-%m-%d' writes no time of day: %H:%M:%S, say"},
      {"formats:\n  a:\n    dates: '%H:%M'\n    rules:\n      - {name: r, event: ignore, pattern: x}\n",
       "rules.yml:3: formats.a.dates: '%H:%M' writes no day: a date has %d and %m, or %b"},
      {"formats:\n  a:\n    rules:\n      - {name: r, completes: event, pattern: '(?P<time>\\S+)'}\n",
       "rules.yml:4: formats.a.rules.r.pattern: a rule that completes an event adds to it, and may not capture "
       "time"},
      {"formats:\n  a:\n    times: '%H:%M'\n    rules:\n      - {name: r, pattern: x}\n",
       "rules.yml:3: formats.a.times: times are a log's: no rule names an event"},
      {"formats:\n  a:\n    rules:\n      - {name: r, event: ignore, header: true, pattern: x}\n",
       "rules.yml:4: formats.a.rules.r: a log's rule is no header, states no totals, reads no licence and is not "
       "required"},
  };
  for (const auto& c : cases) {
    // Declared anew for each case, so a message left by the case before cannot pass for this
    // one's.
    std::string error;
    EXPECT_FALSE(parse_report_rules(c.rules, "rules.yml", error)) << c.rules;
    EXPECT_EQ(c.error, error) << c.rules;
  }
}

// A log's format never reads a report, nor a report's a log.
TEST(LogReading, FormatsAreForReportsOrLogs) {
  const ReportRules rules = shipped();
  std::string error;
  // Without the last argument find looks for a format that reads reports; true asks for one that
  // reads logs.
  EXPECT_EQ(nullptr, rules.find("ledger", "rules.yml", error));
  EXPECT_EQ("format 'ledger' in rules.yml reads a log, not a report", error);
  EXPECT_EQ(nullptr, rules.find("standin", "rules.yml", error, true));
  EXPECT_EQ("format 'standin' in rules.yml reads a report, not a log", error);
  // The list in the message offers only formats of the kind asked for: "standin" is in the same
  // rules but reads reports, so it is not named.
  EXPECT_EQ(nullptr, rules.find("nope", "rules.yml", error, true));
  EXPECT_EQ("no format 'nope' in rules.yml (it has: ledger, records)", error);
  EXPECT_NE(nullptr, rules.find("records", "rules.yml", error, true));
}

}  // namespace

namespace {

// A reader that goes on from another's state, as after a restart, ends as
// one that read the whole log: counts, sessions paired across the break
// (by holder, and by handle), the day of a log of times of day.
TEST(LogReader, GoesOnFromAKeptState) {
  const ReportRules rules = shipped();
  const struct {
    const char* format;
    // The break falls where the second half cannot be read alone. The ledger's has no date line
    // and opens after midnight, so both the day and the 23:50 checkout must carry over; the
    // release of #7 names no feature, only its handle. Worked out, cy's session is 1800 s and
    // ann's, from 09:00 to 09:20 the next day, 87600 s.
    std::string before, after;
  } cases[] = {
      {"ledger",
       "== day 2026-03-02 ==\n[09:00:00] take CAD by ann on h1 x2\n[09:10:00] refuse CAD for bob\n"
       "[23:50:00] take CAD by cy on h2\n",
       "[00:20:00] return CAD by cy on h2\n[09:20:00] return CAD by ann on h1\n"},
      {"records",
       "Mar 02 09:00:00 grant #7 MESH 2 ann@lab\nMar 02 09:05 reject MESH bob\n",
       "Mar 02 10:00:00 release #7\nMar 02 10:01:00 server restarted\n"},
  };
  for (const auto& c : cases) {
    const ReportFormat* format = rules.find(c.format);
    // An ASSERT, as the pointer is followed just below; it ends the whole test, not only this
    // case.
    ASSERT_NE(format, nullptr) << c.format;
    LogReader whole(*format, utc("2026-03-03T12:00:00"));
    whole.read(c.before + c.after);
    LogReader first(*format, utc("2026-03-03T12:00:00"));
    first.read(c.before);
    // The state is taken in mid-log, after settle and with no call to finish on this reader.
    first.settle();
    LogReader second(*format, utc("2026-03-03T12:00:00"));
    // The new reader has the same format and file time as the first, and takes the state before it
    // reads any line.
    ASSERT_TRUE(second.resume(first.state())) << c.format;
    second.read(c.after);
    // No closed sessions are passed to dump, so the pairing is checked through the session counts
    // and seconds. The two readers are compared with each other, not with figures written out.
    EXPECT_EQ(dump(second.finish()), dump(whole.finish())) << c.format;
  }
  // A state that this format could not have left is refused whole.
  const ReportFormat* ledger = rules.find("ledger");
  LogReaderState odd;
  // One count for each rule of the format, so that the state is refused for its open session and
  // not for a list of the wrong length.
  odd.figures.rule_lines.assign(ledger->rules.size(), 0);
  // An open session with 3 as its first value, in a state whose figures list no features.
  odd.open.push_back({3, {}, ""});
  LogReader reader(*ledger, std::nullopt);
  EXPECT_FALSE(reader.resume(odd));
  // Takes the first fault away, so that the second refusal can only come from the day.
  odd.open.clear();
  // 30 February: three numbers that each look fine alone but make no date. The reader that refused
  // the first state is asked again, so a refusal must not leave it unable to answer.
  odd.day = std::array<int, 3>{2026, 2, 30};
  EXPECT_FALSE(reader.resume(odd));
}

}  // namespace
