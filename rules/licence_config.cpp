/*
 * Turns the YAML text of a configuration into a list of checked licences, then ties each to the
 * format that reads its report or log. Parsing goes from the root's keys to each licence, field by
 * field, and then to the rules that span fields. A broken rule ends the parse through `fail`, and
 * the caller gets nothing but the message. Loading reads the file, parses it and only then looks
 * for formats, first among the file's own and then in the rules file.
 */
#include "rules/licence_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

#include "core/read_whole.h"
#include "rules/yaml_reader.h"

namespace {

// A duration as Prometheus writes one ("10s", "1m30s", "500ms": each unit
// once, the largest first), or a number of seconds alone; between 0 and
// `most` seconds. "1m30" is refused rather than guessed at.
double read_duration(const std::string& file, const YAML::Node& node, const std::string& key,
                     double most) {
  const std::string text = scalar(file, node, key, "a duration");
  // Largest first; "ms" before "m" so that "500ms" is not read as minutes.
  static const std::pair<const char*, double> kUnits[] = {{"h", 3600}, {"ms", 0.001}, {"m", 60}, {"s", 1}};
  double seconds = 0;
  // Larger than any unit, so the first unit passes the "smaller than the last" test whatever it
  // is.
  double last_unit = 1e9;
  std::size_t at = 0;
  // From here `good` turns false at the first thing that does not fit, and one message below
  // serves every case.
  bool good = !text.empty();
  while (good && at < text.size()) {
    std::size_t digits = at;
    bool point = false;
    // A point counts only after a digit and only once: "1.2.3s" stops at "1.2", finds no unit at
    // ".3s" and is refused.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 ||
                                    (text[digits] == '.' && digits > at && !point))) {
      point = point || text[digits] == '.';
      ++digits;
    }
    // No digits ("s") or more than nine characters is refused, so stod below always has a number
    // to read and cannot overflow.
    if (digits == at || digits - at > 9) {
      good = false;
      break;
    }
    const double value = std::stod(text.substr(at, digits - at));
    // Noted before `at` moves on: only the first number may go without a unit.
    const bool first = at == 0;
    at = digits;
    const auto* const unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) {
      return text.compare(at, std::strlen(u.first), u.first) == 0;
    });
    // A bare number is taken as seconds only when it is the whole text. "7" gives 7; in "1m30" the
    // 30 is not first, and in "10 s" the text goes on after the 10, so both are refused.
    if (unit == std::end(kUnits)) {
      good = first && at == text.size();
      seconds = value;
      break;
    }
    // Strictly smaller, so a unit can neither repeat ("1s1s") nor grow ("30s1m"). "1m30s" passes,
    // 60 and then 1, and adds up to 60 + 30 = 90.
    good = unit->second < last_unit;
    last_unit = unit->second;
    seconds += value * unit->second;
    at += std::strlen(unit->first);
  }
  // The limit itself is allowed: with `most` at 3600, "1h" passes and "2h", 7200, does not.
  if (!good || seconds > most)
    fail(file, node, key,
         "'" + text + "' is not a duration of at most " + std::to_string(static_cast<long>(most)) +
             " s (write 10s, 2m or 500ms)");
  return seconds;
}

// A tool's argument list: never one text that a shell would split.
Command read_command(const std::string& file, const YAML::Node& node, const std::string& key) {
  // Refusing an empty list here is also what makes front() below valid.
  if (!node.IsSequence() || node.size() == 0)
    fail(file, node, key, "must be a list: the program, then each argument (no shell runs it)");
  Command command;
  for (const auto& arg : node) {
    const std::string text = scalar(file, arg, key, "a list of texts");
    // A program gets its arguments as C strings, so one would be cut short at the NUL.
    if (text.find('\0') != std::string::npos) fail(file, arg, key, "an argument holds a NUL");
    command.argv.push_back(text);
  }
  if (command.argv.front().empty()) fail(file, node, key, "the program is empty");
  return command;
}

// Adds to the environment of the `command` it is given and leaves the argument list alone, so it
// works whether or not that list has been read yet.
void read_env(const std::string& file, const YAML::Node& node, const std::string& key, Command& command) {
  each_key(file, node, key, "a map of variables to values",
           [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
             // The empty name is ruled out first, since name[0] is looked at next. Letters, digits
             // and '_' alone also keep out '=', which parts name from value in an environment.
             const bool ok = !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) == 0 &&
                             std::all_of(name.begin(), name.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                             });
             if (!ok) fail(file, at, key, "'" + name + "' is not a variable's name");
             // Its value is not repeated: it may be a secret.
             if (!value.IsScalar()) fail(file, value, joined(key, name), "must be a text");
             if (value.Scalar().find('\0') != std::string::npos)
               fail(file, value, joined(key, name), "holds a NUL");
             command.env.emplace_back(name, value.Scalar());
           });
}

