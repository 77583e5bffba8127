/*
 * Turns a feature's seat counts and pool end dates into short phrases and severity levels, all
 * measured against a `now` that the caller passes in. The expiry verdicts start from last_expiry
 * and compare it with now before any days are counted, because days_left gives 0 both during the
 * last day and at the very second of expiry. Pools that end sooner are worded separately by
 * seats_ending. SeatsUsable is built once for a reading and then asked feature by feature; its
 * result fits the `usable` parameter of the seat functions.
 */
#include "formats/feature_text.h"

namespace {
constexpr std::int64_t kDay = 86400;
}

std::int64_t days_left(std::int64_t expires, std::time_t now) {
  const std::int64_t left = expires - static_cast<std::int64_t>(now);
  // Rounds down on both sides of zero, where plain division would round towards zero: 86399
  // seconds left give 0, one second past gives -1, and so do 86400 seconds past.
  return left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
}

std::optional<std::int64_t> last_expiry(const FeatureSeats& feature) {
  // Without pools the feature's own expiry stands for all its seats. With pools that field is
  // ignored, and a last pool without an end makes the result empty, which callers read as "does
  // not run out".
  if (feature.pools.empty()) return feature.expires;
  // Pools come earliest first, the permanent last.
  return feature.pools.back().ends;
}

bool expired(const FeatureSeats& feature, std::time_t now) {
  const auto last = last_expiry(feature);
  return last && *last <= now;
}

ExpiryLevel expiry_level(const FeatureSeats& feature, std::time_t now, const ExpiryDays& days) {
  const auto last = last_expiry(feature);
  if (!last) return ExpiryLevel::kFar;
  if (*last <= now) return ExpiryLevel::kExpired;
  const std::int64_t left = days_left(*last, now);
  // The critical band is tested first because it lies inside the warning band: with the defaults,
  // 6 days left satisfy both tests, while exactly 7 are a warning and exactly 30 are far.
  if (left < days.critical) return ExpiryLevel::kCritical;
  return left < days.warning ? ExpiryLevel::kWarning : ExpiryLevel::kFar;
}

