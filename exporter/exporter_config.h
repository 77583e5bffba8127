#ifndef SEATWATCH_EXPORTER_CONFIG_H_
#define SEATWATCH_EXPORTER_CONFIG_H_

// How seatwatch-exporter serves (TLS, logins, headers), in the web
// configuration format that Prometheus exporters share. The licences it
// watches are rules/licence_config.h's, which every program reads.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


struct TlsConfig {
  // PEM text, from the file or given inline.
  std::string cert, key, client_ca;
  // The files they came from, for messages; empty when inline.
  std::string cert_file, key_file, client_ca_file;
  bool require_client_cert = false;  // RequireAndVerifyClientCert
  bool min_tls13 = false;            // min_version TLS13
  bool max_tls12 = false;            // max_version TLS12

  bool operator==(const TlsConfig& other) const;
};

struct WebConfig {
  std::optional<TlsConfig> tls;
  std::map<std::string, std::string> users;  // user name to bcrypt hash
  // Headers every response carries, in place of the defaults of the same
  // name.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The web configuration in `text`, read from the file `path`, with the
// certificate and key files named but not read; or, in `error`, what is
// wrong, as "FILE:LINE: KEY: reason". Keys this exporter cannot honour are
// refused rather than ignored: each of them would loosen or tighten who
// may connect.
std::optional<WebConfig> parse_web_config(const std::string& text, const std::string& path,
                                          std::string& error);

// The same, read from the file, with the certificate, key and client CA
// read and checked as GnuTLS will load them.
std::optional<WebConfig> load_web_config(const std::string& path, std::string& error);

#endif  // SEATWATCH_EXPORTER_CONFIG_H_
