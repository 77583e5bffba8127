#ifndef SEATWATCH_EXPORTER_SCRAPES_H_
#define SEATWATCH_EXPORTER_SCRAPES_H_

// What the main thread answers: scrapes (/metrics, /probe), whose queries
// run on its engine and are shared between scrapes that want the same
// licence meanwhile; the status page and reports, from the history the
// queries leave.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "core/licence_check.h"
#include "rules/licence_config.h"
#include "exporter/interval_plan.h"
#include "exporter/log_watch.h"
#include "exporter/offload.h"
#include "exporter/options.h"
#include "exporter/request.h"
#include "exporter/status_page.h"
#include "formats/metrics.h"

// A licence being queried; scrapes that want it meanwhile wait for it too.
struct Probe {
  std::string name;
  Deadline deadline;
  int seconds = 10;  // its time limit, for what it says
  bool running = false;
  std::vector<std::pair<Request*, std::size_t>> waiting;  // request, its licence index
};

class Scrapes {
 public:
  Scrapes(const Options& options, Handoff& handoff, Engine& engine, LicenceConfig config)
      : options_(options),
        handoff_(handoff),
        engine_(engine),
        checker_(engine),
        configured_(configure(std::move(config))),
        offload_(engine),
        pages_(engine, 1),
        packs_(engine, 2) {
    logs_.use(configured_->config);
    plan_intervals();
  }

  // A scrape, a page or a report handed over: answered now, or once its
  // queries end.
  void take(Request& request);

  // Each second: a scrape whose client has gone away stops waiting, and
  // gives back its place among those in flight; the query goes on for the
  // scrapes that share it.
  void drop_gone_clients();

  // Each second: starts the background query of each licence with an
  // interval whose time has come, unless its last is still under way.
  void run_due();

  // The configuration reloaded: queries under way end as they began, and
  // the history keeps only the licences still configured.
  void use(LicenceConfig next);
  // A reload failed; the running configuration stays.
  void reload_failed() { reload_ok_ = false; }
  std::vector<std::string> licence_names() const { return config().names(); }

  // The page's history from the file an earlier run kept (--storage.path),
  // of each licence still configured with the same file or tool; logs
  // what it did. A history file it cannot use is set aside under a name
  // of its own. False when
  // something other than a history file is at the path: it is left alone,
  // and the exporter does not start.
  bool restore_history();
  // Keeps the history in that file when it has changed: at most once a
  // minute, or now (at a stop).
  void save_history(bool now);

 private:
  void join(Request& request, std::size_t index, const Deadline& deadline);
  void read_logs(Request& request, const Deadline& deadline);
  std::map<std::string, std::string> groups() const;
  std::map<std::string, double> intervals() const;
  void plan_intervals();
  void watch_deadline(Request& request, const Deadline& deadline);
  void overdue(Request& request);
  static void leave_probes(Request& request);
  static std::string probe_key(const WatchedLicence& licence);
  static std::shared_ptr<const Configured> configure(LicenceConfig config);
  const LicenceConfig& config() const { return configured_->config; }
  Probe& probe_for(const WatchedLicence& licence, const std::string& key, const Deadline& deadline,
                   double seconds, bool no_later);
  void start(const WatchedLicence& licence, const std::string& key, Probe& started);
  void refresh_stale();
  void note_problem(const Probe& probe, const LicenceCheck& check);
  void note_dropped(const Probe& probe, const ReportReading& reading);
  struct LastRun;
  const LastRun* young_run(const WatchedLicence& licence, const std::string& key) const;
  void keep_run(const std::string& key, const std::shared_ptr<LicenceCheck>& check,
                const std::shared_ptr<const ReportReading>& reading);
  void settle(Probe& probe, LicenceCheck& check, const std::shared_ptr<const ReportReading>& reading);
  void answer_check(Request& request, const WatchedLicence& licence, const LicenceCheck& check,
                    const ReportReading* reading, double age);
  struct WrittenLicence;
  const WrittenLicence& written(const std::string& name, const std::shared_ptr<const LicenceCheck>& check,
                                const std::shared_ptr<const ReportReading>& reading, int seconds);
  void render(Request& request);
  void answer(Request& request, unsigned status, const std::string& type, std::string body);
  std::string config_id() const;
  static std::string licence_source(const WatchedLicence& licence);

  const Options& options_;
  Handoff& handoff_;
  Engine& engine_;
  LicenceChecker checker_;
  std::shared_ptr<const Configured> configured_;
  // The licences' own logs, followed on a thread of their own; read on
  // the offload threads at a scrape, so it outlives them.
  LogWatch logs_;
  Offload offload_;  // report readings, and logs read for a scrape
  Offload pages_;    // status pages, one at a time, behind no reading
  Offload packs_;    // large answers gzipped, behind neither
  bool reload_ok_ = true;
  std::time_t last_reload_ = std::time(nullptr);
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  std::map<std::string, std::string> problems_;
  std::set<std::string> capped_;  // licences whose dropped series were logged
  // Each licence's last reading, and the texts it was read from.
  struct KeptReading {
    std::shared_ptr<const ReportFormat> format;
    std::string texts;
    std::shared_ptr<const ReportReading> reading;
  };
  std::map<std::string, KeptReading> kept_readings_;
  // Each licence's last run, by probe key.
  struct LastRun {
    Clock::time_point at;
    std::shared_ptr<const LicenceCheck> check;
    std::shared_ptr<const ReportReading> reading;
  };
  std::map<std::string, LastRun> last_runs_;
  // The series of each licence served from a kept run, written once for
  // every scrape until the run, the time limit or the seats usable change:
  // a scrape of a thousand background licences then writes nothing anew.
  struct WrittenLicence {
    std::shared_ptr<const LicenceCheck> check;
    std::shared_ptr<const ReportReading> reading;
    int seconds = 0;
    std::time_t until = 0;  // when a pool or feature ends, and the seats usable with it
    struct Lines {
      std::size_t family;  // in family_heads_
      std::string lines;   // its samples written
    };
    std::vector<Lines> families;
  };
  std::map<std::string, WrittenLicence> written_;
  // The families written series go to, each by its number, so that a
  // scrape finds a thousand licences' families without comparing names.
  std::vector<Family> family_heads_;  // with no samples
  std::map<std::string, std::size_t> family_numbers_;
  IntervalPlan intervals_{Clock::now()};  // by probe key
  StatusHistory history_;
  std::set<Request*> waiting_;  // scrapes waiting for their queries, pages for their drawing
  // Requests with work on another thread (a page being drawn, logs being
  // read), each with a number of its own: a request whose client left is
  // freed, and another may come at its address.
  std::map<Request*, std::uint64_t> offloaded_;
  std::uint64_t offloads_ = 0;
  std::uint64_t not_started_ = 0;
  std::uint64_t saved_version_ = 0, saved_logs_version_ = 0;
  std::time_t saved_at_ = 0;
  std::string save_error_;  // the last, logged once
  bool keep_away_ = false;  // an unusable history file could not be set aside
};

#endif  // SEATWATCH_EXPORTER_SCRAPES_H_
