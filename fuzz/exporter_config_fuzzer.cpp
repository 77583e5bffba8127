// Any text as seatwatch-exporter's configuration: never a crash, and a
// file refused says where and why; one accepted holds only names and
// licences that the rules allow.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "exporter_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto config = parse_exporter_config(text, "/etc/seatwatch/exporter.yml", error);
  if (!config) {
    // "FILE:LINE: " and a reason.
    const std::string where = "/etc/seatwatch/exporter.yml:";
    check(error.compare(0, where.size(), where) == 0);
    const std::size_t colon = error.find(": ", where.size());
    check(colon != std::string::npos && colon > where.size() && colon + 2 < error.size());
    return 0;
  }
  std::set<std::string> names;
  for (const ExporterLicence& licence : config->licences) {
    check(!licence.name.empty() && names.insert(licence.name).second);
    for (const char c : licence.name)
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '_' || c == '.' || c == '-');
    check(!licence.path.empty() && licence.path.front() == '/');
    for (const std::string& expected : licence.expect) check(!expected.empty());
  }
  return 0;
}
