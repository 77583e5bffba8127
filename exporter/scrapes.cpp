#include "exporter/scrapes.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <limits>

#include "exporter/exporter_http.h"
#include "exporter/history_store.h"
#include "exporter/log.h"
#include "formats/check_json.h"
#include "formats/metrics.h"
#include "formats/plugin_text.h"

namespace {

constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
// A report shown on the status page is cut here.
constexpr std::size_t kReportLimit = std::size_t{64} * 1024;
// Results older than this are queried again when the page is loaded, each
// within kBackgroundSeconds.
constexpr std::time_t kFreshSeconds = 60;
constexpr int kBackgroundSeconds = 10;
// The page's history is kept on disk at most this often.
constexpr std::time_t kSaveSeconds = 60;
// A licence of a request with nothing to show: no series of its queries.
constexpr char kNothing = 2;
constexpr char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
// An answer at least this long is gzipped off the main thread.
constexpr std::size_t kPackAside = std::size_t{64} * 1024;

Family info_family() {
  return {"seatwatch_licence_info", "The licence file, or the status command, of each configured licence.",
          "info", {}, {}};
}

Sample info_sample(const WatchedLicence& licence) {
  return {"{" + label_pair("licence", licence.name) + "," +
              (licence.command      ? label_pair("command", licence.command->argv.front())
               : licence.log_only() ? label_pair("log", licence.log)
                                    : label_pair("path", licence.path)) +
              "}",
          "1"};
}

// The configured licence alone, `licence` being one of `configured`'s.
ConfiguredLicences one_licence(const std::shared_ptr<const Configured>& configured,
                               const WatchedLicence* licence) {
  return {configured, static_cast<std::size_t>(licence - configured->config.licences.data()), 1};
}

}  // namespace

void Scrapes::use(LicenceConfig next) {
  // The history of a licence pointed at another file or tool is not its own.
  std::map<std::string, std::string> before;
  for (const WatchedLicence& licence : config().licences) before[licence.name] = licence_source(licence);
  configured_ = configure(std::move(next));
  logs_.use(config());
  kept_readings_.clear();
  written_.clear();
  // A background result stays while its licence is as it was: the next
  // run is an interval away.
  std::map<std::string, LastRun> kept;
  for (std::size_t i = 0; i < config().licences.size(); ++i) {
    const auto found = last_runs_.find(configured_->keys[i]);
    if (config().licences[i].interval > 0 && found != last_runs_.end()) kept.insert(*found);
  }
  last_runs_ = std::move(kept);
  plan_intervals();
  std::vector<std::string> same;
  for (const WatchedLicence& licence : config().licences) {
    const auto it = before.find(licence.name);
    if (it != before.end() && it->second == licence_source(licence)) same.push_back(licence.name);
  }
  history_.keep_only(same);
  reload_ok_ = true;
  last_reload_ = std::time(nullptr);
}

// Each licence's value of the label the page groups by.
std::map<std::string, std::string> Scrapes::groups() const {
  std::map<std::string, std::string> out;
  if (options_.group_by.empty()) return out;
  for (const WatchedLicence& licence : config().licences) {
    const auto value = licence.labels.find(options_.group_by);
    if (value != licence.labels.end()) out[licence.name] = value->second;
  }
  return out;
}

// Each licence's interval, of those queried in the background.
std::map<std::string, double> Scrapes::intervals() const {
  std::map<std::string, double> out;
  for (const WatchedLicence& licence : config().licences)
    if (licence.interval > 0) out[licence.name] = licence.interval;
  return out;
}

void Scrapes::plan_intervals() {
  std::vector<std::pair<std::string, double>> licences;
  for (std::size_t i = 0; i < config().licences.size(); ++i)
    if (config().licences[i].interval > 0)
      licences.emplace_back(configured_->keys[i], config().licences[i].interval);
  intervals_.plan(licences, Clock::now());
}

