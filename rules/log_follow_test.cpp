#include "rules/log_follow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A folder of its own for the log and what rotation makes of it.
class LogFollowTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/seatwatch-follow-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    log_ = dir_ + "/site.log";
  }
  void TearDown() override {
    for (const char* name : {"/site.log", "/site.log.1", "/fifo"}) std::remove((dir_ + name).c_str());
    rmdir((dir_ + "/site.log").c_str());
    rmdir(dir_.c_str());
  }
  void append(const std::string& text, const std::string& name = "/site.log") {
    std::ofstream(dir_ + name, std::ios::binary | std::ios::app) << text;
  }
  // What a pass gives, and what it says.
  static std::string pass(LogFollower& follower, FollowPass* said = nullptr, std::uint64_t most = 1 << 20) {
    std::string got;
    const FollowPass out = follower.pass([&](std::string_view lines) { got.append(lines); }, most);
    if (said != nullptr) *said = out;
    return got;
  }
  std::string dir_, log_;
};

// A first start goes from the last whole line on, so that years of an old
// log are not counted as now; a line still being written waits for its
// newline.
TEST_F(LogFollowTest, StartsAtTheEndAndWaitsForWholeLines) {
  append("old 1\nold 2\npart");
  LogFollower follower(log_, std::nullopt, false);
  FollowPass said;
  EXPECT_EQ(pass(follower, &said), "");
  EXPECT_TRUE(said.up);
  EXPECT_EQ(said.behind, 0U);  // being written, not left behind
  append("ial\nnew\nhal");
  EXPECT_EQ(pass(follower), "partial\nnew\n");
  append("f\n");
  EXPECT_EQ(pass(follower), "half\n");
  LogFollower whole(log_, std::nullopt, true);
  EXPECT_EQ(pass(whole), "old 1\nold 2\npartial\nnew\nhalf\n");
}

// What logrotate does, each way: nothing lost, nothing twice.
TEST_F(LogFollowTest, RotationLosesAndRepeatsNothing) {
  LogFollower follower(log_, std::nullopt, true);
  append("1\n");
  EXPECT_EQ(pass(follower), "1\n");
  // Renamed away with lines not yet read, and a new file in its place.
  append("2\n");
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  append("3\n");
  FollowPass said;
  EXPECT_EQ(pass(follower, &said), "2\n3\n");
  EXPECT_EQ(said.rotations, 1);
  // Copied and truncated in place.
  append("4\n");
  EXPECT_EQ(pass(follower), "4\n");
  ASSERT_EQ(truncate(log_.c_str(), 0), 0);
  append("5\n");
  EXPECT_EQ(pass(follower, &said), "5\n");
  EXPECT_EQ(said.rotations, 1);
  // Truncated and written past where it was read to before the next pass.
  ASSERT_EQ(truncate(log_.c_str(), 0), 0);
  append("a longer line\n");
  EXPECT_EQ(pass(follower, &said), "a longer line\n");
  EXPECT_EQ(said.rotations, 1);
  // Removed: down with why, until it is made again.
  ASSERT_EQ(std::remove(log_.c_str()), 0);
  EXPECT_EQ(pass(follower, &said), "");
  EXPECT_FALSE(said.up);
  EXPECT_EQ(said.error, log_ + ": No such file or directory");
  append("6\n");
  EXPECT_EQ(pass(follower, &said), "6\n");
  EXPECT_TRUE(said.up);
  EXPECT_EQ(pass(follower, &said), "");
  EXPECT_EQ(said.rotations, 0);
}

// A position kept across a restart goes on where it was, in that file
// only: another file, or the same one rewritten, is read from its start.
TEST_F(LogFollowTest, KeptPositionsGoOnOnlyInTheSameFile) {
  append("1\n2\n");
  LogFollower first(log_, std::nullopt, true);
  EXPECT_EQ(pass(first), "1\n2\n");
  const std::optional<LogPosition> kept = first.position();
  ASSERT_TRUE(kept);
  EXPECT_EQ(LogPosition::parse(kept->text()), kept);
  append("3\n");
  LogFollower again(log_, kept, false);
  EXPECT_EQ(pass(again), "3\n");
  // Rewritten in place to the same length.
  ASSERT_EQ(truncate(log_.c_str(), 0), 0);
  append("x\ny\nz\n");
  LogFollower rewritten(log_, kept, false);
  FollowPass said;
  EXPECT_EQ(pass(rewritten, &said), "x\ny\nz\n");
  EXPECT_EQ(said.rotations, 1);
  // Rotated while nothing read it, and no longer there.
  ASSERT_EQ(std::remove(log_.c_str()), 0);
  append("new\n");
  LogFollower rotated(log_, kept, false);
  EXPECT_EQ(pass(rotated), "new\n");
}

// Rotated while nothing followed it (between two runs of a plugin): the
// rest of the old file, where rotation renamed it, then all of the new.
TEST_F(LogFollowTest, KeptPositionsFollowTheFileRotationMoved) {
  append("1\n");
  LogFollower first(log_, std::nullopt, true);
  EXPECT_EQ(pass(first), "1\n");
  append("2\n");
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  append("3\n");
  LogFollower next(log_, first.position(), false);
  FollowPass said;
  EXPECT_EQ(pass(next, &said), "2\n3\n");
  EXPECT_EQ(said.rotations, 1);
  EXPECT_EQ(pass(next), "");
}

// A pass gives no more than it may, in whole lines, but at least one.
TEST_F(LogFollowTest, PassesAreBounded) {
  append("0123456789\nabcdefghij\nklmnopqrst\n");
  LogFollower follower(log_, std::nullopt, true);
  FollowPass said;
  EXPECT_EQ(pass(follower, &said, 25), "0123456789\nabcdefghij\n");
  EXPECT_EQ(said.behind, 11U);
  EXPECT_EQ(pass(follower, &said, 5), "klmnopqrst\n");
  EXPECT_EQ(said.behind, 0U);
  // A line past the longest a reader keeps is given as it is, to be cut.
  const std::string longest(64 * 1024 + 10, 'x');
  append(longest + "\n");
  EXPECT_EQ(pass(follower).size(), longest.size() + 1);
}

// Not a file: refused, and a FIFO never waited on.
TEST_F(LogFollowTest, RefusesWhatIsNoFile) {
  ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0);
  LogFollower fifo(log_, std::nullopt, true);
  FollowPass said;
  EXPECT_EQ(pass(fifo, &said), "");
  EXPECT_FALSE(said.up);
  EXPECT_EQ(said.error, log_ + ": not a regular file");
  ASSERT_EQ(std::remove(log_.c_str()), 0);
  ASSERT_EQ(mkdir(log_.c_str(), 0700), 0);
  LogFollower folder(log_, std::nullopt, true);
  EXPECT_EQ(pass(folder, &said), "");
  EXPECT_EQ(said.error, log_ + ": not a regular file");
}

TEST(LogPosition, TextThatIsNoPosition) {
  for (const char* text : {"", "1 2 3", "1 2 3 4 5", "1 2 3 x", "-1 2 3 4", "1  2 3 4", "1 2 3 99999999999999999999999",
                           "1 2 3 4 "})
    EXPECT_FALSE(LogPosition::parse(text)) << text;
  EXPECT_EQ(LogPosition::parse("1 2 3 18446744073709551615"), (LogPosition{1, 2, 3, 18446744073709551615ULL}));
}

}  // namespace
