#ifndef SEATWATCH_LOG_FILES_H_
#define SEATWATCH_LOG_FILES_H_

// The files of one log, read in the order given (rotated ones first) into
// a LogReader as one stream, a gzip file through zlib.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rules/log_reading.h"

// When the newest of `files` (the last given) was last written, or nothing
// with why in `error`.
std::optional<std::int64_t> log_modified(const std::vector<std::string>& files, std::string& error);

// Each file whole into `reader`; false, with the file and why in `error`,
// when one is not a regular file, cannot be read, or is named .gz and is
// not gzip data, or its gzip data is cut short.
// `first_lines` gets, for each file, the number of the log's line before
// its first, so that a line of the log can be named by its file and line.
// `progress`, when given, is told after each piece the bytes of the files
// read so far (of a gzip file, its compressed bytes) and of them all.
using LogProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
bool read_log_files(const std::vector<std::string>& files, LogReader& reader, std::string& error,
                    std::vector<std::uint64_t>* first_lines = nullptr, const LogProgress& progress = {});

// A long read's progress, for a terminal: "412 of 1040 MB read, 11000000
// events, 14 s left" (no time left until a second has passed).
std::string progress_text(std::uint64_t done, std::uint64_t total, std::uint64_t events, double seconds);

// Closed sessions waiting in a scratch file while a log is read, for the
// JSON that lists them all at its end: memory does not follow the log's
// length.
class SessionSpill {
 public:
  SessionSpill();
  ~SessionSpill();
  SessionSpill(const SessionSpill&) = delete;
  SessionSpill& operator=(const SessionSpill&) = delete;

  // False once the scratch file could not be made, written or read back;
  // then why.
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  void add(const LogSession& s);
  // The sessions added, in the order added: false after the last.
  bool next(LogSession& s);

 private:
  void fail() {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  }
  std::FILE* file_;
  int error_ = 0;
  bool reading_ = false;
};

#endif  // SEATWATCH_LOG_FILES_H_
