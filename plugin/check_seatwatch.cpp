// check_seatwatch: a monitoring plugin that queries every licence server of a
// licence file at once, each within the time limit, and prints one status
// line with performance data, then a line for each server.
//
// The servers' verdict comes from how far each exchange got, never from the
// text a server sends. With a report format, each feature's seats and
// expiry, as the admin's rules read them, add verdicts of their own.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/licence_check.h"
#if SEATWATCH_PLUGIN_RULES
#include "plugin/log_denials.h"
#include "rules/licence_config.h"
#endif
#include "core/program.h"
#include "rules/report_rules.h"
#include "formats/check_json.h"
#include "formats/feature_text.h"
#include "formats/http_client.h"
#include "formats/plugin_text.h"

namespace {

enum State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// What engines keep of a plugin's output.
constexpr std::size_t kOutputLimit = 8192;
constexpr char kUsage[] =
    "Usage: check_seatwatch [-t seconds] [-p port] [-w range] [-c range] [-e text]... [-v] "
    "[--rules=file] [--report-format=name [--seats-warning=threshold] "
    "[--seats-critical=threshold] [--queued-warning=range] [--queued-critical=range] "
    "[--expiry-warning=days] "
    "[--expiry-critical=days] [--feature=name]...] [--log=file --log-format=name "
    "[--denials-warning=range] [--denials-critical=range] [--state-dir=folder]] (-F license_file or "
    "--config.file=file --licence=name, or --exporter=url --licence=name [--exporter.max-age=seconds] "
    "[--exporter.ca-file=file] [--exporter.cert-file=file --exporter.key-file=file] "
    "[--exporter.user=name --exporter.password-file=file], or --log alone)";
constexpr char kHelp[] =
    "\n\n"
    "Queries the floating licence servers named by a licence file, all at once,\n"
    "and reports their state to a monitoring system.\n\n"
    "  -F, --filename=FILE    the licence file, even when its name looks like licence\n"
    "                         text (or give it as the last argument)\n"
    "      --config.file=FILE --licence=NAME  the licence NAME of the exporter's\n"
    "                         configuration file instead: a licence file or a\n"
    "                         vendor's status command, with its own texts and\n"
    "                         format\n"
    "      --exporter=URL --licence=NAME  the licence NAME as seatwatch-exporter at\n"
    "                         URL last queried it, no older than --exporter.max-age,\n"
    "                         else as it queries it now: judged as the plugin judges\n"
    "                         its own queries, by the exporter's format, so that\n"
    "                         the servers are asked once for every program\n"
    "      --exporter.max-age=SECONDS  the oldest query taken (60); a licence the\n"
    "                         exporter queries at an interval is taken as it stands\n"
    "      --exporter.ca-file=FILE  certificates to trust for an https URL\n"
    "      --exporter.cert-file=FILE --exporter.key-file=FILE  a client certificate\n"
    "      --exporter.user=NAME --exporter.password-file=FILE  its login\n"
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
    "                         rules' format NAME, list them and judge them:\n"
    "      --seats-warning=THRESHOLD   WARNING when a feature's seats in use\n"
    "                         reach THRESHOLD: a percentage of the seats usable\n"
    "                         (issued, less those that have ended), or a RANGE\n"
    "                         of free seats outside which it alerts (2: is fewer\n"
    "                         than 2 seats free); ~: never (90%)\n"
    "      --seats-critical=THRESHOLD  the same for CRITICAL (100% or 1:, say;\n"
    "                         none)\n"
    "      --queued-warning=RANGE  WARNING when a feature's queued requests are\n"
    "                         outside RANGE: 0 (0 to 0) warns when anyone waits,\n"
    "                         5 with more than 5 waiting (none)\n"
    "      --queued-critical=RANGE  the same for CRITICAL; 0: never (0: CRITICAL\n"
    "                         when anyone waits)\n"
    "      --expiry-warning=DAYS  WARNING when a feature expires in fewer than\n"
    "                         DAYS days (30)\n"
    "      --expiry-critical=DAYS  CRITICAL likewise (7); an expired feature is\n"
    "                         CRITICAL, a permanent one never alerts\n"
    "      --feature=NAME     judge only this feature's seats and expiry; may be\n"
    "                         given more than once (all features)\n"
    "      --log=FILE --log-format=NAME  count the requests the licence server's log\n"
    "                         FILE refused since the last check, read by the rules'\n"
    "                         log format NAME (the first check follows it from its\n"
    "                         end); with no licence, the log alone is judged:\n"
    "      --denials-warning=RANGE   WARNING when those refusals are outside RANGE:\n"
    "                         0 warns at any (none)\n"
    "      --denials-critical=RANGE  the same for CRITICAL (none)\n"
    "      --state-dir=FOLDER where the log's place is kept between checks, a file\n"
    "                         per licence and log; the plugin's user must be able\n"
    "                         to write there (/var/lib/seatwatch)\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n\n"
    "RANGE is as for every monitoring plugin: 10 (0 to 10), 10: (10 or more),\n"
    "~:10 (up to 10), 10:20 (10 to 20), @10:20 (alert inside 10 to 20).\n\n"
    "A server is up when it accepts the connection, takes the request, sends a\n"
    "report and closes the connection cleanly, all within the time limit, and the\n"
    "report contains every -e TEXT.\n"
    "Single-server file: OK when the server is up, CRITICAL otherwise.\n"
    "Three-server file: OK with three servers up, WARNING with two, CRITICAL\n"
    "with fewer. The response-time thresholds can make the result worse, and so\n"
    "can each feature's seats and expiry. With a format, UNKNOWN when a served\n"
    "licence's report does not match the format's required rules.\n"
    "UNKNOWN for a usage error; an exporter that cannot be asked or does not\n"
    "know the licence; a licence that is missing, unreadable, too large,\n"
    "empty, not read within the time limit, without a PORT= or without a complete\n"
    "server; or a server that could not be queried for want of local resources.\n";

// Seats in use that alert: a share of those issued reached, or a number of
// free seats outside a range.
struct SeatThreshold {
  std::optional<double> percent;
  Range free;

