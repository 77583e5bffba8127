#ifndef SEATWATCH_PROMETHEUS_API_H_
#define SEATWATCH_PROMETHEUS_API_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "formats/http_client.h"

// A client of the query API that Prometheus and the stores modelled on it
// serve (/api/v1/query and /api/v1/query_range).

struct ApiOptions : HttpOptions {
  std::string url;  // where /api/v1/ is found, e.g. http://127.0.0.1:9090
};

using Labels = std::map<std::string, std::string>;

struct StoreSample {
  std::int64_t time;  // seconds since the epoch
  double value;
};

// Called for each series of an answer, in the answer's order, once the
// whole answer has been read.
using SeriesSink = std::function<void(const Labels& labels, const std::vector<StoreSample>& samples)>;

class PrometheusApi {
 public:
  explicit PrometheusApi(ApiOptions options);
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

  std::string url_;
  HttpClient client_;
};

// Reads an API answer: empty when it succeeded and every series went to
// `sink`, else why not. `http_status` is 0 where none is known.
std::string read_answer(const std::string& body, long http_status, const SeriesSink& sink);

#endif  // SEATWATCH_PROMETHEUS_API_H_
