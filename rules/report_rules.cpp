/*
 * Turns the YAML of a rules file into formats ready to be matched against reports, licence texts
 * and logs, and refuses a mistake while loading. Control goes down a level at a time:
 * load_report_rules reads the text, parse_report_rules opens the map, read_formats takes each
 * named format, read_format its keys, and read_rule one rule with its compiled pattern. The keys
 * of a map may come in any order, so checks that need two keys or more wait until the map has been
 * read. A mistake is thrown from the depth where it is found and comes out of parse_report_rules
 * as the error text. The finished formats are then looked up by name through ReportRules::find.
 */
#include "rules/report_rules.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include "core/read_whole.h"
#include "rules/log_reading.h"
#include "rules/rule_set.h"
#include "rules/yaml_reader.h"

// Indexed by Field, so the order here must be the enum's: read_rule turns a word's place in this
// table into the index of ReportRule::group.
const char* const kFields[kFieldCount] = {"feature", "version", "issued", "used",   "queued",
                                          "reserved", "denied", "free",   "expires", "user",
                                          "host",    "since",   "held",   "group",   "time",
                                          "date",    "count",   "reason", "handle"};
// Indexed by LogEvent in the same order. The first name is empty because kNone is the lack of an
// event and cannot be asked for.
const char* const kLogEventNames[kLogEvents] = {"",      "checkout", "checkin", "denied", "queued",
                                                "dequeued", "start", "stop",    "date",   "ignore"};

