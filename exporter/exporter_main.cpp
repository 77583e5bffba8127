// seatwatch-exporter: a Prometheus exporter that queries the configured
// licences' servers at scrape time. HTTP is libmicrohttpd's, one thread per
// listening address; every query runs on the main thread's engine, and a
// scrape waits, suspended, until its queries end: the threads stay a fixed
// few whatever the number of scrapes in flight. TLS is GnuTLS's, through
// libmicrohttpd; logins not remembered are checked by bcrypt on threads of
// their own, the request suspended meanwhile.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <gnutls/gnutls.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/licence_check.h"
#include "core/program.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "exporter/exporter_config.h"
#include "exporter/exporter_http.h"
#include "exporter/log.h"
#include "exporter/logins.h"
#include "exporter/status_page.h"
#include "formats/metrics.h"
#include "formats/plugin_text.h"

namespace {

constexpr char kDefaultConfig[] = "/etc/seatwatch/exporter.yml";
// Outside the range of Prometheus's list of exporters' default ports.
constexpr char kDefaultListen[] = ":19327";
constexpr char kUsage[] =
    "Usage: seatwatch-exporter [--config.file=FILE] [--config.check] "
    "[--web.listen-address=ADDRESS]... [--web.systemd-socket] [--web.config.file=FILE] "
    "[--web.max-requests=N] [--web.max-connections=N] [--web.connection-timeout=SECONDS] "
    "[--web.max-header-bytes=BYTES] [--timeout-offset=SECONDS] [--timeout-max=SECONDS] "
    "[--web.show-reports]\n";
constexpr char kHelp[] =
    "\n"
    "Serves the state of the configured licences' servers to Prometheus,\n"
    "querying them at scrape time.\n\n"
    "  --config.file=FILE           the licences to watch (/etc/seatwatch/exporter.yml)\n"
    "  --config.check               check the configuration file, print what it\n"
    "                               names and exit\n"
    "  --web.listen-address=ADDRESS where to listen: [::1]:19327, 127.0.0.1:19327\n"
    "                               or :19327 (all addresses, the default); may be\n"
    "                               given more than once; port 0 takes any free\n"
    "                               port, which the log names\n"
    "  --web.systemd-socket         listen on the sockets systemd hands over instead\n"
    "  --web.config.file=FILE       TLS, logins and headers, in the web configuration\n"
    "                               format of Prometheus exporters (none)\n"
    "  --web.max-requests=N         scrapes in flight at most, beyond which the\n"
    "                               answer is 503 (40)\n"
    "  --web.max-connections=N      open connections at most on each listening\n"
    "                               address; more wait to be accepted (512)\n"
    "  --web.connection-timeout=SECONDS\n"
    "                               a connection idle this long, or that has not\n"
    "                               sent a whole request header within it, is\n"
    "                               closed (10)\n"
    "  --web.max-header-bytes=BYTES a request line or header beyond this is refused\n"
    "                               with 414 or 431 (16384)\n"
    "  --timeout-offset=SECONDS     taken from Prometheus's scrape timeout for the\n"
    "                               queries' time limit (0.5)\n"
    "  --timeout-max=SECONDS        the longest scrape timeout taken from a client (60)\n"
    "  --web.show-reports           the status page links each server's last report\n"
    "                               (reports may name users and hosts)\n"
    "  -h, --help                   this help\n"
    "  --version                    the version\n\n"
    "Endpoints: /metrics (every licence), /probe?target=NAME (one licence),\n"
    "/-/healthy, POST /-/reload (as SIGHUP), and / (the status page).\n";

struct Options {
  std::string config = kDefaultConfig;
  std::vector<std::string> listen;
  bool systemd_socket = false;
  std::string web_config;
  unsigned max_requests = 40;
  unsigned max_connections = 512;
  unsigned connection_timeout = 10;
  unsigned max_header_bytes = 16384;
  double offset = 0.5;
  unsigned max_timeout = 60;
  bool check = false;
  bool show_reports = false;
};

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "seatwatch-exporter: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  enum {
    kConfig = 256, kCheck, kListen, kSystemd, kWebConfig, kMax, kConnections, kTimeout,
    kHeaderBytes, kOffset, kMaxTimeout, kReports, kVersion
  };
  static const option kLong[] = {{"config.file", required_argument, nullptr, kConfig},
                                 {"config.check", no_argument, nullptr, kCheck},
                                 {"web.listen-address", required_argument, nullptr, kListen},
                                 {"web.systemd-socket", no_argument, nullptr, kSystemd},
                                 {"web.config.file", required_argument, nullptr, kWebConfig},
                                 {"web.max-requests", required_argument, nullptr, kMax},
                                 {"web.max-connections", required_argument, nullptr, kConnections},
                                 {"web.connection-timeout", required_argument, nullptr, kTimeout},
                                 {"web.max-header-bytes", required_argument, nullptr, kHeaderBytes},
                                 {"timeout-offset", required_argument, nullptr, kOffset},
                                 {"timeout-max", required_argument, nullptr, kMaxTimeout},
                                 {"web.show-reports", no_argument, nullptr, kReports},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  // A whole number from `low` to `high`, or a usage error naming `flag`.
  const auto number = [](const char* flag, long low, long high, const char* unit) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(optarg, &end, 10);
    if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n < low || n > high)
      usage_error(std::string("invalid --") + flag + " '" + optarg + "': must be " +
                  std::to_string(low) + " to " + std::to_string(high) + unit);
    return static_cast<unsigned>(n);
  };
  Options options;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (opt) {
      case kConfig: options.config = optarg; break;
      case kCheck: options.check = true; break;
      case kListen: options.listen.emplace_back(optarg); break;
      case kSystemd: options.systemd_socket = true; break;
      case kWebConfig: options.web_config = optarg; break;
      case kMax: options.max_requests = number("web.max-requests", 1, 10000, ""); break;
      case kConnections:
        options.max_connections = number("web.max-connections", 1, 100000, "");
        break;
      case kTimeout:
        options.connection_timeout = number("web.connection-timeout", 1, 3600, " seconds");
        break;
      case kHeaderBytes:
        options.max_header_bytes = number("web.max-header-bytes", 4096, 1048576, " bytes");
        break;
      case kOffset: {
        char* end = nullptr;
        const double s = std::strtod(optarg, &end);
        if (*optarg < '0' || *optarg > '9' || *end != '\0' || !std::isfinite(s) || s > 60)
          usage_error(std::string("invalid --timeout-offset '") + optarg +
                      "': must be 0 to 60 seconds");
        options.offset = s;
        break;
      }
      case kMaxTimeout: options.max_timeout = number("timeout-max", 1, 3600, " seconds"); break;
      case kReports: options.show_reports = true; break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      case kVersion:
        std::printf("seatwatch-exporter " SEATWATCH_VERSION "\n");
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      default: usage_error(option_error(opt, argv));
    }
  }
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  if (options.systemd_socket && !options.listen.empty())
    usage_error("--web.systemd-socket and --web.listen-address exclude each other");
  if (options.listen.empty() && !options.systemd_socket) options.listen.emplace_back(kDefaultListen);
  return options;
}

