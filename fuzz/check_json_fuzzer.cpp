// Any bytes as the exporter's answer to the plugin's /check, and what the
// plugin takes from it: a check of one server or three, or a problem, and
// nothing from what is not the exporter's JSON.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/utf8.h"
#include "formats/check_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto handed = parse_check_json(body, error);
  if (!handed) {
    check(!error.empty());
    return 0;
  }
  check(nlohmann::json::accept(body));
  if (!handed->problem.empty()) {
    check(handed->servers.empty() && !handed->reading);
    return 0;
  }
  // The verdicts count on one server or three.
  check(handed->servers.size() == 1 || handed->servers.size() == 3);
  for (const ServerVerdict& server : handed->servers) {
    check(valid_utf8(server.state_text) == server.state_text);
    // Names go into the performance data as they are.
    check(server.name == "SERVER" || server.name == "COMMAND" ||
          (server.name.size() == 7 && server.name.compare(0, 6, "SERVER") == 0 && server.name[6] >= '1' &&
           server.name[6] <= '3'));
  }
  return 0;
}
