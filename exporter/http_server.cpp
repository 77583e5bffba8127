/*
 * Keeps a libmicrohttpd daemon on each listening socket and a table of open connections that the
 * HTTP threads and the periodic sweep share. serve() works out the connection limit before
 * starting daemons, because start_daemon() hands it to them and track() compares with it. A reload
 * passes through load_web_state() and then use(), which publishes the new state and, if TLS
 * changed, replaces the daemons too. Replaced daemons wait in draining_ until sweep() finds them
 * without connections. connections_mutex_ guards the table, while web_ is exchanged atomically and
 * needs no lock.
 */
#include "exporter/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "exporter/log.h"
#include "exporter/status_page.h"

// Builds a new state each time and leaves `previous` untouched, so requests that still hold the
// old one are not disturbed. An empty path gives a state without users, for which
// Logins::remembered() accepts everybody.
std::shared_ptr<const WebState> load_web_state(const std::string& path,
                                               const std::shared_ptr<const WebState>& previous,
                                               std::string& error) {
  auto state = std::make_shared<WebState>();
  if (path.empty()) return state;
  auto config = load_web_config(path, error);
  if (!config) return nullptr;
  state->config = std::move(*config);
  // The Logins object is shared, not copied: a reload that changes only TLS or headers costs
  // nobody another slow password check.
  if (previous != nullptr && previous->config.users == state->config.users)
    state->logins = previous->logins;
  else
    state->logins = std::make_shared<Logins>(state->config.users);
  return state;
}

bool HttpServer::serve(std::vector<ListeningSocket>&& sockets) {
  // Connections must leave the queries descriptors to work with.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Half of what is left after 64 descriptors goes to connections. With 1024 descriptors that is
  // (1024 - 64) / 2 = 480, so two sockets get 240 each; at 128 or fewer, 32 are shared out. The
  // lower bound of 1 keeps a socket usable when there are more sockets than spare descriptors.
  const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 64) / 2 : 32;
  connection_limit_ = std::min<rlim_t>(options_.max_connections,
                                       std::max<rlim_t>(1, spare / sockets.size()));
  if (connection_limit_ < options_.max_connections)
    log_line("warn", "fewer connections than --web.max-connections: descriptors are short",
             {{"connections", std::to_string(connection_limit_)},
              {"descriptors", std::to_string(limit.rlim_cur)}});
  const std::shared_ptr<const WebState> state = web();
  for (ListeningSocket& socket : sockets) {
    Listener listener;
    listener.daemon = start_daemon(socket.fd.get(), state, socket.page_only);
    if (listener.daemon == nullptr) {
      log_line("error", "cannot serve HTTP", {{"address", socket.name}});
      return false;
    }
    // The listener keeps the socket after the daemon has started on its number, because use()
    // starts later daemons on the same descriptor.
    listener.socket = std::move(socket.fd);
    listener.name = socket.name;
    listener.page_only = socket.page_only;
    LogFields fields = {{"address", socket.name}, {"tls", state->config.tls ? "true" : "false"}};
    if (socket.page_only) fields.emplace_back("serves", "status page");
    log_line("info", "listening", fields);
    listeners_.push_back(std::move(listener));
  }
  return true;
}

// Counts only this daemon's connections, since the limit holds per daemon, and leaves out those
// already cut. With a limit of 240, the 240th open connection makes track() shut the one idle
// longest, which frees a place for the next. The new connection is counted but not chosen, and if
// all others are busy, none is shut.
void HttpServer::track(MHD_Connection* connection, int fd, const Daemon* daemon) {
  const std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_[connection] = {fd, Clock::now(), false, false, daemon};
  std::size_t open = 0;
  Tracked* oldest = nullptr;
  for (auto& [c, tracked] : connections_) {
    if (tracked.daemon != daemon || tracked.cut) continue;
    ++open;
    if (!tracked.busy && c != connection && (oldest == nullptr || tracked.since < oldest->since))
      oldest = &tracked;
  }
  if (open >= connection_limit_ && oldest != nullptr) {
    // shutdown() and not close(): the descriptor still belongs to libmicrohttpd, which notices the
    // end of the stream and closes it. The entry stays until untrack(), and `cut` keeps it from
    // being chosen again.
    shutdown(oldest->fd, SHUT_RDWR);
    oldest->cut = true;
  }
}
void HttpServer::untrack(MHD_Connection* connection) {
  const std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.erase(connection);
}
// The clock restarts on both changes, so a connection kept open after a long answer gets its full
// idle time from the end of that answer.
void HttpServer::busy(MHD_Connection* connection, bool busy) {
  const std::lock_guard<std::mutex> lock(connections_mutex_);
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second.busy = busy;
  it->second.since = Clock::now();
}

