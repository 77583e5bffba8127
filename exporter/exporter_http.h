#ifndef SEATWATCH_EXPORTER_HTTP_H_
#define SEATWATCH_EXPORTER_HTTP_H_

// What seatwatch-exporter reads from a scrape's headers, and gzip.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whether the Accept header prefers OpenMetrics to the text format: its
// quality for application/openmetrics-text is above that of text/plain
// (and of */* when text/plain is not named). Without the header, no.
bool wants_openmetrics(std::string_view accept);

// Whether the Accept-Encoding header allows gzip (or *), at a quality
// above 0.
bool accepts_gzip(std::string_view accept_encoding);

// The time a scrape's queries may take: Prometheus's
// X-Prometheus-Scrape-Timeout-Seconds, at most `max`, less `offset`, never
// less than a tenth of a second; 10 s (at most `max`) without a header that
// is a positive decimal number ("1e300", "inf", "0x10" and "-1" are not).
double probe_seconds(std::string_view timeout_header, double offset, double max);

// Why a request's framing or header is ambiguous, or empty when it is
// not. `headers` are the header lines' names and values as received,
// NULs included. Refused: two Content-Length headers, one that is not a
// plain number, a Transfer-Encoding beside one, a header name with space
// or control characters, a NUL in a name or value, and a request of
// HTTP/1.1 without a Host. Each could make a proxy in front of the
// exporter and the exporter read different requests from the same bytes.
std::string framing_problem(std::string_view version,
                            const std::vector<std::pair<std::string_view, std::string_view>>& headers);

// The user and password of an Authorization header of the Basic scheme
// (the scheme's name in any case), or nothing when it is another scheme,
// is not valid base64 or holds no ':' or any NUL: crypt would read a
// password only up to its first NUL.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header);

// Whether libmicrohttpd 0.9.75 mangled a header line that it could not
// parse as it is: it parses in place, turning each ':' and line end into a
// NUL, so a line it took whole reads "name\0 value \0[\0]" up to the next
// name. A folded line (its value then lies elsewhere) and a NUL within a
// value (text after the value's end) do not; nor would a proxy read them
// as libmicrohttpd does.
bool mangled(const std::vector<std::pair<std::string_view, std::string_view>>& headers);

// `text` compressed as a gzip member.
std::string gzip(std::string_view text);

#endif  // SEATWATCH_EXPORTER_HTTP_H_
