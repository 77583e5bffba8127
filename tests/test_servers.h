#ifndef SEATWATCH_TESTS_TEST_SERVERS_H_
#define SEATWATCH_TESTS_TEST_SERVERS_H_

#include <string>

#include "standin.h"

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

// A loopback port where a server listened a moment ago and nothing does now.
inline std::string closed_port() {
  const StandinThread gone(server_at("127.0.0.1"));
  return gone.port_text();
}

#endif  // SEATWATCH_TESTS_TEST_SERVERS_H_
