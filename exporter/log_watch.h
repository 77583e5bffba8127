#ifndef SEATWATCH_EXPORTER_LOG_WATCH_H_
#define SEATWATCH_EXPORTER_LOG_WATCH_H_

// The licence servers' own logs, followed in the background: a thread of
// its own reads what each log gained every few seconds, a few MiB a pass,
// and counts it by the licence's log format; the thread that answers only
// takes the series it last counted.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  // Follows every log once more now, and returns when it has (for tests,
  // and a scrape that wants the latest).
  void pass_now();

 private:
  struct Followed;
  void run();
  void pass(Followed& followed);

  mutable std::mutex mutex_;
  std::condition_variable wake_, passed_;
  std::vector<std::shared_ptr<Followed>> followed_;
  std::uint64_t passes_ = 0, asked_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

#endif  // SEATWATCH_EXPORTER_LOG_WATCH_H_