// "[v6]:port" or "v4:port": where `fd` listens.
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

// A listening socket for "[v6]:port", "v4:port", "name:port" or ":port"
// (every address, IPv6 and IPv4); the reason in `error` when it fails.
UniqueFd listen_on(const std::string& address, std::string& bound, std::string& error) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "no port";
    return UniqueFd();
  }
  std::string host = address.substr(0, colon);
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
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* list = nullptr;
  const int code = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (code != 0) {
    error = gai_strerror(code);
    return UniqueFd();
  }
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

// The sockets systemd hands over (LISTEN_PID, LISTEN_FDS from descriptor
// 3 on): each must be a TCP socket that listens. Empty, with `error`, if
// there are none or one is not.
std::vector<UniqueFd> systemd_sockets(std::string& error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  std::vector<UniqueFd> fds;
  if (pid == nullptr || count == nullptr || std::strtol(pid, nullptr, 10) != getpid()) {
    error = "systemd handed over no socket (LISTEN_PID and LISTEN_FDS are not this process's)";
    return fds;
  }
  const long n = std::strtol(count, nullptr, 10);
  for (long i = 0; i < n && i < 64; ++i) {
    const int fd = 3 + static_cast<int>(i);
    int listening = 0, type = 0;
    socklen_t size = sizeof listening;
    const bool ok = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
                    (size = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0);
    if (!ok || listening == 0 || type != SOCK_STREAM) {
      error = "descriptor " + std::to_string(fd) + " from systemd is not a listening stream socket";
      return {};
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds.emplace_back(fd);
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (fds.empty()) error = "systemd handed over no socket (LISTEN_FDS is 0)";
  return fds;
}

struct Probe;

// One HTTP request, from its header to its end; the main thread answers
// those that need it.
struct Request {
  enum class Kind { kMetrics, kProbe, kReload, kStatus, kReport };
  // Where its login stands: a check by bcrypt ends in kPassed or kRefused.
  enum class Login { kChecking, kPassed, kRefused, kBusy };
  Kind kind = Kind::kMetrics;
  MHD_Connection* connection = nullptr;
  int fd = -1;  // the connection's, to see the client go away
  std::atomic<Login> login{Login::kPassed};
  bool routed = false;     // what it asks for is known
  bool responded = false;  // answered on the HTTP thread
  std::string target;
  std::string server;  // of a report
  double seconds = 10;
  bool openmetrics = false;
  bool gzip = false;
  std::size_t body_expected = 0, body_read = 0;
  bool counted = false;    // one of the scrapes in flight
  bool submitted = false;  // handed to the main thread
  // The answer, written before the connection is resumed.
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool gzipped = false;
  std::atomic<bool> answered{false};
  // The main thread's, while it is queried.
  Clock::time_point start;
  std::vector<ExporterLicence> licences;
  std::vector<LicenceCheck> checks;
  std::size_t pending = 0;
  std::vector<std::shared_ptr<Probe>> joined;  // the queries it waits for
};

// A licence being queried; scrapes that want it meanwhile wait for it too.
struct Probe {
  std::string name;
  Deadline deadline;
  int seconds = 10;  // its time limit, for what it says
  bool running = false;
  std::vector<std::pair<Request*, std::size_t>> waiting;  // request, its licence index
};

constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
// A report shown on the status page is cut here.
constexpr std::size_t kReportLimit = std::size_t{64} * 1024;
// Results older than this are queried again when the page is loaded, each
// within kBackgroundSeconds.
constexpr std::time_t kFreshSeconds = 60;
constexpr int kBackgroundSeconds = 10;
constexpr char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
// A body is read, and ignored, only on a reload, and only this long.
constexpr long kReloadBodyLimit = 65536;
// Answers rendered and not yet read by their clients, in all: beyond it,
// scrapes get 503, so that clients that never read cannot fill memory.
constexpr std::size_t kAnswerBudget = std::size_t{64} << 20;
// A configuration read that takes longer (a stalled network mount) fails
// the reload; the thread stuck in it is left to end by itself.
constexpr int kReadSeconds = 10;
// /-/healthy fails once the main loop has not turned for this long.
constexpr int kStallSeconds = 5;

// How the exporter serves, from the web configuration file; shared with the
// HTTP threads, and replaced whole on a reload.
struct WebState {
  WebConfig config;
  std::shared_ptr<Logins> logins = std::make_shared<Logins>(std::map<std::string, std::string>{});
};

// The web configuration file read, keeping the logins remembered by
// `previous` when the users and their hashes have not changed.
std::shared_ptr<const WebState> load_web_state(const std::string& path,
                                               const std::shared_ptr<const WebState>& previous,
                                               std::string& error) {
  auto state = std::make_shared<WebState>();
  if (path.empty()) return state;
  auto config = load_web_config(path, error);
  if (!config) return nullptr;
  state->config = std::move(*config);
  if (previous != nullptr && previous->config.users == state->config.users)
    state->logins = previous->logins;
  else
    state->logins = std::make_shared<Logins>(state->config.users);
  return state;
}

class Exporter;

// One libmicrohttpd daemon on a listening socket, with the web state it was
// started with: TLS settings hold for a daemon's life, so a reload that
// changes them starts new daemons on the same sockets.
struct Daemon {
  Exporter* exporter = nullptr;
  std::shared_ptr<const WebState> web;
  std::string priorities;  // GnuTLS's, kept alive for the daemon
  MHD_Daemon* mhd = nullptr;
};

struct Listener {
  UniqueFd socket;
  std::string name;
  std::unique_ptr<Daemon> daemon;
};

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* upload_data, size_t* upload_data_size,
                  void** con_cls);
void completed(void* cls, MHD_Connection* connection, void** con_cls,
               MHD_RequestTerminationCode code);
void notified(void* cls, MHD_Connection* connection, void** socket_context,
              MHD_ConnectionNotificationCode code);
void mhd_log(void* cls, const char* format, va_list ap);

class Exporter {
 public:
  Exporter(Options options, ExporterConfig config, std::shared_ptr<const WebState> web)
      : options_(std::move(options)),
        config_(std::move(config)),
        web_(std::move(web)),
        last_reload_(std::time(nullptr)),
        last_turn_(std::time(nullptr)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
  }

  const Options& options() const { return options_; }
  std::atomic<unsigned>& in_flight() { return in_flight_; }
  std::atomic<std::size_t>& answer_bytes() { return answer_bytes_; }
  LoginQueue& logins() { return logins_; }
  std::shared_ptr<const WebState> web() const { return std::atomic_load(&web_); }
  // Seconds since the main loop last turned: it turns at least once a
  // second, so more means it hangs, and the daemon should be restarted.
  long stalled_seconds() const {
    return static_cast<long>(std::time(nullptr) - last_turn_.load(std::memory_order_relaxed));
  }

  // Serves HTTP on each socket; false, having logged why, if it cannot.
  bool serve(std::vector<std::pair<UniqueFd, std::string>>&& sockets) {
    // Connections must leave the queries descriptors to work with.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 64) / 2 : 32;
    connection_limit_ = std::min<rlim_t>(options_.max_connections,
                                         std::max<rlim_t>(1, spare / sockets.size()));
    if (connection_limit_ < options_.max_connections)
      log_line("warn", "fewer connections than --web.max-connections: descriptors are short",
               {{"connections", std::to_string(connection_limit_)},
                {"descriptors", std::to_string(limit.rlim_cur)}});
    const std::shared_ptr<const WebState> state = web();
    for (auto& [fd, name] : sockets) {
      Listener listener;
      listener.daemon = start_daemon(fd.get(), state);
      if (listener.daemon == nullptr) {
        log_line("error", "cannot serve HTTP", {{"address", name}});
        return false;
      }
      listener.socket = std::move(fd);
      listener.name = name;
      log_line("info", "listening",
               {{"address", name}, {"tls", state->config.tls ? "true" : "false"}});
      listeners_.push_back(std::move(listener));
    }
    return true;
  }

  // From an HTTP thread: a connection opened, and where it reads. When it
  // fills the daemon's last place, the connection idle longest is shut, so
  // that clients that only open connections cannot keep a scrape waiting.
  void track(MHD_Connection* connection, int fd, const Daemon* daemon) {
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
      shutdown(oldest->fd, SHUT_RDWR);
      oldest->cut = true;
    }
  }
  void untrack(MHD_Connection* connection) {
    const std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.erase(connection);
  }
  // A request is whole and being answered (true), or its answer is sent
  // (false): only a connection that is sending a request, or between
  // requests, has a deadline, however slowly it sends.
  void busy(MHD_Connection* connection, bool busy) {
    const std::lock_guard<std::mutex> lock(connections_mutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    it->second.busy = busy;
    it->second.since = Clock::now();
  }

  // From an HTTP thread: the main thread answers it and resumes it.
  void submit(Request* request) {
    request->submitted = true;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(request);
    }
    (void)!write(wake_write_.get(), "x", 1);
  }

  // The main thread's loop; returns only if it cannot watch its signals.
  void run(int signal_fd) {
    engine_.watch(wake_read_.get(), {}, [this](bool) { take_requests(); });
    const UniqueFd tick(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const itimerspec second{{1, 0}, {1, 0}};
    timerfd_settime(tick.get(), 0, &second, nullptr);
    engine_.watch(tick.get(), {}, [this, &tick](bool) {
      std::uint64_t ticks = 0;
      (void)!read(tick.get(), &ticks, sizeof ticks);
      sweep();
    });
    engine_.watch(signal_fd, {}, [this, signal_fd](bool) {
      signalfd_siginfo info{};
      while (read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP) {
          request_reload(nullptr);
          continue;
        }
        log_line("info", "stopping", {{"signal", strsignal(static_cast<int>(info.ssi_signo))}});
        for (const Listener& listener : listeners_) MHD_quiesce_daemon(listener.daemon->mhd);
        log_flush();
        _exit(0);
      }
    });
    engine_.run([this] { last_turn_.store(std::time(nullptr), std::memory_order_relaxed); });
  }

 private:
  struct Tracked {
    int fd = -1;
    Clock::time_point since;
    bool busy = false;
    bool cut = false;
    const Daemon* daemon = nullptr;
  };

  // What a reload read, on a thread of its own.
  struct Loaded {
    std::atomic<bool> done{false};
    std::optional<ExporterConfig> config;
    std::shared_ptr<const WebState> web;
    std::string error, file;
  };

  std::unique_ptr<Daemon> start_daemon(int fd, std::shared_ptr<const WebState> web) {
    auto daemon = std::make_unique<Daemon>();
    daemon->exporter = this;
    daemon->web = std::move(web);
    const auto fn = [](auto* f) { return reinterpret_cast<intptr_t>(f); };
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_EXTERNAL_LOGGER, fn(&mhd_log), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, fn(&completed), daemon.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, fn(&notified), daemon.get()},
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
      daemon->priorities = std::string("NORMAL:-VERS-ALL") +
                           (tls->max_tls12 ? "" : ":+VERS-TLS1.3") +
                           (tls->min_tls13 ? "" : ":+VERS-TLS1.2");
      items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key.c_str())});
      items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->cert.c_str())});
      items.push_back(
          {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(daemon->priorities.c_str())});
      if (tls->require_client_cert)
        items.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls->client_ca.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon->mhd = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, daemon.get(),
                                   MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (daemon->mhd == nullptr) return nullptr;
    return daemon;
  }

  // New daemons on the same sockets when the TLS settings change; the old
  // ones accept no more and stop once their connections have ended.
  bool restart_daemons(const std::shared_ptr<const WebState>& web, std::string& error) {
    std::vector<std::unique_ptr<Daemon>> started;
    for (const Listener& listener : listeners_) {
      started.push_back(start_daemon(listener.socket.get(), web));
      if (started.back() != nullptr) continue;
      started.pop_back();
      for (auto& daemon : started) {
        MHD_quiesce_daemon(daemon->mhd);
        MHD_stop_daemon(daemon->mhd);
      }
      error = "cannot serve HTTP with the new TLS settings on " + listener.name;
      return false;
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      MHD_quiesce_daemon(listeners_[i].daemon->mhd);
      draining_.push_back(std::move(listeners_[i].daemon));
      listeners_[i].daemon = std::move(started[i]);
    }
    return true;
  }

  // Each second: a connection that has not sent a whole request header in
  // time is shut, however slowly it trickles bytes, and old daemons that
  // have no connections left are stopped.
  void sweep() {
    log_flush();
    drop_gone_clients();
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

  // Reads both files again, off this thread: a file on a stalled mount
  // must not stop the scrapes and signals this thread answers. `request`
  // (a POST /-/reload, or none for SIGHUP) is answered when it is done; a
  // reload asked for while one runs runs after it, with its requests.
  void request_reload(Request* request) {
    if (request != nullptr) reload_waiting_.push_back(request);
    if (reload_read_.valid()) {
      reload_again_ = true;
      return;
    }
    std::vector<Request*> answering = std::move(reload_waiting_);
    reload_waiting_.clear();
    int fds[2];
    if (live_loaders_->load() >= 2) {
      finish_reload(answering, "an earlier reading of the configuration has not ended", options_.config);
      return;
    }
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      finish_reload(answering, std::string("cannot read: ") + std::strerror(errno), options_.config);
      return;
    }
    reload_read_.reset(fds[0]);
    auto loaded = std::make_shared<Loaded>();
    ++*live_loaders_;
    std::thread([loaded, live = live_loaders_, config = options_.config, web_file = options_.web_config,
                 previous = web(), done = fds[1]] {
      loaded->config = load_exporter_config(config, loaded->error);
      loaded->file = config;
      if (loaded->config) {
        loaded->web = load_web_state(web_file, previous, loaded->error);
        loaded->file = web_file;
      }
      loaded->done.store(true, std::memory_order_release);
      (void)!write(done, "x", 1);
      close(done);
      --*live;
    }).detach();
    engine_.watch(reload_read_.get(), Clock::now() + std::chrono::seconds(kReadSeconds),
                  [this, loaded, answering](bool) {
                    engine_.unwatch(reload_read_.get());
                    reload_read_.reset();
                    if (!loaded->done.load(std::memory_order_acquire))
                      finish_reload(answering,
                                    "not read within " + std::to_string(kReadSeconds) + " s",
                                    options_.config);
                    else
                      finish_reload(answering, std::move(loaded->config), loaded->web, loaded->error,
                                    loaded->file);
                    if (reload_again_) {
                      reload_again_ = false;
                      request_reload(nullptr);
                    }
                  });
  }

  void finish_reload(const std::vector<Request*>& answering, const std::string& error,
                     const std::string& file) {
    reload_ok_ = false;
    log_client_line("error", "configuration not reloaded; the running one stays",
                    {{"file", file}, {"err", error}});
    for (Request* request : answering)
      answer(*request, 500, "text/plain; charset=utf-8", one_line(error) + "\n");
  }

  void finish_reload(const std::vector<Request*>& answering, std::optional<ExporterConfig> config,
                     std::shared_ptr<const WebState> next, std::string error, const std::string& file) {
    const std::shared_ptr<const WebState> current = this->web();
    const bool tls_changed = next != nullptr && !(next->config.tls == current->config.tls);
    if (tls_changed && !restart_daemons(next, error)) next = nullptr;
    if (!config || next == nullptr) {
      finish_reload(answering, error, file);
      return;
    }
    std::atomic_store(&web_, next);
    config_ = std::move(*config);
    std::vector<std::string> names;
    for (const ExporterLicence& licence : config_.licences) names.push_back(licence.name);
    history_.keep_only(names);
    reload_ok_ = true;
    last_reload_ = std::time(nullptr);
    log_client_line("info", "configuration reloaded",
                    {{"file", options_.config}, {"licences", std::to_string(config_.licences.size())}});
    for (Request* request : answering)
      answer(*request, 200, "text/plain; charset=utf-8", "configuration reloaded\n");
  }

  // Each second: a scrape whose client has gone away stops waiting, and
  // gives back its place among those in flight; the query goes on for the
  // scrapes that share it.
  void drop_gone_clients() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Request* request = *it++;
      pollfd p{request->fd, POLLRDHUP, 0};
      if (request->fd < 0 || poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
        continue;
      for (const std::shared_ptr<Probe>& probe : request->joined) {
        auto& w = probe->waiting;
        w.erase(std::remove_if(w.begin(), w.end(), [request](const auto& e) { return e.first == request; }),
                w.end());
      }
      answer(*request, 503, "text/plain; charset=utf-8", "the client went away\n");
    }
  }

  void take_requests() {
    char buf[256];
    while (read(wake_read_.get(), buf, sizeof buf) > 0) {
    }
    std::vector<Request*> requests;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests.swap(incoming_);
    }
    for (Request* request : requests) take(*request);
  }

  void take(Request& request) {
    if (request.kind == Request::Kind::kReload) {
      request_reload(&request);
      return;
    }
    if (request.kind == Request::Kind::kStatus) {
      refresh_stale();
      std::vector<std::string> names;
      for (const ExporterLicence& licence : config_.licences) names.push_back(licence.name);
      answer(request, 200, "text/html; charset=utf-8",
             status_page(names, history_, std::time(nullptr), options_.show_reports));
      return;
    }
    if (request.kind == Request::Kind::kReport) {
      const LicenceHistory* licence = history_.find(request.target);
      const ServerHistory* server = nullptr;
      if (licence != nullptr)
        for (const ServerHistory& s : licence->servers)
          if (s.entry == request.server) server = &s;
      if (!options_.show_reports || server == nullptr || server->report.empty()) {
        answer(request, 404, "text/plain; charset=utf-8", "no such report\n");
        return;
      }
      answer(request, 200, "text/plain; charset=utf-8", long_output(server->report, kReportLimit));
      return;
    }
    if (request.kind == Request::Kind::kProbe) {
      const ExporterLicence* licence = config_.find(request.target);
      if (licence == nullptr) {
        answer(request, 400, "text/plain; charset=utf-8",
               "unknown target '" + one_line(request.target) + "': not a configured licence\n");
        return;
      }
      request.licences = {*licence};
    } else {
      request.licences = config_.licences;
    }
    request.start = Clock::now();
    const Deadline deadline =
        request.start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(request.seconds));
    request.checks.resize(request.licences.size());
    request.pending = request.licences.size();
    if (request.pending == 0) {
      render(request);
      return;
    }
    waiting_.insert(&request);
    for (std::size_t i = 0; i < request.licences.size(); ++i) join(request, i, deadline);
  }

  // Queries the licence for `request`, or lets it wait for the same query
  // already under way for another scrape that gives up no later.
  void join(Request& request, std::size_t index, const Deadline& deadline) {
    const ExporterLicence& licence = request.licences[index];
    Probe& probe = probe_for(licence, deadline, request.seconds, true);
    probe.waiting.emplace_back(&request, index);
    request.joined.push_back(probes_.at(probe_key(licence)));
    start(licence, probe);
  }

  static std::string probe_key(const ExporterLicence& licence) {
    std::string key = licence.name + '\n' + licence.path + '\n' + licence.port.value_or("");
    for (const std::string& e : licence.expect) key += '\n' + e;
    return key;
  }

  // The query of `licence` under way that a caller with `deadline` may
  // share (any, unless `no_later`: one giving up no later), else a new one,
  // which start() sets going once its first waiter is in.
  Probe& probe_for(const ExporterLicence& licence, const Deadline& deadline, double seconds,
                   bool no_later) {
    const std::string key = probe_key(licence);
    const auto it = probes_.find(key);
    if (it != probes_.end() && (!no_later || it->second->deadline <= deadline)) return *it->second;
    auto probe = std::make_shared<Probe>();
    probe->name = licence.name;
    probe->deadline = deadline;
    probe->seconds = static_cast<int>(std::ceil(seconds));
    probes_[key] = probe;
    return *probe;
  }

  void start(const ExporterLicence& licence, Probe& started) {
    if (started.running) return;
    started.running = true;
    const std::string key = probe_key(licence);
    std::shared_ptr<Probe> probe = probes_.at(key);
    LicenceRequest query;
    query.argument = licence.path;
    query.force_file = true;
    query.port = licence.port;
    query.expect = licence.expect;
    if (options_.show_reports) query.keep_report = kReportLimit;
    checker_.start({query}, probe->deadline, [this, key, probe](std::vector<LicenceCheck> checks) {
      const auto found = probes_.find(key);
      if (found != probes_.end() && found->second == probe) probes_.erase(found);
      note_problem(*probe, checks.front());
      for (const ServerCheck& server : checks.front().servers) not_started_ += server.local_failure() ? 1 : 0;
      history_.record(probe->name, checks.front(), probe->seconds, std::time(nullptr),
                      options_.show_reports);
      for (auto& [waiting, i] : probe->waiting) {
        waiting->checks[i] = checks.front();
        if (--waiting->pending == 0) render(*waiting);
      }
    });
  }

  // The page shows results no older than a minute: older ones are queried
  // again in the background, and the page does not wait for them.
  void refresh_stale() {
    const std::time_t now = std::time(nullptr);
    for (const ExporterLicence& licence : config_.licences) {
      const LicenceHistory* seen = history_.find(licence.name);
      if (seen != nullptr && now - seen->checked <= kFreshSeconds) continue;
      if (probes_.count(probe_key(licence)) != 0) continue;
      Probe& probe = probe_for(licence, Clock::now() + std::chrono::seconds(kBackgroundSeconds),
                               kBackgroundSeconds, false);
      start(licence, probe);
    }
  }

  // One log line when a licence becomes unusable, or usable again.
  void note_problem(const Probe& probe, const LicenceCheck& check) {
    const std::string& name = probe.name;
    const std::string problem = check.problem_text(probe.seconds);
    std::string& last = problems_[name];
    if (problem == last) return;
    if (!problem.empty())
      log_client_line("warn", "licence cannot be used", {{"licence", name}, {"err", problem}});
    else
      log_client_line("info", "licence can be used again", {{"licence", name}});
    last = problem;
  }

  void render(Request& request) {
    MetricsRun scrape;
    for (std::size_t i = 0; i < request.licences.size(); ++i) {
      LicenceStatus status =
          licence_status(request.checks[i], static_cast<int>(std::ceil(request.seconds)));
      status.name = request.licences[i].name;
      scrape.licences.push_back(std::move(status));
    }
    scrape.seconds = std::chrono::duration<double>(Clock::now() - request.start).count();
    std::vector<Family> families = licence_families(scrape);
    Family info{"seatwatch_licence_info", "The licence file of each configured licence.", "info", {}};
    for (const ExporterLicence& licence : request.licences)
      info.samples.push_back(
          {"{" + label_pair("licence", licence.name) + "," + label_pair("path", licence.path) + "}", "1"});
    families.insert(families.end() - 1, std::move(info));
    if (request.kind == Request::Kind::kMetrics) {
      const LogDrops drops = log_drops();
      families.push_back({"seatwatch_exporter_log_lines_dropped_total",
                          "Log lines dropped: standard error was full, or a client caused too many.",
                          "counter",
                          {{"{reason=\"full\"}", std::to_string(drops.full)},
                           {"{reason=\"rate\"}", std::to_string(drops.rate)}}});
      families.push_back({"seatwatch_exporter_queries_not_started_total",
                          "Server queries not started for want of descriptors or sockets here.",
                          "counter",
                          {{"", std::to_string(not_started_)}}});
      families.push_back({"seatwatch_exporter_build_info", "The version of seatwatch-exporter.",
                          "info", {{"{" + label_pair("version", SEATWATCH_VERSION) + "}", "1"}}});
      families.push_back({"seatwatch_exporter_config_last_reload_successful",
                          "Whether the last reading of the configuration succeeded.", "gauge",
                          {{"", reload_ok_ ? "1" : "0"}}});
      families.push_back({"seatwatch_exporter_config_last_reload_success_timestamp_seconds",
                          "When the configuration was last read successfully.", "gauge",
                          {{"", std::to_string(last_reload_)}}});
    }
    answer(request, 200, request.openmetrics ? kOpenMetricsType : kTextType,
           exposition(families, request.openmetrics));
  }

  // The answer goes to the HTTP thread; the scrape's place in flight is
  // free from now, however slowly its client reads.
  void answer(Request& request, unsigned status, const std::string& type, std::string body) {
    request.status = status;
    request.content_type = type;
    if (request.gzip && status == 200) {
      std::string packed = gzip(body);
      if (!packed.empty()) {
        body = std::move(packed);
        request.gzipped = true;
      }
    }
    request.body = std::move(body);
    answer_bytes_ += request.body.size();
    if (request.counted) {
      request.counted = false;
      in_flight_.fetch_sub(1);
    }
    waiting_.erase(&request);
    request.joined.clear();
    request.answered.store(true, std::memory_order_release);
    MHD_resume_connection(request.connection);
  }

  Options options_;
  ExporterConfig config_;
  std::shared_ptr<const WebState> web_;  // atomic_load and atomic_store only
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Daemon>> draining_;
  unsigned connection_limit_ = 0;
  std::mutex connections_mutex_;
  std::map<MHD_Connection*, Tracked> connections_;
  bool reload_ok_ = true;
  std::time_t last_reload_ = 0;
  Engine engine_;
  LicenceChecker checker_{engine_};
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  std::map<std::string, std::string> problems_;
  StatusHistory history_;
  std::mutex mutex_;
  std::vector<Request*> incoming_;
  UniqueFd wake_read_, wake_write_;
  std::atomic<unsigned> in_flight_{0};
  std::atomic<std::size_t> answer_bytes_{0};
  std::atomic<std::time_t> last_turn_{0};
  std::set<Request*> waiting_;  // scrapes waiting for their queries
  std::uint64_t not_started_ = 0;
  LoginQueue logins_;
  UniqueFd reload_read_;  // while a reload reads
  std::vector<Request*> reload_waiting_;
  bool reload_again_ = false;
  std::shared_ptr<std::atomic<int>> live_loaders_ = std::make_shared<std::atomic<int>>(0);
};

