#ifndef SEATWATCH_PROMETHEUS_API_H_
#define SEATWATCH_PROMETHEUS_API_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"

// A client of the query API that Prometheus and the stores modelled on it
// serve (/api/v1/query and /api/v1/query_range).

struct ApiOptions {
  std::string url;  // where /api/v1/ is found, e.g. http://127.0.0.1:9090
  std::string user;  // basic authentication when not empty
  std::string password;
  std::string bearer_token;  // else this, when not empty
  std::string ca_file;  // certificates an https server's may chain to; empty: the system's
  // An answer is read whole before it is parsed: past this it is refused,
  // so that a store (or anything posing as one) cannot fill the memory.
  std::size_t max_answer_bytes = std::size_t{32} << 20;
};

using Labels = std::map<std::string, std::string>;

struct StoreSample {
  std::int64_t time;  // seconds since the epoch
  double value;
};

// Called for each series of an answer, in the answer's order, once the
// whole answer has been read.
using SeriesSink = std::function<void(const Labels& labels, const std::vector<StoreSample>& samples)>;

// The URL asked for `path` (/api/v1/query): joined to the store URL's own
// path, whose query stays after it.
std::string api_url(const std::string& store, const std::string& path);
// A URL as output and messages show it: without credentials, query or
// fragment, whose values may be secrets.
std::string shown_url(const std::string& url);

class PrometheusApi {
 public:
  explicit PrometheusApi(ApiOptions options);
  ~PrometheusApi();
  PrometheusApi(const PrometheusApi&) = delete;
  PrometheusApi& operator=(const PrometheusApi&) = delete;

  // `expr` evaluated every `step` seconds from `start` to `end`. Empty on
  // success, else why not in words: the API's own message when it refused,
  // or what went wrong on the way.
  std::string query_range(const std::string& expr, std::int64_t start, std::int64_t end, std::int64_t step,
                          const Deadline& deadline, const SeriesSink& sink);

 private:
  std::string ask(const std::string& path, const std::string& form, const Deadline& deadline,
                  const SeriesSink& sink);

  ApiOptions options_;
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// Reads an API answer: empty when it succeeded and every series went to
// `sink`, else why not. `http_status` is 0 where none is known.
std::string read_answer(const std::string& body, long http_status, const SeriesSink& sink);

#endif  // SEATWATCH_PROMETHEUS_API_H_