std::unique_ptr<Daemon> HttpServer::start_daemon(int fd, std::shared_ptr<const WebState> web,
                                                 bool page_only) {
  // On the heap because libmicrohttpd keeps this address for its callbacks: it must not change
  // when the owning pointer moves into listeners_ or draining_.
  auto daemon = std::make_unique<Daemon>();
  daemon->server = this;
  daemon->web = std::move(web);
  daemon->page_only = page_only;
  const auto fn = [](auto* f) { return reinterpret_cast<intptr_t>(f); };
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, fn(&log_from_mhd), nullptr},
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, fn(&request_completed), daemon.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, fn(&connection_notified), daemon.get()},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.connection_timeout), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(connection_limit_), nullptr},
      // Twice the limit: libmicrohttpd needs room beside the header to
      // answer at all, and what is over the limit is refused by
      // refused_header().
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(2 * options_.max_header_bytes),
       nullptr}};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (const auto& tls = daemon->web->config.tls) {
    flags |= MHD_USE_TLS;
    // Starts from no protocol version and adds the permitted ones. With neither flag set the
    // string ends in ":+VERS-TLS1.3:+VERS-TLS1.2"; max_tls12 leaves out the first, min_tls13 the
    // second.
    daemon->priorities = std::string("NORMAL:-VERS-ALL") +
                         (tls->max_tls12 ? "" : ":+VERS-TLS1.3") +
                         (tls->min_tls13 ? "" : ":+VERS-TLS1.2");
    // These pointers lead into daemon->web and daemon->priorities, which is why the Daemon holds
    // both for as long as it runs.
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->cert.c_str())});
    items.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(daemon->priorities.c_str())});
    if (tls->require_client_cert && !page_only)
      items.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls->client_ca.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon->mhd = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle_request, daemon.get(),
                                 MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (daemon->mhd == nullptr) return nullptr;
  return daemon;
}

// Nothing visible changes until every new daemon runs, so a failure leaves the old service whole.
// With equal TLS settings only the pointer is replaced, and web() returns the new state from then
// on. Otherwise old and new daemons briefly share the listening sockets, which leaves no moment
// when an address is closed.
bool HttpServer::use(const std::shared_ptr<const WebState>& next, std::string& error) {
  if (next->config.tls == web()->config.tls) {
    std::atomic_store(&web_, next);
    return true;
  }
  std::vector<std::unique_ptr<Daemon>> started;
  for (const Listener& listener : listeners_) {
    started.push_back(start_daemon(listener.socket.get(), next, listener.page_only));
    if (started.back() != nullptr) continue;
    // The null entry goes first, as the loop below dereferences each one.
    started.pop_back();
    for (auto& daemon : started) {
      // Quiescing before stopping makes libmicrohttpd give up the listening socket; stopping alone
      // would close it under the daemon that still serves there.
      MHD_quiesce_daemon(daemon->mhd);
      MHD_stop_daemon(daemon->mhd);
    }
    error = "cannot serve HTTP with the new TLS settings on " + listener.name;
    return false;
  }
  // started[i] belongs to listeners_[i], because the loop above filled it in the same order.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    MHD_quiesce_daemon(listeners_[i].daemon->mhd);
    draining_.push_back(std::move(listeners_[i].daemon));
    listeners_[i].daemon = std::move(started[i]);
  }
  std::atomic_store(&web_, next);
  return true;
}

void HttpServer::sweep() {
  const Clock::time_point now = Clock::now();
  const auto limit = std::chrono::seconds(options_.connection_timeout);
  {
    const std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& [connection, tracked] : connections_) {
      if (tracked.busy || tracked.cut || now - tracked.since < limit) continue;
      // The descriptor is still the connection's: libmicrohttpd closes it
      // only after untrack(), which waits for this lock.
      shutdown(tracked.fd, SHUT_RDWR);
      tracked.cut = true;
    }
  }
  // These daemons were quiesced in use(), so stopping them leaves the shared listening socket
  // open.
  for (auto it = draining_.begin(); it != draining_.end();) {
    const MHD_DaemonInfo* info =
        MHD_get_daemon_info((*it)->mhd, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (info != nullptr && info->num_connections != 0) {
      ++it;
      continue;
    }
    MHD_stop_daemon((*it)->mhd);
    it = draining_.erase(it);
  }
}

// Open connections are still answered afterwards. Daemons in draining_ need no call, as use() has
// already quiesced them.
void HttpServer::quiesce() {
  for (const Listener& listener : listeners_) MHD_quiesce_daemon(listener.daemon->mhd);
}

// Configured headers replace a default of the same name and are otherwise added: a configured
// Content-Security-Policy takes the place of kStatusPolicy. Headers passed by the caller come last
// and are added without replacing anything.
MHD_Result respond(const WebState& web, MHD_Connection* connection, unsigned status,
                   const std::string& type, const std::string& body,
                   const std::vector<std::pair<const char*, const char*>>& headers,
                   bool persistent) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()),
      persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  // Unless the web configuration says otherwise, nothing is to be read as
  // another type, and a page may load nothing but its own style sheet.
  std::vector<std::pair<std::string, std::string>> fixed = {
      {"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", kStatusPolicy}};
  for (const auto& [name, value] : web.config.headers) {
    const auto same = std::find_if(fixed.begin(), fixed.end(),
                                   [&name = name](const auto& h) { return h.first == name; });
    if (same != fixed.end())
      same->second = value;
    else
      fixed.emplace_back(name, value);
  }
  for (const auto& [name, value] : fixed)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  // Gives up this function's own reference. A queued response holds another until it is sent, so
  // this is right whether queueing succeeded or not.
  MHD_destroy_response(response);
  return result;
}

const char* header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}
