/*
 * Turns licence requests into checks, each with its servers and whether they are up. Text comes
 * from the argument itself, from a file or, for a command, from the tool's output as the report of
 * one stand-alone server. File reads and tools run on pool threads where possible and come back
 * through one inbox, which the engine's loop watches; licence servers are queried as engine
 * exchanges. Pool jobs leave the batches alone, so these need no lock. A batch counts its open
 * reads and exchanges, and settle() hands its checks over once both are zero.
 */
#include "core/licence_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/unique_fd.h"
#include "core/work_pool.h"

// What a reader or a command's runner hands back.
struct Finished {
  LicenceRead read;
  // Set for a command's run only. take_reads() tells the two kinds of job apart by it and then
  // ignores `read`.
  std::optional<CommandCheck> run;
};

// Where a checker's reads and runs come back.
struct ReadInbox : Inbox<Finished> {};

namespace {

// Keeps the longest suffix of what arrived that could still be the start
// of an expected text, so that one split across chunks is found.
class ReportMatcher {
 public:
  explicit ReportMatcher(const std::vector<std::string>& expect)
      : expect_(expect), found_(expect.size(), false) {
    for (const std::string& e : expect) longest_ = std::max(longest_, e.size());
  }

  // Searches what was carried over together with the new chunk. With "users" expected, 4
  // characters are carried: after "12 use" the tail is " use", and a following "rs" makes "
  // users", which matches.
  void feed(std::string_view chunk) {
    tail_.append(chunk);
    for (std::size_t i = 0; i < expect_.size(); ++i)
      if (!found_[i] && tail_.find(expect_[i]) != std::string::npos) found_[i] = true;
    // The test for zero keeps the unsigned subtraction from wrapping when nothing, or only empty
    // text, is expected.
    const std::size_t keep = longest_ > 0 ? longest_ - 1 : 0;
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }

  // The first expected text not seen so far, in the order given. It is final only after the last
  // chunk; a report without a byte lacks every expected text, since feed() was never called.
  std::optional<std::string> lacking() const {
    for (std::size_t i = 0; i < expect_.size(); ++i)
      if (!found_[i]) return expect_[i];
    return std::nullopt;
  }

