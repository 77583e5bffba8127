#ifndef SEATWATCH_STATUS_PAGE_H_
#define SEATWATCH_STATUS_PAGE_H_

// seatwatch-exporter's page for people: the licences worst first, each
// server's state and recent response times, and the recent failures. One
// HTML document and its style sheet; no script, nothing from elsewhere.

#include <ctime>
#include <string>
#include <vector>

#include "exporter/status_history.h"
#include "formats/feature_text.h"

// The page for the licences named, in that order at first, at `now`. A
// feature near its end by `thresholds.expiry` makes its licence's verdict
// "expires soon", or "about to expire" past the critical days; one with at
// least `thresholds.seats_warning_percent` of its seats in use "nearly
// exhausted". `metrics_link`: the listener also serves /metrics.
std::string status_page(const std::vector<std::string>& names, const StatusHistory& history,
                        std::time_t now, bool show_reports, const Thresholds& thresholds = {},
                        bool metrics_link = true, const std::string& usage_url = "");

// A server's last report as a page of its own: which licence and server,
// when it came and, when the last query brought none, the server's state
// since; and a way back to the status page.
// `report` is the text to show, already cut to its limit.
std::string report_page(const LicenceHistory& licence, const ServerHistory& server,
                        const std::string& report, std::time_t now);

// The Content-Security-Policy the page keeps to.
constexpr char kStatusPolicy[] = "default-src 'none'; style-src 'self'";

#endif  // SEATWATCH_STATUS_PAGE_H_