// Queues an answer. `persistent`: `body` outlives the response, so it is
// not copied (a request's answer lives as long as the request).
MHD_Result respond(const WebState& web, MHD_Connection* connection, unsigned status,
                   const std::string& type, const std::string& body,
                   const std::vector<std::pair<const char*, const char*>>& headers = {},
                   bool persistent = false) {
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
  MHD_destroy_response(response);
  return result;
}

const char* header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// Whether libmicrohttpd 0.9.75 mangled a header line that it could not
// parse as it is: it parses in place, turning each ':' and line end into a
// NUL, so a line it took whole reads "name\0 value \0[\0]" up to the next
// name. A folded line (its value then lies elsewhere) and a NUL within a
// value (text after the value's end) do not; nor would a proxy read them
// as libmicrohttpd does.
bool mangled(const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    const char* p = name.data() + name.size();
    if (value.data() < p + 1 || value.data() - p > 4096 || *p != '\0') return true;
    while (++p < value.data())
      if (!blank(*p)) return true;
    p = value.data() + value.size();
    while (blank(*p)) ++p;
    const char* next = i + 1 < headers.size() ? headers[i + 1].first.data() : nullptr;
    if (*p++ != '\0') return true;
    if (p == next) continue;
    if (*p++ != '\0') return true;
    if (next != nullptr && p != next) return true;
  }
  return false;
}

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
  const std::size_t line = std::strlen(url) + 32;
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

