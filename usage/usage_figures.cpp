/*
 * Turns the samples a metrics store holds for licence features into figures per feature and a
 * one-line verdict on each. usage_query and groups_query write what to ask the store;
 * UsageTally::add then folds each answered series into running sums, maxima and histograms under
 * site, licence, feature and version, and features() works the figures out of those. Tallies
 * filled separately are joined with merge. Refusals have to be added before the seats in use, or
 * their window ends handed over with expect_demand, because add notes the seats of a window for
 * demand only if it already knows of a refusal there. The rest reads and writes times, spans and
 * working hours in local time.
 */
#include "usage/usage_figures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <tuple>

// Indexed by the number of the Quantity, so the rows must stay in the order of the enum. Each row
// pairs the name of a recorded series with the expression that gives the same figure from raw
// samples. The two that yield seconds take the share of 30-second steps at which a condition held
// and multiply it by 300: true at 3 steps of 10 gives 90 s. Holders divide by the samples of the
// feature, not of the user, so 2 seats seen in 5 samples of 10 give 300 seat-seconds, not 600.
const QuantityRule kQuantityRules[kQuantities] = {
    {Quantity::kUsedPeak, "licence_feature:seatwatch_feature_seats_used:max5m",
     "max without (instance, job, from) (max_over_time(seatwatch_feature_seats_used{from=\"report\"}[5m]))"},
    {Quantity::kUsedMean, "licence_feature:seatwatch_feature_seats_used:avg5m",
     "max without (instance, job, from) (avg_over_time(seatwatch_feature_seats_used{from=\"report\"}[5m]))"},
    {Quantity::kIssued, "licence_feature:seatwatch_feature_seats_issued:max5m",
     "max without (instance, job, from) (max_over_time(seatwatch_feature_seats_issued{from=\"report\"}[5m]))"},
    {Quantity::kUsable, "licence_feature:seatwatch_feature_seats_usable:max5m",
     "max without (instance, job, from) (max_over_time(seatwatch_feature_seats_usable{from=\"report\"}[5m]) or "
     "max_over_time(seatwatch_feature_seats_issued{from=\"report\"}[5m]))"},
    {Quantity::kExhausted, "licence_feature:seatwatch_feature_exhausted_seconds:sum5m",
     "300 * max without (instance, job, from) (avg_over_time( (seatwatch_feature_seats_used{from=\"report\"} "
     ">= bool (seatwatch_feature_seats_usable{from=\"report\"} or seatwatch_feature_seats_issued{from=\"report\"}))"
     "[299s:30s]))"},
    {Quantity::kQueued, "licence_feature:seatwatch_feature_queued_seconds:sum5m",
     "300 * max without (instance, job, from) (avg_over_time( (seatwatch_feature_seats_queued{from=\"report\"} "
     "> bool 0)[299s:30s]))"},
    {Quantity::kDenied, "licence_feature:seatwatch_feature_seats_denied:max5m",
     "max without (instance, job, from) (max_over_time(seatwatch_feature_seats_denied{from=\"report\"}[5m]))"},
    {Quantity::kHolders, "licence_feature_user:seatwatch_feature_user_seat_seconds:sum5m",
     "max without (instance, job) (300 * sum_over_time(seatwatch_feature_user_seats[5m]) / ignoring (user, host, "
     "from) group_left count_over_time(seatwatch_feature_seats_used{from=\"report\"}[5m]))"},
    {Quantity::kTurnedAway, "licence_feature:seatwatch_feature_denials_total:max5m",
     "max without (instance, job) (max_over_time(seatwatch_feature_denials_total[5m]))"},
    {Quantity::kUserTurnedAway, "licence_feature_user:seatwatch_feature_user_denials_total:max5m",
     "max without (instance, job) (max_over_time(seatwatch_feature_user_denials_total[5m]))"},
    {Quantity::kSessionBuckets, "licence_feature_le:seatwatch_feature_session_duration_seconds_bucket:max5m",
     "max without (instance, job) (max_over_time(seatwatch_feature_session_duration_seconds_bucket[5m]))"},
    {Quantity::kLogHeld, "licence_feature:seatwatch_feature_log_seats_used:max5m",
     "max without (instance, job, of) (label_replace(max_over_time(seatwatch_feature_log_seats_used[5m]), \"of\", "
     "\"in\", \"\", \"\") or label_replace(last_over_time(seatwatch_feature_log_seats_used[1h] offset 5m), \"of\", "
     "\"before\", \"\", \"\"))"},
};

// These are running counts, of which the rise from sample to sample matters and not the value;
// add() passes them through Count::rise. kDenied is a running count too, but add() follows it with
// its own last_denied.
bool is_count(Quantity quantity) {
  return quantity == Quantity::kTurnedAway || quantity == Quantity::kUserTurnedAway ||
         quantity == Quantity::kSessionBuckets;
}

