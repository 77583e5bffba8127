#ifndef SEATWATCH_STATUS_PAGE_H_
#define SEATWATCH_STATUS_PAGE_H_

// seatwatch-exporter's page for people: the licences worst first, each
// server's state and recent response times, and the recent failures. One
// HTML document and its style sheet; no script, nothing from elsewhere.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exporter/status_history.h"
#include "formats/feature_text.h"

// The page for the licences named, in that order at first, at `now`. A
// feature near its end by `thresholds.expiry` makes its licence's verdict
// "expires soon", or "about to expire" past the critical days; one with at
// least `thresholds.seats_warning_percent` of its seats in use "nearly
// exhausted". `metrics_link`: the listener also serves /metrics.
// What a licence's own log says, for its section of the page.
struct LogPage {
  bool only = false;  // the licence is seen through nothing else
  bool up = true;
  std::string error;  // why it cannot be read
  struct Denied {
    std::string feature;
    std::uint64_t hour = 0;  // refusals in the last hour, and by whom
    std::map<std::string, std::uint64_t> who;
    std::optional<std::int64_t> last;  // the last refusal, whenever it was
    std::string last_user, last_reason;
  };
  std::vector<Denied> features;  // those refused at all, in the log's order
};

// `logs`: by licence, for those whose log is followed. With `group_by` (a
// label's name), the licences are shown under a heading for each value
// `group_of` gives them (by licence), in the values' order, those with none
// last. `intervals`: by licence, the seconds between the background queries
// of those queried so, whose results the page gives "as of" their time.
std::string status_page(const std::vector<std::string>& names, const StatusHistory& history,
                        std::time_t now, bool show_reports, const Thresholds& thresholds = {},
                        bool metrics_link = true, const std::string& usage_url = "",
                        const std::map<std::string, LogPage>& logs = {}, const std::string& group_by = "",
                        const std::map<std::string, std::string>& group_of = {},
                        const std::map<std::string, double>& intervals = {});

// A server's last report as a page of its own: which licence and server,
// when it came and, when the last query brought none, the server's state
// since; and a way back to the status page.
// `report` is the text to show, already cut to its limit.
std::string report_page(const LicenceHistory& licence, const ServerHistory& server,
                        const std::string& report, std::time_t now);

// The Content-Security-Policy the page keeps to.
constexpr char kStatusPolicy[] = "default-src 'none'; style-src 'self'";

#endif  // SEATWATCH_STATUS_PAGE_H_
