// The shipped formats applied to any report and licence text: a bounded
// number of series, every label valid UTF-8 of bounded length, every count
// within bounds, every expiry after the epoch, seats in use derived from
// those free within those issued, and the seats of each end within them.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "rules/report_rules.h"
#include "core/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const ReportRules& shipped() {
  static const ReportRules rules = [] {
    std::ifstream file(SEATWATCH_SOURCE_DIR "/examples/rules.yml");
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    auto parsed = parse_report_rules(text.str(), "rules.yml", error);
    check(parsed.has_value() && parsed->formats.size() >= 3);
    // Small caps, so that the fuzzer reaches them; the logs' formats are
    // another target's.
    for (auto it = parsed->formats.begin(); it != parsed->formats.end();)
      it = it->second.log ? parsed->formats.erase(it) : std::next(it);
    for (auto& [name, format] : parsed->formats) format.max_series = 8;
    return std::move(*parsed);
  }();
  return rules;
}

void check_label(const std::string& label) {
  check(valid_utf8(label) == label && label.size() <= 3 * kMaxLabelBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ReportRules& rules = shipped();
  auto format = rules.formats.begin();
  std::advance(format, data[0] % rules.formats.size());
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ReportReading reading = read_texts(format->second, &text, &text, true);
  check(reading.features.size() <= 8 && reading.users.size() <= 8 && reading.reservations.size() <= 8);
  for (const Reservation& r : reading.reservations) {
    check(!r.name.empty() && (r.kind == "group" || r.kind == "host" || r.kind == "user"));
    check_label(r.feature);
    check_label(r.version);
    check_label(r.name);
  }
  for (const FeatureSeats& f : reading.features) {
    check(!f.feature.empty());
    check_label(f.feature);
    if (f.version) check_label(*f.version);
    for (const auto& count : f.seats) check(!count || *count <= 1000000000000000ULL);
    // From 1900 to 9999: never before the first date a format reads.
    check(!f.expires || (*f.expires >= -2209075200 && *f.expires <= 253402387200));
    // Pools: two ends or more, in order, the permanent last, none before
    // the expiry, and none with more seats than were issued.
    check(f.pools.size() != 1);
    for (std::size_t i = 0; i < f.pools.size(); ++i) {
      const auto& ends = f.pools[i].ends;
      check(ends ? i + 1 == f.pools.size() || !f.pools[i + 1].ends || *ends < *f.pools[i + 1].ends
                 : i + 1 == f.pools.size());
      check(!ends || (f.expires && *f.expires <= *ends));
      check(f.count(Field::kIssued) && f.pools[i].seats <= *f.count(Field::kIssued));
    }
    // A format that reads the free and never those in use: in use is what
    // is not free, never more than was issued.
    if (format->first == "maxfree" && f.count(Field::kIssued) && f.count(Field::kFree)) {
      const auto issued = *f.count(Field::kIssued), free = *f.count(Field::kFree);
      check(f.count(Field::kUsed) == (issued > free ? issued - free : 0));
    }
  }
  for (const UserSeats& u : reading.users) {
    check_label(u.feature);
    check_label(u.user);
    check_label(u.host);
    check_label(u.version);
  }
  for (const auto& [rule, line] : reading.lines) {
    check(rule < format->second.rules.size() && line.size() <= 3 * kMaxLineBytes);
    check(valid_utf8(line) == line);
  }
  return 0;
}
