#include "rules/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/temp_file.h"

namespace {

// The C library's own answers for `zone`, through TZ: right for one thread.
class LibcZone {
 public:
  explicit LibcZone(const std::string& zone) {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~LibcZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Zones north and south, with summer time, without it, with half hours,
// and one that gave it up; dates before, within and long after each file's
// table of changes, at midnight and noon (no zone here changes at either).
TEST(TimeZone, AgreesWithTheCLibrary) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                           "America/Sao_Paulo", "UTC"}) {
    std::string error;
    const auto zone = TimeZone::load(name, error);
    ASSERT_TRUE(zone) << error;
    const LibcZone libc(std::string(":") + kZoneFolder + "/" + name);
    for (const int year : {1985, 2026, 2027, 2037, 2038, 2051, 2100}) {
      for (int day = 0; day < 366; day += 5) {
        for (const int hour : {0, 12}) {
          std::tm local{};
          local.tm_year = year - 1900;
          local.tm_mday = 1 + day;  // rolls over into the months after
          local.tm_hour = hour;
          local.tm_isdst = -1;
          std::tm copy = local;
          const std::time_t expected = std::mktime(&copy);
          ASSERT_EQ(static_cast<std::int64_t>(expected), zone->to_utc(local))
              << name << " " << year << " day " << day << " " << hour << "h";
          std::tm back{};
          localtime_r(&expected, &back);
          ASSERT_EQ(back.tm_gmtoff, zone->offset_at(expected)) << name << " " << expected;
        }
      }
    }
  }
}

std::tm wall(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  return local;
}

// A wall time that a change skips is taken at the offset before it; one it
// repeats, at its first instant.
TEST(TimeZone, SkippedAndRepeatedTimes) {
  std::string error;
  const auto berlin = TimeZone::load("Europe/Berlin", error);
  ASSERT_TRUE(berlin) << error;
  // 2041-03-31 02:30 does not happen: from the rule, past the table.
  EXPECT_EQ(2248306200, berlin->to_utc(wall(2041, 3, 31, 2, 30)));  // 01:30 UTC, at +1
  // 2027-10-31 02:30 happens twice.
  EXPECT_EQ(1824942600, berlin->to_utc(wall(2027, 10, 31, 2, 30)));  // 00:30 UTC, at +2
  // 2041-10-27 03:30 comes after summer time ends at 03:00, past the table.
  EXPECT_EQ(2266453800, berlin->to_utc(wall(2041, 10, 27, 3, 30)));  // 02:30 UTC, at +1
  EXPECT_EQ(3600, berlin->offset_at(2266453800 - 5400));  // 01:00 UTC, the change itself
}

TEST(TimeZone, RefusesWhatIsNoZone) {
  const TempFile junk("not a zone\n");
  const std::string folder = junk.path().substr(0, junk.path().rfind('/'));
  const std::string file = junk.path().substr(folder.size() + 1);
  const struct {
    std::string name, folder, error;
  } cases[] = {
      {"Nowhere/Atlantis", kZoneFolder, "no time zone 'Nowhere/Atlantis' in /usr/share/zoneinfo"},
      {"../../etc/passwd", kZoneFolder,
       "'../../etc/passwd' is not a time zone's name (UTC, or one like Europe/Berlin)"},
      {"/etc/passwd", kZoneFolder, "'/etc/passwd' is not a time zone's name (UTC, or one like Europe/Berlin)"},
      {"Europe", kZoneFolder, "no time zone 'Europe' in /usr/share/zoneinfo"},
      {"", kZoneFolder, "'' is not a time zone's name (UTC, or one like Europe/Berlin)"},
      {file, folder, junk.path() + " is not a time zone file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(TimeZone::load(c.name, error, c.folder)) << c.name;
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
