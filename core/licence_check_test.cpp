#include "core/licence_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "standin/standin.h"
#include "tests/temp_file.h"
#include "tests/test_servers.h"

namespace {

TEST(LicenceCheck, ServedByTheRule) {
  // Each server: 'u' up, 'd' down, 'n' not queried for want of descriptors
  // here, which neither serves nor refuses.
  static const struct {
    // One character per server, so the length picks the rule: one server needs itself up, three
    // need two. In "uun" two are up whatever the third would say, and in "ddn" the third could
    // bring only one, so both are known; in "udn" it could be the second one up, so nothing is
    // known.
    const char* servers;
    bool served, known;
  } kCases[] = {{"u", true, true},    {"d", false, true},   {"n", false, false},
                {"uud", true, true},  {"udd", false, true}, {"uuu", true, true},
                {"uun", true, true},  {"udn", false, false}, {"ddn", false, true},
                {"unn", false, false}, {"dnn", false, false}};
  for (const auto& c : kCases) {
    LicenceCheck check;
    for (const char* s = c.servers; *s != '\0'; ++s) {
      ServerCheck server;
      server.up = *s == 'u';
      server.queried = true;
      // A 'u' server gets a refused outcome too: served() has to go by the up flag.
      server.exchange.outcome = *s == 'n' ? Outcome::kSlotTimeout : Outcome::kRefused;
      check.servers.push_back(server);
    }
    EXPECT_EQ(c.served, check.served()) << c.servers;
    EXPECT_EQ(c.known, check.verdict_known()) << c.servers;
    // A problem with the licence overrides its servers: even "uuu" is then not served, and even
    // "unn" has a known verdict.
    check.problem = LicenceProblem::kNoCompleteServer;
    EXPECT_FALSE(check.served());
    EXPECT_TRUE(check.verdict_known());
  }
}

TEST(LicenceCheck, ServicePortsAsTheResolverTakesThem) {
  static const struct {
    // A number must fit a port and use up the whole string, so 65536 and "27000a" give nothing.
    // The twenty-digit one exceeds 64 bits and must not wrap round into range. "http" is looked up
    // as a service name.
    const char* service;
    std::optional<unsigned> port;
  } kCases[] = {{"27000", 27000}, {"65535", 65535}, {"65536", std::nullopt},
                {"99999999999999999999", std::nullopt}, {"http", 80}, {"none", std::nullopt},
                {"", std::nullopt}, {"27000a", std::nullopt}};
  for (const auto& c : kCases) EXPECT_EQ(c.port, service_port(c.service)) << c.service;
}

TEST(LicenceCheck, ExpectedTextsAreFoundAcrossChunks) {
  StandinConfig config = server_at("127.0.0.1");
  config.connections = 0;
  config.reply = "alpha beta gamma delta";
  config.piece = 3;  // every expected text is cut somewhere
  const StandinThread server(config);
  const std::string text = "HOSTID=x;SERVER=127.0.0.1;PORT=" + server.port_text() + ";";
  std::vector<LicenceRequest> requests(3);
  for (auto& r : requests) r.argument = text;
  // Sent three bytes at a time, "beta gamma" is spread over "bet", "a g", "amm" and the start of
  // the next piece, so the search must carry over from one piece to the next. No report is kept
  // for this request, so the match cannot rely on the kept bytes.
  requests[0].expect = {"beta gamma", "a d"};
  // The missing text stands between two that are present: `lacking` must name it, not the first or
  // last one asked for.
  requests[1].expect = {"alpha", "epsilon", "delta"};
  requests[2].keep_report = 5;
  const auto checks = check_licences(requests, Clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(3U, checks.size());
  EXPECT_TRUE(checks[0].served());
  EXPECT_FALSE(checks[1].served());
  EXPECT_EQ("epsilon", checks[1].servers[0].lacking.value_or(""));
  EXPECT_EQ("unexpected_report", checks[1].servers[0].state());
  EXPECT_EQ("report lacks 'epsilon'", checks[1].servers[0].state_text());
  EXPECT_EQ("alpha", checks[2].servers[0].report);
}

TEST(LicenceCheck, BatchesStartedAtAnyTimeEndOnTheirOwn) {
  // A held licence started first does not hold back one started later on
  // the same engine, nor does the later one wait for the first.
  const StandinThread held(server_at("127.0.0.1", Behaviour::kHoldOpen));
  const StandinThread up(server_at("127.0.0.1"));
  const TempFile held_licence("SERVER=127.0.0.1;\nPORT=" + held.port_text() + ";\n");
  const TempFile up_licence("SERVER=127.0.0.1;\nPORT=" + up.port_text() + ";\n");
  Engine engine;
  LicenceChecker checker(engine);
  const auto start = Clock::now();
  std::vector<std::pair<std::string, double>> ended;
  const auto note = [&](const char* name) {
    // `name` is copied because the outer call has returned by the time a batch ends; `ended` and
    // `start` are references and must outlive engine.run().
    return [&ended, &start, name](std::vector<LicenceCheck> checks) {
      ended.emplace_back(std::string(name) + (checks.front().served() ? " served" : " not served"),
                         std::chrono::duration<double>(Clock::now() - start).count());
    };
  };
  LicenceRequest first;
  first.argument = held_licence.path();
  checker.start({first}, start + std::chrono::milliseconds(800), note("held"));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Nothing is written to the pipe, so the watch below ends by its 200 ms deadline and serves as a
  // timer. The write end must stay open: closing it would make the read end readable at once.
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  engine.watch(read_end.get(), start + std::chrono::milliseconds(200), [&](bool) {
    LicenceRequest second;
    second.argument = up_licence.path();
    // Called from within an engine callback, thus on the engine's thread, as start() requires once
    // the engine runs.
    checker.start({second}, Clock::now() + std::chrono::seconds(5), note("up"));
  });
  engine.run();
  ASSERT_EQ(2U, ended.size());
  EXPECT_EQ("up served", ended[0].first);
  EXPECT_NEAR(0.2, ended[0].second, 0.1);
  EXPECT_EQ("held not served", ended[1].first);
  EXPECT_NEAR(0.8, ended[1].second, 0.1);
}

LicenceRequest command_licence(const std::string& script, double seconds = 0) {
  LicenceRequest request;
  request.argument = "tool";
  // The script goes through a shell, so the cases can use redirections, exit codes and signals.
  request.command = Command{{"/bin/sh", "-c", script}, {}};
  request.command_seconds = seconds;
  request.keep_report = 100;
  return request;
}

TEST(LicenceCheck, CommandLicencesInWords) {
  const StandinThread up(server_at("127.0.0.1"));
  std::vector<LicenceRequest> requests = {
      command_licence("echo 'lichost: UP'"),
      command_licence("echo 'lichost: cannot connect' >&2; exit 2"),
      command_licence("kill -SEGV $$"),
      command_licence("sleep 5", 0.5),
      command_licence("echo 'lichost: UP'"),
      command_licence("head -c 5000000 /dev/zero"),
      command_licence("echo 'lichost: UP'; head -c 6000000 /dev/zero; exit 7"),
  };
  requests[4].expect = {"vendor daemon UP"};
  // 5,242,880 bytes, more than the 5,000,000 the tool writes, so that the cut seen in the report
  // is the command's own output limit and not this one.
  requests[5].keep_report = 5U << 20;
  // A file licence in the same batch is checked as ever.
  LicenceRequest file;
  file.argument = "HOSTID=x;SERVER=127.0.0.1;PORT=" + up.port_text() + ";";
  requests.push_back(file);
  requests[6].keep_report = 5U << 20;
  const auto checks = check_licences(requests, Clock::now() + std::chrono::seconds(5));
  static const struct {
    const char* state;
    const char* text;
    bool served;
  } kExpected[] = {
      {"ended", "up", true},
      {"exited", "exited 2: lichost: cannot connect", false},
      {"killed", "killed by SIGSEGV", false},
      {"timeout", "no answer within 0.5 s (killed)", false},
      {"unexpected_report", "report lacks 'vendor daemon UP'", false},
      {"ended", "up", true},
      {"exited", "exited 7", false},
  };
  ASSERT_EQ(8U, checks.size());
  // The eighth check is the file licence, looked at separately below.
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(checks[i].is_command()) << i;
    const ServerCheck& tool = checks[i].servers.front();
    EXPECT_EQ("COMMAND", tool.entry.name());
    EXPECT_EQ(kExpected[i].state, tool.state()) << i;
    EXPECT_EQ(kExpected[i].text, tool.state_text()) << i;
    EXPECT_EQ(kExpected[i].served, checks[i].served()) << i;
    // A tool that failed or ran out of its own time still gives a verdict, unlike one that never
    // got a slot.
    EXPECT_TRUE(checks[i].verdict_known()) << i;
    EXPECT_FALSE(checks[i].text) << i;
  }
  EXPECT_EQ("lichost: UP\n", checks[0].servers[0].report);
  // Output past what is kept reads as a truncated report.
  EXPECT_EQ(kMaxCommandOutput + 1, checks[5].servers[0].report.size());
  EXPECT_TRUE(checks[7].served());
  EXPECT_FALSE(checks[7].is_command());

  // A copy, since note_command_reading() changes the check it is given. A recognised report leaves
  // the verdict alone; an unrecognised one turns it.
  LicenceCheck unread = checks[0];
  note_command_reading(unread, "vendor-a", true);
  EXPECT_TRUE(unread.served());
  note_command_reading(unread, "vendor-a", false);
  EXPECT_FALSE(unread.served());
  EXPECT_EQ("unrecognised_report", unread.servers[0].state());
  EXPECT_EQ("report not recognised by format 'vendor-a'", unread.servers[0].state_text());
}

TEST(LicenceCheck, CommandsBeyondTheSlotsWaitOrAreNotRun) {
  // One slot: the second tool waits for the first, the third's deadline
  // passes while it waits, which says nothing of its licence.
  set_command_slots(1);
  Engine engine;
  LicenceChecker checker(engine);
  const auto start = Clock::now();
  std::vector<std::pair<std::string, double>> ended;
  const auto note = [&](const char* name) {
    return [&ended, &start, name](std::vector<LicenceCheck> checks) {
      ended.emplace_back(std::string(name) + " " + checks.front().servers.front().state(),
                         std::chrono::duration<double>(Clock::now() - start).count());
    };
  };
  checker.start({command_licence("sleep 0.6; echo a")}, start + std::chrono::seconds(5), note("first"));
  checker.start({command_licence("echo b")}, start + std::chrono::seconds(5), note("second"));
  checker.start({command_licence("echo c")}, start + std::chrono::milliseconds(300), note("third"));
  engine.run();
  // Put back before the assertions, as a failed ASSERT returns from the test and would leave later
  // ones with a single slot.
  set_command_slots(4);
  ASSERT_EQ(3U, ended.size());
  EXPECT_EQ("third slot_timeout", ended[0].first);
  EXPECT_NEAR(0.3, ended[0].second, 0.15);
  EXPECT_EQ("first ended", ended[1].first);
  EXPECT_EQ("second ended", ended[2].first);
  // Only a lower bound: the second tool cannot start before the first has slept its 0.6 s, but a
  // busy machine may take longer.
  EXPECT_GE(ended[2].second, 0.6);
}

// A licence whose tool always takes the slot until its time is up does not
// keep another from its turn: the slot goes to the one that has waited
// longest.
TEST(LicenceCheck, CommandSlotsGoToTheLicenceThatWaitedLongest) {
  set_command_slots(1);
  Engine engine;
  LicenceChecker checker(engine);
  const auto start = Clock::now();
  std::vector<std::string> ended;
  // The argument is what ties requests of different batches to the same licence; the script may
  // differ between them.
  const auto named = [](const char* name, const char* script) {
    LicenceRequest request = command_licence(script);
    request.argument = name;
    return request;
  };
  const auto note = [&ended](const char* what) {
    return [&ended, what](std::vector<LicenceCheck> checks) {
      ended.push_back(std::string(what) + " " + checks.front().servers.front().state());
    };
  };
  checker.start({named("hung", "sleep 0.6")}, start + std::chrono::seconds(5), note("hung"));
  checker.start({named("starved", "echo s")}, start + std::chrono::milliseconds(200), note("starved"));
  // The next round asks for the hung licence first.
  checker.start({named("hung", "echo h")}, start + std::chrono::seconds(5), note("hung again"));
  checker.start({named("starved", "echo s")}, start + std::chrono::seconds(5), note("starved again"));
  engine.run();
  set_command_slots(4);
  // "hung" holds the slot until 0.6 s, and "starved" gives up at 0.2 s without having run. When
  // the slot frees, both second requests are waiting; "hung" has just had its turn, so "starved"
  // goes first although it was started last.
  EXPECT_EQ((std::vector<std::string>{"starved slot_timeout", "hung ended", "starved again ended",
                                      "hung again ended"}),
            ended);
}

}  // namespace
