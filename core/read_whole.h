#ifndef SEATWATCH_READ_WHOLE_H_
#define SEATWATCH_READ_WHOLE_H_

#include <cstddef>
#include <string>

// The whole file, or why not in `error`: "PATH: cannot be read: reason".
// Only a regular file (after links) is read, opened without blocking and
// at most 1 MiB: a FIFO, a device or a directory named by mistake must
// fail a reload or a check, not hang or fill the daemon.
// With `keep_at_most`, a larger file is not refused: its first
// `keep_at_most` bytes are read.
bool read_whole(const std::string& path, std::string& text, std::string& error,
                std::size_t keep_at_most = 0);

#endif  // SEATWATCH_READ_WHOLE_H_