std::string last_day(std::int64_t expires) {
  // `expires` is the first second that is no longer covered, so one second less falls on the last
  // usable day: an expiry at local midnight starting February 1 gives January 31.
  const auto day = static_cast<std::time_t>(expires - 1);
  std::tm tm{};
  char text[32];
  if (localtime_r(&day, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d", &tm) == 0)
    return "?";
  return text;
}

namespace {

// "ended (DAY)", "ends today (DAY)", "end in 5 days (DAY)": `one` for a
// subject in the singular.
std::string end_words(std::int64_t ends, std::time_t now, bool one, const char* past, const char* verb) {
  const std::string day = " (" + last_day(ends) + ")";
  // Has to come before the day count: at ends == now days_left is 0, which would otherwise read as
  // "today".
  if (ends <= now) return past + day;
  const std::int64_t days = days_left(ends, now);
  const std::string said = std::string(verb) + (one ? "s" : "");
  if (days == 0) return said + " today" + day;
  return said + " in " + std::to_string(days) + (days == 1 ? " day" : " days") + day;
}

}  // namespace

std::vector<EndingSeats> seats_ending(const FeatureSeats& feature, std::time_t now,
                                      const ExpiryDays& days) {
  std::vector<EndingSeats> out;
  const auto last = last_expiry(feature);
  const auto& issued = feature.count(Field::kIssued);
  // Once the last have ended, the feature's own verdict says all.
  const bool gone = last && *last <= now;
  for (const FeatureSeats::Pool& pool : feature.pools) {
    // Pools that end together with the last one are left to the feature's own verdict. When the
    // last never ends, `last` is empty and each pool with an end is listed.
    if (!pool.ends || (last && *pool.ends >= *last)) continue;
    const std::string seats = std::to_string(pool.seats) +
                              (issued ? " of " + std::to_string(*issued) : "") + " seats ";
    const bool one = pool.seats == 1;
    // Fields in order: words, warning, ended. The words are built even when the feature is gone;
    // just the two flags are held back then.
    out.push_back({seats + end_words(*pool.ends, now, one, "ended", "end"),
                   !gone && (*pool.ends <= now || days_left(*pool.ends, now) < days.warning),
                   !gone && *pool.ends <= now});
  }
  return out;
}

std::string expiry_words(const FeatureSeats& feature, std::time_t now) {
  const auto last = last_expiry(feature);
  std::string words;
  if (last)
    words = end_words(*last, now, true, "expired", "expire");
  else if (feature.permanent)
    words = "permanent";
  return words;
}

std::string expiry_details(const FeatureSeats& feature, std::time_t now) {
  std::string words = expiry_words(feature, now);
  // The default day limits affect the warning flag alone, which is not read here, so they have no
  // influence on the text.
  for (const EndingSeats& ending : seats_ending(feature, now, ExpiryDays{}))
    words += (words.empty() ? "" : "; ") + ending.words;
  return words;
}

namespace {

// Seats of the feature's pools that have ended, while others remain.
std::uint64_t seats_ended(const FeatureSeats& feature, std::time_t now) {
  // Zero for a feature that has expired as a whole, so that SeatsUsable::of goes on giving the
  // full number issued instead of 0.
  if (expired(feature, now)) return 0;
  std::uint64_t seats = 0;
  for (const FeatureSeats::Pool& pool : feature.pools)
    if (pool.ends && *pool.ends <= now) seats += pool.seats;
  return seats;
}

}  // namespace

// Keeps pointers into reading.features, so the reading must outlive this object and its vector
// must not be changed meanwhile. Indexing just the licence features with ended seats keeps each
// lookup in of() to the few entries of one name.
SeatsUsable::SeatsUsable(const ReportReading& reading, std::time_t now) : now_(now) {
  for (const FeatureSeats& f : reading.features)
    if (f.from_licence && seats_ended(f, now) > 0) ended_.emplace(f.feature, &f);
}

std::optional<std::uint64_t> SeatsUsable::of(const FeatureSeats& feature) const {
  const auto& issued = feature.count(Field::kIssued);
  if (!issued) return std::nullopt;
  std::uint64_t ended = seats_ended(feature, now_);
  // A reported feature without pools borrows the ended seats of a licence feature with the same
  // name. The first entry with an equal issued count and no conflicting version is taken; a
  // version missing on either side counts as a match.
  if (!feature.from_licence && feature.pools.empty()) {
    const auto [first, last] = ended_.equal_range(feature.feature);
    for (auto it = first; it != last; ++it) {
      const FeatureSeats& f = *it->second;
      if (f.count(Field::kIssued) == issued && (!f.version || !feature.version || *f.version == *feature.version)) {
        ended = seats_ended(f, now_);
        break;
      }
    }
  }
  // The counts are unsigned, so the comparison stops the difference from wrapping: 10 issued with
  // 6 ended give 4, and 6 issued with 6 ended give 0.
  return *issued > ended ? *issued - ended : 0;
}

std::string seats_in_use_words(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable) {
  const auto& used = feature.count(Field::kUsed);
  const auto& issued = feature.count(Field::kIssued);
  std::string text;
  // With 4 used, 10 issued and 4 usable this gives "4 of 4 seats in use, 6 ended". When usable
  // equals issued, the plainer form below applies.
  if (used && issued && usable && *usable < *issued)
    text = std::to_string(*used) + " of " + std::to_string(*usable) + " seats in use, " +
           std::to_string(*issued - *usable) + " ended";
  else if (used)
    text = std::to_string(*used) + (issued ? " of " + std::to_string(*issued) : "") + " seats in use";
  else if (issued)
    text = std::to_string(*issued) + " seats";
  return text;
}

std::string seats_words(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable) {
  std::string text = seats_in_use_words(feature, usable);
  if (const auto& queued = feature.count(Field::kQueued))
    text += (text.empty() ? "" : ", ") + std::to_string(*queued) + " queued";
  return text;
}

SeatLevel seat_level(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable,
                     int warning_percent) {
  const auto& used = feature.count(Field::kUsed);
  const auto& queued = feature.count(Field::kQueued);
  // A queue outranks the other levels and is tested before the missing counts, so it is reported
  // even when used or usable is unknown.
  if (queued && *queued > 0) return SeatLevel::kWaiting;
  if (!used || !usable) return SeatLevel::kFree;
  if (*used >= *usable) return SeatLevel::kExhausted;
  // Both sides are multiplied instead of dividing, so nothing is lost to rounding: at 90 percent
  // of 10 usable seats, 9 used compare as 900 >= 900 and reach the band, 8 do not.
  return *used * 100 >= static_cast<std::uint64_t>(warning_percent) * *usable ? SeatLevel::kNearlyExhausted
                                                                             : SeatLevel::kFree;
}
