#include "rules/log_follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Enough of what comes before a position to tell the file was rewritten.
constexpr std::uint64_t kHashedBytes = 256;
// A read's most: a line longer than the reader keeps, and a byte more.
constexpr std::uint64_t kChunk = (std::uint64_t{64} << 10) + 1;

// Up to `size` bytes at `at`; how many, or nothing on an error.
std::optional<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, into + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::uint64_t log_hash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool LogPosition::operator==(const LogPosition& other) const {
  return device == other.device && inode == other.inode && offset == other.offset && hash == other.hash;
}

std::string LogPosition::text() const {
  return std::to_string(device) + " " + std::to_string(inode) + " " + std::to_string(offset) + " " +
         std::to_string(hash);
}

std::optional<LogPosition> LogPosition::parse(std::string_view text) {
  std::uint64_t values[4];
  for (int i = 0; i < 4; ++i) {
    const std::string word(text.substr(0, text.find(' ')));
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    errno = 0;
    values[i] = std::strtoull(word.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    text.remove_prefix(word.size());
    // One space between the four, and nothing after them.
    if (i < 3 && (text.empty() || text[0] != ' ')) return std::nullopt;
    if (i < 3) text.remove_prefix(1);
  }
  if (!text.empty()) return std::nullopt;
  return LogPosition{values[0], values[1], values[2], values[3]};
}

LogFollower::LogFollower(std::string path, std::optional<LogPosition> kept, bool from_start)
    : path_(std::move(path)), kept_(kept), from_start_(from_start) {}

std::optional<LogPosition> LogFollower::position() const {
  if (inode_ == 0 && device_ == 0) return kept_;
  return LogPosition{device_, inode_, offset_, hash_};
}

std::uint64_t LogFollower::hash_before(std::uint64_t offset) const {
  const std::uint64_t from = offset > kHashedBytes ? offset - kHashedBytes : 0;
  char bytes[kHashedBytes];
  const auto got = read_at(fd_.get(), bytes, static_cast<std::size_t>(offset - from), from);
  // Bytes that are not there any more hash as none could.
  if (!got || *got != offset - from) return 0;
  return log_hash(std::string_view(bytes, *got));
}

std::uint64_t LogFollower::last_line_end(std::uint64_t size) const {
  std::vector<char> bytes(kChunk);
  const std::uint64_t from = size > kChunk ? size - kChunk : 0;
  const auto got = read_at(fd_.get(), bytes.data(), static_cast<std::size_t>(size - from), from);
  if (!got) return size;
  for (std::size_t i = *got; i > 0; --i)
    if (bytes[i - 1] == '\n') return from + i;
  // No line ends there: the start, unless it is past a line's longest.
  return from == 0 ? 0 : size;
}

bool LogFollower::open_path(FollowPass& out) {
  // O_NONBLOCK: should the path become a FIFO between the look and the
  // open, the open still returns, and the look after it refuses it.
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    out.error = path_ + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = path_ + ": not a regular file";
    return false;
  }
  fd_ = std::move(fd);
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  offset_ = 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::exchange(first_, false)) {
    if (kept_ && kept_->device == device_ && kept_->inode == inode_ && kept_->offset <= size &&
        hash_before(kept_->offset) == kept_->hash)
      offset_ = kept_->offset;
    else if (kept_)
      ++out.rotations;  // rotated while no one read it: all of the new one
    else if (!from_start_)
      offset_ = last_line_end(size);
  }
  return true;
}

