/*
 * Turns local dates into instants, and instants into UTC offsets, from the bytes of a TZif zone
 * file. Loading checks the name, reads the file and hands its bytes to parsing, which fills a
 * sorted table of transitions, each with its offset, and takes a yearly rule from the footer for
 * the time past the table. The offset lookup uses the table first and the rule after it.
 * Conversion from local time tries the offsets that lookup gives around the date and keeps one
 * that holds at the instant it leads to.
 */
#include "rules/time_zone.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/read_whole.h"

namespace {

constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, so a leap day comes last and the month lengths before it follow
  // one formula; January and February belong to the year before.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t of_era = year - era * 400;
  const std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  // 146097 days make 400 years, and 719468 is the day count from 0000-03-01 to the epoch.
  // 1970-01-01 gives era 4 and day 135080 of it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + of_cycle - 719468;
}

// The inverse of days_from_civil, kept to the year. Since its years start in March, month indexes
// 10 and 11 are January and February of the next calendar year, hence the final 1.
int year_of(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t of_era = days - era * 146097;
  const std::int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * of_year + 2) / 153;
  return static_cast<int>(year_of_era + era * 400 + (month_index >= 10 ? 1 : 0));
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

std::int64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  // Sign-extended from its width.
  const int shift = 64 - 8 * bytes;
  // The value's top bit is moved to bit 63, so the signed shift back copies it down: the four
  // bytes FF FF F1 F0 give -3600.
  return static_cast<std::int64_t>(value << shift) >> shift;
}

// A POSIX TZ string's pieces, consumed from the front of `text`.
bool skip_name(const char*& p) {
  // The quoted form may hold digits and signs: in "<+03>-3" the name ends at '>', leaving "-3" for
  // read_time.
  if (*p == '<') {
    const char* end = std::strchr(p, '>');
    if (end == nullptr) return false;
    p = end + 1;
    return true;
  }
  const char* start = p;
  while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
  return p - start >= 3;
}

// [+-]hh[:mm[:ss]], in seconds.
bool read_time(const char*& p, std::int32_t& seconds) {
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  std::int32_t total = 0;
  // Minutes and seconds are optional, and the sign covers the whole sum: "-5:30" is -(18000 +
  // 1800) = -19800. At most three digits a part keeps the total well within 32 bits.
  for (int part = 0; part < 3; ++part) {
    int value = 0, digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 3) value = value * 10 + (*p++ - '0'), ++digits;
    if (digits == 0) return false;
    total += value * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    if (*p != ':' || part == 2) break;
    ++p;
  }
  seconds = sign * total;
  return true;
}

}  // namespace

std::optional<TimeZone> TimeZone::load(const std::string& name, std::string& error,
                                       const std::string& folder) {
  // A default zone has no transitions and no rule, so offset_at falls through to a first offset of
  // 0; no file is read.
  if (name == "UTC") return TimeZone{};
  // A name, never a path: no way out of the folder.
  bool valid = !name.empty() && name.front() != '/' && name.find("..") == std::string::npos;
  for (const char c : name)
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/_+-", c) != nullptr);
  if (!valid) {
    error = "'" + name + "' is not a time zone's name (UTC, or one like Europe/Berlin)";
    return std::nullopt;
  }
  std::string text, why;
  if (!read_whole(folder + "/" + name, text, why)) {
    error = "no time zone '" + name + "' in " + folder;
    return std::nullopt;
  }
  auto zone = parse(text);
  if (!zone) error = folder + "/" + name + " is not a time zone file";
  return zone;
}

std::optional<TimeZone> TimeZone::parse(const std::string& text) {
  TimeZone zone;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const auto bad = [] { return std::nullopt; };
  // The header, the 32-bit data that old readers use, then (version 2 and
  // later) the header again and the 64-bit data, and the rule for later.
  if (text.size() < 44 || text.compare(0, 4, "TZif") != 0 || data[4] < '2') return bad();
  // Counts past these are no zone's: refused before they size anything.
  const auto counts = [&](std::size_t at, std::size_t* c) {
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      const std::int64_t n = big_endian(data + at + 20 + std::size_t{4} * static_cast<std::size_t>(i), 4);
      ok = ok && n >= 0 && n <= 100000;
      c[i] = static_cast<std::size_t>(ok ? n : 0);
    }
    return ok;
  };
  std::size_t c[6];  // utc/local, std/wall, leap seconds, transitions, types, abbreviation bytes
  if (!counts(0, c)) return bad();
  // In the 32-bit block a transition takes 5 bytes (a 4-byte time and a 1-byte type), a type 6 and
  // a leap second 8. This must be worked out before the second header's counts overwrite c.
  const std::size_t first = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  // The size test comes first, so that the second header is there before its bytes are read.
  if (text.size() < first + 44 || text.compare(first, 4, "TZif") != 0 || !counts(first, c)) return bad();
  const std::size_t transitions = c[3], types = c[4];
  const std::size_t body = first + 44;
  // Times are 8 bytes here, so a transition takes 9 and a leap second 12.
  const std::size_t length = transitions * 9 + types * 6 + c[5] + c[2] * 12 + c[1] + c[0];
  // A transition names its type in one byte, so more than 256 could not be reached; at least one
  // is needed for the first offset.
  if (types < 1 || types > 256 || text.size() < body + length) return bad();
  std::vector<std::int32_t> type_offsets;
  for (std::size_t t = 0; t < types; ++t)
    type_offsets.push_back(static_cast<std::int32_t>(big_endian(data + body + transitions * 9 + t * 6, 4)));
  zone.first_offset_ = type_offsets[0];
  for (std::size_t i = 0; i < transitions; ++i) {
    // The type bytes follow all the 8-byte times, in the same order.
    const unsigned type = data[body + transitions * 8 + i];
    if (type >= type_offsets.size()) return bad();
    zone.transitions_.push_back(big_endian(data + body + i * 8, 8));
    zone.offsets_.push_back(type_offsets[type]);
  }
  // offset_at searches this table by halves, which needs it ascending.
  if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end())) return bad();
  const std::size_t footer = body + length;
  if (footer < text.size() && data[footer] == '\n') {
    const std::size_t end = text.find('\n', footer + 1);
    // A footer that does not parse does not refuse the zone: rule_ stays false, the last
    // transition's offset then holds on, and whatever parse_rule had half filled in is not
    // consulted.
    if (end != std::string::npos) zone.rule_ = zone.parse_rule(text.substr(footer + 1, end - footer - 1));
  }
  return zone;
}

