#ifndef SEATWATCH_STATUS_QUERY_H_
#define SEATWATCH_STATUS_QUERY_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "unique_fd.h"

// The largest chunk of a report received, and written, at once.
constexpr std::size_t recvbuflen = 512;

// Connects to one licence server, prints whether it is up, sends the status
// request "S" and copies the report to standard output until the server
// closes. `portstr` is the port shown; the connection goes to `ssvalue` when
// that is given. `redundantNo` is the entry number in a three-server file, or
// 0. Returns false, having printed why, only when the entry has no host or no
// port: the licence is then not a network licence at all.
[[nodiscard]] bool get_server_status(const char* serverstr, const char* portstr,
                                     const char* ipversionstr, const char* ssvalue,
                                     int redundantNo);

// When a query must give up; none means it waits as long as the system lets
// it.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How far an attempt to reach a server got.
struct Connection {
  enum class State { kConnected, kDown, kUnresolved, kNoSocket, kTimedOut };
  State state = State::kDown;
  int code = 0;  // the getaddrinfo code for kUnresolved, errno for kNoSocket
  UniqueFd sock;
};

// Resolves the host with the service, for IPv6 when `ipversionstr` is "v6"
// in any case and IPv4 otherwise, and connects to the first address that
// accepts, in the order resolved.
Connection connect_server(const char* serverstr, const char* service,
                          const char* ipversionstr, const Deadline& deadline = {});

// Sends the one-byte status request; false with errno set when it fails.
bool send_status_request(int sock);

// Hands the report to `sink` in chunks of at most recvbuflen bytes as they
// arrive, and calls `before_wait` each time it has to wait for more. True
// when the server ended it (closed or failed the connection), false when the
// deadline came first.
bool receive_report(int sock, const Deadline& deadline,
                    const std::function<void(std::string_view)>& sink,
                    const std::function<void()>& before_wait = {});

// The platform's text for a getaddrinfo error code.
const char* socketErrCodeStr(int errcode);

// A fixed text for the current errno, or "Unknown error!".
const char* socketErrStr();

#endif  // SEATWATCH_STATUS_QUERY_H_
