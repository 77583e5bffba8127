#ifndef SEATWATCH_EXPORTER_LISTENERS_H_
#define SEATWATCH_EXPORTER_LISTENERS_H_

// Where seatwatch-exporter listens: sockets it opens itself, or those
// systemd hands over.

#include <string>
#include <vector>

#include "core/unique_fd.h"

// A listening socket to serve, with where it listens; `page_only`: it serves
// the status page alone, to people, without logins or client certificates.
struct ListeningSocket {
  UniqueFd fd;
  std::string name;
  bool page_only = false;
};

// "[v6]:port" or "v4:port": where `fd` listens.
std::string socket_name(int fd);

// A listening socket for "[v6]:port", "v4:port", "name:port" or ":port"
// (every address, IPv6 and IPv4), and in `bound` where it listens; the
// reason in `error` when it fails.
UniqueFd listen_on(const std::string& address, std::string& bound, std::string& error);

// The sockets systemd hands over (LISTEN_PID, LISTEN_FDS from descriptor
// 3 on): each must be a TCP socket that listens. Empty, with `error`, if
// there are none or one is not.
std::vector<UniqueFd> systemd_sockets(std::string& error);

#endif  // SEATWATCH_EXPORTER_LISTENERS_H_