void Scrapes::run_due() {
  const Clock::time_point now = Clock::now();
  const CommandRound round;
  for (std::size_t i = 0; i < config().licences.size(); ++i) {
    const WatchedLicence& licence = config().licences[i];
    if (licence.interval <= 0) continue;
    const std::string& key = configured_->keys[i];
    if (!intervals_.due(key, now)) continue;
    // The last run still under way (a tool that takes its whole time): the
    // next waits for its own turn.
    if (probes_.count(key) != 0) continue;
    const double seconds = std::max<double>(kBackgroundSeconds, licence.timeout);
    Probe& probe = probe_for(licence, key,
                             now + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds)),
                             seconds, false);
    start(licence, key, probe);
  }
}

bool Scrapes::restore_history() {
  if (options_.storage_path.empty()) return true;
  std::string why;
  // Whatever else is at the path is someone's data, never to be replaced.
  if (!history_file_or_none(options_.storage_path, why)) {
    log_line("error", "--storage.path cannot hold the history", {{"file", options_.storage_path}, {"err", why}});
    return false;
  }
  std::map<std::string, LogSnapshot> logs;
  const HistoryLoad loaded = load_history(options_.storage_path, config_id(), history_, why, &logs);
  if (!logs.empty()) logs_.restore(std::move(logs));
  switch (loaded) {
    case HistoryLoad::kLoaded:
      saved_version_ = history_.version();
      log_line("info", "history restored",
               {{"file", options_.storage_path},
                {"licences", std::to_string(history_.licences().size())},
                {"failures", std::to_string(history_.failures().size())}});
      break;
    case HistoryLoad::kMissing:
      log_line("info", "no history kept yet", {{"file", options_.storage_path}});
      break;
    case HistoryLoad::kUnreadable:
      log_line("warn", "history not restored; the page starts afresh",
               {{"file", options_.storage_path}, {"err", why}});
      break;
    case HistoryLoad::kUnusable: {
      // Ours but unusable: kept under a name of its own, never overwritten.
      std::string error;
      const std::string aside = set_aside_history(options_.storage_path, error);
      log_line("warn", "history not restored; the page starts afresh",
               {{"file", options_.storage_path}, {"err", why}, {"kept_as", aside.empty() ? error : aside}});
      // A file that could not be moved is not written over either.
      keep_away_ = aside.empty();
      break;
    }
  }
  return true;
}

void Scrapes::save_history(bool now) {
  const std::time_t at = std::time(nullptr);
  const std::uint64_t logs = logs_.version();
  if (options_.storage_path.empty() || keep_away_ ||
      (history_.version() == saved_version_ && logs == saved_logs_version_))
    return;
  if (!now && at - saved_at_ < kSaveSeconds) return;
  saved_at_ = at;
  std::string error;
  if (::save_history(options_.storage_path, history_, config_id(), error, logs_.snapshots())) {
    saved_version_ = history_.version();
    saved_logs_version_ = logs;
    save_error_.clear();
  } else if (error != save_error_) {
    log_line("warn", "history not kept", {{"file", options_.storage_path}, {"err", error}});
    save_error_ = error;
  }
}

// What a licence's history is of: its file, its tool, or its log alone.
std::string Scrapes::licence_source(const WatchedLicence& licence) {
  return licence.command ? licence.command->argv.front() : licence.log_only() ? licence.log : licence.path;
}

// The licences and their sources, a line each: a licence's history is kept
// while its source stays.
std::string Scrapes::config_id() const {
  std::string id;
  for (const WatchedLicence& licence : config().licences) id += licence.name + '\t' + licence_source(licence) + '\n';
  return id;
}

void Scrapes::drop_gone_clients() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Request* request = *it++;
    pollfd p{request->fd, POLLRDHUP, 0};
    if (request->fd < 0 || poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
      continue;
    leave_probes(*request);
    answer(*request, 503, "text/plain; charset=utf-8", "the client went away\n");
  }
}

