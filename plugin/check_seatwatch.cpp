// check_seatwatch: a monitoring plugin that queries every licence server of a
// licence file at once, each within the time limit, and prints one status
// line with performance data, then a line for each server.
//
// The verdict comes from how far each exchange got, never from the text a
// server sends, so no report can change it.

#include <getopt.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange.h"
#include "license_text.h"
#include "plugin_text.h"
#include "program.h"

namespace {

enum State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// What engines keep of a plugin's output.
constexpr std::size_t kOutputLimit = 8192;
constexpr char kUsage[] =
    "Usage: check_seatwatch [-t seconds] [-p port] [-w range] [-c range] [-v] "
    "[-F] license_file";
constexpr char kHelp[] =
    "\n\n"
    "Queries the floating licence servers named by a licence file, all at once,\n"
    "and reports their state to a monitoring system.\n\n"
    "  -F, --filename=FILE    the licence file (or give it as the last argument)\n"
    "  -t, --timeout=SECONDS  time limit for each server and for the run, 1 to 3600 (10)\n"
    "  -p, --port=PORT        connect to this port (1 to 65535, or a service name)\n"
    "                         instead of the licence file's\n"
    "  -w, --warning=RANGE    response time in seconds of the slowest server that is\n"
    "                         up, outside which the result is WARNING\n"
    "  -c, --critical=RANGE   the same for CRITICAL\n"
    "  -v, --verbose          add the servers' reports to the output\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n\n"
    "RANGE is as for every monitoring plugin: 10 (0 to 10), 10: (10 or more),\n"
    "~:10 (up to 10), 10:20 (10 to 20), @10:20 (alert inside 10 to 20).\n\n"
    "A server is up when it accepts the connection, takes the request, sends a\n"
    "report and closes the connection cleanly, all within the time limit.\n"
    "Single-server file: OK when the server is up, CRITICAL otherwise.\n"
    "Three-server file: OK with three servers up, WARNING with two, CRITICAL\n"
    "with fewer. The response-time thresholds can make the result worse.\n"
    "UNKNOWN for a usage error, or a licence that is missing, unreadable, too\n"
    "large, empty, not read within the time limit or without a PORT=.\n";

struct Options {
  int seconds = 10;
  const char* port = nullptr;
  const char* licence = nullptr;
  std::optional<Range> warning, critical;
  std::string warning_text, critical_text;
  bool verbose = false;
};

struct ServerResult {
  std::string name;   // SERVER, or SERVER1 to SERVER3
  std::string where;  // host:port, made safe to print
  std::string state;
  bool up = false;
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::string report;  // the start of it, as much as could be shown
};

// Prints everything, then ends the process with `state`; a failure to write
// is UNKNOWN.
[[noreturn]] void finish(State state, const std::string& output) {
  std::fwrite(output.data(), 1, output.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("check_seatwatch: error writing to standard output\n", stderr);
    std::exit(kUnknown);
  }
  std::exit(state);
}

[[noreturn]] void unknown(const std::string& why) {
  finish(kUnknown, "SEATWATCH UNKNOWN - " + one_line(why) + "\n");
}

[[noreturn]] void usage_error(const std::string& why) { unknown(why + ". " + kUsage); }

bool valid_port(const char* text) {
  if (*text == '\0') return false;
  if (std::strspn(text, "0123456789") != std::strlen(text)) return true;  // a service name
  const unsigned long value = std::strtoul(text, nullptr, 10);
  return std::strlen(text) <= 5 && value >= 1 && value <= 65535;
}

Options parse_options(int argc, char** argv) {
  static const option kLong[] = {
      {"filename", required_argument, nullptr, 'F'}, {"timeout", required_argument, nullptr, 't'},
      {"port", required_argument, nullptr, 'p'},     {"warning", required_argument, nullptr, 'w'},
      {"critical", required_argument, nullptr, 'c'}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;  // the status line names a bad option
  int opt;
  while ((opt = getopt_long(argc, argv, ":F:t:p:w:c:vhV", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'F': options.licence = optarg; break;
      case 't': {
        const auto seconds = parse_time_limit(optarg);
        if (!seconds) usage_error(std::string("invalid time limit '") + optarg + "'");
        options.seconds = *seconds;
        break;
      }
      case 'p':
        if (!valid_port(optarg)) usage_error(std::string("invalid port '") + optarg + "'");
        options.port = optarg;
        break;
      case 'w':
      case 'c': {
        const auto range = parse_range(optarg);
        if (!range) usage_error(std::string("invalid range '") + optarg + "'");
        (opt == 'w' ? options.warning : options.critical) = range;
        (opt == 'w' ? options.warning_text : options.critical_text) = optarg;
        break;
      }
      case 'v': options.verbose = true; break;
      case 'h': finish(kUnknown, std::string(kUsage) + kHelp);
      case 'V': finish(kUnknown, "check_seatwatch " SEATWATCH_VERSION "\n");
      default: usage_error(option_error(opt, argv));
    }
  }
  if (options.licence == nullptr && optind < argc) options.licence = argv[optind++];
  if (options.licence == nullptr) usage_error("no licence file");
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  return options;
}

// The servers the licence names; ends the run with UNKNOWN when it cannot
// be read or names no server to query.
std::vector<ServerEntry> licence_entries(const Options& options, const Deadline& deadline) {
  const LicenceRead read = read_licence(options.licence, deadline);
  const std::string what =
      read.is_inline ? std::string("licence text") : "licence file '" + std::string(options.licence) + "'";
  switch (read.status) {
    case LicenceRead::Status::kOk: break;
    case LicenceRead::Status::kTooLarge: unknown(what + " is larger than 64000 bytes");
    case LicenceRead::Status::kTimedOut:
      unknown(what + " could not be read within " + std::to_string(options.seconds) + " s");
    case LicenceRead::Status::kUnreadable: unknown(what + " is missing or unreadable");
  }
  if (read.text.empty()) unknown(what + " is empty");
  const Licence licence = describe_licence(read.text, read.is_inline);
  if (licence.error == Licence::Error::kInlineTooLong)
    unknown("licence text is longer than 64000 characters");
  if (licence.error == Licence::Error::kNoPort)
    unknown(what + " names no PORT=: not a network licence");
  return licence.entries;
}

std::string state_words(const ExchangeResult& result) {
  switch (result.outcome) {
    case Outcome::kEnded: return "up";
    case Outcome::kClosedEmpty: return "closed the connection without a report";
    case Outcome::kUnresolved:
      return std::string("does not resolve (") + gai_strerror(result.code) + ")";
    case Outcome::kResolveTimeout: return "time limit reached while resolving";
    case Outcome::kNoSocket: return std::string("no socket (") + std::strerror(result.code) + ")";
    case Outcome::kRefused: return std::string("down (") + std::strerror(result.code) + ")";
    case Outcome::kConnectTimeout: return "time limit reached while connecting";
    case Outcome::kResetBeforeRequest: return "reset the connection before the request";
    case Outcome::kReportTimeout: return "time limit reached during the report";
    case Outcome::kResetDuringReport: return "reset the connection during the report";
    case Outcome::kInterrupted: return "interrupted";
  }
  return "interrupted";
}

std::vector<ServerResult> query_all(const std::vector<ServerEntry>& entries, const Options& options,
                                    const Deadline& deadline) {
  static const char* const kMissing[] = {"no host", "no port", "no host id"};
  std::vector<ServerResult> results(entries.size());
  Engine engine;
  std::vector<std::optional<std::size_t>> ids(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ServerEntry& entry = entries[i];
    ServerResult& result = results[i];
    result.name = entry.name();
    result.where = one_line(entry.host.value_or("?") + ":" + entry.port.value_or("?"));
    if (!entry.complete()) {
      result.state = std::string("incomplete entry (") + kMissing[entry.tokens_present()] + ")";
      continue;
    }
    ExchangeHandlers handlers;
    if (options.verbose)
      handlers.chunk = [&result](std::string_view chunk) {
        if (result.report.size() < kOutputLimit)
          result.report.append(chunk.substr(0, kOutputLimit - result.report.size()));
      };
    ids[i] = engine.add(target_for(entry, options.port), deadline, std::move(handlers));
  }
  engine.run();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!ids[i]) continue;
    const ExchangeResult& exchange = engine.result(*ids[i]);
    results[i].up = exchange.outcome == Outcome::kEnded;
    results[i].state = state_words(exchange);
    results[i].seconds = exchange.response_seconds;
    results[i].bytes = exchange.bytes;
  }
  return results;
}

State worse(State a, State b) { return a > b ? a : b; }

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  const Clock::time_point start = Clock::now();
  const Options options = parse_options(argc, argv);
  const Deadline deadline = start + std::chrono::seconds(options.seconds);
  const std::vector<ServerEntry> entries = licence_entries(options, deadline);
  const std::vector<ServerResult> results = query_all(entries, options, deadline);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  int up = 0;
  double slowest = 0;
  for (const ServerResult& result : results) {
    if (!result.up) continue;
    ++up;
    slowest = std::max(slowest, result.seconds);
  }
  const int configured = static_cast<int>(results.size());
  State state = configured == 1 ? (up == 1 ? kOk : kCritical)
                                : (up == 3 ? kOk : up == 2 ? kWarning : kCritical);
  State time_state = kOk;
  if (up > 0 && options.critical && options.critical->alerts(slowest)) time_state = kCritical;
  else if (up > 0 && options.warning && options.warning->alerts(slowest)) time_state = kWarning;
  state = worse(state, time_state);

