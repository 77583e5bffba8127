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
std::vector<std::string> split_server_entry(std::string_view entry);

// One server named by a licence text. A single-server file gives entry 0;
// a three-server file gives entries 1 to 3, in which any of host, port and
// host identifier may be missing.
struct ServerEntry {
  int number = 0;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> hostid;
  std::optional<std::string> ipversion;

  // How many of host, port and host identifier, in that order, are there.
  int tokens_present() const { return host ? port ? hostid ? 3 : 2 : 1 : 0; }
};

// The single server of a text whose "SERVER=" value is `server`. Looks up
// "PORT=", "SEATS=" and "IP=" in that order; "SEATS=" only so that a
// malformed entry is reported.
ServerEntry single_server_entry(std::string_view text, const std::string& server);

// The three servers of a text without a "SERVER=" value, from "SERVER1=" to
// "SERVER3="; a missing IP version is "v4".
std::vector<ServerEntry> redundant_server_entries(std::string_view text);

#endif  // SEATWATCH_LICENSE_TEXT_H_
