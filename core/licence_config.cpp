/*
 * Turns a YAML watch list into a LicenceConfig, stopping at the first mistake with a message that
 * names the file and key. load_licence_config reads the file and hands its text to
 * parse_licence_config, which walks the top-level keys and calls read_licence for each named
 * entry. Parsing keeps a format only as a name and a line number. load_licence_config then
 * resolves those names, so a config that comes straight from parse_licence_config has no
 * report_format set.
 */
#include "core/licence_config.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "core/licence_check.h"
#include "core/read_whole.h"
#include "core/yaml_reader.h"

namespace {

// An entry is either a bare path or a map of fields; both forms meet at the path checks at the
// end. The dotted key, such as "licences.main.port", is built only to place error messages.
WatchedLicence read_licence(const std::string& file, const std::string& name,
                             const YAML::Node& value) {
  const std::string key = "licences." + name;
  WatchedLicence licence;
  licence.name = name;
  if (value.IsScalar()) {
    licence.path = value.Scalar();
  } else if (value.IsMap()) {
    std::set<std::string> seen;
    for (const auto& entry : value) {
      const std::string field = scalar(file, entry.first, key, "a key");
      if (!seen.insert(field).second) fail(file, entry.first, key, "duplicate key '" + field + "'");
      const std::string sub = key + "." + field;
      if (field == "path") {
        licence.path = scalar(file, entry.second, sub, "a path");
      } else if (field == "port") {
        const std::string port = scalar(file, entry.second, sub, "a port");
        // The number is looked up only to validate the value. The text is stored as written, so a
        // service name stays a name.
        const auto number = service_port(port);
        if (!number || *number == 0)
          fail(file, entry.second, sub,
               "'" + port + "' is not a port from 1 to 65535 or a known service");
        licence.port = port;
      } else if (field == "format") {
        licence.format = scalar(file, entry.second, sub, "a format's name");
        // yaml-cpp counts lines from 0, so a mark of 6 is stored as 7. The line is kept because
        // the format is resolved after the YAML nodes are gone.
        licence.format_line = entry.second.Mark().line + 1;
      } else if (field == "expect") {
        if (!entry.second.IsSequence()) fail(file, entry.second, sub, "must be a list of texts");
        for (const auto& text : entry.second) {
          const std::string expected = scalar(file, text, sub, "a list of texts");
          if (expected.empty()) fail(file, text, sub, "an empty text");
          licence.expect.push_back(expected);
        }
      } else {
        fail(file, entry.first, key, "unknown key '" + field + "'");
      }
    }
  } else {
    fail(file, value, key, "must be a path or a map with path, port, expect and format");
  }
  // Catches an empty value as well as a map without "path", and must come before front(), which is
  // undefined on an empty string.
  if (licence.path.empty()) fail(file, value, key, "no path");
  // A relative path is taken from the config file's folder, not the working directory: "lic/a.dat"
  // becomes folder_of(file) + "/lic/a.dat".
  if (licence.path.front() != '/') licence.path = folder_of(file) + "/" + licence.path;
  return licence;
}

}  // namespace

std::vector<std::string> LicenceConfig::names() const {
  std::vector<std::string> out;
  for (const WatchedLicence& licence : licences) out.push_back(licence.name);
  return out;
}

// The pointer refers to an element of `licences`, so it lasts only until that vector is changed or
// destroyed. An unknown name gives null.
const WatchedLicence* LicenceConfig::find(const std::string& name) const {
  for (const WatchedLicence& licence : licences)
    if (licence.name == name) return &licence;
  return nullptr;
}

std::optional<LicenceConfig> parse_licence_config(const std::string& text,
                                                    const std::string& path, std::string& error) {
  return guarded(path, error, [&] {
    const YAML::Node root = load_yaml(text, path);
    LicenceConfig config;
    // A file emptied by mistake must not silently watch nothing.
    if (root.IsNull() || (root.IsMap() && root.size() == 0))
      throw ConfigError{path + ":1: no key 'licences': write 'licences: {}' to watch nothing"};
    if (!root.IsMap()) fail(path, root, "", "must be a map with the key 'licences'");
    // A flag rather than a test for stored licences, so that a second "licences" key is refused
    // even when the first was empty.
    bool seen = false;
    for (const auto& entry : root) {
      const std::string key = scalar(path, entry.first, "", "a key");
      if (key == "formats") {
        if (!config.inline_formats.formats.empty()) fail(path, entry.first, "", "duplicate key 'formats'");
        read_formats(path, entry.second, "formats", config.inline_formats);
        continue;
      }
      if (key != "licences") fail(path, entry.first, "", "unknown key '" + key + "'");
      if (seen) fail(path, entry.first, "", "duplicate key 'licences'");
      seen = true;
      const YAML::Node& licences = entry.second;
      if (licences.IsNull()) continue;
      if (!licences.IsMap()) fail(path, licences, "licences", "must be a map of names to licences");
      std::set<std::string> names;
      for (const auto& named : licences) {
        const std::string name = scalar(path, named.first, "licences", "a name");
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

std::optional<LicenceConfig> load_licence_config(const std::string& path, std::string& error,
                                                   const std::string& rules_file) {
  std::string text;
  if (!read_whole(path, text, error)) return std::nullopt;
  auto config = parse_licence_config(text, path, error);
  if (!config) return std::nullopt;
  // Held by shared_ptr because the licences will point into this set after the function returns.
  auto inline_rules = std::make_shared<const ReportRules>(config->inline_formats);
  std::shared_ptr<const ReportRules> file_rules;
  for (WatchedLicence& licence : config->licences) {
    if (licence.format.empty()) continue;
    const std::string where = path + ":" + std::to_string(licence.format_line) + ": licences." +
                              licence.name + ".format: ";
    // Inline formats are tried first, so one hides a format of the same name in the rules file.
    if (const ReportFormat* format = inline_rules->find(licence.format)) {
      // The aliasing constructor points at one format but shares ownership of the whole set,
      // keeping it alive as long as any licence uses it.
      licence.report_format = std::shared_ptr<const ReportFormat>(inline_rules, format);
      continue;
    }
    // Loaded at most once, and only when a name is not found inline, so a config that needs no
    // outside format never touches the rules file.
    if (!file_rules) {
      auto rules = load_report_rules(rules_file, error);
      if (!rules) {
        error = where + error;
        return std::nullopt;
      }
      file_rules = std::make_shared<const ReportRules>(std::move(*rules));
    }
    const ReportFormat* format = file_rules->find(licence.format, rules_file, error);
    if (format == nullptr) {
      error = where + error;
      return std::nullopt;
    }
    licence.report_format = std::shared_ptr<const ReportFormat>(file_rules, format);
  }
  return config;
}
