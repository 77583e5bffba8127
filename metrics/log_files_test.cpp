#include "metrics/log_files.h"

#include <gtest/gtest.h>

namespace {

TEST(LogFiles, ProgressSaysHowFarAndHowLong) {
  const struct {
    std::uint64_t done, total, events;
    double seconds;
    const char* text;
  } cases[] = {
      {412000000, 1040000000, 11000000, 9.4, "412 of 1040 MB read, 11000000 events, 14 s left"},
      // Too soon to say how long.
      {1000000, 1040000000, 27000, 0.5, "1 of 1040 MB read, 27000 events"},
      // All read: nothing left to wait for.
      {1040000000, 1040000000, 28000000, 22, "1040 of 1040 MB read, 28000000 events"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, progress_text(c.done, c.total, c.events, c.seconds));
}

}  // namespace