  bool alerts(std::uint64_t used, std::uint64_t issued) const {
    if (percent) return static_cast<double>(used) * 100 >= *percent * static_cast<double>(issued);
    return free.alerts(static_cast<double>(issued) - static_cast<double>(used));
  }
};

std::optional<SeatThreshold> parse_seat_threshold(const std::string& text) {
  SeatThreshold threshold;
  if (!text.empty() && text.back() == '%') {
    char* end = nullptr;
    const std::string digits = text.substr(0, text.size() - 1);
    const double percent = std::strtod(digits.c_str(), &end);
    if (digits.empty() || *end != '\0' || !(percent >= 0 && percent <= 100)) return std::nullopt;
    threshold.percent = percent;
    return threshold;
  }
  const auto range = parse_range(text);
  if (!range) return std::nullopt;
  threshold.free = *range;
  return threshold;
}

std::optional<int> parse_days(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long days = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || days < 0 || days > 36500) return std::nullopt;
  return static_cast<int>(days);
}

struct Options {
  int seconds = 10;
  LicenceRequest licence;
  std::optional<Range> warning, critical;
  std::string warning_text, critical_text;
  bool verbose = false;
  std::string rules_file = kDefaultRulesFile;
  const char* report_format = nullptr;
  const char* config_file = nullptr;
  const char* licence_name = nullptr;  // in config_file
  std::optional<SeatThreshold> seats_warning, seats_critical;
  std::optional<Range> queued_warning, queued_critical;
  ExpiryDays expiry;
  std::vector<std::string> features;  // none: every feature
  const char* log_file = nullptr;
  const char* log_format = nullptr;
  const ReportFormat* log_reading = nullptr;  // the configuration's, when it names the log
  std::optional<Range> denials_warning, denials_critical;
  std::string denials_warning_text, denials_critical_text;
  std::string state_dir = "/var/lib/seatwatch";
  const char* exporter_url = nullptr;
  HttpOptions exporter;
  const char* exporter_password_file = nullptr;
  double exporter_max_age = 60;
};