void read_labels(const std::string& file, const YAML::Node& node, const std::string& key,
                 std::map<std::string, std::string>& labels) {
  each_key(file, node, key, "a map of label names to values",
           [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
             // The form is checked before the reserved names, so "__name__" is refused as no
             // label's name, not as one of seatwatch's.
             if (!label_name(name)) fail(file, at, key, "'" + name + "' is not a label's name (letters, digits and '_', not first a digit or \"__\")");
             if (own_label(name))
               fail(file, at, key, "'" + name + "' is a label seatwatch gives its series itself");
             const std::string text = scalar(file, value, joined(key, name), "a text");
             // Prometheus reads an empty value as no label at all.
             if (text.empty()) fail(file, value, joined(key, name), "an empty value");
             labels[name] = text;
           });
}

// Reads one licence in either form: a text alone is its path, a map is read key by key in whatever
// order the keys come. Rules between keys wait until the loop is over, because only then is it
// known what was given. Those errors point at the licence's value as a whole, not at one field.
WatchedLicence read_licence(const std::string& file, const std::string& name,
                             const YAML::Node& value) {
  const std::string key = "licences." + name;
  WatchedLicence licence;
  licence.name = name;
  if (value.IsScalar()) {
    licence.path = value.Scalar();
  } else if (value.IsMap()) {
    // A key given twice is an error; without this set the later value would quietly replace the
    // earlier one, or add to it for `expect`.
    std::set<std::string> seen;
    for (const auto& entry : value) {
      const std::string field = scalar(file, entry.first, key, "a key");
      if (!seen.insert(field).second) fail(file, entry.first, key, "duplicate key '" + field + "'");
      const std::string sub = key + "." + field;
      if (field == "path") {
        licence.path = scalar(file, entry.second, sub, "a path");
      } else if (field == "port") {
        const std::string port = scalar(file, entry.second, sub, "a port");
        const auto number = service_port(port);
        // The text is looked up only to prove that it names a port; what is kept is the text
        // itself, so "http" stays "http".
        if (!number || *number == 0)
          fail(file, entry.second, sub,
               "'" + port + "' is not a port from 1 to 65535 or a known service");
        licence.port = port;
      } else if (field == "format") {
        licence.format = scalar(file, entry.second, sub, "a format's name");
        // yaml-cpp counts lines from 0, messages from 1. Kept because the format is looked up only
        // later, when the node is gone.
        licence.format_line = entry.second.Mark().line + 1;
      } else if (field == "expect") {
        if (!entry.second.IsSequence()) fail(file, entry.second, sub, "must be a list of texts");
        for (const auto& text : entry.second) {
          const std::string expected = scalar(file, text, sub, "a list of texts");
          if (expected.empty()) fail(file, text, sub, "an empty text");
          licence.expect.push_back(expected);
        }
      } else if (field == "command") {
        // `env` may stand before `command` in the file. The new Command would drop it, so it is
        // taken aside and put back.
        const auto env = licence.command ? licence.command->env : decltype(Command::env){};
        licence.command = read_command(file, entry.second, sub);
        licence.command->env = env;
      } else if (field == "env") {
        // Makes a command with no arguments yet. If no `command` key follows, the empty argv is
        // how the check after the loop finds out.
        if (!licence.command) licence.command = Command{};
        read_env(file, entry.second, sub, *licence.command);
      } else if (field == "timeout") {
        licence.timeout = read_duration(file, entry.second, sub, 3600);
        // 0 stands for "not given" in the struct, so a written 0 is refused instead of being lost
        // in that meaning.
        if (licence.timeout <= 0) fail(file, entry.second, sub, "must be more than 0");
      } else if (field == "min_interval") {
        licence.min_interval = read_duration(file, entry.second, sub, 86400);
      } else if (field == "interval") {
        licence.interval = read_duration(file, entry.second, sub, 86400);
        // Refuses 0 as well as "500ms", so an interval of 0 in the struct can only mean that none
        // was given.
        if (licence.interval < 1) fail(file, entry.second, sub, "must be 1s or more");
      } else if (field == "labels") {
        // An empty value has no line of its own: its key's is said.
        if (entry.second.IsNull()) fail(file, entry.first, sub, "must be a map of label names to values");
        read_labels(file, entry.second, sub, licence.labels);
      } else if (field == "log") {
        licence.log = scalar(file, entry.second, sub, "a path");
        if (licence.log.empty()) fail(file, entry.second, sub, "an empty path");
        // Taken from the configuration's folder, so the result does not hang on the directory a
        // program is started in. The empty path was refused above, so front() is valid.
        if (licence.log.front() != '/') licence.log = folder_of(file) + "/" + licence.log;
      } else if (field == "log_format") {
        licence.log_format = scalar(file, entry.second, sub, "a format's name");
        licence.log_format_line = entry.second.Mark().line + 1;
      } else if (field == "log_from") {
        const std::string from = scalar(file, entry.second, sub, "start or end");
        if (from != "start" && from != "end") fail(file, entry.second, sub, "'" + from + "' is neither start nor end");
        licence.log_from_start = from == "start";
      } else {
        fail(file, entry.first, key, "unknown key '" + field + "'");
      }
    }
  } else {
    fail(file, value, key, "must be a path or a map with path, port, expect and format, or command and format");
  }
  // True when just one of the two is given. Past this line a log and its format are both there or
  // both missing.
  if (licence.log.empty() != licence.log_format.empty())
    fail(file, value, key, licence.log.empty() ? "log_format names how a log reads: no log" : "a log needs a log_format to read it");
  if (licence.log.empty() && licence.log_from_start) fail(file, value, key, "log_from is for a log: no log");
  if (licence.interval > 0 && licence.min_interval > 0)
    fail(file, value, key, "interval and min_interval: a licence queried in the background is never queried by a scrape");
  // A command licence is settled in this block and returns from it; the rules below are for files
  // and logs only.
  if (licence.command) {
    // An empty argv can only come from an `env` without a `command`, since read_command refuses an
    // empty list.
    if (licence.command->argv.empty()) fail(file, value, key, "env, timeout and min_interval are for a command: no command");
    if (!licence.path.empty()) fail(file, value, key, "both path and command: a licence is one or the other");
    if (licence.port) fail(file, value, key, "port is for a licence file, not a command");
    if (licence.format.empty()) fail(file, value, key, "a command needs a format to read its report");
    return licence;
  }
  // There is no command here, so a value above 0 was written for nothing to use.
  if (licence.timeout > 0 || licence.min_interval > 0)
    fail(file, value, key, "timeout and min_interval are for a command: no command");
  if (licence.path.empty() && licence.log.empty()) fail(file, value, key, "no path");
  if (licence.path.empty()) {
    // Watched only through its log: nothing else of a licence file applies.
    if (licence.port || !licence.expect.empty() || !licence.format.empty() || licence.interval > 0)
      fail(file, value, key, "port, expect, format and interval are for a licence file or a command: no path");
    return licence;
  }
  // Not empty here: a licence without a path has failed or returned above.
  if (licence.path.front() != '/') licence.path = folder_of(file) + "/" + licence.path;
  return licence;
}

}  // namespace

