/*
 * Runs the exchange engine against real servers on loopback ports and checks how each exchange
 * ends, what it received and how long it took. The tests start their servers or listening sockets
 * first, queue exchanges with add(), drive them with run() on the test's own thread, and then read
 * result() by index. Handlers are called from inside run(), so they fill plain locals captured by
 * reference without a lock. An exchange with a done handler is forgotten when it ends, so the
 * tests that use one keep what they need from inside the handler. Timing bounds sit between the
 * right behaviour and the wrong one, with slack for a busy machine.
 */
#include "core/exchange.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "standin/standin.h"
#include "tests/test_servers.h"

namespace {

using std::chrono::milliseconds;

// Fractional seconds, so that the value compares directly with connect_seconds and
// response_seconds.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port that listens and never accepts: whether anything
// connected shows only in poll on `fd`.
struct Quiet {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  unsigned short port = 0;
  // If any step fails, fd is left invalid and port means nothing, so a test checks fd.valid()
  // before it uses either.
  Quiet() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0 here, which makes the kernel pick a free one; getsockname then
    // writes the chosen port back into it. Once listening, the kernel completes connections by
    // itself up to the backlog, so a client can connect although nothing calls accept.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 8) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fd.reset();
    port = ntohs(address.sin_port);
  }
};

// The host is numeric and needs no lookup. Tests that fill in `addresses` pass port 0, because
// host and service are not used then.
Target loopback_target(unsigned short port) {
  Target target;
  target.host = "127.0.0.1";
  target.service = std::to_string(port);
  target.family = AF_INET;
  return target;
}

TEST(Exchange, EveryOutcomeAtOnceEachWithinItsOwnDeadline) {
  struct Row {
    const char* name;
    Behaviour behaviour;
    std::size_t pattern_size;  // an endless sender when huge
    std::size_t piece;
    bool pause_before_request;  // lets the server's reset arrive first
    Outcome outcome;
    bool any_bytes;
    double max_seconds;  // response time, unless timed out
  };
  // The order matters: the checks after the loop pick the whole report, the 3000-byte pattern and
  // the endless sender as indexes 0, 1 and 3.
  const Row kRows[] = {
      {"report", Behaviour::kReport, 0, 0, false, Outcome::kEnded, true, 0.5},
      {"report in pieces", Behaviour::kReport, 3000, 700, false, Outcome::kEnded, true, 0.5},
      {"held", Behaviour::kHoldOpen, 0, 0, false, Outcome::kReportTimeout, true, 1},
      {"endless", Behaviour::kReport, std::size_t{1} << 40, 0, false, Outcome::kReportTimeout,
       true, 1},
      {"reset before the request", Behaviour::kResetAtOnce, 0, 0, true,
       Outcome::kResetBeforeRequest, false, 0.7},
      {"reset after the request", Behaviour::kResetAfterRequest, 0, 0, false,
       Outcome::kResetDuringReport, false, 0.5},
      {"reset after part of a report", Behaviour::kResetAfterReply, 0, 0, false,
       Outcome::kResetDuringReport, true, 0.5},
      {"closed without a byte", Behaviour::kCloseAfterRequest, 0, 0, false, Outcome::kClosedEmpty,
       false, 0.5},
  };
  std::vector<std::unique_ptr<StandinThread>> servers;
  // Sized before the handlers are made and not resized later, since each handler writes to its own
  // element by index while the engine runs.
  std::vector<std::string> received(std::size(kRows));
  std::vector<Clock::time_point> connected_at(std::size(kRows));
  std::vector<std::size_t> ids;
  Engine engine;
  const auto start = Clock::now();
  // One limit for all the rows, counted from before the servers start, so starting them uses up
  // part of the second.
  const Deadline deadline = start + std::chrono::seconds(1);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    StandinConfig config = server_at("127.0.0.1", row.behaviour);
    config.pattern_size = row.pattern_size;
    config.piece = row.piece;
    servers.push_back(std::make_unique<StandinThread>(config));
    ASSERT_TRUE(servers.back()->ok()) << servers.back()->error();
    ExchangeHandlers handlers;
    handlers.chunk = [&received, i](std::string_view chunk) { received[i].append(chunk); };
    const bool pause = row.pause_before_request;
    handlers.connected = [&connected_at, i, pause] {
      connected_at[i] = Clock::now();
      // This sleeps on the engine's only thread, so the other exchanges stand still for these 200
      // ms too. The limits of 0.5 s leave room for that, and this row, whose own time includes the
      // sleep, gets 0.7 s.
      if (pause) std::this_thread::sleep_for(milliseconds(200));
    };
    ids.push_back(engine.add(loopback_target(servers.back()->port()), deadline, std::move(handlers)));
  }
  engine.run();
  // Loose enough for a loaded machine; a sum of the waits would be seconds.
  EXPECT_LT(since(start), 1.6) << "the run outlasted its deadlines";
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const ExchangeResult& r = engine.result(ids[i]);
    EXPECT_EQ(row.outcome, r.outcome) << row.name << ": " << outcome_word(r.outcome);
    EXPECT_TRUE(r.connected) << row.name;
    // Holds for failed exchanges as well: bytes that came before a reset or a time limit are both
    // counted and handed on.
    EXPECT_EQ(received[i].size(), r.bytes) << row.name;
    EXPECT_EQ(row.any_bytes, r.bytes > 0) << row.name;
    if (row.outcome == Outcome::kReportTimeout) {
      // A response time runs from the exchange's own connect to its
      // deadline, however late the loop saw either: never less than from
      // the connection to the deadline, never more than the time limit.
      EXPECT_GE(r.response_seconds, std::chrono::duration<double>(*deadline - connected_at[i]).count())
          << row.name;
      EXPECT_LE(r.response_seconds, 1.0) << row.name;
    } else {
      EXPECT_LE(r.response_seconds, row.max_seconds) << row.name;
    }
    if (row.outcome == Outcome::kResetDuringReport || row.outcome == Outcome::kResetBeforeRequest) {
      // A reset socket reports ECONNRESET once; a send after that error has been taken gives EPIPE
      // instead.
      EXPECT_TRUE(r.code == ECONNRESET || r.code == EPIPE) << row.name << ": " << r.code;
    }
  }
  // What arrived is the server's reply, whole and in order.
  EXPECT_EQ(standin_report("127.0.0.1", servers[0]->port()), received[0]);
  EXPECT_EQ(standin_pattern(3000), received[1]);
  // The endless sender is cut off at an arbitrary byte, so the expected text is built to the
  // length that arrived. Comparing to 0 makes a failure print a number instead of the whole text.
  EXPECT_EQ(0U, standin_pattern(received[3].size()).compare(received[3]));
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].behaviour != Behaviour::kResetAtOnce) {
      // Exactly one request each, including the servers whose exchange failed later. The server
      // that resets at once is left out, as its exchange ends before the request gets through.
      EXPECT_EQ(std::vector<std::string>{"S"}, servers[i]->requests()) << kRows[i].name;
    }
}