// Decides the request's login: at once when none is asked for, when the
// header is missing or malformed and when the login is remembered; else
// the request is suspended while bcrypt checks it on the login threads.
void start_login(Exporter& exporter, const std::shared_ptr<const WebState>& web, Request& request) {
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
  if (!exporter.logins().reserve(address)) {
    request.login = Request::Login::kBusy;
    return;
  }
  // Suspended before the check is queued: a resume that came first would
  // be lost.
  request.login = Request::Login::kChecking;
  exporter.busy(connection, true);
  MHD_suspend_connection(connection);
  exporter.logins().submit(web->logins, std::move(user), std::move(password), address,
                           [&request](bool ok) {
                             request.login = ok ? Request::Login::kPassed : Request::Login::kRefused;
                             MHD_resume_connection(request.connection);
                           });
}

// What the request asks for: answered here when the HTTP thread can
// answer it (setting `responded`), else made ready for the main thread.
MHD_Result route(Exporter& exporter, const WebState& web, Request& request, const char* url,
                 const char* method) {
  MHD_Connection* connection = request.connection;
  const char* const kPlain = "text/plain; charset=utf-8";
  const auto send = [&](unsigned status, const std::string& type, const std::string& body,
                        const std::vector<std::pair<const char*, const char*>>& headers = {}) {
    request.responded = true;
    return respond(web, connection, status, type, body, headers);
  };
  const std::string path = url;
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
  const char* chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_TRANSFER_ENCODING);
  // A plain number, or none: refused_header() saw to it.
  const long body =
      chunked != nullptr ? -1 : std::strtol(header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH), nullptr, 10);
  if (path == "/-/reload") {
    if (!post) return send(405, kPlain, "use POST\n", {{MHD_HTTP_HEADER_ALLOW, "POST"}});
    if (body < 0 || body > kReloadBodyLimit) return send(413, kPlain, "a reload takes no body\n");
    request.kind = Request::Kind::kReload;
    request.body_expected = static_cast<std::size_t>(body);
    return MHD_YES;  // answered once the body it announced is in
  }
  const bool known = path == "/" || path == "/-/healthy" || path == "/metrics" ||
                     path == "/probe" || path == "/style.css" || path == "/report";
  if (!known) return send(404, kPlain, "not found\n");
  if (!get) return send(405, kPlain, "use GET\n", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  if (body != 0) return send(413, kPlain, "a GET request takes no body\n");
  if (path == "/-/healthy") {
    const long stalled = exporter.stalled_seconds();
    if (stalled >= kStallSeconds)
      return send(503, kPlain, "the main loop has not turned for " + std::to_string(stalled) + " s\n");
    return send(200, kPlain, "healthy\n");
  }
  if (path == "/style.css") return send(200, "text/css; charset=utf-8", status_css());
  if (exporter.answer_bytes() > kAnswerBudget)
    return send(503, kPlain, "too many answers waiting to be read\n");
  if (path == "/" || path == "/report") {
    // Answered at once from what the main thread holds: not a scrape.
    request.kind = path == "/" ? Request::Kind::kStatus : Request::Kind::kReport;
    const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
    const char* server = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "server");
    request.target = target != nullptr ? target : "";
    request.server = server != nullptr ? server : "";
    return MHD_YES;
  }
  if (path == "/probe") {
    const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
    if (target == nullptr || *target == '\0')
      return send(400, kPlain, "no target: /probe?target=NAME\n");
    request.kind = Request::Kind::kProbe;
    request.target = target;
  }
  const Options& options = exporter.options();
  if (exporter.in_flight().fetch_add(1) >= options.max_requests) {
    exporter.in_flight().fetch_sub(1);
    return send(503, kPlain, "too many scrapes in flight\n");
  }
  request.counted = true;
  request.seconds = probe_seconds(header(connection, "X-Prometheus-Scrape-Timeout-Seconds"),
                                  options.offset, options.max_timeout);
  request.openmetrics = wants_openmetrics(header(connection, MHD_HTTP_HEADER_ACCEPT));
  request.gzip = accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING));
  return MHD_YES;
}

