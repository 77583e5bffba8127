#ifndef SEATWATCH_EXPORTER_LOG_H_
#define SEATWATCH_EXPORTER_LOG_H_

// seatwatch-exporter's log: one line in logfmt on standard error per
// event, for the journal. Logging never blocks serving: a line standard
// error cannot take at once waits in a small buffer, flushed as it can
// be, and past that it is dropped and counted, as the journal's own
// clients do. Lines that a client can cause are also limited in rate, so
// that no client can fill the journal. Safe to call from any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using LogFields = std::vector<std::pair<std::string, std::string>>;

// Makes writes to standard error non-blocking for this process alone:
// a pipe is opened anew without blocking, a socket is sent to with
// MSG_DONTWAIT. Call once, before any thread starts.
void log_init();

// `level` is "info", "warn" or "error".
void log_line(const char* level, const std::string& msg, const LogFields& fields = {});

// The same for a line that a client's request can cause: beyond a burst
// of 20, one a second, and the rest dropped and counted.
void log_client_line(const char* level, const std::string& msg, const LogFields& fields = {});

// Writes what waits, as far as standard error takes it; then says how
// many lines were dropped since it last could.
void log_flush();

struct LogDrops {
  std::uint64_t full = 0;  // standard error took nothing more
  std::uint64_t rate = 0;  // a client caused too many
};
LogDrops log_drops();

#endif  // SEATWATCH_EXPORTER_LOG_H_
