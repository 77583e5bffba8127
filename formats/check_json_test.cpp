/*
 * Checks the JSON hand-over mainly by round trip: a check is written with check_json, read with
 * parse_check_json and compared with what went in. three_servers builds the check for the fullest
 * of these trips. The last test skips the writer and feeds the parser texts it must refuse,
 * comparing the whole error message, so a change in the JSON library's own wording would fail it
 * too.
 */
#include "formats/check_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Servers 1 and 2 are up and server 3 refuses, so both kinds of verdict make the trip.
LicenceCheck three_servers() {
  LicenceCheck check;
  for (int i = 1; i <= 3; ++i) {
    ServerCheck server;
    server.entry.number = i;
    // An IPv6 host for server 2 shows that "where" gets brackets: port 27000 + 2 gives
    // "[::1]:27002".
    server.entry.host = i == 2 ? "::1" : "127.0.0.1";
    server.entry.port = std::to_string(27000 + i);
    server.entry.hostid = "h";
    server.port = *server.entry.port;
    server.queried = true;
    server.up = i != 3;
    server.exchange.outcome = i != 3 ? Outcome::kEnded : Outcome::kRefused;
    server.exchange.code = i != 3 ? 0 : 111;
    // 0.25, 0.5 and 0.75 are exact in binary, so the test can compare them with EXPECT_EQ.
    server.exchange.response_seconds = 0.25 * i;
    server.exchange.bytes = i != 3 ? 1676 : 0;
    // The 11 bytes hold a two-byte UTF-8 letter, quotes and a newline, which must come back
    // unchanged after JSON escaping.
    server.report = i == 1 ? std::string("caf\xc3\xa9 \"up\"\n", 11) : "";
    check.servers.push_back(server);
  }
  return check;
}

TEST(CheckJson, HandsOverEachServerAndTheReading) {
  const LicenceCheck check = three_servers();
  ReportReading reading;
  // Set to false rather than left unset, to show that the two stay apart.
  reading.parsed = false;
  reading.unmatched = "feature";
  FeatureSeats f;
  f.feature = "CAD";
  f.version = "2026.1";
  f.count(Field::kIssued) = 10;
  f.count(Field::kUsed) = 0;
  // 2^64 - 1, the largest count, would be lost on a way through a signed or floating-point number.
  // The 0 above must likewise come back as 0, while kFree, never set, must come back unset.
  f.count(Field::kQueued) = 18446744073709551615ULL;
  f.expires = -86400;
  // Each pool is its end, then its seats; the second has no end and must come back without one.
  f.pools = {{1830297600, 6}, {std::nullopt, 4}};
  FeatureSeats licence;
  licence.feature = "MESH";
  licence.from_licence = true;
  licence.permanent = true;
  reading.features = {f, licence};
  std::string error;
  // 2.5 survives the writer's rounding to thousandths, so the age can be compared exactly.
  const auto handed = parse_check_json(check_json(check, 10, &reading, "standin", 2.5), error);
  ASSERT_TRUE(handed) << error;
  EXPECT_EQ("", handed->problem);
  EXPECT_FALSE(handed->command);
  EXPECT_EQ(2.5, handed->age_seconds);
  const std::vector<ServerVerdict> want = server_verdicts(check);
  // An assertion, not an expectation, because the loop below indexes handed->servers by the size
  // of want.
  ASSERT_EQ(3U, handed->servers.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ServerVerdict& got = handed->servers[i];
    EXPECT_EQ(want[i].name, got.name);
    EXPECT_EQ(want[i].where, got.where);
    EXPECT_EQ(want[i].state_text, got.state_text);
    EXPECT_EQ(want[i].up, got.up);
    EXPECT_EQ(want[i].local_failure, got.local_failure);
    EXPECT_EQ(want[i].response_seconds, got.response_seconds);
    EXPECT_EQ(want[i].bytes, got.bytes);
    EXPECT_EQ(want[i].report, got.report);
  }
  EXPECT_EQ("[::1]:27002", handed->servers[1].where);
  EXPECT_EQ("standin", handed->format);
  ASSERT_TRUE(handed->reading);
  const ReportReading& r = *handed->reading;
  EXPECT_EQ(std::optional<bool>(false), r.parsed);
  EXPECT_EQ("feature", r.unmatched);
  ASSERT_EQ(2U, r.features.size());
  const FeatureSeats& g = r.features[0];
  EXPECT_EQ("CAD", g.feature);
  EXPECT_EQ(std::optional<std::string>("2026.1"), g.version);
  EXPECT_EQ(std::optional<std::uint64_t>(10), g.count(Field::kIssued));
  EXPECT_EQ(std::optional<std::uint64_t>(0), g.count(Field::kUsed));
  EXPECT_EQ(std::optional<std::uint64_t>(18446744073709551615ULL), g.count(Field::kQueued));
  EXPECT_FALSE(g.count(Field::kFree));
  EXPECT_EQ(std::optional<std::int64_t>(-86400), g.expires);
  ASSERT_EQ(2U, g.pools.size());
  EXPECT_EQ(std::optional<std::int64_t>(1830297600), g.pools[0].ends);
  EXPECT_EQ(6U, g.pools[0].seats);
  EXPECT_FALSE(g.pools[1].ends);
  EXPECT_TRUE(r.features[1].from_licence);
  EXPECT_TRUE(r.features[1].permanent);
  EXPECT_FALSE(r.features[1].version);
}

