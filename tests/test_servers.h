#ifndef SEATWATCH_TESTS_TEST_SERVERS_H_
#define SEATWATCH_TESTS_TEST_SERVERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "core/exchange.h"
#include "core/unique_fd.h"
#include "standin/standin.h"

// Too long for a DNS label, so it fails without asking any name server.
inline const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// A stand-in on a loopback address, for one connection, gone within 20 s.
inline StandinConfig server_at(const std::string& address,
                               Behaviour behaviour = Behaviour::kReport) {
  StandinConfig config;
  config.address = address;
  config.behaviour = behaviour;
  config.lifetime_ms = 20000;
  return config;
}

// A loopback port that refuses every connection: held, never listened on,
// for as long as the tests run, so that no other test's server can take it.
inline std::string closed_port() {
  static const StandinThread held([] {
    StandinConfig config = server_at("127.0.0.1", Behaviour::kRefuse);
    config.lifetime_ms = 3600 * 1000;
    return config;
  }());
  return held.port_text();
}

// 127.0.0.1 at `port`, as the resolver would give it.
inline Address loopback(unsigned short port) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof *v4;
  return address;
}

// A loopback port that never answers a connection request: its listener's
// queue is already full, so the system drops new requests unanswered, as a
// host behind a firewall would.
class SilentPort {
 public:
  SilentPort() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    Address address = loopback(0);
    socklen_t length = address.length;
    auto* addr = reinterpret_cast<sockaddr*>(&address.storage);
    if (bind(listener_.get(), addr, length) != 0 || listen(listener_.get(), 0) != 0 ||
        getsockname(listener_.get(), addr, &length) != 0)
      return;
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
    filler_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(filler_.get(), addr, length) != 0) port_ = 0;
  }
  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }

 private:
  UniqueFd listener_;
  UniqueFd filler_;
  unsigned short port_ = 0;
};

#endif  // SEATWATCH_TESTS_TEST_SERVERS_H_
