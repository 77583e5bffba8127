// seatwatch-usage: how many seats of each feature were needed over a
// period, from the series a Prometheus-compatible store keeps.

#include <curl/curl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/program.h"
#include "core/utf8.h"
#include "rules/licence_config.h"
#include "usage/prometheus_api.h"
#include "usage/usage_figures.h"
#include "usage/usage_output.h"

namespace {

const char kUsage[] =
    "Usage: seatwatch-usage [--prometheus.url=URL] [--last=SPAN | --from=WHEN [--to=WHEN]]\n"
    "                       [-f text|csv|json|html] [--by=LABEL] [--hours=HH-HH] [--days=DAY-DAY]\n"
    "                       [--timeout=SPAN] [--prometheus.ca-file=FILE]\n"
    "                       [--prometheus.user=NAME --prometheus.password-file=FILE |\n"
    "                        --prometheus.bearer-token-file=FILE]\n";
const char kHelp[] =
    "\nHow many seats of each feature were in use over a period, per site, licence and feature,\n"
    "from the series seatwatch-exporter and seatwatch-metrics write, as a Prometheus-compatible\n"
    "store (Prometheus, VictoriaMetrics, Thanos, Mimir) keeps them. Uses the seatwatch recording\n"
    "rules over the part of the period they ran for, the exported series for the rest.\n"
    "\n"
    "  --prometheus.url=URL       where the query API is (default http://127.0.0.1:9090)\n"
    "  --last=SPAN                the period that ends now (default 90d); s, m, h, d or w\n"
    "  --from=WHEN, --to=WHEN     the period: YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM] or\n"
    "                             @SECONDS; local time unless said; --to defaults to now\n"
    "  -f, --format=FORMAT        text (default), csv, json or html\n"
    "  --by=LABEL                 also totals by a label of the licences (labels: in the\n"
    "                             exporter's configuration), cost_centre say\n"
    "  --hours=HH-HH, --days=DAY-DAY  the working hours, local time, that a second mean\n"
    "                             is taken over (default 08-18 and mon-fri)\n"
    "  --timeout=SPAN             the whole run's time limit (default 5m)\n"
    "  --prometheus.ca-file=FILE  certificates to trust for an https URL\n"
    "  --prometheus.user=NAME, --prometheus.password-file=FILE   basic authentication\n"
    "  --prometheus.bearer-token-file=FILE                       a bearer token instead\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "Exit status: 0 when the figures were written, 1 when they could not be written,\n"
    "2 for a mistake in the options or an answer the store could not give.\n";

enum class Format { kText, kCsv, kJson, kHtml };

struct Options {
  ApiOptions api;
  std::optional<std::int64_t> last, from, to;
  std::int64_t timeout = 300;
  Format format = Format::kText;
  WorkingHours hours;
  std::string by;  // a licence label to total by
};

// For mistakes in the options only. The text may quote raw arguments, which need not be valid
// UTF-8.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "seatwatch-usage: %s\n%s", valid_utf8(why).c_str(), kUsage);
  std::exit(2);
}

// Same exit status as `usage_error`, without the usage text. In `main` it is called only while no
// worker thread is running.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "seatwatch-usage: %s\n", valid_utf8(why).c_str());
  std::exit(2);
}

// A secret from its file, without the line feed an editor leaves.
std::string secret(const char* path) {
  std::string text, error;
  if (!read_secret(path, text, error)) fail(error);
  return text;
}

