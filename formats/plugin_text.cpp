#include "formats/plugin_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/utf8.h"

namespace {

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The length of a character that terminals or viewers take as a control:
// a C1 control (U+0080 to U+009F, among them the one-byte CSI) or the line
// and paragraph separators U+2028 and U+2029. 0 for any other.
std::size_t wide_control(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (text.size() >= 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
    return 3;
  return 0;
}

std::string sanitise(std::string_view text, bool keep_lines) {
  const std::string valid = valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const char c = valid[i];
    if (const std::size_t n = wide_control(std::string_view(valid).substr(i)); n > 0) {
      out += '?';
      i += n;
      continue;
    }
    // A line's CR before its LF is how some servers end lines, not a stray
    // byte worth a mark.
    if (keep_lines && c == '\r' && (i + 1 == valid.size() || valid[i + 1] == '\n')) {
      ++i;
      continue;
    }
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    out += (control && !(keep_lines && (c == '\n' || c == '\t'))) || c == '|' ? '?' : c;
    ++i;
  }
  return out;
}

}  // namespace

bool Range::alerts(double value) const {
  const bool within =
      (from_minus_infinity || value >= start) && (to_infinity || value <= end);
  return inside ? within : !within;
}

std::optional<Range> parse_range(std::string_view text) {
  Range range;
  if (!text.empty() && text.front() == '@') {
    range.inside = true;
    text.remove_prefix(1);
  }
  const std::size_t colon = text.find(':');
  std::string_view end = text;
  if (colon != std::string_view::npos) {
    const std::string_view start = text.substr(0, colon);
    end = text.substr(colon + 1);
    if (start == "~") {
      range.from_minus_infinity = true;
    } else if (!start.empty()) {
      const auto value = parse_number(start);
      if (!value) return std::nullopt;
      range.start = *value;
    }
    if (end.empty()) range.to_infinity = true;
    // ":" has no start to be taken as 0 and no end; "~:" is the guidelines'
    // own way to say never (and "@~:" always).
    if (start.empty() && end.empty()) return std::nullopt;
  }
  if (!range.to_infinity) {
    const auto value = parse_number(end);
    if (!value) return std::nullopt;
    range.end = *value;
  }
  if (!range.from_minus_infinity && !range.to_infinity && range.start > range.end)
    return std::nullopt;
  return range;
}

std::string one_line(std::string_view text) { return sanitise(text, false); }

std::string perf_label(std::string_view text) {
  std::string label = one_line(text);
  for (char& c : label)
    if (c == '\'' || c == '=') c = '?';
  return "'" + label + "'";
}

std::string long_output(std::string_view text, std::size_t limit) {
  std::string out = sanitise(text, true);
  if (out.size() <= limit) return out;
  const std::string marker = "[output cut here]\n";
  if (limit < marker.size()) return "";
  std::size_t keep = limit - marker.size() - 1;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xc0U) == 0x80) --keep;
  out.resize(keep);
  return out + "\n" + marker;
}

std::string host_port(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::vector<ServerVerdict> server_verdicts(const LicenceCheck& check) {
  std::vector<ServerVerdict> verdicts;
  for (const ServerCheck& server : check.servers) {
    ServerVerdict v;
    v.name = server.entry.name();
    v.where = server.command ? server.command->program
                             : host_port(server.entry.host.value_or("?"), server.port.empty() ? "?" : server.port);
    v.state_text = server.state_text();
    v.up = server.up;
    v.local_failure = server.local_failure();
    v.response_seconds = server.exchange.response_seconds;
    v.bytes = server.exchange.bytes;
    v.report = server.report;
    verdicts.push_back(std::move(v));
  }
  return verdicts;
}
