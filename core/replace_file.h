#ifndef SEATWATCH_REPLACE_FILE_H_
#define SEATWATCH_REPLACE_FILE_H_

#include <sys/types.h>

#include <string>

// Writes `text` to a new file beside `path`, under a name of its own made
// with O_EXCL, and renames it over `path`: a reader sees the old file or the
// new one, never half of one, and two writers each replace the file whole.
// Only a regular file, or nothing, is replaced; a symbolic link, a device, a
// FIFO, a socket or a folder at `path` is refused and left as it is, so that
// a path pointed somewhere by mistake, or by someone else, destroys nothing.
// The new file gets `mode` less the umask. Stop signals wait until the new
// file is renamed or removed. Returns "" when written, else why not.
std::string replace_file(const std::string& path, const std::string& text, mode_t mode);

// Why `path` may not be replaced, or "" when it may: nothing there, or a
// regular file.
std::string replaceable(const std::string& path);

#endif  // SEATWATCH_REPLACE_FILE_H_
