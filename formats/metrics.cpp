#include "formats/metrics.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

std::string licence_name(const std::string& argument, bool is_inline) {
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  if (is_inline) {
    sha256_ctx ctx;
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, argument.size(), reinterpret_cast<const std::uint8_t*>(argument.data()));
    sha256_digest(&ctx, sizeof digest, digest);
    name = "inline:";
    for (std::size_t i = 0; i < 6; ++i) {
      name += kHex[digest[i] >> 4];
      name += kHex[digest[i] & 0xf];
    }
    return name;
  }
  const std::string_view text(argument);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char_length(text.substr(i));
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(text[i++]);
      name += "\\x";
      name += kHex[byte >> 4];
      name += kHex[byte & 0xf];
    } else if (text[i] == '\\') {
      name += "\\\\";
      ++i;
    } else {
      name.append(text, i, n);
      i += n;
    }
  }
  return name;
}

LicenceStatus licence_status(const LicenceCheck& check, int seconds) {
  LicenceStatus licence;
  licence.name = licence_name(check.argument, check.is_inline);
  licence.readable = check.problem == LicenceProblem::kNone;
  licence.error = check.problem_text(seconds);
  licence.up = check.served();
  licence.known = check.verdict_known();
  licence.servers_up = check.servers_up();
  if (!licence.readable) return licence;
  for (const ServerCheck& server : check.servers)
    licence.servers.push_back({server.entry.name(), server.entry.host.value_or(""), server.port,
                               server.up, server.state(), server.exchange.response_seconds,
                               server.exchange.bytes, server.local_failure()});
  return licence;
}

