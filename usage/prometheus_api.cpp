#include "usage/prometheus_api.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "formats/plugin_text.h"

namespace {

// Text from the store, in a message of ours: one line, and not a page of it.
std::string store_text(const std::string& text) {
  constexpr std::size_t kMax = 2000;
  std::size_t end = text.find('\n');
  if (end != std::string::npos && end > 0 && text[end - 1] == '\r') --end;
  std::string line = one_line(text.substr(0, std::min(end, kMax)));
  if (end > kMax && text.size() > kMax) line += "...";
  return line;
}

// Reads the answer as it is parsed, keeping only labels and samples: the
// DOM of a month of samples would take ten times the answer.
class AnswerReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string status, error_type, error, result_type;
  std::vector<std::pair<Labels, std::vector<StoreSample>>> series;
  std::string problem;  // a shape we cannot read

  bool null() override { return scalar(""); }
  bool boolean(bool /*value*/) override { return scalar(""); }
  bool number_integer(number_integer_t n) override { return number(static_cast<double>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<double>(n)); }
  bool number_float(number_float_t n, const string_t& /*text*/) override { return number(n); }
  bool string(string_t& s) override { return scalar(s); }
  bool binary(binary_t& /*value*/) override { return scalar(""); }

  bool start_object(std::size_t /*elements*/) override {
    Where where = Where::kOther;
    if (stack_.empty()) where = Where::kTop;
    else if (inside(Where::kTop, "data")) where = Where::kData;
    else if (inside(Where::kResult)) where = Where::kSeries;
    else if (inside(Where::kSeries, "metric")) where = Where::kMetric;
    if (where == Where::kSeries) {
      labels_.clear();
      samples_.clear();
    }
    stack_.push_back({where, ""});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    const Where where = stack_.back().where;
    stack_.pop_back();
    if (where == Where::kSeries) series.emplace_back(std::move(labels_), std::move(samples_));
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    Where where = Where::kOther;
    if (inside(Where::kData, "result")) where = Where::kResult;
    else if (inside(Where::kSeries, "values")) where = Where::kValues;
    // A vector's one sample, or each of a matrix's.
    else if (inside(Where::kSeries, "value") || inside(Where::kValues)) where = Where::kPair;
    if (where == Where::kPair) pair_ = {};
    stack_.push_back({where, ""});
    return true;
  }
  bool end_array() override {
    const Where where = stack_.back().where;
    stack_.pop_back();
    if (where != Where::kPair) return true;
    if (!pair_.time || !pair_.value) {
      problem = "a sample is not a time and a value";
      return false;
    }
    // Seconds since the epoch, within a few thousand years of it.
    if (!(std::fabs(*pair_.time) < 1e11)) {
      problem = "a sample's time is out of range";
      return false;
    }
    samples_.push_back({static_cast<std::int64_t>(std::floor(*pair_.time)), *pair_.value});
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& e) override {
    problem = "not JSON at byte " + std::to_string(position) + " (" + std::string(e.what()) + ")";
    return false;
  }

 private:
  // The containers that matter, known as each opens from its parent and
  // key: a path compared at every value would cost more than the parsing.
  enum class Where { kOther, kTop, kData, kResult, kSeries, kMetric, kValues, kPair };
  // cppcheck does not follow the members' reads through stack_.back().
  struct Frame {
    // cppcheck-suppress unusedStructMember
    Where where;
    // cppcheck-suppress unusedStructMember
    std::string key;  // the last key read, in an object
  };
  struct Pair {
    std::optional<double> time, value;
  };

  // Whether the innermost container is `where`, and, in an object, at `key`.
  bool inside(Where where, const char* key = nullptr) const {
    return !stack_.empty() && stack_.back().where == where && (key == nullptr || stack_.back().key == key);
  }
  bool number(double n) {
    if (inside(Where::kPair) && !pair_.time) pair_.time = n;
    return true;
  }
  bool scalar(const std::string& s) {
    if (inside(Where::kTop, "status")) status = s;
    else if (inside(Where::kTop, "errorType")) error_type = s;
    else if (inside(Where::kTop, "error")) error = s;
    else if (inside(Where::kData, "resultType")) result_type = s;
    else if (inside(Where::kMetric)) labels_[stack_.back().key] = s;
    else if (inside(Where::kPair) && pair_.time) {
      char* end = nullptr;
      const double value = std::strtod(s.c_str(), &end);
      if (end == s.c_str() || *end != '\0') {
        problem = "a sample's value '" + store_text(s) + "' is not a number";
        return false;
      }
      pair_.value = value;
    }
    return true;
  }

  std::vector<Frame> stack_;
  Labels labels_;
  std::vector<StoreSample> samples_;
  Pair pair_;
};

}  // namespace

std::string read_answer(const std::string& body, long http_status, const SeriesSink& sink) {
  // The sink sees series only once the whole answer is known to be a
  // success: an error's body is read for its message, and an answer cut
  // short gives nothing. The samples are a small part of the answer's
  // bytes, and reading it once halves the time.
  AnswerReader head;
  const bool parsed = nlohmann::json::sax_parse(body, &head);
  const std::string code = http_status ? "HTTP " + std::to_string(http_status) : "";
  if (!head.error.empty() || head.status == "error") {
    std::string why = "the store refused the query";
    if (!code.empty()) why += " (" + code + ")";
    why += ": ";
    if (!head.error_type.empty()) why += store_text(head.error_type) + ": ";
    return why + store_text(head.error);
  }
  if (http_status && (http_status < 200 || http_status > 299))
    return "the store answered " + code + (body.empty() ? "" : ": " + store_text(body));
  // The parser's words quote the answer's bytes.
  if (!parsed) return "the answer is not the query API's: " + one_line(head.problem);
  if (head.status != "success") return "the answer is not the query API's: no \"status\": \"success\"";
  if (head.result_type != "matrix" && head.result_type != "vector")
    return "the answer is not the query API's: result type '" + store_text(head.result_type) + "'";
  for (const auto& [labels, samples] : head.series) sink(labels, samples);
  return "";
}

PrometheusApi::PrometheusApi(ApiOptions options)
    : url_(options.url), client_(std::move(options), "seatwatch-usage/" SEATWATCH_VERSION) {}

std::string PrometheusApi::ask(const std::string& path, const std::string& form, const Deadline& deadline,
                               const SeriesSink& sink) {
  const std::string url = api_url(url_, path);
  const HttpAnswer answer = client_.ask(url, &form, deadline);
  if (!answer.error.empty()) return answer.error;
  return read_answer(client_.body(), answer.status, sink);
}

std::string PrometheusApi::query_range(const std::string& expr, std::int64_t start, std::int64_t end, std::int64_t step,
                                       const Deadline& deadline, const SeriesSink& sink) {
  const std::string form = "query=" + client_.escaped(expr) + "&start=" + std::to_string(start) +
                           "&end=" + std::to_string(end) + "&step=" + std::to_string(step);
  return ask("/api/v1/query_range", form, deadline, sink);
}
