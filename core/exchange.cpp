#include "core/exchange.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/program.h"
#include "core/unique_fd.h"

namespace {

// RFC 8305's connection attempt delay.
constexpr auto kStagger = std::chrono::milliseconds(250);
// Chunks taken from one server before the others get their turn, so that a
// fast sender cannot starve them.
constexpr int kChunksPerTurn = 64;
// Descriptors kept free for the program itself.
constexpr std::size_t kReservedFds = 32;
// How often an exchange that found no descriptor free tries again, besides
// whenever another exchange ends.
constexpr auto kSlotRetry = std::chrono::milliseconds(20);

// Written to by the resolver's threads when a lookup completes. One for the
// process and never closed, since a notification may come after the engine
// that asked is gone.
int resolver_fd(int end) {
  static int fds[2] = {-1, -1};
  static const bool made = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
  return made ? fds[end] : -1;
}

void resolver_done(sigval /*unused*/) { (void)!write(resolver_fd(1), "x", 1); }

void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// A lookup in the background. Its memory must outlive it.
struct Resolution {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

// A lookup the resolver would not cancel: it may still write into it, so it
// is kept, reachable, for the life of the process.
void abandon(std::unique_ptr<Resolution> lookup) {
  static auto* const abandoned = new std::vector<Resolution*>;
  abandoned->push_back(lookup.release());
}

// A service written as a number, as the resolver reads it: strtoul takes it
// all. Its value, ULONG_MAX when too large; none for a name.
std::optional<unsigned long> numeric_service(const std::string& service) {
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(service.c_str(), &end, 10);
  if (end == service.c_str() || *end != '\0') return std::nullopt;
  return errno == ERANGE ? ULONG_MAX : value;
}

// A numeric port that the resolver would wrap around instead of refusing.
bool port_out_of_range(const std::string& service) {
  const auto number = numeric_service(service);
  return number && *number > 65535;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The descriptor limit less a reserve for the program itself, which takes
// at most half of a small limit.
std::size_t default_max_open() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  const std::size_t fds = limit.rlim_cur;
  return std::max<std::size_t>(1, fds - std::min(kReservedFds, fds / 2));
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

struct Engine::Exchange {
  // kWaitingSlot: addresses in hand, no descriptor to connect with.
  enum class Phase { kQueued, kResolving, kWaitingSlot, kConnecting, kSending, kReceiving, kDone };

  Target target;
  Deadline deadline;
  ExchangeHandlers handlers;
  Phase phase = Phase::kQueued;
  ExchangeResult result;
  std::unique_ptr<Resolution> lookup;
  std::size_t next_address = 0;
  std::vector<UniqueFd> attempts;  // connects in flight
  Clock::time_point next_start;    // when the next address is due
  UniqueFd sock;
  Clock::time_point started;
  std::optional<Clock::time_point> connect_started;
  int last_error = 0;

  ~Exchange() { drop_lookup(); }

  // Whether it holds, or is about to take, descriptors of its own.
  bool active() const {
    return phase != Phase::kQueued && phase != Phase::kWaitingSlot && phase != Phase::kDone;
  }

  void drop_lookup() {
    if (!lookup) return;
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
      abandon(std::move(lookup));
      return;
    }
    if (gai_error(&lookup->request) == 0) freeaddrinfo(lookup->request.ar_result);
    lookup.reset();
  }

  void finish(Outcome outcome, int code, Clock::time_point now) {
    phase = Phase::kDone;
    result.outcome = outcome;
    result.code = code;
    result.response_seconds = seconds(now - connect_started.value_or(started));
    drop_lookup();
    attempts.clear();
    sock.reset();
    if (handlers.done) handlers.done(result);
  }

  void begin(Clock::time_point now) {
    started = now;
    phase = Phase::kResolving;
    if (!target.addresses.empty()) {
      connect_next(now);
      return;
    }
    if (port_out_of_range(target.service)) {
      finish(Outcome::kUnresolved, EAI_SERVICE, now);
      return;
    }
    addrinfo hints{};
    hints.ai_family = target.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without a deadline nothing else waits on this lookup, so it blocks as
    // any program's would. With one, an address written as numbers needs no
    // lookup; a name goes to the resolver in the background.
    if (!deadline) {
      resolve_now(hints, now);
      return;
    }
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (getaddrinfo(target.host.c_str(), target.service.c_str(), &hints, &numeric) == 0) {
      connect_to(numeric, now);
      return;
    }
    hints.ai_flags = 0;
    lookup = std::make_unique<Resolution>();
    lookup->host = target.host;
    lookup->service = target.service;
    lookup->hints = hints;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    sigevent done{};
    done.sigev_notify = SIGEV_THREAD;
    done.sigev_notify_function = resolver_done;
    gaicb* list[] = {&lookup->request};
    const int code = getaddrinfo_a(GAI_NOWAIT, list, 1, &done);
    if (code != 0) {
      lookup.reset();
      finish(Outcome::kUnresolved, code, now);
    }
  }

  void resolve_now(const addrinfo& hints, Clock::time_point now) {
    addrinfo* list = nullptr;
    const int code = getaddrinfo(target.host.c_str(), target.service.c_str(), &hints, &list);
    if (code != 0) {
      finish(Outcome::kUnresolved, code, now);
      return;
    }
    connect_to(list, now);
  }

  // Takes over the resolver's list, frees it and starts connecting.
  void connect_to(addrinfo* list, Clock::time_point now) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      Address address;
      std::memcpy(&address.storage, ai->ai_addr,
                  std::min<std::size_t>(ai->ai_addrlen, sizeof address.storage));
      address.length = ai->ai_addrlen;
      target.addresses.push_back(address);
    }
    freeaddrinfo(list);
    connect_next(now);
  }

