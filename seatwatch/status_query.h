#ifndef SEATWATCH_STATUS_QUERY_H_
#define SEATWATCH_STATUS_QUERY_H_

// seatwatch's way of querying one server: the exchange without a time limit,
// told on standard output as it happens.

// Connects to one licence server, prints whether it is up, sends the status
// request "S" and copies the report to standard output until the server
// closes. `portstr` is the port shown; the connection goes to `ssvalue` when
// that is given. `redundantNo` is the entry number in a three-server file, or
// 0. Standard output is flushed before every wait. Returns false, having
// printed why, only when the entry has no host or no port: the licence is
// then not a network licence at all. A stop signal ends the query early.
[[nodiscard]] bool get_server_status(const char* serverstr, const char* portstr,
                                     const char* ipversionstr, const char* ssvalue,
                                     int redundantNo);

// The platform's text for a getaddrinfo error code.
const char* socketErrCodeStr(int errcode);

// A fixed text for the current errno, or "Unknown error!".
const char* socketErrStr();

#endif  // SEATWATCH_STATUS_QUERY_H_
