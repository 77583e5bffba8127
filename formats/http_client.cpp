/*
 * Performs HTTP requests through one reused libcurl easy handle, and prepares the addresses and
 * secrets that go with them. ask() resets the handle, sets its options afresh and runs the
 * transfer, during which libcurl passes the received bytes to keep(), which appends them to the
 * client's buffer up to the byte limit. A failed request comes back as text with status 0. Handle
 * and buffer are shared by successive requests, so a client serves one request at a time, and
 * body() has to be used before the next one.
 */
#include "formats/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "core/read_whole.h"

namespace {

// Owns a parsed URL.
struct ParsedUrl {
  // Null when the allocation or the parsing failed; callers test this before they edit the URL.
  // Copying is disabled because two owners would free the same handle.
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
    // A part the URL does not have is reported by libcurl as an error and becomes an empty string
    // here.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "";
    std::string out = text;
    curl_free(text);
    return out;
  }
};

// What keep() needs during one transfer. `text` refers to the client's own buffer, so the bytes
// land there directly.
struct Body {
  std::string& text;
  std::size_t limit;
  bool too_big = false;
};

// The write callback for libcurl: any return value other than the bytes offered aborts the
// transfer, so 0 stops an answer that is too large, and too_big tells ask() why. An answer of
// exactly the limit is accepted. On growth with a limit of 32 MiB, a capacity of 20 MiB and 21 MiB
// needed, the doubled 40 MiB is cut to 32.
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

// The limit in words: "32 MiB", "64 KiB".
std::string in_bytes(std::size_t limit) {
  // A unit is used just where it divides evenly: 1.5 MiB is shown as "1536 KiB", and 1000 as "1000
  // bytes".
  if (limit >= (std::size_t{1} << 20) && limit % (std::size_t{1} << 20) == 0)
    return std::to_string(limit >> 20) + " MiB";
  if (limit >= 1024 && limit % 1024 == 0) return std::to_string(limit >> 10) + " KiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

HttpClient::HttpClient(HttpOptions options, std::string agent)
    : options_(std::move(options)), agent_(std::move(agent)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::string HttpClient::escaped(const std::string& value) const {
  char* text = curl_easy_escape(static_cast<CURL*>(curl_), value.data(), static_cast<int>(value.size()));
  std::string out = text != nullptr ? text : "";
  curl_free(text);
  return out;
}

HttpAnswer HttpClient::ask(const std::string& url, const std::string* form, const Deadline& deadline,
                           const std::vector<std::string>& headers) {
  auto* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return {"cannot start the HTTP client", 0};
  const int left = ms_left(deadline);
  // Must be caught here, since a timeout of 0 means no timeout to libcurl. A negative value passes
  // and leaves the transfer without one.
  if (left == 0) return {"no answer within the time limit", 0};
  // Clears the options of the previous request, such as its form, headers and login, but keeps
  // live connections for reuse.
  curl_easy_reset(curl);
  body_.clear();
  Body kept{body_, options_.max_answer_bytes};
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (form != nullptr) {
    // libcurl does not copy the form, so it must stay unchanged until the transfer ends. The
    // explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
  if (left > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.cert_file.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, options_.cert_file.c_str());
  if (!options_.key_file.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, options_.key_file.c_str());
  // A user name wins over a bearer token when both are set.
  if (!options_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options_.password.c_str());
  } else if (!options_.bearer_token.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, options_.bearer_token.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  // The header list is also used by reference, so it can be freed after the transfer but not
  // before.
  curl_slist_free_all(list);
  // Tested before the result code, because the abort from keep() would otherwise surface as a
  // general write error.
  if (kept.too_big) return {"the answer is larger than " + in_bytes(options_.max_answer_bytes), 0};
  if (code == CURLE_OPERATION_TIMEDOUT) return {"no answer within the time limit", 0};
  if (code != CURLE_OK)
    return {"cannot ask " + shown_url(url) + ": " + (error[0] != '\0' ? std::string(error) : curl_easy_strerror(code)),
            0};
  // Any status counts as an answer, 404 and 500 included. Redirects are not followed, as that is
  // libcurl's default, so a 302 reaches the caller as it is.
  HttpAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

bool read_secret(const std::string& path, std::string& secret, std::string& error) {
  if (!read_whole(path, secret, error)) return false;
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // Also reached when the file held nothing but line ends. Other whitespace, including trailing
  // spaces, stays part of the secret.
  if (secret.empty()) error = path + ": empty";
  return !secret.empty();
}

std::string api_url(const std::string& base, const std::string& path) {
  ParsedUrl url(base);
  if (url.url == nullptr) return base + path;
  std::string joined = url.get(CURLUPART_PATH);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  curl_url_set(url.url, CURLUPART_PATH, (joined + path).c_str(), 0);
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
