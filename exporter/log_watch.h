#ifndef SEATWATCH_EXPORTER_LOG_WATCH_H_
#define SEATWATCH_EXPORTER_LOG_WATCH_H_

// The licence servers' own logs, followed in the background: a thread of
// its own reads what each log gained every few seconds, a few MiB a pass,
// and counts it by the licence's log format; the thread that answers only
// takes the series it last counted.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "exporter/log_snapshot.h"
#include "exporter/status_page.h"
#include "formats/metrics.h"
#include "rules/licence_config.h"

class LogWatch {
 public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // The licences whose logs to follow: one whose log and format are as
  // they were keeps its counts and its place; the others start anew.
  void use(const LicenceConfig& config);

  // The log series of the licences named (every licence's when `only` is
  // empty), added to `families`.
  void add_families(const std::vector<std::string>& only, std::vector<Family>& families) const;

  // Reads what the logs of the licences named gained, now, on the calling
  // thread: each log not already being read, or whose pass ends in time,
  // until `deadline`.
  void read_now(const std::vector<std::string>& names, const Deadline& deadline);

  // Each followed log's place and counts, by licence, as the last pass
  // left them; and a count that rises whenever they change, so that they
  // are saved only then.
  std::map<std::string, LogSnapshot> snapshots() const;
  // What the page says of each followed log, by licence, at `now`.
  std::map<std::string, LogPage> pages(std::time_t now) const;
  std::uint64_t version() const;
  // Goes on from those an earlier run kept: each of a licence whose log and
  // format are as they were, at its next pass.
  void restore(std::map<std::string, LogSnapshot> kept);

 private:
  struct Followed;
  void run();
  void pass(Followed& followed);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Followed>> followed_;
  std::uint64_t asked_ = 0, version_ = 0;
  std::map<std::string, LogSnapshot> kept_;  // to go on from, by licence
  bool stopping_ = false;
  std::thread thread_;
};

#endif  // SEATWATCH_EXPORTER_LOG_WATCH_H_