void Scrapes::take(Request& request) {
  if (request.kind == Request::Kind::kStatus) {
    refresh_stale();
    // A page costs what its licences' readings hold, which may be many
    // thousands of features: drawn from a copy on a thread of its own, so
    // that no query waits for it.
    auto history = std::make_shared<const StatusHistory>(history_);
    auto page = std::make_shared<std::string>();
    const std::uint64_t number = ++offloads_;
    waiting_.insert(&request);
    offloaded_[&request] = number;
    const std::time_t now = std::time(nullptr);
    pages_.run(
        [history, page, names = licence_names(), now, show = options_.show_reports,
         thresholds = options_.thresholds, metrics = !request.page_only, usage = options_.usage_url,
         logs = logs_.pages(now), group_by = options_.group_by, group_of = groups(), intervals = intervals()] {
          *page = status_page(names, *history, now, show, thresholds, metrics, usage, logs, group_by, group_of,
                              intervals);
        },
        [this, request = &request, page, number] {
          const auto found = offloaded_.find(request);
          if (found != offloaded_.end() && found->second == number)
            answer(*request, 200, "text/html; charset=utf-8", std::move(*page));
        });
    return;
  }
  if (request.kind == Request::Kind::kReport) {
    const LicenceHistory* licence = history_.find(request.target);
    const ServerHistory* server = nullptr;
    if (licence != nullptr)
      for (const ServerHistory& s : licence->servers)
        if (s.entry == request.server) server = &s;
    if (options_.show_reports && server != nullptr && licence->restored) {
      answer(request, 503, "text/plain; charset=utf-8", "no report since the restart: the next query brings one\n");
      return;
    }
    if (!options_.show_reports || server == nullptr || server->report.empty()) {
      answer(request, 404, "text/plain; charset=utf-8", "no such report\n");
      return;
    }
    answer(request, 200, "text/html; charset=utf-8",
           report_page(*licence, *server, long_output(server->report, kReportLimit), std::time(nullptr)));
    return;
  }
  if (request.kind == Request::Kind::kCheck) {
    const WatchedLicence* licence = config().find(request.target);
    if (licence == nullptr) {
      answer(request, 404, "text/plain; charset=utf-8",
             "unknown licence '" + one_line(request.target) + "': not a configured licence\n");
      return;
    }
    if (licence->log_only()) {
      answer(request, 409, "text/plain; charset=utf-8",
             "licence '" + one_line(request.target) + "' is watched only through its log: nothing is queried\n");
      return;
    }
    // The last query of it, a scrape's or the background's, when it is
    // young enough: the plugin then asks the servers nothing.
    request.licences = one_licence(configured_, licence);
    const auto kept = last_runs_.find(request.licences.key(0));
    if (kept != last_runs_.end()) {
      const double age = std::chrono::duration<double>(Clock::now() - kept->second.at).count();
      if (licence->interval > 0 || age <= request.max_age) {
        answer_check(request, *licence, *kept->second.check, kept->second.reading.get(), age);
        return;
      }
    }
  } else if (request.kind == Request::Kind::kProbe) {
    const WatchedLicence* licence = config().find(request.target);
    if (licence == nullptr) {
      answer(request, 400, "text/plain; charset=utf-8",
             "unknown target '" + one_line(request.target) + "': not a configured licence\n");
      return;
    }
    request.licences = one_licence(configured_, licence);
  } else {
    request.licences = {configured_, 0, config().licences.size()};
  }
  request.start = Clock::now();
  const Deadline deadline =
      request.start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(request.seconds));
  request.checks.resize(request.licences.size());
  request.kept.assign(request.licences.size(), nullptr);
  request.kept_at.assign(request.licences.size(), Clock::time_point{});
  request.readings.resize(request.licences.size());
  request.settled.assign(request.licences.size(), 0);
  request.pending = request.licences.size();
  if (request.pending == 0) {
    render(request);
    return;
  }
  waiting_.insert(&request);
  watch_deadline(request, deadline);
  if (request.kind != Request::Kind::kCheck) read_logs(request, deadline);
  // One more than its licences until each has joined: a licence served
  // at once (a tool's young report) must not answer, and free, the
  // request while the others are still joining.
  ++request.pending;
  {
    const CommandRound round;
    for (std::size_t i = 0; i < request.licences.size(); ++i) join(request, i, deadline);
  }
  if (--request.pending == 0) render(request);
}

