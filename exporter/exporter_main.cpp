// seatwatch-exporter: a Prometheus exporter that queries the configured
// licences' servers at scrape time. HTTP is libmicrohttpd's, one thread per
// listening address (http_server); every query runs on the main thread's
// engine (scrapes), and a scrape waits, suspended, until its queries end:
// the threads stay a fixed few whatever the number of scrapes in flight.
// The two sides meet only in the Handoff (request.h). TLS is GnuTLS's,
// through libmicrohttpd; logins not remembered are checked by bcrypt on
// threads of their own, the request suspended meanwhile. This file wires
// them together and runs the main loop.

#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "core/licence_check.h"
#include "core/program.h"
#include "core/unique_fd.h"
#include "exporter/exporter_config.h"
#include "exporter/http_server.h"
#include "exporter/listeners.h"
#include "exporter/log.h"
#include "exporter/options.h"
#include "exporter/reload.h"
#include "exporter/request.h"
#include "exporter/scrapes.h"
#include "formats/plugin_text.h"
#include "rules/log_follow.h"

namespace {

// A group no file belongs to, as the unit's dynamic user's is: the first
// free one from the top of the range systemd gives dynamic users.
gid_t unowned_group() {
  for (gid_t gid = 65519; gid >= 61184; --gid)
    if (getgrgid(gid) == nullptr) return gid;
  return 65519;
}

// Runs the rest of the check as `user` (root only): its own user and
// groups, so that a file only root can read fails here as it would for
// the service. False, with `error`, when it cannot.
bool become(const std::string& user, std::string& error) {
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) {
    error = "no user '" + user + "'";
    return false;
  }
  // The unit's dynamic user has a group of its own and no supplementary
  // ones: nobody's group (nogroup) would read what the service cannot. A
  // named user has its own groups.
  const bool dynamic = user == "nobody";
  const gid_t gid = dynamic ? unowned_group() : pw->pw_gid;
  const bool ok = (dynamic ? setgroups(0, nullptr) : initgroups(user.c_str(), gid)) == 0 &&
                  setgid(gid) == 0 && setuid(pw->pw_uid) == 0;
  if (!ok) error = "cannot become user '" + user + "': " + std::strerror(errno);
  return ok;
}

