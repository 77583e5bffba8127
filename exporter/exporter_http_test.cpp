#include "exporter_http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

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
      {"application/openmetrics-text;q=0.5, text/plain;q=0.5", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.openmetrics, wants_openmetrics(c.accept)) << c.accept;
}

TEST(ExporterHttp, GzipWhenAllowed) {
  static const struct {
    const char* header;
    bool gzip;
  } kCases[] = {{"", false},       {"gzip", true},         {"deflate, gzip;q=0.5", true},
                {"gzip;q=0", false}, {"*", true},          {"identity", false},
                {"GZIP", true},     {"*;q=0, gzip", true}, {"br, *;q=0", false}};
  for (const auto& c : kCases) EXPECT_EQ(c.gzip, accepts_gzip(c.header)) << c.header;
  const std::string text(10000, 'x');
  const std::string packed = gzip(text);
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.size(), 200U);
  std::string unpacked(text.size() + 1, '\0');
  z_stream s{};
  ASSERT_EQ(Z_OK, inflateInit2(&s, 15 + 16));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  s.avail_out = static_cast<uInt>(unpacked.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH));
  unpacked.resize(s.total_out);
  inflateEnd(&s);
  EXPECT_EQ(text, unpacked);
}

TEST(ExporterHttp, DeadlineFromTheScrapeTimeout) {
  static const struct {
    const char* header;
    double offset, seconds;
  } kCases[] = {{"", 0.5, 10},    {"10", 0.5, 9.5}, {"2.5", 0.5, 2},  {" 3 ", 0, 3},
                {"0.3", 0.5, 0.1}, {"x", 0.5, 10},  {"-4", 0.5, 10}, {"inf", 0.5, 10},
                {"0", 0.5, 10}};
  for (const auto& c : kCases)
    EXPECT_DOUBLE_EQ(c.seconds, probe_seconds(c.header, c.offset)) << c.header;
}

}  // namespace
