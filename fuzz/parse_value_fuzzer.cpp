// Arbitrary keys and texts through the lookup. The input is the key, a line
// feed, then the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/license_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos || split == 0) return 0;
  const std::string_view keyword = input.substr(0, split);
  const std::string_view text = input.substr(split + 1);
  const Lookup lookup = parse_value_to_check(text, keyword);
  const auto& value = lookup.value;
  // Unterminated only when the key is there and no ";" follows it.
  if (lookup.unterminated != (!value && text.find(keyword) != std::string_view::npos)) std::abort();
  if (!value) return 0;
  // The value is what stands between the first key and the next ";".
  const std::size_t at = text.find(keyword) + keyword.size();
  if (text.substr(at, value->size()) != *value || value->find(';') != std::string::npos ||
      text.at(at + value->size()) != ';')
    std::abort();
  return 0;
}
