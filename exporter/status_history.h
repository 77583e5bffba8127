#ifndef SEATWATCH_STATUS_HISTORY_H_
#define SEATWATCH_STATUS_HISTORY_H_

// What seatwatch-exporter remembers of its queries for the status page:
// each licence's last results and each server's recent ones, and the
// failures and recoveries seen. Kept across restarts by history_store.

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/licence_check.h"
#include "rules/report_rules.h"

// What a page keeps of each query, and of each failure.
constexpr std::size_t kHistoryLength = 60;
constexpr std::size_t kFailuresKept = 50;

struct ServerHistory {
  std::string entry, host, port;
  bool up = false;
  bool queried = false;          // not when its entry or its licence ruled it out
  std::string state;  // in words: "up", "down (Connection refused)", ...
  double seconds = 0;            // of the last query
  std::time_t since = 0;         // in this state since
  bool since_known = false;      // seen to begin; else at least since then
  struct Point {
    double seconds;
    bool up;
  };
  std::deque<Point> points;      // the last kHistoryLength queries, oldest first
  std::string report;            // the last report received, when reports are kept,
  std::time_t report_time = 0;   // and when: kept while the server is down
  bool report_now = false;       // the last query brought it (times may share a second)
};

struct LicenceHistory {
  std::string name;
  std::time_t checked = 0;       // when the last result came; 0: never
  // Why it could not be checked, if so: the licence itself is at fault
  // (LicenceCheck::licence_fault()), not its servers.
  std::string problem;
  bool served = false;
  int servers_up = 0;
  std::vector<ServerHistory> servers;
  // What the licence's report format read at the last query, if it has
  // one: bounded as its series are. Not kept across restarts (it may name
  // users).
  std::shared_ptr<const ReportReading> reading;
  // The last reading that had a report, and when: shown, with its age,
  // while the report is unavailable (a tool failing, a server down), so
  // that the features do not vanish from the page.
  std::shared_ptr<const ReportReading> last_report;
  std::time_t last_report_time = 0;
  // Kept from before a restart and not queried since: its seats and
  // reports are not known, so it must not look healthy.
  bool restored = false;
};

// A failure, or a recovery from one.
struct Failure {
  std::time_t when;
  std::string licence, server, reason;
  bool recovery = false;
};

// What the page shows: each licence's last results, and the failures and
// recoveries, newest last, at most kFailuresKept.
class StatusHistory {
 public:
  // Records a licence's result at `now`: a server's state that changes to
  // one that is not up is a failure.
  void record(const std::string& name, const LicenceCheck& check, int seconds, std::time_t now,
              bool keep_reports, std::shared_ptr<const ReportReading> reading = nullptr);
  // Forgets the licences not in `names`, with their history.
  void keep_only(const std::vector<std::string>& names);

  const LicenceHistory* find(const std::string& name) const;
  const std::deque<Failure>& failures() const { return failures_; }
  const std::map<std::string, LicenceHistory>& licences() const { return licences_; }
  // The history kept from an earlier run, in place of this one's.
  void restore(std::map<std::string, LicenceHistory> licences, std::deque<Failure> failures);
  // Bumped by each change, so that a copy kept elsewhere knows it is old.
  std::uint64_t version() const { return version_; }

 private:
  void fail(std::time_t when, const std::string& licence, const std::string& server,
            const std::string& reason, bool recovery = false);

  std::map<std::string, LicenceHistory> licences_;
  std::deque<Failure> failures_;
  std::uint64_t version_ = 0;
};

// How long, as the page and its failures say it: "42 s", "7 min", "3 h",
// "2 d".
std::string span_words(std::time_t seconds);

#endif  // SEATWATCH_STATUS_HISTORY_H_