TEST(Exchange, SlowServersTakeTheTimeOfTheSlowestNotTheSum) {
  std::vector<std::unique_ptr<StandinThread>> servers;
  Engine engine;
  const auto start = Clock::now();
  // One after another these would take 1.8 s; side by side they take about 0.8 s, which the bounds
  // of 0.8 and 1.2 s tell apart.
  for (const int delay : {800, 600, 400}) {
    StandinConfig config = server_at("127.0.0.1");
    config.delay_ms = delay;
    servers.push_back(std::make_unique<StandinThread>(config));
    engine.add(loopback_target(servers.back()->port()), start + std::chrono::seconds(5));
  }
  engine.run();
  const double took = since(start);
  EXPECT_GE(took, 0.8);
  EXPECT_LT(took, 1.2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Outcome::kEnded, engine.result(i).outcome);
  EXPECT_GE(engine.result(0).response_seconds, 0.8);
  // The 400 ms server's time stops at its own end, not when the whole run ends at about 800 ms.
  EXPECT_LT(engine.result(2).response_seconds, 0.6);
}

TEST(Exchange, AddressesThatDoNotAnswer) {
  const SilentPort silent;
  ASSERT_TRUE(silent.ok());
  const StandinThread server(server_at("127.0.0.1"));
  const StandinThread other(server_at("127.0.0.1"));
  const std::string closed = closed_port();
  const auto start = Clock::now();
  const Deadline deadline = start + milliseconds(1500);
  Engine engine;
  // A silent first address costs 250 ms, not the whole limit.
  Target raced = loopback_target(0);
  raced.addresses = {loopback(silent.port()), loopback(server.port())};
  const std::size_t first_silent = engine.add(raced, deadline);
  // Refused at once: the next address is tried straight away.
  Target refused_first = loopback_target(0);
  refused_first.addresses = {loopback(static_cast<unsigned short>(std::stoi(closed))),
                             loopback(other.port())};
  const std::size_t first_refused = engine.add(refused_first, deadline);
  Target only_silent = loopback_target(0);
  only_silent.addresses = {loopback(silent.port())};
  // A shorter limit than the others have, to show that its time below follows its own deadline and
  // not the 1500 ms one.
  const std::size_t silent_only = engine.add(only_silent, start + milliseconds(700));
  const std::size_t refused = engine.add(loopback_target(static_cast<unsigned short>(std::stoi(closed))), deadline);
  engine.run();

  const ExchangeResult& raced_result = engine.result(first_silent);
  EXPECT_EQ(Outcome::kEnded, raced_result.outcome) << outcome_word(raced_result.outcome);
  // The time counts from the first connect, the one to the silent address, so the 250 ms before
  // the second address starts are part of it.
  EXPECT_GE(raced_result.connect_seconds, 0.25);
  EXPECT_LT(raced_result.connect_seconds, 0.5);
  EXPECT_EQ(Outcome::kEnded, engine.result(first_refused).outcome);
  // Well under 250 ms: a refusal moves on to the next address without waiting for that step.
  EXPECT_LT(engine.result(first_refused).connect_seconds, 0.1);
  EXPECT_EQ(Outcome::kConnectTimeout, engine.result(silent_only).outcome);
  EXPECT_NEAR(0.7, engine.result(silent_only).response_seconds, 0.1);
  EXPECT_EQ(Outcome::kRefused, engine.result(refused).outcome);
  EXPECT_EQ(ECONNREFUSED, engine.result(refused).code);
}

