#include "licence_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "unique_fd.h"

namespace {

// Readers of licence files at once: enough that a few stalled files do not
// hold up the rest, few enough to stay a small, fixed cost.
constexpr std::size_t kReaders = 8;

// The files still to read, and those read, shared between the check and its
// readers. A reader stuck in a stalled file outlives the check that started
// it, so this lives as long as its last reader.
struct ReadQueue {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::size_t next = 0;
  std::vector<std::pair<std::size_t, LicenceRead>> done;
  Deadline deadline;
  UniqueFd wake_read, wake_write;

  // Reads files until none is left or the time is up.
  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        if (next == paths.size() || passed(deadline)) return;
        index = next++;
      }
      LicenceRead read = read_licence_file(paths[index].c_str(), deadline);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done.emplace_back(index, std::move(read));
      }
      (void)!write(wake_write.get(), "x", 1);
    }
  }

  std::vector<std::pair<std::size_t, LicenceRead>> take() {
    char buf[256];
    while (read(wake_read.get(), buf, sizeof buf) > 0) {
    }
    const std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(done, {});
  }
};

// Keeps the longest suffix of what arrived that could still be the start
// of an expected text, so that one split across chunks is found.
class ReportMatcher {
 public:
  explicit ReportMatcher(const std::vector<std::string>& expect)
      : expect_(expect), found_(expect.size(), false) {
    for (const std::string& e : expect) longest_ = std::max(longest_, e.size());
  }

  void feed(std::string_view chunk) {
    tail_.append(chunk);
    for (std::size_t i = 0; i < expect_.size(); ++i)
      if (!found_[i] && tail_.find(expect_[i]) != std::string::npos) found_[i] = true;
    const std::size_t keep = longest_ > 0 ? longest_ - 1 : 0;
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }

  std::optional<std::string> lacking() const {
    for (std::size_t i = 0; i < expect_.size(); ++i)
      if (!found_[i]) return expect_[i];
    return std::nullopt;
  }

 private:
  const std::vector<std::string>& expect_;
  std::vector<bool> found_;
  std::size_t longest_ = 0;
  std::string tail_;
};

// One licence under way.
struct Pending {
  const LicenceRequest* request;
  LicenceCheck* check;
  std::vector<std::size_t> exchanges;  // per server; valid where queried
  std::vector<std::unique_ptr<ReportMatcher>> matchers;
};

void set_problem(LicenceCheck& check, const LicenceRead& read) {
  switch (read.status) {
    case LicenceRead::Status::kOk: break;
    case LicenceRead::Status::kTooLarge: check.problem = LicenceProblem::kTooLarge; return;
    case LicenceRead::Status::kTimedOut: check.problem = LicenceProblem::kNotRead; return;
    case LicenceRead::Status::kUnreadable:
      check.problem = LicenceProblem::kUnreadable;
      check.read_errno = read.error;
      return;
  }
  if (read.text.empty()) {
    check.problem = LicenceProblem::kEmpty;
    return;
  }
  check.licence = describe_licence(read.text, read.is_inline);
  switch (check.licence.error) {
    case Licence::Error::kNone: break;
    case Licence::Error::kInlineTooLong: check.problem = LicenceProblem::kInlineTooLong; return;
    case Licence::Error::kNoPort: check.problem = LicenceProblem::kNoPort; return;
  }
}

// Describes the licence that was read and hands its servers to the engine.
void start(Pending& pending, const LicenceRead& read, Engine& engine, const Deadline& deadline) {
  LicenceCheck& check = *pending.check;
  const LicenceRequest& request = *pending.request;
  check.is_inline = read.is_inline;
  set_problem(check, read);
  if (check.problem != LicenceProblem::kNone) return;
  for (const ServerEntry& entry : check.licence.entries) {
    ServerCheck server;
    server.entry = entry;
    server.port = request.port.value_or(entry.port.value_or(""));
    server.bad_port = server.has_host() && entry.complete() && !service_port(server.port);
    server.queried = server.has_host() && entry.complete() && !server.bad_port;
    check.servers.push_back(std::move(server));
  }
  if (std::none_of(check.servers.begin(), check.servers.end(),
                   [](const ServerCheck& s) { return s.queried; })) {
    check.problem = LicenceProblem::kNoCompleteServer;
    return;
  }
  pending.exchanges.assign(check.servers.size(), 0);
  pending.matchers.resize(check.servers.size());
  for (std::size_t i = 0; i < check.servers.size(); ++i) {
    ServerCheck& server = check.servers[i];
    if (!server.queried) continue;
    ExchangeHandlers handlers;
    ReportMatcher* matcher = nullptr;
    if (!request.expect.empty()) {
      pending.matchers[i] = std::make_unique<ReportMatcher>(request.expect);
      matcher = pending.matchers[i].get();
    }
    const std::size_t keep = request.keep_report;
    if (matcher != nullptr || keep > 0)
      handlers.chunk = [&server, matcher, keep](std::string_view chunk) {
        if (matcher != nullptr) matcher->feed(chunk);
        if (server.report.size() < keep)
          server.report.append(chunk.substr(0, keep - server.report.size()));
      };
    pending.exchanges[i] = engine.add(
        target_for(server.entry, request.port ? request.port->c_str() : nullptr), deadline,
        std::move(handlers));
  }
}

