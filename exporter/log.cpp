/*
 * Formats logfmt lines and passes them to standard error through one buffer for the whole process.
 * A line is appended behind whatever waits and a flush follows at once, so lines keep their order
 * even when standard error is slow. Lines caused by clients must first get a token, then take the
 * same path. Both kinds of drop add to `unreported`, which flush_locked() turns into a warning
 * once the buffer is empty. One mutex guards this state; log_init() sets `socket` without it and
 * so must run before other threads.
 */
#include "exporter/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/utf8.h"

namespace {

// Lines waiting for standard error: a few seconds of a busy daemon's.
constexpr std::size_t kPendingLimit = std::size_t{64} * 1024;
// A token bucket: 20 lines may come at once, and after it is empty five quiet seconds allow five
// more.
constexpr double kClientBurst = 20;
constexpr double kClientPerSecond = 1;

struct Log {
  std::mutex mutex;
  bool socket = false;
  std::string pending;
  LogDrops drops;
  std::uint64_t unreported = 0;  // dropped since the last line that said so
  double tokens = kClientBurst;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
};

Log& log() {
  static Log* const kLog = new Log;  // never destroyed: threads may log at exit
  return *kLog;
}

// Only values are quoted, keys go in as they are. A newline in a value becomes a space, so one
// event stays one line; a quote or backslash gets a backslash before it.
std::string format(const char* level, const std::string& msg, const LogFields& fields) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char ts[96];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1000000);
  const auto quote = [](const std::string& value) {
    std::string out = "\"";
    for (const char c : valid_utf8(value)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c == '\n' ? ' ' : c;
    }
    return out + "\"";
  };
  std::string line = std::string("ts=") + ts + " level=" + level + " msg=" + quote(msg);
  for (const auto& [key, value] : fields) line += " " + key + "=" + quote(value);
  return line + "\n";
}

// Under the mutex: writes what waits until standard error would block.
void flush_locked(Log& l) {
  // A write may take only part of the buffer; erasing just that part lets the next flush continue
  // in the middle of a line.
  while (!l.pending.empty()) {
    const ssize_t n = l.socket ? send(STDERR_FILENO, l.pending.data(), l.pending.size(),
                                      MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(STDERR_FILENO, l.pending.data(), l.pending.size());
    if (n > 0) {
      l.pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    l.pending.clear();  // nobody reads it any more: nothing to keep it for
    return;
  }
  // Reached only with an empty buffer, so the warning overwrites nothing. `unreported` is cleared
  // before the recursive call, which therefore goes no deeper; if standard error blocks again, the
  // warning waits in the buffer.
  if (l.unreported != 0) {
    const std::uint64_t n = l.unreported;
    l.unreported = 0;
    l.pending = format("warn", "log lines dropped", {{"lines", std::to_string(n)}});
    flush_locked(l);
  }
}

void add_locked(Log& l, const std::string& line) {
  // A line is kept whole or dropped whole: with 65500 bytes waiting, one of 30 fits under 65536
  // and one of 40 does not. The flush follows either way and makes room for later lines.
  if (l.pending.size() + line.size() > kPendingLimit) {
    ++l.drops.full;
    ++l.unreported;
  } else {
    l.pending += line;
  }
  flush_locked(l);
}

}  // namespace

// A file or terminal is left as it is, and a socket needs only the flag that send() gets on each
// call.
void log_init() {
  Log& l = log();
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    l.socket = true;
  } else if (S_ISFIFO(st.st_mode)) {
    // A description of our own: O_NONBLOCK on the inherited one would
    // change it for every other process that shares it.
    const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // dup2 does not carry O_CLOEXEC over, so child processes still have a standard error.
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
  }
}

void log_line(const char* level, const std::string& msg, const LogFields& fields) {
  const std::string line = format(level, msg, fields);
  Log& l = log();
  const std::lock_guard<std::mutex> lock(l.mutex);
  add_locked(l, line);
}

void log_client_line(const char* level, const std::string& msg, const LogFields& fields) {
  Log& l = log();
  {
    // The inner block releases the mutex before log_line() locks it again; holding it across that
    // call would deadlock.
    const std::lock_guard<std::mutex> lock(l.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Fractions add up: 0.4 tokens and half a second give 0.9, still too few, but the 0.9 is kept
    // for the next line.
    l.tokens = std::min(kClientBurst, l.tokens + kClientPerSecond *
                                                     std::chrono::duration<double>(now - l.refilled).count());
    l.refilled = now;
    if (l.tokens < 1) {
      ++l.drops.rate;
      ++l.unreported;
      return;
    }
    l.tokens -= 1;
  }
  log_line(level, msg, fields);
}

// Needed when no new line comes along to push out those that wait.
void log_flush() {
  Log& l = log();
  const std::lock_guard<std::mutex> lock(l.mutex);
  flush_locked(l);
}

LogDrops log_drops() {
  Log& l = log();
  const std::lock_guard<std::mutex> lock(l.mutex);
  return l.drops;
}