TEST(Exchange, NamesAndPortsTheResolverRefuses) {
  static const struct {
    std::string host;
    std::string service;
    // 0 means that no particular code is expected; the last check still requires one that is not
    // zero.
    int code;
  } kCases[] = {
      {kUnresolvable, "27000", 0},  // whatever the resolver says
      {"127.0.0.1", "99999", EAI_SERVICE},
      {"127.0.0.1", "65536", EAI_SERVICE},
      {"127.0.0.1", "99999999999999999999999", EAI_SERVICE},
      {"127.0.0.1", "no-such-service", 0},
  };
  Engine engine;
  for (const auto& c : kCases) {
    Target target;
    target.host = c.host;
    target.service = c.service;
    target.family = AF_INET;
    engine.add(target, Clock::now() + std::chrono::seconds(5));
  }
  engine.run();
  // A new engine numbers exchanges from 0 in the order added, so an index here is also the index
  // of the case.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(Outcome::kUnresolved, engine.result(i).outcome) << kCases[i].service;
    if (kCases[i].code != 0) {
      EXPECT_EQ(kCases[i].code, engine.result(i).code) << kCases[i].service;
    }
    EXPECT_NE(0, engine.result(i).code);
  }
}

TEST(Exchange, QueuedBeyondTheOpenLimit) {
  std::vector<std::unique_ptr<StandinThread>> servers;
  Engine engine;
  for (int i = 0; i < 5; ++i) {
    StandinConfig config = server_at("127.0.0.1");
    config.delay_ms = 100;
    servers.push_back(std::make_unique<StandinThread>(config));
    engine.add(loopback_target(servers.back()->port()), Clock::now() + std::chrono::seconds(5));
  }
  // Taken after the servers are up, so that only the run is timed. With three open at once, five
  // exchanges would need two rounds, about 0.2 s, and miss the bound.
  const auto start = Clock::now();
  engine.run({}, 2);
  // Two at a time: three rounds of 100 ms.
  EXPECT_GE(since(start), 0.3);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(Outcome::kEnded, engine.result(i).outcome);
}

