#ifndef SEATWATCH_METRICS_H_
#define SEATWATCH_METRICS_H_

// seatwatch-metrics: the servers of many licence files queried at once, and
// what they said in Prometheus's text format or in JSON.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/licence_check.h"
#include "rules/log_reading.h"
#include "rules/report_rules.h"

struct ServerStatus {
  std::string entry;  // SERVER, or SERVER1 to SERVER3
  std::string host;   // the file's, empty where the entry lacks it
  std::string port;   // the port queried
  bool up = false;
  std::string state;  // ServerCheck::state()
  double response_seconds = 0;
  std::uint64_t report_bytes = 0;
  // Not queried for want of descriptors or sockets here: neither up nor
  // down, so it has no state series, only seatwatch_server_not_queried.
  bool not_queried = false;
  std::string command;  // for a command licence, the program it runs
  std::string reason;   // and why it gave no report, in words
  std::string state_text;  // ServerCheck::state_text(), for any server
};

// A licence as the formats show it; the verdicts are the licence check's.
struct LicenceStatus {
  std::string name;   // licence_name() of what was given
  bool readable = false;
  std::string error;  // why it is not, in one line
  bool up = false;
  bool known = true;  // false: servers not queried could turn `up`, so none is said
  int servers_up = 0;
  std::vector<ServerStatus> servers;
  // What its format made of it, when it has one; shared, since scrapes
  // that wait for one query show the same.
  std::shared_ptr<const ReportReading> report;
  // Its own labels, by name, from the configuration: in the JSON (the
  // series get them from add_licence_labels()).
  std::map<std::string, std::string> labels;
};

struct MetricsRun {
  std::vector<LicenceStatus> licences;
  double seconds = 0;
  std::int64_t at = 0;  // when it ran: the seats of pools ended by then are not usable
};

// The name a licence goes by in labels and JSON: its path, with every byte
// that is not UTF-8 written as \xHH and every backslash doubled, so that two
// paths never share a name; inline text as "inline:" and the first 12 hex
// digits of its SHA-256, which names it without publishing it.
std::string licence_name(const std::string& argument, bool is_inline);

// What the check found, as the formats show it.
LicenceStatus licence_status(const LicenceCheck& check, int seconds);

// One metric family of an exposition, its samples in order.
struct Sample {
  Sample() = default;
  Sample(std::string labels, std::string value, std::string suffix = "")
      : labels(std::move(labels)), value(std::move(value)), suffix(std::move(suffix)) {}
  std::string labels;  // "{...}", or empty
  std::string value;
  std::string suffix;  // after the family's name: a histogram's "_bucket", "_sum" or "_count"
};
struct Family {
  std::string name;  // an info family's name ends in "_info"
  std::string help;
  std::string type;  // "gauge", "info", "counter" (its name ends in "_total") or "histogram"
  std::vector<Sample> samples;
  // More samples, already as sample_lines() writes them, after `samples`;
  // what they point to outlives the family. Initialised, so that a family
  // written {name, help, type, samples} need not name it.
  std::vector<std::string_view> written{};
};

// A family's samples as exposition lines, the same in both formats.
std::string sample_lines(const Family& family);

// A number as a sample's value: six decimals, as "%.6f" writes it.
std::string sample_number(double value);

// name="value", with the value escaped as the exposition formats want.
std::string label_pair(const std::string& name, std::string_view value);

// A licence's own labels (by name, each value escaped), as they follow its
// licence label: ",name=\"value\"..." or nothing.
std::string licence_extra_labels(const std::map<std::string, std::string>& labels);
// Gives each sample of a licence in `extra` (by name, as
// licence_extra_labels() wrote them) those labels, right after its
// licence's.
void add_licence_labels(std::vector<Family>& families, const std::map<std::string, std::string>& extra);

// The run's families: per server, per licence, what report rules read
// (only where some licence has a format), and the run's time.
std::vector<Family> licence_families(const MetricsRun& run);

// Families in Prometheus's text format 0.0.4, or in OpenMetrics 1.0.0,
// which ends in "# EOF".
std::string exposition(const std::vector<Family>& families, bool openmetrics);

// The run as gauges in Prometheus's text exposition format.
std::string prometheus_text(const MetricsRun& run);

// The run as one JSON document.
std::string json_text(const MetricsRun& run);

// The families of a log's events, in the order written, as both the
// counters at the log's end and its time series give them: the name as
// the text format writes it (a counter's ends in "_total"), type and help.
struct LogFamily {
  const char* name;
  const char* type;
  const char* help;
};
enum LogFamilyIndex {
  kLogCheckouts,
  kLogCheckins,
  kLogDenials,
  kLogUserDenials,
  kLogQueued,
  kLogSessions,
  kLogSeatsUsed,
  kLogStarts,
  kLogFamilyCount
};
extern const LogFamily kLogFamilies[kLogFamilyCount];

// What a licence's log said, under the licence's name: counters of its
// events per feature (and of denials per user), a histogram of its closed
// sessions' lengths, the seats held at its end, and how its lines read.
std::vector<Family> log_families(const std::string& licence, const LogFigures& log);

// The same as one JSON document, with every session closed and those
// still open, given to `write` a piece at a time: the closed sessions are
// those `next_closed` gives, in order, until it gives none, so that a
// long log's are never all held. False as soon as `write` is.
bool write_log_json(const std::string& licence, const LogFigures& log,
                    const std::function<bool(LogSession&)>& next_closed,
                    const std::function<bool(const std::string&)>& write);

#endif  // SEATWATCH_METRICS_H_
