#ifndef SEATWATCH_TIME_ZONE_H_
#define SEATWATCH_TIME_ZONE_H_

// A named time zone, read from the system's zone files, for turning a
// report's local dates into instants. The process's own zone (TZ) cannot
// serve: changing it is not thread-safe while other threads format times,
// and reports are read on threads of their own.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Where zone files are looked up by name.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo";

class TimeZone {
 public:
  // "UTC", or a name under `folder` ("Europe/Berlin"); nothing, with why
  // in `error`, when there is no such zone or its file is not one.
  static std::optional<TimeZone> load(const std::string& name, std::string& error,
                                      const std::string& folder = kZoneFolder);

  // A zone file's bytes; nothing when they are not one.
  static std::optional<TimeZone> parse(const std::string& text);

  // The instant of the local time `local` (its date and time of day; the
  // rest is ignored, and days past a month's end roll over). A time that
  // a change of offset skipped or repeated is taken at the offset before
  // the change.
  std::int64_t to_utc(const std::tm& local) const;

  // The offset from UTC, in seconds, at the instant `at`.
  std::int32_t offset_at(std::int64_t at) const;

 private:
  // A yearly change, as a POSIX TZ string writes it: month, week (5: the
  // last), weekday, and the local time of day of the change.
  struct Change {
    int month = 0, week = 0, weekday = 0;
    std::int32_t time = 7200;
  };
  // When `change` falls in `year`, in local seconds since the epoch.
  static std::int64_t local_time(int year, const Change& change);
  bool parse_rule(const std::string& text);

  std::vector<std::int64_t> transitions_;  // instants, ascending
  std::vector<std::int32_t> offsets_;      // the offset from each transition on
  std::int32_t first_offset_ = 0;          // before the first
  // Past the last transition, the file's rule: standard offset, and where
  // there is summer time, its offset and when it starts and ends.
  bool rule_ = false, summer_ = false;
  std::int32_t standard_ = 0, daylight_ = 0;
  Change start_, end_;
};

#endif  // SEATWATCH_TIME_ZONE_H_
