#include "core/yaml_reader.h"

#include <algorithm>
#include <cctype>

void fail(const std::string& file, const YAML::Node& node, const std::string& key,
          const std::string& why) {
  const std::string where = file + ":" + std::to_string(node.Mark().line + 1) + ": ";
  throw ConfigError{where + (key.empty() ? "" : key + ": ") + why};
}

std::string scalar(const std::string& file, const YAML::Node& node, const std::string& key,
                   const char* what) {
  if (!node.IsScalar()) fail(file, node, key, std::string("must be ") + what);
  return node.Scalar();
}

bool valid_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

std::string joined(const std::string& key, const std::string& name) {
  return key.empty() ? name : key + "." + name;
}

YAML::Node load_yaml(const std::string& text, const std::string& path) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ConfigError{path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg};
  }
}
