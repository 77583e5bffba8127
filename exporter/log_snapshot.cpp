/*
 * Turns a log snapshot into JSON and back. The two directions share key names and the order of
 * values inside the short arrays, so a change to one needs the same change in the other. Reading
 * goes through small helpers that throw on a value of the wrong kind; log_snapshot_from catches
 * that, and the library's own exceptions, and returns nothing, so a half-filled snapshot never
 * gets out. Features are read first, because open sessions and refusals refer to them by index.
 */
#include "exporter/log_snapshot.h"

#include <cstdint>

using nlohmann::json;

namespace {

// Both arms are json because the conditional needs one common type; null stands for no time, and
// time_or_none reads it back so.
json optional_time(const std::optional<std::int64_t>& at) { return at ? json(*at) : json(nullptr); }

// The file is ours, but a disk or an editor may have changed it: each
// value is read as what it must be, or the snapshot is none.
struct Bad {};

std::uint64_t count(const json& j) {
  if (!j.is_number_unsigned()) throw Bad{};
  return j.get<std::uint64_t>();
}

std::int64_t number(const json& j) {
  if (!j.is_number_integer()) throw Bad{};
  return j.get<std::int64_t>();
}

// Only an explicit null means none. A missing key never gets here: the caller's at() throws first.
std::optional<std::int64_t> time_or_none(const json& j) {
  if (j.is_null()) return std::nullopt;
  return number(j);
}

std::string text(const json& j) {
  if (!j.is_string()) throw Bad{};
  return j.get<std::string>();
}

}  // namespace

json log_snapshot_json(const LogSnapshot& s) {
  const LogFigures& f = s.reader.figures;
  // The order of this array matters: a feature's place in it is the index that `open` and
  // `refused` use.
  json features = json::array();
  for (const LogFeature& x : f.features) {
    json buckets = json::array();
    for (const std::uint64_t b : x.buckets) buckets.push_back(b);
    // A list made up only of pairs that begin with a string becomes a JSON object, so each pair
    // here is a key and its value.
    features.push_back({{"feature", x.feature},
                        {"version", x.version ? json(*x.version) : json(nullptr)},
                        {"checkouts", x.checkouts},
                        {"checkins", x.checkins},
                        {"denials", x.denials},
                        {"queued", x.queued},
                        {"held", x.held},
                        {"buckets", buckets},
                        {"longer", x.longer},
                        {"sessions", x.sessions},
                        {"session_seconds", x.session_seconds},
                        {"user_denials", x.user_denials},
                        {"last_denial", optional_time(x.last_denial)},
                        {"last_denial_user", x.last_denial_user},
                        {"last_denial_reason", x.last_denial_reason}});
  }
  // An open session holds its feature's index and not the name, which the reader takes back from
  // the feature list.
  json open = json::array();
  for (const LogReaderState::Open& o : s.reader.open)
    open.push_back({{"feature", o.feature},
                    {"version", o.session.version},
                    {"user", o.session.user},
                    {"host", o.session.host},
                    {"seats", o.session.seats},
                    {"start", optional_time(o.session.start)},
                    {"handle", o.handle}});
  const json counts = {{"starts", f.starts},
                       {"lines_read", f.lines_read},
                       {"lines_unparsed", f.lines_unparsed},
                       {"lines_cut", f.lines_cut},
                       {"untimed", f.untimed},
                       {"checkins_unmatched", f.checkins_unmatched},
                       {"times_unparsed", f.times_unparsed},
                       {"values_unparsed", f.values_unparsed},
                       {"series_dropped", f.series_dropped},
                       {"sessions_forgotten", f.sessions_forgotten}};
  json refused = json::array();
  // Three plain values make an array, read back by place: time, feature index, user.
  for (const LogSnapshot::Refusal& r : s.refused) refused.push_back({r.at, r.feature, r.user});
  return {{"id", s.id},
          {"position", {s.position.device, s.position.inode, s.position.offset, s.position.hash}},
          {"features", features},
          {"counts", counts},
          {"last_event", optional_time(f.last_event)},
          {"rule_lines", f.rule_lines},
          {"open", open},
          {"day", s.reader.day ? json(*s.reader.day) : json(nullptr)},
          {"year_written", s.reader.year_written},
          {"last_seconds", s.reader.last_seconds},
          {"refused", refused}};
}

