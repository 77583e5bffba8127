#ifndef SEATWATCH_EXPORTER_REQUEST_H_
#define SEATWATCH_EXPORTER_REQUEST_H_

// Where the HTTP threads and the main thread meet, and the one thing they
// pass: a request.
//
// An HTTP thread fills a Request from the header and hands it over with
// Handoff::submit(), the connection suspended. From then on only the main
// thread touches it, until Handoff::answer() writes the answer, stores
// `answered` (release) and resumes the connection; the HTTP thread reads
// the answer only after loading `answered` (acquire). Nothing else is
// shared but the atomics of Handoff, the login's state, which the login
// threads set, and the configuration the request came under, which no
// thread changes and the last to let go of frees.

#include <microhttpd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/licence_check.h"
#include "rules/report_rules.h"
#include "core/unique_fd.h"
#include "rules/licence_config.h"

struct Probe;

// The configuration as it stood when a request came, with the key of each
// licence's query (what a scrape shares with others wanting it). Requests
// under way keep it: a reload meanwhile frees nothing they read.
struct Configured {
  LicenceConfig config;
  std::vector<std::string> keys;  // by licence
  std::map<std::string, std::string> labels;  // each licence's own, as its series carry them
  std::string info_lines;  // every licence's seatwatch_licence_info, written
};

// Some of a Configured's licences: all of them for a scrape of /metrics,
// one for /probe or /check.
class ConfiguredLicences {
 public:
  ConfiguredLicences() = default;
  ConfiguredLicences(std::shared_ptr<const Configured> configured, std::size_t first, std::size_t count)
      : configured_(std::move(configured)), first_(first), count_(count) {}
  std::size_t size() const { return count_; }
  const WatchedLicence& operator[](std::size_t i) const { return configured_->config.licences[first_ + i]; }
  const WatchedLicence& front() const { return (*this)[0]; }
  const WatchedLicence* begin() const {
    return configured_ ? configured_->config.licences.data() + first_ : nullptr;
  }
  const WatchedLicence* end() const { return begin() + count_; }
  const std::string& key(std::size_t i) const { return configured_->keys[first_ + i]; }
  const Configured& configured() const { return *configured_; }
  bool all() const { return configured_ && count_ == configured_->config.licences.size(); }

 private:
  std::shared_ptr<const Configured> configured_;
  std::size_t first_ = 0, count_ = 0;
};

// One HTTP request, from its header to its end.
struct Request {
  enum class Kind { kMetrics, kProbe, kReload, kStatus, kReport, kCheck };
  // Where its login stands: a check by bcrypt ends in kPassed or kRefused.
  enum class Login { kChecking, kPassed, kRefused, kBusy };
  Kind kind = Kind::kMetrics;
  MHD_Connection* connection = nullptr;
  int fd = -1;  // the connection's, to see the client go away
  std::atomic<Login> login{Login::kPassed};
  bool routed = false;     // what it asks for is known
  bool page_only = false;  // came to a listener that serves the page alone
  bool responded = false;  // answered on the HTTP thread
  std::string target;
  std::string server;  // of a report
  double seconds = 10;
  double max_age = 60;  // of a check handed over: older, the licence is queried again
  bool openmetrics = false;
  bool gzip = false;
  std::size_t body_expected = 0, body_read = 0;
  bool counted = false;    // one of the scrapes in flight
  bool submitted = false;  // handed to the main thread
  // The answer, written before the connection is resumed.
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool gzipped = false;
  std::atomic<bool> answered{false};
  // The main thread's, while it is queried.
  Clock::time_point start;
  ConfiguredLicences licences;
  std::vector<LicenceCheck> checks;
  // Where a licence's kept run is served: that run, shared, not copied.
  std::vector<std::shared_ptr<const LicenceCheck>> kept;
  std::vector<Clock::time_point> kept_at;  // when that run ended
  std::vector<std::shared_ptr<const ReportReading>> readings;  // where a licence has a format
  std::size_t pending = 0;
  std::vector<char> settled;  // by licence: 1, its check is in; 2, it has nothing to show
  std::vector<std::shared_ptr<Probe>> joined;  // the queries it waits for
  UniqueFd overdue;  // watched until its deadline, when it answers with what it has
};

class Handoff {
 public:
  Handoff();

  // From an HTTP thread: the main thread answers it and resumes it.
  void submit(Request* request);

  // The main thread's: readable when requests have been submitted.
  int wake_fd() const { return wake_read_.get(); }
  // The requests submitted since the last call.
  std::vector<Request*> take();

  // The answer goes to the HTTP thread; the scrape's place in flight is
  // free from now, however slowly its client reads.
  // `packed`: the body is gzipped already, as the request allows;
  // otherwise it is gzipped here when the request asks for it.
  void answer(Request& request, unsigned status, const std::string& type, std::string body,
              bool packed = false);

  // The main loop turned. It turns at least once a second, so more means
  // it hangs: stalled_seconds() says for how long.
  void turned() { last_turn_.store(std::time(nullptr), std::memory_order_relaxed); }
  long stalled_seconds() const {
    return static_cast<long>(std::time(nullptr) - last_turn_.load(std::memory_order_relaxed));
  }

  std::atomic<unsigned> in_flight{0};        // scrapes counted and not yet answered
  std::atomic<std::size_t> answer_bytes{0};  // answers not yet read by their clients
  std::atomic<std::uint64_t> tls_handshake_failures{0};

 private:
  std::mutex mutex_;
  std::vector<Request*> incoming_;
  UniqueFd wake_read_, wake_write_;
  std::atomic<std::time_t> last_turn_{std::time(nullptr)};
};

#endif  // SEATWATCH_EXPORTER_REQUEST_H_
