#pragma once
// Points in time (MxDate: a FILETIME in UTC; 0 means "no date") and spans of whole seconds.
// Date arithmetic works in whole Unix seconds: fractions are dropped and a date before 1970
// counts as 1970-01-01. DOS dates are local time.
#include <cstdint>
#include <ctime>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxTypes.h"

class MX_EXPORT MxDateSpan {
 public:
  MxDateSpan();
  MxDateSpan(const MxDateSpan& other);
  MxDateSpan(int64_t seconds);
  MxDateSpan(int16_t days, int16_t hours, int16_t minutes, int16_t seconds);
  MxDateSpan& operator=(const MxDateSpan& other);

  void setSpan(int64_t seconds);
  void setSpan(int16_t days, int16_t hours, int16_t minutes, int16_t seconds);

  int64_t getTotalSeconds() const;
  // Whole units, truncated toward zero.
  int64_t getTotalMinutes() const;
  int64_t getTotalHours() const;
  int64_t getDays() const;
  // The remainder within the next larger unit.
  int16_t getHours() const;
  int16_t getMinutes() const;
  int16_t getSeconds() const;

 private:
  int64_t seconds_;
};

class MX_EXPORT MxDate {
 public:
  MxDate();
  MxDate(const MxDate& other);
  MxDate(const FILETIME& fileTime);
  // UTC fields; the date stays empty when they do not form a valid time.
  MxDate(int16_t year, int16_t month, int16_t day, int16_t hour, int16_t minute, int16_t second);
  // A local DOS date and time; empty when invalid.
  MxDate(uint16_t dosDate, uint16_t dosTime);
  // Seconds since 1970-01-01 UTC.
  MxDate(uint64_t unixSeconds);
  MxDate& operator=(const MxDate& other);
  MxDate& operator=(const FILETIME& fileTime);
  MxDate& operator=(uint64_t unixSeconds);

  bool isEmpty() const;
  bool operator==(const MxDate& other) const;
  bool operator!=(const MxDate& other) const;
  bool operator<(const MxDate& other) const;
  bool operator>(const MxDate& other) const;
  bool operator<=(const MxDate& other) const;
  bool operator>=(const MxDate& other) const;

  FILETIME getFileTime() const;
  operator FILETIME() const;
  // Unix seconds, 0 before 1970.
  uint64_t getStdTime64() const;
  operator uint64_t() const;
  int32_t getStdTime() const;  // the low 32 bits of getStdTime64
  // Local DOS date << 16 | DOS time; 0 when empty or outside 1980 to 2107.
  uint32_t getDosDateTime() const;
  uint16_t getDosDate() const;
  uint16_t getDosTime() const;
  bool getGmtTm(struct tm* out) const;
  bool getLocalTm(struct tm* out) const;
  void shiftToLocal();
  void shiftToGMT();

  static MxDate currentTime();
  static uint32_t currentTickCount();
  static int32_t fileTimeToStdTime(const FILETIME& fileTime);
  static uint64_t fileTimeToStdTime64(const FILETIME& fileTime);
  static FILETIME stdTimeToFileTime(int32_t unixSeconds);
  static FILETIME stdTimeToFileTime(int64_t unixSeconds);

  MxDateSpan operator-(const MxDate& other) const;
  MxDate operator+(const MxDateSpan& span) const;
  MxDate operator-(const MxDateSpan& span) const;
  MxDate& operator+=(const MxDateSpan& span);
  MxDate& operator-=(const MxDateSpan& span);

 private:
  uint64_t value_;
};
