#include "exporter/history_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/program.h"
#include "core/read_whole.h"
#include "core/unique_fd.h"

namespace {

using nlohmann::json;

// Bumped when the layout changes: an older file is then ignored.
constexpr int kFormat = 1;

// A query's time, or -1 for one that failed: short, so that a file for a
// few hundred servers stays small.
json points_json(const std::deque<ServerHistory::Point>& points) {
  json out = json::array();
  for (const auto& p : points) out.push_back(p.up ? std::round(p.seconds * 1e6) / 1e6 : -1.0);
  return out;
}

json server_json(const ServerHistory& s) {
  return {{"entry", s.entry},     {"host", s.host},     {"port", s.port},
          {"up", s.up},           {"queried", s.queried}, {"state", s.state},
          {"seconds", s.seconds}, {"since", s.since},   {"since_known", s.since_known},
          {"points", points_json(s.points)}};
}

// A time from the file: a whole number of seconds, not negative.
std::time_t when(const json& value) {
  const auto t = value.get<std::int64_t>();
  if (t < 0) throw std::out_of_range("a negative time");
  return static_cast<std::time_t>(t);
}

ServerHistory server_from(const json& j) {
  ServerHistory s;
  s.entry = j.at("entry").get<std::string>();
  s.host = j.at("host").get<std::string>();
  s.port = j.at("port").get<std::string>();
  s.up = j.at("up").get<bool>();
  s.queried = j.at("queried").get<bool>();
  s.state = j.at("state").get<std::string>();
  s.seconds = j.at("seconds").get<double>();
  s.since = when(j.at("since"));
  s.since_known = j.at("since_known").get<bool>();
  for (const json& p : j.at("points")) {
    const double seconds = p.get<double>();
    if (!std::isfinite(seconds)) throw std::out_of_range("a time that is no number");
    s.points.push_back({seconds < 0 ? 0 : seconds, seconds >= 0});
  }
  while (s.points.size() > kHistoryLength) s.points.pop_front();
  return s;
}

}  // namespace

bool save_history(const std::string& path, const StatusHistory& history, const std::string& config,
                  std::string& error) {
  json licences = json::object();
  for (const auto& [name, l] : history.licences()) {
    json servers = json::array();
    for (const ServerHistory& s : l.servers) servers.push_back(server_json(s));
    licences[name] = {{"checked", l.checked}, {"problem", l.problem},
                      {"served", l.served},   {"servers_up", l.servers_up}, {"servers", servers}};
  }
  json failures = json::array();
  for (const Failure& f : history.failures())
    failures.push_back({{"when", f.when}, {"licence", f.licence}, {"server", f.server},
                        {"reason", f.reason}, {"recovery", f.recovery}});
  const json file = {{"format", kFormat}, {"config", config}, {"licences", licences},
                     {"failures", failures}};
  // Text from servers may hold bytes that are not UTF-8: replaced, not thrown.
  const std::string text = file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const std::string temporary = path + ".new";
  const auto refuse = [&](const std::string& file_name) {
    error = file_name + ": cannot be written: " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  };
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return refuse(temporary);
  if (!write_all(fd.get(), text)) return refuse(temporary);
  // On disk before the rename, so that a crash leaves the old file or the
  // new one, never half of one.
  if (fsync(fd.get()) != 0) return refuse(temporary);
  fd.reset();
  if (rename(temporary.c_str(), path.c_str()) != 0) return refuse(path);
  return true;
}

bool load_history(const std::string& path, const std::string& config, StatusHistory& history,
                  std::string& why) {
  std::string text;
  if (!read_whole(path, text, why)) return false;
  const json file = json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    why = path + ": not a history file";
    return false;
  }
  try {
    if (file.at("format").get<int>() != kFormat) {
      why = path + ": written by another version";
      return false;
    }
    if (file.at("config").get<std::string>() != config) {
      why = path + ": kept for another configuration";
      return false;
    }
    std::map<std::string, LicenceHistory> licences;
    for (const auto& [name, j] : file.at("licences").items()) {
      LicenceHistory l;
      l.name = name;
      l.checked = when(j.at("checked"));
      l.problem = j.at("problem").get<std::string>();
      l.served = j.at("served").get<bool>();
      l.servers_up = j.at("servers_up").get<int>();
      for (const json& s : j.at("servers")) l.servers.push_back(server_from(s));
      licences[name] = std::move(l);
    }
    std::deque<Failure> failures;
    for (const json& f : file.at("failures"))
      failures.push_back({when(f.at("when")), f.at("licence").get<std::string>(),
                          f.at("server").get<std::string>(), f.at("reason").get<std::string>(),
                          f.at("recovery").get<bool>()});
    history.restore(std::move(licences), std::move(failures));
    return true;
  } catch (const std::exception& e) {
    why = path + ": not a history file (" + e.what() + ")";
    return false;
  }
}
