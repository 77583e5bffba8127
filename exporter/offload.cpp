#include "exporter/offload.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

Offload::Offload(Engine& engine, std::size_t threads) : engine_(engine), threads_wanted_(threads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    engine_.watch(wake_read_.get(), {}, [this](bool) { take_done(); });
  }
}

Offload::~Offload() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  if (wake_read_.valid()) engine_.unwatch(wake_read_.get());
}

void Offload::run(std::function<void()> work, std::function<void()> done) {
  if (wake_read_.valid() && threads_.size() < threads_wanted_) {
    try {
      threads_.emplace_back([this] { this->work(); });
    } catch (const std::system_error&) {
    }
  }
  if (threads_.empty()) {
    // No thread to be had: the work bounds its own time, so here it is.
    work();
    done();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace_back(std::move(work), std::move(done));
  }
  ready_.notify_one();
}

void Offload::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.first();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(job.second));
    }
    (void)!write(wake_write_.get(), "x", 1);
  }
}

void Offload::take_done() {
  char buf[256];
  while (read(wake_read_.get(), buf, sizeof buf) > 0) {
  }
  std::vector<std::function<void()>> done;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  for (const auto& d : done) d();
}