  void check_lookup(Clock::time_point now) {
    const int code = gai_error(&lookup->request);
    if (code == EAI_INPROGRESS) return;
    if (code != 0) {
      lookup.reset();
      finish(Outcome::kUnresolved, code, now);
      return;
    }
    addrinfo* list = lookup->request.ar_result;
    lookup.reset();
    connect_to(list, now);
  }

  // Starts connecting to the next address that does not refuse at once. A
  // socket that cannot be created ends the exchange, unless descriptors
  // merely ran short: then, with other attempts in flight, it waits for
  // them, and under a deadline it waits for a descriptor to come free.
  void connect_next(Clock::time_point now) {
    phase = Phase::kConnecting;
    while (next_address < target.addresses.size()) {
      const Address& address = target.addresses[next_address];
      UniqueFd fd(socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         IPPROTO_TCP));
      if (!fd.valid()) {
        if (out_of_descriptors(errno) && !attempts.empty()) {
          next_start = now + kStagger;
          return;
        }
        if (out_of_descriptors(errno) && deadline) {
          phase = Phase::kWaitingSlot;
          next_start = now + kSlotRetry;
          return;
        }
        finish(Outcome::kNoSocket, errno, now);
        return;
      }
      ++next_address;
      if (!connect_started) connect_started = now;
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) == 0) {
        connected(std::move(fd), now);
        return;
      }
      if (errno == EINPROGRESS) {
        attempts.push_back(std::move(fd));
        next_start = now + kStagger;
        return;
      }
      last_error = errno;
    }
    if (attempts.empty()) finish(Outcome::kRefused, last_error, now);
  }

  void attempt_ready(int fd, Clock::time_point now) {
    const auto it = std::find_if(attempts.begin(), attempts.end(),
                                 [fd](const UniqueFd& a) { return a.get() == fd; });
    if (it == attempts.end()) return;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) {
      connected(std::move(*it), now);
      return;
    }
    if (error == ECONNRESET) {
      // Accepted, then reset before the request could go out.
      UniqueFd accepted = std::move(*it);
      connected(std::move(accepted), now, error);
      return;
    }
    last_error = error;
    attempts.erase(it);
    if (attempts.empty()) connect_next(now);
  }

  // `reset` is the error of a connection that was reset as soon as it was
  // made.
  void connected(UniqueFd fd, Clock::time_point now, int reset = 0) {
    sock = std::move(fd);
    attempts.clear();
    result.connected = true;
    result.connect_seconds = seconds(now - *connect_started);
    phase = Phase::kSending;
    if (handlers.connected) handlers.connected();
    if (reset != 0)
      finish(Outcome::kResetBeforeRequest, reset, now);
    else
      send_request(now);
  }

  void send_request(Clock::time_point now) {
    for (;;) {
      // MSG_NOSIGNAL: a server that reset the connection costs this
      // exchange, not the process.
      if (send(sock.get(), "S", 1, MSG_NOSIGNAL) == 1) {
        phase = Phase::kReceiving;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        finish(Outcome::kResetBeforeRequest, errno, now);
      return;
    }
  }

  // Takes what has arrived, up to `limit` bytes, or up to kChunksPerTurn
  // chunks when `limit` is 0. The deadline and stop signals are looked at
  // after every chunk.
  void receive(std::size_t limit) {
    char buf[recvbuflen];
    for (int chunks = 0; limit > 0 || chunks < kChunksPerTurn; ++chunks) {
      const std::size_t want = limit > 0 ? std::min(limit, sizeof buf) : sizeof buf;
      const ssize_t n = recv(sock.get(), buf, want, MSG_DONTWAIT);
      if (n > 0) {
        result.bytes += static_cast<std::uint64_t>(n);
        if (handlers.chunk) handlers.chunk(std::string_view(buf, static_cast<std::size_t>(n)));
        if (limit > 0) {
          limit -= static_cast<std::size_t>(n);
          if (limit == 0) return;
          continue;
        }
        if (stop_signal_pending() != 0) return;
        const auto now = Clock::now();
        if (passed(deadline, now)) {
          time_out(now);
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      const auto now = Clock::now();
      if (n == 0)
        finish(result.bytes > 0 ? Outcome::kEnded : Outcome::kClosedEmpty, 0, now);
      else
        finish(Outcome::kResetDuringReport, errno, now);
      return;
    }
  }

  void time_out(Clock::time_point now) {
    // It timed out at its deadline, however late the loop woke to see it:
    // a response time is never more than the time limit.
    if (deadline && *deadline < now) now = *deadline;
    if (phase == Phase::kQueued) started = now;
    switch (phase) {
      case Phase::kQueued:
      case Phase::kWaitingSlot: finish(Outcome::kSlotTimeout, 0, now); break;
      case Phase::kResolving: finish(Outcome::kResolveTimeout, 0, now); break;
      case Phase::kConnecting: finish(Outcome::kConnectTimeout, 0, now); break;
      default: finish(Outcome::kReportTimeout, 0, now); break;
    }
  }

  // What has already arrived is handed on before the exchange ends.
  void interrupt(Clock::time_point now) {
    if (phase == Phase::kQueued) started = now;
    if (phase == Phase::kReceiving) {
      int waiting = 0;
      if (ioctl(sock.get(), FIONREAD, &waiting) == 0 && waiting > 0)
        receive(static_cast<std::size_t>(waiting));
    }
    if (phase != Phase::kDone) finish(Outcome::kInterrupted, 0, now);
  }
};

std::optional<unsigned> service_port(const std::string& service) {
  if (const auto number = numeric_service(service))
    return *number <= 65535 ? std::optional<unsigned>(static_cast<unsigned>(*number)) : std::nullopt;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (service.empty() ||
      getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

const char* outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::kEnded: return "ended";
    case Outcome::kClosedEmpty: return "closed_empty";
    case Outcome::kUnresolved: return "unresolved";
    case Outcome::kResolveTimeout: return "resolve_timeout";
    case Outcome::kNoSocket: return "no_socket";
    case Outcome::kRefused: return "refused";
    case Outcome::kConnectTimeout: return "connect_timeout";
    case Outcome::kResetBeforeRequest: return "reset_before_request";
    case Outcome::kReportTimeout: return "report_timeout";
    case Outcome::kResetDuringReport: return "reset_during_report";
    case Outcome::kInterrupted: return "interrupted";
    case Outcome::kSlotTimeout: return "slot_timeout";
  }
  return "interrupted";
}

Target target_for(const ServerEntry& entry, const char* port_override) {
  Target target;
  target.host = entry.host.value_or("");
  target.service = port_override != nullptr ? port_override : entry.port.value_or("");
  const std::string& version = entry.ipversion.value_or("");
  const bool v6 = version.size() == 2 && (version[0] | 0x20) == 'v' && version[1] == '6';
  target.family = v6 ? AF_INET6 : AF_INET;
  return target;
}

Engine::Engine() = default;
Engine::~Engine() = default;

std::size_t Engine::add(Target target, const Deadline& deadline, ExchangeHandlers handlers) {
  auto exchange = std::make_unique<Exchange>();
  exchange->target = std::move(target);
  exchange->deadline = deadline;
  exchange->handlers = std::move(handlers);
  exchanges_.emplace(next_index_, std::move(exchange));
  return next_index_++;
}

const ExchangeResult& Engine::result(std::size_t index) const {
  return exchanges_.at(index)->result;
}

void Engine::watch(int fd, const Deadline& deadline, std::function<void(bool)> ready) {
  watches_.push_back({fd, deadline, std::move(ready)});
}

void Engine::unwatch(int fd) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [fd](const Watch& w) { return w.fd == fd; }),
                 watches_.end());
}

