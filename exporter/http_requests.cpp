// A request's way through libmicrohttpd's callbacks, on the HTTP threads:
// its header checked, its login decided, routed, handed to the main thread
// when it must be, and answered.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "exporter/exporter_http.h"
#include "exporter/http_server.h"
#include "exporter/log.h"
#include "exporter/routing.h"

namespace {

// The status that refuses the request's header, with why; 0 when it may
// be served. Checked before anything else, logins included: libmicrohttpd
// lets ambiguous framing through, and its memory pool is larger than
// --web.max-header-bytes so that what is over that limit gets an answer.
unsigned refused_header(MHD_Connection* connection, const char* url, const char* version,
                        std::size_t limit, std::string& why) {
  struct Seen {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::size_t bytes = 0;
  } seen;
  MHD_get_connection_values_n(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
         size_t value_size) {
        auto& s = *static_cast<Seen*>(cls);
        s.headers.emplace_back(std::string_view(key, key_size),
                               value != nullptr ? std::string_view(value, value_size) : std::string_view());
        s.bytes += key_size + value_size + 4;
        return MHD_YES;
      },
      &seen);
  why = mangled(seen.headers) ? "a folded header line, or a NUL in a header"
                              : framing_problem(version, seen.headers);
  if (!why.empty()) return MHD_HTTP_BAD_REQUEST;
  // The library hands the path alone; its query counts as much. A NUL
  // decoded from it would cut the name a C string reads (?target=ok%00x
  // reading as "ok"): refused.
  struct Query {
    std::size_t bytes = 0;
    bool nul = false;
  } query;
  MHD_get_connection_values_n(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
        auto& q = *static_cast<Query*>(cls);
        q.bytes += key_size + value_size + 2;
        q.nul = q.nul || std::memchr(key, '\0', key_size) != nullptr ||
                (value != nullptr && std::memchr(value, '\0', value_size) != nullptr);
        return MHD_YES;
      },
      &query);
  if (query.nul) {
    why = "a NUL in the query";
    return MHD_HTTP_BAD_REQUEST;
  }
  const std::size_t line = std::strlen(url) + query.bytes + 32;
  if (line > limit) {
    why = "the request line is too long";
    return MHD_HTTP_URI_TOO_LONG;
  }
  if (line + seen.bytes > limit) {
    why = "the request header is too long";
    return MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
  }
  return 0;
}

// The client's address without its port, for counting its logins.
std::string client_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
  else if (info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  return text;
}

// TLS connections whose handshake has not finished, or has: a client
// refused for its certificate or its TLS version, or one that speaks
// plain HTTP to a TLS port, leaves only a connection that closed before
// its handshake finished. Counted rather than logged, since any client
// could fill the journal.
class Handshakes {
 public:
  void started(MHD_Connection* connection, gnutls_session_t session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sessions_[connection] = session;
    finished_[session] = false;
  }
  void finished(gnutls_session_t session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = finished_.find(session);
    if (it != finished_.end()) it->second = true;
  }
  // Whether `connection`, now closed, was TLS whose handshake never
  // finished; forgets it.
  bool failed(MHD_Connection* connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(connection);
    if (it == sessions_.end()) return false;
    const auto done = finished_.find(it->second);
    const bool failed = done == finished_.end() || !done->second;
    if (done != finished_.end()) finished_.erase(done);
    sessions_.erase(it);
    return failed;
  }

 private:
  std::mutex mutex_;
  std::map<MHD_Connection*, gnutls_session_t> sessions_;
  std::map<gnutls_session_t, bool> finished_;
};

Handshakes& handshakes() {
  static Handshakes instance;
  return instance;
}

// GnuTLS calls this after each Finished message; the client's ends the
// handshake, in TLS 1.2 and 1.3 alike.
int finished_hook(gnutls_session_t session, unsigned /*type*/, unsigned /*when*/, unsigned incoming,
                  const gnutls_datum_t* /*message*/) {
  if (incoming != 0) handshakes().finished(session);
  return 0;
}

// Decides the request's login: at once when none is asked for, when the
// header is missing or malformed and when the login is remembered; else
// the request is suspended while bcrypt checks it on the login threads.
void start_login(HttpServer& server, const std::shared_ptr<const WebState>& web, Request& request) {
  MHD_Connection* connection = request.connection;
  if (!web->logins->required()) return;
  auto credentials = basic_credentials(header(connection, MHD_HTTP_HEADER_AUTHORIZATION));
  if (!credentials) {
    request.login = Request::Login::kRefused;
    return;
  }
  auto& [user, password] = *credentials;
  if (web->logins->remembered(user, password)) return;
  const std::string address = client_address(connection);
  if (!server.logins().reserve(address)) {
    request.login = Request::Login::kBusy;
    return;
  }
  // Suspended before the check is queued: a resume that came first would
  // be lost.
  request.login = Request::Login::kChecking;
  server.busy(connection, true);
  MHD_suspend_connection(connection);
  server.logins().submit(web->logins, std::move(user), std::move(password), address,
                         [&request](bool ok) {
                           request.login = ok ? Request::Login::kPassed : Request::Login::kRefused;
                           MHD_resume_connection(request.connection);
                         });
}

}  // namespace

MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char* version, const char* /*upload_data*/,
                          size_t* upload_data_size, void** con_cls) {
  const Daemon& daemon = *static_cast<Daemon*>(cls);
  HttpServer& server = *daemon.server;
  const std::shared_ptr<const WebState> web = server.web();
  const char* const kPlain = "text/plain; charset=utf-8";
  auto* request = static_cast<Request*>(*con_cls);
  if (request == nullptr) {
    request = new Request;
    request->connection = connection;
    *con_cls = request;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) request->fd = info->connect_fd;
    std::string why;
    if (const unsigned status =
            refused_header(connection, url, version, server.options().max_header_bytes, why)) {
      request->responded = true;
      return respond(*web, connection, status, kPlain, why + "\n",
                     {{MHD_HTTP_HEADER_CONNECTION, "close"}});
    }
    // The page's own listeners ask for no login: their page is for people.
    if (!daemon.page_only) start_login(server, web, *request);
    if (request->login == Request::Login::kChecking) return MHD_YES;
  }
  if (request->responded) {
    *upload_data_size = 0;  // the rest of a body answered early is ignored
    return MHD_YES;
  }
  switch (request->login.load()) {
    case Request::Login::kChecking: return MHD_YES;
    case Request::Login::kRefused:
      request->responded = true;
      return respond(*web, connection, 401, kPlain, "log in\n",
                     {{MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                       "Basic realm=\"seatwatch-exporter\", charset=\"UTF-8\""}});
    case Request::Login::kBusy:
      request->responded = true;
      return respond(*web, connection, 429, kPlain, "too many logins being checked\n",
                     {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
    case Request::Login::kPassed: break;
  }
  if (!request->routed) {
    request->routed = true;
    const MHD_Result result =
        route(server.options(), server.handoff(), *web, *request, url, method, daemon.page_only);
    if (request->responded || result == MHD_NO) return result;
  }
  if (*upload_data_size != 0) {
    request->body_read += *upload_data_size;  // a body is read and ignored
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (request->body_read < request->body_expected) return MHD_YES;
  if (!request->submitted) {
    server.busy(connection, true);
    server.handoff().submit(request);
    MHD_suspend_connection(connection);
    return MHD_YES;
  }
  if (!request->answered.load(std::memory_order_acquire)) return MHD_YES;
  std::vector<std::pair<const char*, const char*>> extra;
  if (request->gzipped) extra.emplace_back(MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  request->responded = true;
  return respond(*web, connection, request->status, request->content_type, request->body, extra, true);
}

void request_completed(void* cls, MHD_Connection* connection, void** con_cls,
                       MHD_RequestTerminationCode /*code*/) {
  HttpServer& server = *static_cast<Daemon*>(cls)->server;
  server.busy(connection, false);
  auto* request = static_cast<Request*>(*con_cls);
  if (request == nullptr) return;
  if (request->counted) server.handoff().in_flight.fetch_sub(1);
  if (request->answered.load(std::memory_order_acquire)) server.handoff().answer_bytes -= request->body.size();
  delete request;
  *con_cls = nullptr;
}

void connection_notified(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                         MHD_ConnectionNotificationCode code) {
  Daemon& daemon = *static_cast<Daemon*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    daemon.server->untrack(connection);
    if (handshakes().failed(connection)) ++daemon.server->handoff().tls_handshake_failures;
    return;
  }
  const auto& tls = daemon.web->config.tls;
  const MHD_ConnectionInfo* session_info =
      tls ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION) : nullptr;
  if (session_info != nullptr && session_info->tls_session != nullptr) {
    auto* session = static_cast<gnutls_session_t>(session_info->tls_session);
    handshakes().started(connection, session);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST,
                                       &finished_hook);
    // libmicrohttpd only asks for a certificate; the handshake itself must
    // fail without one that the client CA signed.
    if (tls->require_client_cert && !daemon.page_only) {
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
      gnutls_session_set_verify_cert(session, nullptr, 0);
    }
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) daemon.server->track(connection, info->connect_fd, &daemon);
}

void log_from_mhd(void* /*cls*/, const char* format, va_list ap) {
  // A client's own mistakes are its business: logged, any client could
  // fill the journal.
  static const char* const kClientFaults[] = {
      "Error processing request", "Error: received handshake message out of context",
      "Connection socket is closed when reading", "Failed to send data in request"};
  for (const char* fault : kClientFaults)
    if (std::strncmp(format, fault, std::strlen(fault)) == 0) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string message = text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  log_client_line("warn", "http: " + message);
}
