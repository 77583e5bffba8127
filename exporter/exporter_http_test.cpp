/*
 * Checks the header readers and gzip against tables: a row holds an input and the answer wanted,
 * and a loop runs the rows, printing text from the row on a mismatch so that the failing one can
 * be told. The calls share no state, so the order of the rows does not matter. Compression is
 * checked by unpacking with zlib's own inflate.
 */
#include "exporter/exporter_http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

TEST(ExporterHttp, OpenMetricsOnlyWhenPreferred) {
  static const struct {
    const char* accept;
    bool openmetrics;
  } kCases[] = {
      {"", false},
      {"*/*", false},
      {"text/plain", false},
      // What Prometheus sends when it may use OpenMetrics.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true},
      {"application/openmetrics-text; version=1.0.0", true},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.5", false},
      {"Application/OpenMetrics-Text;q=0.6, */*;q=0.5", true},
      {"application/openmetrics-text;q=0", false},
      {"application/openmetrics-text;q=0, */*", false},
      {"application/openmetrics-text;q=0.5, text/plain;q=0.5", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.openmetrics, wants_openmetrics(c.accept)) << c.accept;
}

// Rows with both gzip and * come in either order, because a named 0 must beat the wildcard
// wherever it stands.
TEST(ExporterHttp, GzipWhenAllowed) {
  static const struct {
    const char* header;
    bool gzip;
  } kCases[] = {{"", false},       {"gzip", true},         {"deflate, gzip;q=0.5", true},
                {"gzip;q=0", false}, {"*", true},          {"identity", false},
                {"GZIP", true},     {"*;q=0, gzip", true}, {"br, *;q=0", false},
                {"gzip;q=0, *", false}, {"*, gzip;q=0", false}};
  for (const auto& c : kCases) EXPECT_EQ(c.gzip, accepts_gzip(c.header)) << c.header;
  // Equal bytes pack very small, so output that merely stored the text would fail the size test
  // below.
  const std::string text(10000, 'x');
  const std::string packed = gzip(text);
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.size(), 200U);
  // One byte of room beyond the text, so that output one byte too long shows in total_out instead
  // of being cut to the right length.
  std::string unpacked(text.size() + 1, '\0');
  z_stream s{};
  // 15 + 16 takes a gzip header only; a bare zlib stream would fail.
  ASSERT_EQ(Z_OK, inflateInit2(&s, 15 + 16));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  s.avail_out = static_cast<uInt>(unpacked.size());
  // Z_STREAM_END comes only after the trailer's checksum and length match.
  EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH));
  unpacked.resize(s.total_out);
  inflateEnd(&s);
  EXPECT_EQ(text, unpacked);
}

// The number is capped, then reduced, then raised to the floor: 0.3 less 0.5 would be negative and
// becomes 0.1. Without a usable number the offset is not taken off, so "" gives 10, or 5 when max
// is 5.
TEST(ExporterHttp, DeadlineFromTheScrapeTimeout) {
  static const struct {
    const char* header;
    double offset, max, seconds;
  } kCases[] = {
      {"", 0.5, 60, 10},        {"10", 0.5, 60, 9.5},    {"2.5", 0.5, 60, 2},
      {" 3 ", 0, 60, 3},        {"0.3", 0.5, 60, 0.1},   {"x", 0.5, 60, 10},
      {"-4", 0.5, 60, 10},      {"-1", 0, 60, 10},       {"inf", 0.5, 60, 10},
      {"nan", 0.5, 60, 10},     {"0", 0.5, 60, 10},      {"0x10", 0, 60, 10},
      {"1e10", 0, 60, 10},      {"1e300", 0, 60, 10},    {"10000000000", 1, 60, 59},
      {"4", 0, 3, 3},           {"", 0, 5, 5},           {"1.5.5", 0, 60, 10},
      {".", 0, 60, 10},         {"+5", 0, 60, 10},       {"5s", 0, 60, 10},
  };
  for (const auto& c : kCases)
    EXPECT_DOUBLE_EQ(c.seconds, probe_seconds(c.header, c.offset, c.max)) << c.header;
}

// Each refused row breaks one rule, since only the first problem found is returned. The NUL row
// needs its sv suffix: as a plain literal the value would end at "a" and pass.
TEST(ExporterHttp, AmbiguousFramingIsRefused) {
  using Headers = std::vector<std::pair<std::string_view, std::string_view>>;
  using namespace std::string_view_literals;
  static const struct {
    const char* version;
    Headers headers;
    const char* problem;
  } kCases[] = {
      {"HTTP/1.1", {{"Host", "x"}}, ""},
      {"HTTP/1.1", {{"host", "x"}, {"content-length", " 5 "}}, ""},
      {"HTTP/1.0", {}, ""},
      {"HTTP/1.1", {}, "no Host"},
      {"HTTP/1.1", {{"Host", "x"}, {"host", "x"}}, "more than one Host"},
      {"HTTP/1.0", {{"Host", "x"}, {"Host", "y"}}, "more than one Host"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5"}, {"Content-Length", "5"}},
       "more than one Content-Length"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", "-1"}}, "a Content-Length that is not a number"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", ""}}, "a Content-Length that is not a number"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5, 5"}}, "a Content-Length that is not a number"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", "99999999999999999999"}},
       "a Content-Length that is not a number"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length ", "5"}}, "a header name with space or control characters"},
      {"HTTP/1.1", {{"Host", "x"}, {" Content-Length", "5"}}, "a header name with space or control characters"},
      {"HTTP/1.1", {{"Host", "x"}, {"", "5"}}, "an empty header name"},
      {"HTTP/1.1", {{"Host", "x"}, {"X-A", "a\0b"sv}}, "a NUL in a header"},
      {"HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       "both Content-Length and Transfer-Encoding"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.problem, framing_problem(c.version, c.headers)) << c.problem;
}

// Padding within the data, a stray character and a missing space after the scheme all have to give
// nothing.
TEST(ExporterHttp, BasicCredentials) {
  using namespace std::string_view_literals;
  using Pair = std::pair<std::string, std::string>;
  static const struct {
    std::string_view header;
    // nullopt differs from empty credentials: "Og==" decodes to a lone ':' and gives a pair of
    // empty strings.
    std::optional<Pair> credentials;
  } kCases[] = {
      {"Basic YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"basic YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"BASIC   YWxpY2U6c2VjcmV0 ", Pair{"alice", "secret"}},
      {"Basic YTpiOmM=", Pair{"a", "b:c"}},
      {"Basic Og==", Pair{"", ""}},
      {"Basic YWxpY2U=", std::nullopt},                // no colon
      {"Basic YWxpY2U6cGFzcwBqdW5r", std::nullopt},    // "alice:pass\0junk"
      {"Basic YWxpY2U6c2VjcmV0!", std::nullopt},
      {"Basic YQ=b", std::nullopt},
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.credentials, basic_credentials(c.header)) << c.header;
}

}  // namespace
