/*
 * Turns the status history into one JSON text and back, and guards the file that holds it. A save
 * builds and measures the whole text, then asks history_file_or_none about the path, and only then
 * lets replace_file change anything. A load reads with a size limit, parses, and converts values
 * through helpers that throw; load_history catches these in one place. It gathers licences and
 * failures in local containers and hands them over in a single restore at the end, so that a bad
 * value half way leaves the caller's history as it was.
 */
#include "exporter/history_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/read_whole.h"
#include "core/replace_file.h"

namespace {

using nlohmann::json;

// Bumped when the layout changes: an older file is then ignored.
constexpr int kFormat = 1;

// A query's time, or -1 for one that failed: short, so that a file for a
// few hundred servers stays small.
json points_json(const std::deque<ServerHistory::Point>& points) {
  json out = json::array();
  // Rounded to whole microseconds: 0.00251234 becomes 2512.34, then 2512, and is kept as 0.002512.
  // The time of a failed query is not kept and comes back as 0.
  for (const auto& p : points) out.push_back(p.up ? std::round(p.seconds * 1e6) / 1e6 : -1.0);
  return out;
}

// server_from asks for these same keys with at(), which throws on a missing one: a key renamed on
// one side only makes every load with a server in it fail.
json server_json(const ServerHistory& s) {
  return {{"entry", s.entry},     {"host", s.host},     {"port", s.port},
          {"up", s.up},           {"queried", s.queried}, {"state", s.state},
          {"seconds", s.seconds}, {"since", s.since},   {"since_known", s.since_known},
          {"points", points_json(s.points)}};
}

// Every number read from the file is checked before use: a number out of
// the range of what it is read into is undefined behaviour in the
// conversion, and garbage on the page.
std::int64_t whole(const json& value, std::int64_t low, std::int64_t high) {
  // The parser keeps a number with a fraction or an exponent as floating point, so 1e3 is refused
  // here as 1.5 is.
  if (!value.is_number_integer()) throw std::out_of_range("a number that is not a whole one");
  // The parser keeps numbers from 0 up as unsigned. They are compared unsigned, since
  // 18446744073709551615 read as signed would be -1. That branch tests `high` alone, which is
  // enough while callers pass a `low` of 0 and a `high` that is not negative.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)
                                 : value.get<std::int64_t>() < low || value.get<std::int64_t>() > high)
    throw std::out_of_range("a number out of range");
  return value.get<std::int64_t>();
}

// A time from the file: a whole number of seconds, up to the year 9999.
std::time_t when(const json& value) { return static_cast<std::time_t>(whole(value, 0, 253402300799)); }

// A response time, or -1 for none: a finite number of seconds, not more
// than any time limit.
double seconds(const json& value) {
  const double s = value.get<double>();
  if (!std::isfinite(s) || s < -1 || s > 86400) throw std::out_of_range("a time out of range");
  return s;
}

ServerHistory server_from(const json& j) {
  ServerHistory s;
  s.entry = j.at("entry").get<std::string>();
  s.host = j.at("host").get<std::string>();
  s.port = j.at("port").get<std::string>();
  s.up = j.at("up").get<bool>();
  s.queried = j.at("queried").get<bool>();
  s.state = j.at("state").get<std::string>();
  s.seconds = std::max(0.0, seconds(j.at("seconds")));
  s.since = when(j.at("since"));
  s.since_known = j.at("since_known").get<bool>();
  // Each point is checked before the surplus is dropped from the front. A -1 becomes a failed
  // query of 0 s, while 0 itself is a query that succeeded.
  for (const json& p : j.at("points")) {
    const double t = seconds(p);
    s.points.push_back({t < 0 ? 0 : t, t >= 0});
  }
  while (s.points.size() > kHistoryLength) s.points.pop_front();
  return s;
}

// The file's text, at most kMaxHistoryBytes: as much as a save writes.
bool read_history(const std::string& path, std::string& text, std::string& why) {
  // One byte more than the limit is asked for, so that a file just at it can be told from a larger
  // one: 8388608 bytes pass, 8388609 do not.
  if (!read_whole(path, text, why, kMaxHistoryBytes + 1)) return false;
  if (text.size() <= kMaxHistoryBytes) return true;
  why = path + ": cannot be read: more than " + std::to_string(kMaxHistoryBytes) + " bytes";
  return false;
}

// A history file of any version: a JSON object with a whole "format".
std::optional<json> parse_history(const std::string& text) {
  // Without exceptions, bad JSON gives a discarded value. The object test has to come before the
  // key is looked up, and contains() before [], which would add a missing key.
  json file = json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object() || !file.contains("format") ||
      !file["format"].is_number_integer())
    return std::nullopt;
  return file;
}

}  // namespace

bool save_history(const std::string& path, const StatusHistory& history, const std::string& config,
                  std::string& error, const std::map<std::string, LogSnapshot>& logs) {
  // Made an object at once, so that an empty history is written as {} and not as null.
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
  json file = {{"format", kFormat}, {"config", config}, {"licences", licences}, {"failures", failures}};
  if (!logs.empty()) {
    json kept = json::object();
    for (const auto& [name, snapshot] : logs) kept[name] = log_snapshot_json(snapshot);
    file["logs"] = std::move(kept);
  }
  // Text from servers may hold bytes that are not UTF-8: replaced, not thrown.
  const std::string text = file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // The closing newline counts towards the limit, as a load reads it too.
  if (text.size() > kMaxHistoryBytes) {
    error = path + ": not kept: " + std::to_string(text.size()) + " bytes, past the " +
            std::to_string(kMaxHistoryBytes) + " a restart reads back";
    return false;
  }
  if (!history_file_or_none(path, error)) return false;
  const std::string why = replace_file(path, text, 0600);
  if (!why.empty()) error = path + ": cannot be written: " + why;
  return why.empty();
}