// Prints everything, then ends the process with `state`; a failure to write
// is UNKNOWN. Once the output is out, nothing is torn down: a reader left
// waiting on a stalled mount may still be running, and the teardown costs
// a run more than its work. The sanitizers' checks need the usual exit.
[[noreturn]] void finish(State state, const std::string& output) {
  if (!write_all(STDOUT_FILENO, output)) {
    std::fputs("check_seatwatch: error writing to standard output\n", stderr);
    state = kUnknown;
  }
#ifdef SEATWATCH_SANITIZED
  std::exit(state);
#else
  _exit(state);
#endif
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
  enum {
    kLog = 1000, kLogFormat, kDenialsWarning, kDenialsCritical, kStateDir, kExporter, kExporterMaxAge,
    kExporterCa, kExporterCert, kExporterKey, kExporterUser, kExporterPassword
  };
  static const option kLong[] = {
      {"filename", required_argument, nullptr, 'F'}, {"timeout", required_argument, nullptr, 't'},
      {"port", required_argument, nullptr, 'p'},     {"warning", required_argument, nullptr, 'w'},
      {"critical", required_argument, nullptr, 'c'}, {"expect", required_argument, nullptr, 'e'},
      {"verbose", no_argument, nullptr, 'v'},        {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {"rules", required_argument, nullptr, 'R'},
      {"report-format", required_argument, nullptr, 'f'},
      {"seats-warning", required_argument, nullptr, 'S'},
      {"seats-critical", required_argument, nullptr, 's'},
      {"queued-warning", required_argument, nullptr, 'q'},
      {"queued-critical", required_argument, nullptr, 'Q'},
      {"expiry-warning", required_argument, nullptr, 'X'},
      {"expiry-critical", required_argument, nullptr, 'x'},
      {"feature", required_argument, nullptr, 'n'},
      {"config.file", required_argument, nullptr, 'C'},
      {"licence", required_argument, nullptr, 'L'},
      {"log", required_argument, nullptr, kLog},
      {"log-format", required_argument, nullptr, kLogFormat},
      {"denials-warning", required_argument, nullptr, kDenialsWarning},
      {"denials-critical", required_argument, nullptr, kDenialsCritical},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"exporter", required_argument, nullptr, kExporter},
      {"exporter.max-age", required_argument, nullptr, kExporterMaxAge},
      {"exporter.ca-file", required_argument, nullptr, kExporterCa},
      {"exporter.cert-file", required_argument, nullptr, kExporterCert},
      {"exporter.key-file", required_argument, nullptr, kExporterKey},
      {"exporter.user", required_argument, nullptr, kExporterUser},
      {"exporter.password-file", required_argument, nullptr, kExporterPassword},
      {nullptr, 0, nullptr, 0}};
  bool judges_features = false;
  bool exporter_options = false;  // any --exporter.* option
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
      case 'S':
      case 's': {
        const auto threshold = parse_seat_threshold(optarg);
        if (!threshold)
          usage_error(std::string("invalid seat threshold '") + optarg +
                      "': must be a percentage (90%) or a range of free seats (2:)");
        (opt == 'S' ? options.seats_warning : options.seats_critical) = threshold;
        judges_features = true;
        break;
      }
      case 'q':
      case 'Q': {
        auto& range = opt == 'q' ? options.queued_warning : options.queued_critical;
        range = parse_range(optarg);
        if (!range) usage_error(std::string("invalid range '") + optarg + "'");
        judges_features = true;
        break;
      }
      case 'X':
      case 'x': {
        const auto days = parse_days(optarg);
        if (!days)
          usage_error(std::string("invalid number of days '") + optarg + "': must be 0 to 36500");
        (opt == 'X' ? options.expiry.warning : options.expiry.critical) = *days;
        judges_features = true;
        break;
      }
      case 'n':
        options.features.emplace_back(optarg);
        judges_features = true;
        break;
      case kLog: options.log_file = optarg; break;
      case kLogFormat: options.log_format = optarg; break;
      case kDenialsWarning:
      case kDenialsCritical: {
        const auto range = parse_range(optarg);
        if (!range) usage_error(std::string("invalid range '") + optarg + "'");
        (opt == kDenialsWarning ? options.denials_warning : options.denials_critical) = range;
        (opt == kDenialsWarning ? options.denials_warning_text : options.denials_critical_text) = optarg;
        break;
      }
      case kStateDir:
        if (*optarg == '\0') usage_error("an empty --state-dir");
        options.state_dir = optarg;
        break;
      case kExporter:
        if (std::strncmp(optarg, "http://", 7) != 0 && std::strncmp(optarg, "https://", 8) != 0)
          usage_error(std::string("the exporter's URL '") + optarg + "' must start with http:// or https://");
        options.exporter_url = optarg;
        break;
      case kExporterMaxAge: {
        exporter_options = true;
        char* end = nullptr;
        options.exporter_max_age = std::strtod(optarg, &end);
        if (*optarg == '\0' || *end != '\0' || !(options.exporter_max_age >= 0 && options.exporter_max_age <= 86400))
          usage_error(std::string("invalid --exporter.max-age '") + optarg + "': must be 0 to 86400 seconds");
        break;
      }
      case kExporterCa:
      case kExporterCert:
      case kExporterKey:
      case kExporterUser:
        exporter_options = true;
        (opt == kExporterCa     ? options.exporter.ca_file
         : opt == kExporterCert ? options.exporter.cert_file
         : opt == kExporterKey  ? options.exporter.key_file
                                : options.exporter.user) = optarg;
        break;
      case kExporterPassword:
        exporter_options = true;
        options.exporter_password_file = optarg;
        break;
      case 'C': options.config_file = optarg; break;
      case 'L': options.licence_name = optarg; break;
      case 'h': finish(kUnknown, std::string(kUsage) + kHelp);
      case 'V': finish(kUnknown, "check_seatwatch " SEATWATCH_VERSION "\n");
      default: usage_error(option_error(opt, argv));
    }
  }
  if (options.exporter_url != nullptr) {
    // The exporter's configuration says where the licence is, how it is
    // queried and read: nothing here may say otherwise.
    if (options.licence_name == nullptr) usage_error("--exporter needs --licence");
    if (options.config_file != nullptr || licence != nullptr || optind < argc || options.licence.port ||
        !options.licence.expect.empty() || options.report_format != nullptr || options.log_file != nullptr)
      usage_error("--exporter takes the licence, its servers and its format from the exporter: "
                  "no licence file, --config.file, -p, -e, --report-format or --log beside it");
    if (options.exporter.user.empty() != (options.exporter_password_file == nullptr))
      usage_error("--exporter.user and --exporter.password-file go together");
    if (options.exporter.cert_file.empty() != options.exporter.key_file.empty())
      usage_error("--exporter.cert-file and --exporter.key-file go together");
    licence = options.licence_name;
  } else if (exporter_options) {
    usage_error("the --exporter.* options need --exporter");
  } else if ((options.config_file == nullptr) != (options.licence_name == nullptr)) {
    usage_error("--config.file and --licence go together");
  }
  if (options.config_file != nullptr && (licence != nullptr || optind < argc))
    usage_error("a licence file and --config.file exclude each other");
  if (options.config_file != nullptr) licence = options.licence_name;
  if (licence == nullptr && optind < argc) licence = argv[optind++];
  if ((options.log_file == nullptr) != (options.log_format == nullptr)) usage_error("--log and --log-format go together");
  // A configured licence may name its own log.
  if (options.log_file == nullptr && options.config_file == nullptr &&
      (options.denials_warning || options.denials_critical))
    usage_error("the denials options need --log");
  if (licence == nullptr && options.log_file == nullptr) usage_error("no licence file");
  if (licence == nullptr && (judges_features || options.report_format != nullptr))
    usage_error("the seat, queue, expiry and feature options need a licence");
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  // The configuration's licence may name its own format.
  if (judges_features && options.report_format == nullptr && options.config_file == nullptr &&
      options.exporter_url == nullptr)
    usage_error("the seat, queue, expiry and feature options need --report-format");
  if (licence != nullptr) options.licence.argument = licence;
  if (options.verbose) options.licence.keep_report = kOutputLimit;
  if (options.report_format != nullptr) options.licence.keep_report = kMaxReportBytes + 1;
  return options;
}

