// check_seatwatch: a monitoring plugin that queries every licence server of a
// licence file at once, each within the time limit, and prints one status
// line with performance data, then a line for each server.
//
// The verdict comes from how far each exchange got, never from the text a
// server sends, so no report can change it.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/licence_check.h"
#include "core/program.h"
#include "core/report_rules.h"
#include "formats/plugin_text.h"

namespace {

enum State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// What engines keep of a plugin's output.
constexpr std::size_t kOutputLimit = 8192;
constexpr char kUsage[] =
    "Usage: check_seatwatch [-t seconds] [-p port] [-w range] [-c range] [-e text]... [-v] "
    "[--rules=file] [--report-format=name] -F license_file";
constexpr char kHelp[] =
    "\n\n"
    "Queries the floating licence servers named by a licence file, all at once,\n"
    "and reports their state to a monitoring system.\n\n"
    "  -F, --filename=FILE    the licence file, even when its name looks like licence\n"
    "                         text (or give it as the last argument)\n"
    "  -t, --timeout=SECONDS  time limit for each server and for the run, 1 to 3600 (10)\n"
    "  -p, --port=PORT        connect to this port (1 to 65535, or a service name)\n"
    "                         instead of the licence file's\n"
    "  -w, --warning=RANGE    response time in seconds of the slowest server that is\n"
    "                         up, outside which the result is WARNING\n"
    "  -c, --critical=RANGE   the same for CRITICAL\n"
    "  -e, --expect=TEXT      a server is up only when its report contains TEXT;\n"
    "                         may be given more than once\n"
    "  -v, --verbose          add the servers' reports to the output\n"
    "      --rules=FILE       the report rules (/etc/seatwatch/rules.yml)\n"
    "      --report-format=NAME  read each feature's seats, queue and expiry\n"
    "                         from the licence and a server's report by the\n"
    "                         rules' format NAME, and list them\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n\n"
    "RANGE is as for every monitoring plugin: 10 (0 to 10), 10: (10 or more),\n"
    "~:10 (up to 10), 10:20 (10 to 20), @10:20 (alert inside 10 to 20).\n\n"
    "A server is up when it accepts the connection, takes the request, sends a\n"
    "report and closes the connection cleanly, all within the time limit, and the\n"
    "report contains every -e TEXT.\n"
    "Single-server file: OK when the server is up, CRITICAL otherwise.\n"
    "Three-server file: OK with three servers up, WARNING with two, CRITICAL\n"
    "with fewer. The response-time thresholds can make the result worse.\n"
    "UNKNOWN for a usage error; a licence that is missing, unreadable, too large,\n"
    "empty, not read within the time limit, without a PORT= or without a complete\n"
    "server; or a server that could not be queried for want of local resources.\n";

struct Options {
  int seconds = 10;
  LicenceRequest licence;
  std::optional<Range> warning, critical;
  std::string warning_text, critical_text;
  bool verbose = false;
  std::string rules_file = kDefaultRulesFile;
  const char* report_format = nullptr;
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

// A port number from 1 to 65535 or a known service name; not a sign, a
// blank or hex, which the resolver would take or wrap in its own way.
bool valid_port(const char* text) {
  const auto port = service_port(text);
  return port && *port >= 1 && std::isalnum(static_cast<unsigned char>(*text));
}

Options parse_options(int argc, char** argv) {
  static const option kLong[] = {
      {"filename", required_argument, nullptr, 'F'}, {"timeout", required_argument, nullptr, 't'},
      {"port", required_argument, nullptr, 'p'},     {"warning", required_argument, nullptr, 'w'},
      {"critical", required_argument, nullptr, 'c'}, {"expect", required_argument, nullptr, 'e'},
      {"verbose", no_argument, nullptr, 'v'},        {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {"rules", required_argument, nullptr, 'R'},
      {"report-format", required_argument, nullptr, 'f'}, {nullptr, 0, nullptr, 0}};
  Options options;
  const char* licence = nullptr;
  opterr = 0;  // the status line names a bad option
  int opt;
  while ((opt = getopt_long(argc, argv, ":F:t:p:w:c:e:vhV", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'F':
        licence = optarg;
        options.licence.force_file = true;
        break;
      case 't': {
        const auto seconds = parse_time_limit(optarg);
        if (!seconds)
          usage_error(std::string("invalid time limit '") + optarg + "': must be 1 to 3600 seconds");
        options.seconds = *seconds;
        break;
      }
      case 'p':
        if (!valid_port(optarg))
          usage_error(std::string("invalid port '") + optarg +
                      "': must be 1 to 65535 or a known service name");
        options.licence.port = optarg;
        break;
      case 'w':
      case 'c': {
        const auto range = parse_range(optarg);
        if (!range) usage_error(std::string("invalid range '") + optarg + "'");
        (opt == 'w' ? options.warning : options.critical) = range;
        (opt == 'w' ? options.warning_text : options.critical_text) = optarg;
        break;
      }
      case 'e':
        if (*optarg == '\0') usage_error("an empty -e text");
        options.licence.expect.emplace_back(optarg);
        break;
      case 'v': options.verbose = true; break;
      case 'R': options.rules_file = optarg; break;
      case 'f': options.report_format = optarg; break;
      case 'h': finish(kUnknown, std::string(kUsage) + kHelp);
      case 'V': finish(kUnknown, "check_seatwatch " SEATWATCH_VERSION "\n");
      default: usage_error(option_error(opt, argv));
    }
  }
  if (licence == nullptr && optind < argc) licence = argv[optind++];
  if (licence == nullptr) usage_error("no licence file");
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  options.licence.argument = licence;
  if (options.verbose) options.licence.keep_report = kOutputLimit;
  if (options.report_format != nullptr) options.licence.keep_report = kMaxReportBytes + 1;
  return options;
}

// Where a server is, made safe to print: the host, and the port queried.
std::string where(const ServerCheck& server) {
  return one_line(host_port(server.entry.host.value_or("?"), server.port.empty() ? "?" : server.port));
}

State worse(State a, State b) { return a > b ? a : b; }

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

#if SEATWATCH_PLUGIN_RULES
// The last day a licence is usable, in the machine's time zone.
std::string last_day(std::int64_t expires) {
  const std::time_t day = static_cast<std::time_t>(expires - 1);
  std::tm tm{};
  char text[32];
  if (localtime_r(&day, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d", &tm) == 0)
    return "?";
  return text;
}

// A line for each feature a format read, the report's before the licence's.
std::string features_text(const ReportReading& reading) {
  std::string text;
  if (reading.parsed && !*reading.parsed)
    text += "report not recognised: rule '" + reading.unmatched + "' matched no line\n";
  for (const bool from_licence : {false, true})
    for (const FeatureSeats& f : reading.features) {
      if (f.from_licence != from_licence) continue;
      std::string line = one_line(f.feature) + (f.version ? " " + one_line(*f.version) : "") +
                         (from_licence ? " (licence file):" : ":");
      const auto& used = f.count(Field::kUsed);
      const auto& issued = f.count(Field::kIssued);
      if (used) line += " " + std::to_string(*used) + (issued ? " of " + std::to_string(*issued) : "") + " seats in use";
      else if (issued) line += " " + std::to_string(*issued) + " seats";
      if (const auto& queued = f.count(Field::kQueued)) line += ", " + std::to_string(*queued) + " queued";
      line += f.expires ? ", expires " + last_day(*f.expires) : ", no expiry";
      text += line + "\n";
    }
  return text;
}

#else
// This build leaves the report rules out: their YAML and regular expression
// libraries would cost every run a fifth of its start-up, whether it reads
// a report or not. With --report-format, the build that has them runs
// instead, with the same arguments: beside this one (the build tree), or
// where it is installed, found from this one's folder.
[[noreturn]] void run_with_rules(char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  int error = ENOENT;
  for (const std::string& helper : {folder + "check_seatwatch-rules",
                                    folder + SEATWATCH_HELPER_DIR "/check_seatwatch-rules"}) {
    if (folder.empty()) break;
    execv(helper.c_str(), argv);
    if (errno != ENOENT) error = errno;
  }
  unknown(std::string("cannot run check_seatwatch-rules for --report-format: ") + std::strerror(error));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  const Clock::time_point start = Clock::now();
  const Options options = parse_options(argc, argv);
#if SEATWATCH_PLUGIN_RULES
  std::optional<ReportRules> rules;
  const ReportFormat* format = nullptr;
  if (options.report_format != nullptr) {
    std::string error;
    rules = load_report_rules(options.rules_file, error);
    if (rules) format = rules->find(options.report_format, options.rules_file, error);
    if (format == nullptr) unknown(error);
  }
#else
  if (options.report_format != nullptr) run_with_rules(argv);
#endif
  const Deadline deadline = start + std::chrono::seconds(options.seconds);
  const LicenceCheck check = std::move(check_licences({options.licence}, deadline, true).front());
  if (check.problem != LicenceProblem::kNone) unknown(check.problem_text(options.seconds));
  const std::vector<ServerCheck>& results = check.servers;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const int up = check.servers_up();
  double slowest = 0;
  for (const ServerCheck& result : results)
    if (result.up) slowest = std::max(slowest, result.exchange.response_seconds);
  const int configured = static_cast<int>(results.size());
  State state = check.served() ? (up == configured ? kOk : kWarning) : kCritical;
  State time_state = kOk;
  if (up > 0 && options.critical && options.critical->alerts(slowest)) time_state = kCritical;
  else if (up > 0 && options.warning && options.warning->alerts(slowest)) time_state = kWarning;
  state = worse(state, time_state);
  if (std::any_of(results.begin(), results.end(), [](const ServerCheck& s) { return s.local_failure(); })) state = kUnknown;

  std::string summary = std::to_string(up) + " of " + std::to_string(configured) +
                        (configured == 1 ? " server up" : " servers up");
  for (const ServerCheck& result : results)
    if (!result.up)
      summary += ", " + result.entry.name() + " " + where(result) + " " + result.state_text();
  if (time_state != kOk) summary += ", slowest response " + format_seconds(slowest) + "s";

  const std::string limits = configured == 1 ? "1:;1:" : "3:;2:";
  std::string perfdata = "servers_up=" + std::to_string(up) + ";" + limits + ";0;" +
                         std::to_string(configured);
  for (const ServerCheck& result : results)
    // "U": a time that could not be measured, as the guidelines write it.
    perfdata += " time_" + result.entry.name() + "=" +
                (result.up ? format_seconds(result.exchange.response_seconds) + "s" : "U") + ";" +
                options.warning_text + ";" + options.critical_text + ";0;" +
                std::to_string(options.seconds);
  perfdata += " time=" + format_seconds(elapsed) + "s;;;0;" + std::to_string(options.seconds);

  const std::string first = std::string("SEATWATCH ") + kStateNames[state] + " - " +
                            one_line(summary) + " | " + perfdata + "\n";
  std::string details;
  for (const ServerCheck& result : results) {
    details += result.entry.name() + " " + where(result) + " " + result.state_text();
    if (result.up)
      details += ", " + format_seconds(result.exchange.response_seconds) + "s, " +
                 std::to_string(result.exchange.bytes) + " bytes";
    details += "\n";
  }
#if SEATWATCH_PLUGIN_RULES
  if (format != nullptr) details += features_text(read_licence_reports(*format, check));
#endif
  for (const ServerCheck& result : results) {
    if (result.report.empty() || !options.verbose) continue;
    const std::string report = result.report.substr(0, kOutputLimit);
    details += result.entry.name() + " report:\n" + report;
    if (report.back() != '\n') details += "\n";
  }
  finish(state, first + long_output(details, kOutputLimit - std::min(kOutputLimit, first.size())));
}
