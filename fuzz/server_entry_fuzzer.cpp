// Three-server entries split into host, port, host id and IP version.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "license_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto tokens = split_server_entry(entry);
  if (tokens.size() > 4) std::abort();
  const char* previous_end = entry.data();
  for (const std::string_view token : tokens) {
    // Each token is a non-empty run without spaces, inside the entry, in order.
    if (token.empty() || token.find(' ') != std::string_view::npos ||
        token.data() < previous_end || token.data() + token.size() > entry.data() + entry.size())
      std::abort();
    previous_end = token.data() + token.size();
  }
  return 0;
}
