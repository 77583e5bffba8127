/*
 * Writes a licence check as one line of JSON and rebuilds a check from such text. check_json puts
 * in either the problem's words or the server verdicts with an optional reading, and
 * parse_check_json takes the same keys back. feature_json and feature_from do this for one feature
 * and must change together. An unset optional is written as no key at all, so a missing key reads
 * back as unset. What the readers refuse they throw, and parse_check_json turns that into its
 * error text.
 */
#include "formats/check_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The seat counts by the names the reading's fields have.
constexpr const char* kCountNames[kSeatCounts] = {"issued", "used", "queued", "reserved", "denied", "free"};

// get<std::uint64_t>() would take -1 as 2^64 - 1.
std::uint64_t count_of(const json& value) {
  // The parser marks a number unsigned only when it is written without sign, fraction or exponent
  // and fits 64 bits, so -1, 1.0 and 18446744073709551616 all end here.
  if (!value.is_number_unsigned()) throw std::invalid_argument("a count that is not a whole number of 0 or more");
  return value.get<std::uint64_t>();
}

json feature_json(const FeatureSeats& f) {
  json out = {{"feature", f.feature}, {"from_licence", f.from_licence}, {"permanent", f.permanent}};
  if (f.version) out["version"] = *f.version;
  // kCountNames and seats share the index i, here and in feature_from, so the names must stay in
  // the order of seats. A count of 0 is written; only an unset one is left out.
  for (int i = 0; i < kSeatCounts; ++i)
    if (f.seats[i]) out[kCountNames[i]] = *f.seats[i];
  if (f.expires) out["expires"] = *f.expires;
  for (const FeatureSeats::Pool& pool : f.pools) {
    json p = {{"seats", pool.seats}};
    if (pool.ends) p["ends"] = *pool.ends;
    // The first push_back turns the null that out["pools"] creates into an array, so a feature
    // without pools gets no "pools" key.
    out["pools"].push_back(std::move(p));
  }
  return out;
}

// Throws on a missing required key or a wrong type, so it has to be called inside
// parse_check_json's try block.
FeatureSeats feature_from(const json& in) {
  FeatureSeats f;
  f.feature = in.at("feature").get<std::string>();
  f.from_licence = in.at("from_licence").get<bool>();
  f.permanent = in.at("permanent").get<bool>();
  // The [] of a const json must not be given an absent key, hence contains() before each optional
  // one.
  if (in.contains("version")) f.version = in["version"].get<std::string>();
  for (int i = 0; i < kSeatCounts; ++i)
    if (in.contains(kCountNames[i])) f.seats[i] = count_of(in[kCountNames[i]]);
  if (in.contains("expires")) f.expires = in["expires"].get<std::int64_t>();
  if (in.contains("pools"))
    for (const json& p : in["pools"]) {
      FeatureSeats::Pool pool;
      pool.seats = count_of(p.at("seats"));
      if (p.contains("ends")) pool.ends = p["ends"].get<std::int64_t>();
      f.pools.push_back(pool);
    }
  return f;
}

}  // namespace

std::string check_json(const LicenceCheck& check, int seconds, const ReportReading* reading,
                       const std::string& format, double age_seconds) {
  // Rounded to thousandths: 2.34567 becomes 2346 / 1000 = 2.346.
  json out = {{"age_seconds", std::round(age_seconds * 1000) / 1000}};
  if (check.problem != LicenceProblem::kNone) {
    out["problem"] = check.problem_text(seconds);
  } else {
    out["command"] = check.is_command();
    // Set even before the first server, because the reader's at("servers") throws when the key is
    // absent.
    out["servers"] = json::array();
    for (const ServerVerdict& v : server_verdicts(check))
      out["servers"].push_back({{"name", v.name},
                                {"where", v.where},
                                {"state", v.state_text},
                                {"up", v.up},
                                {"local_failure", v.local_failure},
                                {"response_seconds", v.response_seconds},
                                {"bytes", v.bytes},
                                {"report", v.report}});
  }
  if (reading != nullptr && check.problem == LicenceProblem::kNone) {
    json r = {{"format", format}, {"cut_short", reading->cut_short}, {"unmatched", reading->unmatched},
              {"features", json::array()}};
    if (reading->parsed) r["parsed"] = *reading->parsed;
    for (const FeatureSeats& f : reading->features) r["features"].push_back(feature_json(f));
    out["reading"] = std::move(r);
  }
  // Bytes that are not UTF-8 (a report's) are replaced, not refused.
  return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<HandedCheck> parse_check_json(std::string_view text, std::string& error) {
  // With false as its last argument parse does not throw; bad text gives a discarded value, tested
  // next.
  const json in = json::parse(text, nullptr, false);
  if (in.is_discarded() || !in.is_object()) {
    error = "not JSON";
    return std::nullopt;
  }
  try {
    HandedCheck check;
    check.age_seconds = in.at("age_seconds").get<double>();
    if (in.contains("problem")) {
      check.problem = in["problem"].get<std::string>();
      // An empty problem means "no problem" in HandedCheck, so accepting it would pass off a check
      // without servers as a usable one.
      if (check.problem.empty()) throw std::invalid_argument("an empty problem");
      return check;
    }
    check.command = in.at("command").get<bool>();
    for (const json& s : in.at("servers")) {
      ServerVerdict v;
      v.name = s.at("name").get<std::string>();
      // It goes into the performance data's labels as it is.
      if (v.name != "SERVER" && v.name != "SERVER1" && v.name != "SERVER2" && v.name != "SERVER3" &&
          v.name != "COMMAND")
        throw std::invalid_argument("a server named other than SERVER, SERVER1 to SERVER3 or COMMAND");
      v.where = s.at("where").get<std::string>();
      v.state_text = s.at("state").get<std::string>();
      v.up = s.at("up").get<bool>();
      v.local_failure = s.at("local_failure").get<bool>();
      v.response_seconds = s.at("response_seconds").get<double>();
      v.bytes = count_of(s.at("bytes"));
      v.report = s.at("report").get<std::string>();
      check.servers.push_back(std::move(v));
    }
    // One server, or three: the verdicts count on it.
    if (check.servers.size() != 1 && check.servers.size() != 3)
      throw std::invalid_argument(std::to_string(check.servers.size()) + " servers");
    if (in.contains("reading")) {
      const json& r = in["reading"];
      ReportReading reading;
      check.format = r.at("format").get<std::string>();
      reading.cut_short = r.at("cut_short").get<bool>();
      reading.unmatched = r.at("unmatched").get<std::string>();
      if (r.contains("parsed")) reading.parsed = r["parsed"].get<bool>();
      for (const json& f : r.at("features")) reading.features.push_back(feature_from(f));
      // Stored only once all features have been read; a throw before this drops the whole check,
      // not just its reading.
      check.reading = std::move(reading);
    }
    return check;
  } catch (const std::exception& e) {
    error = std::string("not a licence check: ") + e.what();
    return std::nullopt;
  }
}
