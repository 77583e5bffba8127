#include "exporter_http.h"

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
  return named >= 0 ? named : other;
}

}  // namespace

bool wants_openmetrics(std::string_view accept) {
  const auto list = ranges(accept);
  const double open = quality(list, "application/openmetrics-text", "");
  return open > 0 && open > quality(list, "text/plain", "*/*");
}

bool accepts_gzip(std::string_view accept_encoding) {
  return quality(ranges(accept_encoding), "gzip", "*") > 0;
}

double probe_seconds(std::string_view timeout_header, double offset) {
  const std::string text(trim(timeout_header));
  char* end = nullptr;
  const double header = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(header) || header <= 0) return 10;
  return std::max(header - offset, 0.1);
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
  return status == Z_STREAM_END ? out : "";
}