// What the logs of the request's licences gained is read before it is
// answered, on an offload thread, by its deadline; past that, it has what
// the last pass counted.
void Scrapes::read_logs(Request& request, const Deadline& deadline) {
  std::vector<std::string> names;
  for (const WatchedLicence& licence : request.licences)
    if (!licence.log.empty()) names.push_back(licence.name);
  if (names.empty()) return;
  ++request.pending;
  const std::uint64_t number = ++offloads_;
  offloaded_[&request] = number;
  offload_.run([this, names = std::move(names), deadline] { logs_.read_now(names, deadline); },
               [this, request = &request, number] {
                 const auto found = offloaded_.find(request);
                 if (found == offloaded_.end() || found->second != number) return;
                 offloaded_.erase(found);
                 if (--request->pending == 0) render(*request);
               });
}

// Queries the licence for `request`, or lets it wait for the same query
// already under way for another scrape that gives up no later.
void Scrapes::join(Request& request, std::size_t index, const Deadline& deadline) {
  const WatchedLicence& licence = request.licences[index];
  // A tool's report young enough, or the latest result of a licence
  // queried in the background, is served instead of querying it.
  const std::string& key = request.licences.key(index);
  if (const LastRun* young = young_run(licence, key)) {
    request.kept[index] = young->check;
    request.kept_at[index] = young->at;
    request.readings[index] = young->reading;
    request.settled[index] = 1;
    --request.pending;
    return;
  }
  // Nothing to say of it: seen through its log alone, or its first
  // background query has not ended. No scrape waits for it.
  if (licence.log_only() || licence.interval > 0) {
    request.settled[index] = kNothing;
    --request.pending;
    return;
  }
  // A tool runs once at a time for a licence, whatever each scrape's time:
  // a second run beside the first would only load the licence server.
  Probe& probe = probe_for(licence, key, deadline, request.seconds, !licence.command);
  probe.waiting.emplace_back(&request, index);
  request.joined.push_back(probes_.at(key));
  start(licence, key, probe);
}

// A scrape answers by its own deadline, whatever the runs it shares were
// started for: another client's longer time, or the page's, holds no one.
// Past the time its readings have (the grace), what is still under way is
// said to be so, and goes on for those who wait longer.
void Scrapes::watch_deadline(Request& request, const Deadline& deadline) {
  request.overdue.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!request.overdue.valid() || !deadline) return;
  engine_.watch(request.overdue.get(), *deadline + kReadingGrace + std::chrono::milliseconds(100),
                [this, request = &request](bool timed_out) {
                  if (timed_out) overdue(*request);
                });
}

// The queries it waited for go on without it.
void Scrapes::leave_probes(Request& request) {
  for (const std::shared_ptr<Probe>& probe : request.joined) {
    auto& w = probe->waiting;
    w.erase(std::remove_if(w.begin(), w.end(), [&request](const auto& e) { return e.first == &request; }),
            w.end());
  }
}

void Scrapes::overdue(Request& request) {
  leave_probes(request);
  for (std::size_t i = 0; i < request.licences.size(); ++i) {
    if (request.settled[i] != 0) continue;
    request.checks[i] = unfinished_check(licence_request(request.licences[i]));
    request.readings[i] = nullptr;
  }
  render(request);
}

std::shared_ptr<const Configured> Scrapes::configure(LicenceConfig config) {
  auto configured = std::make_shared<Configured>();
  Family info = info_family();
  for (const WatchedLicence& licence : config.licences) {
    configured->keys.push_back(probe_key(licence));
    if (!licence.labels.empty()) configured->labels[licence.name] = licence_extra_labels(licence.labels);
    info.samples.push_back(info_sample(licence));
  }
  // The same for every scrape until the next reload.
  std::vector<Family> families{std::move(info)};
  add_licence_labels(families, configured->labels);
  configured->info_lines = sample_lines(families.front());
  configured->config = std::move(config);
  return configured;
}

