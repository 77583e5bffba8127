/*
 * Turns a finished UsageReport into plain text, CSV, JSON or an HTML page, and words the progress
 * and short-data messages. Each writer takes the report as const, builds its whole output in a
 * string and returns it, so main can write it in one go and nothing is kept between calls. The
 * writers go through the features in the report's order and put the group totals around them when
 * a --by label is set. They share helpers for names, top lists and periods, but show an absent
 * value in their own way: a dash for people, an empty CSV field, a JSON null.
 */
#include "usage/usage_output.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "formats/page_style.h"
#include "formats/plugin_text.h"

namespace {

// A span in the unit it is best read in: a trial's 25 minutes are not
// "0.0 days".
std::string span_words(std::int64_t seconds) {
  // The printed number, not the raw quotient, chooses between singular and plural, so the word
  // agrees with what the reader sees.
  const auto in = [seconds](double unit, const char* one, const char* many) {
    const std::string number = figure(static_cast<double>(seconds) / unit);
    return number + (number == "1" ? one : many);
  };
  // Largest unit first, since a span of days would pass the hour test too. 1500 seconds fail both
  // tests and become 1500 / 60 = 25 minutes.
  if (seconds >= 86400) return in(86400, " day", " days");
  if (seconds >= 3600) return in(3600, " hour", " hours");
  return in(60, " minute", " minutes");
}

std::string period_words(const UsageReport& report) {
  return "from " + local_time(report.from) + " to " + local_time(report.to) + " (" +
         span_words(report.to - report.from) + ")";
}

}  // namespace

// `done` is the share read so far and `seconds` the time spent on it. The time left assumes the
// rest goes at the same pace: a quarter read in 30 s leaves 30 * 0.75 / 0.25 = 90 s.
std::string progress_words(double done, double seconds) {
  // The share can pass 1, because the look-back before the period that counts need is added to the
  // seconds asked for but is not in the caller's divisor.
  done = std::clamp(done, 0.0, 1.0);
  std::string text = std::to_string(std::lround(done * 100)) + " % of the period read";
  // With nothing read there is no pace to go by and the division would be by zero; with everything
  // read there is nothing left to estimate.
  if (seconds >= 1 && done > 0 && done < 1)
    text += ", " + std::to_string(std::lround(seconds * (1 - done) / done)) + " s left";
  return text;
}

// Returns an empty string when there is nothing to warn of, which the callers test for. The same
// words go to stderr, into the text output and onto the HTML page.
std::string short_data_words(const UsageReport& report) {
  const std::int64_t period = report.to - report.from;
  // A twentieth of the period may be missing at either end without a word, but a day at most: ten
  // hours allow 30 minutes, 90 days allow one day and not 4.5.
  const std::int64_t slack = std::min<std::int64_t>(86400, period / 20);
  // Without both ends there is no span to compare; main sets them together, and only when the
  // tally saw values.
  if (!report.data_from || !report.data_to) return "";
  if (*report.data_from - report.from <= slack && report.to - *report.data_to <= slack) return "";
  // The ends were cut to the period by main, so values that all lie outside it leave an end that
  // is not after the start. The sentence below would then give a span of zero or less.
  if (*report.data_to <= *report.data_from) return "the store has no values within the period";
  return "the store has values from " + local_time(*report.data_from) + " to " + local_time(*report.data_to) +
         " (" + span_words(*report.data_to - *report.data_from) + ") of the " + span_words(period) + " asked for";
}

