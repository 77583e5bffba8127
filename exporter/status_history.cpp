#include "exporter/status_history.h"

#include <algorithm>
#include <iterator>
#include <utility>

std::string span_words(std::time_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 90) return std::to_string(seconds) + " s";
  if (seconds < std::time_t{90} * 60) return std::to_string(seconds / 60) + " min";
  if (seconds < std::time_t{36} * 3600) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

void StatusHistory::record(const std::string& name, const LicenceCheck& check, int seconds,
                           std::time_t now, bool keep_reports,
                           std::shared_ptr<const ReportReading> reading) {
  ++version_;
  LicenceHistory& licence = licences_[name];
  licence.name = name;
  licence.restored = false;
  if (reading != nullptr && !reading->source.empty()) {
    licence.last_report = reading;
    licence.last_report_time = now;
  }
  licence.reading = std::move(reading);
  licence.checked = now;
  const std::string problem = check.problem_text(seconds);
  if (!problem.empty() && problem != licence.problem) fail(now, name, "", problem);
  licence.problem = problem;
  licence.served = check.served();
  licence.servers_up = check.servers_up();
  std::vector<ServerHistory> servers;
  for (const ServerCheck& server : check.servers) {
    ServerHistory h;
    const auto old = std::find_if(licence.servers.begin(), licence.servers.end(),
                                  [&](const ServerHistory& s) { return s.entry == server.entry.name(); });
    if (old != licence.servers.end()) h = std::move(*old);
    h.entry = server.entry.name();
    h.host = server.command ? server.command->program : server.entry.host.value_or("");
    h.port = server.port;
    const std::string state = server.state_text();
    if (old == licence.servers.end() || state != h.state) {
      // First seen now: in this state at least since then.
      const bool seen = old != licence.servers.end();
      if (!server.up) fail(now, name, h.entry, state);
      else if (seen && !h.up)
        fail(now, name, h.entry,
             std::string("up again, after ") + (h.since_known ? "" : "at least ") +
                 span_words(now - h.since) + " not up",
             true);
      h.since = now;
      h.since_known = seen;
    }
    h.state = state;
    h.up = server.up;
    h.queried = server.queried;
    h.seconds = server.exchange.response_seconds;
    h.points.push_back({h.seconds, h.up});
    while (h.points.size() > kHistoryLength) h.points.pop_front();
    // A report that stops coming is the one wanted most: it is kept.
    if (!keep_reports) {
      h.report.clear();
      h.report_time = 0;
    } else if (!server.report.empty()) {
      h.report = server.report;
      h.report_time = now;
    }
    h.report_now = keep_reports && !server.report.empty();
    servers.push_back(std::move(h));
  }
  licence.servers = std::move(servers);
}

void StatusHistory::fail(std::time_t when, const std::string& licence, const std::string& server,
                         const std::string& reason, bool recovery) {
  failures_.push_back({when, licence, server, reason, recovery});
  while (failures_.size() > kFailuresKept) failures_.pop_front();
}

void StatusHistory::restore(std::map<std::string, LicenceHistory> licences,
                            std::deque<Failure> failures) {
  ++version_;
  licences_ = std::move(licences);
  for (auto& [name, licence] : licences_) licence.restored = true;
  failures_ = std::move(failures);
  while (failures_.size() > kFailuresKept) failures_.pop_front();
}

void StatusHistory::keep_only(const std::vector<std::string>& names) {
  ++version_;
  for (auto it = licences_.begin(); it != licences_.end();)
    it = std::find(names.begin(), names.end(), it->first) == names.end() ? licences_.erase(it)
                                                                          : std::next(it);
  failures_.erase(std::remove_if(failures_.begin(), failures_.end(),
                                 [&](const Failure& f) {
                                   return std::find(names.begin(), names.end(), f.licence) ==
                                          names.end();
                                 }),
                  failures_.end());
}

const LicenceHistory* StatusHistory::find(const std::string& name) const {
  const auto it = licences_.find(name);
  return it == licences_.end() ? nullptr : &it->second;
}