// `recorded` picks the name of the recorded series over the raw expression. The aggregation around
// it is the same either way, so add() sees the same labels from both.
std::string usage_query(Quantity quantity, bool recorded) {
  const QuantityRule& rule = kQuantityRules[static_cast<int>(quantity)];
  // Hosts and exporters are summed or merged here; a site label that the
  // scrape adds is kept.
  std::string by = "max by (site, licence, feature, version) (";
  // Seat-seconds of one user on several hosts add up, hence sum where the others take max. The
  // user label has to survive here, since add() files holders by it.
  if (quantity == Quantity::kHolders) by = "sum by (site, licence, feature, version, user) (";
  if (quantity == Quantity::kUserTurnedAway) by = "max by (site, licence, feature, version, user) (";
  // Without `le` the buckets would collapse into one, and add() reads the bound from that label.
  if (quantity == Quantity::kSessionBuckets) by = "max by (site, licence, feature, version, le) (";
  return by + (recorded ? rule.record : rule.expr) + ")";
}

// Looks back over `seconds`, so a licence whose series ended within that span is still found. The
// `or` adds licences known from their log where the first half has no series with the same labels.
std::string groups_query(const std::string& label, std::int64_t seconds) {
  const std::string range = "[" + std::to_string(seconds) + "s]";
  const std::string by = "max by (site, licence, " + label + ") (last_over_time(";
  return by + "seatwatch_licence_up{" + label + "!=\"\"}" + range + ")) or " + by + "seatwatch_log_lines_total{" +
         label + "!=\"\"}" + range + "))";
}

// Gives one total per group value, in order of value, with the features of licences that have no
// group last, as true sorts after false in the key.
std::vector<GroupTotal> group_totals(const std::vector<FeatureUsage>& features, const LicenceGroups& groups) {
  // By (no value, value): the totals, their licences, and which sums lack
  // a feature's figure: a sum of some of a group's features would pass for
  // the group's.
  struct Group {
    GroupTotal total;
    std::set<std::pair<std::string, std::string>> licences;
    // Runs parallel to both `sums` arrays below: an entry added to one must be added to the other
    // at the same place, and this size raised.
    bool lacks[6] = {};
  };
  std::map<std::pair<bool, std::string>, Group> by_value;
  for (const FeatureUsage& usage : features) {
    const auto found = groups.find({usage.key.site, usage.key.licence});
    // The flag in the key keeps licences without a group apart from a group whose value is the
    // empty string.
    Group& group = by_value[{found == groups.end(), found == groups.end() ? "" : found->second}];
    GroupTotal& total = group.total;
    total.value = found == groups.end() ? "" : found->second;
    ++total.features;
    group.licences.insert({usage.key.site, usage.key.licence});
    const std::pair<std::optional<double>*, const std::optional<double>*> sums[] = {
        {&total.issued, &usage.issued_latest}, {&total.usable, &usage.usable_latest},
        {&total.mean, &usage.mean},           {&total.working_mean, &usage.working_mean},
        {&total.denials, &usage.denials},     {&total.turned_away, &usage.turned_away}};
    for (std::size_t i = 0; i < std::size(sums); ++i) {
      // The sum goes on even when a figure is missing, and is dropped at the end: issued seats of
      // 10, unknown and 5 give no total, not 15.
      if (*sums[i].second) *sums[i].first = sums[i].first->value_or(0) + **sums[i].second;
      else group.lacks[i] = true;
    }
    total.hours_exhausted += usage.hours_exhausted;
    total.hours_queued += usage.hours_queued;
  }
  std::vector<GroupTotal> out;
  for (auto& [key, group] : by_value) {
    // A set, so a licence with several features counts once.
    group.total.licences = group.licences.size();
    // Same order as the pairs in the loop above, since lacks[i] is read by position.
    std::optional<double>* sums[] = {&group.total.issued,       &group.total.usable,  &group.total.mean,
                                     &group.total.working_mean, &group.total.denials, &group.total.turned_away};
    for (std::size_t i = 0; i < std::size(sums); ++i)
      if (group.lacks[i]) sums[i]->reset();
    out.push_back(group.total);
  }
  return out;
}

// Tells the quantities drawn from a licence's log from those the server reports; recorded_probe
// makes the same split with its `log` argument.
bool from_log(Quantity quantity) {
  return is_count(quantity) || quantity == Quantity::kLogHeld;
}

// Asks whether the recorded series exist, with one quantity standing for its kind. count() over
// nothing gives an empty answer rather than 0, so any series back means there are some.
std::string recorded_probe(bool log) {
  return std::string("count(") + kQuantityRules[static_cast<int>(log ? Quantity::kLogHeld : Quantity::kUsedPeak)].record +
         ")";
}

// Compares the same four labels that add() builds a key from; one left out would merge features
// that differ in it alone.
bool FeatureKey::operator<(const FeatureKey& other) const {
  return std::tie(site, licence, feature, version) <
         std::tie(other.site, other.licence, other.feature, other.version);
}

