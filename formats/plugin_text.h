#ifndef SEATWATCH_PLUGIN_TEXT_H_
#define SEATWATCH_PLUGIN_TEXT_H_

// What a monitoring plugin's output must look like to be stored and parsed
// by every engine: thresholds as ranges, one safe status line, and long
// output within the engine's limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/licence_check.h"

// A threshold range of the monitoring plugins: [@]start:end, where start
// defaults to 0, "~" is minus infinity and a missing end is infinity.
struct Range {
  double start = 0;
  bool from_minus_infinity = false;
  double end = 0;
  bool to_infinity = false;
  bool inside = false;  // "@": alert inside the range rather than outside

  bool alerts(double value) const;
};

// Nothing for text that is not a range, or one whose start is past its end.
std::optional<Range> parse_range(std::string_view text);

// Text from outside made safe for the status line: control bytes and "|"
// (which would start performance data) become "?", and bytes that are not
// UTF-8 become U+FFFD.
std::string one_line(std::string_view text);

// A performance data label: one_line's text, with "'" and "=" (which
// would end it) also "?", in single quotes.
std::string perf_label(std::string_view text);

// The same for long output, which keeps line feeds and tabs (and drops a
// CR that ends a line), cut to at most
// `limit` bytes, ending then with the line "[output cut here]", and never
// cut inside a character.
std::string long_output(std::string_view text, std::size_t limit);

// "host:port", with an IPv6 address in brackets ("[::1]:27000") so that
// the port cannot be read as part of it.
std::string host_port(const std::string& host, const std::string& port);

// A server as the plugin judges and names it, whether it asked the server
// itself or was handed another program's query of it.
struct ServerVerdict {
  std::string name;        // "SERVER1", "COMMAND"
  std::string where;       // "host:port", or the program a command licence runs
  std::string state_text;  // "up", "down (Connection refused)", ...
  bool up = false;
  bool local_failure = false;  // not queried for want of resources here
  double response_seconds = 0;
  std::uint64_t bytes = 0;
  std::string report;  // as much as was kept
};

// Each server of a check that found its licence usable (no problem).
std::vector<ServerVerdict> server_verdicts(const LicenceCheck& check);

#endif  // SEATWATCH_PLUGIN_TEXT_H_