 private:
  // A reference, so the list must outlive the matcher. For servers it belongs to the batch's
  // requests, which stay in place until the batch is handed over.
  const std::vector<std::string>& expect_;
  std::vector<bool> found_;
  std::size_t longest_ = 0;
  std::string tail_;
};

// Leaves `problem` as it was when the text can be used. The text is stored before it is described,
// so a licence refused for its contents still carries it.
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
  check.text = read.text;
  // Empty text gets its own problem before describe_licence() could report it as something else,
  // such as a missing port.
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

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string bad_port_text(const std::string& port) {
  return "port " + quoted(port) + " is not a number or a known service";
}

// The key is compared with its equals sign, as in "SERVER=".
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
  // True when no entry has a host and none was lost to a missing ';'. An empty server list counts
  // as well, so the loop below has at least one server to explain.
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

namespace {

// Whether the run gave a report to read: it exited 0. Output past what
// is kept is read as a server's truncated report; a tool that failed is
// down whatever it printed.
bool command_ran(const CommandCheck& c) {
  return c.started && c.result.ending == CommandResult::Ending::kExited && c.result.status == 0;
}

// `running` must be tested before the rest: a check given up while its tool runs has `started` set
// too, but no result yet.
const char* command_state(const CommandCheck& c) {
  if (c.running) return "running";
  if (!c.started) return "slot_timeout";
  if (command_ran(c)) return c.unrecognised ? "unrecognised_report" : "ended";
  switch (c.result.ending) {
    case CommandResult::Ending::kExited: return "exited";
    case CommandResult::Ending::kSignalled: return "killed";
    case CommandResult::Ending::kTimedOut: return "timeout";
    case CommandResult::Ending::kCannotRun: return "cannot_run";
  }
  return "cannot_run";
}

std::string command_state_text(const CommandCheck& c) {
  if (c.running) return "still running when this scrape's time was up";
  if (!c.started) return "not run: every command slot was taken until the time limit";
  if (command_ran(c))
    return c.unrecognised ? "report not recognised by format '" + *c.unrecognised + "'" : "up";
  return command_problem(c.program, c.result, c.allowed);
}

}  // namespace

std::string ServerCheck::state() const {
  // A command is judged first, because its server entry has no host and would otherwise be called
  // incomplete. A missing text counts only if the tool exited 0; otherwise the way it ended is the
  // better reason.
  if (command) return command_ran(*command) && lacking ? "unexpected_report" : command_state(*command);
  if (!entry.complete() || !has_host()) return "incomplete";
  // Must come before the outcome: such a server was not queried, and its exchange still holds the
  // default, kInterrupted.
  if (bad_port) return "bad_port";
  if (exchange.outcome == Outcome::kEnded && lacking) return "unexpected_report";
  return outcome_word(exchange.outcome);
}

std::string ServerCheck::state_text() const {
  static const char* const kMissing[] = {"no host", "no port", "no host id"};
  if (command)
    return command_ran(*command) && lacking ? "report lacks " + quoted(*lacking) : command_state_text(*command);
  // The number of tokens present picks the first missing one: 1 gives "no port", 2 gives "no host
  // id". Without a usable host the index is 0 whatever the count.
  if (!entry.complete() || !has_host())
    return std::string("incomplete entry (") + kMissing[has_host() ? entry.tokens_present() : 0] +
           ")";
  if (bad_port) return bad_port_text(port);
  // A resolver error for kUnresolved but an errno for kNoSocket and kRefused, hence gai_strerror()
  // for the one and strerror() for the others.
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

// The problem is tested first, since a licence that could not be read has no servers to count.
bool LicenceCheck::served() const {
  if (problem != LicenceProblem::kNone) return false;
  return servers_up() >= servers_needed(servers.size());
}

// Whether served() can be relied on. A licence that is served stays so whatever the undecided
// servers would have said, so only the negative answer needs the count below.
bool LicenceCheck::verdict_known() const {
  if (unfinished) return false;
  if (problem != LicenceProblem::kNone || served()) return true;
  const auto unknown = std::count_if(servers.begin(), servers.end(),
                                     [](const ServerCheck& s) { return s.local_failure(); });
  // Counts each undecided server as if it were up. If two are needed, one up and one undecided
  // make 2, so the answer is open; none up and one undecided make 1, so the licence is surely
  // down.
  return servers_up() + unknown < servers_needed(servers.size());
}

// Failures on this side, which say nothing about the server: no socket or slot to be had, or a
// tool that did not start or has not finished. A tool that ran and failed is not among them.
bool ServerCheck::local_failure() const {
  if (command) return !command->started || command->running;
  return queried && (exchange.outcome == Outcome::kNoSocket || exchange.outcome == Outcome::kSlotTimeout);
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

void set_command_slots(std::size_t slots) { command_pool().set_limit(slots); }

// The hold lasts as long as the object, so release() follows on every way out of the scope,
// exceptions included.
CommandRound::CommandRound() { command_pool().hold(); }
CommandRound::~CommandRound() { command_pool().release(); }

// Marks a command's server down when its output could not be parsed. No value for `parsed` counts
// as no objection, so only an explicit false has an effect.
void note_command_reading(LicenceCheck& check, const std::string& format, std::optional<bool> parsed) {
  if (!check.is_command() || parsed.value_or(true)) return;
  ServerCheck& server = check.servers.front();
  // A server already down keeps its first reason, such as a missing text or an exit status.
  if (!server.up) return;
  server.up = false;
  server.command->unrecognised = format;
}

bool is_inline_argument(const std::string& argument) {
  // The text is looked at first: looking a path up may wait on a stalled
  // mount, and only an argument that could be licence text needs it.
  struct stat st {};
  // An existing file wins even if its name looks like licence text. Any failure of stat() leaves
  // the argument as text, including a name too long for a path, as a whole licence often is.
  return isLicenseString(argument) && stat(argument.c_str(), &st) != 0;
}

// One start() under way.
struct LicenceChecker::Batch {
  std::vector<LicenceRequest> requests;
  Deadline deadline;
  Done done;
  // Sized once in start() and not resized after: exchange handlers hold references to the servers
  // inside.
  std::vector<LicenceCheck> checks;
  // Null for a server that is not queried or when no text is expected. Held by pointer because
  // chunk handlers keep the matcher's address.
  std::vector<std::vector<std::unique_ptr<ReportMatcher>>> matchers;  // per licence, per server
  // Runs of commands are counted here too.
  std::size_t reads = 0;      // files not read yet
  std::size_t exchanges = 0;  // servers not ended yet
};

namespace {

// The licence read and described, and its servers with the ports to query:
// all that is known before the first exchange.
void describe_servers(LicenceCheck& check, const LicenceRequest& request, const LicenceRead& read) {
  check.is_inline = read.is_inline;
  set_problem(check, read);
  // A check with a problem of reading or form ends here with no servers.
  if (check.problem != LicenceProblem::kNone) return;
  for (const ServerEntry& entry : check.licence.entries) {
    ServerCheck server;
    server.entry = entry;
    // The request's port replaces the licence's for every server; with neither, the port is empty.
    server.port = request.port.value_or(entry.port.value_or(""));
    // Set only for an otherwise complete entry, so that a missing token is reported as such and
    // not as a bad port.
    server.bad_port = server.has_host() && entry.complete() && !service_port(server.port);
    server.queried = server.has_host() && entry.complete() && !server.bad_port;
    check.servers.push_back(std::move(server));
  }
  // Also true for a licence without entries. After this, a check without a problem has at least
  // one server to query, which describe() relies on to have something to wait for only in that
  // case.
  if (std::none_of(check.servers.begin(), check.servers.end(),
                   [](const ServerCheck& s) { return s.queried; }))
    check.problem = LicenceProblem::kNoCompleteServer;
}

// The request's argument as licence text, when it is text rather than a
// file's name.
std::optional<LicenceRead> inline_licence(const LicenceRequest& request) {
  if (request.force_file || !is_inline_argument(request.argument)) return std::nullopt;
  LicenceRead read;
  read.status = LicenceRead::Status::kOk;
  read.is_inline = true;
  read.text = request.argument;
  return read;
}

}  // namespace

// Stops before any server is queried, and ignores a command in the request. A file is read on the
// calling thread, which may block until the deadline.
LicenceCheck inspect_licence(const LicenceRequest& request, const Deadline& deadline) {
  LicenceCheck check;
  check.argument = request.argument;
  const auto text = inline_licence(request);
  describe_servers(check, request,
                   text ? *text : read_licence_file(request.argument.c_str(), deadline));
  return check;
}

LicenceChecker::LicenceChecker(Engine& engine, bool read_local_at_once)
    : engine_(engine), read_local_at_once_(read_local_at_once) {}

LicenceChecker::~LicenceChecker() {
  // The watch's callback holds `this`, so it must be gone before the checker is. The engine must
  // therefore outlive the checker.
  if (inbox_) engine_.unwatch(inbox_->wake_fd());
}

// Call it on the engine's loop thread or before run(). `done` may be called before this returns,
// when nothing is left to wait for.
void LicenceChecker::start(std::vector<LicenceRequest> requests, const Deadline& deadline,
                           Done done) {
  // Allocated on its own so that its address holds while `batches_` grows; handlers and `reading_`
  // refer to it.
  auto owned = std::make_unique<Batch>();
  Batch& batch = *owned;
  batches_.push_back(std::move(owned));
  batch.requests = std::move(requests);
  batch.deadline = deadline;
  batch.done = std::move(done);
  batch.checks.resize(batch.requests.size());
  batch.matchers.resize(batch.requests.size());
  const CommandRound round;
  for (std::size_t i = 0; i < batch.requests.size(); ++i) {
    const LicenceRequest& request = batch.requests[i];
    batch.checks[i].argument = request.argument;
    // Text in the argument needs no read and is described at once. It is tested before the
    // command, so it takes precedence.
    if (const auto text = inline_licence(request)) {
      describe(batch, i, *text);
      continue;
    }
    if (request.command) {
      run(batch, i);
      continue;
    }
    if (read_local_at_once_) {
      if (const auto read = read_local_licence_file(request.argument.c_str())) {
        describe(batch, i, *read);
        continue;
      }
    }
    const std::uint64_t id = next_job_++;
    const std::shared_ptr<ReadInbox> inbox = open_inbox();
    // Captures copies and a share of the inbox, nothing of the batch or the checker: a read stuck
    // on a stalled mount may finish after both are gone.
    const auto job = [path = request.argument, deadline, id, inbox] {
      Finished finished;
      // Set beforehand so that a job that gets its thread too late reports a timeout without
      // touching the file.
      finished.read.status = LicenceRead::Status::kTimedOut;
      if (!passed(deadline)) finished.read = read_licence_file(path.c_str(), deadline);
      inbox->put(id, std::move(finished));
    };
    if (!inbox || !read_pool().submit(job)) {
      // No thread to read in the background: read here.
      describe(batch, i, read_licence_file(request.argument.c_str(), deadline));
      continue;
    }
    // Entered after the submit without a race: however early the job ends, its result waits in the
    // inbox until take_reads() runs on the loop.
    reading_[id] = {&batch, i, nullptr};
    ++batch.reads;
  }
  rewatch();
  // Needed when everything ended in the loop above, as with no requests or only licences with a
  // problem: no later event would hand the batch over. It may destroy `batch`, so nothing may
  // follow.
  settle(batch);
}

// Opened at the first need. A failed opening is not tried again: each later call returns null, and
// the callers do the work in place.
std::shared_ptr<ReadInbox> LicenceChecker::open_inbox() {
  if (!inbox_) {
    inbox_ = std::make_shared<ReadInbox>();
    inbox_->open();
  }
  return inbox_->valid() ? inbox_ : nullptr;
}

namespace {

// The tool run within the check's deadline and its own limit; not started
// at all once the deadline has passed while it waited for a slot.
CommandCheck run_within(const Command& command, const Deadline& deadline, double seconds,
                        std::atomic<bool>* started, const std::string& key) {
  CommandCheck run;
  run.program = command.argv.empty() ? std::string() : command.argv[0];
  const Clock::time_point now = Clock::now();
  // `started` stays false, which is shown as "slot_timeout" and counts as a local failure, not as
  // the tool's.
  if (passed(deadline, now)) return run;
  if (started != nullptr) {
    // Tells take_reads() to wait for this run instead of giving it up. The pointer is null when
    // the tool runs in place on the calling thread.
    started->store(true);
    command_pool().started(key);
  }
  run.started = true;
  Deadline until = deadline;
  if (seconds > 0) {
    // The tool's own limit counts from here, not from when it was queued, so waiting for a slot
    // does not use it up. Zero or less means no limit of its own.
    const auto own = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!until || own < *until) until = own;
  }
  // As the admin would write it: "10 s", not "9.9987 s".
  if (until) run.allowed = std::round(std::chrono::duration<double>(*until - now).count() * 10) / 10;
  run.result = run_command(command, until);
  return run;
}

// A tool's run as its licence's one server: its output the report.
void record_run(const LicenceRequest& request, ServerCheck& server, CommandCheck run) {
  std::string& out = run.result.out;
  // Taken before the output is cut to `keep_report`, so it is the size of all that was captured.
  server.exchange.bytes = out.size();
  server.exchange.response_seconds = run.result.seconds;
  // Looks through the captured output before it is cut, so a text beyond the kept part is still
  // found.
  if (!request.expect.empty()) {
    ReportMatcher matcher(request.expect);
    matcher.feed(out);
    server.lacking = matcher.lacking();
  }
  // A report cut short reads as a server's that was longer than kept.
  if (run.result.truncated && out.size() < request.keep_report) out += '\n';
  if (out.size() > request.keep_report) out.resize(request.keep_report);
  server.report = std::move(out);
  out.clear();
  // `out` refers into `run`, so this move must come after its last use. `up` below reads the
  // moved-to copy.
  server.command = std::move(run);
  server.up = command_ran(*server.command) && !server.lacking;
}

}  // namespace

// A command licence's one "server": the tool, not yet run.
ServerCheck command_server(const Command& command) {
  ServerCheck server;
  server.entry.number = kCommandEntry;
  server.queried = true;
  server.command = CommandCheck{};
  server.command->program = command.argv.empty() ? "" : command.argv.front();
  return server;
}

void LicenceChecker::run(Batch& batch, std::size_t index) {
  const LicenceRequest& request = batch.requests[index];
  // Added before the run so that its result, or its giving up, has a server to be written to.
  batch.checks[index].servers.push_back(command_server(*request.command));
  const std::uint64_t id = next_job_++;
  const std::shared_ptr<ReadInbox> inbox = open_inbox();
  // Shared with the job, which may still set it after the entry in `reading_` is gone; atomic
  // because the pool's thread writes it and the loop reads it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Slots go to the licence that has waited longest for one.
  const std::string key = request.argument;
  const auto job = [command = *request.command, deadline = batch.deadline,
                    seconds = request.command_seconds, id, inbox, started, key] {
    Finished finished;
    finished.run = run_within(command, deadline, seconds, started.get(), key);
    inbox->put(id, std::move(finished));
  };
  if (!inbox || !command_pool().submit(job, key)) {
    // No thread to run it in the background: run here.
    record_run(request, batch.checks[index].servers.front(),
               run_within(*request.command, batch.deadline, request.command_seconds, nullptr, key));
    return;
  }
  // A flag that is not null marks the entry as a command; file reads store null.
  reading_[id] = {&batch, index, std::move(started)};
  ++batch.reads;
}

void LicenceChecker::describe(Batch& batch, std::size_t index, const LicenceRead& read) {
  LicenceCheck& check = batch.checks[index];
  const LicenceRequest& request = batch.requests[index];
  describe_servers(check, request, read);
  if (check.problem != LicenceProblem::kNone) return;
  auto& matchers = batch.matchers[index];
  matchers.resize(check.servers.size());
  for (std::size_t i = 0; i < check.servers.size(); ++i) {
    // The handlers below keep this reference, so `servers` must not change size until the batch is
    // handed over.
    ServerCheck& server = check.servers[i];
    if (!server.queried) continue;
    ExchangeHandlers handlers;
    ReportMatcher* matcher = nullptr;
    if (!request.expect.empty()) {
      matchers[i] = std::make_unique<ReportMatcher>(request.expect);
      matcher = matchers[i].get();
    }
    const std::size_t keep = request.keep_report;
    if (matcher != nullptr || keep > 0)
      handlers.chunk = [&server, matcher, keep](std::string_view chunk) {
        // The matcher gets the whole chunk even when the kept report is full.
        if (matcher != nullptr) matcher->feed(chunk);
        // Keeps only the start of the report: with `keep` 10 and 8 bytes held, a chunk of 5 adds
        // 2.
        if (server.report.size() < keep)
          server.report.append(chunk.substr(0, keep - server.report.size()));
      };
    handlers.done = [this, &batch, &server, matcher](const ExchangeResult& result) {
      server.exchange = result;
      if (matcher != nullptr) server.lacking = matcher->lacking();
      server.up = result.outcome == Outcome::kEnded && !server.lacking;
      --batch.exchanges;
      // Must be the last step, since settling the last exchange destroys the batch and with it the
      // server and the matcher.
      settle(batch);
    };
    ++batch.exchanges;
    // target_for() needs a complete entry, which `queried` guarantees.
    engine_.add(target_for(server.entry, request.port ? request.port->c_str() : nullptr),
                batch.deadline, std::move(handlers));
  }
}

void LicenceChecker::take_reads(bool timed_out) {
  std::vector<Batch*> touched;
  for (auto& [id, finished] : inbox_->take()) {
    const auto it = reading_.find(id);
    if (it == reading_.end()) continue;  // its batch gave up on it
    Batch* batch = it->second.batch;
    const std::size_t index = it->second.index;
    reading_.erase(it);
    --batch->reads;
    // Noted and settled only at the end: settling here could destroy a batch that later results
    // still refer to.
    touched.push_back(batch);
    if (finished.run) {
      // Recorded even past the deadline, unlike a file: a finished run needs no more time for
      // servers.
      record_run(batch->requests[index], batch->checks[index].servers.front(), std::move(*finished.run));
      continue;
    }
    // A file read as the time ran out is not read in time: its servers
    // would get no time at all.
    if (passed(batch->deadline)) finished.read.status = LicenceRead::Status::kTimedOut;
    describe(*batch, index, finished.read);
  }
  if (timed_out) {
    // The watch times out at one deadline for all, so reads of batches with time left stay. Those
    // given up leave `reading_`, and a late result then finds no entry and is dropped.
    for (auto it = reading_.begin(); it != reading_.end();) {
      Batch* batch = it->second.batch;
      const std::size_t index = it->second.index;
      // A tool that runs is stopped by its own deadline and always reports.
      if (!passed(batch->deadline) || (it->second.started && it->second.started->load())) {
        ++it;
        continue;
      }
      if (it->second.started) {
        batch->checks[index].servers.front().command->started = false;
      } else {
        LicenceRead late;
        late.status = LicenceRead::Status::kTimedOut;
        set_problem(batch->checks[index], late);
      }
      --batch->reads;
      touched.push_back(batch);
      it = reading_.erase(it);
    }
  }
  // A watch that timed out has ended, so it must be set again for what is still under way.
  rewatch();
  std::sort(touched.begin(), touched.end());
  // One batch may have had several results. It must be settled once only, as the first call may
  // free it and leave the second pointer dangling.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (Batch* batch : touched) settle(*batch);
}

void LicenceChecker::rewatch() {
  if (!inbox_) return;
  engine_.unwatch(inbox_->wake_fd());
  // With nothing under way the inbox stays unwatched; a watched descriptor would keep the engine's
  // run from ending.
  if (reading_.empty()) return;
  Deadline earliest;
  for (const auto& [id, where] : reading_) {
    // A running tool is not given up at the deadline, so its batch must not set the time limit:
    // the watch would time out again and again with nothing to do.
    if (where.started && where.started->load()) continue;
    const Deadline& d = where.batch->deadline;
    if (!d) {
      earliest.reset();
      break;
    }
    if (!earliest || *d < *earliest) earliest = d;
  }
  engine_.watch(inbox_->wake_fd(), earliest, [this](bool timed_out) { take_reads(timed_out); });
}

void LicenceChecker::settle(Batch& batch) {
  if (batch.reads > 0 || batch.exchanges > 0) return;
  const auto it = std::find_if(batches_.begin(), batches_.end(),
                               [&batch](const auto& b) { return b.get() == &batch; });
  if (it == batches_.end()) return;  // already handed over
  // Taken out of the list before `done` is called, so `done` may start new checks, which change
  // the list. The batch is destroyed once `done` returns.
  std::unique_ptr<Batch> owned = std::move(*it);
  batches_.erase(it);
  owned->done(std::move(owned->checks));
}

// Stands for a check whose result is not there yet: verdict_known() is false for it. A command
// gets a server marked as running, so its state reads "running" and not "slot_timeout".
LicenceCheck unfinished_check(const LicenceRequest& request) {
  LicenceCheck check;
  check.argument = request.argument;
  check.unfinished = true;
  if (request.command) {
    ServerCheck server = command_server(*request.command);
    server.command->started = true;
    server.command->running = true;
    check.servers.push_back(std::move(server));
  }
  return check;
}

std::vector<LicenceCheck> check_licences(const std::vector<LicenceRequest>& requests,
                                         const Deadline& deadline, bool read_local_at_once) {
  Engine engine;
  std::vector<LicenceCheck> checks;
  {
    // The inner scope destroys the checker, whose destructor still uses the engine, before the
    // engine. `checks` is declared outside because `done` fills it, during start() or during
    // run().
    LicenceChecker checker(engine, read_local_at_once);
    checker.start(requests, deadline, [&checks](std::vector<LicenceCheck> done) {
      checks = std::move(done);
    });
    engine.run();
  }
  return checks;
}
