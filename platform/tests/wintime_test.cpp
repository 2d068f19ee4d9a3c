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

}  // namespace
