#ifndef SEATWATCH_EXPORTER_CONFIG_H_
#define SEATWATCH_EXPORTER_CONFIG_H_

// seatwatch-exporter's two configuration files: the licences it watches,
// by name, and how it serves them (TLS, logins, headers), in the web
// configuration format that Prometheus exporters share.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/report_rules.h"

struct ExporterLicence {
  std::string name;  // letters, digits, "_", "." and "-"
  std::string path;  // absolute: a relative one is taken from the file's folder
  std::optional<std::string> port;  // connect here instead of the file's port
  std::vector<std::string> expect;  // what every report must contain
  std::string format;               // the report format's name, if any
  int format_line = 0;              // where it is named, for messages
  // That format, once the rules are loaded; it keeps them alive.
  std::shared_ptr<const ReportFormat> report_format;
};

struct ExporterConfig {
  std::vector<ExporterLicence> licences;  // in the file's order
  // The formats written in the file itself, under "formats:".
  ReportRules inline_formats;

  const ExporterLicence* find(const std::string& name) const;
  std::vector<std::string> names() const;  // in the file's order
};

// The configuration in `text`, read from the file `path`; or, in `error`,
// what is wrong, as "FILE:LINE: KEY: reason".
std::optional<ExporterConfig> parse_exporter_config(const std::string& text,
                                                    const std::string& path, std::string& error);

// The same, read from the file, with each licence's format found: in the
// file's own formats, else in the rules file, which is read only when a
// licence names a format the file does not hold.
std::optional<ExporterConfig> load_exporter_config(const std::string& path, std::string& error,
                                                   const std::string& rules_file = kDefaultRulesFile);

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
