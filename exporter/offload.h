#ifndef SEATWATCH_EXPORTER_OFFLOAD_H_
#define SEATWATCH_EXPORTER_OFFLOAD_H_

// Work whose cost a report decides (its rules read by patterns the admin
// wrote) done on threads of its own, so that the engine's thread goes on
// answering every other licence and health meanwhile. The work must bound
// its own time; each job's `done` then runs on the engine's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "core/unique_fd.h"

class Offload {
 public:
  explicit Offload(Engine& engine, std::size_t threads = 2);
  ~Offload();  // waits for the jobs under way; those queued are dropped
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Runs `work` on a thread of its own, then `done` on the engine's thread.
  // Call on the engine's thread.
  void run(std::function<void()> work, std::function<void()> done);

 private:
  using Job = std::pair<std::function<void()>, std::function<void()>>;
  void work();
  void take_done();

  Engine& engine_;
  UniqueFd wake_read_, wake_write_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::function<void()>> done_;
  bool stopping_ = false;
  std::size_t threads_wanted_;
  std::vector<std::thread> threads_;
};

#endif  // SEATWATCH_EXPORTER_OFFLOAD_H_