// libmicrohttpd calls this for a request's header, for each part of its
// body and once the body is in, and again after each resume; each call
// carries the request on from where it stands.
MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* /*upload_data*/, size_t* upload_data_size,
                  void** con_cls) {
  Exporter& exporter = *static_cast<Daemon*>(cls)->exporter;
  const std::shared_ptr<const WebState> web = exporter.web();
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
            refused_header(connection, url, version, exporter.options().max_header_bytes, why)) {
      request->responded = true;
      return respond(*web, connection, status, kPlain, why + "\n",
                     {{MHD_HTTP_HEADER_CONNECTION, "close"}});
    }
    start_login(exporter, web, *request);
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
    const MHD_Result result = route(exporter, *web, *request, url, method);
    if (request->responded || result == MHD_NO) return result;
  }
  if (*upload_data_size != 0) {
    request->body_read += *upload_data_size;  // a body is read and ignored
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (request->body_read < request->body_expected) return MHD_YES;
  if (!request->submitted) {
    exporter.busy(connection, true);
    exporter.submit(request);
    MHD_suspend_connection(connection);
    return MHD_YES;
  }
  if (!request->answered.load(std::memory_order_acquire)) return MHD_YES;
  std::vector<std::pair<const char*, const char*>> extra;
  if (request->gzipped) extra.emplace_back(MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  request->responded = true;
  return respond(*web, connection, request->status, request->content_type, request->body, extra, true);
}

void completed(void* cls, MHD_Connection* connection, void** con_cls,
               MHD_RequestTerminationCode /*code*/) {
  Exporter& exporter = *static_cast<Daemon*>(cls)->exporter;
  exporter.busy(connection, false);
  auto* request = static_cast<Request*>(*con_cls);
  if (request == nullptr) return;
  if (request->counted) exporter.in_flight().fetch_sub(1);
  if (request->answered.load(std::memory_order_acquire)) exporter.answer_bytes() -= request->body.size();
  delete request;
  *con_cls = nullptr;
}

void notified(void* cls, MHD_Connection* connection, void** /*socket_context*/,
              MHD_ConnectionNotificationCode code) {
  Daemon& daemon = *static_cast<Daemon*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    daemon.exporter->untrack(connection);
    return;
  }
  const auto& tls = daemon.web->config.tls;
  if (tls && tls->require_client_cert) {
    // libmicrohttpd only asks for a certificate; the handshake itself must
    // fail without one that the client CA signed.
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info != nullptr && info->tls_session != nullptr) {
      auto* session = static_cast<gnutls_session_t>(info->tls_session);
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
      gnutls_session_set_verify_cert(session, nullptr, 0);
    }
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) daemon.exporter->track(connection, info->connect_fd, &daemon);
}

