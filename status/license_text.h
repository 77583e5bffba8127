#ifndef SEATWATCH_LICENSE_TEXT_H_
#define SEATWATCH_LICENSE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The largest licence file, and the longest inline licence text, accepted.
constexpr std::size_t MAX_BUFFER = 64000;

// Upper-cases in place, byte by byte, as the C locale does.
void stringtoupper(std::string& p);

// Moves the start of the view past spaces, tabs and line feeds.
void trimLeading(std::string_view& mystr);

// True when the argument is licence text itself rather than a path: it names
// a UUID or a HOSTID, in any letter case.
bool isLicenseString(std::string_view fn);

// The non-comment lines of a file's content, each with its leading blanks
// removed and ended by one "\n". Line breaks are any run of CR and LF; the
// content ends at its first NUL byte, if any.
std::string normalise_license_text(std::string_view content);

// The licence text named by the argument: the argument itself when it is
// inline text, else the normalised content of the file it names. Writes a
// message to standard error and returns nothing when the file cannot be read
// or is larger than MAX_BUFFER.
std::optional<std::string> extract_data(const char* licensefile);

// The characters after the first occurrence of `keyword` up to the next ";",
// wherever that stands. Nothing when the keyword is absent; nothing, with a
// message on standard error, when no ";" follows it.
std::optional<std::string> parse_value_to_check(std::string_view data,
                                                std::string_view keyword);

// The first four space-separated tokens of a three-server entry: host, port,
// host identifier, IP version. Runs of spaces count as one separator; tabs
// and line feeds belong to the tokens.
std::vector<std::string_view> split_server_entry(std::string_view entry);

#endif  // SEATWATCH_LICENSE_TEXT_H_
