#ifndef SEATWATCH_EXCHANGE_H_
#define SEATWATCH_EXCHANGE_H_

// The status exchange with a licence server, and the engine that runs many
// of them at once: resolve, connect to each address in turn, send "S", take
// the report until the server closes. Nothing here prints.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/license_text.h"

// The largest chunk of a report received, and handed on, at once.
constexpr std::size_t recvbuflen = 512;

// How far one exchange got.
enum class Outcome {
  kEnded,               // the server sent its report and closed
  kClosedEmpty,         // it took the request and closed without a byte
  kUnresolved,          // code: the resolver's error code
  kResolveTimeout,      // the time limit came while resolving
  kNoSocket,            // code: errno of socket()
  kRefused,             // refused or unreachable; code: errno of the last address
  kConnectTimeout,      // the time limit came while connecting
  kResetBeforeRequest,  // the request could not be sent; code: errno
  kReportTimeout,       // the time limit came during the report
  kResetDuringReport,   // the connection failed during the report; code: errno
  kInterrupted,         // a stop signal came first
  kSlotTimeout,         // the time limit came while waiting for a descriptor
};

// A short fixed word for the outcome ("ended", "reset_before_request", ...).
const char* outcome_word(Outcome outcome);

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Where an exchange goes.
struct Target {
  std::string host;
  std::string service;  // a port number or a service name
  int family = 0;       // AF_INET or AF_INET6
  // When not empty, these are connected to in order and `host` is not
  // resolved.
  std::vector<Address> addresses;
};

// The port that a port number or service name stands for, as the resolver
// would take it; none for a number out of range or an unknown name.
std::optional<unsigned> service_port(const std::string& service);

// The target of a licence entry: its host, the IP version it names (IPv6
// only for "v6" in any case), and its port unless `port_override` is given.
// The entry must be complete.
Target target_for(const ServerEntry& entry, const char* port_override);

struct ExchangeResult {
  Outcome outcome = Outcome::kInterrupted;
  int code = 0;
  std::uint64_t bytes = 0;  // of the report
  bool connected = false;
  double connect_seconds = 0;   // from the first connect to the connection
  // From the first connect, or from the start when none began, to the end.
  double response_seconds = 0;
};

struct ExchangeHandlers {
  std::function<void()> connected;               // before the request is sent
  std::function<void(std::string_view)> chunk;   // each piece of the report
  // When it ends, with its result; the engine then forgets the exchange,
  // and result() does not know its index. A long-running engine needs it.
  std::function<void(const ExchangeResult&)> done;
};

// Runs exchanges concurrently on the calling thread, with one poll loop over
// non-blocking sockets. Under a deadline, an exchange that finds no
// descriptor free (its own limit, the process's or the system's) waits for
// one until its deadline instead of failing, and one still queued at its
// deadline ends there: however many are held, the run ends on time. Each has its own deadline, checked on every chunk;
// under a deadline, an address that has not answered within 250 ms gets the
// next one started beside it, and the first to connect is kept. Without a
// deadline, addresses are tried one after another, every wait is as long as
// the system makes it, and names are resolved in place; with one, names are
// resolved by the system's resolver in the background, and addresses
// written as numbers need no lookup at all. A stop signal
// (install_stop_signals) ends the run: what has already arrived is handed
// on, and the exchanges still going are kInterrupted.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues an exchange; returns its index for result().
  std::size_t add(Target target, const Deadline& deadline, ExchangeHandlers handlers = {});

  // Calls `ready` on the loop's thread whenever `fd` is readable, until
  // unwatch(fd); or once with `timed_out` true at `deadline`, which ends the
  // watch. `ready` may add exchanges and unwatch. The caller keeps `fd` open
  // while it is watched.
  void watch(int fd, const Deadline& deadline, std::function<void(bool timed_out)> ready);
  void unwatch(int fd);

  // Runs every queued exchange to its end, and as long as a descriptor is
  // watched. `before_wait` is called each time the loop is about to block.
  // No more exchanges than `max_open` hold sockets at once; the rest wait
  // their turn. By default that is the descriptor limit less a reserve.
  void run(const std::function<void()>& before_wait = {}, std::size_t max_open = 0);

  const ExchangeResult& result(std::size_t index) const;

  struct Exchange;

 private:
  struct Watch {
    int fd;
    Deadline deadline;
    std::function<void(bool)> ready;
  };
  // By index, in the order added; those with a done handler leave once
  // they have ended.
  std::map<std::size_t, std::unique_ptr<Exchange>> exchanges_;
  std::size_t next_index_ = 0;
  std::vector<Watch> watches_;
};

#endif  // SEATWATCH_EXCHANGE_H_