Options parse_options(int argc, char** argv) {
  enum { kUrl = 1000, kLast, kFrom, kTo, kTimeout, kCa, kUser, kPassword, kBearer, kHours, kDays, kBy };
  static const option kLong[] = {{"prometheus.url", required_argument, nullptr, kUrl},
                                 {"last", required_argument, nullptr, kLast},
                                 {"from", required_argument, nullptr, kFrom},
                                 {"to", required_argument, nullptr, kTo},
                                 {"format", required_argument, nullptr, 'f'},
                                 {"timeout", required_argument, nullptr, kTimeout},
                                 {"hours", required_argument, nullptr, kHours},
                                 {"days", required_argument, nullptr, kDays},
                                 {"by", required_argument, nullptr, kBy},
                                 {"prometheus.ca-file", required_argument, nullptr, kCa},
                                 {"prometheus.user", required_argument, nullptr, kUser},
                                 {"prometheus.password-file", required_argument, nullptr, kPassword},
                                 {"prometheus.bearer-token-file", required_argument, nullptr, kBearer},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  options.api.url = "http://127.0.0.1:9090";
  const char* password_file = nullptr;
  const char* bearer_file = nullptr;
  std::string hours = "08-18", days = "mon-fri";
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":f:hV", kLong, nullptr)) != -1) {
    switch (opt) {
      case kUrl:
        if (std::strncmp(optarg, "http://", 7) != 0 && std::strncmp(optarg, "https://", 8) != 0)
          usage_error(std::string("the store's URL '") + optarg + "' must start with http:// or https://");
        options.api.url = optarg;
        break;
      case kLast:
        if (!(options.last = parse_span(optarg)))
          usage_error(std::string("invalid span '") + optarg + "': a whole number with s, m, h, d or w");
        break;
      case kFrom:
      case kTo: {
        const auto when = parse_when(optarg);
        if (!when)
          usage_error(std::string("invalid time '") + optarg +
                      "': YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM] or @SECONDS");
        (opt == kFrom ? options.from : options.to) = when;
        break;
      }
      case 'f': {
        static const std::pair<const char*, Format> kFormats[] = {
            {"text", Format::kText}, {"csv", Format::kCsv}, {"json", Format::kJson}, {"html", Format::kHtml}};
        const auto* const found = std::find_if(std::begin(kFormats), std::end(kFormats),
                                        [](const auto& f) { return std::strcmp(f.first, optarg) == 0; });
        if (found == std::end(kFormats)) usage_error(std::string("unknown format '") + optarg + "'");
        options.format = found->second;
        break;
      }
      case kTimeout: {
        const auto span = parse_span(optarg);
        if (!span) usage_error(std::string("invalid time limit '") + optarg + "'");
        options.timeout = *span;
        break;
      }
      case kBy: {
        // The site a store's Prometheus adds is already in every row.
        const std::string label = optarg;
        if (!label_name(label) || own_label(label) || label == "site")
          usage_error("invalid label '" + label + "' for --by: a licence's own label, cost_centre say");
        options.by = label;
        break;
      }
      case kHours: hours = optarg; break;
      case kDays: days = optarg; break;
      case kCa: options.api.ca_file = optarg; break;
      case kUser: options.api.user = optarg; break;
      case kPassword: password_file = optarg; break;
      case kBearer: bearer_file = optarg; break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      case 'V':
        std::printf("seatwatch-usage " SEATWATCH_VERSION "\n");
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      default: usage_error(option_error(opt, argv));
    }
  }
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  if (options.last && (options.from || options.to)) usage_error("--last or --from and --to, not both");
  if (options.to && !options.from) usage_error("--to needs --from");
  if (!options.api.user.empty() != (password_file != nullptr))
    usage_error("--prometheus.user and --prometheus.password-file go together");
  if (password_file && bearer_file) usage_error("basic authentication or a bearer token, not both");
  const auto working = parse_working_hours(hours, days);
  if (!working)
    usage_error("invalid working hours '" + hours + "' on '" + days +
                "': hours as 08-18 (00 to 24, the first before the second), days as mon-fri or sun");
  options.hours = *working;
  // Secrets from files, so that they are not in the process list.
  if (password_file) options.api.password = secret(password_file);
  if (bearer_file) options.api.bearer_token = secret(bearer_file);
  return options;
}

// Asks for a quantity over the period, a part at a time, into `tally`;
// empty on success, else why not.
// `asked` adds the seconds of each part as its answer is in.
std::string tally_quantity(PrometheusApi& api, Quantity quantity, bool recorded, std::int64_t from, std::int64_t to,
                           const Deadline& deadline, UsageTally& tally, std::atomic<std::int64_t>& asked) {
  // An answer of about this many values: a day of 350 features, ten days
  // of a hundred. Bounded answers keep the memory bounded whatever the
  // period. Ten days at most: a store may refuse more than 30,000 points a
  // series, and a time at full is sampled every 30 s.
  constexpr std::int64_t kValuesPerAnswer = 100000;
  constexpr std::int64_t kMostSteps = std::int64_t{10} * 288;
  const std::string expr = usage_query(quantity, recorded);
  std::int64_t steps = 288;
  for (std::int64_t start = from; start < to;) {
    const std::int64_t end = std::min(to, start + steps * kWindowSeconds);
    std::int64_t series = 0;
    std::string why = api.query_range(expr, start + kWindowSeconds, end, kWindowSeconds, deadline,
                                      [&](const Labels& labels, const std::vector<StoreSample>& samples) {
                                        ++series;
                                        tally.add(quantity, labels, samples);
                                      });
    if (!why.empty()) return why;
    if (tally.overflowed())
      return "the store has more than " + std::to_string(kMostFeatures) + " features or " +
             std::to_string(kMostHolders) +
             " holders in the period: ask a store, or a tenant of one, that holds fewer licences";
    asked += end - start;
    start = end;
    steps = std::clamp<std::int64_t>(kValuesPerAnswer / std::max<std::int64_t>(series, 1), 12, kMostSteps);
  }
  return "";
}

