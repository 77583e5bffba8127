#ifndef SEATWATCH_USAGE_OUTPUT_H_
#define SEATWATCH_USAGE_OUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usage/usage_figures.h"

// A period's figures as the program writes them.
struct UsageReport {
  std::int64_t from = 0, to = 0;
  std::string store;  // the API's address, without credentials
  // The ends of the first and last windows read from the recording rules;
  // the rest of the period, or all of it without, from the exported series.
  std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
  WorkingHours hours;  // that working_mean is taken over
  std::int64_t values_left_out = 0;  // values the store gave that cannot be what they stand for
  // The part of the period the store has values for, when it has any.
  std::optional<std::int64_t> data_from, data_to;
  std::vector<FeatureUsage> features;
  // With --by: the label, each licence's value of it, and the totals.
  std::string by;
  LicenceGroups groups;
  std::vector<GroupTotal> totals;
};

// The top holders each output names.
constexpr std::size_t kTopHolders = 5;

// The part of the period the data covers, in words, when it is short of
// the period by more than a day or a twentieth of it: "" when it is not.
std::string short_data_words(const UsageReport& report);

// A long run's progress, for a terminal: "45 % of the period read, 12 s
// left" (no time left until a second has passed).
std::string progress_words(double done, double seconds);

// A table for people: a line on the period and the source, then a row a
// feature with its verdict.
std::string usage_text(const UsageReport& report);
// RFC 4180, one row a feature, a header first.
std::string usage_csv(const UsageReport& report);
std::string usage_json(const UsageReport& report);
// One page that needs nothing else: its style inline, a chart a feature
// drawn in SVG (its daily peak against the seats issued), no script.
std::string usage_html(const UsageReport& report);

#endif  // SEATWATCH_USAGE_OUTPUT_H_
