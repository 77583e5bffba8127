#ifndef SEATWATCH_USAGE_FIGURES_H_
#define SEATWATCH_USAGE_FIGURES_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usage/prometheus_api.h"

// A period's use of each feature, from the series the exporter and
// seatwatch-metrics write: the figures a renewal is decided on.
//
// Every figure is worked out here from 5-minute values the store gives, the
// same expressions whether it evaluates them now or its recording rules did
// already, so that any store of the query API gives the same answer: no
// rate, no quantile and no calendar is left to the store, whose functions
// differ.

// The 5 minutes every value covers; periods start and end on its multiples.
constexpr std::int64_t kWindowSeconds = 300;

enum class Quantity {
  kUsedPeak,  // most seats in use in each 5 minutes
  kUsedMean,  // seats in use on average over each 5 minutes
  kIssued,  // most seats issued in each 5 minutes
  kUsable,  // most seats usable (issued less pools that ended) in each 5 minutes
  kExhausted,  // seconds of each 5 minutes with every seat in use
  kQueued,  // seconds of each 5 minutes with a request waiting
  kDenied,  // the denials count the server reports, most in each 5 minutes
  kHolders,  // seat-seconds of each user in each 5 minutes
  // From a licence server's log, live or backfilled:
  kTurnedAway,  // requests refused so far, most in each 5 minutes
  kUserTurnedAway,  // the same, by user
  kSessionBuckets,  // sessions closed so far by length, most in each 5 minutes
  kLogHeld,  // most seats held at any moment of each 5 minutes
};
constexpr int kQuantities = 12;

// Counts that only rise are asked for from this long before the period,
// for where they stood when it began: a log's series are written at
// least once a day.
constexpr std::int64_t kCountLookBack = 86400;
bool is_count(Quantity quantity);

// The name the recording rules give a quantity, and the expression they
// record under it.
struct QuantityRule {
  Quantity quantity;
  const char* record;
  const char* expr;
};
extern const QuantityRule kQuantityRules[kQuantities];

// The query that gives a quantity per site, licence, feature and version
// (and user, for holders): from the recorded series, or evaluated from the
// exported series.
std::string usage_query(Quantity quantity, bool recorded);

// Whether a quantity is of a licence server's log.
bool from_log(Quantity quantity);

// The query that tells whether the recording rules recorded a window of
// the report's quantities, or of the log's: any series is a yes. The two
// are asked apart, since rules that ran live recorded no log that was
// backfilled later, and older rules record no log at all.
std::string recorded_probe(bool log);

// The hours a mean is also given over: a mean over all 168 hours of a week
// hides a feature that is full every afternoon. Local time, the hours from
// `from` to `to` (0 to 24) of the days in `days` (bit 0 Sunday to bit 6
// Saturday, as tm_wday counts them).
struct WorkingHours {
  int from = 8, to = 18;
  unsigned days = 0x3e;  // Monday to Friday
};

// "08-18" and "mon-fri" (a day, or a range of them that may pass Sunday:
// "sun-thu"), as the options write them; nothing for text that is not.
std::optional<WorkingHours> parse_working_hours(const std::string& hours, const std::string& days);

// "08-18, Monday to Friday"
std::string working_hours_words(const WorkingHours& hours);

struct FeatureKey {
  std::string site, licence, feature, version;
  bool operator<(const FeatureKey& other) const;
};

struct TopHolder {
  std::string user;
  double seat_hours;
};

// Sessions by length from a histogram's buckets, as a histogram tells
// them: the length within a bucket as if spread evenly across it.
struct SessionLengths {
  double count = 0;
  // Past the last bound, the last bound.
  double median = 0, p90 = 0;
};

struct DailyPeak {
  std::string day;  // YYYY-MM-DD, in the local time zone
  std::optional<double> peak, issued;
};

// One feature's figures over the period; none where no value was given.
struct FeatureUsage {
  FeatureKey key;
  std::optional<double> issued_latest, issued_most;
  std::optional<double> usable_latest, usable_most;
  std::optional<double> peak, p95, mean;
  std::optional<double> working_mean;  // over the working hours alone
  double hours_exhausted = 0, hours_queued = 0;
  std::optional<double> denials;
  std::vector<TopHolder> holders;  // most seat-hours first
  std::vector<DailyPeak> days;  // in order
  // From the licence server's log, where the store has its series:
  std::optional<double> turned_away;  // requests refused
  std::vector<std::pair<std::string, double>> users_turned_away;  // most first
  double week[7 * 24] = {};  // refusals by local hour of the week, Sunday 00-01 first
  std::optional<SessionLengths> sessions;  // closed in the period
  // The most seats in use plus the users refused, in any 5 minutes, and
  // when those 5 minutes ended (where there was a refusal).
  std::optional<double> peak_demand;
  std::optional<std::int64_t> worst_end;
  bool peak_from_log = false;  // no report was read: peak, p95 and days are the log's
};

// The features whose licences have one value of a label, added up: what
// each cost centre, vendor or site used. Means of seats in use add up (the
// mean of a sum is the sum of the means); peaks do not, and are left out.
// A sum is given only where every feature of the group has the figure.
struct GroupTotal {
  std::string value;  // empty: the licences without the label
  std::size_t licences = 0, features = 0;
  std::optional<double> issued, usable;   // now, of the features that say
  std::optional<double> mean, working_mean;
  double hours_exhausted = 0, hours_queued = 0;  // feature-hours
  std::optional<double> denials, turned_away;
};