namespace {

// A label that is missing reads as empty, which is also how Prometheus treats the two.
std::string label(const Labels& labels, const char* name) {
  const auto it = labels.find(name);
  return it == labels.end() ? "" : it->second;
}

// The first value is taken whatever it is, so an empty result means no sample was seen and 0 means
// that 0 was.
void keep_max(std::optional<double>& kept, double value) {
  if (!kept || value > *kept) kept = value;
}

}  // namespace

// Returns the start of the local day a window ending at `end` belongs to, and sets the bounds of
// that day and of its working hours as a side effect.
std::int64_t UsageTally::day_of(std::int64_t end) {
  // A window that ends at midnight belongs to the day before: its last second is 23:59:59.
  const std::int64_t inside = end - 1;
  // Samples of the day last worked out skip the calendar calls and leave the bounds as they are.
  if (inside >= day_start_ && inside < day_end_) return day_start_;
  auto time = static_cast<std::time_t>(inside);
  std::tm tm{};
  localtime_r(&time, &tm);
  // Bit 0 is Sunday, as in tm_wday.
  const bool workday = (hours_.days >> tm.tm_wday & 1U) != 0;
  tm.tm_min = tm.tm_sec = 0;
  // mktime says when each hour begins on this day, summer time or not.
  auto at_hour = [tm](int hour) mutable {
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  };
  day_start_ = at_hour(0);
  // On a day off both bounds are 0, which no window can satisfy in working().
  work_start_ = workday ? at_hour(hours_.from) : 0;
  // Hour 24 makes mktime roll the lambda's own copy of tm over to the next day, so this must stay
  // its last call. The outer tm is untouched and still holds this day.
  work_end_ = workday ? at_hour(hours_.to) : 0;
  tm.tm_hour = 0;
  ++tm.tm_mday;
  tm.tm_isdst = -1;
  // The next midnight comes from the calendar and not from adding 86400, as a day on which the
  // clocks change has 23 or 25 hours.
  day_end_ = std::mktime(&tm);
  return day_start_;
}

bool UsageTally::working(std::int64_t end) {
  // Called for its side effect: the working bounds tested next are those of the day last asked
  // for.
  day_of(end);
  // The whole window must lie inside: with 08-18 and windows of five minutes, the first that
  // counts ends at 08:05 and the last at 18:00.
  return end - kWindowSeconds >= work_start_ && end <= work_end_;
}

// Takes hours as "08-18" and days as "mon" or "mon-fri", in lower case; anything else gives
// nothing.
std::optional<WorkingHours> parse_working_hours(const std::string& hours, const std::string& days) {
  WorkingHours out;
  const auto digits = [&hours](std::size_t at) {
    return std::isdigit(static_cast<unsigned char>(hours[at])) != 0 &&
           std::isdigit(static_cast<unsigned char>(hours[at + 1])) != 0;
  };
  // The length is tested first because digits() indexes without a check of its own.
  if (hours.size() != 5 || hours[2] != '-' || !digits(0) || !digits(3)) return std::nullopt;
  const int from = (hours[0] - '0') * 10 + (hours[1] - '0');
  const int to = (hours[3] - '0') * 10 + (hours[4] - '0');
  // 24 is allowed as the end, for midnight. A span across midnight is refused, which keeps
  // work_start_ before work_end_ within one day.
  if (to > 24 || from >= to) return std::nullopt;
  out.from = from;
  out.to = to;
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const auto day = [](const std::string& name) -> int {
    for (int d = 0; d < 7; ++d)
      if (name == kDays[d]) return d;
    return -1;
  };
  const std::size_t at = days.find('-');
  // Without a dash `at` is npos and substr takes the whole text, so a single day is both first and
  // last.
  const int first = day(days.substr(0, at));
  const int last = at == std::string::npos ? first : day(days.substr(at + 1));
  if (first < 0 || last < 0) return std::nullopt;
  out.days = 0;
  // Steps round the end of the week: "fri-mon" sets bits 5, 6, 0 and 1. The test comes after the
  // bit is set, so a single day gets its bit and the loop ends.
  for (int d = first;; d = (d + 1) % 7) {
    out.days |= 1U << d;
    if (d == last) break;
  }
  return out;
}

std::string working_hours_words(const WorkingHours& hours) {
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  char span[16];
  std::snprintf(span, sizeof span, "%02d-%02d", hours.from, hours.to);
  // Adding 7 lets the loops below ask for day -1, which is Saturday, and for day 7, which is
  // Sunday.
  const auto on = [&hours](int day) { return (hours.days >> ((day + 7) % 7) & 1U) != 0; };
  // The days as a range from the first after a day off.
  int first = 0;
  while (first < 7 && !(on(first) && !on(first - 1))) ++first;
  // No day follows a day off. As parse_working_hours sets at least one day, that means all seven
  // are on.
  if (first == 7) return std::string(span) + ", every day";
  // Ends because the day before `first` is off. Friday to Monday is found as 5 and then 1, not as
  // Sunday to Monday. Days in several runs would show just the first run, but the parser makes a
  // single one.
  int last = first;
  while (on(last + 1)) last = (last + 1) % 7;
  return std::string(span) + ", " + (first == last ? kNames[first] : std::string(kNames[first]) + " to " + kNames[last]);
}

