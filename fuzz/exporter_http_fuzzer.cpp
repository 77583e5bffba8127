// What a scrape's headers carry, from any client: the scrape timeout, the
// Basic credentials and the framing. Never a crash; a time limit always
// finite and within its bounds; credentials never with a NUL (crypt would
// read less than was sent) nor a ':' in the user; framing passed only
// with at most one Content-Length, and that one a number.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/exporter_http.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const double seconds = probe_seconds(text, 0.5, 60);
  check(std::isfinite(seconds) && seconds >= 0.1 && seconds <= 60);

  const auto credentials = basic_credentials("Basic " + std::string(text));
  if (credentials) {
    const auto& [user, password] = *credentials;
    check(user.find('\0') == std::string::npos && password.find('\0') == std::string::npos);
    check(user.find(':') == std::string::npos);
  }
  check(basic_credentials(text) == std::nullopt || text.size() >= 6);

  // Lines of "name:value"; the first line is the version.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view rest = text, version;
  for (bool first = true; !rest.empty(); first = false) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (first) {
      version = line;
      continue;
    }
    const std::size_t colon = line.find(':');
    headers.emplace_back(line.substr(0, colon),
                         colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
  }
  if (framing_problem(version, headers).empty()) {
    int lengths = 0;
    for (const auto& [name, value] : headers) {
      if (name.size() != 14 || (name[0] | 0x20) != 'c' || (name[8] | 0x20) != 'l') continue;
      std::string lower;
      for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower != "content-length") continue;
      ++lengths;
      std::size_t digits = 0;
      for (const char c : value) digits += (c >= '0' && c <= '9') ? 1 : 0;
      check(digits > 0);
    }
    check(lengths <= 1);
  }
  return 0;
}
