#include "exporter/exporter_config.h"

#include <gnutls/gnutls.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/read_whole.h"
#include "rules/yaml_reader.h"

namespace {

TlsConfig read_tls(const std::string& file, const YAML::Node& node) {
  const std::string key = "tls_server_config";
  TlsConfig tls;
  std::string client_auth = "NoClientCert";
  each_key(file, node, key, "a map", [&](const std::string& name, const YAML::Node& at,
                                         const YAML::Node& value) {
    const std::string sub = joined(key, name);
    const auto version = [&](bool& flag, const char* other) {
      const std::string v = scalar(file, value, sub, "TLS12 or TLS13");
      if (v != "TLS12" && v != "TLS13")
        fail(file, value, sub, "'" + v + "' is not supported: TLS12 or TLS13");
      flag = v == other;
    };
    if (name == "cert_file") tls.cert_file = scalar(file, value, sub, "a path");
    else if (name == "key_file") tls.key_file = scalar(file, value, sub, "a path");
    else if (name == "client_ca_file") tls.client_ca_file = scalar(file, value, sub, "a path");
    else if (name == "cert") tls.cert = scalar(file, value, sub, "PEM text");
    else if (name == "key") tls.key = scalar(file, value, sub, "PEM text");
    else if (name == "client_ca") tls.client_ca = scalar(file, value, sub, "PEM text");
    else if (name == "client_auth_type") client_auth = scalar(file, value, sub, "a text");
    else if (name == "min_version") version(tls.min_tls13, "TLS13");
    else if (name == "max_version") version(tls.max_tls12, "TLS12");
    else if (name == "client_allowed_sans" || name == "cipher_suites" ||
             name == "curve_preferences" || name == "prefer_server_cipher_suites")
      fail(file, at, key, "'" + name + "' is not supported");
    else
      fail(file, at, key, "unknown key '" + name + "'");
  });
  const auto one_of = [&](const std::string& text, std::string& path, const char* name) {
    if (!text.empty() && !path.empty())
      fail(file, node, key, std::string("both ") + name + " and " + name + "_file");
    if (!path.empty() && path.front() != '/') path = folder_of(file) + "/" + path;
    return !text.empty() || !path.empty();
  };
  if (!one_of(tls.cert, tls.cert_file, "cert")) fail(file, node, key, "no cert_file");
  if (!one_of(tls.key, tls.key_file, "key")) fail(file, node, key, "no key_file");
  const bool ca = one_of(tls.client_ca, tls.client_ca_file, "client_ca");
  if (client_auth == "RequireAndVerifyClientCert") {
    if (!ca) fail(file, node, key, "RequireAndVerifyClientCert needs client_ca_file");
    tls.require_client_cert = true;
  } else if (client_auth == "NoClientCert") {
    if (ca) fail(file, node, key, "client_ca_file is used only with RequireAndVerifyClientCert");
  } else {
    fail(file, node, joined(key, "client_auth_type"),
         "'" + client_auth + "' is not supported: NoClientCert or RequireAndVerifyClientCert");
  }
  if (tls.min_tls13 && tls.max_tls12) fail(file, node, key, "min_version is above max_version");
  return tls;
}

// The headers that a web configuration may set, and the values each allows.
const std::map<std::string, std::vector<std::string>>& allowed_headers() {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"Content-Security-Policy", {}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-XSS-Protection", {}},
      {"Strict-Transport-Security", {}}};
  return allowed;
}

void read_http(const std::string& file, const YAML::Node& node, WebConfig& config) {
  const std::string key = "http_server_config";
  each_key(file, node, key, "a map", [&](const std::string& name, const YAML::Node& at,
                                         const YAML::Node& value) {
    const std::string sub = joined(key, name);
    if (name == "http2") {
      // HTTP/1.1 is all this exporter speaks; either value is honoured
      // that far.
      const std::string v = scalar(file, value, sub, "true or false");
      if (v != "true" && v != "false") fail(file, value, sub, "must be true or false");
      return;
    }
    if (name != "headers") fail(file, at, key, "unknown key '" + name + "'");
    each_key(file, value, sub, "a map of headers", [&](const std::string& header,
                                                        const YAML::Node& hat,
                                                        const YAML::Node& hvalue) {
      const auto allowed = allowed_headers().find(header);
      if (allowed == allowed_headers().end())
        fail(file, hat, sub, "header '" + header + "' may not be set");
      const std::string text = scalar(file, hvalue, joined(sub, header), "a text");
      if (text.empty()) return;  // the default stays
      for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fail(file, hvalue, joined(sub, header), "holds a control character");
      if (!allowed->second.empty()) {
        std::string lower;
        for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(allowed->second.begin(), allowed->second.end(), lower) ==
            allowed->second.end())
          fail(file, hvalue, joined(sub, header), "'" + text + "' is not allowed");
      }
      config.headers.emplace_back(header, text);
    });
  });
}

