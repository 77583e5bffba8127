#ifndef SEATWATCH_LICENCE_FILE_H_
#define SEATWATCH_LICENCE_FILE_H_

#include <optional>
#include <string>

// read_licence without a deadline, for seatwatch: writes the reader's message
// to standard error and returns nothing when the file cannot be read or is
// too large.
std::optional<std::string> extract_data(const char* licensefile);

#endif  // SEATWATCH_LICENCE_FILE_H_