namespace {

// The largest pattern taken, in RE2's instructions: every real layout's
// patterns are a tenth of it.
constexpr int kMaxProgramSize = 400;

// Bytes, not UTF-8: a report may hold any byte, and a line with a Latin-1
// name in it must still match. A pattern's UTF-8 text matches the same
// bytes in the report.
RE2::Options pattern_options() {
  RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own log; here the reason is taken from error()
  // and goes into the refusal.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// The text itself is compared, so only the two lower-case words pass: "yes" or "True" is refused.
bool flag(const std::string& file, const YAML::Node& node, const std::string& key) {
  const std::string value = scalar(file, node, key, "true or false");
  if (value != "true" && value != "false") fail(file, node, key, "must be true or false");
  return value == "true";
}

// One of two words: whether it is `yes`, not `no`.
bool either(const std::string& file, const YAML::Node& node, const std::string& key, const char* no,
            const char* yes) {
  const std::string words = std::string(no) + " or " + yes;
  const std::string value = scalar(file, node, key, words.c_str());
  if (value != no && value != yes) fail(file, node, key, "'" + value + "' is not " + words);
  return value == yes;
}

// Whether a report's rule (or a log's) may name the group.
bool field_allowed(int field, bool log) {
  // The enum's order carries the split: kTime has index 14, which is kReportFields, so 'held' (12)
  // is a report's only and 'count' (16) a log's only. A new field must be put on its right side of
  // kTime.
  const auto f = static_cast<Field>(field);
  const bool both = f == Field::kFeature || f == Field::kVersion || f == Field::kUser || f == Field::kHost;
  return both || (log ? field >= kReportFields : field < kReportFields);
}

// The group names a pattern may use, as a refusal lists them.
std::string field_names(bool log) {
  // Asks field_allowed, the same test read_rule refuses by, so the list shown cannot differ from
  // what is accepted.
  std::string names;
  for (int f = 0; f < kFieldCount; ++f)
    if (field_allowed(f, log)) names += (names.empty() ? "" : ", ") + std::string(kFields[f]);
  return names;
}

// How a log's times or dates are written: strptime's conversions that
// read back what they write.
std::string read_times(const std::string& file, const YAML::Node& node, const std::string& key, bool date) {
  std::string text = scalar(file, node, key, "a strptime format");
  // Text with no conversion is caught first, to give a plainer reason than the check of what can
  // be read back.
  if (text.find('%') == std::string::npos) fail(file, node, key, "'" + text + "' has no % conversion");
  if (const std::string why = unreadable_log_time(text, date); !why.empty()) fail(file, node, key, why);
  return text;
}

// Reads the keys first, then compiles the pattern, then maps its named groups to fields, then
// checks that the keys and groups make sense together. The later checks rest on rule.group being
// filled and on fail not returning. The rule gets its regex last, once it has passed them all.
ReportRule read_rule(const std::string& file, const YAML::Node& node, const std::string& key) {
  ReportRule rule;
  // Kept so that a refusal found after the map is read can still point at the pattern's own line.
  // Being unset is also how a missing pattern key is told from one that is there but empty.
  std::optional<YAML::Node> pattern_node;
  each_key(file, node, key, "a map with name and pattern",
           [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
             // Named once its name is read, so that a mistake says which rule.
             const std::string here = rule.name.empty() ? key : joined(key, rule.name);
             const std::string sub = joined(here, name);
             if (name == "name") {
               rule.name = scalar(file, value, sub, "a name");
               if (!valid_name(rule.name))
                 fail(file, value, sub,
                      "'" + rule.name + "' may hold only letters, digits, '_', '.' and '-'");
             } else if (name == "pattern") {
               rule.pattern = scalar(file, value, sub, "a regular expression");
               pattern_node = value;
             } else if (name == "header") {
               rule.header = flag(file, value, sub);
             } else if (name == "required") {
               rule.required = flag(file, value, sub);
             } else if (name == "totals") {
               rule.stated = either(file, value, sub, "added", "stated");
             } else if (name == "completes") {
               const std::string what = scalar(file, value, sub, "holder or event");
               if (what != "holder" && what != "event")
                 fail(file, value, sub,
                      "'" + what + "' is not holder or event: a rule completes the holder's line, or the log's event, before it");
               // One key sets both flags, so a rule completes a holder or an event and never both.
               rule.completes = what == "holder";
               rule.completes_event = what == "event";
             } else if (name == "event") {
               const std::string what = scalar(file, value, sub, "an event");
               // The search starts after kNone's empty name, so that an empty word cannot choose
               // it.
               const auto* found = std::find(std::begin(kLogEventNames) + 1, std::end(kLogEventNames), what);
               if (found == std::end(kLogEventNames))
                 fail(file, value, sub,
                      "'" + what + "' is not an event: checkout, checkin, denied, queued, dequeued, start, stop, date or ignore");
               // The place in the table is the enum's value: "denied" is found at 3, which is
               // LogEvent::kDenied.
               rule.event = static_cast<LogEvent>(found - std::begin(kLogEventNames));
             } else if (name == "times") {
               rule.times = read_times(file, value, sub, false);
             } else if (name == "dates") {
               rule.dates = read_times(file, value, sub, true);
             } else if (name == "source") {
               rule.licence = either(file, value, sub, "report", "licence");
             } else {
               fail(file, at, here,
                    "unknown key '" + name +
                        "' (a rule has name, pattern, header, required, source, totals and completes; a log's "
                        "rule event, times and dates)");
             }
           });
  // Tested before the name, so that a node of the wrong kind is told as that and not as a rule
  // without a name.
  if (!node.IsMap()) fail(file, node, key, "must be a map with name and pattern");
  if (rule.name.empty()) fail(file, node, key, "no name");
  if (!pattern_node) fail(file, node, joined(key, rule.name), "no pattern");
  const std::string sub = joined(key, rule.name) + ".pattern";
  auto regex = std::make_shared<RE2>(rule.pattern, pattern_options());
  if (!regex->ok()) {
    // The other spelling of a named group, which RE2 does not take.
    const std::size_t other = rule.pattern.find("(?<");
    // The hint is given only where a name could begin: "(?<user>" has a letter after the '<',
    // while a look-behind such as "(?<=x)" has '=' there and keeps RE2's own message.
    if (other != std::string::npos && other + 3 < rule.pattern.size() &&
        (std::isalpha(static_cast<unsigned char>(rule.pattern[other + 3])) || rule.pattern[other + 3] == '_'))
      fail(file, *pattern_node, sub, regex->error() + ": write a named group as (?P<name>...)");
    fail(file, *pattern_node, sub, regex->error());
  }
  // Matching costs a report's bytes times the program's size: a program
  // this large reads a few MiB for seconds, and one far larger for minutes.
  if (regex->ProgramSize() > kMaxProgramSize)
    fail(file, *pattern_node, sub,
         "compiles to " + std::to_string(regex->ProgramSize()) + " instructions, more than " +
             std::to_string(kMaxProgramSize) + ": write its repetitions shorter");
  // RE2 takes a name twice and keeps one of them: the other's text would
  // be silently dropped.
  if (regex->CapturingGroupNames().size() != regex->NamedCapturingGroups().size())
    fail(file, *pattern_node, sub, "a group name is used twice; name each group once");
  // A rule that completes an event has no event of its own but still belongs to a log, so both are
  // asked. The answer decides which group names are allowed and which checks below apply.
  const bool log = rule.event != LogEvent::kNone || rule.completes_event;
  for (const auto& named : regex->NamedCapturingGroups()) {
    const std::string& group = named.first;
    // An unknown name leaves the index at kFieldCount, one past the last field. The test for the
    // end must therefore come first below, before field_allowed or rule.group is given that index.
    const auto* field = std::find_if(std::begin(kFields), std::end(kFields),
                                     [&](const char* f) { return group == f; });
    const int index = static_cast<int>(field - std::begin(kFields));
    if (field == std::end(kFields) || !field_allowed(index, log))
      fail(file, *pattern_node, sub,
           "group '" + group + "' is not one of " + field_names(log) +
               (field == std::end(kFields) ? ""
                : log                      ? ": a log's rule reads events, not a report's seats"
                                           : ": only a log's rule, with an event, reads it"));
    // RE2 numbers capturing groups from 1, which leaves 0 free to mean "not named". For the
    // pattern "(?P<user>\w+) (?P<host>\w+)", group[9] becomes 1 and group[10] becomes 2, and the
    // rest stay 0.
    rule.group[index] = named.second;
  }
  if (log) {
    const std::string here = joined(key, rule.name);
    // The completing line adds to the event of the line before, so an event of its own would leave
    // two answers to what happened.
    if (rule.event != LogEvent::kNone && rule.completes_event)
      fail(file, node, here, "a rule that completes an event names none of its own");
    if (rule.header || rule.stated || rule.licence || rule.required)
      fail(file, node, here, "a log's rule is no header, states no totals, reads no licence and is not required");
    const LogEvent e = rule.event;
    // The events that concern a feature's seats. A start, stop, date or ignore line concerns none
    // and needs no feature.
    const bool seats = e == LogEvent::kCheckout || e == LogEvent::kCheckin || e == LogEvent::kDenied ||
                       e == LogEvent::kQueued || e == LogEvent::kDequeued;
    // A checkin may do without a feature when it has a handle, since the handle pairs it with the
    // checkout that named one.
    if (seats && !rule.captures(Field::kFeature) && !(e == LogEvent::kCheckin && rule.captures(Field::kHandle)))
      fail(file, *pattern_node, sub, std::string("a ") + kLogEventNames[static_cast<int>(e)] + " line names its feature: capture 'feature' (or, for a checkin, its checkout's 'handle')");
    if (e == LogEvent::kDate && !rule.captures(Field::kDate))
      fail(file, *pattern_node, sub, "a date line gives the date: capture 'date'");
    // The feature, time and date belong to the line that began the event; a second value here
    // would compete with them.
    if (rule.completes_event)
      for (const Field f : {Field::kFeature, Field::kTime, Field::kDate})
        if (rule.captures(f))
          fail(file, *pattern_node, sub,
               std::string("a rule that completes an event adds to it, and may not capture ") + kFields[static_cast<int>(f)]);
  } else if (!rule.times.empty() || !rule.dates.empty()) {
    fail(file, node, joined(key, rule.name), "times and dates are a log's rule's, with an event");
  }
  if (rule.completes) {
    if (rule.header || rule.stated)
      fail(file, node, joined(key, rule.name), "a rule that completes a holder's line is no header and states no totals");
    // Goes over the whole vocabulary and refuses what is not on the short list, so a field added
    // to the enum later is refused here until it is let in.
    for (int f = 0; f < kFieldCount; ++f)
      if (rule.group[f] != 0 && f != static_cast<int>(Field::kHost) && f != static_cast<int>(Field::kSince) &&
          f != static_cast<int>(Field::kHeld))
        fail(file, *pattern_node, sub,
             std::string("a rule that completes a holder's line may capture host, since and held, not ") +
                 kFields[f]);
  }
  // A completing rule is excused, because its user was named by the holder's line before it.
  if (rule.captures(Field::kHeld) && !rule.captures(Field::kUser) && !rule.completes)
    fail(file, *pattern_node, sub, "'held' is the seats of the user the line names: capture 'user' too");
  if (rule.captures(Field::kGroup) && !rule.captures(Field::kReserved))
    fail(file, *pattern_node, sub, "'group' names whom seats are reserved for: capture 'reserved' too");
  rule.regex = std::move(regex);
  return rule;
}

// Takes a whole decimal number from 0 to max. The base is fixed at 10, so "010" is ten and "0x10"
// is refused, as the reading stops at the 'x'.
std::int64_t read_number(const std::string& file, const YAML::Node& node, const std::string& key,
                         std::int64_t max) {
  const std::string text = scalar(file, node, key, "a number");
  char* end = nullptr;
  // strtoll sets errno when a number overflows but does not clear it otherwise, so an error left
  // from an earlier call would refuse a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test: strtoll then stops at the start, where the terminating zero
  // looks like the end of a number read whole.
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > max)
    fail(file, node, key, "'" + text + "' is not a number from 0 to " + std::to_string(max));
  return value;
}

// Why dates written as `dates` cannot be read back, or "": a conversion
// strptime takes but cannot read (%Z), or a % with nothing after it, would
// pass every check and then leave every date in every report unread.
std::string unreadable_dates(const std::string& dates) {
  if (std::string why = unreadable_zone(dates); !why.empty()) return why;
  // A round trip: a sample date is written with the format and must be read back by parse_expiry,
  // the function declared for reading real expiry dates. Only whether it parses matters here, so
  // the time zone is left out.
  const std::string text = written_sample(dates);
  if (text.empty() || !parse_expiry(text, dates))
    return "'" + dates + "' cannot read a date it would write" + (text.empty() ? std::string() : " ('" + text + "')");
  return "";
}

// The keys are read first and the rules after them, in the file's order, because that order
// decides which rule takes a line and which header comes before which value. Checks of dates and
// times come after the rules, as only these show whether the format is a log's.
ReportFormat read_format(const std::string& file, const std::string& name, const YAML::Node& node,
                         const std::string& key) {
  ReportFormat format;
  format.name = name;
  // Set only when the key is given. They let the later checks point at the right line, and skip
  // dates and times left at their defaults.
  std::optional<YAML::Node> rules, dates_node, times_node;
  each_key(file, node, key, "a map with rules",
           [&](const std::string& field, const YAML::Node& at, const YAML::Node& value) {
             const std::string sub = joined(key, field);
             if (field == "rules") {
               rules = value;
             } else if (field == "dates") {
               format.dates = scalar(file, value, sub, "a strptime format");
               if (format.dates.empty() || format.dates.find('%') == std::string::npos)
                 fail(file, value, sub, "'" + format.dates + "' has no % conversion");
               dates_node = value;
             } else if (field == "times") {
               format.times = read_times(file, value, sub, false);
               times_node = value;
             } else if (field == "timezone") {
               const std::string name = scalar(file, value, sub, "a time zone");
               // "local" leaves the zone null, which is how the rest of the program is told to use
               // the machine's own.
               if (name != "local") {
                 std::string why;
                 auto zone = TimeZone::load(name, why);
                 if (!zone) fail(file, value, sub, why);
                 format.zone = std::make_shared<const TimeZone>(std::move(*zone));
               }
             } else if (field == "values") {
               each_key(file, value, sub, "a map of words to numbers or none",
                        [&](const std::string& word, const YAML::Node&, const YAML::Node& number) {
                          const std::string wkey = joined(sub, word);
                          // A word mapped to none is stored with an empty value, which differs
                          // from a word that is not in the map: the first is known to mean "no
                          // value", the second is not known at all. Words are folded to lower case
                          // as they are stored.
                          if (number.IsNull() || (number.IsScalar() && number.Scalar() == "none"))
                            format.values[lower(word)] = std::nullopt;
                          else
                            // No more than a report's own numbers may be.
                            format.values[lower(word)] = read_number(
                                file, number, wkey, static_cast<std::int64_t>(kMaxCount) - 1);
                        });
             } else if (field == "users") {
               format.users = flag(file, value, sub);
             } else if (field == "names") {
               format.lower_names = either(file, value, sub, "as-written", "lower");
             } else if (field == "max_series") {
               format.max_series = static_cast<std::size_t>(read_number(file, value, sub, 100000));
             } else {
               fail(file, at, key,
                    "unknown key '" + field +
                        "' (a format has rules, dates, timezone, values, users, names and max_series; a log's also "
                        "times)");
             }
           });
  if (!node.IsMap()) fail(file, node, key, "must be a map with rules");
  if (!rules || !rules->IsSequence() || rules->size() == 0)
    fail(file, rules ? *rules : node, joined(key, "rules"), "must be a list of one rule or more");
  std::set<std::string> names;
  // Which source has a header rule naming the feature, so far.
  bool feature_header[2] = {false, false};
  // From here format.rules grows one by one, and the checks below compare each rule with those
  // already in it.
  for (const YAML::Node& entry : *rules) {
    ReportRule rule = read_rule(file, entry, joined(key, "rules"));
    const std::string sub = joined(key, "rules." + rule.name);
    // A name must be unique because refusals name a rule by it, and ReportReading lists the lines
    // taken under it.
    if (!names.insert(rule.name).second)
      fail(file, entry, joined(key, "rules"), "duplicate rule '" + rule.name + "'");
    // Starts one past the first field, which is the feature itself, so this is true when the rule
    // captures anything else. A rule with only 'feature' brings no value that would need an owner.
    const bool takes_value = std::any_of(std::begin(rule.group) + 1, std::end(rule.group),
                                         [](int group) { return group != 0; });
    const bool log = rule.event != LogEvent::kNone || rule.completes_event;
    // The first rule settles whether the format is a log's, and the following ones are held to it.
    // This must run before the rule is pushed, while the list is still empty.
    if (format.rules.empty()) format.log = log;
    if (log != format.log)
      fail(file, entry, sub,
           format.log ? "names no event, where the rules before it do: every rule of a log's format names "
                        "one (event: ignore for lines to pass over)"
                      : "names an event, where the rules before it do not: a format reads a report or a log");
    // The header flag is kept apart for the licence text and for reports: a header in one cannot
    // name the feature for lines of the other. Logs and completing rules are left out, as
    // read_rule has its own checks for them.
    if (takes_value && !log && !rule.completes && !rule.captures(Field::kFeature) && !feature_header[rule.licence])
      fail(file, entry, sub,
           "captures a value with no feature: name the group 'feature', or put a header rule "
           "that does before it");
    if (rule.header && rule.captures(Field::kFeature)) feature_header[rule.licence] = true;
    format.rules.push_back(std::move(rule));
  }
  // A log's dates are read as a log writes them: a day, or a day and month.
  if (dates_node) {
    // A report's expiry must survive being written and read back, while a log's date is held to
    // the rules for log times.
    const std::string why = format.log ? unreadable_log_time(format.dates, true) : unreadable_dates(format.dates);
    if (!why.empty()) fail(file, *dates_node, joined(key, "dates"), why);
  }
  if (times_node && !format.log) fail(file, *times_node, joined(key, "times"), "times are a log's: no rule names an event");
  // One pass for the report rules, which go to sets[0], and one for the licence rules, which go to
  // sets[1].
  for (const bool licence : {false, true}) {
    auto set = std::make_shared<RuleSet>(pattern_options());
    for (std::size_t i = 0; i < format.rules.size(); ++i) {
      if (format.rules[i].licence != licence) continue;
      std::string why;
      // Add numbers the patterns from 0 within the set, so the index pushed after it leads from a
      // match back to the format's rule. With rules 0 and 2 for reports and 1 for the licence, the
      // report set holds {0, 2}, and its pattern 1 is rule 2. The two must stay in step.
      if (set->set.Add(format.rules[i].pattern, &why) < 0)
        fail(file, node, joined(key, format.rules[i].name), why);
      set->rules.push_back(i);
    }
    // A source without rules keeps a null pointer in sets, so whoever uses it must test for that
    // first.
    if (set->rules.empty()) continue;
    // RE2 needs the set compiled once, after the last Add and before the first match. Patterns
    // that each passed the size limit may still be too much together.
    if (!set->set.Compile()) fail(file, node, key, "its patterns together are too large");
    format.sets[licence] = std::move(set);
  }
  return format;
}

}  // namespace

