// Calendar, DOS and local-time conversions of FILETIME values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ostplatform/wintime.h"

namespace {

constexpr uint64_t kSecond = 10000000;
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

TEST(CalendarTime, RangeOfFields) {
  uint64_t ft = 0;
  ASSERT_TRUE(ostp::calendarToFileTime({1970, 1, 1, 0, 0, 0, 0}, ft));
  EXPECT_EQ(ft, kUnixEpoch);
  ASSERT_TRUE(ostp::calendarToFileTime({1601, 1, 1, 0, 0, 0, 1}, ft));
  EXPECT_EQ(ft, 10000u);
  ASSERT_TRUE(ostp::calendarToFileTime({2000, 2, 29, 12, 0, 0, 0}, ft));
  const ostp::CalendarTime bad[] = {
      {1600, 12, 31, 0, 0, 0, 0}, {30828, 1, 1, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0},
      {2001, 4, 31, 0, 0, 0, 0},  {2001, 1, 1, 0, 60, 0, 0}, {2001, 1, 1, 0, 0, 0, 1000},
  };
  for (const auto& t : bad) EXPECT_FALSE(ostp::calendarToFileTime(t, ft)) << t.year << "-" << t.month;
}

TEST(CalendarTime, DosFormBothWays) {
  uint64_t ft = 0;
  ASSERT_TRUE(ostp::dosDateTimeToFileTime(0x0021, 0x0000, ft));  // 1980-01-01 00:00:00
  EXPECT_EQ(ft, kUnixEpoch + 315532800 * kSecond);
  uint16_t date = 0, time = 0;
  ASSERT_TRUE(ostp::fileTimeToDosDateTime(ft + 59 * kSecond + 1, date, time));
  EXPECT_EQ(date, 0x0021);
  EXPECT_EQ(time, (0 << 11) | (0 << 5) | 29);  // 59 s rounds down to 58
  EXPECT_FALSE(ostp::fileTimeToDosDateTime(ft - 1, date, time));
  EXPECT_FALSE(ostp::dosDateTimeToFileTime(0x0020, 0, ft));          // day 0
  EXPECT_FALSE(ostp::dosDateTimeToFileTime(0x0021, 30, ft));         // 60 seconds
  EXPECT_FALSE(ostp::dosDateTimeToFileTime(0x01A1, 0, ft));          // month 13
}

TEST(CalendarTime, LocalTimeFollowsTzAndItsDaylightSaving) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  uint64_t winter = 0, summer = 0, local = 0, utc = 0;
  ASSERT_TRUE(ostp::calendarToFileTime({2023, 1, 15, 12, 0, 0, 250}, winter));
  ASSERT_TRUE(ostp::calendarToFileTime({2023, 7, 15, 12, 0, 0, 0}, summer));
  ASSERT_TRUE(ostp::fileTimeToLocal(winter, local));
  EXPECT_EQ(winter - local, 5 * 3600 * kSecond);  // the fraction is kept
  ASSERT_TRUE(ostp::localToFileTime(local, utc));
  EXPECT_EQ(utc, winter);
  ASSERT_TRUE(ostp::fileTimeToLocal(summer, local));
  EXPECT_EQ(summer - local, 4 * 3600 * kSecond);
  EXPECT_FALSE(ostp::fileTimeToLocal(1, local));  // before 1601 locally
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_GT(ostp::currentFileTime(), kUnixEpoch);
}

// Local wall times back to UTC, computed without mktime when no change of offset is near:
// every quarter hour of a year in zones with whole-hour, half-hour and quarter-hour offsets
// and changes (zone files when installed, rules written out otherwise) gives the only instant
// that shows that wall time. Skipped and repeated wall times have no single answer to compare.
TEST(CalendarTime, LocalToUtcAgreesWithTheZoneAcrossItsChanges) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                           "<+0545>-5:45", "NZST-12NZDT,M9.5.0,M4.1.0/3", ":Europe/Berlin",
                           ":America/Sao_Paulo", ":Australia/Lord_Howe"}) {
    setenv("TZ", zone, 1);
    tzset();
    auto offsetAt = [](int64_t t) {
      const time_t s = static_cast<time_t>(t);
      struct tm f {};
      localtime_r(&s, &f);
      return static_cast<int64_t>(f.tm_gmtoff);
    };
    int compared = 0;
    for (int64_t wall = 1609459200 - 86400 * 400; wall < 1609459200 + 86400 * 365; wall += 900) {
      int64_t only = 0;
      int answers = 0;
      for (int64_t o : {offsetAt(wall - 15 * 3600), offsetAt(wall + 13 * 3600)}) {
        if (offsetAt(wall - o) != o || (answers == 1 && only == wall - o)) continue;
        only = wall - o;
        ++answers;
      }
      if (answers != 1) continue;
      uint64_t utc = 0;
      const uint64_t local = kUnixEpoch + static_cast<uint64_t>(wall) * kSecond + 1234;
      ASSERT_TRUE(ostp::localToFileTime(local, utc)) << zone << " " << wall;
      ASSERT_EQ(utc, kUnixEpoch + static_cast<uint64_t>(only) * kSecond + 1234) << zone << " " << wall;
      uint64_t back = 0;
      ASSERT_TRUE(ostp::fileTimeToLocal(utc, back));
      ASSERT_EQ(back, local) << zone << " " << wall;
      ++compared;
    }
    EXPECT_GT(compared, 60000) << zone;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