void finish(Pending& pending, const Engine& engine) {
  LicenceCheck& check = *pending.check;
  if (check.problem != LicenceProblem::kNone) return;
  for (std::size_t i = 0; i < check.servers.size(); ++i) {
    ServerCheck& server = check.servers[i];
    if (!server.queried) continue;
    server.exchange = engine.result(pending.exchanges[i]);
    if (pending.matchers[i]) server.lacking = pending.matchers[i]->lacking();
    server.up = server.exchange.outcome == Outcome::kEnded && !server.lacking;
  }
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string bad_port_text(const std::string& port) {
  return "port " + quoted(port) + " is not a number or a known service";
}

bool unterminated(const LicenceCheck& check, const std::string& key) {
  const auto& keys = check.licence.unterminated;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string no_end(const std::string& key) { return key + " has no ';' after its value"; }

// Why no server of the licence can be queried.
std::string no_server_reason(const LicenceCheck& check) {
  if (check.licence.kind == Licence::Kind::kSingle) {
    const ServerCheck& server = check.servers.front();
    if (!server.has_host()) return "SERVER= has no value";
    if (server.port.empty()) return "PORT= has no value";
    return bad_port_text(server.port);
  }
  // The usual mistake: a single-server file whose lines do not end in ';'.
  if (unterminated(check, "SERVER=")) return no_end("SERVER=");
  const bool none = std::none_of(check.servers.begin(), check.servers.end(),
                                 [&](const ServerCheck& s) {
                                   return s.entry.host || unterminated(check, s.entry.name() + "=");
                                 });
  if (none) return "it has neither SERVER= nor SERVER1= to SERVER3=";
  std::string reasons;
  for (const ServerCheck& server : check.servers) {
    if (!reasons.empty()) reasons += ", ";
    const std::string key = server.entry.name() + "=";
    reasons += unterminated(check, key) ? no_end(key)
                                        : server.entry.name() + " " + server.state_text();
  }
  return reasons;
}

}  // namespace

std::string ServerCheck::state() const {
  if (!entry.complete() || !has_host()) return "incomplete";
  if (bad_port) return "bad_port";
  if (exchange.outcome == Outcome::kEnded && lacking) return "unexpected_report";
  return outcome_word(exchange.outcome);
}

std::string ServerCheck::state_text() const {
  static const char* const kMissing[] = {"no host", "no port", "no host id"};
  if (!entry.complete() || !has_host())
    return std::string("incomplete entry (") + kMissing[has_host() ? entry.tokens_present() : 0] +
           ")";
  if (bad_port) return bad_port_text(port);
  const int code = exchange.code;
  switch (exchange.outcome) {
    case Outcome::kEnded: return lacking ? "report lacks " + quoted(*lacking) : "up";
    case Outcome::kClosedEmpty: return "closed the connection without a report";
    case Outcome::kUnresolved:
      return std::string("does not resolve (") + gai_strerror(code) + ")";
    case Outcome::kResolveTimeout: return "time limit reached while resolving";
    case Outcome::kNoSocket: return std::string("no socket (") + std::strerror(code) + ")";
    case Outcome::kRefused: return std::string("down (") + std::strerror(code) + ")";
    case Outcome::kConnectTimeout: return "time limit reached while connecting";
    case Outcome::kResetBeforeRequest: return "reset the connection before the request";
    case Outcome::kReportTimeout: return "time limit reached during the report";
    case Outcome::kResetDuringReport: return "reset the connection during the report";
    case Outcome::kInterrupted: return "interrupted";
    case Outcome::kSlotTimeout: return "time limit reached while waiting for a connection slot";
  }
  return "interrupted";
}

int LicenceCheck::servers_up() const {
  return static_cast<int>(
      std::count_if(servers.begin(), servers.end(), [](const ServerCheck& s) { return s.up; }));
}

bool LicenceCheck::served() const {
  if (problem != LicenceProblem::kNone) return false;
  return servers_up() >= (servers.size() == 3 ? 2 : 1);
}

std::string LicenceCheck::problem_text(int seconds) const {
  const std::string what =
      is_inline ? std::string("licence text") : "licence file " + quoted(argument);
  switch (problem) {
    case LicenceProblem::kNone: return "";
    case LicenceProblem::kUnreadable: return what + " cannot be read: " + std::strerror(read_errno);
    case LicenceProblem::kTooLarge: return what + " is larger than 64000 bytes";
    case LicenceProblem::kNotRead:
      return what + " could not be read within " + std::to_string(seconds) + " s";
    case LicenceProblem::kEmpty: return what + " is empty";
    case LicenceProblem::kInlineTooLong: return "licence text is longer than 64000 characters";
    case LicenceProblem::kNoPort: return what + " names no PORT=: not a network licence";
    case LicenceProblem::kNoCompleteServer:
      return what + " names no complete server: " + no_server_reason(*this);
  }
  return "";
}

bool is_inline_argument(const std::string& argument) {
  struct stat st {};
  return stat(argument.c_str(), &st) != 0 && isLicenseString(argument);
}

std::optional<unsigned> service_port(const std::string& service) {
  if (service.empty()) return std::nullopt;
  // As the resolver reads it: a number when strtoul takes it all.
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(service.c_str(), &end, 10);
  if (*end == '\0') {
    if (errno == ERANGE || value > 65535) return std::nullopt;
    return static_cast<unsigned>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::vector<LicenceCheck> check_licences(const std::vector<LicenceRequest>& requests,
                                         const Deadline& deadline) {
  std::vector<LicenceCheck> checks(requests.size());
  std::vector<Pending> pending(requests.size());
  Engine engine;
  auto queue = std::make_shared<ReadQueue>();
  queue->deadline = deadline;
  std::vector<std::size_t> file_of;  // the request of each queued path
  for (std::size_t i = 0; i < requests.size(); ++i) {
    pending[i].request = &requests[i];
    pending[i].check = &checks[i];
    checks[i].argument = requests[i].argument;
    const bool is_inline = !requests[i].force_file && is_inline_argument(requests[i].argument);
    if (!is_inline) {
      queue->paths.push_back(requests[i].argument);
      file_of.push_back(i);
      continue;
    }
    LicenceRead read;
    read.status = LicenceRead::Status::kOk;
    read.is_inline = true;
    read.text = requests[i].argument;
    start(pending[i], read, engine, deadline);
  }

  std::vector<bool> read_done(file_of.size(), false);
  // A file read as the time ran out is not read in time: its servers would
  // get no time at all.
  const auto take_reads = [&] {
    for (auto& [index, read] : queue->take()) {
      if (passed(deadline)) continue;
      read_done[index] = true;
      start(pending[file_of[index]], read, engine, deadline);
    }
  };
  int fds[2];
  std::size_t readers = 0;
  if (!queue->paths.empty() && pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    queue->wake_read.reset(fds[0]);
    queue->wake_write.reset(fds[1]);
    for (; readers < std::min(kReaders, queue->paths.size()); ++readers) {
      try {
        std::thread([queue] { queue->work(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (readers == 0) {
    // No thread to read in the background: read here, one after another.
    queue->work();
    take_reads();
  } else {
    engine.watch(queue->wake_read.get(), deadline, [&](bool timed_out) {
      take_reads();
      if (!timed_out && std::find(read_done.begin(), read_done.end(), false) == read_done.end())
        engine.unwatch(queue->wake_read.get());
    });
  }
  engine.run();
  for (std::size_t i = 0; i < file_of.size(); ++i)
    if (!read_done[i]) {
      LicenceRead late;
      late.status = LicenceRead::Status::kTimedOut;
      set_problem(checks[file_of[i]], late);
    }
  for (Pending& p : pending) finish(p, engine);
  return checks;
}