namespace {

// The most a value of `quantity` can be: seats, seconds of a window, a
// count, seat-seconds of a window.
double most(Quantity quantity) {
  // Bounds what add() accepts, so that one absurd sample can't swamp a sum or a maximum.
  constexpr double kMostSeats = 1e7;
  switch (quantity) {
    case Quantity::kUsedPeak:
    case Quantity::kUsedMean:
    case Quantity::kIssued:
    case Quantity::kUsable:
    case Quantity::kLogHeld: return kMostSeats;
    case Quantity::kExhausted:
    case Quantity::kQueued: return kWindowSeconds * 1.01;  // a store's sums may round a little over
    case Quantity::kDenied:
    case Quantity::kTurnedAway:
    case Quantity::kUserTurnedAway:
    case Quantity::kSessionBuckets: return 1e15;
    case Quantity::kHolders: return kMostSeats * kWindowSeconds;
  }
  return 0;
}

}  // namespace

// Takes one series of one quantity. For the counts and kDenied the samples must come in order of
// time, and a feature's series must not be mixed with another of the same labels, because each
// value is measured against the one before.
void UsageTally::add(Quantity quantity, const Labels& labels, const std::vector<StoreSample>& samples) {
  const FeatureKey key{label(labels, "site"), label(labels, "licence"), label(labels, "feature"),
                       label(labels, "version")};
  auto found = tallies_.find(key);
  if (found == tallies_.end()) {
    // At the limit a new feature is dropped and the tally marked, while features already known go
    // on taking samples.
    if (tallies_.size() >= kMostFeatures) {
      overflowed_ = true;
      return;
    }
    found = tallies_.emplace(key, Tally{}).first;
  }
  Tally& tally = found->second;
  // holders_ counts pairs of feature and user across the tally, so a user of two features counts
  // twice. The pair is counted on first sight, before the loop below creates its entry.
  if (quantity == Quantity::kHolders && tally.holder_seconds.count(label(labels, "user")) == 0) {
    if (holders_ >= kMostHolders) {
      overflowed_ = true;
      return;
    }
    ++holders_;
  }
  const double highest = most(quantity);
  // Points at the feature's own count unless the quantity has one per user or per bound;
  // quantities that aren't counts never use it.
  Tally::Count* count = &tally.turned_away;
  if (quantity == Quantity::kUserTurnedAway) count = &tally.user_turned_away[label(labels, "user")];
  if (quantity == Quantity::kSessionBuckets) {
    const std::string bound = label(labels, "le");
    const double le = bound == "+Inf" ? HUGE_VAL : std::strtod(bound.c_str(), nullptr);
    // Written this way round so that a NaN bound is refused along with negative ones; as a map key
    // NaN would break the ordering.
    if (!(le >= 0)) {
      left_out_ += static_cast<std::int64_t>(samples.size());
      return;
    }
    count = &tally.buckets[le];
  }
  for (const StoreSample& sample : samples) {
    const double value = sample.value;
    // One bad sample is skipped and counted, and the rest of the series still tallied.
    if (!std::isfinite(value) || value < 0 || value > highest) {
      ++left_out_;
      continue;
    }
    // A window that ends exactly at from_ lies before the period.
    const bool in_period = sample.time > from_;
    if (is_count(quantity)) {
      const double rise = count->rise(value, in_period);
      if (rise > 0 && quantity == Quantity::kTurnedAway) {
        // One second back, so that a window ending at 10:00 counts towards the hour from 9.
        auto time = static_cast<std::time_t>(sample.time - 1);
        std::tm tm{};
        localtime_r(&time, &tm);
        // Hours since Sunday 00:00 local time: Tuesday at 14 is 2 * 24 + 14 = 62.
        tally.week[tm.tm_wday * 24 + tm.tm_hour] += rise;
        // Creates the entry for this window, which is what the seats in use are later matched
        // against.
        tally.demand[sample.time].denials += rise;
      }
      // Each user has a series of their own, so this adds one for each user refused in the window,
      // however often they tried.
      if (rise > 0 && quantity == Quantity::kUserTurnedAway) ++tally.demand[sample.time].users;
    }
    // A count's value before the period only says where it stood.
    if (!in_period && is_count(quantity)) continue;
    if (!first_end_ || sample.time < *first_end_) first_end_ = sample.time;
    if (!last_end_ || sample.time > *last_end_) last_end_ = sample.time;
    if (quantity == Quantity::kUsedPeak || quantity == Quantity::kLogHeld) {
      // Looks up without creating, so seats are kept just for windows with a refusal. Seats added
      // before the refusals are known would be missed here.
      const auto demand = tally.demand.find(sample.time);
      if (demand != tally.demand.end()) keep_max(demand->second.seats, value);
    }
    switch (quantity) {
      case Quantity::kUsedPeak: {
        keep_max(tally.peak, value);
        // A histogram of seat counts: percentile95 needs how often each was seen, and histograms
        // of two tallies can be added together.
        ++tally.peaks[value];
        keep_max(tally.days[day_of(sample.time)].peak, value);
        break;
      }
      case Quantity::kUsedMean:
        tally.mean_sum += value;
        ++tally.mean_windows;
        if (working(sample.time)) {
          tally.working_sum += value;
          ++tally.working_windows;
        }
        break;
      case Quantity::kIssued:
        tally.issued.keep(value, sample.time);
        keep_max(tally.days[day_of(sample.time)].issued, value);
        break;
      case Quantity::kUsable: tally.usable.keep(value, sample.time); break;
      case Quantity::kExhausted: tally.exhausted += value; break;
      case Quantity::kQueued: tally.queued += value; break;
      case Quantity::kDenied:
        // A count the server keeps since it started: what it rose by, and
        // after a restart, all it shows.
        if (!tally.denials) tally.denials = 0;
        // The first value only sets the mark: 5, 8, 2, 4 gives 3, then 2 after the restart, then
        // 2, so 7 in all.
        if (tally.last_denied) *tally.denials += value >= *tally.last_denied ? value - *tally.last_denied : value;
        tally.last_denied = value;
        break;
      case Quantity::kHolders: tally.holder_seconds[label(labels, "user")] += value; break;
      case Quantity::kLogHeld:
        keep_max(tally.log_peak, value);
        ++tally.log_peaks[value];
        keep_max(tally.days[day_of(sample.time)].log_peak, value);
        break;
      case Quantity::kTurnedAway:
      case Quantity::kUserTurnedAway:
      case Quantity::kSessionBuckets: break;
    }
  }
}

