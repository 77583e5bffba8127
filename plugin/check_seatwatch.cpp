// check_seatwatch: a monitoring plugin that queries the licence servers of a
// licence file exactly as seatwatch does, within a time limit, and reports
// one status line with performance data and the servers' reports after it.
//
// The verdict comes from how far each exchange got, never from the text a
// server sends, so no report can change it.

#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "license_text.h"
#include "status_query.h"

namespace {

enum State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
constexpr std::size_t kReportKept = 16384;
constexpr char kUsage[] = "Usage: check_seatwatch [-t seconds] [-p port] license_file";
constexpr char kHelp[] =
    "\n\n"
    "Queries the floating licence servers named by a licence file, as seatwatch\n"
    "does, and reports their state to a monitoring system.\n\n"
    "  -t seconds  time limit for the whole run, 1 to 3600 (10)\n"
    "  -p port     connect to this port instead of the licence file's\n"
    "  -h          this help\n"
    "  -V          the version\n\n"
    "Single-server file: OK when the server is up, CRITICAL otherwise.\n"
    "Three-server file: OK with three servers up, WARNING with two, CRITICAL\n"
    "with fewer. A server is up when it accepts the connection, takes the\n"
    "request and ends its report within the time limit. UNKNOWN for a usage\n"
    "error or a licence that is missing, unreadable, empty or names no port.\n";

using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 10;
  const char* port = nullptr;
  const char* licence = nullptr;
};

struct ServerResult {
  std::string label;  // host:port, with the entry name in a three-server file
  std::string state;
  bool up = false;
  std::string report;
};

// Text from outside shown safely: no control bytes, and no "|", which would
// start performance data. Line feeds and tabs stay when `lines` is set.
std::string printable(const std::string& text, bool lines) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = lines && (c == '\n' || c == '\t');
    if (!keep && (byte < 0x20 || byte == 0x7f || c == '|')) c = '?';
  }
  return out;
}

[[noreturn]] void finish(State state, const std::string& text) {
  std::printf("SEATWATCH %s - %s\n", kStateNames[state], text.c_str());
  std::exit(state);
}

Options parse_options(int argc, char** argv) {
  Options options;
  opterr = 0;  // the status line reports a usage error
  int opt;
  while ((opt = getopt(argc, argv, "t:p:hV")) != -1) {
    switch (opt) {
      case 't': {
        char* end = nullptr;
        const long value = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || value < 1 || value > 3600)
          finish(kUnknown, std::string("invalid time limit '") + printable(optarg, false) +
                               "'. " + kUsage);
        options.seconds = static_cast<int>(value);
        break;
      }
      case 'p': options.port = optarg; break;
      case 'h': std::printf("%s%s", kUsage, kHelp); std::exit(kUnknown);
      case 'V': std::printf("check_seatwatch " SEATWATCH_VERSION "\n"); std::exit(kUnknown);
      default: finish(kUnknown, kUsage);
    }
  }
  if (optind >= argc) finish(kUnknown, kUsage);
  options.licence = argv[optind];
  return options;
}