// "90 s", "0.5 s".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// A command as it will run: its argument list, its limits, the names of
// the variables it gets (their values may be secrets), and whether the
// program is there for this user to run. False when it is not.
bool check_command(const WatchedLicence& licence) {
  const Command& command = *licence.command;
  std::string line = "  " + licence.name + ": command [";
  for (std::size_t i = 0; i < command.argv.size(); ++i)
    line += (i == 0 ? "'" : ", '") + one_line(command.argv[i]) + "'";
  line += "], timeout " + (licence.timeout > 0 ? seconds_text(licence.timeout) : "the scrape's") +
          ", min_interval " + seconds_text(licence.min_interval);
  if (licence.interval > 0) line += ", interval " + seconds_text(licence.interval);
  for (const auto& [name, value] : command.env) line += ", env " + one_line(name);
  line += ", format " + licence.format;
  int error = 0;
  const auto program = find_program(command.argv.front(), error);
  if (program) {
    // A folder is "executable" too: not a program.
    struct stat st {};
    errno = 0;
    const bool runnable = stat(program->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          access(program->c_str(), X_OK) == 0;
    error = runnable ? 0 : errno != 0 ? errno : EACCES;
  }
  if (!program || error != 0) {
    std::printf("%s: cannot run %s: %s\n", line.c_str(), one_line(command.argv.front()).c_str(),
                std::strerror(error));
    return false;
  }
  std::printf("%s: runs %s\n", line.c_str(), one_line(*program).c_str());
  return true;
}

// --config.check: what both files name, every licence read and described
// as a scrape would read it, or why any of it cannot be used.
int check_configuration(const Options& options) {
  std::string error;
  std::string user = options.check_as;
  if (user.empty() && geteuid() == 0) user = "nobody";
  if (!user.empty()) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "seatwatch-exporter: --config.check-as needs root\n");
      return 2;
    }
    if (!become(user, error)) {
      std::fprintf(stderr, "seatwatch-exporter: %s\n", error.c_str());
      return 1;
    }
  }
  const auto config = load_licence_config(options.config, error, options.rules);
  if (!config) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %zu licence%s\n", options.config.c_str(), config->licences.size(),
              config->licences.size() == 1 ? "" : "s");
  std::size_t faults = 0;
  // A log that cannot be read, as the service's user reads it, is a
  // problem here rather than a quiet gap in the counts later.
  const auto check_log = [&faults](const WatchedLicence& licence) {
    if (licence.log.empty()) return;
    std::printf("  %s: log %s, format %s", licence.name.c_str(), one_line(licence.log).c_str(),
                licence.log_format.c_str());
    LogFollower follower(licence.log, std::nullopt, false);
    const FollowPass opened = follower.pass([](std::string_view) {}, 0);
    if (opened.up) {
      std::printf("\n");
      return;
    }
    std::printf(": cannot be read: %s\n", one_line(opened.error).c_str());
    ++faults;
  };
  for (const WatchedLicence& licence : config->licences) {
    if (licence.log_only()) {
      check_log(licence);
      continue;
    }
    if (licence.command) {
      if (!check_command(licence)) ++faults;
      check_log(licence);
      continue;
    }
    std::printf("  %s: %s", licence.name.c_str(), licence.path.c_str());
    if (licence.port) std::printf(", port %s", licence.port->c_str());
    for (const std::string& e : licence.expect) std::printf(", expect '%s'", e.c_str());
    if (!licence.format.empty()) std::printf(", format %s", licence.format.c_str());
    if (licence.interval > 0) std::printf(", interval %s", seconds_text(licence.interval).c_str());
    LicenceRequest request;
    request.argument = licence.path;
    request.force_file = true;
    request.port = licence.port;
    const LicenceCheck check = inspect_licence(request, Clock::now() + std::chrono::seconds(10));
    if (check.licence_fault()) {
      std::printf(": cannot be used: %s\n", one_line(check.problem_text(10)).c_str());
      ++faults;
      continue;
    }
    const char* separator = ": ";
    for (const ServerCheck& server : check.servers) {
      const std::string where = host_port(server.entry.host.value_or("?"), server.port);
      std::printf("%s%s %s", separator, server.entry.name().c_str(), one_line(where).c_str());
      // An entry the scrape would not query leaves the licence at risk.
      if (!server.queried) {
        std::printf(" (%s)", one_line(server.state_text()).c_str());
        ++faults;
      }
      separator = ", ";
    }
    std::printf("\n");
    check_log(licence);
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
  if (!user.empty()) std::printf("read as user %s\n", user.c_str());
  if (std::fflush(stdout) != 0) return 1;
  if (faults == 0) return 0;
  std::fprintf(stderr, "seatwatch-exporter: %zu problem%s in the licences: see above\n", faults,
               faults == 1 ? "" : "s");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  log_init();
  // A scrape of a thousand licences makes over a megabyte of answer and
  // of buffers: from the heap, whose pages stay from one scrape to the
  // next, where mapped afresh each one cost faulting in and giving back
  // every page, half the scrape's time. Larger answers are mapped, and
  // given back whole when their clients are done; the heap keeps no more
  // than 4 MiB unused.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  const Options options = parse_options(argc, argv);
  if (options.check) return check_configuration(options);
  std::string error;
  auto config = load_licence_config(options.config, error, options.rules);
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

  std::vector<ListeningSocket> sockets;
  if (options.systemd_socket) {
    std::vector<UniqueFd> handed = systemd_sockets(error);
    if (handed.empty()) {
      log_line("error", "cannot listen", {{"err", error}});
      return 1;
    }
    for (UniqueFd& fd : handed) {
      std::string name = socket_name(fd.get());
      sockets.push_back({std::move(fd), std::move(name)});
    }
  }
  for (const bool page_only : {false, true}) {
    for (const std::string& address : page_only ? options.page_listen : options.listen) {
      std::string bound;
      UniqueFd fd = listen_on(address, bound, error);
      if (!fd.valid()) {
        log_line("error", "cannot listen", {{"address", address}, {"err", error}});
        return 1;
      }
      sockets.push_back({std::move(fd), bound, page_only});
    }
  }
  raise_descriptor_limit();
  set_command_slots(options.max_running);
  Engine engine;
  Handoff handoff;
  HttpServer server(options, handoff, std::move(web));
  Scrapes scrapes(options, handoff, engine, std::move(*config));
  Reloader reloader(options, engine, handoff, server, scrapes);
  if (!scrapes.restore_history()) return 1;
  if (!server.serve(std::move(sockets))) return 1;
  log_line("info", "started", {{"version", SEATWATCH_VERSION}, {"config", options.config}});

  engine.watch(handoff.wake_fd(), {}, [&](bool) {
    for (Request* request : handoff.take()) {
      if (request->kind == Request::Kind::kReload)
        reloader.start(request);
      else
        scrapes.take(*request);
    }
  });
  const UniqueFd tick(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const itimerspec second{{1, 0}, {1, 0}};
  timerfd_settime(tick.get(), 0, &second, nullptr);
  engine.watch(tick.get(), {}, [&](bool) {
    std::uint64_t ticks = 0;
    (void)!read(tick.get(), &ticks, sizeof ticks);
    log_flush();
    scrapes.drop_gone_clients();
    scrapes.run_due();
    server.sweep();
    scrapes.save_history(false);
  });
  engine.watch(signal_fd.get(), {}, [&](bool) {
    signalfd_siginfo info{};
    while (read(signal_fd.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        reloader.start(nullptr);
        continue;
      }
      log_line("info", "stopping", {{"signal", strsignal(static_cast<int>(info.ssi_signo))}});
      server.quiesce();
      stop_running_commands();
      scrapes.save_history(true);
      log_flush();
      _exit(0);
    }
  });
  // The first licence of each interval is queried at once.
  scrapes.run_due();
  // Returns only if the engine cannot watch its descriptors.
  engine.run([&] { handoff.turned(); });
  return 1;
}