State worse(State a, State b) { return a > b ? a : b; }

// Seconds rounded to the microsecond, written as "%.6f" would, without the
// printf machinery: touching it costs a run more than the formatting does.
std::string format_seconds(double seconds) {
  const double scaled = (seconds > 0 ? seconds : 0.0) * 1e6;
  auto micros = static_cast<unsigned long long>(scaled);
  if (scaled - static_cast<double>(micros) >= 0.5) ++micros;
  const std::string fraction = std::to_string(micros % 1000000);
  return std::to_string(micros / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

// This run's own query of the servers, as the verdict takes it; a licence
// that could not be queried is UNKNOWN.
HandedCheck own_query(const LicenceCheck& check, int seconds) {
  if (check.problem != LicenceProblem::kNone) unknown(check.problem_text(seconds));
  HandedCheck handed;
  handed.command = check.is_command();
  handed.servers = server_verdicts(check);
  return handed;
}

// Something the first line names, and how bad it is.
struct Finding {
  State state;
  std::string text;
};

#if SEATWATCH_PLUGIN_RULES
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// A seat threshold as the range of seats in use that it allows, for the
// performance data, whose thresholds are ranges of the value given.
std::string used_range(const std::optional<SeatThreshold>& threshold, std::uint64_t issued) {
  if (!threshold) return "";
  const auto seats = static_cast<double>(issued);
  if (threshold->percent) {
    const double first = std::ceil(*threshold->percent * seats / 100);  // the first that alerts
    return first >= 1 ? number(first - 1) : "@0:";
  }
  // Free seats from a to b are seats in use from issued - b to issued - a.
  const Range& free = threshold->free;
  const std::string at = free.inside ? "@" : "";
  const std::string end = free.from_minus_infinity ? "" : number(seats - free.start);
  if (free.to_infinity && !end.empty()) return at + end;  // never fewer than 0 in use
  return at + (free.to_infinity ? "~" : number(seats - free.end)) + ":" + end;
}

// A feature as the output names it: with its version when the reading has
// it under another version too.
std::string feature_name(const FeatureSeats& feature, const ReportReading& reading) {
  for (const FeatureSeats& other : reading.features)
    if (feature.version && other.feature == feature.feature && other.version != feature.version)
      return feature.feature + " " + *feature.version;
  return feature.feature;
}

// The verdicts on each feature's seats and expiry, their performance data,
// and a line for each feature (the report's before the licence's).
struct FeatureVerdicts {
  std::vector<Finding> findings;
  std::string perfdata;
  std::string details;
};

// `format`: the format's name; `command`: a command licence, which is
// down when its report is not recognised, and says so.
FeatureVerdicts judge_features(const Options& options, const ReportReading& reading,
                               const std::string& format, bool command, std::time_t now) {
  FeatureVerdicts out;
  // Partial seats are no verdict: what was not read may be the worst.
  if (reading.cut_short)
    out.findings.push_back({kUnknown, "report rules took longer than " + std::to_string(options.seconds) + " s"});
  if (reading.parsed && !*reading.parsed && !command)
    out.findings.push_back({kUnknown, "report not recognised by format '" + format +
                                          "': rule '" + reading.unmatched +
                                          "' matched no line"});
  const auto& wanted = options.features;
  const auto judged = [&](const FeatureSeats& f) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), f.feature) != wanted.end();
  };
  if (reading.parsed && *reading.parsed)
    for (const std::string& name : wanted)
      if (std::none_of(reading.features.begin(), reading.features.end(),
                       [&](const FeatureSeats& f) { return f.feature == name; }))
        out.findings.push_back({kUnknown, "no feature '" + name + "' in the report or the licence"});
  // Unless told otherwise, the bands the status page and the shipped
  // alerts use: nearly all in use warns, anyone waiting is critical.
  const std::optional<SeatThreshold> seats_warning =
      options.seats_warning ? options.seats_warning : SeatThreshold{kSeatsWarningPercent, {}};
  const std::optional<SeatThreshold>& seats_critical = options.seats_critical;
  const Range queued_critical = options.queued_critical.value_or(Range{});
  const SeatsUsable usable_seats(reading, now);
  std::vector<std::pair<std::string, std::int64_t>> days;  // each name's fewest days left
  for (const bool from_licence : {false, true})
    for (const FeatureSeats& f : reading.features) {
      if (f.from_licence != from_licence) continue;
      const std::string name = feature_name(f, reading);
      std::string line = one_line(f.feature) + (f.version ? " " + one_line(*f.version) : "") +
                         (from_licence ? " (licence file)" : "") + ":";
      const auto usable = usable_seats.of(f);
      const std::string seats = seats_words(f, usable);
      const std::string details = expiry_details(f, now);
      line += seats.empty() ? "" : " " + seats;
      line += (seats.empty() ? " " : ", ") + (details.empty() ? std::string("no expiry") : details);
      out.details += line + "\n";
      if (!judged(f)) continue;
      const auto& used = f.count(Field::kUsed);
      const auto& queued = f.count(Field::kQueued);
      State state = kOk;
      if (used && usable) {
        if (seats_critical && seats_critical->alerts(*used, *usable)) state = kCritical;
        else if (seats_warning && seats_warning->alerts(*used, *usable)) state = kWarning;
      }
      if (queued && queued_critical.alerts(static_cast<double>(*queued)))
        state = kCritical;
      else if (queued && options.queued_warning && options.queued_warning->alerts(static_cast<double>(*queued)))
        state = worse(state, kWarning);
      if (state != kOk) out.findings.push_back({state, one_line(name) + ": " + seats});
      if (used && !from_licence)
        out.perfdata += " " + perf_label(name) + "=" + std::to_string(*used) + ";" +
                        (usable ? used_range(seats_warning, *usable) + ";" +
                                      used_range(seats_critical, *usable) + ";0;" +
                                      std::to_string(*usable)
                                : ";;0;");
      if (queued && !from_licence)
        out.perfdata += " " + perf_label(name + " queued") + "=" + std::to_string(*queued);
      // Licence file and report may each say it: one finding.
      const auto find = [&](State state, const std::string& text) {
        if (state != kOk &&
            std::none_of(out.findings.begin(), out.findings.end(), [&](const Finding& x) { return x.text == text; }))
          out.findings.push_back({state, text});
      };
      // Seats that end while others remain leave the feature usable.
      for (const EndingSeats& ending : seats_ending(f, now, options.expiry))
        find(ending.warning ? kWarning : kOk, one_line(name) + " " + ending.words);
      const auto last = last_expiry(f);
      if (!last) continue;
      const std::int64_t left = days_left(*last, now);
      const ExpiryLevel level = expiry_level(f, now, options.expiry);
      find(level == ExpiryLevel::kFar       ? kOk
           : level == ExpiryLevel::kWarning ? kWarning
                                            : kCritical,
           one_line(name) + " " + expiry_words(f, now));
      const auto seen = std::find_if(days.begin(), days.end(), [&](const auto& d) { return d.first == name; });
      if (seen == days.end()) days.emplace_back(name, left);
      else seen->second = std::min(seen->second, left);
    }
  for (const auto& [name, left] : days)
    out.perfdata += " " + perf_label(name + " days") + "=" + std::to_string(left) + ";" +
                    std::to_string(options.expiry.warning) + ":;" +
                    std::to_string(options.expiry.critical) + ":";
  return out;
}

