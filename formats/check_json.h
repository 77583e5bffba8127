#ifndef SEATWATCH_CHECK_JSON_H_
#define SEATWATCH_CHECK_JSON_H_

// A licence's latest check as the exporter hands it to the plugin, in
// JSON: each server's verdict in words, and what the licence's format read
// of its seats and expiry, so that the plugin judges it as it judges a
// check of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/licence_check.h"
#include "formats/plugin_text.h"
#include "rules/report_rules.h"

struct HandedCheck {
  std::string problem;  // why the licence could not be used; empty when it could
  bool command = false;  // a status command's run, the check's one "server"
  std::vector<ServerVerdict> servers;
  std::string format;  // the format that read it, when it has one
  std::optional<ReportReading> reading;
  double age_seconds = 0;  // since the check ended
};

// `seconds`: the check's time limit, for the problem's words; `reading`
// and `format` when the licence has a format.
std::string check_json(const LicenceCheck& check, int seconds, const ReportReading* reading,
                       const std::string& format, double age_seconds);

// Nothing, with `error` set, for text that is not check_json's.
std::optional<HandedCheck> parse_check_json(std::string_view text, std::string& error);

#endif  // SEATWATCH_CHECK_JSON_H_
