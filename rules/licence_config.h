#ifndef SEATWATCH_LICENCE_CONFIG_H_
#define SEATWATCH_LICENCE_CONFIG_H_

// The licences an admin watches, by name, in one file that every program
// reads: each a licence file or a vendor's status tool, with what its
// reports must hold and the format that reads them.

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_run.h"
#include "core/licence_check.h"
#include "rules/report_rules.h"

// A label's name as Prometheus reads it: letters, digits and "_", not first
// a digit; "__" begins its own. Inline, for the programs that read no
// configuration and check a name they are given.
inline bool label_name(const std::string& name) {
  return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name.compare(0, 2, "__") != 0 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The names the programs give series themselves, and those Prometheus
// gives every series of a target: a licence's own label is none of them.
inline bool own_label(const std::string& name) {
  static const char* const kOwn[] = {"licence", "feature", "version", "user", "host", "entry", "port",
                                     "command", "path",    "log",     "from", "state", "reason", "outcome",
                                     "rule",    "url",     "ends",    "le",   "instance", "job"};
  return std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn);
}

struct WatchedLicence {
  std::string name;  // letters, digits, "_", "." and "-"
  std::string path;  // absolute: a relative one is taken from the file's folder
  // Run for the report in place of a licence file (then `path` is empty),
  // with a format to read it.
  std::optional<Command> command;
  double timeout = 0;       // the tool's own limit in seconds; 0: the scrape's
  double min_interval = 0;  // a report younger than this is served again
  // Queried in the background this often (seconds), and never by a scrape,
  // which serves the latest result; 0: by the scrapes.
  double interval = 0;
  std::optional<std::string> port;  // connect here instead of the file's port
  std::vector<std::string> expect;  // what every report must contain
  std::string format;               // the report format's name, if any
  int format_line = 0;              // where it is named, for messages
  // That format, once the rules are loaded; it keeps them alive.
  std::shared_ptr<const ReportFormat> report_format;
  // The licence server's own log, followed beside the reports (absolute,
  // as `path`), read by a log format; from its end unless `log_from_start`.
  std::string log;
  std::string log_format;
  int log_format_line = 0;
  bool log_from_start = false;
  std::shared_ptr<const ReportFormat> log_reading;
  // Added to each of its series (vendor, site, cost centre...), by name.
  std::map<std::string, std::string> labels;

  // Neither a file nor a tool: the licence is seen only through its log.
  bool log_only() const { return path.empty() && !command; }
};

struct LicenceConfig {
  std::vector<WatchedLicence> licences;  // in the file's order
  // The formats written in the file itself, under "formats:".
  ReportRules inline_formats;

  const WatchedLicence* find(const std::string& name) const;
  std::vector<std::string> names() const;  // in the file's order
};

// What a check of `licence` asks, as every program asks it: its file read
// as a file, or its command run, with its port and texts; each program
// adds what it keeps of the reports.
LicenceRequest licence_request(const WatchedLicence& licence);

// The configuration in `text`, read from the file `path`; or, in `error`,
// what is wrong, as "FILE:LINE: KEY: reason".
std::optional<LicenceConfig> parse_licence_config(const std::string& text,
                                                    const std::string& path, std::string& error);

// The same, read from the file, with each licence's format found: in the
// file's own formats, else in the rules file, which is read only when a
// licence names a format the file does not hold.
std::optional<LicenceConfig> load_licence_config(const std::string& path, std::string& error,
                                                   const std::string& rules_file = kDefaultRulesFile);

#endif  // SEATWATCH_LICENCE_CONFIG_H_
