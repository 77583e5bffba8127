// Text from servers and licence files through the plugin's output filters,
// and any text as a threshold range.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "formats/plugin_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What every engine stores: UTF-8, no "|", no control byte but those allowed.
void check_safe(const std::string& text, bool lines) {
  check(valid_utf8(text) == text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = lines && (c == '\n' || c == '\t');
    check(c != '|' && (allowed || (byte >= 0x20 && byte != 0x7f)));
  }
  // Nor the controls that take more than a byte: C1 (U+0080 to U+009F, as
  // C2 80 to C2 9F) and the separators U+2028 and U+2029.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    check(!(a == 0xc2 && b >= 0x80 && b <= 0x9f));
    check(!(i + 2 < text.size() && a == 0xe2 && b == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xfeU) == 0xa8));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = static_cast<std::size_t>(data[0]) * 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_safe(one_line(text), false);
  const std::string cut = long_output(text, limit);
  check(cut.size() <= limit);
  check_safe(cut, true);
  // A performance data label is quoted, and nothing inside ends it.
  const std::string label = perf_label(text);
  check(label.size() >= 2 && label.front() == '\'' && label.back() == '\'');
  const std::string inside = label.substr(1, label.size() - 2);
  check_safe(inside, false);
  check(inside.find_first_of("'=") == std::string::npos);
  if (const auto range = parse_range(text)) {
    check(range->from_minus_infinity || range->to_infinity || range->start <= range->end);
    // "~:" is everything: it never alerts, and "@~:" always does.
    if (range->from_minus_infinity && range->to_infinity)
      for (const double value : {range->start, -1e300, 0.0, 1e300}) check(range->alerts(value) == range->inside);
    // Outside and inside are each other's opposite.
    Range inverse = *range;
    inverse.inside = !range->inside;
    for (const double value : {range->start, range->end, 0.0, -1.0, 1e9})
      check(range->alerts(value) != inverse.alerts(value));
  }
  return 0;
}
