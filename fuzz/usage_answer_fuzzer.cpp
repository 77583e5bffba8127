// Any bytes as a store's answer to a query, and what is read from it as a
// period's figures.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/utf8.h"
#include "usage/prometheus_api.h"
#include "usage/usage_figures.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the HTTP status the body came with.
  static const long kStatuses[] = {200, 0, 400, 422, 503};
  const long status = kStatuses[data[0] % 5];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  UsageTally tally;
  int series = 0;
  const std::string why = read_answer(body, status, [&](const Labels& labels, const std::vector<StoreSample>& samples) {
    ++series;
    for (int q = 0; q < kQuantities; ++q) tally.add(static_cast<Quantity>(q), labels, samples);
  });
  if (why.empty()) {
    // Read only what is JSON, and nothing from an error.
    check(status == 200 || status == 0);
    check(nlohmann::json::accept(body));
  } else {
    check(series == 0);
    // A message for a terminal: one line of UTF-8 without controls.
    check(valid_utf8(why) == why);
    for (const char c : why) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  for (const FeatureUsage& usage : tally.features()) {
    check(!usage.p95 || (usage.peak && *usage.p95 <= *usage.peak));
    check(!usage.issued_latest || (usage.issued_most && *usage.issued_latest <= *usage.issued_most));
    for (std::size_t i = 1; i < usage.holders.size(); ++i)
      check(usage.holders[i - 1].seat_hours >= usage.holders[i].seat_hours);
    for (std::size_t i = 1; i < usage.days.size(); ++i) check(usage.days[i - 1].day < usage.days[i].day);
    (void)verdict(usage);
  }
  return 0;
}