std::string Scrapes::probe_key(const WatchedLicence& licence) {
  std::string key = licence.name + '\n' + licence.path + '\n' + licence.port.value_or("") + '\n' +
                    licence.format;
  if (licence.command) {
    key += '\n' + std::to_string(licence.timeout);
    for (const std::string& arg : licence.command->argv) key.append(1, '\0').append(arg);
    for (const auto& [name, value] : licence.command->env) key.append(1, '\0').append(name + "=" + value);
  }
  for (const std::string& e : licence.expect) key += '\n' + e;
  return key;
}

// The query of `licence` under way that a caller with `deadline` may
// share (any, unless `no_later`: one giving up no later), else a new one,
// which start() sets going once its first waiter is in.
Probe& Scrapes::probe_for(const WatchedLicence& licence, const std::string& key, const Deadline& deadline,
                          double seconds, bool no_later) {
  const auto it = probes_.find(key);
  if (it != probes_.end() && (!no_later || it->second->deadline <= deadline)) return *it->second;
  auto probe = std::make_shared<Probe>();
  probe->name = licence.name;
  probe->deadline = deadline;
  probe->seconds = static_cast<int>(std::ceil(seconds));
  probes_[key] = probe;
  return *probe;
}

void Scrapes::start(const WatchedLicence& licence, const std::string& key, Probe& started) {
  if (started.running) return;
  started.running = true;
  std::shared_ptr<Probe> probe = probes_.at(key);
  LicenceRequest query = licence_request(licence);
  if (options_.show_reports) query.keep_report = kReportLimit;
  if (licence.report_format) query.keep_report = kMaxReportBytes + 1;
  checker_.start({query}, probe->deadline, [this, key, probe, format = licence.report_format](
                                               std::vector<LicenceCheck> checks) {
    const auto found = probes_.find(key);
    if (found != probes_.end() && found->second == probe) probes_.erase(found);
    auto check = std::make_shared<LicenceCheck>(std::move(checks.front()));
    if (!format) {
      keep_run(key, check, nullptr);
      settle(*probe, *check, nullptr);
      return;
    }
    // Read once for every scrape that waits for it, and again only when
    // the licence's texts (the licence, and each server's state and
    // report) have changed since the last query, which between two scrapes
    // they seldom have.
    std::string texts = check->text.value_or("");
    for (const ServerCheck& server : check->servers)
      texts.append(1, '\0').append(server.up ? "u" : "d").append(server.report);
    const KeptReading& kept = kept_readings_[probe->name];
    if (kept.format == format && kept.texts == texts) {
      note_command_reading(*check, format->name, kept.reading->parsed);
      keep_run(key, check, kept.reading);
      settle(*probe, *check, kept.reading);
      return;
    }
    // What the rules cost depends on the report: read on a thread of its
    // own, by the scrape's deadline, or a little past it when the query
    // took all its time.
    const Deadline until = std::max(*probe->deadline, Clock::now()) + kReadingGrace;
    auto reading = std::make_shared<ReportReading>();
    offload_.run([format, check, reading, until] { *reading = read_licence_reports(*format, *check, until); },
                 [this, key, probe, format, check, reading, texts = std::move(texts)]() mutable {
                   // A reading cut short is tried again at the next query.
                   if (!reading->cut_short) kept_readings_[probe->name] = {format, std::move(texts), reading};
                   note_command_reading(*check, format->name, reading->parsed);
                   keep_run(key, check, reading);
                   settle(*probe, *check, reading);
                 });
  });
}

