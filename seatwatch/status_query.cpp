#include "seatwatch/status_query.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>

#include "core/exchange.h"
#include "core/program.h"

namespace {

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
  ServerEntry entry;
  entry.host = serverstr;
  entry.port = portstr;
  if (ipversionstr != nullptr) entry.ipversion = ipversionstr;
  Engine engine;
  ExchangeHandlers handlers;
  // From here to the end of the report, a stop signal lets what arrived be
  // written out first.
  handlers.connected = [&] {
    print_state("Server is up and running...", serverstr, portstr, redundantNo);
    defer_stop_signals(true);
  };
  // The report is copied exactly as it arrives, NUL and other bytes included.
  handlers.chunk = [](std::string_view chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  };
  const std::size_t id = engine.add(target_for(entry, ssvalue), Deadline(), std::move(handlers));
  // Whatever is printed must be out before anything that may wait: the name
  // lookup, the connection, each part of the report.
  std::fflush(stdout);
  engine.run([] { std::fflush(stdout); });
  defer_stop_signals(false);
  const ExchangeResult& result = engine.result(id);
  switch (result.outcome) {
    case Outcome::kUnresolved:
      std::printf("\nerror in getaddrinfo: %s\n", socketErrCodeStr(result.code));
      std::printf("\nYou must supply a floating license file whose SERVER= and "
                  "PORT= value are assigned properly!\n");
      break;
    case Outcome::kNoSocket:
      errno = result.code;
      std::printf("socket failed with error: %s\n", socketErrStr());
      break;
    case Outcome::kRefused:
    case Outcome::kConnectTimeout:
      print_state("Server is down or no connection.", serverstr, portstr, redundantNo);
      break;
    case Outcome::kResetBeforeRequest:
      std::printf("send STATS failed: %d\n", result.code);
      break;
    default:
      break;
  }
  return true;
}