// The ends of the first and the last windows the recording rules recorded
// in the period, a part at a time; nothing when they recorded none.
std::string recorded_span(PrometheusApi& api, bool log, std::int64_t from, std::int64_t to, const Deadline& deadline,
                          std::optional<std::pair<std::int64_t, std::int64_t>>& span) {
  constexpr std::int64_t kSteps = std::int64_t{10} * 288;  // one series: ten days a query
  for (std::int64_t start = from; start < to; start += kSteps * kWindowSeconds) {
    const std::int64_t end = std::min(to, start + kSteps * kWindowSeconds);
    std::string why = api.query_range(recorded_probe(log), start + kWindowSeconds, end, kWindowSeconds, deadline,
                                      [&](const Labels&, const std::vector<StoreSample>& samples) {
                                        for (const StoreSample& sample : samples) {
                                          // A store that answers for other times says nothing of these.
                                          if (!(sample.value > 0) || sample.time <= from || sample.time > to) continue;
                                          if (!span) span.emplace(sample.time, sample.time);
                                          span->first = std::min(span->first, sample.time);
                                          span->second = std::max(span->second, sample.time);
                                        }
                                      });
    if (!why.empty()) return why;
  }
  return "";
}

// The period's parts.
struct Part {
  std::int64_t from, to;
  bool recorded;
};

// Asks for quantities over the period, two at a time: the store works out
// one while the other's answer is read here, and they do not depend on
// each other. A long run says how far it is, on a terminal only.
class Asking {
 public:
  // The parts of the report's quantities, and of the log's.
  Asking(const Options& options, const std::vector<Part> (&parts)[2], std::int64_t from, std::int64_t to,
         const Deadline& deadline)
      : options_(options), parts_(parts), from_(from), to_(to), deadline_(deadline) {}