// The command licence's last run, when it is younger than its min_interval;
// the latest of a licence queried in the background, whatever its age.
const Scrapes::LastRun* Scrapes::young_run(const WatchedLicence& licence, const std::string& key) const {
  if (licence.interval > 0) {
    const auto kept = last_runs_.find(key);
    return kept == last_runs_.end() ? nullptr : &kept->second;
  }
  if (!licence.command || licence.min_interval <= 0) return nullptr;
  const auto kept = last_runs_.find(key);
  if (kept == last_runs_.end() ||
      std::chrono::duration<double>(Clock::now() - kept->second.at).count() >= licence.min_interval)
    return nullptr;
  return &kept->second;
}

// Each licence's last run: a tool's is served again for its min_interval,
// a background one until the next, and any to the plugin for its max_age.
void Scrapes::keep_run(const std::string& key, const std::shared_ptr<LicenceCheck>& check,
                       const std::shared_ptr<const ReportReading>& reading) {
  // The check given to the scrapes has its report trimmed for the page;
  // what is served again is the same.
  last_runs_[key] = {Clock::now(), check, reading};
}

// A query and its reading done: what every scrape waiting for it gets.
void Scrapes::settle(Probe& probe, LicenceCheck& check, const std::shared_ptr<const ReportReading>& reading) {
  if (reading) {
    note_dropped(probe, *reading);
    if (reading->cut_short)
      log_client_line("warn", "report rules took longer than the scrape's time; the reading is partial",
                      {{"licence", probe.name}});
    // The reports are kept only as far as the page shows them.
    for (ServerCheck& server : check.servers) {
      server.report.resize(std::min(server.report.size(), options_.show_reports ? kReportLimit : 0));
      server.report.shrink_to_fit();
    }
  }
  note_problem(probe, check);
  for (const ServerCheck& server : check.servers) not_started_ += server.local_failure() ? 1 : 0;
  history_.record(probe.name, check, probe.seconds, std::time(nullptr), options_.show_reports, reading);
  for (auto& [waiting, i] : probe.waiting) {
    waiting->checks[i] = check;
    waiting->readings[i] = reading;
    waiting->settled[i] = 1;
    if (--waiting->pending == 0) render(*waiting);
  }
}

// The page shows results no older than a minute, and none from before a
// restart: others are queried again in the background, and the page does
// not wait for them.
void Scrapes::refresh_stale() {
  const std::time_t now = std::time(nullptr);
  const CommandRound round;
  for (std::size_t i = 0; i < config().licences.size(); ++i) {
    const WatchedLicence& licence = config().licences[i];
    const std::string& key = configured_->keys[i];
    if (licence.log_only()) continue;
    const LicenceHistory* seen = history_.find(licence.name);
    if (licence.interval > 0 || (seen != nullptr && !seen->restored && now - seen->checked <= kFreshSeconds))
      continue;
    if (probes_.count(key) != 0 || young_run(licence, key) != nullptr) continue;
    Probe& probe = probe_for(licence, key, Clock::now() + std::chrono::seconds(kBackgroundSeconds),
                             kBackgroundSeconds, false);
    start(licence, key, probe);
  }
}

// One log line when a licence becomes unusable, or usable again.
void Scrapes::note_problem(const Probe& probe, const LicenceCheck& check) {
  const std::string& name = probe.name;
  std::string problem = check.problem_text(probe.seconds);
  // A tool that no slot was free for says nothing of its licence, but
  // leaves it unwatched: worth a line of its own.
  if (problem.empty() && check.is_command() && check.servers.front().local_failure())
    problem = "status command " + check.servers.front().state_text();
  std::string& last = problems_[name];
  if (problem == last) return;
  if (!problem.empty())
    log_client_line("warn", "licence cannot be used", {{"licence", name}, {"err", problem}});
  else
    log_client_line("info", "licence can be used again", {{"licence", name}});
  last = problem;
}

// One log line when a licence's series first go past its format's cap.
void Scrapes::note_dropped(const Probe& probe, const ReportReading& reading) {
  if (reading.series_dropped == 0 || !capped_.insert(probe.name).second) return;
  log_line("warn", "report series dropped past max_series",
           {{"licence", probe.name}, {"dropped", std::to_string(reading.series_dropped)}});
}