// The licence --licence names in --config.file, as the request to check,
// and its format, if it names one; a file that cannot be used, or a name
// it does not hold, is UNKNOWN. `config` keeps the format alive.
const ReportFormat* configured_licence(Options& options, std::optional<LicenceConfig>& config) {
  std::string error;
  config = load_licence_config(options.config_file, error, options.rules_file);
  if (!config) unknown(error);
  const WatchedLicence* licence = config->find(options.licence_name);
  if (licence == nullptr)
    unknown("no licence '" + std::string(options.licence_name) + "' in " + options.config_file);
  // Seen only through its log: that is what is judged, unless --log names
  // another.
  if (licence->log_only() && options.log_file == nullptr) {
    options.log_file = licence->log.c_str();
    options.log_format = licence->log_format.c_str();
    options.log_reading = licence->log_reading.get();
  }
  if (options.log_file == nullptr && (options.denials_warning || options.denials_critical))
    unknown("the denials options need --log: licence '" + std::string(options.licence_name) + "' is not watched only through its log");
  // -p and -e, given beside the file's, add to what it says.
  LicenceRequest request = licence_request(*licence);
  if (options.licence.port) request.port = options.licence.port;
  request.expect.insert(request.expect.end(), options.licence.expect.begin(), options.licence.expect.end());
  request.keep_report = licence->report_format ? kMaxReportBytes + 1 : options.licence.keep_report;
  options.licence = std::move(request);
  return licence->report_format.get();
}

