// seatwatch-metrics: queries the licence servers of many licence files at
// once and writes their state for Prometheus or as JSON.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rules/licence_config.h"
#include "core/program.h"
#include "core/read_whole.h"
#include "core/replace_file.h"
#include "rules/report_rules.h"
#include "core/utf8.h"
#include "formats/log_series.h"
#include "formats/metrics.h"
#include "formats/plugin_text.h"
#include "metrics/log_files.h"

namespace {

constexpr char kUsage[] =
    "Usage: seatwatch-metrics [-t seconds] [-e text]... [-f prometheus|json] [-o file]\n"
    "                         [--rules=FILE] [--report-format=NAME] licence_file...\n"
    "       seatwatch-metrics [options] --config.file=FILE [NAME]...\n"
    "       seatwatch-metrics [--rules=FILE] --check\n"
    "       seatwatch-metrics [--rules=FILE] --report-format=NAME --report=SAVED [licence_file]\n"
    "       seatwatch-metrics [--rules=FILE] [-f prometheus|json|openmetrics] [--licence=NAME] --log-format=NAME\n"
    "                         --log=FILE [--log=FILE]...\n";
constexpr char kHelp[] =
    "\n"
    "Queries the floating licence servers of every licence file given, all at\n"
    "once, and writes their state in Prometheus's text format or as JSON.\n\n"
    "  -t, --timeout=SECONDS  time limit for each server, 1 to 3600 (10)\n"
    "  -e, --expect=TEXT      a server is up only when its report contains TEXT;\n"
    "                         may be given more than once\n"
    "  -f, --format=FORMAT    prometheus (the default) or json\n"
    "  -o, --output=FILE      write FILE whole, by renaming a new file over it,\n"
    "                         instead of standard output; FILE must be a regular\n"
    "                         file or not exist\n"
    "      --rules=FILE       the report rules (/etc/seatwatch/rules.yml)\n"
    "      --report-format=NAME  read seats, queues and expiry from each\n"
    "                         licence and its servers' reports by the rules'\n"
    "                         format NAME\n"
    "      --config.file=FILE watch the licences the exporter's configuration\n"
    "                         file names (each a licence file or a status\n"
    "                         command, with its own format and texts): those\n"
    "                         NAMEd, else all\n"
    "      --check            check the rules file, and name its formats\n"
    "      --report=SAVED     apply the format to a report saved with seatwatch\n"
    "                         (and to the licence file given, if one is) instead\n"
    "                         of querying: each line a rule matched and each\n"
    "                         value it could not read, and the metrics (with\n"
    "                         -f json, the lines go to standard error)\n"
    "      --log-format=NAME --log=FILE\n"
    "                         read a licence server's log by the rules' log\n"
    "                         format NAME instead of querying: the files in the\n"
    "                         order given (the oldest rotated one first, a .gz\n"
    "                         through zlib) as one log; its counters at its end,\n"
    "                         with -f json every session too, with\n"
    "                         -f openmetrics as time series to backfill a store;\n"
    "                         on standard error how its lines read\n"
    "      --licence=NAME     the log's licence label (the first file's name)\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n\n"
    "A licence that cannot be used is named on standard error with the reason.\n"
    "Exit status: 0 when the output was written, whatever the servers' state;\n"
    "1 when it could not be written, or --check found a mistake; 2 for a usage\n"
    "error or rules that cannot be used.\n";

struct Options {
  int seconds = 10;
  bool json = false;
  bool openmetrics = false;  // a log's counters as time series
  const char* output = nullptr;
  std::vector<LicenceRequest> licences;
  // From --config.file: each licence's name and format, beside `licences`.
  const char* config_file = nullptr;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const ReportFormat>> formats;
  std::vector<std::map<std::string, std::string>> labels;  // each one's own, beside `names`
  std::string rules_file = kDefaultRulesFile;
  const char* report_format = nullptr;
  bool check_rules = false;
  const char* saved_report = nullptr;
  const char* log_format = nullptr;
  std::vector<std::string> logs;
  const char* licence = nullptr;
};

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "seatwatch-metrics: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// The licences of the configuration file, those named or all, each with
// what the file says of it; -e's texts are added to its own. A file that
// cannot be used, or a name it does not hold, ends the run.
void configured_licences(Options& options, const std::vector<std::string>& names,
                         const std::vector<std::string>& expect) {
  std::string error;
  const auto config = load_licence_config(options.config_file, error, options.rules_file);
  if (!config) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(error).c_str());
    std::exit(2);
  }
  std::vector<const WatchedLicence*> chosen;
  for (const std::string& name : names) {
    const WatchedLicence* licence = config->find(name);
    if (licence == nullptr)
      usage_error("no licence '" + valid_utf8(name) + "' in " + valid_utf8(options.config_file));
    if (licence->log_only())
      usage_error("licence '" + valid_utf8(name) + "' is watched only through its log: read it with --log");
    if (std::find(chosen.begin(), chosen.end(), licence) == chosen.end()) chosen.push_back(licence);
  }
  if (names.empty())
    for (const WatchedLicence& licence : config->licences)
      if (!licence.log_only()) chosen.push_back(&licence);
  for (const WatchedLicence* licence : chosen) {
    LicenceRequest request = licence_request(*licence);
    request.expect.insert(request.expect.end(), expect.begin(), expect.end());
    if (licence->report_format || options.report_format != nullptr) request.keep_report = kMaxReportBytes + 1;
    options.licences.push_back(std::move(request));
    options.names.push_back(licence->name);
    options.labels.push_back(licence->labels);
    options.formats.push_back(licence->report_format);
  }
}

