#include "plugin_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The length of the valid UTF-8 character at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned int min;
  unsigned int code;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, min = 0x80, code = lead & 0x1fU;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, min = 0x800, code = lead & 0x0fU;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, min = 0x10000, code = lead & 0x07U;
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0U) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3fU);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string sanitise(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_length(text);
    const char c = text.front();
    if (length == 0) {
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
      continue;
    }
    const bool control = length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    if ((control && !(keep_lines && (c == '\n' || c == '\t'))) || c == '|')
      out += '?';
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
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
