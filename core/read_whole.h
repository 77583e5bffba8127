#ifndef SEATWATCH_READ_WHOLE_H_
#define SEATWATCH_READ_WHOLE_H_

#include <string>

// The whole file, or why not in `error`: "PATH: cannot be read: reason".
// Only a regular file (after links) is read, opened without blocking and
// at most 1 MiB: a FIFO, a device or a directory named by mistake must
// fail a reload or a check, not hang or fill the daemon.
bool read_whole(const std::string& path, std::string& text, std::string& error);

#endif  // SEATWATCH_READ_WHOLE_H_
