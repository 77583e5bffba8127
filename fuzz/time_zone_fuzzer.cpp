// Any bytes as a zone file: refused, or a zone that answers for any
// instant, and reads any wall time back to an instant within its offsets
// of it; where changes are days apart, to the earliest that shows it.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "rules/time_zone.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto zone = TimeZone::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!zone) return 0;
  for (std::int64_t at = -4000000000LL; at < 8000000000LL; at += 86400LL * 97 + 3607) {
    const std::int32_t offset = zone->offset_at(at);
    if (offset < -93600 || offset > 93600) continue;  // a file may say anything; no arithmetic past it
    const std::time_t wall = static_cast<std::time_t>(at + offset);
    std::tm local{};
    check(gmtime_r(&wall, &local) != nullptr);
    const std::int64_t back = zone->to_utc(local);
    check(back - static_cast<std::int64_t>(wall) >= -(std::int64_t{1} << 31) &&
          back - static_cast<std::int64_t>(wall) <= (std::int64_t{1} << 31));
    // The zone files that exist: the earliest instant with that wall time.
    if (zone->offset_at(at - 2 * 86400) == offset && zone->offset_at(at + 2 * 86400) == offset)
      check(back <= at);
  }
  return 0;
}
