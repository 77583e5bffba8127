#include "licence_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin.h"
#include "test_servers.h"

namespace {

TEST(LicenceCheck, ServedByTheRule) {
  static const struct {
    std::vector<bool> up;
    bool served;
  } kCases[] = {{{true}, true},
                {{false}, false},
                {{true, true, false}, true},
                {{true, false, false}, false},
                {{true, true, true}, true}};
  for (const auto& c : kCases) {
    LicenceCheck check;
    for (const bool up : c.up) {
      ServerCheck server;
      server.up = up;
      check.servers.push_back(server);
    }
    EXPECT_EQ(c.served, check.served()) << c.up.size();
    check.problem = LicenceProblem::kNoCompleteServer;
    EXPECT_FALSE(check.served());
  }
}

TEST(LicenceCheck, ServicePortsAsTheResolverTakesThem) {
  static const struct {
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
  requests[0].expect = {"beta gamma", "a d"};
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

}  // namespace