namespace {

// The recording rules ran over only part of the period: within a window of
// its ends, they cover it all.
bool partly_recorded(const UsageReport& report) {
  // recorded->first is the end of the first recorded window, so one window is taken off to get its
  // start. With windows of 300 s and a period from 0, a first end of 600 starts at 300 and still
  // counts as full cover; 900 starts at 600 and does not.
  return report.recorded && (report.recorded->first - kWindowSeconds > report.from + kWindowSeconds ||
                             report.recorded->second < report.to - kWindowSeconds);
}

// Later assignments replace the words chosen before them: exported series by default, the rules if
// they recorded anything, then the stretch they covered if that was not the whole period. The
// result is plain text, so the HTML writer escapes it.
std::string source_words(const UsageReport& report) {
  std::string words = "read from the exported series (no recording rules in the period)";
  if (report.recorded) words = "read from the recording rules";
  if (partly_recorded(report))
    words += " from " + local_time(report.recorded->first - kWindowSeconds) + " to " +
             local_time(report.recorded->second) + ", the exported series for the rest";
  return words + " at " + report.store + "; working hours " + working_hours_words(report.hours);
}

// The source in a word or two, for the CSV and the JSON.
std::string source_name(const UsageReport& report) {
  // This test has to come first only for the wording: partly_recorded is false both for no rules
  // and for full cover, and the two need different names.
  if (!report.recorded) return "exported series";
  return partly_recorded(report) ? "recording rules and exported series" : "recording rules";
}

// For display only. The CSV and the JSON keep feature and version apart, since a joined name could
// not be split again reliably.
std::string feature_name(const FeatureKey& key) {
  return key.version.empty() ? key.feature : key.feature + " " + key.version;
}

// A dash means that there is no value, which is not the same as a measured 0.
std::string maybe(const std::optional<double>& value) { return value ? figure(*value) : "-"; }

// Hours, means and the chart's coordinates.
std::string one_decimal(double value) {
  // snprintf stops at the buffer's size, so a huge value is cut short and does not run over the
  // end.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Like maybe, but with one decimal, as a mean is seldom a whole number of seats.
std::string mean(const std::optional<double>& value) { return value ? one_decimal(*value) : "-"; }

// The first kTopHolders of `list`, each as `text` writes it with `within`
// between name and figure, `between` apart.
template <typename Entry, typename Text>
std::string top_of(const std::vector<Entry>& list, const char* between, const char* within, Text text) {
  // Takes the entries in the order they stand and does no sorting, so the list must already have
  // its largest first for this to be the top. An empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < kTopHolders; ++i) {
    if (i) out += between;
    out += text(list[i], within);
  }
  return out;
}

std::string top_holders(const FeatureUsage& usage, const char* between, const char* within) {
  // With ", " and " " the entries read "ann 12.0, bob 3.5"; the CSV passes " " and ":" and gets
  // "ann:12.0 bob:3.5", which needs no quoting for the separators.
  return top_of(usage.holders, between, within,
                [](const TopHolder& h, const char* w) { return h.user + w + one_decimal(h.seat_hours); });
}

// Decides whether the text tables get a SITE column. One feature with a site is enough, and the
// rows without one then show an empty cell.
bool any_site(const UsageReport& report) {
  return std::any_of(report.features.begin(), report.features.end(),
                     [](const FeatureUsage& usage) { return !usage.key.site.empty(); });
}

// Characters on the screen, near enough: UTF-8 bytes that start one.
std::size_t width(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter takes one
  // column. The cast matters because char may be signed.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool any_log(const UsageReport& report) {
  return std::any_of(report.features.begin(), report.features.end(), [](const FeatureUsage& usage) {
    // Tests whether there is a value, not how large it is: a log that was read and holds no
    // refusals still gets its table.
    return usage.turned_away || usage.sessions;
  });
}

// A session's length in the unit it is best read in: "45 s", "12 min",
// "3.5 h", "2.1 d".
std::string length_words(double seconds) {
  // The unit is chosen before rounding, from the largest down. 12600 s is below a day and gives
  // 12600 / 3600 = 3.5 h; 720 s gives 12 min.
  if (seconds >= 86400) return one_decimal(seconds / 86400) + " d";
  if (seconds >= 3600) return one_decimal(seconds / 3600) + " h";
  if (seconds >= 60) return std::to_string(std::lround(seconds / 60)) + " min";
  return std::to_string(std::lround(seconds)) + " s";
}

std::string top_turned_away(const FeatureUsage& usage, const char* between, const char* within) {
  return top_of(usage.users_turned_away, between, within,
                [](const std::pair<std::string, double>& u, const char* w) { return u.first + w + figure(u.second); });
}

// The days of the week as people read them, Monday first; the figures
// keep them as the C library counts them, Sunday first.
const int kWeekOrder[] = {1, 2, 3, 4, 5, 6, 0};
// Indexed by the day number used in the week array, 0 for Sunday, and so not in display order.
// Loops take their order from kWeekOrder and look the name up here; sorting this table Monday
// first would put wrong names on the counts.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Kept apart from kDayNames because these are keys that programs read: a change to the displayed
// names must not reach them.
const char* const kDayKeys[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};  // JSON's

// Rows of the same number of cells as one block of text, each column as
// wide as its widest cell, two spaces apart.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
  // Two passes: the first finds the widest cell of each column, headings included, and the second
  // pads to it.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // A 4-character cell in a column 7 wide gets 7 - 4 + 2 = 5 spaces. The subtraction cannot go
      // below zero, as the width is the maximum over these same cells. The last cell gets no
      // padding, and spaces left by empty cells at the end are trimmed below.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// What the licence servers' logs say, for the features whose logs the
// store has: a row a feature, then the refusals of all by hour of week.
std::string log_text(const UsageReport& report, bool sites) {
  // The cells of each row must stand in the order of the headings, as columns matches them by
  // position alone. SITE goes in front of both or neither, following `sites`.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"LICENCE", "FEATURE", "TURNED AWAY", "USERS", "SESSIONS", "MEDIAN",
                                   "90 %",    "PEAK DEMAND", "TURNED AWAY MOST (TIMES)"};
  if (sites) head.insert(head.begin(), "SITE");
  rows.push_back(head);
  // Adds up the refusals of the features listed, an element per hour of the week at day * 24 +
  // hour, Sunday first.
  double week[7 * 24] = {};
  for (const FeatureUsage& usage : report.features) {
    if (!usage.turned_away && !usage.sessions) continue;
    // A log with no finished count of sessions has no median to show, so both lengths become
    // dashes while the count itself is still printed.
    const bool timed = usage.sessions && usage.sessions->count > 0;
    std::vector<std::string> row = {one_line(usage.key.licence),
                                    one_line(feature_name(usage.key)),
                                    maybe(usage.turned_away),
                                    std::to_string(usage.users_turned_away.size()),
                                    usage.sessions ? figure(usage.sessions->count) : "-",
                                    timed ? length_words(usage.sessions->median) : "-",
                                    timed ? length_words(usage.sessions->p90) : "-",
                                    maybe(usage.peak_demand),
                                    one_line(top_turned_away(usage, ", ", " "))};
    if (sites) row.insert(row.begin(), one_line(usage.key.site));
    rows.push_back(std::move(row));
    for (int h = 0; h < 7 * 24; ++h) week[h] += usage.week[h];
  }
  std::string out = "\nFrom the licence servers' logs:\n" + columns(rows);
  // Without a single refusal the grid would be 7 rows of dots, so the table alone is returned.
  if (std::none_of(std::begin(week), std::end(week), [](double n) { return n > 0; })) return out;
  std::vector<std::vector<std::string>> grid(1, {"TURNED AWAY"});
  for (int hour = 0; hour < 24; ++hour) grid[0].push_back((hour < 10 ? "0" : "") + std::to_string(hour));
  for (const int day : kWeekOrder) {
    std::vector<std::string> row = {kDayNames[day]};
    // Monday at 09 is element 1 * 24 + 9 = 33. A dot marks an hour without refusals, so that the
    // hours that had some stand out.
    for (int hour = 0; hour < 24; ++hour) row.push_back(week[day * 24 + hour] > 0 ? figure(week[day * 24 + hour]) : ".");
    grid.push_back(std::move(row));
  }
  return out + "\n" + columns(grid);
}