namespace {

// A label value as the exposition format wants it: UTF-8, with backslash,
// double quote and line feed escaped.
std::string label(std::string_view value) {
  std::string out;
  for (const char c : valid_utf8(value)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string licence_labels(const LicenceStatus& licence) {
  return "licence=\"" + label(licence.name) + "\"";
}

std::string server_labels(const LicenceStatus& licence, const ServerStatus& server) {
  return "{" + licence_labels(licence) + ",entry=\"" + label(server.entry) + "\",host=\"" +
         label(server.host) + "\",port=\"" + label(server.port) + "\"}";
}

}  // namespace

std::string label_pair(const std::string& name, std::string_view value) {
  return name + "=\"" + label(value) + "\"";
}

std::vector<Family> licence_families(const MetricsRun& run) {
  std::vector<Family> families;
  struct ServerFamily {
    const char* name;
    const char* help;
    std::string (*value)(const ServerStatus&);
  };
  static const ServerFamily kServerFamilies[] = {
      {"seatwatch_server_up",
       "Whether the licence server took the status request, sent a report and closed cleanly "
       "within the time limit.",
       [](const ServerStatus& s) { return std::string(s.up ? "1" : "0"); }},
      {"seatwatch_server_response_seconds",
       "Seconds from the start of the connection to the end of the report, or to the failure.",
       [](const ServerStatus& s) { return number(s.response_seconds); }},
      {"seatwatch_server_report_bytes", "Bytes of the status report received.",
       [](const ServerStatus& s) { return std::to_string(s.report_bytes); }},
      {"seatwatch_server_report_expected",
       "0 when the report lacked a text it was expected to contain, else 1.",
       [](const ServerStatus& s) { return std::string(s.state == "unexpected_report" ? "0" : "1"); }},
  };
  for (const ServerFamily& f : kServerFamilies) {
    Family family{f.name, f.help, "gauge", {}};
    for (const LicenceStatus& licence : run.licences)
      for (const ServerStatus& server : licence.servers)
        if (!server.not_queried) family.samples.push_back({server_labels(licence, server), f.value(server)});
    families.push_back(std::move(family));
  }
  Family not_queried{"seatwatch_server_not_queried",
                     "1 when the licence server was not queried for want of descriptors or sockets "
                     "on this machine: then it has no other series.",
                     "gauge",
                     {}};
  for (const LicenceStatus& licence : run.licences)
    for (const ServerStatus& server : licence.servers)
      not_queried.samples.push_back({server_labels(licence, server), server.not_queried ? "1" : "0"});
  families.push_back(std::move(not_queried));
  struct LicenceFamily {
    const char* name;
    const char* help;
    int (*value)(const LicenceStatus&);
  };
  static const LicenceFamily kLicenceFamilies[] = {
      {"seatwatch_licence_readable",
       "Whether the licence file was read and names a server to query.",
       [](const LicenceStatus& l) { return l.readable ? 1 : 0; }},
      {"seatwatch_licence_servers_configured", "Licence servers the file names: 1 or 3.",
       [](const LicenceStatus& l) { return static_cast<int>(l.servers.size()); }},
      {"seatwatch_licence_servers_up", "Licence servers that are up.",
       [](const LicenceStatus& l) { return l.servers_up; }},
      {"seatwatch_licence_up",
       "Whether the licence is served: its single server is up, or two of its three; none when "
       "servers not queried here could change it.",
       [](const LicenceStatus& l) { return l.up ? 1 : 0; }},
  };
  for (const LicenceFamily& f : kLicenceFamilies) {
    Family family{f.name, f.help, "gauge", {}};
    const bool verdict = std::strcmp(f.name, "seatwatch_licence_up") == 0;
    for (const LicenceStatus& licence : run.licences)
      if (!verdict || licence.known)
        family.samples.push_back({"{" + licence_labels(licence) + "}", std::to_string(f.value(licence))});
    families.push_back(std::move(family));
  }
  families.push_back({"seatwatch_run_seconds", "Seconds the whole run took.", "gauge",
                      {{"", number(run.seconds)}}});
  return families;
}

std::string exposition(const std::vector<Family>& families, bool openmetrics) {
  std::string out;
  for (const Family& f : families) {
    // OpenMetrics names an info family without its "_info" suffix; the
    // text format has no info type and calls it a gauge.
    const bool info = f.type == "info";
    const std::string name =
        info && openmetrics ? f.name.substr(0, f.name.size() - std::strlen("_info")) : f.name;
    const std::string type = info && !openmetrics ? "gauge" : f.type;
    // OpenMetrics names a counter's family without the "_total" of its samples.
    const bool counter = f.type == "counter" && openmetrics;
    const std::string family = counter ? name.substr(0, name.size() - std::strlen("_total")) : name;
    out += "# HELP " + family + " " + f.help + "\n# TYPE " + family + " " + type + "\n";
    for (const Sample& sample : f.samples) out += f.name + sample.labels + " " + sample.value + "\n";
  }
  if (openmetrics) out += "# EOF\n";
  return out;
}

std::string prometheus_text(const MetricsRun& run) {
  return exposition(licence_families(run), false);
}

std::string json_text(const MetricsRun& run) {
  nlohmann::ordered_json licences = nlohmann::ordered_json::array();
  for (const LicenceStatus& licence : run.licences) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const ServerStatus& server : licence.servers)
      servers.push_back({{"entry", server.entry},
                         {"host", valid_utf8(server.host)},
                         {"port", valid_utf8(server.port)},
                         {"up", server.not_queried ? nlohmann::ordered_json() : nlohmann::ordered_json(server.up)},
                         {"state", server.state},
                         {"response_seconds", server.response_seconds},
                         {"report_bytes", server.report_bytes}});
    nlohmann::ordered_json entry = {{"path", licence.name}, {"readable", licence.readable}};
    if (!licence.readable) entry["error"] = valid_utf8(licence.error);
    entry["up"] = licence.known ? nlohmann::ordered_json(licence.up) : nlohmann::ordered_json();
    entry["servers_up"] = licence.servers_up;
    entry["servers_configured"] = licence.servers.size();
    entry["servers"] = std::move(servers);
    licences.push_back(std::move(entry));
  }
  const nlohmann::ordered_json document = {{"seconds", run.seconds},
                                           {"licences", std::move(licences)}};
  return document.dump() + "\n";
}
