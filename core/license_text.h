#ifndef SEATWATCH_LICENSE_TEXT_H_
#define SEATWATCH_LICENSE_TEXT_H_

// The licence: reading its text, looking up its entries, and what it says
// about the servers to query. Nothing here prints; extract_data is the one
// wrapper that writes the reader's messages, for seatwatch.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"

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

// What reading a licence argument gave.
struct LicenceRead {
  enum class Status { kOk, kUnreadable, kTooLarge, kTimedOut };
  Status status = Status::kUnreadable;
  int error = 0;           // errno, when unreadable
  bool is_inline = false;  // the argument was the text itself
  std::string text;        // the normalised text, or the inline text as given
};

// Reads the licence file at `path`, refused past MAX_BUFFER bytes. Pipes and
// FIFOs work; under a deadline their open and every read keep it.
LicenceRead read_licence_file(const char* path, const Deadline& deadline = {});

// Reads the licence file at `path` here and now when that cannot wait on
// anything: every name on the way is already in the kernel's lookup cache,
// and the file is a regular file on a local filesystem. Nothing, and the
// file is left to a reader that can be abandoned, when a lookup would have
// to ask a disk or a server, or the file is on a network or FUSE
// filesystem, or is a FIFO or a device.
std::optional<LicenceRead> read_local_licence_file(const char* path);

// Reads the licence named by the argument: the argument itself when it is
// inline text (isLicenseString), else the file it names.
LicenceRead read_licence(const char* licensefile, const Deadline& deadline = {});

// A key looked up in a licence text.
struct Lookup {
  std::optional<std::string> value;
  bool unterminated = false;  // the key is there but no ";" follows it
};

// The characters after the first occurrence of `keyword` up to the next ";",
// wherever that stands.
Lookup parse_value_to_check(std::string_view data, std::string_view keyword);

// The first four space-separated tokens of a three-server entry: host, port,
// host identifier, IP version. Runs of spaces count as one separator; tabs
// and line feeds belong to the tokens.
std::vector<std::string> split_server_entry(std::string_view entry);

// One server named by a licence text. A single-server file gives entry 0;
// a three-server file gives entries 1 to 3, in which any of host, port and
// host identifier may be missing.
constexpr int kCommandEntry = -1;

struct ServerEntry {
  int number = 0;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> hostid;
  std::optional<std::string> ipversion;

  // How many of host, port and host identifier, in that order, are there.
  int tokens_present() const { return host ? port ? hostid ? 3 : 2 : 1 : 0; }
  // Whether it can be queried: a host and a port, and in a three-server
  // file a host identifier too.
  bool complete() const { return tokens_present() >= (number > 0 ? 3 : 2); }
  // "SERVER" for the single server, "SERVER1" to "SERVER3" otherwise;
  // "COMMAND" for a status tool run in a server's place.
  std::string name() const;
};

// What a licence says about its servers.
struct Licence {
  enum class Kind { kSingle, kThree };
  enum class Error { kNone, kInlineTooLong, kNoPort };
  Kind kind = Kind::kSingle;
  Error error = Error::kNone;
  std::vector<ServerEntry> entries;  // one, or three; none for kInlineTooLong
  // The keys found without a ";" after them, in the order looked up:
  // "SERVER=" first, then those of the file's kind.
  std::vector<std::string> unterminated;
};

// A text with a "SERVER=" value names one server, with "PORT=", "SEATS="
// (looked up only to notice a missing ";") and "IP="; any other names three,
// from "SERVER1=" to "SERVER3=", whose missing IP version is "v4". Inline
// text longer than MAX_BUFFER is refused, as is a single server without a
// port.
Licence describe_licence(std::string_view text, bool is_inline);

#endif  // SEATWATCH_LICENSE_TEXT_H_