// A group's value as the outputs for people name it.
std::string group_words(const UsageReport& report, const GroupTotal& total) {
  // For people, an empty value reads "no cost_centre", say. The CSV and the JSON do not use this
  // name: they leave the field empty or null, so it cannot be taken for a real value.
  return total.value.empty() ? "no " + report.by : total.value;
}

std::string totals_text(const UsageReport& report) {
  std::string label = report.by;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which a signed char could hold.
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::toupper(c); });
  std::vector<std::vector<std::string>> rows = {{label, "LICENCES", "FEATURES", "ISSUED", "USABLE", "MEAN",
                                                 "WORK MEAN", "HOURS FULL", "HOURS QUEUED", "DENIALS",
                                                 "TURNED AWAY"}};
  for (const GroupTotal& total : report.totals) {
    rows.push_back({one_line(group_words(report, total)), std::to_string(total.licences),
                    std::to_string(total.features), maybe(total.issued), maybe(total.usable), mean(total.mean),
                    mean(total.working_mean), one_decimal(total.hours_exhausted), one_decimal(total.hours_queued), maybe(total.denials),
                    maybe(total.turned_away)});
  }
  return "\nTotals by " + one_line(report.by) + " (feature-hours full and queued, seats added up):\n" +
         columns(rows);
}

}  // namespace

// The table comes first, then the log table if some feature has log data, then the totals if a
// label was asked for. Names pass through one_line before they become cells, as each row has to
// stay one line of the table.
std::string usage_text(const UsageReport& report) {
  const bool sites = any_site(report);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"LICENCE", "FEATURE", "ISSUED", "MOST", "PEAK", "P95", "MEAN", "WORK MEAN",
                                   "HOURS FULL", "HOURS QUEUED", "DENIALS", "VERDICT", "TOP HOLDERS (SEAT-HOURS)"};
  // The same flag is handed to log_text below, so both tables have the column or neither has.
  if (sites) head.insert(head.begin(), "SITE");
  rows.push_back(head);
  for (const FeatureUsage& usage : report.features) {
    std::vector<std::string> row = {one_line(usage.key.licence),
                                    one_line(feature_name(usage.key)),
                                    maybe(usage.issued_latest),
                                    maybe(usage.issued_most),
                                    maybe(usage.peak),
                                    maybe(usage.p95),
                                    mean(usage.mean),
                                    mean(usage.working_mean),
                                    one_decimal(usage.hours_exhausted),
                                    one_decimal(usage.hours_queued),
                                    maybe(usage.denials),
                                    verdict(usage),
                                    one_line(top_holders(usage, ", ", " "))};
    if (sites) row.insert(row.begin(), one_line(usage.key.site));
    rows.push_back(std::move(row));
  }
  std::string out = "Seat use " + period_words(report) + ", " + source_words(report) + ".\n";
  if (const std::string short_data = short_data_words(report); !short_data.empty())
    out += "Short of the period: " + short_data + ".\n";
  // The heading and any short-data notice are still returned, so the output says which period and
  // which store had nothing.
  if (report.features.empty()) return out + "No feature has series in the period.\n";
  out += columns(rows);
  if (any_log(report)) out += log_text(report, sites);
  if (!report.by.empty()) out += totals_text(report);
  return out;
}

