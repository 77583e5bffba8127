#ifndef SEATWATCH_EXPORTER_OPTIONS_H_
#define SEATWATCH_EXPORTER_OPTIONS_H_

// seatwatch-exporter's command line.

#include <string>
#include <vector>

#include "rules/report_rules.h"
#include "exporter/status_page.h"

constexpr char kDefaultConfig[] = "/etc/seatwatch/exporter.yml";

struct Options {
  std::string config = kDefaultConfig;
  std::string rules = kDefaultRulesFile;  // --rules.file
  std::vector<std::string> listen;
  std::vector<std::string> page_listen;  // --web.page-address
  bool systemd_socket = false;
  std::string web_config;
  unsigned max_requests = 40;
  unsigned max_running = 4;  // status commands at once
  unsigned max_connections = 512;
  unsigned connection_timeout = 10;
  unsigned max_header_bytes = 16384;
  double offset = 0.5;
  unsigned max_timeout = 60;
  bool check = false;
  std::string check_as;  // --config.check-as
  bool show_reports = false;
  // --web.expiry-warning-days, --web.expiry-critical-days, --web.seats-warning-percent
  Thresholds thresholds;
  std::string external_url;  // --web.external-url, ending in '/'; none: unknown
  std::string usage_url;     // --web.usage-url, with {licence} and {feature}; none: no link
  std::string group_by;      // --web.group-by: a licence label the page groups by; none: no groups
  std::string storage_path;  // --storage.path: where the page's history is kept
};

// The options given; prints help or the version and exits, or exits with
// status 2 and the usage on a mistake.
Options parse_options(int argc, char** argv);

#endif  // SEATWATCH_EXPORTER_OPTIONS_H_