// The licence's series from a kept run, written again only when what they
// say may have changed.
const Scrapes::WrittenLicence& Scrapes::written(const std::string& name,
                                                const std::shared_ptr<const LicenceCheck>& check,
                                                const std::shared_ptr<const ReportReading>& reading, int seconds) {
  WrittenLicence& w = written_[name];
  const std::time_t now = std::time(nullptr);
  if (w.check == check && w.reading == reading && w.seconds == seconds && now < w.until) return w;
  MetricsRun one;
  one.at = now;
  LicenceStatus status = licence_status(*check, seconds);
  status.name = name;
  status.report = reading;
  one.licences.push_back(std::move(status));
  std::vector<Family> families = licence_families(one);
  add_licence_labels(families, configured_->labels);
  w = {check, reading, seconds, std::numeric_limits<std::time_t>::max(), {}};
  for (Family& family : families) {
    // The run's own time is each scrape's.
    if (family.samples.empty() || family.name == "seatwatch_run_seconds") continue;
    const auto [number, added] = family_numbers_.emplace(family.name, family_heads_.size());
    if (added) family_heads_.push_back({family.name, family.help, family.type, {}, {}});
    w.families.push_back({number->second, sample_lines(family)});
  }
  if (reading)
    for (const FeatureSeats& feature : reading->features) {
      if (feature.expires && *feature.expires > now) w.until = std::min(w.until, *feature.expires);
      for (const FeatureSeats::Pool& pool : feature.pools)
        if (pool.ends && *pool.ends > now) w.until = std::min(w.until, *pool.ends);
    }
  return w;
}

// A check as check_seatwatch takes it over.
void Scrapes::answer_check(Request& request, const WatchedLicence& licence, const LicenceCheck& check,
                           const ReportReading* reading, double age) {
  const int seconds = static_cast<int>(std::ceil(request.seconds));
  answer(request, 200, "application/json",
         check_json(check, seconds, reading, licence.report_format ? licence.report_format->name : "", age));
}

