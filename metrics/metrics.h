#ifndef SEATWATCH_METRICS_H_
#define SEATWATCH_METRICS_H_

// seatwatch-metrics: the servers of many licence files queried at once, and
// what they said in Prometheus's text format or in JSON.

#include <cstdint>
#include <string>
#include <vector>

#include "deadline.h"

struct ServerStatus {
  std::string entry;  // SERVER, or SERVER1 to SERVER3
  std::string host;   // the file's, empty where the entry lacks it
  std::string port;
  bool up = false;
  std::string state;  // the exchange's outcome word, or "incomplete"
  double response_seconds = 0;
  std::uint64_t report_bytes = 0;
};

struct LicenceStatus {
  std::string path;  // as given
  bool readable = false;
  std::vector<ServerStatus> servers;

  int servers_up() const;
  // Served: the single server is up, or at least two of three.
  bool up() const;
};

struct MetricsRun {
  std::vector<LicenceStatus> licences;
  double seconds = 0;
};

// Reads every licence and queries all their servers at once, each within
// `deadline`. A server is up when it took the request, sent a report and
// closed cleanly. A path given twice is queried once.
MetricsRun query_licences(const std::vector<std::string>& paths, const Deadline& deadline);

// The run as gauges in Prometheus's text exposition format.
std::string prometheus_text(const MetricsRun& run);

// The run as one JSON document.
std::string json_text(const MetricsRun& run);

#endif  // SEATWATCH_METRICS_H_
