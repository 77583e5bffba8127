#include "formats/plugin_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PluginText, RangesAlertAsTheGuidelinesSay) {
  static const struct {
    const char* range;
    double value;
    bool alerts;
  } kCases[] = {
      {"10", 5, false},     {"10", 10, false},     {"10", 10.5, true},    {"10", -1, true},
      {"10:", 9.9, true},   {"10:", 1e9, false},   {"~:10", -1e9, false}, {"~:10", 11, true},
      {"10:20", 15, false}, {"10:20", 9, true},    {"10:20", 21, true},   {"@10:20", 15, true},
      {"@10:20", 9, false}, {"@10:20", 10, true},  {"0.5", 0.6, true},    {"0.5", 0.25, false},
      {"@~:0.5", 0.1, true}, {"@5", 6, false},      {"~:", -1e9, false},   {"~:", 1e9, false},
      {"@~:", 0, true},
  };
  for (const auto& c : kCases) {
    const auto range = parse_range(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(c.alerts, range->alerts(c.value)) << c.range << " " << c.value;
  }
  for (const char* bad : {"", "@", "x", "1:x", "20:10", "1e999", "1,5", ":5x", "~"})
    EXPECT_FALSE(parse_range(bad)) << bad;
}

TEST(PluginText, OutsideTextIsMadeSafe) {
  static const struct {
    std::string in;
    std::string line;
    std::string long_text;
  } kCases[] = {
      {"plain text", "plain text", "plain text"},
      {"a|b", "a?b", "a?b"},
      {"a\nb\tc\r\x1b[2J\x7f", "a?b?c??[2J?", "a\nb\tc??[2J?"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xff\xc3(\xed\xa0\x80\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("a\0b", 3), "a?b", "a?b"},
      // A line's CR before its LF, or at the very end, is a line end; any
      // other CR is marked.
      {"a\r\nb\r\n", "a??b??", "a\nb\n"},
      {"a\rb\r", "a?b?", "a?b"},
      // C1 controls, the one-byte CSI among them, and the line and paragraph
      // separators: controls to a terminal or a viewer, whatever their bytes.
      {"x\xc2\x9b" "31mred\xc2\x85y\xc2\xa0z", "x?31mred?y\xc2\xa0z", "x?31mred?y\xc2\xa0z"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xa7", "a?b?c\xe2\x80\xa7", "a?b?c\xe2\x80\xa7"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.line, one_line(c.in)) << c.in;
    EXPECT_EQ(c.long_text, long_output(c.in, 1000)) << c.in;
  }
}

TEST(PluginText, PerfLabelsCannotEndEarly) {
  EXPECT_EQ("'CAD_SOLVER days'", perf_label("CAD_SOLVER days"));
  EXPECT_EQ("'a?b?c?d?e'", perf_label("a'b=c|d\ne"));
}

TEST(PluginText, LongOutputIsCutVisiblyAndNeverInsideACharacter) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 300 bytes
  const std::string cut = long_output(euros, 100);
  EXPECT_LE(cut.size(), 100U);
  const std::string marker = "\n[output cut here]\n";
  ASSERT_GT(cut.size(), marker.size());
  EXPECT_EQ(marker, cut.substr(cut.size() - marker.size()));
  const std::string kept = cut.substr(0, cut.size() - marker.size());
  EXPECT_EQ(0U, kept.size() % 3);
  EXPECT_EQ(euros.substr(0, kept.size()), kept);
  EXPECT_EQ(euros, long_output(euros, 300));
  EXPECT_EQ("", long_output(euros, 10));
}

}  // namespace
