#include "exporter/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// Standard error a pipe that nobody reads, full before the first line:
// logging goes on at once, keeps what it can, counts what it drops, and
// says so once the pipe is read again.
TEST(Log, AFullStandardErrorNeverBlocks) {
  const int saved = dup(STDERR_FILENO);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  ASSERT_EQ(STDERR_FILENO, dup2(fds[1], STDERR_FILENO));
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int flags = fcntl(STDERR_FILENO, F_GETFL);
  fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (write(STDERR_FILENO, filler.data(), filler.size()) > 0) {
  }
  fcntl(STDERR_FILENO, F_SETFL, flags);  // as inherited: blocking

  log_init();
  const auto start = std::chrono::steady_clock::now();
  const LogDrops before = log_drops();
  for (int i = 0; i < 2000; ++i) log_line("info", "a line long enough to fill the buffer soon", {{"i", std::to_string(i)}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GT(log_drops().full, before.full);

  std::string read_back;
  char buf[65536];
  for (int round = 0; round < 20; ++round) {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) read_back.append(buf, static_cast<std::size_t>(n));
    log_flush();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[0]);
  EXPECT_NE(std::string::npos, read_back.find("msg=\"a line long enough to fill the buffer soon\" i=\"0\"\n"));
  EXPECT_NE(std::string::npos, read_back.find("level=warn msg=\"log lines dropped\" lines=\""));
}

}  // namespace