// With 40 before the period and then 43 and 2 within it, the rises are 3 and 2, so 5. Had there
// been no sample before, the 43 would count whole.
double UsageTally::Tally::Count::rise(double value, bool in_period) {
  double by = 0;
  // After a restart, all it shows; with nothing before, the series began
  // within the period.
  if (last) by = value >= *last ? value - *last : value;
  else by = value;
  // Set before the early return, so that a sample from before the period still serves as the mark
  // for the first one inside it.
  last = value;
  if (!in_period) return 0;
  rises += by;
  return by;
}

void UsageTally::Tally::Seats::keep(double value, std::int64_t time) {
  keep_max(most, value);
  // Goes by the time of the sample, not the order of calls; at equal times the later call wins.
  if (!latest || time >= latest_time) {
    latest = value;
    latest_time = time;
  }
}

void UsageTally::Tally::Seats::merge(const Seats& other) {
  // Taken over separately, since the latest value may be lower than the most there ever was.
  if (other.most) keep_max(most, *other.most);
  if (other.latest) keep(*other.latest, other.latest_time);
}

// Joins tallies that hold different samples: sums and window counts are added, so a sample present
// in both would count twice. Running counts are taken over whole instead, which requires each to
// have been followed in one tally.
void UsageTally::merge(const UsageTally& other) {
  left_out_ += other.left_out_;
  overflowed_ = overflowed_ || other.overflowed_;
  if (other.first_end_ && (!first_end_ || *other.first_end_ < *first_end_)) first_end_ = other.first_end_;
  if (other.last_end_ && (!last_end_ || *other.last_end_ > *last_end_)) last_end_ = other.last_end_;
  for (const auto& [key, theirs] : other.tallies_) {
    Tally& tally = tallies_[key];
    if (theirs.peak) keep_max(tally.peak, *theirs.peak);
    tally.issued.merge(theirs.issued);
    tally.usable.merge(theirs.usable);
    for (const auto& [value, count] : theirs.peaks) tally.peaks[value] += count;
    tally.mean_sum += theirs.mean_sum;
    tally.mean_windows += theirs.mean_windows;
    tally.working_sum += theirs.working_sum;
    tally.working_windows += theirs.working_windows;
    tally.exhausted += theirs.exhausted;
    tally.queued += theirs.queued;
    // A count's rises are worked out along one series: one tally has them.
    if (theirs.denials) tally.denials = theirs.denials;
    for (const auto& [user, seconds] : theirs.holder_seconds) tally.holder_seconds[user] += seconds;
    for (const auto& [start, day] : theirs.days) {
      Tally::Day& mine = tally.days[start];
      if (day.peak) keep_max(mine.peak, *day.peak);
      if (day.issued) keep_max(mine.issued, *day.issued);
      if (day.log_peak) keep_max(mine.log_peak, *day.log_peak);
    }
    // Counts too: each is worked out along one series, in one tally.
    if (theirs.turned_away.last) tally.turned_away = theirs.turned_away;
    for (const auto& [user, n] : theirs.user_turned_away) tally.user_turned_away[user] = n;
    for (const auto& [le, n] : theirs.buckets) tally.buckets[le] = n;
    // Added up and not replaced, as an hour no refusal fell in is 0 and changes nothing.
    for (int h = 0; h < 7 * 24; ++h) tally.week[h] += theirs.week[h];
    // The refusals from one tally, the seats in use from another.
    for (const auto& [end, demand] : theirs.demand) {
      Tally::Demand& mine = tally.demand[end];
      // One side may hold just the placeholder from expect_demand, with no refusals; the larger
      // value keeps the real ones whichever way round the two are merged.
      mine.denials = std::max(mine.denials, demand.denials);
      mine.users = std::max(mine.users, demand.users);
      if (demand.seats) keep_max(mine.seats, *demand.seats);
    }
    if (theirs.log_peak) keep_max(tally.log_peak, *theirs.log_peak);
    for (const auto& [value, count] : theirs.log_peaks) tally.log_peaks[value] += count;
  }
}