// Copies what a check needs, so the request does not point back into the licence. A timeout of 0,
// none given, is passed on as 0.
LicenceRequest licence_request(const WatchedLicence& licence) {
  LicenceRequest request;
  // A command licence has no file: its name stands for it in messages.
  request.argument = licence.command ? licence.name : licence.path;
  request.force_file = true;
  request.port = licence.port;
  request.expect = licence.expect;
  request.command = licence.command;
  request.command_seconds = licence.timeout;
  return request;
}

std::vector<std::string> LicenceConfig::names() const {
  std::vector<std::string> out;
  for (const WatchedLicence& licence : licences) out.push_back(licence.name);
  return out;
}

// Compares names exactly, one after the other. The pointer leads into `licences`, so it holds only
// while that vector is neither changed nor destroyed.
const WatchedLicence* LicenceConfig::find(const std::string& name) const {
  for (const WatchedLicence& licence : licences)
    if (licence.name == name) return &licence;
  return nullptr;
}

// Opens no file: `path` serves the messages and the folder that relative paths start from. The
// work runs inside `guarded`, through which a ConfigError thrown at any depth comes back as an
// empty result with its text in `error`.
std::optional<LicenceConfig> parse_licence_config(const std::string& text,
                                                    const std::string& path, std::string& error) {
  return guarded(path, error, [&] {
    const YAML::Node root = load_yaml(text, path);
    LicenceConfig config;
    // A file emptied by mistake must not silently watch nothing.
    if (root.IsNull() || (root.IsMap() && root.size() == 0))
      throw ConfigError{path + ":1: no key 'licences': write 'licences: {}' to watch nothing"};
    if (!root.IsMap()) fail(path, root, "", "must be a map with the key 'licences'");
    bool seen = false;
    for (const auto& entry : root) {
      const std::string key = scalar(path, entry.first, "", "a key");
      if (key == "formats") {
        // A filled `inline_formats` is the sign that the key has been read before.
        if (!config.inline_formats.formats.empty()) fail(path, entry.first, "", "duplicate key 'formats'");
        read_formats(path, entry.second, "formats", config.inline_formats);
        continue;
      }
      if (key != "licences") fail(path, entry.first, "", "unknown key '" + key + "'");
      if (seen) fail(path, entry.first, "", "duplicate key 'licences'");
      seen = true;
      const YAML::Node& licences = entry.second;
      // The key with nothing after it is a plain way to say "watch nothing", unlike a file without
      // the key.
      if (licences.IsNull()) continue;
      if (!licences.IsMap()) fail(path, licences, "licences", "must be a map of names to licences");
      std::set<std::string> names;
      for (const auto& named : licences) {
        const std::string name = scalar(path, named.first, "licences", "a name");
        // Checked before the name is used any further, as it becomes part of the keys in later
        // messages.
        if (!valid_name(name))
          fail(path, named.first, "licences",
               "name '" + name + "' may hold only letters, digits, '_', '.' and '-'");
        if (!names.insert(name).second)
          fail(path, named.first, "licences", "duplicate name '" + name + "'");
        config.licences.push_back(read_licence(path, name, named.second));
      }
    }
    return config;
  });
}