TEST(Exchange, QueuedPastItsDeadlineEndsThere) {
  // One slot, held by a server that never closes: those waiting for it end
  // at their own deadlines, and the run with them.
  const StandinThread held(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const StandinThread other(server_at("127.0.0.1"));
  Engine engine;
  const auto start = Clock::now();
  // This one keeps the only slot until 500 ms. The second runs out at 300 ms while still queued;
  // the third gets the slot at 500 ms with 100 ms left, enough for a server that answers at once.
  engine.add(loopback_target(held.port()), start + milliseconds(500));
  engine.add(loopback_target(other.port()), start + milliseconds(300));
  engine.add(loopback_target(other.port()), start + milliseconds(600));
  engine.run({}, 1);
  EXPECT_LT(since(start), 0.9);
  EXPECT_EQ(Outcome::kReportTimeout, engine.result(0).outcome);
  EXPECT_EQ(Outcome::kSlotTimeout, engine.result(1).outcome);
  // It never connected: its time is its wait, not the clock's epoch.
  EXPECT_LE(engine.result(1).response_seconds, 0.3);
  // Its turn came after the first ended, with time left.
  EXPECT_EQ(Outcome::kEnded, engine.result(2).outcome);
}

TEST(Exchange, PastItsDeadlineBeforeItStartsNeverConnects) {
  const Quiet quiet;
  ASSERT_TRUE(quiet.fd.valid());
  Engine engine;
  engine.add(loopback_target(quiet.port), Clock::now() - milliseconds(1));
  engine.run();
  EXPECT_EQ(Outcome::kSlotTimeout, engine.result(0).outcome) << outcome_word(engine.result(0).outcome);
  EXPECT_FALSE(engine.result(0).connected);
  // No connect began, so the time counts from the start of the exchange, and a deadline already
  // behind it must give zero, not a negative time.
  EXPECT_EQ(0, engine.result(0).response_seconds);
  // A listening socket turns readable when a connection is waiting to be accepted, so 100 ms
  // without an event means that none came.
  pollfd late{quiet.fd.get(), POLLIN, 0};
  EXPECT_EQ(0, poll(&late, 1, 100)) << "it connected after its deadline";
}

TEST(Exchange, WaitingForADescriptorStartsSoonAfterOneIsFreed) {
  // The process's descriptors used up, not by exchanges: one exchange waits
  // for a descriptor and starts within tens of milliseconds of three being
  // closed elsewhere (for it, for the server's accept, and for the
  // sanitizers' runtime, which reads /proc as a thread ends); another,
  // whose deadline comes first, ends there and never connects afterwards.
  const StandinThread server(server_at("127.0.0.1"));
  const Quiet quiet;
  ASSERT_TRUE(quiet.fd.valid());

  std::vector<UniqueFd> fillers;
  // Hands `start` and `fillers` over to the closer thread: both are complete before this is set,
  // and the test leaves `fillers` alone again until the join.
  std::atomic<bool> filled{false};
  Clock::time_point start;
  double freed_at = 0, ended_at = 0;
  std::thread closer([&] {
    while (!filled.load()) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(400));
    freed_at = since(start);
    // Shrinking the vector destroys its last three elements, which closes their descriptors.
    fillers.resize(fillers.size() - 3);
  });
  rlimit saved{};
  // EXPECT and not ASSERT up to the join: returning early would destroy a thread that is still
  // joinable, which ends the process.
  EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. A low one also
  // keeps the number of duplicates small.
  low.rlim_cur = 256;
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  // The duplicates all refer to the same listening socket, so they use up descriptors without
  // opening anything new.
  for (int fd; (fd = dup(quiet.fd.get())) >= 0;) fillers.emplace_back(fd);
  EXPECT_EQ(EMFILE, errno);

  Engine engine;
  start = Clock::now();
  ExchangeResult waited;
  ExchangeHandlers handlers;
  handlers.done = [&](const ExchangeResult& result) {
    ended_at = since(start);
    waited = result;
  };
  engine.add(loopback_target(server.port()), start + std::chrono::seconds(2), std::move(handlers));
  // Its limit passes at 150 ms, well before descriptors are freed at about 400 ms; the first
  // exchange has until 2 s and can still use them.
  engine.add(loopback_target(quiet.port), start + milliseconds(150));
  filled = true;
  engine.run();
  // `freed_at` is written by the other thread and may be read only after this join.
  closer.join();
  fillers.clear();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

  EXPECT_EQ(Outcome::kEnded, waited.outcome);
  EXPECT_LT(ended_at - freed_at, 0.1) << "ended only " << ended_at - freed_at << " s after";
  EXPECT_LE(waited.response_seconds, 2.0);
  // Index 1 is still known because this exchange has no done handler; the first one has left the
  // engine.
  EXPECT_EQ(Outcome::kSlotTimeout, engine.result(1).outcome);
  EXPECT_LE(engine.result(1).response_seconds, 0.15);
  pollfd late{quiet.fd.get(), POLLIN, 0};
  EXPECT_EQ(0, poll(&late, 1, 100)) << "the exchange past its deadline connected afterwards";
}

TEST(Exchange, TakesNewExchangesWhileItRuns) {
  // A long-running engine: work arrives on a watched descriptor, and
  // exchanges with a done handler leave once they are handed over.
  const StandinThread server(server_at("127.0.0.1"));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  Engine engine;
  std::vector<Outcome> done;
  double added_at = 0;
  const auto start = Clock::now();
  engine.watch(read_end.get(), start + std::chrono::seconds(5), [&](bool timed_out) {
    // In a lambda, a failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_FALSE(timed_out);
    char byte;
    ASSERT_EQ(1, read(read_end.get(), &byte, 1));
    added_at = since(start);
    ExchangeHandlers handlers;
    handlers.done = [&done](const ExchangeResult& r) { done.push_back(r.outcome); };
    engine.add(loopback_target(server.port()), Clock::now() + std::chrono::seconds(2),
               std::move(handlers));
    // run() goes on as long as a descriptor is watched. Without this, it would last until the
    // watch's 5 s deadline instead of ending with the new exchange.
    engine.unwatch(read_end.get());
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(1, write(write_end.get(), "x", 1));
  });
  engine.run();
  writer.join();
  EXPECT_GE(added_at, 0.19);
  EXPECT_LT(since(start), 1.0) << "the run waited for more than its work";
  EXPECT_EQ(std::vector<Outcome>{Outcome::kEnded}, done);
}

}  // namespace
