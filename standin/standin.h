#ifndef SEATWATCH_STANDIN_H_
#define SEATWATCH_STANDIN_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

// How the stand-in treats each connection it accepts.
enum class Behaviour {
  kReport,             // read the request, send the reply, close
  kCloseAtOnce,        // close without reading or replying
  kResetAtOnce,        // reset the connection before reading anything
  kResetAfterRequest,  // read the request, then reset instead of replying
  kHoldOpen,           // read the request, send the reply, keep the connection
  kCloseAfterRequest,  // read the request, close without a reply
  kResetAfterReply,    // read the request, send the reply, then reset
  kNeverAccept,        // leave every connection waiting in the queue
  // Hold the port without listening: every connection is refused, and no
  // other socket can take the port meanwhile (a port merely closed may be
  // taken by anything else running, and then answer).
  kRefuse,
};

// A feature as the stand-in serves it.
struct StandinFeature {
  std::string name, version;
  int seats = 0, in_use = 0, queued = 0;
  std::string expires;  // YYYY-MM-DD
};

// The features it serves unless told otherwise.
std::vector<StandinFeature> standin_features();

struct StandinConfig {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: the system chooses
  Behaviour behaviour = Behaviour::kReport;
  std::string reply;       // empty: a status report made up for this server
  std::size_t pattern_size = 0;  // above 0: reply with this many bytes of
                                 // standin_pattern, made as they are sent
  std::size_t piece = 0;   // when above 0, the reply goes out in pieces this size
  int delay_ms = 0;        // wait this long after the request before replying
  int connections = 1;     // stop after this many; 0 for no limit
  int lifetime_ms = 30000; // stop after this long, whatever else happens; 0: until stopped
  // When set, read at each connection for the built-in report: lines of
  // "FEATURE IN_USE [QUEUED [EXPIRES]]", so that a test can change the
  // seats in use, and the expiry date, between queries.
  std::string seats_file;
  // The seats in use of CAD_SOLVER change at each connection, so that no
  // two reports in a row are the same.
  bool vary_seats = false;
};

// A stand-in for a floating licence server, for tests and demonstrations on
// loopback. It serves one connection at a time and stops by itself.
class StandinServer {
 public:
  explicit StandinServer(StandinConfig config);

  // Binds and listens; on failure returns false with the reason in *error.
  bool listen(std::string* error);
  unsigned short port() const { return port_; }

  // Serves until the connection count or the lifetime is reached, or stop().
  void serve();
  // May be called from any thread.
  void stop();

  // The bytes received on each connection so far: the request, and for a
  // held connection whatever came after it.
  std::vector<std::string> requests() const;

 private:
  bool wait_readable(int fd, long long deadline_ms) const;
  void handle(int conn, long long deadline_ms);
  void send_reply(int conn) const;
  std::vector<StandinFeature> features() const;

  StandinConfig config_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int served_ = 0;  // connections handled
};

// `features` with the seats in use and queued that `text` sets, as a seats
// file holds them; lines it cannot read are left out.
std::vector<StandinFeature> standin_seats(std::vector<StandinFeature> features,
                                          const std::string& text);

// A plausible status report, as such a server would write it: a table of
// features, then under a heading per feature a line per seat holder, with
// host and start time.
std::string standin_report(const std::string& address, unsigned short port,
                           const std::vector<StandinFeature>& features = standin_features());

// `size` bytes, from `offset` on, of an endless pattern of binary bytes, NUL
// included.
std::string standin_pattern(std::size_t size, std::size_t offset = 0);

// Runs a stand-in on its own thread; stops and joins it when destroyed.
class StandinThread {
 public:
  explicit StandinThread(StandinConfig config);
  ~StandinThread();
  StandinThread(const StandinThread&) = delete;
  StandinThread& operator=(const StandinThread&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  unsigned short port() const { return server_.port(); }
  std::string port_text() const { return std::to_string(port()); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  StandinServer server_;
  std::string error_;
  bool ok_;
  std::thread thread_;
};

#endif  // SEATWATCH_STANDIN_H_
