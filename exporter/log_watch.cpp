#include "exporter/log_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <ctime>

#include "exporter/log.h"
#include "rules/log_follow.h"
#include "rules/log_reading.h"

namespace {

// A pass's most of one log: the rest on the next, so that a log written
// faster than it is read is still read as far as each pass allows.
constexpr std::uint64_t kBytesPerPass = std::uint64_t{4} << 20;
constexpr auto kEvery = std::chrono::seconds(2);

// What tells one log and format from another across a reload.
std::string identity(const WatchedLicence& licence) {
  std::string id = licence.name + '\0' + licence.log + '\0' + licence.log_format + '\0' +
                   (licence.log_from_start ? "start" : "end");
  for (const ReportRule& rule : licence.log_reading->rules) id += '\0' + rule.pattern;
  return id;
}

// The same, short enough to keep in the history file.
std::string identity_hash(const WatchedLicence& licence) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(log_hash(identity(licence))));
  return hex;
}

}  // namespace

struct LogWatch::Followed {
  explicit Followed(const WatchedLicence& licence)
      : id(identity_hash(licence)),
        name(licence.name),
        log(licence.log),
        from_start(licence.log_from_start),
        only(licence.log_only()),
        format(licence.log_reading),
        follower(log, std::nullopt, from_start),
        reader(std::make_unique<LogReader>(*format, std::time(nullptr))) {
    observe();
  }

  const std::string id, name, log;
  // Held through a pass: the background's, or a scrape's.
  std::timed_mutex busy;
  const bool from_start;
  bool only;  // under the lock: a reload may give the licence a file or a tool
  const std::shared_ptr<const ReportFormat> format;
  LogFollower follower;                // whoever holds `busy`'s alone
  std::unique_ptr<LogReader> reader;   // likewise
  std::uint64_t bytes = 0, rotations = 0;
  bool up = true;      // at the last pass, for saying a change once
  std::string error;   // why not, for the page, under the lock
  // The refusals of the last hour or so, for the page: when, of which
  // feature, to whom. Kept by the pass, taken under the lock.
  using Refusal = LogSnapshot::Refusal;
  std::deque<Refusal> refused;
  std::vector<std::uint64_t> denials_seen;  // by feature, to tell a refusal
  // What the page takes of them, and of each feature refused at all.
  struct Shown {
    std::size_t index;
    std::string name;
    std::optional<std::int64_t> last;
    std::string user, reason;
  };
  std::deque<Refusal> refused_shown;
  std::vector<Shown> features_shown;

  // Watches the reader for refusals.
  void observe() {
    reader->observe([this](const LogFigures& figures, std::size_t feature, std::int64_t at, const std::string& user) {
      if (feature == LogReader::kNoFeature) return;
      if (denials_seen.size() <= feature) denials_seen.resize(feature + 1, 0);
      const std::uint64_t denials = figures.features[feature].denials;
      if (denials > denials_seen[feature]) refused.push_back({at, feature, user});
      denials_seen[feature] = denials;
      constexpr std::size_t kMostKept = 10000;
      if (refused.size() > kMostKept) refused.pop_front();
    });
  }
  // What a scrape and a save take, under the watch's lock.
  std::vector<Family> series;
  std::optional<LogSnapshot> snapshot;
};

LogWatch::LogWatch() : thread_([this] { run(); }) {}

LogWatch::~LogWatch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LogWatch::use(const LicenceConfig& config) {
  std::vector<std::shared_ptr<Followed>> kept;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const WatchedLicence& licence : config.licences) {
    if (licence.log.empty() || !licence.log_reading) continue;
    const std::string id = identity_hash(licence);
    std::shared_ptr<Followed> followed;
    for (const auto& old : followed_)
      if (old->id == id) followed = old;
    if (followed) followed->only = licence.log_only();
    kept.push_back(followed ? followed : std::make_shared<Followed>(licence));
  }
  followed_ = std::move(kept);
  ++asked_;
  wake_.notify_all();
}

void LogWatch::add_families(const std::vector<std::string>& only, std::vector<Family>& families) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& followed : followed_) {
    if (!only.empty() && std::find(only.begin(), only.end(), followed->name) == only.end()) continue;
    for (const Family& family : followed->series) {
      auto same = std::find_if(families.begin(), families.end(),
                               [&](const Family& f) { return f.name == family.name; });
      if (same == families.end())
        families.push_back(family);
      else
        same->samples.insert(same->samples.end(), family.samples.begin(), family.samples.end());
    }
  }
}