// Stops at the first failure, with the reason in `error`: the file cannot be read, does not parse,
// or names a format that cannot be used.
std::optional<LicenceConfig> load_licence_config(const std::string& path, std::string& error,
                                                   const std::string& rules_file) {
  std::string text;
  if (!read_whole(path, text, error)) return std::nullopt;
  auto config = parse_licence_config(text, path, error);
  if (!config) return std::nullopt;
  // A shared copy, apart from `config`, so that the formats handed out stay alive however the
  // configuration is moved, copied or destroyed.
  auto inline_rules = std::make_shared<const ReportRules>(config->inline_formats);
  std::shared_ptr<const ReportRules> file_rules;
  // A format of the file's own, else of the rules file, which is read only
  // when a licence names one the file does not hold; nothing, with why in
  // `error`, when it is neither, or reads the other kind (a report, a log).
  const auto resolve = [&](const WatchedLicence& licence, const std::string& name, int line, const char* key,
                           bool log) -> std::shared_ptr<const ReportFormat> {
    // The place to blame, such as "x.yml:4: licences.a.format: ", put before whatever reason the
    // lookup gives.
    const std::string where =
        path + ":" + std::to_string(line) + ": licences." + licence.name + "." + key + ": ";
    std::shared_ptr<const ReportRules> rules = inline_rules;
    std::string from = path;
    // Asks only whether the file holds the name. If it does, the rules file is not tried, even
    // when the format turns out to be of the wrong kind.
    if (inline_rules->find(name) == nullptr) {
      // Kept outside the lambda, so the rules file is loaded once at most, however many licences
      // need it.
      if (!file_rules) {
        auto loaded = load_report_rules(rules_file, error);
        if (!loaded) {
          error = where + error;
          return nullptr;
        }
        file_rules = std::make_shared<const ReportRules>(std::move(*loaded));
      }
      rules = file_rules;
      from = rules_file;
    }
    // This second lookup also checks the kind, by `log`, and says in `error` what does not fit.
    const ReportFormat* format = rules->find(name, from, error, log);
    if (format == nullptr) {
      error = where + error;
      return nullptr;
    }
    // Points at the one format but shares ownership of the whole rule set, which therefore lives
    // as long as any licence uses it.
    return std::shared_ptr<const ReportFormat>(rules, format);
  };
  for (WatchedLicence& licence : config->licences) {
    // An empty name is skipped and leaves the pointer null, which is how a licence without a
    // format is known later.
    if (!licence.format.empty() &&
        !(licence.report_format = resolve(licence, licence.format, licence.format_line, "format", false)))
      return std::nullopt;
    if (!licence.log_format.empty() &&
        !(licence.log_reading = resolve(licence, licence.log_format, licence.log_format_line, "log_format", true)))
      return std::nullopt;
  }
  return config;
}