// What htpasswd -B and the other bcrypt tools write: $2y$, $2b$ or $2a$,
// a cost from 04 to 31, and 53 characters of salt and hash.
bool bcrypt_hash(const std::string& hash) {
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 || hash.find_first_of("aby", 2) != 2 ||
      hash[3] != '$' || hash[6] != '$')
    return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])) || cost < 4 || cost > 31)
    return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

void read_users(const std::string& file, const YAML::Node& node, WebConfig& config) {
  const std::string key = "basic_auth_users";
  // htpasswd -nB writes "user:$2y$...", which pasted as it stands is one
  // text, not a user and a hash.
  if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    const std::size_t colon = text.find(":$2");
    if (colon != std::string::npos && colon > 0) {
      const std::string user = text.substr(0, colon), hash = text.substr(colon + 1, 4) + "\u2026";
      fail(file, node, key,
           "'" + user + ":" + hash + "' is one text: write '" + user + ": " + hash +
               "', with a space after the colon");
    }
  }
  each_key(file, node, key, "a map of user names to bcrypt hashes",
           [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
             if (name.empty() || name.find(':') != std::string::npos)
               fail(file, at, key, "user name '" + name + "' is empty or holds ':'");
             const std::string hash = scalar(file, value, joined(key, name), "a bcrypt hash");
             if (!bcrypt_hash(hash))
               fail(file, value, joined(key, name),
                    "not a bcrypt hash ($2y$ or $2b$, as htpasswd -nB writes)");
             config.users[name] = hash;
           });
}

// Reads the PEM files named and loads them as the server will: a mistake
// is found when the file is read, never when a client connects.
bool load_tls(const std::string& path, TlsConfig& tls, std::string& error) {
  const std::string key = path + ": tls_server_config.";
  const std::pair<std::string*, const std::string*> files[] = {
      {&tls.cert, &tls.cert_file}, {&tls.key, &tls.key_file}, {&tls.client_ca, &tls.client_ca_file}};
  for (const auto& [text, file] : files) {
    if (file->empty()) continue;
    std::string why;
    if (!read_whole(*file, *text, why)) {
      error = key + (text == &tls.cert ? "cert_file" : text == &tls.key ? "key_file" : "client_ca_file") +
              ": " + why;
      return false;
    }
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
    error = key + "cert_file: GnuTLS cannot start";
    return false;
  }
  const std::unique_ptr<gnutls_certificate_credentials_st, void (*)(gnutls_certificate_credentials_t)>
      owner(credentials, gnutls_certificate_free_credentials);
  const auto datum = [](const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
  };
  const gnutls_datum_t cert = datum(tls.cert), pkey = datum(tls.key);
  int code = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &pkey, GNUTLS_X509_FMT_PEM,
                                                  nullptr, 0);
  if (code < 0) {
    error = key + "cert_file, key_file: " + gnutls_strerror(code);
    return false;
  }
  if (tls.require_client_cert) {
    const gnutls_datum_t ca = datum(tls.client_ca);
    code = gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
    if (code <= 0) {
      error = key + "client_ca_file: " + (code < 0 ? gnutls_strerror(code) : "no certificate");
      return false;
    }
  }
  return true;
}

}  // namespace


bool TlsConfig::operator==(const TlsConfig& other) const {
  return cert == other.cert && key == other.key && client_ca == other.client_ca &&
         require_client_cert == other.require_client_cert && min_tls13 == other.min_tls13 &&
         max_tls12 == other.max_tls12;
}

std::optional<WebConfig> parse_web_config(const std::string& text, const std::string& path,
                                          std::string& error) {
  return guarded(path, error, [&] {
    const YAML::Node root = load_yaml(text, path);
    WebConfig config;
    each_key(path, root, "", "a map with tls_server_config, http_server_config and basic_auth_users",
             [&](const std::string& name, const YAML::Node& at, const YAML::Node& value) {
               if (name == "tls_server_config") {
                 if (!value.IsNull()) config.tls = read_tls(path, value);
               } else if (name == "http_server_config") {
                 read_http(path, value, config);
               } else if (name == "basic_auth_users") {
                 read_users(path, value, config);
               } else if (name == "rate_limit") {
                 fail(path, at, "", "'rate_limit' is not supported: see --web.max-requests");
               } else {
                 fail(path, at, "", "unknown key '" + name + "'");
               }
             });
    return config;
  });
}

std::optional<WebConfig> load_web_config(const std::string& path, std::string& error) {
  std::string text;
  if (!read_whole(path, text, error)) return std::nullopt;
  auto config = parse_web_config(text, path, error);
  if (config && config->tls && !load_tls(path, *config->tls, error)) return std::nullopt;
  return config;
}
