#include "status_query.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// Owns the result of getaddrinfo.
class AddrInfoList {
 public:
  AddrInfoList() = default;
  ~AddrInfoList() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;

  int resolve(const char* host, const char* service, const addrinfo& hints) {
    return getaddrinfo(host, service, &hints, &list_);
  }
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

const char* _socketErrStr() {
  switch (errno) {
    case EAGAIN: return "\n Operation would block";
    case EINVAL: return "\nThe socket is already bound to an address.";
    case ENAMETOOLONG: return "\nENAMETOOLONG  File name too long";
    case ENOTEMPTY: return "\nENOTEMPTY  Directory not empty ";
    case ELOOP: return "\nELOOP Too many symbolic links encountered";
    case EREMOTE: return "\nEREMOTE  Remote I/O error";
    case EUSERS: return "\nEUSERS  Too many users";
    case ENOTSOCK: return "\nThe descriptor is not a socket.";
    case EDESTADDRREQ: return "\nDestination address required";
    case EMSGSIZE: return "\nMessage too long";
    case EPROTOTYPE: return "\nProtocol wrong type for socket";
    case ENOPROTOOPT: return "\nProtocol not available";
    case EPROTONOSUPPORT: return "\nProtocol not supported";
    case ESOCKTNOSUPPORT: return "\nSocket type not supported ";
    case EOPNOTSUPP: return "\n Operation not supported on transport endpoint";
    case EPFNOSUPPORT: return "\n Protocol family not supported ";
    case EAFNOSUPPORT: return "\n Address family not supported by protocol";
    case EADDRINUSE: return "\nThe specified address is already in use.";
    case EADDRNOTAVAIL: return "\n Cannot assign requested address";
    case ENETDOWN: return "\nThe network subsystem has failed.";
    case ENETUNREACH: return "\n Network is unreachable";
    case ENETRESET: return "\nNetwork dropped connection because of reset";
    case ECONNABORTED: return "\n Software caused connection abort";
    case ECONNRESET: return "\nECONNRESET.  Connection reset by peer";
    case ENOBUFS: return "\nNot enough buffers available, too many connections.";
    case EISCONN: return "\nEISCONN,  Transport endpoint is already connected ";
    case ENOTCONN: return "\nENOTCONN, Transport endpoint is not connected";
    case ESHUTDOWN: return "\nESHUTDOWN, Cannot send after transport endpoint shutdown";
    case ETOOMANYREFS: return "\nETOOMANYREFS,  Too many references: cannot splice ";
    case ETIMEDOUT: return "\nETIMEDOUT Connection timed out";
    case ECONNREFUSED: return "\nECONNREFUSED  Connection refused";
    case EHOSTDOWN: return "\nEHOSTDOWN  Host is down ";
    case EHOSTUNREACH: return "\nEHOSTUNREACH  No route to host";
    case EALREADY: return "\nOperation already in progress";
    case EINPROGRESS:
      return "\nA blocking sockets call is in progress, or the service provider "
             "is still processing a callback function.";
    case ESTALE: return "\nESTALE  Stale NFS file handle";
    case EDQUOT: return "\nEDQUOT  Quota exceeded";
    default: return "Unknown error!";
  }
}

int address_family(const char* ipversionstr) {
  if (ipversionstr != nullptr && strcasecmp(ipversionstr, "v6") == 0)
    return AF_INET6;
  return AF_INET;
}

// Milliseconds left for poll: -1 to wait without limit, 0 once passed.
int ms_left(const Deadline& deadline) {
  if (!deadline) return -1;
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits for `events` on `fd`; false when the deadline passed first or the
// wait itself failed.
bool wait_for(int fd, short events, const Deadline& deadline) {
  pollfd pfd{fd, events, 0};
  int n;
  while ((n = poll(&pfd, 1, ms_left(deadline))) < 0 && errno == EINTR) {
  }
  return n > 0;
}

enum class Attempt { kConnected, kFailed, kTimedOut };

// A deadline turns the connect into a non-blocking one that is waited for.
Attempt connect_until(int sock, const addrinfo& ai, const Deadline& deadline) {
  if (!deadline) return connect(sock, ai.ai_addr, ai.ai_addrlen) == 0 ? Attempt::kConnected
                                                                       : Attempt::kFailed;
  const int flags = fcntl(sock, F_GETFL);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  if (connect(sock, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Attempt::kFailed;
    if (!wait_for(sock, POLLOUT, deadline)) return Attempt::kTimedOut;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return Attempt::kFailed;
  }
  fcntl(sock, F_SETFL, flags);
  return Attempt::kConnected;
}

// Copies the report exactly as it arrives, NUL and other bytes included.
void write_to_stdout(std::string_view chunk) {
  std::fwrite(chunk.data(), 1, chunk.size(), stdout);
}

void flush_stdout() { std::fflush(stdout); }

void print_state(const char* state, const char* serverstr, const char* portstr,
                 int redundantNo) {
  if (redundantNo > 0)
    std::printf("\n\nLicense SERVER%d %s:%s.\n%s\n", redundantNo, serverstr,
                portstr, state);
  else
    std::printf("\n\nLicense server %s:%s.\n%s\n", serverstr, portstr, state);
}

}  // namespace

const char* socketErrCodeStr(int errcode) { return gai_strerror(errcode); }

const char* socketErrStr() { return _socketErrStr(); }

Connection connect_server(const char* serverstr, const char* service,
                          const char* ipversionstr, const Deadline& deadline) {
  Connection result;
  addrinfo hints{};
  hints.ai_family = address_family(ipversionstr);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddrInfoList addresses;
  result.code = addresses.resolve(serverstr, service, hints);
  if (result.code != 0) {
    result.state = Connection::State::kUnresolved;
    return result;
  }
  // A socket that cannot be created ends the attempt at once; an address
  // that does not accept is passed over.
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd ConnectSocket(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                                  ai->ai_protocol));
    if (!ConnectSocket.valid()) {
      result.state = Connection::State::kNoSocket;
      result.code = errno;
      return result;
    }
    const Attempt attempt = connect_until(ConnectSocket.get(), *ai, deadline);
    if (attempt == Attempt::kConnected) {
      result.state = Connection::State::kConnected;
      result.sock = std::move(ConnectSocket);
      return result;
    }
    if (attempt == Attempt::kTimedOut) {
      result.state = Connection::State::kTimedOut;
      return result;
    }
  }
  result.state = Connection::State::kDown;
  return result;
}