bool LogFollower::read_on(const std::function<void(std::string_view)>& sink, std::uint64_t most, FollowPass& out) {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) {
    out.error = path_ + ": " + std::strerror(errno);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> bytes;
  bool full = false;
  while (offset_ < size && out.bytes < most) {
    bytes.resize(static_cast<std::size_t>(std::min(kChunk, size - offset_)));
    const auto got = read_at(fd_.get(), bytes.data(), bytes.size(), offset_);
    if (!got) {
      out.error = path_ + ": " + std::strerror(errno);
      return false;
    }
    if (*got == 0) break;
    // The whole lines within what the pass may still give, or the first
    // line however long.
    std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(*got, most - out.bytes));
    while (end > 0 && bytes[end - 1] != '\n') --end;
    if (end == 0) {
      const auto last = bytes.begin() + static_cast<std::ptrdiff_t>(*got);
      const auto first = std::find(bytes.begin(), last, '\n');
      if (first != last && out.bytes > 0) {
        full = true;  // the next line would not fit
        break;
      }
      if (first != last) end = static_cast<std::size_t>(first - bytes.begin()) + 1;
      // A line longer than the reader keeps goes on as it is, to be cut;
      // a shorter one without its newline is still being written.
      else if (*got < kChunk) break;
      else end = *got;
    }
    sink(std::string_view(bytes.data(), end));
    offset_ += end;
    out.bytes += end;
  }
  // Left for the next pass, not a last line still being written.
  if (offset_ < size && (full || out.bytes >= most)) out.behind += size - offset_;
  hash_ = hash_before(offset_);
  return true;
}

bool LogFollower::open_moved(const struct stat& now) {
  // The kept file still at the path, or nothing kept: nothing moved.
  if (!kept_ || (static_cast<std::uint64_t>(now.st_dev) == kept_->device &&
                 static_cast<std::uint64_t>(now.st_ino) == kept_->inode))
    return false;
  // Rotation renames within the log's folder (site.log to site.log.1).
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, std::max<std::size_t>(slash, 1));
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string moved;
  for (const dirent* entry = readdir(dir); entry != nullptr && moved.empty(); entry = readdir(dir)) {
    if (entry->d_ino != kept_->inode) continue;
    const std::string name = folder + "/" + entry->d_name;
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == kept_->device &&
        static_cast<std::uint64_t>(st.st_ino) == kept_->inode)
      moved = name;
  }
  closedir(dir);
  if (moved.empty()) return false;
  UniqueFd fd(open(moved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != kept_->inode ||
      static_cast<std::uint64_t>(st.st_size) < kept_->offset)
    return false;
  std::swap(fd_, fd);
  if (hash_before(kept_->offset) != kept_->hash) {
    fd_.reset();
    return false;
  }
  device_ = kept_->device;
  inode_ = kept_->inode;
  offset_ = kept_->offset;
  hash_ = kept_->hash;
  first_ = false;
  return true;
}

FollowPass LogFollower::pass(const std::function<void(std::string_view)>& sink, std::uint64_t most) {
  FollowPass out;
  struct stat now {};
  const bool there = stat(path_.c_str(), &now) == 0;
  const int why = errno;
  // Rotated since the position was kept: the rest of the file it was
  // kept in comes first, where it went.
  if (first_ && there) open_moved(now);
  if (fd_.valid()) {
    struct stat open {};
    const bool same = there && static_cast<std::uint64_t>(now.st_dev) == device_ &&
                      static_cast<std::uint64_t>(now.st_ino) == inode_;
    if (same && fstat(fd_.get(), &open) == 0 &&
        (static_cast<std::uint64_t>(open.st_size) < offset_ || hash_before(offset_) != hash_)) {
      // Truncated, or written over: what is there now is new.
      offset_ = 0;
      ++out.rotations;
    } else if (!same) {
      // Renamed away, removed or replaced: the rest of the old file first.
      if (!read_on(sink, most, out)) return out;
      if (out.behind > 0) {
        out.up = true;
        return out;
      }
      fd_.reset();
      ++out.rotations;
    }
  }
  if (!fd_.valid()) {
    if (!there) {
      out.error = path_ + ": " + std::strerror(why);
      return out;
    }
    // Looked at before it is opened: a FIFO or a device is never opened.
    if (!S_ISREG(now.st_mode)) {
      out.error = path_ + ": not a regular file";
      return out;
    }
    if (!open_path(out)) return out;
  }
  out.up = read_on(sink, most, out);
  return out;
}
