// Any text as a rules file: never a crash; a file refused says where and
// why; one accepted holds only formats that can be applied, and applying
// them to a report keeps every reading's invariants.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/report_rules.h"
#include "core/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto rules = parse_report_rules(text, "/etc/seatwatch/rules.yml", error);
  if (!rules) {
    const std::string where = "/etc/seatwatch/rules.yml:";
    check(error.compare(0, where.size(), where) == 0);
    const std::size_t colon = error.find(": ", where.size());
    check(colon != std::string::npos && colon > where.size());
    for (std::size_t i = where.size(); i < colon; ++i) check(error[i] >= '0' && error[i] <= '9');
    return 0;
  }
  static const std::string report =
      "CAD_SOLVER 2026.1 10 3 2027-06-30\n  user1 ws-1 since 08:00\n    Login time: 08:00\n"
      "  6 RESERVATIONs for GROUP design\nfeature=X used=2\n";
  for (const auto& [name, format] : rules->formats) {
    check(!name.empty() && !format.rules.empty());
    bool feature_header[2] = {false, false};
    for (const ReportRule& rule : format.rules) {
      check(rule.regex != nullptr && !rule.name.empty());
      check(format.log == (rule.event != LogEvent::kNone || rule.completes_event));
      if (format.log) {
        // A log's line names its feature, or for a checkin its checkout's
        // handle; a date line its date; a line that completes an event
        // only adds to it.
        const LogEvent e = rule.event;
        if (e == LogEvent::kCheckout || e == LogEvent::kDenied || e == LogEvent::kQueued || e == LogEvent::kDequeued)
          check(rule.captures(Field::kFeature));
        if (e == LogEvent::kCheckin) check(rule.captures(Field::kFeature) || rule.captures(Field::kHandle));
        if (e == LogEvent::kDate) check(rule.captures(Field::kDate));
        if (rule.completes_event)
          check(!rule.captures(Field::kFeature) && !rule.captures(Field::kTime) && !rule.captures(Field::kDate));
        continue;
      }
      bool value = false;
      for (int f = 1; f < kFieldCount; ++f) value = value || rule.group[f] != 0;
      // A line that completes a holder's takes its feature from the holder.
      check(!value || rule.completes || rule.captures(Field::kFeature) || feature_header[rule.licence]);
      check(!rule.completes || (!rule.header && !rule.stated));
      if (rule.header && rule.captures(Field::kFeature)) feature_header[rule.licence] = true;
    }
    if (format.log) continue;
    const ReportReading reading = read_texts(format, &report, &report);
    check(reading.features.size() <= format.max_series && reading.users.size() <= format.max_series &&
          reading.reservations.size() <= format.max_series);
    check(reading.rules.size() == format.rules.size());
  }
  return 0;
}
