#ifndef SEATWATCH_EXPORTER_HTTP_H_
#define SEATWATCH_EXPORTER_HTTP_H_

// What seatwatch-exporter reads from a scrape's headers, and gzip.

#include <string>
#include <string_view>

// Whether the Accept header prefers OpenMetrics to the text format: its
// quality for application/openmetrics-text is above that of text/plain
// (and of */* when text/plain is not named). Without the header, no.
bool wants_openmetrics(std::string_view accept);

// Whether the Accept-Encoding header allows gzip (or *), at a quality
// above 0.
bool accepts_gzip(std::string_view accept_encoding);

// The time a scrape's queries may take: Prometheus's
// X-Prometheus-Scrape-Timeout-Seconds less `offset`, never less than a
// tenth of a second; 10 s without a header that is a positive number.
double probe_seconds(std::string_view timeout_header, double offset);

// `text` compressed as a gzip member.
std::string gzip(std::string_view text);

#endif  // SEATWATCH_EXPORTER_HTTP_H_