// The content is read last, once replaceable() and the owner check have passed: reading a FIFO
// could block, and a device need not end.
bool history_file_or_none(const std::string& path, std::string& why) {
  const auto refuse = [&](const std::string& what) {
    why = path + ": " + what + "; left as it is";
    return false;
  };
  if (const std::string what = replaceable(path); !what.empty()) return refuse(what);
  struct stat st {};
  // lstat looks at the name itself and follows no link. A missing file is a yes; another error is
  // a refusal, as refuse() returns false.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || refuse(std::strerror(errno));
  if (st.st_uid != geteuid()) return refuse("another user's file");
  std::string text;
  // A file past the size limit fails here too, so a save does not replace it.
  if (!read_history(path, text, why)) return false;
  // An empty file holds nothing to lose.
  if (!text.empty() && !parse_history(text)) return refuse("not a history file");
  return true;
}

namespace {

// The configuration's lines, by licence name: its source.
std::map<std::string, std::string> sources(const std::string& config) {
  // "cad\t/lic/cad.lic\nmesh" gives cad its path and mesh an empty source. A last line without a
  // newline runs to the end of the text, and of two lines with one name the later counts.
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < config.size();) {
    const std::size_t end = std::min(config.find('\n', at), config.size());
    const std::string line = config.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    at = end + 1;
  }
  return out;
}

}  // namespace

HistoryLoad load_history(const std::string& path, const std::string& config, StatusHistory& history,
                         std::string& why, std::map<std::string, LogSnapshot>* logs) {
  // Asked before the read, so that a link to nothing is reported as unreadable and not as a
  // missing file.
  if (const std::string what = replaceable(path); !what.empty()) {
    why = path + ": " + what;
    return HistoryLoad::kUnreadable;
  }
  std::string text;
  // read_history gives its reason only as text, so a missing file is known by the system's message
  // within it. That message has to stay part of the reason.
  if (!read_history(path, text, why))
    return why.find(std::strerror(ENOENT)) != std::string::npos ? HistoryLoad::kMissing : HistoryLoad::kUnreadable;
  const std::optional<json> parsed = parse_history(text);
  if (!parsed) {
    why = path + ": not a history file";
    return HistoryLoad::kUnusable;
  }
  const json& file = *parsed;
  try {
    // Checked before the other keys, which another format may lack or use differently.
    if (whole(file.at("format"), 0, INT32_MAX) != kFormat) {
      why = path + ": written by another version";
      return HistoryLoad::kUnusable;
    }
    const std::map<std::string, std::string> now = sources(config);
    const std::map<std::string, std::string> then = sources(file.at("config").get<std::string>());
    const auto same = [&](const std::string& name) {
      const auto a = now.find(name), b = then.find(name);
      return a != now.end() && b != then.end() && a->second == b->second;
    };
    // Every value is checked, those of licences left out too: a file with
    // one bad value is not half read.
    std::map<std::string, LicenceHistory> licences;
    for (const auto& [name, j] : file.at("licences").items()) {
      LicenceHistory l;
      l.name = name;
      l.checked = when(j.at("checked"));
      l.problem = j.at("problem").get<std::string>();
      l.served = j.at("served").get<bool>();
      l.servers_up = static_cast<int>(whole(j.at("servers_up"), 0, 3));
      for (const json& s : j.at("servers")) l.servers.push_back(server_from(s));
      if (same(name)) licences[name] = std::move(l);
    }
    std::deque<Failure> failures;
    for (const json& f : file.at("failures")) {
      Failure failure{when(f.at("when")), f.at("licence").get<std::string>(), f.at("server").get<std::string>(),
                      f.at("reason").get<std::string>(), f.at("recovery").get<bool>()};
      if (same(failure.licence)) failures.push_back(std::move(failure));
    }
    // Reached only when the licences and failures have passed. Logs are optional: without the key,
    // or with a snapshot that does not read, the load still succeeds.
    if (logs != nullptr && file.contains("logs") && file["logs"].is_object())
      for (const auto& [name, j] : file["logs"].items())
        if (same(name))
          if (auto snapshot = log_snapshot_from(j)) logs->emplace(name, std::move(*snapshot));
    history.restore(std::move(licences), std::move(failures));
    return HistoryLoad::kLoaded;
  } catch (const std::exception& e) {
    why = path + ": not a history file (" + e.what() + ")";
    return HistoryLoad::kUnusable;
  }
}

std::string set_aside_history(const std::string& path, std::string& error) {
  const std::string base = path + ".unusable-" + std::to_string(std::time(nullptr));
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    // The rename itself refuses a name in use, with no gap between a check and the move. EEXIST
    // leads to the next name, 100 in all; with another error a new name would not help.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) break;
  }
  error = path + ": cannot be set aside: " + std::strerror(errno);
  return "";
}