// The deadline is kept by every connect and receive; this is the backstop
// for the calls that cannot keep it: name resolution, and reading a licence
// file that is a pipe.
void arm_backstop(int seconds) {
  static char message[128];
  std::snprintf(message, sizeof message,
                "SEATWATCH CRITICAL - time limit of %d s reached before the servers were "
                "all queried\n",
                seconds);
  struct sigaction action {};
  action.sa_handler = [](int) {
    const ssize_t ignored = write(STDOUT_FILENO, message, std::strlen(message));
    (void)ignored;
    _exit(kCritical);
  };
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  timer.it_value.tv_usec = 200000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

std::string label(const ServerEntry& entry) {
  const std::string where = printable(entry.host.value_or("?"), false) + ":" +
                            printable(entry.port.value_or("?"), false);
  return entry.number > 0 ? "SERVER" + std::to_string(entry.number) + " " + where : where;
}

ServerResult query(const ServerEntry& entry, const Options& options, const Deadline& deadline) {
  static const char* const kMissing[] = {"no host", "no port", "no host id"};
  ServerResult result;
  result.label = label(entry);
  if (entry.number > 0 && entry.tokens_present() < 3) {
    result.state = std::string("incomplete entry (") + kMissing[entry.tokens_present()] + ")";
    return result;
  }
  const Connection connection =
      connect_server(entry.host->c_str(), options.port != nullptr ? options.port : entry.port->c_str(),
                     entry.ipversion ? entry.ipversion->c_str() : nullptr, deadline);
  switch (connection.state) {
    case Connection::State::kConnected: break;
    case Connection::State::kUnresolved:
      result.state = std::string("does not resolve (") + socketErrCodeStr(connection.code) + ")";
      return result;
    case Connection::State::kNoSocket:
      result.state = std::string("no socket (") + std::strerror(connection.code) + ")";
      return result;
    case Connection::State::kTimedOut: result.state = "time limit reached"; return result;
    case Connection::State::kDown: result.state = "down"; return result;
  }
  if (!send_status_request(connection.sock.get())) {
    result.state = "connection failed before the request";
    return result;
  }
  const bool ended = receive_report(connection.sock.get(), deadline, [&](std::string_view chunk) {
    if (result.report.size() < kReportKept)
      result.report.append(chunk.substr(0, kReportKept - result.report.size()));
  });
  result.up = ended;
  result.state = ended ? "up" : "time limit reached during the report";
  return result;
}

State verdict(const std::vector<ServerResult>& results, int up) {
  if (results.size() == 1) return up == 1 ? kOk : kCritical;
  return up == 3 ? kOk : up == 2 ? kWarning : kCritical;
}

// The servers the licence names; ends the run with UNKNOWN when it cannot
// be read or names no server to query.
std::vector<ServerEntry> licence_entries(const char* licence) {
  // The reader's own messages would land before the status line wherever
  // standard error is merged into the output; the status line says why.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) finish(kUnknown, "no /dev/null");
  const auto text = extract_data(licence);
  const bool inline_text = isLicenseString(licence);
  const std::string what = inline_text ? std::string("licence text")
                                       : "licence file '" + printable(licence, false) + "'";
  if (!text || text->empty()) finish(kUnknown, what + " is missing, unreadable, too large or empty");
  if (inline_text && text->size() > MAX_BUFFER)
    finish(kUnknown, "licence text is longer than 64000 characters");
  const auto server = parse_value_to_check(*text, "SERVER=");
  if (!server) return redundant_server_entries(*text);
  ServerEntry entry = single_server_entry(*text, *server);
  if (!entry.port) finish(kUnknown, what + " names no PORT=: not a network licence");
  return {entry};
}

void print_status(State state, const std::vector<ServerResult>& results, int up,
                  double elapsed, int seconds) {
  std::string line = results.size() == 1 ? std::string()
                                         : std::to_string(up) + " of 3 servers up: ";
  for (std::size_t i = 0; i < results.size(); ++i)
    line += (i > 0 ? ", " : "") + results[i].label + " " + results[i].state;
  std::printf("SEATWATCH %s - %s | servers_up=%d;;;0;%zu servers_configured=%zu;;;0 "
              "time=%.3fs;;;0;%d\n",
              kStateNames[state], line.c_str(), up, results.size(), results.size(), elapsed,
              seconds);
  for (const ServerResult& result : results) {
    if (result.report.empty()) continue;
    std::printf("%s report:\n%s", result.label.c_str(), printable(result.report, true).c_str());
    if (result.report.back() != '\n') std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  const Options options = parse_options(argc, argv);
  const Deadline deadline = start + std::chrono::seconds(options.seconds);
  arm_backstop(options.seconds);
  std::vector<ServerResult> results;
  int up = 0;
  for (const ServerEntry& entry : licence_entries(options.licence)) {
    results.push_back(query(entry, options, deadline));
    up += results.back().up ? 1 : 0;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const State state = verdict(results, up);
  print_status(state, results, up, elapsed, options.seconds);
  return state;
}
