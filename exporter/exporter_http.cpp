/*
 * Turns header text into decisions: which format and encoding to answer in, how long a scrape may
 * take, whose login it is, and whether the framing is ambiguous. Nothing is kept between calls.
 * Both negotiations split a list with ranges and then ask quality about it, where -1 for a name
 * left out stays distinct from a refusal at 0. mangled alone reads memory outside the views it is
 * given.
 */
#include "exporter/exporter_http.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

struct MediaRange {
  std::string type;  // lower case, without parameters
  double quality = 1;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The elements of a header list such as Accept, each with its q.
std::vector<MediaRange> ranges(std::string_view header) {
  std::vector<MediaRange> out;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    // The last element has no comma, and npos + 1 would wrap to 0 and give the same text again for
    // ever.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    MediaRange range;
    const std::size_t semicolon = element.find(';');
    for (const char c : trim(element.substr(0, semicolon)))
      range.type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        const std::string value(param.substr(2));
        char* end = nullptr;
        const double q = std::strtod(value.c_str(), &end);
        // The whole value must be a number: "0.5x" counts as 0, a refusal, while "7" is cut to 1.
        range.quality = *end == '\0' && std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0;
      }
    }
    if (!range.type.empty()) out.push_back(range);
  }
  return out;
}

// The highest quality given to `type`, or to `fallback` when `type` is not
// named; -1 when neither is.
double quality(const std::vector<MediaRange>& list, const std::string& type,
               const std::string& fallback) {
  double named = -1, other = -1;
  for (const MediaRange& r : list) {
    if (r.type == type) named = std::max(named, r.quality);
    if (r.type == fallback) other = std::max(other, r.quality);
  }
  // A type named with 0 stays refused whatever the wildcard says: "gzip;q=0, *" gives 0 here, not
  // 1.
  return named >= 0 ? named : other;
}

}  // namespace

bool wants_openmetrics(std::string_view accept) {
  const auto list = ranges(accept);
  const double open = quality(list, "application/openmetrics-text", "");
  // The test against 0 matters when text is not named either: "application/openmetrics-text;q=0"
  // alone would win by 0 against -1.
  return open > 0 && open > quality(list, "text/plain", "*/*");
}

bool accepts_gzip(std::string_view accept_encoding) {
  return quality(ranges(accept_encoding), "gzip", "*") > 0;
}

double probe_seconds(std::string_view timeout_header, double offset, double max) {
  const std::string_view text = trim(timeout_header);
  // Digits, at most one point among them, at least one digit: no sign,
  // exponent, hex or words, so every accepted value is finite and small.
  const bool decimal =
      !text.empty() && text.size() <= 32 &&
      std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
      std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
  const double header = decimal ? std::strtod(std::string(text).c_str(), nullptr) : 0;
  if (header <= 0) return std::min(10.0, max);
  // The cap comes before the offset and the floor last: 100 with max 60 and offset 1 gives 59.
  return std::max(std::min(header, max) - offset, 0.1);
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string framing_problem(std::string_view version,
                            const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  int lengths = 0, hosts = 0;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (name.empty()) return "an empty header name";
    for (const char c : name)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "a header name with space or control characters";
    if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
      return "a NUL in a header";
    if (same_name(name, "Host")) ++hosts;
    if (same_name(name, "Transfer-Encoding")) chunked = true;
    if (!same_name(name, "Content-Length")) continue;
    ++lengths;
    const std::string_view number = trim(value);
    // Eighteen digits stay below 2^63, so a number let through fits a signed 64-bit integer.
    if (number.empty() || number.size() > 18 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "a Content-Length that is not a number";
  }
  if (lengths > 1) return "more than one Content-Length";
  if (lengths == 1 && chunked) return "both Content-Length and Transfer-Encoding";
  // Two would leave which site is meant to whoever reads the request.
  if (hosts > 1) return "more than one Host";
  if (version == "HTTP/1.1" && hosts == 0) return "no Host";
  return "";
}

std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  header = trim(header);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || !same_name(header.substr(0, space), "Basic")) return std::nullopt;
  const std::string_view encoded = trim(header.substr(space + 1));
  std::string decoded;
  // bits gains six bits a character and held counts those not yet written out. For "Og==", 14 and
  // 32 make 928 with 12 held; shifting away the 4 spare bits leaves 58, the ':'.
  unsigned bits = 0;
  int held = 0;
  std::size_t padding = 0;
  for (const char c : encoded) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++padding; continue; }
    else return std::nullopt;
    if (padding != 0) return std::nullopt;  // data after padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // One character over a group of four holds six bits, too few for a byte. Padding may be left
  // out: "YTpiOmM" leaves 3 and is taken.
  if (padding > 2 || (encoded.size() - padding) % 4 == 1) return std::nullopt;
  // The first colon ends the user, so a password may hold more: "a:b:c" is a and b:c.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

std::string gzip(std::string_view text) {
  z_stream stream{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // An empty result means failure: even empty text makes a member with a header and a trailer.
  return status == Z_STREAM_END ? out : "";
}

// Works on the gaps between the views, so they must point into the one buffer that was parsed in
// place; views of separate strings would have it read memory that is not theirs.
bool mangled(const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    const char* p = name.data() + name.size();
    // The value has to start after the name's NUL and within 4096 bytes, which bounds the walk
    // below.
    if (value.data() < p + 1 || value.data() - p > 4096 || *p != '\0') return true;
    while (++p < value.data())
      if (!blank(*p)) return true;
    p = value.data() + value.size();
    while (blank(*p)) ++p;
    const char* next = i + 1 < headers.size() ? headers[i + 1].first.data() : nullptr;
    if (*p++ != '\0') return true;
    // One NUL and then the next name is a line ended by a single character; two are a CR and LF.
    // The last header has no next name, so it needs both.
    if (p == next) continue;
    if (*p++ != '\0') return true;
    if (next != nullptr && p != next) return true;
  }
  return false;
}
