#pragma once
// Calendar conversions of FILETIME values (100-ns intervals since 1601-01-01, as uint64_t):
// broken-down UTC fields, FAT (DOS) date and time, and local time. Local time follows the
// process's time zone (TZ honoured) with the offset in force at the date converted, so a
// time on either side of a daylight-saving change converts with its own offset.
#include <cstdint>

namespace ostp {

struct CalendarTime {
  int year = 0;    // 1601 to 30827
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to the month's last day
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  int milliseconds = 0;
};

// False when a field is out of range.
bool calendarToFileTime(const CalendarTime& t, uint64_t& fileTime);

// FAT date (day bits 0-4, month 5-8, year-1980 9-15) and time (seconds/2 bits 0-4, minute
// 5-10, hour 11-15), taken without a time zone. False for an invalid date or time.
bool dosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t& fileTime);
// False outside 1980 to 2107; seconds are rounded down to even.
bool fileTimeToDosDateTime(uint64_t fileTime, uint16_t& dosDate, uint16_t& dosTime);

// UTC to local and back. False when the result would fall outside the FILETIME range.
bool fileTimeToLocal(uint64_t utc, uint64_t& local);
bool localToFileTime(uint64_t local, uint64_t& utc);
// Makes a change of TZ take effect before the C library's local-time functions are used; the
// system's zone file is looked up again at most once a second (not at every call as tzset()).
void refreshTimeZone();

uint64_t currentFileTime();
// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t tickCount();

}  // namespace ostp