Options parse_options(int argc, char** argv) {
  static const option kLong[] = {{"timeout", required_argument, nullptr, 't'},
                                 {"expect", required_argument, nullptr, 'e'},
                                 {"format", required_argument, nullptr, 'f'},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"rules", required_argument, nullptr, 'R'},
                                 {"report-format", required_argument, nullptr, 'F'},
                                 {"check", no_argument, nullptr, 'C'},
                                 {"config.file", required_argument, nullptr, 'c'},
                                 {"report", required_argument, nullptr, 'S'},
                                 {"log-format", required_argument, nullptr, 'L'},
                                 {"log", required_argument, nullptr, 'l'},
                                 {"licence", required_argument, nullptr, 'N'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  std::vector<std::string> expect;
  int opt;
  while ((opt = getopt_long(argc, argv, ":t:e:f:o:hV", kLong, nullptr)) != -1) {
    switch (opt) {
      case 't': {
        const auto seconds = parse_time_limit(optarg);
        if (!seconds)
          usage_error(std::string("invalid time limit '") + optarg + "': must be 1 to 3600 seconds");
        options.seconds = *seconds;
        break;
      }
      case 'e':
        if (*optarg == '\0') usage_error("an empty -e text");
        expect.emplace_back(optarg);
        break;
      case 'f':
        if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "prometheus") != 0 &&
            std::strcmp(optarg, "openmetrics") != 0)
          usage_error(std::string("unknown format '") + optarg + "'");
        options.json = std::strcmp(optarg, "json") == 0;
        options.openmetrics = std::strcmp(optarg, "openmetrics") == 0;
        break;
      case 'o': options.output = optarg; break;
      case 'R': options.rules_file = optarg; break;
      case 'F': options.report_format = optarg; break;
      case 'C': options.check_rules = true; break;
      case 'c': options.config_file = optarg; break;
      case 'S': options.saved_report = optarg; break;
      case 'L': options.log_format = optarg; break;
      case 'l': options.logs.emplace_back(optarg); break;
      case 'N':
        if (*optarg == '\0') usage_error("an empty --licence");
        options.licence = optarg;
        break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      case 'V':
        std::printf("seatwatch-metrics " SEATWATCH_VERSION "\n");
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      default: usage_error(option_error(opt, argv));
    }
  }
  if (options.log_format != nullptr || !options.logs.empty()) {
    if (options.log_format == nullptr) usage_error("--log needs --log-format");
    if (options.logs.empty()) usage_error("--log-format needs --log");
    if (optind < argc || options.config_file != nullptr || options.check_rules || options.saved_report != nullptr ||
        options.report_format != nullptr || options.output != nullptr || !expect.empty())
      usage_error("--log takes only --rules, -f, --licence and more --log");
    return options;
  }
  if (options.licence != nullptr) usage_error("--licence is for --log");
  if (options.openmetrics) usage_error("-f openmetrics is for --log");
  if (options.config_file != nullptr) {
    if (options.check_rules || options.saved_report != nullptr)
      usage_error("--config.file takes neither --check nor --report");
    configured_licences(options, std::vector<std::string>(argv + optind, argv + argc), expect);
    return options;
  }
  // A path given twice is queried once: its series would clash.
  std::set<std::string> seen;
  for (int i = optind; i < argc; ++i) {
    if (!seen.insert(argv[i]).second) continue;
    LicenceRequest request;
    request.argument = argv[i];
    request.expect = expect;
    options.licences.push_back(std::move(request));
  }
  if (options.saved_report != nullptr && options.report_format == nullptr)
    usage_error("--report needs --report-format");
  if (options.saved_report != nullptr && options.licences.size() > 1)
    usage_error("--report takes one licence file at most");
  if (options.check_rules && (options.report_format != nullptr || !options.licences.empty()))
    usage_error("--check takes only --rules");
  if (options.licences.empty() && !options.check_rules && options.saved_report == nullptr)
    usage_error("no licence file");
  if (options.report_format != nullptr)
    for (LicenceRequest& request : options.licences) request.keep_report = kMaxReportBytes + 1;
  return options;
}

