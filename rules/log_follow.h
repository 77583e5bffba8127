#ifndef SEATWATCH_LOG_FOLLOW_H_
#define SEATWATCH_LOG_FOLLOW_H_

// A growing log followed from pass to pass, through what log rotation
// does to it: renamed away with a new file in its place (the old one is
// read to its end first), truncated in place or replaced by another file
// (read from its start), removed and made again. Only whole lines are
// given; a last line still being written waits for its newline. A FIFO,
// a device or a folder at the path is refused, never read from.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/unique_fd.h"

// A 64-bit hash of `bytes`, the same on every machine: for telling a
// file's bytes apart, not for secrets.
std::uint64_t log_hash(std::string_view bytes);

// Where a follower is in a log, to be kept across restarts: the file (its
// device and inode), how far it has read, and a hash of the bytes just
// before that, which tells a file rewritten in place from the same one.
struct LogPosition {
  std::uint64_t device = 0, inode = 0, offset = 0, hash = 0;
  bool operator==(const LogPosition& other) const;
  // "DEVICE INODE OFFSET HASH", and back; nothing for text that is not.
  std::string text() const;
  static std::optional<LogPosition> parse(std::string_view text);
};

// What one pass did.
struct FollowPass {
  bool up = false;      // the path is a regular file that could be read
  std::string error;    // why not, when not
  std::uint64_t bytes = 0;      // given to the sink
  int rotations = 0;            // files left or started again from the start
  std::uint64_t behind = 0;     // bytes of whole lines this pass left for the next, for want of room
};

class LogFollower {
 public:
  // Follows `path`. With a position kept from before, goes on from it when
  // the file is still that one and unchanged up to it, or from the file
  // it was kept in where rotation renamed it in the same folder, then the
  // new one from its start; otherwise starts at the file's last whole
  // line, or at its start when `from_start`.
  LogFollower(std::string path, std::optional<LogPosition> kept, bool from_start);

  // Gives `sink` the whole lines written since the last pass, at most
  // `most` bytes of them (at least one line however long, up to the
  // reader's cut), in order, across a rotation. Never blocks on the file.
  FollowPass pass(const std::function<void(std::string_view)>& sink, std::uint64_t most);

  // Where the next pass goes on from; nothing before the file was found.
  std::optional<LogPosition> position() const;

 private:
  // Reads from `offset_` of the open file; false when it cannot.
  bool read_on(const std::function<void(std::string_view)>& sink, std::uint64_t most, FollowPass& out);
  bool open_path(FollowPass& out);
  // The kept file where rotation renamed it, opened at the kept position;
  // false when it is not there, or not as it was.
  bool open_moved(const struct stat& now);
  std::uint64_t last_line_end(std::uint64_t size) const;
  std::uint64_t hash_before(std::uint64_t offset) const;

  std::string path_;
  std::optional<LogPosition> kept_;
  bool from_start_;
  bool first_ = true;  // no file opened yet: where to start is the kept position's
  UniqueFd fd_;
  std::uint64_t device_ = 0, inode_ = 0, offset_ = 0, hash_ = 0;
};

#endif  // SEATWATCH_LOG_FOLLOW_H_
