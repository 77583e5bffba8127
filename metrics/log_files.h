#ifndef SEATWATCH_LOG_FILES_H_
#define SEATWATCH_LOG_FILES_H_

// The files of one log, read in the order given (rotated ones first) into
// a LogReader as one stream, a gzip file through zlib.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/log_reading.h"

// When the newest of `files` (the last given) was last written, or nothing
// with why in `error`.
std::optional<std::int64_t> log_modified(const std::vector<std::string>& files, std::string& error);

// Each file whole into `reader`; false, with the file and why in `error`,
// when one is not a regular file, cannot be read, or is named .gz and is
// not gzip data.
// `first_lines` gets, for each file, the number of the log's line before
// its first, so that a line of the log can be named by its file and line.
bool read_log_files(const std::vector<std::string>& files, LogReader& reader, std::string& error,
                    std::vector<std::uint64_t>* first_lines = nullptr);

#endif  // SEATWATCH_LOG_FILES_H_
