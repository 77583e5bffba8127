#ifndef SEATWATCH_YAML_READER_H_
#define SEATWATCH_YAML_READER_H_

// What the YAML files of seatwatch's programs share: each mistake refused
// where it stands, as "FILE:LINE: KEY: reason", so that an admin finds it
// at once.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <set>
#include <string>

// What is wrong, where; thrown by the readers below, caught by guarded().
struct ConfigError {
  std::string text;
};

// Throws "FILE:LINE: KEY: why", the line being that of `node`.
[[noreturn]] void fail(const std::string& file, const YAML::Node& node, const std::string& key,
                       const std::string& why);

// The scalar `node`, or a refusal that it must be `what`.
std::string scalar(const std::string& file, const YAML::Node& node, const std::string& key,
                   const char* what);

// A name a file gives to a thing (a licence, a format, a rule): letters,
// digits, "_", "." and "-", so that it is safe as a label and in a URL.
bool valid_name(const std::string& name);

// The folder of `path`, from / even when `path` is relative: a program
// may change its folder, the paths a file names must not.
std::string folder_of(const std::string& path);

// "KEY.NAME", or NAME at the top.
std::string joined(const std::string& key, const std::string& name);

// The document in `text`; a syntax error is refused with its line.
YAML::Node load_yaml(const std::string& text, const std::string& path);

// Calls visit(name, key node, value) for each key of the map `node`, each
// once, as a text; nothing for a null node.
template <typename Visit>
void each_key(const std::string& file, const YAML::Node& node, const std::string& key,
              const char* what, Visit visit) {
  if (node.IsNull()) return;
  if (!node.IsMap()) fail(file, node, key, std::string("must be ") + what);
  std::set<std::string> seen;
  for (const auto& entry : node) {
    const std::string name = scalar(file, entry.first, key, "a key");
    if (!seen.insert(name).second) fail(file, entry.first, key, "duplicate key '" + name + "'");
    visit(name, entry.first, entry.second);
  }
}

// What `parse` returns, or nothing with the refusal it threw in `error`.
template <typename Parse>
auto guarded(const std::string& path, std::string& error, Parse parse)
    -> std::optional<decltype(parse())> {
  try {
    return parse();
  } catch (const ConfigError& e) {
    error = e.text;
  } catch (const YAML::Exception& e) {
    error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  return std::nullopt;
}

#endif  // SEATWATCH_YAML_READER_H_