void Scrapes::render(Request& request) {
  if (request.kind == Request::Kind::kCheck) {
    if (request.settled.front() == kNothing) {
      answer(request, 503, "text/plain; charset=utf-8",
             "no check of licence '" + one_line(request.target) + "' yet: its first background query has not ended\n");
      return;
    }
    const LicenceCheck& check = request.kept.front() ? *request.kept.front() : request.checks.front();
    if (check.unfinished) {
      answer(request, 503, "text/plain; charset=utf-8",
             "the query of licence '" + one_line(request.target) + "' did not end within " +
                 std::to_string(static_cast<int>(std::ceil(request.seconds))) + " s\n");
      return;
    }
    const double age =
        request.kept.front() ? std::chrono::duration<double>(Clock::now() - request.kept_at.front()).count() : 0;
    answer_check(request, request.licences.front(), check, request.readings.front().get(), age);
    return;
  }
  MetricsRun scrape;
  scrape.at = std::time(nullptr);
  Family age{"seatwatch_report_age_seconds",
             "Seconds since the background query served for a licence with an interval ended.", "gauge", {}};
  const Clock::time_point now = Clock::now();
  const int seconds = static_cast<int>(std::ceil(request.seconds));
  std::vector<const WrittenLicence*> ready;  // served from kept runs
  for (std::size_t i = 0; i < request.licences.size(); ++i) {
    const WatchedLicence& licence = request.licences[i];
    if (request.settled[i] == kNothing) continue;
    if (licence.interval > 0 && request.kept[i])
      age.samples.push_back({"{" + label_pair("licence", licence.name) + "}",
                             sample_number(std::chrono::duration<double>(now - request.kept_at[i]).count())});
    if (request.kept[i]) {
      ready.push_back(&written(licence.name, request.kept[i], request.readings[i], seconds));
      continue;
    }
    LicenceStatus status = licence_status(request.checks[i], seconds);
    status.name = request.licences[i].name;
    status.report = std::move(request.readings[i]);
    scrape.licences.push_back(std::move(status));
  }
  scrape.seconds = std::chrono::duration<double>(Clock::now() - request.start).count();
  std::vector<Family> families = licence_families(scrape);
  Family info = info_family();
  if (request.licences.all())
    info.written.emplace_back(request.licences.configured().info_lines);
  else
    for (const WatchedLicence& licence : request.licences) info.samples.push_back(info_sample(licence));
  families.insert(families.end() - 1, std::move(info));
  if (!age.samples.empty()) families.insert(families.end() - 1, std::move(age));
  // On /probe as well: an alert finds the page from its own target's series.
  if (!options_.external_url.empty())
    families.insert(families.end() - 1,
                    {"seatwatch_exporter_status_page_info",
                     "Where people reach the status page (--web.external-url).", "info",
                     {{"{" + label_pair("url", options_.external_url) + "}", "1"}}});
  std::vector<std::string> names;
  for (const WatchedLicence& licence : request.licences) names.push_back(licence.name);
  if (!names.empty()) logs_.add_families(names, families);
  if (request.kind == Request::Kind::kMetrics) {
    const LogDrops drops = log_drops();
    families.push_back({"seatwatch_exporter_log_lines_dropped_total",
                        "Log lines dropped: standard error was full, or a client caused too many.",
                        "counter",
                        {{"{reason=\"full\"}", std::to_string(drops.full)},
                         {"{reason=\"rate\"}", std::to_string(drops.rate)}}});
    families.push_back({"seatwatch_exporter_tls_handshake_failures_total",
                        "TLS connections closed before their handshake finished.", "counter",
                        {{"", std::to_string(handoff_.tls_handshake_failures.load())}}});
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
  add_licence_labels(families, configured_->labels);
  // The kept runs' series join their families, or make them.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> at(family_heads_.size(), kNone);
  for (std::size_t f = 0; f < families.size(); ++f) {
    const auto number = family_numbers_.find(families[f].name);
    if (number != family_numbers_.end()) at[number->second] = f;
  }
  for (const WrittenLicence* licence : ready)
    for (const WrittenLicence::Lines& lines : licence->families) {
      if (at[lines.family] == kNone) {
        at[lines.family] = families.size();
        families.push_back(family_heads_[lines.family]);
      }
      families[at[lines.family]].written.emplace_back(lines.lines);
    }
  answer(request, 200, request.openmetrics ? kOpenMetricsType : kTextType,
         exposition(families, request.openmetrics));
}

void Scrapes::answer(Request& request, unsigned status, const std::string& type, std::string body) {
  offloaded_.erase(&request);
  request.joined.clear();
  if (request.overdue.valid()) {
    engine_.unwatch(request.overdue.get());
    request.overdue.reset();
  }
  // Compressing a fleet's megabyte of series takes milliseconds: on a
  // thread of its own, the request still waiting (a client that leaves
  // meanwhile is answered as any other).
  if (request.gzip && status == 200 && body.size() >= kPackAside) {
    struct Packing {
      std::string body;
      bool packed = false;  // else sent as it is
    };
    auto packing = std::make_shared<Packing>();
    packing->body = std::move(body);
    const std::uint64_t number = ++offloads_;
    waiting_.insert(&request);
    offloaded_[&request] = number;
    packs_.run(
        [packing] {
          std::string out = gzip(packing->body);
          if (out.empty()) return;
          packing->body = std::move(out);
          packing->packed = true;
        },
        [this, request = &request, status, type, packing, number] {
          const auto found = offloaded_.find(request);
          if (found == offloaded_.end() || found->second != number) return;
          offloaded_.erase(found);
          waiting_.erase(request);
          handoff_.answer(*request, status, type, std::move(packing->body), packing->packed);
        });
    return;
  }
  waiting_.erase(&request);
  handoff_.answer(request, status, type, std::move(body));
}