namespace {

// A CSV field: quoted when it must be, and never read as a formula by a
// spreadsheet, since names come from the licence servers. Spreadsheets
// skip a leading TAB or CR before they look for a formula.
std::string csv(std::string text) {
  // The order of steps matters: the apostrophe is put in before quoting, so that it ends up inside
  // the quotes. The text =A,"b" becomes "'=A,""b""" as a field, while a plain name comes back
  // unquoted.
  text = valid_utf8(text);
  if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr) text.insert(0, 1, '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  // Inside a quoted field a quote is written twice; other characters, line ends among them, stand
  // as they are.
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

// Columns are matched by position, so the header, the feature rows and the total rows must agree:
// 27 columns, and one more for the group when a label was asked for. Lines end in CR LF, the usual
// form for CSV.
std::string usage_csv(const UsageReport& report) {
  std::string out =
      "site,licence,feature,version,issued_latest,issued_most,peak,p95,mean,hours_exhausted,hours_queued,"
      "denials,top_holders,verdict,source,working_mean,usable_latest,usable_most,turned_away,users_turned_away,"
      "sessions,session_median_seconds,session_p90_seconds,peak_demand,worst_5_minutes_end,turned_away_most,"
      "busiest_hours" +
      (report.by.empty() ? std::string() : "," + csv(report.by)) + "\r\n";
  const std::string source = source_name(report);
  for (const FeatureUsage& usage : report.features) {
    // An absent value is an empty field here and not a dash, so that a column of numbers holds
    // nothing but numbers.
    const auto field = [](const std::optional<double>& value) { return value ? figure(*value) : ""; };
    const auto decimal = [](const std::optional<double>& value) { return value ? one_decimal(*value) : ""; };
    out += csv(usage.key.site) + "," + csv(usage.key.licence) + "," + csv(usage.key.feature) + "," +
           csv(usage.key.version) + "," + field(usage.issued_latest) + "," + field(usage.issued_most) + "," +
           field(usage.peak) + "," + field(usage.p95) + "," + decimal(usage.mean) + "," +
           one_decimal(usage.hours_exhausted) + "," + one_decimal(usage.hours_queued) + "," + field(usage.denials) + "," +
           csv(top_holders(usage, " ", ":")) + "," + csv(verdict(usage)) + "," + source + "," +
           decimal(usage.working_mean) + "," + field(usage.usable_latest) + "," + field(usage.usable_most) + "," +
           field(usage.turned_away) + "," + (usage.turned_away ? std::to_string(usage.users_turned_away.size()) : "");
    const bool timed = usage.sessions && usage.sessions->count > 0;
    // Both lengths are in seconds, rounded to whole ones, and stay in that unit whatever their
    // size; length_words is for people.
    out += "," + (usage.sessions ? figure(usage.sessions->count) : "") + "," +
           (timed ? figure(std::round(usage.sessions->median)) : "") + "," +
           (timed ? figure(std::round(usage.sessions->p90)) : "") + "," + field(usage.peak_demand) + "," +
           (usage.worst_end ? std::to_string(*usage.worst_end) : "") + "," + csv(top_turned_away(usage, " ", ":"));
    out += "," + csv(busiest_hours(usage.week));
    if (!report.by.empty()) {
      // Groups belong to a licence at a site, so all features of one licence get the same value. A
      // licence without the label has no entry and gets an empty field, which keeps the row's
      // length.
      const auto group = report.groups.find({usage.key.site, usage.key.licence});
      out += "," + (group != report.groups.end() ? csv(group->second) : "");
    }
    out += "\r\n";
  }
  // A row a group, after the features: licence and feature "*", the
  // figures that add up filled in, the group in the last column.
  for (const GroupTotal& total : report.totals) {
    const auto field = [](const std::optional<double>& value) { return value ? figure(*value) : ""; };
    const auto decimal = [](const std::optional<double>& value) { return value ? one_decimal(*value) : ""; };
    // The runs of commas hold the places of columns that have no total, such as peak and p95,
    // since peaks of different features need not fall at the same time. The word "total" stands in
    // the verdict column. A column added to the header has to be added here as well, or the
    // group's value slips out of the last column.
    out += ",*,*,," + field(total.issued) + ",,,," + decimal(total.mean) + "," + one_decimal(total.hours_exhausted) +
           "," + one_decimal(total.hours_queued) + "," + field(total.denials) + ",,total," + source + "," +
           decimal(total.working_mean) + "," + field(total.usable) + ",," + field(total.turned_away) +
           ",,,,,,,,," + csv(total.value) + "\r\n";
  }
  return out;
}

std::string usage_json(const UsageReport& report) {
  using nlohmann::json;
  // The cast to json on both sides gives the conditional one type, and keeps an absent value as
  // null, apart from 0.
  const auto value = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  // Compact, on one line. With the default error handler dump throws on invalid UTF-8; `replace`
  // writes the replacement character, so one odd name does not cost the whole output.
  const auto text = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  // A feature a line, each made and written in turn: a document of every
  // day of hundreds of features would take ten times its text.
  std::string out = "{\n \"from\": " + text(report.from) + ",\n \"to\": " + text(report.to) +
                    ",\n \"store\": " + text(report.store) + ",\n \"source\": " +
                    text(source_name(report)) + ",\n \"working_hours\": " + text(working_hours_words(report.hours)) +
                    ",\n \"values_left_out\": " + text(report.values_left_out) +
                    ",\n \"data_from\": " + (report.data_from ? text(*report.data_from) : "null") +
                    ",\n \"data_to\": " + (report.data_to ? text(*report.data_to) : "null") +
                    ",\n \"features\": [";
  for (std::size_t f = 0; f < report.features.size(); ++f) {
    const FeatureUsage& usage = report.features[f];
    // Starting from an array and not a null value makes a feature without holders give [] here.
    // The days and the users turned away are built the same way.
    json holders = json::array();
    for (std::size_t i = 0; i < usage.holders.size() && i < kTopHolders; ++i)
      holders.push_back({{"user", usage.holders[i].user}, {"seat_hours", usage.holders[i].seat_hours}});
    json days = json::array();
    for (const DailyPeak& day : usage.days)
      days.push_back({{"day", day.day}, {"peak", value(day.peak)}, {"issued", value(day.issued)}});
    json turned = json::array();
    // The full list, where the other formats stop at kTopHolders; the seat holders above are cut
    // in this format too.
    for (const auto& [user, times] : usage.users_turned_away) turned.push_back({{"user", user}, {"times", times}});
    json week = json::object();
    for (const int day : kWeekOrder) {
      // Points at the day's 24 hours within the week, hour 0 first; Tuesday, day 2, starts at
      // element 48.
      const double* hours = usage.week + static_cast<std::ptrdiff_t>(day) * 24;
      week[kDayKeys[day]] = std::vector<double>(hours, hours + 24);
    }
    // Stays null when the log gave no sessions at all. An object with a count of 0 and null
    // lengths says instead that the log was read and had none.
    json sessions = nullptr;
    if (usage.sessions) {
      const bool timed = usage.sessions->count > 0;
      sessions = {{"count", usage.sessions->count},
                  {"median_seconds", timed ? json(usage.sessions->median) : json(nullptr)},
                  {"p90_seconds", timed ? json(usage.sessions->p90) : json(nullptr)}};
    }
    // nlohmann's default json sorts its keys, so the order written here, and the Monday-first
    // order of the week above, do not reach the output. Readers must go by key. Figures are stored
    // as numbers, not through figure or one_decimal, so they keep their precision.
    const json feature = {{"site", usage.key.site},
                          {"licence", usage.key.licence},
                          {"feature", usage.key.feature},
                          {"version", usage.key.version},
                          {"issued_latest", value(usage.issued_latest)},
                          {"issued_most", value(usage.issued_most)},
                          {"usable_latest", value(usage.usable_latest)},
                          {"usable_most", value(usage.usable_most)},
                          {"peak", value(usage.peak)},
                          {"p95", value(usage.p95)},
                          {"mean", value(usage.mean)},
                          {"working_mean", value(usage.working_mean)},
                          {"hours_exhausted", usage.hours_exhausted},
                          {"hours_queued", usage.hours_queued},
                          {"denials", value(usage.denials)},
                          {"top_holders", std::move(holders)},
                          {"verdict", verdict(usage)},
                          {"days", std::move(days)},
                          {"peak_from", usage.peak_from_log ? "log" : "report"},
                          {"turned_away", value(usage.turned_away)},
                          {"users_turned_away", std::move(turned)},
                          {"turned_away_by_hour", std::move(week)},
                          {"busiest_hours", busiest_hours(usage.week)},
                          {"sessions", std::move(sessions)},
                          {"peak_demand", value(usage.peak_demand)},
                          {"worst_5_minutes_end", usage.worst_end ? json(*usage.worst_end) : json(nullptr)}};
    json row = feature;
    if (!report.by.empty()) {
      const auto group = report.groups.find({usage.key.site, usage.key.licence});
      // The key is there on every row once a label was asked for, with null for a licence that has
      // no value, so a reader need not test for it.
      row["group"] = group != report.groups.end() ? json(group->second) : json(nullptr);
    }
    // The comma goes before each feature but the first, which avoids one after the last. An empty
    // list closes as [] on the same line.
    out += (f ? ",\n  " : "\n  ") + text(row);
  }
  out += report.features.empty() ? "]" : "\n ]";
  if (!report.by.empty()) {
    json totals = json::array();
    for (const GroupTotal& total : report.totals) {
      totals.push_back({{"value", total.value.empty() ? json(nullptr) : json(total.value)},
                        {"licences", total.licences},
                        {"features", total.features},
                        {"issued", value(total.issued)},
                        {"usable", value(total.usable)},
                        {"mean", value(total.mean)},
                        {"working_mean", value(total.working_mean)},
                        {"hours_exhausted", total.hours_exhausted},
                        {"hours_queued", total.hours_queued},
                        {"denials", value(total.denials)},
                        {"turned_away", value(total.turned_away)}});
    }
    // The totals are few enough to be built as one array and written on one line. Both keys are
    // left out when no label was asked for.
    out += ",\n \"by\": " + text(report.by) + ",\n \"totals\": " + text(totals);
  }
  return out + "\n}\n";
}

namespace {

// The classes n1 to n4 are the shades week_grid chooses. This text goes into the style element
// unescaped, so it must not contain a closing style tag; otherwise it can be changed freely, as
// its hash is worked out on each run.
const char kUsageCss[] =
    "table.usage{table-layout:auto}table.usage th,table.usage td{width:auto}\n"
    "svg.chart{display:block;width:100%;max-width:760px;height:auto;margin:8px 0}\n"
    ".holders{color:#555;font-size:13px;margin:4px 0}\n"
    "table.week{table-layout:fixed;font-size:11px;max-width:760px}table.week th,table.week td{padding:2px;"
    "text-align:center;border:1px solid #eee}table.week td.n1{background:#fde0c5}table.week td.n2{background:#f9b97c}"
    "table.week td.n3{background:#f08a3e;color:#fff}table.week td.n4{background:#c0392b;color:#fff}\n";

// The page's Content-Security-Policy allows its one style element by hash,
// and nothing else: no script, no request.
std::string style_hash(const std::string& style) {
  // The browser hashes the exact bytes between the style tags, so `style` must be the very string
  // written there: one added line feed would make it ignore the whole sheet.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, style.size(), reinterpret_cast<const uint8_t*>(style.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // 32 bytes of digest become 44 characters of base64, padding included. base64_encode_raw writes
  // no terminating null, hence the explicit length when the string is made.
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE)];
  base64_encode_raw(encoded, sizeof digest, digest);
  return "sha256-" + std::string(encoded, sizeof encoded);
}

// Daily peaks as bars against the seats issued as a line, day by day.
std::string chart(const FeatureUsage& usage) {
  // The plot area within the 600 by 150 viewBox; the rest is room for labels. The axis and the
  // labels below repeat some of these numbers as text and have to be changed along with them.
  // Colours are SVG attributes, not style attributes, which the page's policy would block.
  constexpr double kLeft = 40, kRight = 590, kTop = 10, kBottom = 130;
  const std::size_t days = usage.days.size();
  if (days == 0) return "";
  // Starting at 1 keeps the division in y defined when every peak and issued count is 0 or absent.
  double top = 1;
  for (const DailyPeak& day : usage.days) top = std::max({top, day.peak.value_or(0), day.issued.value_or(0)});
  const double step = (kRight - kLeft) / static_cast<double>(days);
  // SVG's y grows downwards, so larger values get smaller coordinates. With a top of 20, a peak of
  // 5 lies at 130 - 120 * 5 / 20 = 100 and its bar is 30 high.
  const auto y = [&](double v) { return kBottom - (kBottom - kTop) * v / top; };
  const std::string name = html(feature_name(usage.key));
  std::string out = "<svg class=\"chart\" viewBox=\"0 0 600 150\" role=\"img\" aria-label=\"Daily peak of " +
                    name + " against seats issued\">\n<title>Daily peak of " + name +
                    " against seats issued</title>\n";
  out += "<line x1=\"40\" y1=\"130\" x2=\"590\" y2=\"130\" stroke=\"#999\"/>\n";
  for (std::size_t i = 0; i < days; ++i) {
    const DailyPeak& day = usage.days[i];
    // A day without a value leaves a gap; its index still counts, so later bars stay under their
    // own dates.
    if (!day.peak) continue;
    // One unit of the step is left as space between bars. From 367 days on the step of 550 / days
    // is under 1.5, and the floor of 0.5 keeps the bars visible.
    out += "<rect x=\"" + one_decimal(kLeft + step * static_cast<double>(i)) + "\" y=\"" + one_decimal(y(*day.peak)) +
           "\" width=\"" + one_decimal(std::max(step - 1, 0.5)) + "\" height=\"" + one_decimal(kBottom - y(*day.peak)) +
           "\" fill=\"#2a5db0\"><title>" + day.day + ": peak " + figure(*day.peak) + "</title></rect>\n";
  }
  std::string issued;
  for (std::size_t i = 0; i < days; ++i) {
    const DailyPeak& day = usage.days[i];
    if (!day.issued) continue;
    const std::string level = one_decimal(y(*day.issued));
    // Two points a day, at its left and right edge, draw the count as a level step. With 10 days
    // the first runs from x 40.0 to 95.0, where the second begins, so a change shows as a vertical
    // line.
    issued += one_decimal(kLeft + step * static_cast<double>(i)) + "," + level + " " +
              one_decimal(kLeft + step * static_cast<double>(i + 1)) + "," + level + " ";
  }
  if (!issued.empty()) {
    issued.pop_back();
    out += "<polyline points=\"" + issued + "\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\"/>\n";
  }
  out += "<text x=\"36\" y=\"" + one_decimal(kTop + 4) + "\" text-anchor=\"end\" font-size=\"11\">" + figure(top) +
         "</text>\n<text x=\"36\" y=\"130\" text-anchor=\"end\" font-size=\"11\">0</text>\n";
  out += "<text x=\"40\" y=\"146\" font-size=\"11\">" + usage.days.front().day +
         "</text>\n<text x=\"590\" y=\"146\" text-anchor=\"end\" font-size=\"11\">" + usage.days.back().day +
         "</text>\n</svg>\n";
  return out;
}

// The refusals by hour of the week, shaded in four steps of the busiest
// hour, the count in each cell that had any.
std::string week_grid(const FeatureUsage& usage) {
  const double top = *std::max_element(std::begin(usage.week), std::end(usage.week));
  // No refusals, no grid; this also keeps the division by `top` below defined.
  if (!(top > 0)) return "";
  std::string out = "<table class=\"week\" aria-label=\"Turned away by hour of the week, local time\"><tr><th></th>";
  for (int hour = 0; hour < 24; ++hour) out += "<th>" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + "</th>";
  out += "</tr>\n";
  for (const int day : kWeekOrder) {
    out += "<tr><th>" + std::string(kDayNames[day]) + "</th>";
    for (int hour = 0; hour < 24; ++hour) {
      const double n = usage.week[day * 24 + hour];
      if (!(n > 0)) {
        out += "<td></td>";
        continue;
      }
      // Rounding up gives even a single refusal the lightest shade. With a busiest hour of 10, 1
      // gives 0.4 and shade 1, 3 gives 1.2 and shade 2, and 10 gives shade 4. The clamp keeps the
      // class name within the four the style sheet has.
      const long shade = std::clamp(std::lround(std::ceil(4 * n / top)), 1L, 4L);
      out += "<td class=\"n" + std::to_string(shade) + "\">" + figure(n) + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

// What the log says of a feature: refusals, sessions and demand.
std::string log_section(const FeatureUsage& usage) {
  // Either kind of log data brings the section; the part that is absent shows dashes.
  if (!usage.turned_away && !usage.sessions) return "";
  const bool timed = usage.sessions && usage.sessions->count > 0;
  std::string out =
      "<table class=\"usage log\"><tr><th>Turned away</th><th>Users turned away</th><th>Sessions</th><th>Median "
      "session</th><th>90 % of sessions under</th><th>Peak demand</th></tr>\n<tr><td>" +
      maybe(usage.turned_away) + "</td><td>" + std::to_string(usage.users_turned_away.size()) + "</td><td>" +
      (usage.sessions ? figure(usage.sessions->count) : "-") + "</td><td>" +
      (timed ? length_words(usage.sessions->median) : "-") + "</td><td>" +
      (timed ? length_words(usage.sessions->p90) : "-") + "</td><td>" + maybe(usage.peak_demand) +
      "</td></tr></table>\n";
  if (!usage.users_turned_away.empty())
    out += "<p class=\"holders\">Turned away most: " + html(top_turned_away(usage, ", ", " ")) + "</p>\n";
  return out + week_grid(usage);
}

const char* verdict_class(const FeatureUsage& usage) {
  // Picks the section's CSS class, while verdict gives the words beside it. Refusals are weighed
  // first, so a feature with some is never "unknown", even without a peak. With 10 seats and
  // refusals, a peak demand of 12 gives "exhausted" and one of 10 gives "risk".
  const std::optional<double> seats = seats_weighed(usage);
  if (usage.turned_away && *usage.turned_away > 0)
    return seats && usage.peak_demand && *usage.peak_demand > *seats ? "exhausted" : "risk";
  if (!usage.peak || !seats || *seats <= 0) return "unknown";
  // Less than half an hour at full in the whole period is not enough for "exhausted", but a peak
  // that reached the seats still makes it "risk".
  if (usage.hours_exhausted >= 0.5) return "exhausted";
  if (*usage.peak >= *seats) return "risk";
  return "good";
}

}  // namespace

std::string usage_html(const UsageReport& report) {
  // Built once and used twice, for the hash in the policy and for the style element, which have to
  // match byte for byte.
  const std::string style = page_css() + kUsageCss;
  const std::string short_data = short_data_words(report);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src '" +
      style_hash(style) + "'\">\n<title>Seat use " + html(period_words(report)) +
      " - seatwatch-usage</title>\n<style>" + style + "</style>\n</head>\n<body>\n<header><h1>Seat use</h1><p>" +
      html(period_words(report) + ", " + source_words(report)) + ". Bars: each day's peak; line: seats issued.</p>" +
      (short_data.empty() ? "" : "<p class=\"short\">Short of the period: " + html(short_data) + ".</p>") +
      "</header>\n<main>\n";
  if (report.features.empty()) out += "<p>No feature has series in the period.</p>\n";
  if (!report.by.empty()) {
    out += "<section class=\"totals\"><h2>Totals by " + html(report.by) +
           "</h2>\n<table class=\"usage\"><tr><th>" + html(report.by) +
           "</th><th>Licences</th><th>Features</th><th>Issued now</th><th>Usable now</th><th>Mean</th>"
           "<th>Mean, working hours</th><th>Feature-hours full</th><th>Feature-hours queued</th>"
           "<th>Denials</th><th>Turned away</th></tr>\n";
    // Names and labels come from outside and go through html before they enter the page; the
    // numbers are formatted here and need no escaping.
    for (const GroupTotal& total : report.totals) {
      out += "<tr><td>" + html(group_words(report, total)) + "</td><td>" + std::to_string(total.licences) +
             "</td><td>" + std::to_string(total.features) + "</td><td>" + maybe(total.issued) + "</td><td>" +
             maybe(total.usable) + "</td><td>" + mean(total.mean) + "</td><td>" + mean(total.working_mean) +
             "</td><td>" + one_decimal(total.hours_exhausted) +
             "</td><td>" + one_decimal(total.hours_queued) + "</td><td>" + maybe(total.denials) + "</td><td>" +
             maybe(total.turned_away) + "</td></tr>\n";
    }
    out += "</table></section>\n";
  }
  for (const FeatureUsage& usage : report.features) {
    // The title is put together as plain text and escaped once as a whole where it is written;
    // escaping its parts here as well would show entities to the reader.
    std::string title = usage.key.licence + " / " + feature_name(usage.key);
    if (!usage.key.site.empty()) title = usage.key.site + " / " + title;
    out += std::string("<section class=\"licence ") + verdict_class(usage) + "\"><h2><span class=\"name\">" +
           html(title) + "</span> <span class=\"verdict\">" + html(verdict(usage)) + "</span></h2>\n";
    out += "<table class=\"usage\"><tr><th>Issued now</th><th>Issued, most</th><th>Peak</th><th>95th "
           "percentile</th><th>Mean</th><th>Mean, working hours</th><th>Hours full</th><th>Hours queued</th><th>Denials</th></tr>\n<tr><td>" +
           maybe(usage.issued_latest) + "</td><td>" + maybe(usage.issued_most) + "</td><td>" + maybe(usage.peak) +
           "</td><td>" + maybe(usage.p95) + "</td><td>" + mean(usage.mean) + "</td><td>" + mean(usage.working_mean) +
           "</td><td>" +
           one_decimal(usage.hours_exhausted) + "</td><td>" + one_decimal(usage.hours_queued) + "</td><td>" +
           maybe(usage.denials) + "</td></tr></table>\n";
    out += chart(usage);
    if (!usage.holders.empty())
      out += "<p class=\"holders\">Top holders, in seat-hours: " + html(top_holders(usage, ", ", " ")) + "</p>\n";
    // chart and log_section return an empty string when they have nothing to show, so they can be
    // appended without a test.
    out += log_section(usage) + "</section>\n";
  }
  return out + "</main>\n</body>\n</html>\n";
}
