#include "metrics.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "exchange.h"
#include "license_text.h"
#include "utf8.h"

int LicenceStatus::servers_up() const {
  int count = 0;
  for (const ServerStatus& server : servers) count += server.up ? 1 : 0;
  return count;
}

bool LicenceStatus::up() const {
  const int needed = servers.size() == 3 ? 2 : 1;
  return readable && servers_up() >= needed;
}

MetricsRun query_licences(const std::vector<std::string>& paths, const Deadline& deadline) {
  const Clock::time_point start = Clock::now();
  MetricsRun run;
  std::set<std::string> seen;
  Engine engine;
  struct Pending {
    std::size_t licence, server, exchange;
  };
  std::vector<Pending> pending;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    LicenceStatus licence;
    licence.path = path;
    const LicenceRead read = read_licence(path.c_str(), deadline);
    const bool read_ok = read.status == LicenceRead::Status::kOk && !read.text.empty();
    const Licence description =
        read_ok ? describe_licence(read.text, read.is_inline) : Licence{};
    licence.readable = read_ok && description.error == Licence::Error::kNone;
    if (licence.readable) {
      for (const ServerEntry& entry : description.entries) {
        ServerStatus server;
        server.entry = entry.name();
        server.host = entry.host.value_or("");
        server.port = entry.port.value_or("");
        server.state = "incomplete";
        if (entry.complete())
          pending.push_back({run.licences.size(), licence.servers.size(),
                             engine.add(target_for(entry, nullptr), deadline)});
        licence.servers.push_back(std::move(server));
      }
    }
    run.licences.push_back(std::move(licence));
  }
  engine.run();
  for (const Pending& p : pending) {
    const ExchangeResult& result = engine.result(p.exchange);
    ServerStatus& server = run.licences[p.licence].servers[p.server];
    server.up = result.outcome == Outcome::kEnded;
    server.state = outcome_word(result.outcome);
    server.response_seconds = result.response_seconds;
    server.report_bytes = result.bytes;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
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

void family(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

std::string licence_labels(const LicenceStatus& licence) {
  return "licence=\"" + label(licence.path) + "\"";
}

std::string server_labels(const LicenceStatus& licence, const ServerStatus& server) {
  return "{" + licence_labels(licence) + ",entry=\"" + label(server.entry) + "\",host=\"" +
         label(server.host) + "\",port=\"" + label(server.port) + "\"}";
}

}  // namespace

std::string prometheus_text(const MetricsRun& run) {
  std::string out;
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
  };
  for (const ServerFamily& f : kServerFamilies) {
    family(out, f.name, f.help);
    for (const LicenceStatus& licence : run.licences)
      for (const ServerStatus& server : licence.servers)
        out += std::string(f.name) + server_labels(licence, server) + " " + f.value(server) + "\n";
  }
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
       [](const LicenceStatus& l) { return l.servers_up(); }},
      {"seatwatch_licence_up",
       "Whether the licence is served: its single server is up, or two of its three.",
       [](const LicenceStatus& l) { return l.up() ? 1 : 0; }},
  };
  for (const LicenceFamily& f : kLicenceFamilies) {
    family(out, f.name, f.help);
    for (const LicenceStatus& licence : run.licences)
      out += std::string(f.name) + "{" + licence_labels(licence) + "} " +
             std::to_string(f.value(licence)) + "\n";
  }
  family(out, "seatwatch_run_seconds", "Seconds the whole run took.");
  out += "seatwatch_run_seconds " + number(run.seconds) + "\n";
  return out;
}

std::string json_text(const MetricsRun& run) {
  nlohmann::ordered_json licences = nlohmann::ordered_json::array();
  for (const LicenceStatus& licence : run.licences) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const ServerStatus& server : licence.servers)
      servers.push_back({{"entry", server.entry},
                         {"host", valid_utf8(server.host)},
                         {"port", valid_utf8(server.port)},
                         {"up", server.up},
                         {"state", server.state},
                         {"response_seconds", server.response_seconds},
                         {"report_bytes", server.report_bytes}});
    licences.push_back({{"path", valid_utf8(licence.path)},
                        {"readable", licence.readable},
                        {"up", licence.up()},
                        {"servers_up", licence.servers_up()},
                        {"servers_configured", licence.servers.size()},
                        {"servers", std::move(servers)}});
  }
  const nlohmann::ordered_json document = {{"seconds", run.seconds},
                                           {"licences", std::move(licences)}};
  return document.dump() + "\n";
}
