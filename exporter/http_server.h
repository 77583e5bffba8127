#ifndef SEATWATCH_EXPORTER_HTTP_SERVER_H_
#define SEATWATCH_EXPORTER_HTTP_SERVER_H_

// seatwatch-exporter's HTTP: libmicrohttpd, one thread per listening
// address, with TLS by GnuTLS, logins, and limits on connections, headers
// and slow clients. What a request asks for is routing's business; what
// the main thread must answer goes to it through the Handoff.

#include <microhttpd.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/unique_fd.h"
#include "exporter/exporter_config.h"
#include "exporter/listeners.h"
#include "exporter/logins.h"
#include "exporter/options.h"
#include "exporter/request.h"

// How the exporter serves, from the web configuration file; shared with the
// HTTP threads, and replaced whole on a reload.
struct WebState {
  WebConfig config;
  std::shared_ptr<Logins> logins = std::make_shared<Logins>(std::map<std::string, std::string>{});
};

// The web configuration file read (none when `path` is empty), keeping the
// logins remembered by `previous` when the users and their hashes have not
// changed. Null, with `error`, when it cannot be used.
std::shared_ptr<const WebState> load_web_state(const std::string& path,
                                               const std::shared_ptr<const WebState>& previous,
                                               std::string& error);

class HttpServer;

// One libmicrohttpd daemon on a listening socket, with the web state it was
// started with: TLS settings hold for a daemon's life, so a reload that
// changes them starts new daemons on the same sockets.
struct Daemon {
  HttpServer* server = nullptr;
  std::shared_ptr<const WebState> web;
  std::string priorities;  // GnuTLS's, kept alive for the daemon
  MHD_Daemon* mhd = nullptr;
  bool page_only = false;  // the status page alone: no login, no client certificate
};

class HttpServer {
 public:
  HttpServer(const Options& options, Handoff& handoff, std::shared_ptr<const WebState> web)
      : options_(options), handoff_(handoff), web_(std::move(web)) {}

  // Serves HTTP on each socket; false, having logged why, if it cannot.
  bool serve(std::vector<ListeningSocket>&& sockets);

  // Serves by `next` from now on: new daemons on the same sockets when the
  // TLS settings change, the old ones accepting no more and stopping once
  // their connections have ended. False, with `error`, if the new daemons
  // cannot start; the running ones then stay.
  bool use(const std::shared_ptr<const WebState>& next, std::string& error);

  // Each second: a connection that has not sent a whole request header in
  // time is shut, however slowly it trickles bytes, and old daemons that
  // have no connections left are stopped.
  void sweep();

  // Accepts no more connections, to stop.
  void quiesce();

  // The rest is for libmicrohttpd's callbacks, on the HTTP threads.
  const Options& options() const { return options_; }
  Handoff& handoff() { return handoff_; }
  LoginQueue& logins() { return logins_; }
  std::shared_ptr<const WebState> web() const { return std::atomic_load(&web_); }
  // A connection opened, and where it reads. When it fills the daemon's
  // last place, the connection idle longest is shut, so that clients that
  // only open connections cannot keep a scrape waiting.
  void track(MHD_Connection* connection, int fd, const Daemon* daemon);
  void untrack(MHD_Connection* connection);
  // A request is whole and being answered (true), or its answer is sent
  // (false): only a connection that is sending a request, or between
  // requests, has a deadline, however slowly it sends.
  void busy(MHD_Connection* connection, bool busy);

 private:
  struct Listener {
    UniqueFd socket;
    std::string name;
    bool page_only = false;
    std::unique_ptr<Daemon> daemon;
  };
  struct Tracked {
    int fd = -1;
    Clock::time_point since;
    bool busy = false;
    bool cut = false;
    const Daemon* daemon = nullptr;
  };

  std::unique_ptr<Daemon> start_daemon(int fd, std::shared_ptr<const WebState> web, bool page_only);

  const Options& options_;
  Handoff& handoff_;
  std::shared_ptr<const WebState> web_;  // atomic_load and atomic_store only
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Daemon>> draining_;
  unsigned connection_limit_ = 0;
  std::mutex connections_mutex_;
  std::map<MHD_Connection*, Tracked> connections_;
  LoginQueue logins_;
};

// Queues an answer, with the headers every answer carries. `persistent`:
// `body` outlives the response, so it is not copied (a request's answer
// lives as long as the request).
MHD_Result respond(const WebState& web, MHD_Connection* connection, unsigned status,
                   const std::string& type, const std::string& body,
                   const std::vector<std::pair<const char*, const char*>>& headers = {},
                   bool persistent = false);

// A request header's value, or "".
const char* header(MHD_Connection* connection, const char* name);

// libmicrohttpd's callbacks (http_requests.cpp). handle_request() is
// called for a request's header, for each part of its body and once the
// body is in, and again after each resume; each call carries the request
// on from where it stands.
MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char* version, const char* upload_data,
                          size_t* upload_data_size, void** con_cls);
void request_completed(void* cls, MHD_Connection* connection, void** con_cls,
                       MHD_RequestTerminationCode code);
void connection_notified(void* cls, MHD_Connection* connection, void** socket_context,
                         MHD_ConnectionNotificationCode code);
void log_from_mhd(void* cls, const char* format, va_list ap);

#endif  // SEATWATCH_EXPORTER_HTTP_SERVER_H_
