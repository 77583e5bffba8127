#ifndef SEATWATCH_FEATURE_TEXT_H_
#define SEATWATCH_FEATURE_TEXT_H_

// A feature's seats and expiry in words, and the verdicts people act on:
// the same in the plugin's output and on the status page.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/report_rules.h"

// How near its end a feature is worth a warning, and then a critical one,
// in whole days left: the plugin's, the status page's and the shipped
// alerts' defaults alike, so that they agree unless a site says otherwise.
constexpr int kExpiryWarningDays = 30;
constexpr int kExpiryCriticalDays = 7;
struct ExpiryDays {
  int warning = kExpiryWarningDays;
  int critical = kExpiryCriticalDays;
};

// Whole days from `now` until `expires`: 0 on the last day, negative once
// it has passed (expired: expires <= now).
std::int64_t days_left(std::int64_t expires, std::time_t now);

// When the feature's last seats stop being usable: its expiry, or where
// its seats end apart, the latest end; nothing when some of them never end
// or no end was read.
std::optional<std::int64_t> last_expiry(const FeatureSeats& feature);

// Past its last expiry at `now`: no seat of it is left.
bool expired(const FeatureSeats& feature, std::time_t now);

enum class ExpiryLevel { kFar, kWarning, kCritical, kExpired };

// Where the feature stands: fewer than `days.warning` whole days left of
// its last seats is a warning, fewer than `days.critical` critical. Without
// an expiry, kFar.
ExpiryLevel expiry_level(const FeatureSeats& feature, std::time_t now, const ExpiryDays& days);

// The seats that end before the feature's last, earliest first, each in
// words ("3 of 15 seats end in 5 days (2027-03-01)", "... ended
// (2027-03-01)"), and a warning when fewer than `days.warning` whole days
// are left of them or they have ended, while the feature lives on: no more
// than a warning, and none once the feature has expired.
struct EndingSeats {
  std::string words;
  bool warning = false;
  bool ended = false;  // and the feature lives on
};
std::vector<EndingSeats> seats_ending(const FeatureSeats& feature, std::time_t now,
                                      const ExpiryDays& days);

// The last day the feature can be used, "2027-01-31", in the machine's time
// zone (the day before `expires` begins).
std::string last_day(std::int64_t expires);

// Of its last seats: "expires in 43 days (2027-01-31)", "expires today
// (2027-01-31)", "expired (2027-01-31)", "permanent", or nothing when no
// expiry was read.
std::string expiry_words(const FeatureSeats& feature, std::time_t now);

// The same, then the seats that end sooner: "permanent; 3 of 15 seats end
// in 5 days (2027-03-01)".
std::string expiry_details(const FeatureSeats& feature, std::time_t now);

// The seats of the feature that can be checked out at `now`: those issued
// less those of its pools that have ended; nothing when no seats issued
// were read. A report that gives no ends of its own takes them from the
// licence file's feature of the same name (and version), but only while it
// counts the seats that file issues: a server that re-read its licence has
// left the ended ones out already. Once every seat has ended, the expiry's
// verdict says all, and the seats issued are given.
// Worked out for a whole reading at once, which may hold 100,000 features.
class SeatsUsable {
 public:
  SeatsUsable(const ReportReading& reading, std::time_t now);
  std::optional<std::uint64_t> of(const FeatureSeats& feature) const;

 private:
  std::time_t now_;
  // The licence file's features with seats that ended, by name.
  std::unordered_multimap<std::string, const FeatureSeats*> ended_;
};

// "3 of 10 seats in use", "4 of 4 seats in use, 6 ended" (`usable` below
// those issued), "3 seats in use" (unlimited), "10 seats" (issued only), or
// nothing: for a place that shows the queue beside it.
std::string seats_in_use_words(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable);

// The same, and the queue: "3 of 10 seats in use, 2 queued".
std::string seats_words(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable);

// How full a feature is, in the bands the plugin's defaults, the status
// page and the shipped alerts share: at least kSeatsWarningPercent of the
// usable seats in use, every one in use, and requests waiting (whatever is
// free: those who wait cannot have it).
constexpr int kSeatsWarningPercent = 90;
enum class SeatLevel { kFree, kNearlyExhausted, kExhausted, kWaiting };
SeatLevel seat_level(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable,
                     int warning_percent);

// Where a site moves the bands of the status page.
struct Thresholds {
  ExpiryDays expiry;
  int seats_warning_percent = kSeatsWarningPercent;
};

#endif  // SEATWATCH_FEATURE_TEXT_H_