bool send_status_request(int sock) {
  // MSG_NOSIGNAL: a server that has already reset the connection must cost
  // an error message, not the whole run.
  return send(sock, "S", 1, MSG_NOSIGNAL) == 1;
}

bool receive_report(int sock, const Deadline& deadline,
                    const std::function<void(std::string_view)>& sink,
                    const std::function<void()>& before_wait) {
  char recvbuf[recvbuflen];
  for (;;) {
    const ssize_t n = recv(sock, recvbuf, sizeof recvbuf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (before_wait) before_wait();
      if (!wait_for(sock, POLLIN, deadline)) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    sink(std::string_view(recvbuf, static_cast<std::size_t>(n)));
  }
}

bool get_server_status(const char* serverstr, const char* portstr,
                       const char* ipversionstr, const char* ssvalue,
                       int redundantNo) {
  if (serverstr == nullptr || portstr == nullptr) {
    std::printf("The supplied license is NOT a network license\n");
    return false;
  }
  // Whatever is printed must be out before anything that may wait.
  std::fflush(stdout);
  const Connection connection =
      connect_server(serverstr, ssvalue != nullptr ? ssvalue : portstr, ipversionstr);
  switch (connection.state) {
    case Connection::State::kUnresolved:
      std::printf("\nerror in getaddrinfo: %s\n", socketErrCodeStr(connection.code));
      std::printf("\nYou must supply a floating license file whose SERVER= and "
                  "PORT= value are assigned properly!\n");
      return true;
    case Connection::State::kNoSocket:
      errno = connection.code;
      std::printf("socket failed with error: %s\n", socketErrStr());
      return true;
    case Connection::State::kConnected:
      break;
    default:
      print_state("Server is down or no connection.", serverstr, portstr, redundantNo);
      return true;
  }
  print_state("Server is up and running...", serverstr, portstr, redundantNo);
  if (!send_status_request(connection.sock.get())) {
    std::printf("send STATS failed: %d\n", errno);
    return true;
  }
  receive_report(connection.sock.get(), Deadline(), write_to_stdout, flush_stdout);
  return true;
}