// The 7 passed as the time limit has to turn up in the words. No servers are set, and the parser
// accepts that because it returns before counting them when there is a problem.
TEST(CheckJson, AProblemIsHandedOverInWords) {
  LicenceCheck check;
  check.problem = LicenceProblem::kNotRead;
  check.argument = "/opt/lic/site.lic";
  std::string error;
  const auto handed = parse_check_json(check_json(check, 7, nullptr, "", 0), error);
  ASSERT_TRUE(handed) << error;
  EXPECT_EQ("licence file '/opt/lic/site.lic' could not be read within 7 s", handed->problem);
  EXPECT_TRUE(handed->servers.empty());
}

TEST(CheckJson, RefusesWhatIsNotACheck) {
  // The name's value starts at offset 9, after {"name":", and is 6 characters long, which is what
  // replace(9, 6, ...) below relies on to swap in a bad name.
  const std::string server =
      R"({"name":"SERVER","where":"h:1","state":"up","up":true,"local_failure":false,"response_seconds":0.1,"bytes":3,"report":""})";
  // The parser stops at the first fault, so each text is sound up to the one it is meant to show.
  // "[1]" is valid JSON but no object, and gets the same error as text that does not parse.
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"", "not JSON"},
      {"[1]", "not JSON"},
      {"<html>", "not JSON"},
      {R"({"command":false,"servers":[)" + server + "]}", "not a licence check: [json.exception.out_of_range.403] key 'age_seconds' not found"},
      {R"({"age_seconds":0,"problem":""})", "not a licence check: an empty problem"},
      {R"({"age_seconds":0,"command":false,"servers":[)" + std::string(server).replace(9, 6, "X=1 |y") + "]}",
       "not a licence check: a server named other than SERVER, SERVER1 to SERVER3 or COMMAND"},
      {R"({"age_seconds":0,"command":false,"servers":[]})", "not a licence check: 0 servers"},
      {R"({"age_seconds":0,"command":false,"servers":[)" + server + "," + server + "]}", "not a licence check: 2 servers"},
      {R"({"age_seconds":"1","command":false,"servers":[)" + server + "]}",
       "not a licence check: [json.exception.type_error.302] type must be number, but is string"},
      {R"({"age_seconds":0,"command":false,"servers":[)" + server + R"(],"reading":{"format":"f"}})",
       "not a licence check: [json.exception.out_of_range.403] key 'cut_short' not found"},
      {R"({"age_seconds":0,"command":false,"servers":[)" + server +
           R"(],"reading":{"format":"f","cut_short":false,"unmatched":"","features":[{"feature":"A","from_licence":false,"permanent":false,"used":-1}]}})",
       "not a licence check: a count that is not a whole number of 0 or more"},
  };
  for (const auto& c : kCases) {
    // Fresh for each case, so a message left from the case before cannot satisfy the comparison.
    std::string error;
    EXPECT_FALSE(parse_check_json(c.text, error)) << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
}

}  // namespace