  // Into `tally`, which keeps what it had: empty on success, else why not.
  std::string ask(const std::vector<Quantity>& quantities, UsageTally& tally) {
    constexpr std::size_t kWorkers = 2;
    std::vector<UsageTally> tallies(kWorkers, UsageTally(options_.hours, from_));
    for (UsageTally& own : tallies) own.expect_demand(tally);
    std::string problems[kWorkers];
    std::atomic<bool> failed{false};  // then the other stops asking
    std::atomic<std::size_t> running{kWorkers};
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (std::size_t w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        PrometheusApi own(options_.api);
        for (std::size_t q = w; q < quantities.size() && !failed; q += kWorkers) {
          const std::vector<Part>& parts = parts_[from_log(quantities[q]) ? 1 : 0];
          // Where a count stood as the period began: from the rules' records
          // where there are any, then from the exported series, whose last
          // 5 minutes end with the period's start, where they have it.
          std::vector<Part> asked;
          if (is_count(quantities[q])) {
            if (parts.size() > 1) asked.push_back({from_ - kCountLookBack, from_, true});
            asked.push_back({from_ - kCountLookBack, from_, false});
          }
          asked.insert(asked.end(), parts.begin(), parts.end());
          for (const Part& part : asked) {
            if (part.from >= part.to || failed) continue;
            problems[w] = tally_quantity(own, quantities[q], part.recorded, part.from, part.to, deadline_, tallies[w],
                                         asked_);
            if (!problems[w].empty()) failed = true;
          }
        }
        --running;
      });
    if (isatty(STDERR_FILENO) == 1) show_progress(running);
    for (std::thread& worker : workers) worker.join();
    for (std::size_t w = 0; w < kWorkers; ++w) {
      if (!problems[w].empty()) return problems[w];
      tally.merge(tallies[w]);
    }
    return "";
  }

  // Takes the progress off the terminal.
  void done() const {
    if (shown_) (void)write_all(STDERR_FILENO, "\r\033[K");
  }

 private:
  void show_progress(const std::atomic<std::size_t>& running) {
    for (int tick = 0; running > 0; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      if (seconds < 2 || tick % 5 != 0) continue;
      shown_ = true;
      const double part = static_cast<double>(asked_) / (static_cast<double>(to_ - from_) * kQuantities);
      (void)write_all(STDERR_FILENO, "\rseatwatch-usage: " + progress_words(part, seconds) + "\033[K");
    }
  }

  const Options& options_;
  const std::vector<Part> (&parts_)[2];
  const std::int64_t from_, to_;
  const Deadline deadline_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> asked_{0};
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  Options options = parse_options(argc, argv);
  const std::int64_t now = std::time(nullptr);
  // Whole 5 minutes, so that every value covers a window of its own.
  std::int64_t to = options.to.value_or(now);
  std::int64_t from = options.from.value_or(to - options.last.value_or(90 * 86400));
  to -= to % kWindowSeconds;
  from -= from % kWindowSeconds;
  if (from >= to) usage_error("the period ends before it starts, or is shorter than 5 minutes");

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Deadline deadline = Clock::now() + std::chrono::seconds(options.timeout);
  PrometheusApi api(options.api);
  UsageReport report;
  report.from = from;
  report.to = to;
  report.store = shown_url(options.api.url);

  report.hours = options.hours;
  // Each window once: from the rules where they ran, from the exported
  // series before and after.
  std::optional<std::pair<std::int64_t, std::int64_t>> spans[2];
  std::vector<Part> parts[2];
  for (int log = 0; log < 2; ++log) {
    if (std::string why = recorded_span(api, log == 1, from, to, deadline, spans[log]); !why.empty()) fail(why);
    if (!spans[log]) {
      parts[log].push_back({from, to, false});
    } else {
      const auto [first, last] = *spans[log];
      parts[log] = {{from, first - kWindowSeconds, false}, {first - kWindowSeconds, last, true}, {last, to, false}};
    }
  }
  // What the output says the rules covered: the report's, else the log's.
  report.recorded = spans[0] ? spans[0] : spans[1];

  // Refusals first, so that the seats in use can be found for the 5
  // minutes they fell in.
  std::vector<Quantity> refusals, rest;
  for (const QuantityRule& rule : kQuantityRules)
    (rule.quantity == Quantity::kTurnedAway || rule.quantity == Quantity::kUserTurnedAway ? refusals : rest)
        .push_back(rule.quantity);
  Asking asking{options, parts, from, to, deadline};
  UsageTally tally(options.hours, from);
  for (const std::vector<Quantity>* quantities : {&refusals, &rest})
    if (std::string why = asking.ask(*quantities, tally); !why.empty()) fail(why);
  asking.done();
  report.features = tally.features();
  report.values_left_out = tally.left_out();
  if (report.values_left_out > 0)
    std::fprintf(stderr,
                 "seatwatch-usage: warning: %lld values from the store were left out: negative, not a number, "
                 "or more than any licence has\n",
                 static_cast<long long>(report.values_left_out));
  if (tally.first_end() && tally.last_end()) {
    report.data_from = std::max(from, *tally.first_end() - kWindowSeconds);
    report.data_to = std::min(to, *tally.last_end());
  }
  if (const std::string short_data = short_data_words(report); !short_data.empty())
    std::fprintf(stderr, "seatwatch-usage: warning: %s\n", short_data.c_str());
  if (!options.by.empty()) {
    // Each licence's value as last seen in the period.
    report.by = options.by;
    const std::string why = api.query_range(
        groups_query(options.by, to - from), to, to, kWindowSeconds, deadline,
        [&](const Labels& labels, const std::vector<StoreSample>&) {
          const auto value = labels.find(options.by);
          if (value == labels.end()) return;
          const auto site = labels.find("site");
          const auto licence = labels.find("licence");
          report.groups[{site != labels.end() ? site->second : "", licence != labels.end() ? licence->second : ""}] =
              value->second;
        });
    if (!why.empty()) fail(why);
    report.totals = group_totals(report.features, report.groups);
  }
  if (report.features.empty())
    std::fprintf(stderr, "seatwatch-usage: warning: no seatwatch series at %s in the period\n",
                 valid_utf8(report.store).c_str());

  std::string out;
  switch (options.format) {
    case Format::kText: out = usage_text(report); break;
    case Format::kCsv: out = usage_csv(report); break;
    case Format::kJson: out = usage_json(report); break;
    case Format::kHtml: out = usage_html(report); break;
  }
  if (!write_all(STDOUT_FILENO, out)) {
    std::fprintf(stderr, "seatwatch-usage: cannot write the figures: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