// The label's value of each licence, by site and licence.
using LicenceGroups = std::map<std::pair<std::string, std::string>, std::string>;

// The query that gives each licence's value of `label` as last seen in the
// `seconds` before the period's end: from its servers' series, or its
// log's.
std::string groups_query(const std::string& label, std::int64_t seconds);

// The totals by value, in the values' order, the licences without one last.
std::vector<GroupTotal> group_totals(const std::vector<FeatureUsage>& features, const LicenceGroups& groups);

// What a tally keeps at most, whatever the store answers: past it, the
// run stops and says how to narrow it.
constexpr std::size_t kMostFeatures = 10000;
constexpr std::size_t kMostHolders = 100000;

// Takes the values of every quantity as they come, period chunk by chunk in
// time order, and keeps only what the figures need: no more than a value
// per day and a count per seat number, whatever the period's length.
class UsageTally {
 public:
  // Values of counts at or before `from` only say where they stood.
  explicit UsageTally(const WorkingHours& hours = {}, std::int64_t from = INT64_MIN)
      : hours_(hours), from_(from) {}

  // A value that cannot be what its quantity is (negative, not a number,
  // more seats than any licence has, more seconds than a window) is left
  // out and counted.
  void add(Quantity quantity, const Labels& labels, const std::vector<StoreSample>& samples);
  std::int64_t left_out() const { return left_out_; }
  // The ends of the first and last windows a value was kept for.
  std::optional<std::int64_t> first_end() const { return first_end_; }
  std::optional<std::int64_t> last_end() const { return last_end_; }
  // A series past kMostFeatures or kMostHolders was not kept.
  bool overflowed() const { return overflowed_; }
  // Takes in what another tally of the same period took, of other
  // quantities: quantities can be asked for side by side.
  void merge(const UsageTally& other);
  // The 5 minutes with refusals in `other`, whose seats in use this tally
  // is to find: peak demand joins the two.
  void expect_demand(const UsageTally& other);
  std::vector<FeatureUsage> features() const;

 private:
  struct Tally {
    // A count of seats over the period: its most, and its value last seen.
    struct Seats {
      std::optional<double> most, latest;
      std::int64_t latest_time = 0;
      void keep(double value, std::int64_t time);
      void merge(const Seats& other);
    };
    Seats issued, usable;
    std::optional<double> peak;
    std::map<double, std::int64_t> peaks;  // 5-minute peak -> windows
    double mean_sum = 0, working_sum = 0;
    std::int64_t mean_windows = 0, working_windows = 0;
    double exhausted = 0, queued = 0;
    std::optional<double> denials, last_denied;
    std::map<std::string, double> holder_seconds;
    struct Day {
      std::optional<double> peak, issued, log_peak;
    };
    std::map<std::int64_t, Day> days;  // by the local day's start
    // A count that only rises, but for a restart: what it rose by within
    // the period.
    struct Count {
      std::optional<double> last;
      double rises = 0;
      double rise(double value, bool in_period);
    };
    Count turned_away;
    std::map<std::string, Count> user_turned_away;
    std::map<double, Count> buckets;  // by bound
    double week[7 * 24] = {};
    struct Demand {
      double denials = 0, users = 0;
      std::optional<double> seats;
    };
    std::map<std::int64_t, Demand> demand;  // 5 minutes with refusals, by their end
    std::optional<double> log_peak;
    std::map<double, std::int64_t> log_peaks;
  };
  // The start of the local day a window ending at `end` belongs to.
  std::int64_t day_of(std::int64_t end);
  // Whether the window ending at `end` lies in the working hours.
  bool working(std::int64_t end);

  std::map<FeatureKey, Tally> tallies_;
  std::size_t holders_ = 0;
  std::int64_t left_out_ = 0;
  bool overflowed_ = false;
  std::optional<std::int64_t> first_end_, last_end_;
  WorkingHours hours_;
  std::int64_t from_;
  std::int64_t day_start_ = 0, day_end_ = 0;
  // The working hours of the day last asked for: none on a day off.
  std::int64_t work_start_ = 0, work_end_ = 0;
};

// The seats a peak is weighed against: the most usable in the period,
// else the most issued.
std::optional<double> seats_weighed(const FeatureUsage& usage);

// The hours of the week with the most refusals, as "Mondays 09-11": the
// busiest hour and those beside it on that day with at least half as
// many. "" when there were none.
std::string busiest_hours(const double (&week)[7 * 24]);

// The plain words a budget meeting wants: "peak 11 of 20: 9 seats never
// used", "all seats in use for 41 h: short of seats", "turned away 37
// times by 12 users, most on Mondays 09-11: 3 more seats would have served
// the worst 5 minutes".
std::string verdict(const FeatureUsage& usage);

// A figure as the outputs write it: whole numbers bare, others to one
// decimal.
std::string figure(double value);

// When: YYYY-MM-DD (local midnight), YYYY-MM-DDTHH:MM[:SS] (local time),
// either with Z or a +HH:MM offset, or @SECONDS since the epoch.
std::optional<std::int64_t> parse_when(const std::string& text);
// A span: a whole number with s, m, h, d or w.
std::optional<std::int64_t> parse_span(const std::string& text);
// `time` as "YYYY-MM-DD HH:MM" in the local time zone.
std::string local_time(std::int64_t time);

#endif  // SEATWATCH_USAGE_FIGURES_H_
