#ifndef SEATWATCH_UTF8_H_
#define SEATWATCH_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 character at the start of `text`, or 0 when
// it does not start with one.
std::size_t utf8_char_length(std::string_view text);

// `text` with each byte that does not belong to a valid UTF-8 character
// replaced by U+FFFD, so that stores and formats that require UTF-8 take
// any host name, path or report.
std::string valid_utf8(std::string_view text);

#endif  // SEATWATCH_UTF8_H_