bool TimeZone::parse_rule(const std::string& text) {
  const char* p = text.c_str();
  std::int32_t west = 0;
  if (!skip_name(p) || !read_time(p, west)) return false;
  // POSIX counts offsets west of Greenwich as positive, the reverse of this class: "CET-1" gives
  // west = -3600 and a standard offset of 3600.
  standard_ = -west;
  if (*p == '\0') return true;
  if (!skip_name(p)) return false;
  // Summer time is an hour ahead unless the string gives its own offset.
  daylight_ = standard_ + 3600;
  if (*p != ',' && *p != '\0') {
    if (!read_time(p, west)) return false;
    daylight_ = -west;
  }
  // Only the month, week and day form: every current zone uses it.
  for (Change* change : {&start_, &end_}) {
    if (*p++ != ',' || *p++ != 'M') return false;
    char* next = nullptr;
    change->month = static_cast<int>(std::strtol(p, &next, 10));
    if (*next != '.') return false;
    change->week = static_cast<int>(std::strtol(next + 1, &next, 10));
    if (*next != '.') return false;
    change->weekday = static_cast<int>(std::strtol(next + 1, &next, 10));
    p = next;
    if (change->month < 1 || change->month > 12 || change->week < 1 || change->week > 5 ||
        change->weekday < 0 || change->weekday > 6)
      return false;
    if (*p == '/') {
      ++p;
      if (!read_time(p, change->time)) return false;
    }
  }
  summer_ = true;
  return *p == '\0';
}

std::int64_t TimeZone::local_time(int year, const Change& change) {
  const std::int64_t first = days_from_civil(year, change.month, 1);
  // first % 7 can be negative before 1970; adding 11 keeps the sum positive and makes day 0 a 4,
  // with Sunday as 0.
  const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Week 5 may overshoot the month, and the loop then steps back. For the last Sunday of October
  // 2041, whose 1st is a Tuesday: 1 + 5 + 28 = 34, then 27.
  int day = 1 + (change.weekday - first_weekday + 7) % 7 + (change.week - 1) * 7;
  while (day > days_in_month(year, change.month)) day -= 7;
  return (first + day - 1) * kDay + change.time;
}

std::int32_t TimeZone::offset_at(std::int64_t at) const {
  if (!transitions_.empty() && at < transitions_.front()) return first_offset_;
  // The last transition at or before `at` decides, so a new offset holds from its very instant.
  // The check above ensures there is one.
  if (!transitions_.empty() && (at < transitions_.back() || !rule_))
    return offsets_[static_cast<std::size_t>(
        std::upper_bound(transitions_.begin(), transitions_.end(), at) - transitions_.begin() - 1)];
  if (!rule_) return first_offset_;
  if (!summer_) return standard_;
  const std::int64_t local = at + standard_;
  // Division truncates towards zero, so a negative remainder takes one more day off: local second
  // -1 is day -1, in 1969, not day 0.
  const int year = year_of(local / kDay - (local % kDay < 0 ? 1 : 0));
  // Each change is written in the local time in force before it: the start in standard time, the
  // end in summer time.
  const std::int64_t starts = local_time(year, start_) - standard_;
  const std::int64_t ends = local_time(year, end_) - daylight_;
  // South of the equator summer runs over New Year, so the start falls after the end in a calendar
  // year, and summer is all but the stretch between them.
  const bool summer = starts < ends ? starts <= at && at < ends : !(ends <= at && at < starts);
  return summer ? daylight_ : standard_;
}

std::int64_t TimeZone::to_utc(const std::tm& local) const {
  // Months and days past their ends roll over, as mktime's do.
  std::int64_t year = local.tm_year + 1900LL + local.tm_mon / 12;
  int month = local.tm_mon % 12;
  // C++ remainders keep the sign: tm_mon -1 gives month 11 of the year before.
  if (month < 0) month += 12, --year;
  const std::int64_t wall = (days_from_civil(year, month + 1, 1) + local.tm_mday - 1) * kDay +
                            local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
  // Offsets change at most a few times a year: the offsets two days either
  // side are every one this wall time can have.
  std::optional<std::int64_t> best;
  // A candidate counts only if its offset is in force at the instant it yields. Berlin's 02:30 on
  // 2027-10-31 passes at both +2 (00:30 UTC) and +1 (01:30 UTC), and the earlier wins. On
  // 2041-03-31, 02:30 passes at neither: +1 leads to 01:30 UTC, when +2 holds, and +2 to 00:30
  // UTC, when +1 holds.
  for (const std::int64_t near : {wall - 2 * kDay, wall, wall + 2 * kDay}) {
    const std::int32_t offset = offset_at(near);
    const std::int64_t at = wall - offset;
    if (offset_at(at) == offset && (!best || at < *best)) best = at;
  }
  // Skipped by a change: at the offset before it.
  return best ? *best : wall - offset_at(wall - 2 * kDay);
}