// The pointer leads into the map: adding formats leaves it valid, but it must not outlive this
// object or a replacement of its map.
const ReportFormat* ReportRules::find(const std::string& name) const {
  const auto found = formats.find(name);
  return found == formats.end() ? nullptr : &found->second;
}

const ReportFormat* ReportRules::find(const std::string& name, const std::string& file, std::string& error,
                                      bool log) const {
  if (const ReportFormat* format = find(name)) {
    // A name that exists but is of the other kind gets its own message, since "no format" would be
    // untrue. On success the error is left as it was.
    if (format->log == log) return format;
    error = "format '" + name + "' in " + file + (log ? " reads a report, not a log" : " reads a log, not a report");
    return nullptr;
  }
  // Only those of the kind asked for: a log's format cannot read a report.
  std::string names;
  for (const auto& [known, format] : formats)
    if (format.log == log) names += (names.empty() ? "" : ", ") + known;
  error = "no format '" + name + "' in " + file +
          (names.empty() ? " (it has none)" : " (it has: " + names + ")");
  return nullptr;
}

void read_formats(const std::string& file, const YAML::Node& node, const std::string& key,
                  ReportRules& rules) {
  each_key(file, node, key, "a map of names to formats",
           [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
             if (!valid_name(name))
               fail(file, at, key,
                    "name '" + name + "' may hold only letters, digits, '_', '.' and '-'");
             // Covers formats that were in `rules` before this call as well as those of this map.
             // Without it, emplace would keep the first and drop the second without a word.
             if (rules.formats.count(name) != 0)
               fail(file, at, key, "format '" + name + "' is defined twice");
             // The format is read in full before emplace runs, so one that is refused is not
             // added; those added before it stay in `rules`.
             rules.formats.emplace(name, read_format(file, name, value, joined(key, name)));
           });
}

std::optional<ReportRules> parse_report_rules(const std::string& text, const std::string& path,
                                              std::string& error) {
  return guarded(path, error, [&] {
    const YAML::Node root = load_yaml(text, path);
    // Local to the guarded call, so a refusal halfway discards the formats already read and the
    // caller gets all of the file or nothing.
    ReportRules rules;
    each_key(path, root, "", "a map with the key 'formats'",
             [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
               if (name != "formats") fail(path, at, "", "unknown key '" + name + "' (the file has formats)");
               read_formats(path, value, "formats", rules);
             });
    return rules;
  });
}

std::optional<ReportRules> load_report_rules(const std::string& path, std::string& error) {
  std::string text;
  // A file that cannot be read ends here with the reason read_whole gave, before any parsing.
  if (!read_whole(path, text, error)) return std::nullopt;
  return parse_report_rules(text, path, error);
}