// Readies this tally to note the seats in use at the windows where `other` saw refusals. Call it
// once `other` has its refusals and before the used seats are added here; merge then brings the
// two halves together.
void UsageTally::expect_demand(const UsageTally& other) {
  for (const auto& [key, theirs] : other.tallies_) {
    // Skipped first, because looking the key up in tallies_ would create an empty feature.
    if (theirs.demand.empty()) continue;
    std::map<std::int64_t, Tally::Demand>& mine = tallies_[key].demand;
    // emplace leaves an entry that is already there as it is.
    for (const auto& [end, demand] : theirs.demand) mine.emplace(end, Tally::Demand{});
  }
}

namespace {

// The nearest rank: a seat count that was seen, never one between two.
std::optional<double> percentile95(const std::map<double, std::int64_t>& peaks) {
  std::int64_t windows = 0;
  for (const auto& [value, count] : peaks) windows += count;
  // Rounded up: of 30 windows the rank is 29, so the answer is the second highest peak, and of 10
  // it is 10, the highest.
  const auto rank = static_cast<std::int64_t>(std::ceil(0.95 * static_cast<double>(windows)));
  std::int64_t seen = 0;
  for (const auto& [value, count] : peaks) {
    seen += count;
    if (seen >= rank) return value;
  }
  // Reached when there are no windows at all.
  return std::nullopt;
}

// The length under which a share `q` of the sessions fell, from buckets
// by bound (the counts each bound's bucket rose by, cumulative).
double session_quantile(const std::vector<std::pair<double, double>>& buckets, double q) {
  // Needs at least one bucket, in order of bound, with the widest last as its count stands for all
  // sessions.
  const double rank = q * buckets.back().second;
  double below = 0, lower = 0;
  for (const auto& [bound, cumulative] : buckets) {
    // With 4 sessions up to 60 s and 10 up to 300 s, the median has rank 5: it falls in the second
    // bucket, 1 of 6 sessions in, so 60 + 240 / 6 = 100 s. The second test keeps an empty bucket
    // from causing a division by zero.
    if (cumulative >= rank && cumulative > below) {
      // The last bucket has no upper end to interpolate towards, so the highest finite bound is
      // given, which is a lower limit.
      if (std::isinf(bound)) return lower;
      return lower + (bound - lower) * (rank - below) / (cumulative - below);
    }
    if (!std::isinf(bound)) lower = bound;
    // The rise of each bucket is worked out on its own, so a wider one may show less than a
    // narrower one; `below` must not go down.
    below = std::max(below, cumulative);
  }
  return lower;
}

}  // namespace

