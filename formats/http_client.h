#ifndef SEATWATCH_HTTP_CLIENT_H_
#define SEATWATCH_HTTP_CLIENT_H_

// Asking an HTTP server the programs read from (a store's query API, the
// exporter): by libcurl, with its TLS, logins and limits, within a
// deadline, the answer bounded in bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"

struct HttpOptions {
  std::string user;  // basic authentication when not empty
  std::string password;
  std::string bearer_token;  // else this, when not empty
  std::string ca_file;       // certificates an https server's may chain to; empty: the system's
  std::string cert_file, key_file;  // a client certificate, for servers that ask for one
  // An answer is read whole: past this it is refused, so that a server
  // (or anything posing as one) cannot fill the memory.
  std::size_t max_answer_bytes = std::size_t{32} << 20;
};

// An answer: `error` empty when one came, of any status.
struct HttpAnswer {
  std::string error;
  long status = 0;
};

// One connection, kept from one request to the next.
class HttpClient {
 public:
  // `agent`: the User-Agent, "program/version".
  HttpClient(HttpOptions options, std::string agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, or POST `form` (already escaped) when it is not null, by
  // `deadline`, with `headers` ("Name: value") added; the body is body()'s
  // until the next request.
  HttpAnswer ask(const std::string& url, const std::string* form, const Deadline& deadline,
                 const std::vector<std::string>& headers = {});
  const std::string& body() const { return body_; }
  // `value` escaped for a query or a form.
  std::string escaped(const std::string& value) const;

 private:
  HttpOptions options_;
  std::string agent_;
  void* curl_;
  // Kept from one answer to the next: growing a buffer of megabytes for
  // each leaves the memory fragmented.
  std::string body_;
};

// A secret (a password, a token) from its file, without the line feed an
// editor leaves; false, with `error` set, when it cannot be read or is
// empty. From a file, so that it is not in the process list.
bool read_secret(const std::string& path, std::string& secret, std::string& error);

// The URL asked for `path` (/api/v1/query): joined to the base URL's own
// path, whose query stays after it.
std::string api_url(const std::string& base, const std::string& path);
// A URL as output and messages show it: without credentials, query or
// fragment, whose values may be secrets.
std::string shown_url(const std::string& url);

#endif  // SEATWATCH_HTTP_CLIENT_H_
