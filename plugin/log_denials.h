#ifndef SEATWATCH_LOG_DENIALS_H_
#define SEATWATCH_LOG_DENIALS_H_

// The requests a licence server's log refused since the last check: the
// log followed from where the last run left it, that place kept in a
// state file of its own per licence and log, written whole or not at all.

#include <cstdint>
#include <map>
#include <string>

#include "rules/report_rules.h"

struct LogDenials {
  bool read = false;   // the log was read, and its place kept
  std::string error;   // why not
  bool first = false;  // no place was kept: followed from its end on
  std::uint64_t denials = 0;
  // Per feature: its refusals, and by whom (up to the format's users).
  std::map<std::string, std::pair<std::uint64_t, std::map<std::string, std::uint64_t>>> features;
  std::uint64_t behind = 0;  // bytes left for the next check
  int rotations = 0;
};

// The state file of `licence` and `log` in `state_dir`.
std::string log_state_file(const std::string& state_dir, const std::string& licence, const std::string& log);

// Reads at most `most` bytes of `log` by `format`, from the place kept
// for it in `state_dir`, and keeps the new place there.
LogDenials count_log_denials(const ReportFormat& format, const std::string& log, const std::string& licence,
                             const std::string& state_dir, std::uint64_t most);

#endif  // SEATWATCH_LOG_DENIALS_H_
