#include "core/work_pool.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

void WorkPool::set_limit(std::size_t threads) {
  const std::lock_guard<std::mutex> lock(mutex_);
  limit_ = std::max<std::size_t>(threads, 1);
  wake_.notify_all();
}

bool WorkPool::submit(std::function<void()> job, std::string key) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.push_back({std::move(key), std::move(job)});
  // An idle thread may already be promised to a job before this one
  // (jobs wait while held): one more thread for each job beyond them.
  if (jobs_.size() > idle_ && threads_ < limit_) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
    }
  }
  if (threads_ == 0) {
    jobs_.pop_back();
    return false;
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void WorkPool::hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++held_;
}

void WorkPool::release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // With nothing queued, waking every idle thread (dozens, for a site's
  // tools) only has each of them take the lock and sleep again.
  if (--held_ == 0 && !jobs_.empty()) wake_.notify_all();
}

void WorkPool::started(const std::string& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // One entry per licence ever run: a bound for a configuration that
  // keeps changing.
  if (last_started_.size() >= 4096) last_started_.clear();
  last_started_[key] = Clock::now();
}

std::deque<WorkPool::Job>::iterator WorkPool::next_job() {
  auto best = jobs_.begin();
  std::optional<Clock::time_point> best_at;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->key.empty()) continue;
    const auto seen = last_started_.find(it->key);
    const Clock::time_point at = seen == last_started_.end() ? Clock::time_point::min() : seen->second;
    if (!best_at || at < *best_at) best = it, best_at = at;
    if (at == Clock::time_point::min()) break;
  }
  return best_at ? best : jobs_.begin();
}

void WorkPool::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() && busy_ < limit_ && held_ == 0; });
    --idle_;
    ++busy_;
    const auto next = next_job();
    std::function<void()> job = std::move(next->run);
    jobs_.erase(next);
    lock.unlock();
    job();
    lock.lock();
    --busy_;
    // A thread past a lowered limit may be the one a job waits for.
    if (!jobs_.empty()) wake_.notify_all();
  }
}

// Enough readers that a few stalled files do not hold up the rest.
WorkPool& read_pool() {
  static auto* const pool = new WorkPool(4);
  return *pool;
}

// A status tool may load the machine as much as a scrape: a few at once.
WorkPool& command_pool() {
  static auto* const pool = new WorkPool(4);
  return *pool;
}