  std::string summary = std::to_string(up) + " of " + std::to_string(configured) +
                        (configured == 1 ? " server up" : " servers up");
  for (const ServerResult& result : results)
    if (!result.up) summary += ", " + result.name + " " + result.where + " " + result.state;
  if (time_state != kOk) summary += ", slowest response " + format_seconds(slowest) + "s";

  const std::string limits = configured == 1 ? "1:;1:" : "3:;2:";
  std::string perfdata = "servers_up=" + std::to_string(up) + ";" + limits + ";0;" +
                         std::to_string(configured);
  for (const ServerResult& result : results)
    // "U": a time that could not be measured, as the guidelines write it.
    perfdata += " time_" + result.name + "=" +
                (result.up ? format_seconds(result.seconds) + "s" : "U") + ";" +
                options.warning_text + ";" + options.critical_text + ";0;" +
                std::to_string(options.seconds);
  perfdata += " time=" + format_seconds(elapsed) + "s;;;0;" + std::to_string(options.seconds);

  const std::string first = std::string("SEATWATCH ") + kStateNames[state] + " - " +
                            one_line(summary) + " | " + perfdata + "\n";
  std::string details;
  for (const ServerResult& result : results) {
    details += result.name + " " + result.where + " " + result.state;
    if (result.up)
      details += ", " + format_seconds(result.seconds) + "s, " + std::to_string(result.bytes) +
                 " bytes";
    details += "\n";
  }
  for (const ServerResult& result : results) {
    if (result.report.empty()) continue;
    details += result.name + " report:\n" + result.report;
    if (result.report.back() != '\n') details += "\n";
  }
  finish(state, first + long_output(details, kOutputLimit - std::min(kOutputLimit, first.size())));
}
