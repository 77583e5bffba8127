/*
 * Obtains listening TCP sockets, either by resolving and binding an address or by taking over
 * inherited descriptors, and hands them on as UniqueFd. listen_on() ends with socket_name(), which
 * asks the kernel, so port 0 is reported as the port actually chosen. Failures come back as an
 * empty result with the reason in `error`. systemd_sockets() removes the variables it has used
 * from the environment, so a second call finds nothing.
 */
#include "exporter/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The storage has room for either family, and the kernel says which one it filled in. A socket for
// every address reads as "[::]:port".
std::string socket_name(int fd) {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (name.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&name);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&name);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

UniqueFd listen_on(const std::string& address, std::string& bound, std::string& error) {
  // The last colon, because an IPv6 address has colons of its own: "[::1]:9100" splits into
  // "[::1]" and "9100", and the brackets then go, as getaddrinfo takes "::1".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "no port";
    return UniqueFd();
  }
  std::string host = address.substr(0, colon);
  // The order of the checks below matters: std::stol throws on an empty or non-numeric string, and
  // at most five digits cannot overflow it.
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // getaddrinfo would take 99999 modulo 65536.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) > 65535) {
    error = "port '" + port + "' is not a number from 0 to 65535";
    return UniqueFd();
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // No host means the IPv6 wildcard, which also takes IPv4 once IPV6_V6ONLY is turned off below.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* list = nullptr;
  const int code = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (code != 0) {
    error = gai_strerror(code);
    return UniqueFd();
  }
  // Only the first address found is tried, even when a name has several.
  UniqueFd fd(socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1, off = 0;
  bool ok = fd.valid() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && host.empty()) ok = setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ok = ok && bind(fd.get(), list->ai_addr, list->ai_addrlen) == 0 && listen(fd.get(), SOMAXCONN) == 0;
  freeaddrinfo(list);
  if (!ok) {
    error = std::strerror(errno);
    return UniqueFd();
  }
  bound = socket_name(fd.get());
  return fd;
}

std::vector<UniqueFd> systemd_sockets(std::string& error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  std::vector<UniqueFd> fds;
  // Child processes inherit these variables, so a different process id means the sockets were
  // meant for another process.
  if (pid == nullptr || count == nullptr || std::strtol(pid, nullptr, 10) != getpid()) {
    error = "systemd handed over no socket (LISTEN_PID and LISTEN_FDS are not this process's)";
    return fds;
  }
  const long n = std::strtol(count, nullptr, 10);
  // LISTEN_FDS=2 means descriptors 3 and 4; no more than 64 are taken.
  for (long i = 0; i < n && i < 64; ++i) {
    const int fd = 3 + static_cast<int>(i);
    int listening = 0, type = 0;
    socklen_t size = sizeof listening;
    // getsockopt overwrites `size`, hence the reset between the two calls.
    const bool ok = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
                    (size = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0);
    if (!ok || listening == 0 || type != SOCK_STREAM) {
      error = "descriptor " + std::to_string(fd) + " from systemd is not a listening stream socket";
      return {};
    }
    // systemd passes descriptors that survive exec; this keeps them from programs started later.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds.emplace_back(fd);
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (fds.empty()) error = "systemd handed over no socket (LISTEN_FDS is 0)";
  return fds;
}
