#ifndef SEATWATCH_WORK_POOL_H_
#define SEATWATCH_WORK_POOL_H_

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/unique_fd.h"

// Threads that each do one job at a time, started as they are first needed
// and kept: a small, fixed cost however many checks are under way.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) : limit_(threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // At most this many jobs at once, however many threads there are.
  void set_limit(std::size_t threads);

  // False when no thread could be started at all. Of the jobs waiting, the
  // next is the one whose `key` started least recently (never, first), so
  // that jobs that always take every place until their time is up (hung
  // tools) cannot keep the others from ever running; jobs with no key are
  // taken in turn.
  bool submit(std::function<void()> job, std::string key = {});

  // While held, jobs wait, so that those submitted together are taken in
  // their turn rather than in the order they came.
  void hold();
  void release();

  // The job for `key` has started its work now; one that gave up before
  // starting keeps its place.
  void started(const std::string& key);

 private:
  struct Job {
    std::string key;
    std::function<void()> run;
  };

  std::deque<Job>::iterator next_job();
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::map<std::string, Clock::time_point> last_started_;
  std::size_t limit_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  std::size_t held_ = 0;
};

// The process's readers of licence files, and its runners of status tools.
// Never destroyed: their threads wait on them until the process ends.
WorkPool& read_pool();
WorkPool& command_pool();

// Where the jobs of one owner come back: workers put what they made, by
// job, and write a byte to a pipe that the owner's poll loop watches. A job
// stuck in a stalled file may outlive its owner, so an inbox is shared and
// lives as long as its last user.
template <typename Made>
class Inbox {
 public:
  // False when no pipe could be made: then nothing can come back.
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    return true;
  }
  bool valid() const { return wake_read_.valid(); }
  // Readable when something has come back.
  int wake_fd() const { return wake_read_.get(); }

  std::vector<std::pair<std::uint64_t, Made>> take() {
    char buf[256];
    while (read(wake_read_.get(), buf, sizeof buf) > 0) {
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(done_, {});
  }

  void put(std::uint64_t id, Made made) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_.emplace_back(id, std::move(made));
    }
    (void)!write(wake_write_.get(), "x", 1);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Made>> done_;
  UniqueFd wake_read_, wake_write_;
};

#endif  // SEATWATCH_WORK_POOL_H_
