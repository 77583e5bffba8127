#include "exporter/request.h"

#include <fcntl.h>
#include <unistd.h>

#include "exporter/exporter_http.h"

Handoff::Handoff() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

void Handoff::submit(Request* request) {
  request->submitted = true;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(request);
  }
  (void)!write(wake_write_.get(), "x", 1);
}

std::vector<Request*> Handoff::take() {
  char buf[256];
  while (read(wake_read_.get(), buf, sizeof buf) > 0) {
  }
  std::vector<Request*> requests;
  const std::lock_guard<std::mutex> lock(mutex_);
  requests.swap(incoming_);
  return requests;
}

void Handoff::answer(Request& request, unsigned status, const std::string& type, std::string body, bool packed) {
  request.status = status;
  request.content_type = type;
  request.gzipped = packed;
  if (!packed && request.gzip && status == 200) {
    std::string out = gzip(body);
    if (!out.empty()) {
      body = std::move(out);
      request.gzipped = true;
    }
  }
  request.body = std::move(body);
  answer_bytes += request.body.size();
  if (request.counted) {
    request.counted = false;
    in_flight.fetch_sub(1);
  }
  request.answered.store(true, std::memory_order_release);
  MHD_resume_connection(request.connection);
}
