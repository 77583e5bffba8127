#ifndef SEATWATCH_LICENCE_CHECK_H_
#define SEATWATCH_LICENCE_CHECK_H_

// The licence check that every monitoring program shares: licences in; for
// each, whether it could be used, each server's result, and whether the
// licence is served. The programs only turn it into their own texts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_run.h"
#include "core/deadline.h"
#include "core/exchange.h"
#include "core/license_text.h"

struct LicenceRequest {
  std::string argument;              // a path, or inline licence text
  bool force_file = false;           // the argument is a path, whatever it holds
  std::optional<std::string> port;   // connect here instead of the file's port
  std::vector<std::string> expect;   // what every report must contain
  std::size_t keep_report = 0;       // bytes of each report to keep
  // The report comes from this tool instead of a server: `argument` only
  // names the licence, and no licence text is read.
  std::optional<Command> command;
  // The tool's own time limit, within the check's deadline; 0: the deadline.
  double command_seconds = 0;
};

// Why a licence could not be checked at all.
enum class LicenceProblem {
  kNone,
  kUnreadable,      // read_errno says why
  kTooLarge,
  kNotRead,         // not read within the time limit
  kEmpty,
  kInlineTooLong,
  kNoPort,          // a single server without PORT=
  kNoCompleteServer,
};

// A vendor's status tool run in place of a server's exchange.
struct CommandCheck {
  std::string program;      // argv[0], as configured
  CommandResult result;     // its output is moved to the report
  double allowed = 0;       // the seconds it was given
  bool started = false;     // false: every slot was taken until the deadline
  // Still running when the caller's time ran out; its run goes on for
  // others.
  bool running = false;
  // The format that did not recognise its report, once a reading says so.
  std::optional<std::string> unrecognised;
};

struct ServerCheck {
  ServerEntry entry;  // number kCommandEntry for a command
  std::string port;         // the port queried: -p's, else the file's
  bool queried = false;     // complete, with a usable port
  bool bad_port = false;    // not a number in range nor a known service
  ExchangeResult exchange;  // when queried
  bool up = false;          // the report ended cleanly and holds every expected text
  std::optional<std::string> lacking;  // the first expected text the report lacks
  std::string report;       // its first keep_report bytes
  std::optional<CommandCheck> command;

  // Whether the entry names a host; "SERVER=;" names none.
  bool has_host() const { return entry.host && !entry.host->empty(); }
  // Not queried for want of descriptors or sockets here: that says nothing
  // of the licence server.
  bool local_failure() const;
  // One word for the state: the exchange's outcome word, "incomplete",
  // "bad_port" or "unexpected_report".
  std::string state() const;
  // The state in words, for people: "up", "down (Connection refused)",
  // "report lacks 'vendor daemon up'", ...
  std::string state_text() const;
};

// How many of a licence's servers must be up for it to be served: its
// single server, or two of its three.
inline int servers_needed(std::size_t servers) { return servers == 3 ? 2 : 1; }

struct LicenceCheck {
  LicenceProblem problem = LicenceProblem::kNone;
  int read_errno = 0;
  bool is_inline = false;
  std::string argument;
  Licence licence;
  // What was read, normalised; nothing when it could not be read.
  std::optional<std::string> text;
  // None when it could not be read or described; with kNoCompleteServer,
  // each says why it could not be queried.
  std::vector<ServerCheck> servers;
  // Still under way when the caller's time ran out: nothing is said of it.
  bool unfinished = false;

  // The report came from a command, the check's one "server".
  bool is_command() const { return servers.size() == 1 && servers.front().command.has_value(); }
  int servers_up() const;
  // Served: its single server is up, or at least two of its three.
  bool served() const;
  // Whether the servers queried tell if it is served: not when those not
  // queried for want of resources here could have turned the answer.
  bool verdict_known() const;
  // The licence itself keeps it from being watched: it could not be read
  // or described, or no server it names can be queried as written (each
  // entry incomplete or its port unusable). Mended in the licence, not on
  // the servers.
  bool licence_fault() const { return problem != LicenceProblem::kNone; }
  // Why the licence could not be checked, in one line that names it ("licence
  // file 'site.lic' names no complete server: SERVER= has no value"); empty
  // without a problem. `seconds` is the time limit, for kNotRead.
  std::string problem_text(int seconds) const;
};