void Engine::run(const std::function<void()>& before_wait, std::size_t max_open) {
  using Phase = Exchange::Phase;
  if (max_open == 0) max_open = default_max_open();
  std::vector<pollfd> fds;
  std::vector<Exchange*> owners;  // null for the resolver's, the stop signal's and watches
  bool ended_some = false;        // an exchange ended last round: slots came free
  for (;;) {
    auto now = Clock::now();
    std::size_t open = 0;
    // Those that ended and were handed over are gone; the rest count.
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      const bool handed_over = it->second->phase == Phase::kDone && it->second->handlers.done;
      it = handed_over ? exchanges_.erase(it) : std::next(it);
    }
    for (const auto& [index, exchange] : exchanges_) open += exchange->active() ? 1 : 0;
    // A map's iterators outlive insertions by callbacks.
    for (auto it = exchanges_.begin(); it != exchanges_.end() && open < max_open; ++it) {
      Exchange& exchange = *it->second;
      const bool retry = exchange.phase == Phase::kWaitingSlot &&
                         (ended_some || now >= exchange.next_start);
      if (exchange.phase != Phase::kQueued && !retry) continue;
      if (passed(exchange.deadline, now)) continue;  // ends below, with its own state
      if (retry)
        exchange.connect_next(now);
      else
        exchange.begin(now);
      open += exchange.active() ? 1 : 0;
    }
    ended_some = false;

    fds.clear();
    owners.clear();
    int timeout = -1;
    bool resolving = false;
    bool pending = false;
    const auto wait_until = [&](Clock::time_point when) {
      const int ms = ms_left(when, now);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    for (const auto& [index, owned] : exchanges_) {
      Exchange& exchange = *owned;
      if (exchange.phase == Phase::kDone) continue;
      if (passed(exchange.deadline, now)) {
        exchange.time_out(now);
        ended_some = true;
        continue;
      }
      pending = true;
      const bool racing = exchange.deadline && exchange.phase == Phase::kConnecting &&
                          exchange.next_address < exchange.target.addresses.size();
      if (racing && now >= exchange.next_start) exchange.connect_next(now);
      switch (exchange.phase) {
        case Phase::kResolving: resolving = true; break;
        case Phase::kWaitingSlot: wait_until(exchange.next_start); break;
        case Phase::kConnecting:
          for (const UniqueFd& attempt : exchange.attempts) {
            fds.push_back({attempt.get(), POLLOUT, 0});
            owners.push_back(&exchange);
          }
          if (racing) wait_until(exchange.next_start);
          break;
        case Phase::kSending:
        case Phase::kReceiving:
          fds.push_back({exchange.sock.get(),
                         exchange.phase == Phase::kSending ? short{POLLOUT} : short{POLLIN}, 0});
          owners.push_back(&exchange);
          break;
        default: break;
      }
      if (exchange.deadline) wait_until(*exchange.deadline);
    }
    for (std::size_t i = 0; i < watches_.size();) {
      if (passed(watches_[i].deadline, now)) {
        const auto ready = std::move(watches_[i].ready);
        watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
        ready(true);
        ended_some = true;  // it may have added exchanges
        continue;
      }
      fds.push_back({watches_[i].fd, POLLIN, 0});
      owners.push_back(nullptr);
      if (watches_[i].deadline) wait_until(*watches_[i].deadline);
      ++i;
    }
    if (ended_some) continue;  // start what the freed slots allow at once
    if (!pending && watches_.empty()) return;
    if (resolving) {
      fds.push_back({resolver_fd(0), POLLIN, 0});
      owners.push_back(nullptr);
    }
    if (stop_signal_fd() >= 0) {
      fds.push_back({stop_signal_fd(), POLLIN, 0});
      owners.push_back(nullptr);
    }

    int ready = poll(fds.data(), fds.size(), 0);
    if (ready == 0 && timeout != 0) {
      if (before_wait) before_wait();
      ready = poll(fds.data(), fds.size(), timeout);
    }
    now = Clock::now();
    if (stop_signal_pending() != 0 || (ready < 0 && errno != EINTR)) {
      for (const auto& [index, exchange] : exchanges_)
        if (exchange->phase != Phase::kDone) exchange->interrupt(now);
      watches_.clear();
      return;
    }
    if (ready <= 0) continue;
    if (resolving) {
      drain(resolver_fd(0));
      for (const auto& [index, exchange] : exchanges_)
        if (exchange->phase == Phase::kResolving && exchange->lookup) exchange->check_lookup(now);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Exchange* exchange = owners[i];
      if (exchange == nullptr || fds[i].revents == 0) continue;
      switch (exchange->phase) {
        case Phase::kConnecting: exchange->attempt_ready(fds[i].fd, now); break;
        case Phase::kSending:
          if (exchange->sock.get() == fds[i].fd) exchange->send_request(now);
          break;
        case Phase::kReceiving:
          if (exchange->sock.get() == fds[i].fd) exchange->receive(0);
          break;
        default: break;
      }
      ended_some = ended_some || exchange->phase == Phase::kDone;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (owners[i] != nullptr || fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      const auto it = std::find_if(watches_.begin(), watches_.end(),
                                   [fd](const Watch& w) { return w.fd == fd; });
      // The resolver's and the stop signal's are not watches; a watch may
      // have been dropped by an earlier callback.
      if (it == watches_.end()) continue;
      const auto ready_fn = it->ready;  // a copy: the callback may unwatch itself
      ready_fn(false);
    }
  }
}
