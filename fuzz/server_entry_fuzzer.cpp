// Three-server entries split into host, port, host id and IP version.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/license_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto tokens = split_server_entry(entry);
  if (tokens.size() > 4) std::abort();
  std::size_t from = 0;
  for (const std::string& token : tokens) {
    // Each token is a non-empty run without spaces, found in the entry in order.
    const std::size_t at = entry.find(token, from);
    if (token.empty() || token.find(' ') != std::string::npos || at == std::string_view::npos)
      std::abort();
    from = at + token.size();
  }
  return 0;
}
