/*
 * Turns YAML text into nodes and refuses mistakes with a ConfigError that carries the file and
 * line. load_yaml() gives the tree, fail() reports a node that does not fit, and the small helpers
 * check names, build dotted keys and find a file's folder. Nothing is kept between calls.
 */
#include "rules/yaml_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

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

namespace {

// Whether line `n` (from 0) of `text` has a tab among its leading blanks.
bool indented_by_tab(const std::string& text, int n) {
  std::size_t at = 0;
  for (int line = 0; line < n && at != std::string::npos; ++line) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return false;
  const std::size_t first = text.find_first_not_of(' ', at);
  return first != std::string::npos && text[first] == '\t';
}

}  // namespace

YAML::Node load_yaml(const std::string& text, const std::string& path) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // What to write instead, for the two mistakes YAML's words hide.
    std::string hint;
    if (e.msg.find("unknown escape character") != std::string::npos)
      hint = "; in double quotes a backslash escapes, so use single quotes for patterns";
    // The parser may stop on the line after the tab, so the line before the mark is tried too; n
    // is -1 when the mark is on the first line. A tab hint replaces the escape hint.
    for (const int n : {e.mark.line - 1, e.mark.line})
      if (n >= 0 && indented_by_tab(text, n)) hint = "; tabs cannot indent YAML, use spaces";
    throw ConfigError{path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg + hint};
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A slash at 0 is kept, so "/a.yaml" gives "/" and not an empty folder. From /srv,
  // "rules/a.yaml" gives "/srv/rules" and "a.yaml" gives "/srv".
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (!folder.empty() && folder.front() == '/') return folder;
  char* cwd = getcwd(nullptr, 0);
  const std::string here = cwd != nullptr ? cwd : "/";
  std::free(cwd);
  return folder.empty() ? here : here + "/" + folder;
}