// The report format the options name, or nothing when they name none;
// rules that cannot be used end the run.
const ReportFormat* report_format(const Options& options, std::optional<ReportRules>& rules) {
  if (options.report_format == nullptr) return nullptr;
  std::string error;
  rules = load_report_rules(options.rules_file, error);
  const ReportFormat* format =
      rules ? rules->find(options.report_format, options.rules_file, error) : nullptr;
  if (format == nullptr) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(error).c_str());
    std::exit(2);
  }
  return format;
}

// --check: whether the rules file can be used, and what it holds.
int check_rules(const Options& options) {
  std::string error;
  const auto rules = load_report_rules(options.rules_file, error);
  if (!rules) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(error).c_str());
    return 1;
  }
  std::string text = options.rules_file + ": " + std::to_string(rules->formats.size()) +
                     (rules->formats.size() == 1 ? " format" : " formats");
  for (const auto& [name, format] : rules->formats)
    text += "\n  " + name + ": " + std::to_string(format.rules.size()) +
            (format.rules.size() == 1 ? " rule" : " rules") + (format.log ? ", for a log" : "");
  text += "\n";
  // Nothing in it is a mistake, but nothing can be read with it either.
  if (rules->formats.empty())
    std::fprintf(stderr, "seatwatch-metrics: warning: %s holds no formats: no report can be read with it\n",
                 valid_utf8(options.rules_file).c_str());
  return write_all(STDOUT_FILENO, valid_utf8(text)) ? 0 : 1;
}

// --report: what the format makes of a saved report, and of a licence file
// if one is given, with each line each rule took as a comment.
int try_saved_report(const Options& options, const ReportFormat& format) {
  std::string report, error;
  if (!read_whole(options.saved_report, report, error, kMaxReportBytes + 1)) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(error).c_str());
    return 2;
  }
  std::optional<std::string> licence;
  if (!options.licences.empty()) {
    const LicenceRead read = read_licence(options.licences[0].argument.c_str());
    if (read.status != LicenceRead::Status::kOk) {
      std::fprintf(stderr, "seatwatch-metrics: cannot read the licence %s\n",
                   valid_utf8(options.licences[0].argument).c_str());
      return 2;
    }
    licence = read.text;
  }
  LicenceStatus status;
  status.name = licence_name(options.saved_report, false);
  status.report = std::make_shared<const ReportReading>(
      read_texts(format, licence ? &*licence : nullptr, &report, true,
                 Clock::now() + std::chrono::seconds(options.seconds)));
  std::string text;
  if (status.report->cut_short)
    text += "# the rules took longer than " + std::to_string(options.seconds) + " s (-t): reading stopped\n";
  for (const auto& [rule, line] : status.report->lines)
    text += "# " + format.rules[rule].name + ": " + line + "\n";
  for (const auto& rule : status.report->rules)
    text += "# " + rule.rule + " matched " +
            (rule.lines ? std::to_string(*rule.lines) + (*rule.lines == 1 ? " line" : " lines")
                        : std::string("nothing: no text given")) +
            "\n";
  for (const ReportReading::Unread& u : status.report->unread)
    text += std::string("# not read: ") + (u.licence ? "licence" : "report") + " line " +
            std::to_string(u.line) + ", rule " + format.rules[u.rule].name + ": " + u.why + "\n";
  MetricsRun run;
  run.at = std::time(nullptr);
  run.licences.push_back(std::move(status));
  std::vector<Family> families = licence_families(run);
  families.erase(std::remove_if(families.begin(), families.end(),
                                [](const Family& f) {
                                  return f.name.compare(0, 16, "seatwatch_report") != 0 &&
                                         f.name.compare(0, 17, "seatwatch_feature") != 0;
                                }),
                 families.end());
  // The JSON alone on standard output, so that it parses; the account of
  // each line goes beside it.
  if (options.json) {
    if (!write_all(STDERR_FILENO, text)) return 1;
    text = json_text(run);
  } else {
    text += exposition(families, false);
  }
  return write_all(STDOUT_FILENO, text) ? 0 : 1;
}

