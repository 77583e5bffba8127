#include "status_query.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "unique_fd.h"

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

// Tries each address in the order given. A socket that cannot be created
// ends the attempt at once; an address that refuses is passed over.
UniqueFd connect_first(const addrinfo* list, bool* socket_failed) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd sock(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                         ai->ai_protocol));
    if (!sock.valid()) {
      std::printf("socket failed with error: %s\n", socketErrStr());
      *socket_failed = true;
      return UniqueFd();
    }
    if (connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return sock;
  }
  return UniqueFd();
}

// Copies the report exactly as it arrives, NUL and other bytes included,
// until the server closes or the connection fails.
void copy_report(int sock) {
  char recvbuf[recvbuflen];
  for (;;) {
    const ssize_t n = recv(sock, recvbuf, sizeof recvbuf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::fwrite(recvbuf, 1, static_cast<std::size_t>(n), stdout);
  }
}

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

bool get_server_status(const char* serverstr, const char* portstr,
                       const char* ipversionstr, const char* ssvalue,
                       int redundantNo) {
  if (serverstr == nullptr || portstr == nullptr) {
    std::printf("The supplied license is NOT a network license\n");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = address_family(ipversionstr);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddrInfoList addresses;
  const int code = addresses.resolve(
      serverstr, ssvalue != nullptr ? ssvalue : portstr, hints);
  if (code != 0) {
    std::printf("\nerror in getaddrinfo: %s\n", socketErrCodeStr(code));
    std::printf("\nYou must supply a floating license file whose SERVER= and "
                "PORT= value are assigned properly!\n");
    return true;
  }
  bool socket_failed = false;
  const UniqueFd sock = connect_first(addresses.get(), &socket_failed);
  if (socket_failed) return true;
  if (!sock.valid()) {
    print_state("Server is down or no connection.", serverstr, portstr, redundantNo);
    return true;
  }
  print_state("Server is up and running...", serverstr, portstr, redundantNo);
  // MSG_NOSIGNAL: a server that has already reset the connection must cost
  // an error message, not the whole run.
  if (send(sock.get(), "S", 1, MSG_NOSIGNAL) < 0) {
    std::printf("send STATS failed: %d\n", errno);
    return true;
  }
  copy_report(sock.get());
  return true;
}
