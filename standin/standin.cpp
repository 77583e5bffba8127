#include "standin/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool fill_address(const std::string& text, unsigned short port,
                  sockaddr_storage* addr, socklen_t* len) {
  *addr = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// Closing with a zero linger time sends a reset instead of an orderly close.
void reset(int conn) {
  const linger abort_close{1, 0};
  setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

bool send_all(int conn, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(conn, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StandinServer::StandinServer(StandinConfig config) : config_(std::move(config)) {}

bool StandinServer::listen(std::string* error) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!fill_address(config_.address, config_.port, &addr, &len)) {
    *error = "not a numeric IPv4 or IPv6 address: " + config_.address;
    return false;
  }
  listener_.reset(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const bool refuse = config_.behaviour == Behaviour::kRefuse;
  int pipe_fds[2];
  if (!listener_.valid() ||
      (!refuse && setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (!refuse && ::listen(listener_.get(), SOMAXCONN) != 0) ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = config_.address + ": " + std::strerror(errno);
    return false;
  }
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  port_ = ntohs(addr.ss_family == AF_INET
                    ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return true;
}

void StandinServer::stop() {
  if (stop_write_.valid()) (void)!write(stop_write_.get(), "x", 1);
}

std::vector<std::string> StandinServer::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Waits until `fd` is readable; false on stop() or when the deadline passes.
bool StandinServer::wait_readable(int fd, long long deadline_ms) const {
  for (;;) {
    const long long left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void StandinServer::serve() {
  // A trial by hand may run for days: no lifetime is until stopped.
  const long long deadline =
      config_.lifetime_ms > 0 ? now_ms() + config_.lifetime_ms : std::numeric_limits<long long>::max();
  if (config_.behaviour == Behaviour::kNeverAccept || config_.behaviour == Behaviour::kRefuse) {
    // The system completes each connection and queues its request; the
    // client waits for a report that never comes.
    wait_readable(stop_read_.get(), deadline);
    return;
  }
  for (int served = 0; config_.connections == 0 || served < config_.connections;
       ++served) {
    if (!wait_readable(listener_.get(), deadline)) return;
    const UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) handle(conn.get(), deadline);
    served_ = served + 1;
  }
}

void StandinServer::handle(int conn, long long deadline_ms) {
  switch (config_.behaviour) {
    case Behaviour::kCloseAtOnce:
      return;
    case Behaviour::kResetAtOnce:
      reset(conn);
      return;
    default:
      break;
  }
  std::string request;
  if (wait_readable(conn, deadline_ms)) {
    char buf[64];
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n > 0) request.assign(buf, static_cast<std::size_t>(n));
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  if (config_.behaviour == Behaviour::kResetAfterRequest) {
    reset(conn);
    return;
  }
  if (config_.behaviour == Behaviour::kCloseAfterRequest) return;
  if (config_.delay_ms > 0) {
    pollfd stopping{stop_read_.get(), POLLIN, 0};
    if (poll(&stopping, 1, config_.delay_ms) != 0) return;
  }
  send_reply(conn);
  if (config_.behaviour == Behaviour::kResetAfterReply) {
    usleep(50000);  // so that the reply is acknowledged before the reset
    reset(conn);
  }
  if (config_.behaviour == Behaviour::kHoldOpen) {
    // Held until the client goes away, stop() or the lifetime ends.
    char buf[64];
    ssize_t n;
    while (wait_readable(conn, deadline_ms) && (n = recv(conn, buf, sizeof buf, 0)) > 0) {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.back().append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::vector<StandinFeature> StandinServer::features() const {
  std::vector<StandinFeature> features = standin_features();
  if (!config_.seats_file.empty()) {
    std::ifstream file(config_.seats_file);
    std::stringstream text;
    text << file.rdbuf();
    features = standin_seats(std::move(features), text.str());
  }
  if (config_.vary_seats) features[1].in_use = served_ % (features[1].seats + 1);
  return features;
}

void StandinServer::send_reply(int conn) const {
  const bool pattern = config_.pattern_size > 0;
  const std::string fixed =
      pattern ? std::string()
              : config_.reply.empty() ? standin_report(config_.address, port_, features())
                                      : config_.reply;
  const std::size_t size = pattern ? config_.pattern_size : fixed.size();
  const std::size_t piece = config_.piece > 0 ? config_.piece : 65536;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (config_.piece > 0 && at > 0) usleep(2000);  // lets each piece arrive alone
    const std::string bytes = pattern ? standin_pattern(n, at) : fixed.substr(at, n);
    if (!send_all(conn, bytes.data(), bytes.size())) return;
  }
}

std::vector<StandinFeature> standin_features() {
  return {{"CAD_DESIGNER", "2026.1", 25, 17, 0, "2027-06-30"},
          {"CAD_SOLVER", "2026.1", 10, 3, 0, "2027-06-30"},
          {"MESH_TOOLKIT", "12.4", 5, 5, 2, "2027-01-31"}};
}

std::vector<StandinFeature> standin_seats(std::vector<StandinFeature> features,
                                          const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    int in_use = -1, queued = 0;
    std::string expires;
    if (!(words >> name >> in_use) || in_use < 0 || in_use > 100000) continue;
    if (!(words >> queued) || queued < 0) queued = 0;
    // A date is written as given, so that a test can make one that is not.
    if (!(words >> expires) || expires.size() > 32) expires.clear();
    for (StandinFeature& feature : features)
      if (feature.name == name) {
        feature.in_use = in_use;
        feature.queued = queued;
        if (!expires.empty()) feature.expires = expires;
      }
  }
  return features;
}

std::string standin_report(const std::string& address, unsigned short port,
                           const std::vector<StandinFeature>& features) {
  const std::string where = address + ":" + std::to_string(port);
  std::string report = "Licence server status report (seatwatch stand-in at " + where + ")\n"
                       "Server state: serving, up 3 days 04:12\n"
                       "\n"
                       "Feature            Version  Seats  In use  Expires\n";
  int seats = 0, in_use = 0, queued = 0;
  char line[160];
  for (const StandinFeature& f : features) {
    std::snprintf(line, sizeof line, "%-18s %-8s %5d %7d  %s\n", f.name.c_str(), f.version.c_str(),
                  f.seats, f.in_use, f.expires.c_str());
    report += line;
    seats += f.seats;
    in_use += f.in_use;
    queued += f.queued;
  }
  report += "\nSeats in use: " + std::to_string(in_use) + " of " + std::to_string(seats) +
            ". Queued requests: " + std::to_string(queued) + ".\n\nSeat holders\n";
  int user = 0;
  for (const StandinFeature& f : features) {
    report += "  " + f.name + " " + f.version + ", " + std::to_string(f.queued) + " queued:\n";
    for (int i = 0; i < f.in_use; ++i, ++user) {
      std::snprintf(line, sizeof line, "    user%03d    ws-%03d    since 2026-12-17 %02d:%02d\n",
                    user % 40 + 1, user + 101, 8 + user % 9, (user * 7) % 60);
      report += line;
    }
  }
  return report;
}

std::string standin_pattern(std::size_t size, std::size_t offset) {
  std::string bytes(size, '\0');
  // 251 is prime, so the pattern does not line up with any buffer size; it
  // holds NUL and every other byte up to 250.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

StandinThread::StandinThread(StandinConfig config)
    : server_(std::move(config)), ok_(server_.listen(&error_)) {
  if (ok_) thread_ = std::thread([this] { server_.serve(); });
}

StandinThread::~StandinThread() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}
