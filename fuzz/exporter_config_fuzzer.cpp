// Any text as either of seatwatch-exporter's configuration files, the
// licences and the web configuration: never a crash, and a file refused
// says where and why; one accepted holds only what the rules allow.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "rules/licence_config.h"
#include "exporter/exporter_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// "FILE:LINE: " and a reason.
void check_refusal(const std::string& file, const std::string& error) {
  const std::string where = file + ":";
  check(error.compare(0, where.size(), where) == 0);
  const std::size_t colon = error.find(": ", where.size());
  check(colon != std::string::npos && colon > where.size() && colon + 2 < error.size());
  for (std::size_t i = where.size(); i < colon; ++i) check(error[i] >= '0' && error[i] <= '9');
}

void check_web(const std::string& text) {
  std::string error;
  const std::string file = "/etc/seatwatch/web.yml";
  const auto config = parse_web_config(text, file, error);
  if (!config) {
    check_refusal(file, error);
    return;
  }
  if (config->tls) {
    const TlsConfig& tls = *config->tls;
    check(tls.cert.empty() != tls.cert_file.empty() && tls.key.empty() != tls.key_file.empty());
    for (const std::string* path : {&tls.cert_file, &tls.key_file, &tls.client_ca_file})
      check(path->empty() || path->front() == '/');
    check(tls.require_client_cert == !(tls.client_ca.empty() && tls.client_ca_file.empty()));
    check(!(tls.min_tls13 && tls.max_tls12));
  }
  for (const auto& [user, hash] : config->users) {
    check(!user.empty() && user.find(':') == std::string::npos);
    check(hash.size() == 60 && hash.compare(0, 2, "$2") == 0);
  }
  static const std::set<std::string> kHeaders = {"Content-Security-Policy", "X-Frame-Options",
                                                 "X-Content-Type-Options", "X-XSS-Protection",
                                                 "Strict-Transport-Security"};
  for (const auto& [name, value] : config->headers) {
    check(kHeaders.count(name) == 1 && !value.empty());
    for (const char c : value) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_web(text);
  std::string error;
  const auto config = parse_licence_config(text, "/etc/seatwatch/exporter.yml", error);
  if (!config) {
    check_refusal("/etc/seatwatch/exporter.yml", error);
    return 0;
  }
  std::set<std::string> names;
  for (const WatchedLicence& licence : config->licences) {
    check(!licence.name.empty() && names.insert(licence.name).second);
    for (const char c : licence.name)
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '_' || c == '.' || c == '-');
    for (const std::string& expected : licence.expect) check(!expected.empty());
    // A licence is a file or a command, never both; a command has a
    // program, a format to read it, and limits in range.
    // Its own labels are Prometheus's kind, none the programs give.
    for (const auto& [name, value] : licence.labels) {
      check(!name.empty() && name.compare(0, 2, "__") != 0 && !value.empty());
      check(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                std::string::npos &&
            (name[0] < '0' || name[0] > '9'));
      check(name != "licence" && name != "feature" && name != "instance" && name != "job");
    }
    check(licence.interval == 0 || (licence.interval >= 1 && licence.interval <= 86400 && licence.min_interval == 0));
    // Or seen through its log alone, with nothing of a file or a tool.
    if (licence.log_only()) {
      check(!licence.log.empty() && licence.log.front() == '/' && !licence.log_format.empty());
      check(!licence.port && licence.format.empty() && licence.expect.empty() && licence.interval == 0);
      continue;
    }
    if (!licence.command) {
      check(!licence.path.empty() && licence.path.front() == '/');
      check(licence.timeout == 0 && licence.min_interval == 0);
      continue;
    }
    check(licence.path.empty() && !licence.port && !licence.format.empty());
    check(!licence.command->argv.empty() && !licence.command->argv.front().empty());
    for (const std::string& arg : licence.command->argv) check(arg.find('\0') == std::string::npos);
    check(licence.timeout >= 0 && licence.timeout <= 3600 && licence.min_interval >= 0 &&
          licence.min_interval <= 86400);
    for (const auto& [name, value] : licence.command->env)
      check(!name.empty() && name.find('=') == std::string::npos && value.find('\0') == std::string::npos);
  }
  return 0;
}
