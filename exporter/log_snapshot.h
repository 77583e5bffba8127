#ifndef SEATWATCH_EXPORTER_LOG_SNAPSHOT_H_
#define SEATWATCH_EXPORTER_LOG_SNAPSHOT_H_

// A followed log's place and what was read up to it, kept in the history
// file so that a restart neither loses an event nor counts one twice.

#include <nlohmann/json.hpp>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "rules/log_follow.h"
#include "rules/log_reading.h"

struct LogSnapshot {
  std::string id;  // the licence, log and format it is of
  LogPosition position;
  LogReaderState reader;
  // The refusals of the last hour, which the page shows: when, of which
  // of the reader's features, to whom.
  struct Refusal {
    std::int64_t at;
    std::size_t feature;
    std::string user;
  };
  std::vector<Refusal> refused;
};

nlohmann::json log_snapshot_json(const LogSnapshot& snapshot);
// Nothing for JSON that is not one, a value out of range included.
std::optional<LogSnapshot> log_snapshot_from(const nlohmann::json& json);

#endif  // SEATWATCH_EXPORTER_LOG_SNAPSHOT_H_