// Works out the figures without changing the tally. Figures with no samples behind them stay empty
// instead of reading 0.
std::vector<FeatureUsage> UsageTally::features() const {
  std::vector<FeatureUsage> out;
  for (const auto& [key, tally] : tallies_) {
    FeatureUsage usage;
    usage.key = key;
    usage.issued_latest = tally.issued.latest;
    usage.issued_most = tally.issued.most;
    usage.usable_latest = tally.usable.latest;
    usage.usable_most = tally.usable.most;
    usage.peak = tally.peak;
    usage.p95 = percentile95(tally.peaks);
    // A licence watched only through its log: its seats held stand in.
    usage.peak_from_log = !tally.peak && tally.log_peak;
    if (usage.peak_from_log) {
      usage.peak = tally.log_peak;
      usage.p95 = percentile95(tally.log_peaks);
    }
    if (tally.mean_windows) usage.mean = tally.mean_sum / static_cast<double>(tally.mean_windows);
    if (tally.working_windows)
      usage.working_mean = tally.working_sum / static_cast<double>(tally.working_windows);
    usage.hours_exhausted = tally.exhausted / 3600;
    usage.hours_queued = tally.queued / 3600;
    usage.denials = tally.denials;
    // A holder of under 1 % of the seat-hours says nothing of who uses the
    // feature: left out.
    double total = 0;
    for (const auto& [user, seconds] : tally.holder_seconds) total += seconds;
    // Of 1000 seat-seconds, a holder of 10 is kept and one of 9 is not.
    for (const auto& [user, seconds] : tally.holder_seconds)
      if (seconds > 0 && seconds * 100 >= total) usage.holders.push_back({user, seconds / 3600});
    std::stable_sort(usage.holders.begin(), usage.holders.end(),
                     [](const TopHolder& a, const TopHolder& b) { return a.seat_hours > b.seat_hours; });
    for (const auto& [start, day] : tally.days) {
      // The same source as the peak of the whole period, so that reported seats and seats from the
      // log aren't mixed within one feature.
      const std::optional<double> peak = usage.peak_from_log ? day.log_peak : day.peak;
      // local_time begins with the date, which is its first ten characters.
      if (peak || day.issued) usage.days.push_back({local_time(start).substr(0, 10), peak, day.issued});
    }
    // `last` is set by any valid sample, so a count that was seen but never rose gives 0, and one
    // never seen gives nothing.
    if (tally.turned_away.last) usage.turned_away = tally.turned_away.rises;
    for (const auto& [user, n] : tally.user_turned_away)
      if (n.rises > 0) usage.users_turned_away.emplace_back(user, n.rises);
    std::stable_sort(usage.users_turned_away.begin(), usage.users_turned_away.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::copy(std::begin(tally.week), std::end(tally.week), std::begin(usage.week));
    if (!tally.buckets.empty()) {
      std::vector<std::pair<double, double>> buckets;
      for (const auto& [bound, n] : tally.buckets) buckets.emplace_back(bound, n.rises);
      SessionLengths lengths;
      lengths.count = buckets.back().second;
      // With no sessions in the period there is a count of 0 and no lengths.
      if (lengths.count > 0) {
        lengths.median = session_quantile(buckets, 0.5);
        lengths.p90 = session_quantile(buckets, 0.9);
      }
      usage.sessions = lengths;
    }
    // The seats in use and the users refused in the same 5 minutes: what
    // the site would have used, had it had the seats.
    double worst = 0;
    for (const auto& [end, demand] : tally.demand) {
      // Passes over placeholders from expect_demand that no refusal was merged into.
      if (demand.denials <= 0 && demand.users <= 0) continue;
      // Seats in use plus one for each user refused: 20 in use and 3 users refused asked for 23. A
      // refusal without a known user counts as one.
      const double asked = demand.seats.value_or(0) + std::max(demand.users, 1.0);
      // Strictly more, so the earliest of equally bad windows is kept.
      if (asked > worst) {
        worst = asked;
        usage.worst_end = end;
      }
    }
    usage.peak_demand = usage.peak;
    // Raises the demand above the plain peak where refusals call for it, and never lowers it.
    if (usage.worst_end) keep_max(usage.peak_demand, worst);
    out.push_back(std::move(usage));
  }
  return out;
}

std::string figure(double value) {
  char text[64];
  // Sums of doubles may miss a whole number by a hair: 2.9999999999 is written as 3, while 12.34
  // becomes 12.3.
  if (std::fabs(value - std::round(value)) < 1e-9 && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The most usable seats in the period, or the most issued where usable ones were not recorded.
std::optional<double> seats_weighed(const FeatureUsage& usage) {
  return usage.usable_most ? usage.usable_most : usage.issued_most;
}

// Seats that ended are no spare: the peak is weighed against those usable.
std::string busiest_hours(const double (&week)[7 * 24]) {
  static const char* const kDays[] = {"Sundays", "Mondays", "Tuesdays", "Wednesdays", "Thursdays", "Fridays",
                                      "Saturdays"};
  // The first of equal hours wins, counting from Sunday 00:00.
  const int top = static_cast<int>(std::max_element(std::begin(week), std::end(week)) - std::begin(week));
  if (!(week[top] > 0)) return "";
  // The hours beside it that day with at least half as many.
  const int day = top / 24;
  const int hour = top % 24;
  // Widens within the same day, never across midnight. With 4, 8 and 3 refusals in the hours from
  // 9, 10 and 11, hour 9 joins and 11 does not, which is written 09-11 as the end is exclusive.
  int first = hour;
  int last = hour;
  while (first > 0 && week[day * 24 + first - 1] * 2 >= week[top]) --first;
  while (last < 23 && week[day * 24 + last + 1] * 2 >= week[top]) ++last;
  char text[48];
  std::snprintf(text, sizeof text, "%s %02d-%02d", kDays[day], first, last + 1);
  return text;
}

// The cases run from the strongest evidence to the weakest: refusals first, then hours with all
// seats in use, then the peak against the seats there were. The first that applies is the answer.
std::string verdict(const FeatureUsage& usage) {
  if (usage.turned_away && *usage.turned_away > 0) {
    const double times = *usage.turned_away;
    std::string out = "turned away " + figure(times) + (times == 1 ? " time" : " times");
    const std::size_t users = usage.users_turned_away.size();
    if (users > 0) out += " by " + std::to_string(users) + (users == 1 ? " user" : " users");
    if (const std::string hours = busiest_hours(usage.week); !hours.empty()) out += ", most on " + hours;
    const std::optional<double> seats = seats_weighed(usage);
    const double asked = usage.peak_demand.value_or(0);
    if (!seats || *seats <= 0) return out + ": the worst 5 minutes asked for " + figure(asked) + " seats";
    // Seats were there for the worst window, so the refusals are not put down to their number.
    if (asked <= *seats)
      return out + ": the worst 5 minutes asked for " + figure(asked) + " of " + figure(*seats) +
             " seats, so not for want of seats";
    // 23 asked for of 20 gives 3 more seats.
    const double more = asked - *seats;
    return out + ": " + figure(more) + (more == 1 ? " more seat" : " more seats") +
           " would have served the worst 5 minutes";
  }
  if (!usage.peak) return "no seats in use were recorded in the period";
  const std::string peak = figure(*usage.peak);
  const std::optional<double> seats = seats_weighed(usage);
  if (!seats || *seats <= 0) return "peak " + peak + "; seats issued not known";
  const std::string issued = figure(*seats);
  // Rounded to the nearest hour, so half an hour already reads as 1 h and is called short of
  // seats.
  const long hours = std::lround(usage.hours_exhausted);
  if (hours >= 1) return "all seats in use for " + std::to_string(hours) + " h: short of seats";
  if (*usage.peak < *seats) {
    const double spare = *seats - *usage.peak;
    return "peak " + peak + " of " + issued + ": " + figure(spare) + (spare == 1 ? " seat" : " seats") +
           " never used";
  }
  if (usage.hours_exhausted > 0) return "peak " + peak + " of " + issued + ", all in use for under an hour";
  return "peak " + peak + " of " + issued;
}

namespace {

bool digits(const std::string& text, std::size_t at, std::size_t count) {
  // A text that is too short is simply no match, so callers may ask about places past its end.
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Only after digits() said they are.
int number(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

// Takes "@" and seconds since the epoch, or a date that may carry a time, seconds and then "Z" or
// an offset such as "+02:00". Without an offset the time is local.
std::optional<std::int64_t> parse_when(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    // Eleven digits at most, which stoll can always hold.
    if (text.size() < 2 || text.size() > 12 || !digits(text, 1, text.size() - 1)) return std::nullopt;
    return std::stoll(text.substr(1));
  }
  if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = number(text, 0, 4) - 1900;
  tm.tm_mon = number(text, 5, 2) - 1;
  tm.tm_mday = number(text, 8, 2);
  std::size_t at = 10;
  if (at < text.size()) {
    if (text[at] != 'T' || !digits(text, at + 1, 2) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2))
      return std::nullopt;
    tm.tm_hour = number(text, at + 1, 2);
    tm.tm_min = number(text, at + 4, 2);
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2)) return std::nullopt;
      tm.tm_sec = number(text, at + 1, 2);
      at += 3;
    }
  }
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  // Kept because timegm and mktime rewrite tm into a valid date; the comparison at the end needs
  // what was typed.
  const std::tm asked = tm;
  std::optional<std::int64_t> offset;  // east of UTC, in seconds
  if (at < text.size()) {
    if (text.substr(at) == "Z") offset = 0;
    else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && digits(text, at + 1, 2) &&
             text[at + 3] == ':' && digits(text, at + 4, 2))
      offset = (text[at] == '-' ? -1 : 1) * (number(text, at + 1, 2) * 3600 + number(text, at + 4, 2) * 60);
    else
      return std::nullopt;
  }
  std::time_t time;
  if (offset) {
    // Reads the fields as if they were UTC, then takes the offset off: 12:00+02:00 becomes 10:00
    // UTC.
    time = timegm(&tm);
    if (time == -1) return std::nullopt;
    time -= *offset;
  } else {
    // Lets mktime find out whether summer time applies on that date.
    tm.tm_isdst = -1;
    time = std::mktime(&tm);
    if (time == -1) return std::nullopt;
  }
  // 2026-02-30 is not a day: mktime would make it 2 March.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return std::nullopt;
  return static_cast<std::int64_t>(time);
}

// A whole number and one unit letter: "90m" is 5400 seconds. The length limit of seven digits
// keeps both stoll and the product in weeks far from overflow, and a span of zero is refused.
std::optional<std::int64_t> parse_span(const std::string& text) {
  if (text.size() < 2 || text.size() > 8 || !digits(text, 0, text.size() - 1)) return std::nullopt;
  const std::int64_t count = std::stoll(text.substr(0, text.size() - 1));
  static const std::map<char, std::int64_t> kUnits = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  const auto unit = kUnits.find(text.back());
  if (unit == kUnits.end() || count <= 0) return std::nullopt;
  return count * unit->second;
}

// Date first and of fixed width, which features() relies on when it cuts out the day.
std::string local_time(std::int64_t time) {
  auto t = static_cast<std::time_t>(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}