// The most of a log one check reads: the rest waits for the next.
constexpr std::uint64_t kLogBytesPerCheck = std::uint64_t{16} << 20;

// The refusals the log records since the last check, judged, with their
// performance data and a line a feature for the long output.
Finding judge_log(const Options& options, std::string& perfdata, std::string& details) {
  std::string error;
  std::optional<ReportRules> rules;
  const ReportFormat* format = options.log_reading;
  if (format == nullptr && (rules = load_report_rules(options.rules_file, error)))
    format = rules->find(options.log_format, options.rules_file, error, true);
  if (format == nullptr) return {kUnknown, one_line(error)};
  const std::string licence = options.licence_name != nullptr ? options.licence_name : options.licence.argument;
  const LogDenials counted =
      count_log_denials(*format, options.log_file, licence, options.state_dir, kLogBytesPerCheck);
  if (!counted.read) return {kUnknown, one_line(counted.error)};
  const auto n = static_cast<double>(counted.denials);
  State state = kOk;
  if (options.denials_critical && options.denials_critical->alerts(n)) state = kCritical;
  else if (options.denials_warning && options.denials_warning->alerts(n)) state = kWarning;
  std::string text = counted.first ? "log followed from now on"
                     : counted.denials == 0
                         ? "no denials since the last check"
                         : std::to_string(counted.denials) + (counted.denials == 1 ? " denial" : " denials") +
                               " since the last check:";
  std::string features;
  for (const auto& [feature, refused] : counted.features) {
    std::string users;
    for (const auto& [user, times] : refused.second)
      users += (users.empty() ? "" : ", ") + user + (times > 1 ? " " + std::to_string(times) : "");
    features += std::string(features.empty() ? " " : ", ") + feature + " " + std::to_string(refused.first) +
                (users.empty() ? "" : " (" + users + ")");
    details += "log: " + feature + " denied " + std::to_string(refused.first) + (refused.first == 1 ? " time" : " times") +
               (users.empty() ? "" : " (" + users + ")") + "\n";
  }
  text += features;
  if (counted.behind > 0) text += ", " + std::to_string(counted.behind) + " bytes of the log left for the next check";
  perfdata += " denials=" + std::to_string(counted.denials) + ";" + options.denials_warning_text + ";" +
              options.denials_critical_text + ";0;";
  return {state, one_line(text)};
}

// Whether a feature verdict was asked for, which needs a format.
bool asks_feature_verdicts(const Options& options) {
  return options.seats_warning || options.seats_critical || options.queued_warning || options.queued_critical ||
         !options.features.empty();
}

#if SEATWATCH_PLUGIN_EXPORTER
// The licence's check as the exporter holds it, or queries it now for
// us; UNKNOWN, in words, when it cannot be had.
HandedCheck ask_exporter(const Options& options, const Deadline& deadline) {
  HttpOptions http = options.exporter;
  // A check's answer: a few servers' reports, kept as far as the exporter
  // shows them, and their features.
  http.max_answer_bytes = std::size_t{4} << 20;
  std::string error;
  if (options.exporter_password_file != nullptr &&
      !read_secret(options.exporter_password_file, http.password, error))
    unknown(error);
  HttpClient client(http, "check_seatwatch/" SEATWATCH_VERSION);
  std::string url = api_url(options.exporter_url, "/check");
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "licence=" + client.escaped(options.licence_name) + "&max_age=" + number(options.exporter_max_age);
  // The exporter takes a scrape's time limit, less its offset, for a
  // query it makes for us.
  const HttpAnswer answer =
      client.ask(url, nullptr, deadline, {"X-Prometheus-Scrape-Timeout-Seconds: " + std::to_string(options.seconds)});
  const std::string exporter = "the exporter " + shown_url(options.exporter_url);
  if (!answer.error.empty()) unknown(exporter + ": " + answer.error);
  const std::string& body = client.body();
  const std::string said = one_line(body.substr(0, std::min(body.find('\n'), std::size_t{200})));
  if (answer.status == 404) unknown(exporter + " does not know licence '" + options.licence_name + "'");
  if (answer.status == 401 || answer.status == 403)
    unknown(exporter + " refused the login (HTTP " + std::to_string(answer.status) + ")");
  if (answer.status != 200) unknown(exporter + " answered HTTP " + std::to_string(answer.status) + ": " + said);
  auto handed = parse_check_json(body, error);
  if (!handed) unknown(exporter + " answered with " + error);
  if (!handed->problem.empty()) unknown(handed->problem);
  return std::move(*handed);
}