void LogWatch::pass(Followed& followed) {
  std::optional<LogSnapshot> kept;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kept_.find(followed.name);
    if (found != kept_.end() && found->second.id == followed.id) kept = std::move(found->second);
    if (found != kept_.end()) kept_.erase(found);
  }
  if (kept) {
    // Where an earlier run left it, with what it had counted by then;
    // from the start, as it began, when that state does not fit.
    auto reader = std::make_unique<LogReader>(*followed.format, std::time(nullptr));
    if (reader->resume(kept->reader)) {
      followed.reader = std::move(reader);
      followed.denials_seen.clear();
      for (const LogFeature& f : followed.reader->figures().features) followed.denials_seen.push_back(f.denials);
      followed.observe();
      followed.refused.assign(kept->refused.begin(), kept->refused.end());
      followed.follower = LogFollower(followed.log, kept->position, followed.from_start);
    }
  }
  const FollowPass done =
      followed.follower.pass([&](std::string_view lines) { followed.reader->read(lines); }, kBytesPerPass);
  followed.reader->settle();
  followed.bytes += done.bytes;
  followed.rotations += static_cast<std::uint64_t>(done.rotations);
  const std::int64_t hour_ago = static_cast<std::int64_t>(std::time(nullptr)) - 3600;
  bool refusals_changed = done.bytes > 0 || kept.has_value();
  while (!followed.refused.empty() && followed.refused.front().at < hour_ago) {
    followed.refused.pop_front();
    refusals_changed = true;
  }
  std::vector<Family> series = log_families(followed.name, followed.reader->figures());
  std::optional<LogSnapshot> snapshot;
  const std::optional<LogPosition> place = followed.follower.position();
  if (place && (done.bytes > 0 || done.rotations > 0 || !followed.snapshot))
    snapshot = LogSnapshot{followed.id, *place, followed.reader->state(),
                           {followed.refused.begin(), followed.refused.end()}};
  const std::string licence = "{" + label_pair("licence", followed.name) + "}";
  const auto gauge = [&](const char* name, const char* help, const char* type, std::uint64_t value) {
    series.push_back({name, help, type, {{licence, std::to_string(value), ""}}});
  };
  gauge("seatwatch_log_up", "Whether the licence's log could be read at the last pass.", "gauge", done.up ? 1 : 0);
  gauge("seatwatch_log_read_bytes_total", "Bytes of the licence's log read.", "counter", followed.bytes);
  gauge("seatwatch_log_rotations_total", "Times the licence's log was found rotated, truncated or replaced.",
        "counter", followed.rotations);
  gauge("seatwatch_log_position_bytes", "How far into its file the licence's log has been read.", "gauge",
        place ? place->offset : 0);
  gauge("seatwatch_log_behind_bytes", "Bytes of the licence's log written and not yet read.", "gauge", done.behind);
  // Said once when it stops being read, and once when it is again.
  if (done.up != followed.up) {
    if (done.up) log_line("info", "licence log read again", {{"licence", followed.name}});
    else log_line("warn", "licence log cannot be read", {{"licence", followed.name}, {"reason", done.error}});
    followed.up = done.up;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  followed.series = std::move(series);
  followed.error = done.up ? "" : done.error;
  // The page's copies, only when there is something new to show.
  if (refusals_changed) {
    followed.refused_shown = followed.refused;
    followed.features_shown.clear();
    const std::vector<LogFeature>& features = followed.reader->figures().features;
    for (std::size_t i = 0; i < features.size(); ++i) {
      const LogFeature& f = features[i];
      if (f.denials == 0) continue;
      followed.features_shown.push_back({i, f.version ? f.feature + " " + *f.version : f.feature, f.last_denial,
                                         f.last_denial_user, f.last_denial_reason});
    }
  }
  if (snapshot) {
    followed.snapshot = std::move(snapshot);
    ++version_;
  }
}

void LogWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const std::uint64_t asked = asked_;
    const std::vector<std::shared_ptr<Followed>> followed = followed_;
    lock.unlock();
    for (const auto& one : followed) {
      const std::lock_guard<std::timed_mutex> passing(one->busy);
      pass(*one);
    }
    lock.lock();
    wake_.wait_for(lock, kEvery, [&] { return stopping_ || asked_ != asked; });
  }
}

void LogWatch::read_now(const std::vector<std::string>& names, const Deadline& deadline) {
  std::vector<std::shared_ptr<Followed>> chosen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& followed : followed_)
      if (std::find(names.begin(), names.end(), followed->name) != names.end()) chosen.push_back(followed);
  }
  for (const auto& one : chosen) {
    if (passed(deadline)) return;
    std::unique_lock<std::timed_mutex> passing(one->busy, std::defer_lock);
    if (!deadline) passing.lock();
    else if (!passing.try_lock_until(*deadline)) return;
    pass(*one);
  }
}

std::map<std::string, LogSnapshot> LogWatch::snapshots() const {
  std::map<std::string, LogSnapshot> out;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& followed : followed_)
    if (followed->snapshot) out.emplace(followed->name, *followed->snapshot);
  return out;
}

std::uint64_t LogWatch::version() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

void LogWatch::restore(std::map<std::string, LogSnapshot> kept) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_ = std::move(kept);
    ++asked_;
  }
  wake_.notify_all();
}

std::map<std::string, LogPage> LogWatch::pages(std::time_t now) const {
  std::map<std::string, LogPage> out;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& followed : followed_) {
    LogPage& page = out[followed->name];
    page.only = followed->only;
    // A log that cannot be read always says why.
    page.up = followed->error.empty();
    page.error = followed->error;
    // The last hour's refusals, each once, to the feature they are of.
    std::map<std::size_t, std::size_t> at;  // feature's index -> its place on the page
    for (const Followed::Shown& f : followed->features_shown) {
      at[f.index] = page.features.size();
      LogPage::Denied denied;
      denied.feature = f.name;
      denied.last = f.last;
      denied.last_user = f.user;
      denied.last_reason = f.reason;
      page.features.push_back(std::move(denied));
    }
    for (const Followed::Refusal& r : followed->refused_shown) {
      const auto found = at.find(r.feature);
      if (found == at.end() || r.at < static_cast<std::int64_t>(now) - 3600 || r.at > now) continue;
      LogPage::Denied& denied = page.features[found->second];
      ++denied.hour;
      if (!r.user.empty()) ++denied.who[r.user];
    }
  }
  return out;
}
