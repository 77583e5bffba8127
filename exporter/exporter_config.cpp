#include "exporter_config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "licence_check.h"

namespace {

// What is wrong, where: the file, the line of `node` and the key.
struct ConfigError {
  std::string text;
};

[[noreturn]] void fail(const std::string& file, const YAML::Node& node, const std::string& key,
                       const std::string& why) {
  const std::string where = file + ":" + std::to_string(node.Mark().line + 1) + ": ";
  throw ConfigError{where + (key.empty() ? "" : key + ": ") + why};
}

bool valid_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

std::string scalar(const std::string& file, const YAML::Node& node, const std::string& key,
                   const char* what) {
  if (!node.IsScalar()) fail(file, node, key, std::string("must be ") + what);
  return node.Scalar();
}

// The folder of `path`, from / even when `path` is relative: the exporter
// may change its folder, the licences' paths must not.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (!folder.empty() && folder.front() == '/') return folder;
  char* cwd = getcwd(nullptr, 0);
  const std::string here = cwd != nullptr ? cwd : "/";
  std::free(cwd);
  return folder.empty() ? here : here + "/" + folder;
}

ExporterLicence read_licence(const std::string& file, const std::string& name,
                             const YAML::Node& value) {
  const std::string key = "licences." + name;
  ExporterLicence licence;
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
        const auto number = service_port(port);
        if (!number || *number == 0)
          fail(file, entry.second, sub,
               "'" + port + "' is not a port from 1 to 65535 or a known service");
        licence.port = port;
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
    fail(file, value, key, "must be a path or a map with path, port and expect");
  }
  if (licence.path.empty()) fail(file, value, key, "no path");
  if (licence.path.front() != '/') licence.path = folder_of(file) + "/" + licence.path;
  return licence;
}

}  // namespace

const ExporterLicence* ExporterConfig::find(const std::string& name) const {
  for (const ExporterLicence& licence : licences)
    if (licence.name == name) return &licence;
  return nullptr;
}

std::optional<ExporterConfig> parse_exporter_config(const std::string& text,
                                                    const std::string& path, std::string& error) {
  try {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      throw ConfigError{path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg};
    }
    ExporterConfig config;
    if (root.IsNull()) return config;  // an empty file watches nothing
    if (!root.IsMap()) fail(path, root, "", "must be a map with the key 'licences'");
    bool seen = false;
    for (const auto& entry : root) {
      const std::string key = scalar(path, entry.first, "", "a key");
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
  } catch (const ConfigError& e) {
    error = e.text;
  } catch (const YAML::Exception& e) {
    error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  return std::nullopt;
}

std::optional<ExporterConfig> load_exporter_config(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_exporter_config(text, path, error);
}