#endif

#else
// This build leaves the report rules out: their YAML and regular expression
// libraries would cost every run a fifth of its start-up, whether it reads
// a report or not. With --report-format, the build that has them runs
// instead, with the same arguments (with --exporter, the one that also has
// the HTTP client): beside this one (the build tree), or
// where it is installed, found from this one's folder. It runs as a child,
// so that whatever it does (hangs, crashes, prints nothing) the verdict
// still comes within the time limit, and says why.
[[noreturn]] void run_with_rules(char** argv, int seconds, Clock::time_point start, const std::string& option,
                                 const std::string& name = "check_seatwatch-rules") {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  int error = ENOENT;
  for (const std::string& helper : {folder + name, folder + SEATWATCH_HELPER_DIR "/" + name}) {
    if (folder.empty()) break;
    char* real = realpath(helper.c_str(), nullptr);
    if (real == nullptr) {
      if (errno != ENOENT) error = errno;
      continue;
    }
    const bool itself = path == real;
    std::free(real);
    // Run, it would run itself again, for ever.
    if (itself) unknown("cannot run " + helper + " for " + option + ": it is check_seatwatch itself");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    error = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (error != 0) {
      close(out[0]);
      continue;
    }
    // Its own limit, and a second for it to start, read what came at the
    // last moment (kReadingGrace) and print, on a loaded machine too.
    const Deadline deadline = start + std::chrono::seconds(seconds + 1);
    std::string output;
    bool timed_out = false;
    for (;;) {
      pollfd readable{out[0], POLLIN, 0};
      const int ready = poll(&readable, 1, ms_left(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timed_out = true;
        break;
      }
      char buf[4096];
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // An engine keeps no more than this: past it, the helper is cut off.
      if (output.size() < kOutputLimit) output.append(buf, static_cast<std::size_t>(got));
    }
    close(out[0]);
    // A helper that closed its output may still run: its end is waited
    // for no longer than the limit either.
    int status = 0;
    while (!timed_out) {
      const pid_t ended = waitpid(pid, &status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) break;
      timed_out = passed(deadline);
      if (!timed_out) usleep(10000);
    }
    if (timed_out) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      unknown(name + " gave no verdict within " + std::to_string(seconds) + " s");
    }
    if (WIFSIGNALED(status))
      unknown(name + " was killed by SIG" + sigabbrev_np(WTERMSIG(status)));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kUnknown;
    if (code > kUnknown) unknown(name + " exited " + std::to_string(code));
    if (output.empty()) unknown(name + " exited " + std::to_string(code) + " with no output");
    finish(static_cast<State>(code), output);
  }
  unknown("cannot run " + name + " for " + option + ": " + std::strerror(error));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  const Clock::time_point start = Clock::now();
  Options options = parse_options(argc, argv);
  const Deadline deadline = start + std::chrono::seconds(options.seconds);
  // What is judged: this run's own query of the servers, or the
  // exporter's, handed over.
  HandedCheck handed;
#if SEATWATCH_PLUGIN_RULES
  std::optional<ReportRules> rules;
  std::optional<LicenceConfig> config;
  const ReportFormat* format = nullptr;
  if (options.config_file != nullptr) format = configured_licence(options, config);
  if (format == nullptr && options.report_format != nullptr) {
    std::string error;
    rules = load_report_rules(options.rules_file, error);
    if (rules) format = rules->find(options.report_format, options.rules_file, error);
    if (format == nullptr) unknown(error);
  }
  if (format == nullptr && options.config_file != nullptr && asks_feature_verdicts(options))
    unknown("the seat, queue, expiry and feature options need a format: licence '" +
            std::string(options.licence_name) + "' names none");
  // A log alone: its refusals are the verdict.
  std::optional<Finding> log_finding;
  std::string log_perfdata, log_details;
  if (options.log_file != nullptr) log_finding = judge_log(options, log_perfdata, log_details);
  if (options.log_file != nullptr && options.licence.argument.empty()) {
    const std::string first =
        std::string("SEATWATCH ") + kStateNames[log_finding->state] + " - " + log_finding->text +
        (log_perfdata.empty() ? "" : " |" + log_perfdata) + "\n";
    finish(log_finding->state, first + long_output(log_details, kOutputLimit - std::min(kOutputLimit, first.size())));
  }
  if (options.exporter_url != nullptr) {
#if SEATWATCH_PLUGIN_EXPORTER
    handed = ask_exporter(options, deadline);
#else
    unknown("check_seatwatch-rules does not ask an exporter: check_seatwatch runs check_seatwatch-exporter for it");
#endif
  } else {
    LicenceCheck check = std::move(check_licences({options.licence}, deadline, true).front());
    // Read before the verdict: a command licence whose report its format
    // does not recognise is down.
    std::optional<ReportReading> reading;
    if (format != nullptr && check.problem == LicenceProblem::kNone) {
      reading = read_licence_reports(*format, check, *deadline + kReadingGrace);
      note_command_reading(check, format->name, reading->parsed);
    }
    handed = own_query(check, options.seconds);
    handed.reading = std::move(reading);
    if (format != nullptr) handed.format = format->name;
  }
  if (options.exporter_url != nullptr && !handed.reading && asks_feature_verdicts(options))
    unknown("the seat, queue, expiry and feature options need a format: licence '" +
            std::string(options.licence_name) + "' has none in the exporter's configuration");
#else
  if (options.log_file != nullptr) run_with_rules(argv, options.seconds, start, "--log");
  if (options.config_file != nullptr) run_with_rules(argv, options.seconds, start, "--config.file");
  if (options.report_format != nullptr) run_with_rules(argv, options.seconds, start, "--report-format");
  if (options.exporter_url != nullptr)
    run_with_rules(argv, options.seconds, start, "--exporter", "check_seatwatch-exporter");
  handed = own_query(check_licences({options.licence}, deadline, true).front(), options.seconds);
#endif
  const std::vector<ServerVerdict>& results = handed.servers;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const auto up = static_cast<int>(
      std::count_if(results.begin(), results.end(), [](const ServerVerdict& s) { return s.up; }));
  double slowest = 0;
  for (const ServerVerdict& result : results)
    if (result.up) slowest = std::max(slowest, result.response_seconds);
  const int configured = static_cast<int>(results.size());
  const bool served = up >= servers_needed(results.size());
  State state = served ? (up == configured ? kOk : kWarning) : kCritical;
  State time_state = kOk;
  if (up > 0 && options.critical && options.critical->alerts(slowest)) time_state = kCritical;
  else if (up > 0 && options.warning && options.warning->alerts(slowest)) time_state = kWarning;
  state = worse(state, time_state);
  if (std::any_of(results.begin(), results.end(), [](const ServerVerdict& s) { return s.local_failure; }))
    state = kUnknown;

  std::string summary = handed.command ? std::string(up > 0 ? "status command up" : "status command down")
                                       : std::to_string(up) + " of " + std::to_string(configured) +
                                             (configured == 1 ? " server up" : " servers up");
  for (const ServerVerdict& result : results)
    if (!result.up) summary += ", " + result.name + " " + one_line(result.where) + " " + result.state_text;
  if (time_state != kOk) summary += ", slowest response " + format_seconds(slowest) + "s";

  const std::string limits = configured == 1 ? "1:;1:" : "3:;2:";
  std::string perfdata = "servers_up=" + std::to_string(up) + ";" + limits + ";0;" +
                         std::to_string(configured);
  for (const ServerVerdict& result : results)
    // "U": a time that could not be measured, as the guidelines write it.
    perfdata += " time_" + result.name + "=" +
                (result.up ? format_seconds(result.response_seconds) + "s" : "U") + ";" +
                options.warning_text + ";" + options.critical_text + ";0;" +
                std::to_string(options.seconds);
  perfdata += " time=" + format_seconds(elapsed) + "s;;;0;" + std::to_string(options.seconds);

  // The servers', then each feature's that is not OK.
  std::vector<Finding> findings = {{state, one_line(summary)}};
  std::string feature_details;
#if SEATWATCH_PLUGIN_RULES
  if (handed.reading) {
    FeatureVerdicts verdicts = judge_features(options, *handed.reading, handed.format, handed.command, std::time(nullptr));
    findings.insert(findings.end(), verdicts.findings.begin(), verdicts.findings.end());
    // So many features that their performance data would crowd out the
    // long output within the engines' limit: none of it.
    if (verdicts.perfdata.size() < kOutputLimit / 2) perfdata += verdicts.perfdata;
    feature_details = std::move(verdicts.details);
  }
  if (log_finding) {
    findings.push_back(*log_finding);
    perfdata += log_perfdata;
    feature_details += log_details;
  }
#endif
  // The worst first; the servers before features as bad.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.state > b.state; });
  std::string named;
  // Not "; ": Nagios turns semicolons in the output into colons.
  for (const Finding& finding : findings) named += (named.empty() ? "" : ", ") + finding.text;
  state = findings.front().state;
  const std::string first = std::string("SEATWATCH ") + kStateNames[state] + " - " + named +
                            " | " + perfdata + "\n";
  std::string details;
  for (const ServerVerdict& result : results) {
    details += result.name + " " + one_line(result.where) + " " + result.state_text;
    if (result.up)
      details += ", " + format_seconds(result.response_seconds) + "s, " + std::to_string(result.bytes) + " bytes";
    details += "\n";
  }
  details += feature_details;
  for (const ServerVerdict& result : results) {
    if (result.report.empty() || !options.verbose) continue;
    const std::string report = result.report.substr(0, kOutputLimit);
    details += result.name + " report:\n" + report;
    if (report.back() != '\n') details += "\n";
  }
  finish(state, first + long_output(details, kOutputLimit - std::min(kOutputLimit, first.size())));
}
