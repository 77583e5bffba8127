#include "usage/prometheus_api.h"

#include <curl/curl.h>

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

struct PrometheusApi::Connection {
  CURL* curl = curl_easy_init();
  // Kept from one answer to the next: growing a buffer of megabytes for
  // each leaves the memory fragmented.
  std::string body;
  ~Connection() { curl_easy_cleanup(curl); }
};

PrometheusApi::PrometheusApi(ApiOptions options)
    : options_(std::move(options)), connection_(std::make_unique<Connection>()) {}

namespace {

// Owns a parsed URL.
struct ParsedUrl {
  CURLU* url = curl_url();
  explicit ParsedUrl(const std::string& text) {
    if (url != nullptr && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(url);
      url = nullptr;
    }
  }
  ~ParsedUrl() { curl_url_cleanup(url); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "";
    std::string out = text;
    curl_free(text);
    return out;
  }
};

}  // namespace

std::string api_url(const std::string& store, const std::string& path) {
  ParsedUrl url(store);
  if (url.url == nullptr) return store + path;
  std::string base = url.get(CURLUPART_PATH);
  while (!base.empty() && base.back() == '/') base.pop_back();
  curl_url_set(url.url, CURLUPART_PATH, (base + path).c_str(), 0);
  curl_url_set(url.url, CURLUPART_FRAGMENT, nullptr, 0);
  return url.get(CURLUPART_URL);
}

std::string shown_url(const std::string& url) {
  ParsedUrl parsed(url);
  // Not a URL libcurl can read: nothing of it is asked, and nothing shown
  // that could be a secret.
  if (parsed.url == nullptr) return "(an address that is not a URL)";
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                               CURLUPART_FRAGMENT})
    curl_url_set(parsed.url, part, nullptr, 0);
  std::string shown = parsed.get(CURLUPART_URL);
  // As the admin wrote it: no slash added to a bare host.
  if (parsed.get(CURLUPART_PATH) == "/" && url.find("://") != std::string::npos &&
      url.find('/', url.find("://") + 3) == std::string::npos && !shown.empty() && shown.back() == '/')
    shown.pop_back();
  return shown;
}

PrometheusApi::~PrometheusApi() = default;

namespace {

struct Body {
  std::string& text;
  std::size_t limit;
  bool too_big = false;
};

std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  const std::size_t total = body->text.size() + bytes;
  if (total > body->limit) {
    body->too_big = true;
    return 0;
  }
  // Grown by doubling, but never past the limit: the string's own growth
  // could reach twice the limit, and the copy then holds three times it.
  if (total > body->text.capacity())
    body->text.reserve(std::min(body->limit, std::max(total, 2 * body->text.capacity())));
  body->text.append(data, bytes);
  return bytes;
}

std::string form_part(CURL* curl, const std::string& name, const std::string& value) {
  char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  std::string part = name + "=" + (escaped ? escaped : "");
  curl_free(escaped);
  return part;
}

}  // namespace

std::string PrometheusApi::ask(const std::string& path, const std::string& form, const Deadline& deadline,
                               const SeriesSink& sink) {
  CURL* curl = connection_->curl;
  if (!curl) return "cannot start the HTTP client";
  const int left = ms_left(deadline);
  if (left == 0) return "no answer within the time limit";
  curl_easy_reset(curl);
  connection_->body.clear();
  Body body{connection_->body, options_.max_answer_bytes};
  char error[CURL_ERROR_SIZE] = "";
  const std::string url = api_url(options_.url, path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "seatwatch-usage/" SEATWATCH_VERSION);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (left > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options_.password.c_str());
  } else if (!options_.bearer_token.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, options_.bearer_token.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  if (body.too_big)
    return "the answer is larger than " + std::to_string(options_.max_answer_bytes >> 20) + " MiB";
  if (code == CURLE_OPERATION_TIMEDOUT) return "no answer within the time limit";
  if (code != CURLE_OK)
    return "cannot ask " + shown_url(url) + ": " + (error[0] ? std::string(error) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return read_answer(body.text, status, sink);
}

std::string PrometheusApi::query_range(const std::string& expr, std::int64_t start, std::int64_t end, std::int64_t step,
                                       const Deadline& deadline, const SeriesSink& sink) {
  CURL* curl = connection_->curl;
  const std::string form = form_part(curl, "query", expr) + "&start=" + std::to_string(start) +
                           "&end=" + std::to_string(end) + "&step=" + std::to_string(step);
  return ask("/api/v1/query_range", form, deadline, sink);
}