// Commands run at once, across the process; the others wait their turn
// within their deadlines. Set before the first check; at least 1.
void set_command_slots(std::size_t slots);

// Commands started while one exists wait until it ends, then take the
// free slots in turn: the licence that has waited longest for one first,
// whatever order they were started in. Around a scrape's licences, so
// that tools which always hold every slot until their time is up (hung
// ones) cannot keep the others from ever running.
class CommandRound {
 public:
  CommandRound();
  ~CommandRound();
  CommandRound(const CommandRound&) = delete;
  CommandRound& operator=(const CommandRound&) = delete;
};

// A command licence is down when its format did not recognise the report
// (a required rule matched nothing), which only a reading can tell.
void note_command_reading(LicenceCheck& check, const std::string& format, std::optional<bool> parsed);

// The check of `request` for a caller whose time ran out while it was
// still under way for others: no verdict, and for a command, its one
// server still running.
LicenceCheck unfinished_check(const LicenceRequest& request);

// The argument is inline licence text: it names no existing file and holds
// a UUID or a HOSTID, in any letter case.
bool is_inline_argument(const std::string& argument);

struct ReadInbox;

// Checks licences on an engine, as many batches at once as are started:
// files are read in the background by a few threads the process shares,
// while the servers of those already read are queried, so that a licence
// that is slow to read (a silent pipe, a stalled network mount) costs only
// itself. Everything else happens on the engine's thread.
class LicenceChecker {
 public:
  using Done = std::function<void(std::vector<LicenceCheck>)>;

  // `read_local_at_once`: as check_licences() says.
  explicit LicenceChecker(Engine& engine, bool read_local_at_once = false);
  ~LicenceChecker();
  LicenceChecker(const LicenceChecker&) = delete;
  LicenceChecker& operator=(const LicenceChecker&) = delete;

  // Reads every licence and queries its servers, each within `deadline`;
  // `done` gets the checks, in the order asked, once every one has ended,
  // on the engine's thread. Call it on that thread, or before the engine
  // runs; `done` may be called before it returns.
  void start(std::vector<LicenceRequest> requests, const Deadline& deadline, Done done);

  struct Batch;

 private:
  std::shared_ptr<ReadInbox> open_inbox();
  void describe(Batch& batch, std::size_t index, const LicenceRead& read);
  void run(Batch& batch, std::size_t index);
  void take_reads(bool timed_out);
  void rewatch();
  void settle(Batch& batch);

  Engine& engine_;
  std::shared_ptr<ReadInbox> inbox_;
  // A file being read or a tool being run, for a licence of a batch.
  struct Pending {
    Batch* batch;
    std::size_t index;
    std::shared_ptr<std::atomic<bool>> started;  // a tool's, once it runs
  };
  std::map<std::uint64_t, Pending> reading_;  // by job
  std::vector<std::unique_ptr<Batch>> batches_;
  std::uint64_t next_job_ = 0;
  bool read_local_at_once_ = false;
};

// The licences checked on an engine of their own, for a program that runs
// once. `read_local_at_once`: a regular file on a local filesystem is read
// on the spot rather than by a reader thread, which a program that reads
// one file a run would otherwise start for it alone.
std::vector<LicenceCheck> check_licences(const std::vector<LicenceRequest>& requests,
                                         const Deadline& deadline, bool read_local_at_once = false);

// What a check learns of a licence before it queries anything: read (or
// inline) and described, each server's entry and port checked (`queried`
// says which a check would query), no exchange made; for checking a
// configuration.
LicenceCheck inspect_licence(const LicenceRequest& request, const Deadline& deadline);

#endif  // SEATWATCH_LICENCE_CHECK_H_