// --log: the counters a log's files make at their end, and how its lines
// read on standard error.
int read_log(const Options& options) {
  std::string error;
  const auto rules = load_report_rules(options.rules_file, error);
  const ReportFormat* format = rules ? rules->find(options.log_format, options.rules_file, error, true) : nullptr;
  if (format == nullptr) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(error).c_str());
    return 2;
  }
  const auto modified = log_modified(options.logs, error);
  if (!modified) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", error.c_str());
    return 2;
  }
  const std::string& first = options.logs.front();
  const std::string licence =
      options.licence != nullptr ? options.licence : licence_name(first.substr(first.rfind('/') + 1), false);
  // -f json lists every session closed: they wait on disk, not in memory.
  std::optional<SessionSpill> closed;
  if (options.json) {
    closed.emplace();
    if (!closed->ok()) {
      std::fprintf(stderr, "seatwatch-metrics: no scratch file for the sessions: %s\n", std::strerror(closed->error()));
      return 1;
    }
  }
  LogReader reader(*format, modified,
                   closed ? LogReader::SessionSink([&closed](const LogSession& s) { closed->add(s); })
                          : LogReader::SessionSink());
  // For -f openmetrics, each change as it happens.
  std::optional<LogTimeSeries> series;
  if (options.openmetrics) {
    series.emplace(licence);
    reader.observe([&series](const LogFigures& figures, std::size_t feature, std::int64_t at,
                             const std::string& user) { series->observe(figures, feature, at, user); });
  }
  std::vector<std::uint64_t> first_lines;
  // A long read says how far it is, on a terminal only: a journal or a
  // file wants the account alone.
  const Clock::time_point start = Clock::now();
  Clock::time_point shown{};
  bool showing = false;
  const auto progress = [&](std::uint64_t done, std::uint64_t total) {
    const Clock::time_point now = Clock::now();
    if (now - start < std::chrono::seconds(2) || now - shown < std::chrono::milliseconds(500)) return;
    shown = now;
    showing = true;
    const std::string text = "\rseatwatch-metrics: " +
                             progress_text(done, total, reader.events(),
                                           std::chrono::duration<double>(now - start).count()) +
                             "\033[K";
    (void)write_all(STDERR_FILENO, text);
  };
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const bool read = read_log_files(options.logs, reader, error, &first_lines, terminal ? LogProgress(progress) : LogProgress());
  if (showing) (void)write_all(STDERR_FILENO, "\r\033[K");
  if (!read) {
    std::fprintf(stderr, "seatwatch-metrics: %s\n", error.c_str());
    return 2;
  }
  const LogFigures log = reader.finish();
  std::string account = "seatwatch-metrics: " + std::to_string(reader.lines()) + " lines: " +
                        std::to_string(log.lines_read) + " read, " + std::to_string(log.lines_unparsed) +
                        " read by no rule, " + std::to_string(log.lines_cut) + " cut at 64 KiB; " +
                        std::to_string(log.untimed) + " events not timed, " +
                        std::to_string(log.checkins_unmatched) + " check-ins with no checkout\n";
  for (std::size_t i = 0; i < format->rules.size(); ++i)
    account += "seatwatch-metrics: rule " + format->rules[i].name + " took " + std::to_string(log.rule_lines[i]) +
               (log.rule_lines[i] == 1 ? " line\n" : " lines\n");
  // A line of the log as its file and line there.
  const auto where = [&](std::uint64_t line) {
    std::size_t file = 0;
    while (file + 1 < first_lines.size() && first_lines[file + 1] < line) ++file;
    return valid_utf8(options.logs[file]) + ":" + std::to_string(line - first_lines[file]);
  };
  for (const LogFigures::Problem& p : log.unparsed)
    account += "seatwatch-metrics: " + where(p.line) + ": read by no rule: " + one_line(p.what) + "\n";
  for (const LogFigures::Problem& p : log.bad_times)
    account += "seatwatch-metrics: " + where(p.line) + ": " + one_line(p.what) + "\n";
  if (!write_all(STDERR_FILENO, account)) return 1;
  if (options.openmetrics) {
    const int years = log.years_moved;
    if (!series->write(stdout, [&](std::int64_t at) { return moved_back(*format, at, years); }, error)) {
      std::fprintf(stderr, "seatwatch-metrics: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  const auto out = [](const std::string& text) { return write_all(STDOUT_FILENO, text); };
  if (closed) {
    const auto next = [&](LogSession& s) {
      if (!closed->next(s)) return false;
      move_back(*format, s, log.years_moved);
      return true;
    };
    const bool written = write_log_json(licence, log, next, out);
    if (!closed->ok()) {
      std::fprintf(stderr, "seatwatch-metrics: the sessions' scratch file: %s\n", std::strerror(closed->error()));
      return 1;
    }
    if (written) return 0;
  } else if (out(exposition(log_families(licence, log), false))) {
    return 0;
  }
  std::fprintf(stderr, "seatwatch-metrics: error writing to standard output\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  const Clock::time_point start = Clock::now();
  const Options options = parse_options(argc, argv);
  if (options.check_rules) return check_rules(options);
  if (options.log_format != nullptr) return read_log(options);
  std::optional<ReportRules> rules;
  const ReportFormat* format = report_format(options, rules);
  if (options.saved_report != nullptr) return try_saved_report(options, *format);
  raise_descriptor_limit();
  std::vector<LicenceCheck> checks =
      check_licences(options.licences, start + std::chrono::seconds(options.seconds));
  MetricsRun run;
  run.at = std::time(nullptr);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    LicenceCheck& check = checks[i];
    // A licence of the configuration file is read by its own format, if
    // it names one, and goes by its name.
    const ReportFormat* own = i < options.formats.size() && options.formats[i] ? options.formats[i].get() : format;
    std::shared_ptr<const ReportReading> reading;
    if (own != nullptr) {
      reading = std::make_shared<const ReportReading>(read_licence_reports(
          *own, check, start + std::chrono::seconds(options.seconds) + kReadingGrace));
      note_command_reading(check, own->name, reading->parsed);
    }
    run.licences.push_back(licence_status(check, options.seconds));
    if (i < options.names.size()) {
      run.licences.back().name = options.names[i];
      run.licences.back().labels = options.labels[i];
    }
    run.licences.back().report = reading;
    // For the journal: a licence that cannot be used says why.
    if (!run.licences.back().readable)
      std::fprintf(stderr, "seatwatch-metrics: %s\n", valid_utf8(run.licences.back().error).c_str());
    // A status command's reason is known only here.
    for (const ServerStatus& server : run.licences.back().servers)
      if (!server.reason.empty())
        std::fprintf(stderr, "seatwatch-metrics: licence %s: %s\n", valid_utf8(run.licences.back().name).c_str(),
                     valid_utf8(one_line(server.reason)).c_str());
    if (reading && reading->cut_short)
      std::fprintf(stderr, "seatwatch-metrics: %s: the report rules took longer than %d s: its series are partial\n",
                   valid_utf8(check.argument).c_str(), options.seconds);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string text;
  if (options.json) {
    text = json_text(run);
  } else {
    std::vector<Family> families = licence_families(run);
    std::map<std::string, std::string> extra;
    for (const LicenceStatus& licence : run.licences)
      if (!licence.labels.empty()) extra[licence.name] = licence_extra_labels(licence.labels);
    add_licence_labels(families, extra);
    text = exposition(families, false);
  }
  if (options.output != nullptr) {
    // Readable by the collector that picks the file up, as any file the
    // user makes is.
    const std::string why = replace_file(options.output, text, 0666);
    if (why.empty()) return 0;
    std::fprintf(stderr, "seatwatch-metrics: cannot write %s: %s\n", options.output, why.c_str());
    return 1;
  }
  if (!write_all(STDOUT_FILENO, text)) {
    std::fprintf(stderr, "seatwatch-metrics: error writing to standard output\n");
    return 1;
  }
  return 0;
}
