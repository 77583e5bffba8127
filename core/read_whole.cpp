/*
 * Reads a regular file into a string, checking the opened descriptor rather than the path, so that
 * the file judged is the file read. Without a cut-off, size is tested both before reading and as
 * the text grows.
 */
#include "core/read_whole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/unique_fd.h"

namespace {

// Far beyond any real configuration file, PEM file or kept history.
constexpr std::uint64_t kConfigLimit = std::uint64_t{1} << 20;

}  // namespace

bool read_whole(const std::string& path, std::string& text, std::string& error,
                std::size_t keep_at_most) {
  const auto refuse = [&](const std::string& why) {
    error = path + ": cannot be read: " + why;
    return false;
  };
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse("a directory, not a file");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const auto too_large = [&](std::uint64_t size) {
    return refuse(std::to_string(size) + " bytes; a configuration file holds at most " +
                  std::to_string(kConfigLimit));
  };
  if (keep_at_most == 0 && static_cast<std::uint64_t>(st.st_size) > kConfigLimit)
    return too_large(st.st_size);
  // Earlier refusals leave the caller's text as it was; a failure from here on can leave part of
  // the file in it.
  text.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) return true;
    text.append(buf, static_cast<std::size_t>(n));
    // With 20000 asked for, two full reads give 32768 bytes, cut here to 20000.
    if (keep_at_most > 0 && text.size() >= keep_at_most) {
      text.resize(keep_at_most);
      return true;
    }
    // Exactly 1048576 bytes still pass; one more is refused.
    if (keep_at_most == 0 && text.size() > kConfigLimit)
      return too_large(text.size());  // it grew as it was read
  }
}