void mhd_log(void* /*cls*/, const char* format, va_list ap) {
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

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  log_init();
  // Answers of megabytes are mapped, and given back whole when their
  // clients are done, rather than kept in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const Options options = parse_options(argc, argv);
  std::string error;
  auto config = load_exporter_config(options.config, error);
  if (options.check) {
    if (!config) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("%s: %zu licence%s\n", options.config.c_str(), config->licences.size(),
                config->licences.size() == 1 ? "" : "s");
    for (const ExporterLicence& licence : config->licences) {
      std::printf("  %s: %s", licence.name.c_str(), licence.path.c_str());
      if (licence.port) std::printf(", port %s", licence.port->c_str());
      for (const std::string& e : licence.expect) std::printf(", expect '%s'", e.c_str());
      std::printf("\n");
    }
    if (!options.web_config.empty()) {
      const auto web = load_web_config(options.web_config, error);
      if (!web) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      std::printf("%s: TLS %s, %zu user%s, %zu header%s\n", options.web_config.c_str(),
                  !web->tls                      ? "off"
                  : web->tls->require_client_cert ? "on with client certificates"
                                                  : "on",
                  web->users.size(), web->users.size() == 1 ? "" : "s", web->headers.size(),
                  web->headers.size() == 1 ? "" : "s");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!config) {
    log_line("error", "configuration cannot be used", {{"file", options.config}, {"err", error}});
    return 1;
  }
  std::shared_ptr<const WebState> web = load_web_state(options.web_config, nullptr, error);
  if (web == nullptr) {
    log_line("error", "web configuration cannot be used",
             {{"file", options.web_config}, {"err", error}});
    return 1;
  }

  // Every thread inherits this mask: the signals arrive only through the
  // descriptor the main loop watches.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

  std::vector<std::pair<UniqueFd, std::string>> sockets;
  if (options.systemd_socket) {
    std::vector<UniqueFd> handed = systemd_sockets(error);
    if (handed.empty()) {
      log_line("error", "cannot listen", {{"err", error}});
      return 1;
    }
    for (UniqueFd& fd : handed) {
      std::string name = socket_name(fd.get());
      sockets.emplace_back(std::move(fd), std::move(name));
    }
  }
  for (const std::string& address : options.listen) {
    std::string bound;
    UniqueFd fd = listen_on(address, bound, error);
    if (!fd.valid()) {
      log_line("error", "cannot listen", {{"address", address}, {"err", error}});
      return 1;
    }
    sockets.emplace_back(std::move(fd), bound);
  }
  raise_descriptor_limit();
  Exporter exporter(options, std::move(*config), std::move(web));
  if (!exporter.serve(std::move(sockets))) return 1;
  log_line("info", "started", {{"version", SEATWATCH_VERSION}, {"config", options.config}});
  exporter.run(signal_fd.get());
  return 1;
}