// Returns a snapshot only when each step succeeds. Keys fetched with at() are required, so one
// newly added that way turns away files written before it; `refused` shows how to make a key
// optional, with contains().
std::optional<LogSnapshot> log_snapshot_from(const json& j) {
  try {
    if (!j.is_object()) throw Bad{};
    LogSnapshot s;
    s.id = text(j.at("id"));
    const json& at = j.at("position");
    // The size is checked before indexing because operator[] on a const json array does no bounds
    // check.
    if (!at.is_array() || at.size() != 4) throw Bad{};
    s.position = {count(at[0]), count(at[1]), count(at[2]), count(at[3])};
    LogFigures& f = s.reader.figures;
    for (const json& x : j.at("features")) {
      LogFeature feature;
      feature.feature = text(x.at("feature"));
      // Null leaves the version unset, which stays distinct from an empty text.
      if (!x.at("version").is_null()) feature.version = text(x.at("version"));
      feature.checkouts = count(x.at("checkouts"));
      feature.checkins = count(x.at("checkins"));
      feature.denials = count(x.at("denials"));
      feature.queued = count(x.at("queued"));
      feature.held = count(x.at("held"));
      const json& buckets = x.at("buckets");
      // The number of buckets must match exactly: with any other number the counts could not be
      // matched to their buckets, so the whole snapshot is refused.
      if (!buckets.is_array() || buckets.size() != kSessionBucketCount) throw Bad{};
      for (std::size_t b = 0; b < kSessionBucketCount; ++b) feature.buckets[b] = count(buckets[b]);
      feature.longer = count(x.at("longer"));
      feature.sessions = count(x.at("sessions"));
      feature.session_seconds = number(x.at("session_seconds"));
      // An object keyed by user name; a single count of the wrong kind refuses the snapshot.
      for (const auto& [user, n] : x.at("user_denials").items()) feature.user_denials[user] = count(n);
      feature.last_denial = time_or_none(x.at("last_denial"));
      feature.last_denial_user = text(x.at("last_denial_user"));
      feature.last_denial_reason = text(x.at("last_denial_reason"));
      f.features.push_back(std::move(feature));
    }
    const json& c = j.at("counts");
    f.starts = count(c.at("starts"));
    f.lines_read = count(c.at("lines_read"));
    f.lines_unparsed = count(c.at("lines_unparsed"));
    f.lines_cut = count(c.at("lines_cut"));
    f.untimed = count(c.at("untimed"));
    f.checkins_unmatched = count(c.at("checkins_unmatched"));
    f.times_unparsed = count(c.at("times_unparsed"));
    f.values_unparsed = count(c.at("values_unparsed"));
    f.series_dropped = count(c.at("series_dropped"));
    f.sessions_forgotten = count(c.at("sessions_forgotten"));
    f.last_event = time_or_none(j.at("last_event"));
    for (const json& n : j.at("rule_lines")) f.rule_lines.push_back(count(n));
    for (const json& o : j.at("open")) {
      LogReaderState::Open open;
      open.feature = static_cast<std::size_t>(count(o.at("feature")));
      // Checked before the index is used just below, and possible only once the features are all
      // read: with two of them, 0 and 1 pass and 2 is refused.
      if (open.feature >= f.features.size()) throw Bad{};
      open.session.feature = f.features[open.feature].feature;
      open.session.version = text(o.at("version"));
      open.session.user = text(o.at("user"));
      open.session.host = text(o.at("host"));
      open.session.seats = count(o.at("seats"));
      open.session.start = time_or_none(o.at("start"));
      open.handle = text(o.at("handle"));
      s.reader.open.push_back(std::move(open));
    }
    // A null day leaves the reader's day unset; otherwise it must be exactly three integers.
    if (!j.at("day").is_null()) {
      const json& day = j.at("day");
      if (!day.is_array() || day.size() != 3) throw Bad{};
      s.reader.day = std::array<int, 3>{static_cast<int>(number(day[0])), static_cast<int>(number(day[1])),
                                        static_cast<int>(number(day[2]))};
    }
    if (!j.at("year_written").is_boolean()) throw Bad{};
    s.reader.year_written = j.at("year_written").get<bool>();
    s.reader.last_seconds = static_cast<int>(number(j.at("last_seconds")));
    // Only the page's: a file kept without them still goes on counting.
    if (j.contains("refused"))
      for (const json& r : j.at("refused")) {
        // The list may be absent, but one that is present must be well formed: a single bad entry
        // refuses the whole snapshot, counts included.
        if (!r.is_array() || r.size() != 3) throw Bad{};
        const auto feature = static_cast<std::size_t>(count(r[1]));
        // The same bound as for open sessions, so that each refusal points at a feature in this
        // snapshot.
        if (feature >= f.features.size()) throw Bad{};
        s.refused.push_back({number(r[0]), feature, text(r[2])});
      }
    return s;
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    // Comes from the library itself, for instance when at() finds no such key or is called on
    // something that is not an object.
    return std::nullopt;
  }
}
