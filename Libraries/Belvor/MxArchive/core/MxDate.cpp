/*
 * Keeps a point in time as one 64-bit count of 100-nanosecond ticks since 1601, the FILETIME
 * scale, with 0 as the empty date, and a span as signed seconds. Calendar, DOS and Unix inputs are
 * converted to that count on the way in and back on the way out. Date arithmetic goes through
 * whole Unix seconds. A plain 64-bit integer given to a date means Unix seconds, so tick counts
 * have to be wrapped with split() first.
 */
#include "MxArchive/MxDate.h"

#include "ostplatform/wintime.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 as a FILETIME
// The same epoch in seconds: 11644473600 times 10000000 is kUnixEpochTicks.
constexpr int64_t kUnixEpochSeconds = 11644473600;

FILETIME split(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t join(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

uint64_t unixSecondsOf(uint64_t value) {
  // Dates before 1970 give 0; without the test the unsigned subtraction would wrap to a huge
  // number.
  return value < kUnixEpochTicks ? 0 : (value - kUnixEpochTicks) / kTicksPerSecond;
}

// Seconds before 1601 have no FILETIME: they give the empty date rather than a wrapped one.
// Later seconds go through unsigned arithmetic, which wraps where a signed sum would overflow.
uint64_t fileTimeOf(int64_t unixSeconds) {
  // The bound itself passes and also gives 0, since 1601-01-01 and the empty date share that
  // value.
  if (unixSeconds < -kUnixEpochSeconds) return 0;
  return (static_cast<uint64_t>(unixSeconds) + static_cast<uint64_t>(kUnixEpochSeconds)) *
         kTicksPerSecond;
}

// Unix seconds of a date moved by a span, wrapping like the conversion rather than
// overflowing for spans near the 64-bit limits.
int64_t shiftedSeconds(uint64_t unixSeconds, int64_t span, bool back) {
  const auto by = static_cast<uint64_t>(span);
  return static_cast<int64_t>(back ? unixSeconds - by : unixSeconds + by);
}

}  // namespace

MxDateSpan::MxDateSpan() : seconds_(0) {}
MxDateSpan::MxDateSpan(const MxDateSpan& other) = default;
MxDateSpan::MxDateSpan(int64_t seconds) : seconds_(seconds) {}
MxDateSpan::MxDateSpan(int16_t days, int16_t hours, int16_t minutes, int16_t seconds) : seconds_(0) {
  setSpan(days, hours, minutes, seconds);
}
MxDateSpan& MxDateSpan::operator=(const MxDateSpan& other) = default;

void MxDateSpan::setSpan(int64_t seconds) { seconds_ = seconds; }

void MxDateSpan::setSpan(int16_t days, int16_t hours, int16_t minutes, int16_t seconds) {
  // In 64 bits: 32-bit arithmetic overflows from about 24,855 days on.
  seconds_ = int64_t{seconds} + int64_t{minutes} * 60 + int64_t{hours} * 3600 + int64_t{days} * 86400;
}

int64_t MxDateSpan::getTotalSeconds() const { return seconds_; }
int64_t MxDateSpan::getTotalMinutes() const { return seconds_ / 60; }
int64_t MxDateSpan::getTotalHours() const { return seconds_ / 3600; }
int64_t MxDateSpan::getDays() const { return seconds_ / 86400; }
// Each part is its total minus the next larger unit. 90061 seconds hold 1 day, 25 total hours and
// 1501 total minutes, so the parts are 1 day, 1 hour, 1 minute and 1 second. Division truncates
// towards zero, so a negative span has no positive parts.
int16_t MxDateSpan::getHours() const {
  return static_cast<int16_t>(getTotalHours() - getDays() * 24);
}
int16_t MxDateSpan::getMinutes() const {
  return static_cast<int16_t>(getTotalMinutes() - getTotalHours() * 60);
}
int16_t MxDateSpan::getSeconds() const {
  return static_cast<int16_t>(getTotalSeconds() - getTotalMinutes() * 60);
}

MxDate::MxDate() : value_(0) {}
MxDate::MxDate(const MxDate& other) = default;
MxDate::MxDate(const FILETIME& fileTime) : value_(join(fileTime)) {}

MxDate::MxDate(int16_t year, int16_t month, int16_t day, int16_t hour, int16_t minute,
               int16_t second)
    : value_(0) {
  const ostp::CalendarTime t{year, month, day, hour, minute, second, 0};
  // A refused calendar date becomes the empty date, whatever the call left in value_.
  if (!ostp::calendarToFileTime(t, value_)) value_ = 0;
}

// DOS stamps are taken as local time and converted to UTC after decoding; if either step fails the
// date is empty.
MxDate::MxDate(uint16_t dosDate, uint16_t dosTime) : value_(0) {
  uint64_t local = 0;
  if (!ostp::dosDateTimeToFileTime(dosDate, dosTime, local) ||
      !ostp::localToFileTime(local, value_))
    value_ = 0;
}

MxDate::MxDate(uint64_t unixSeconds) : value_(join(stdTimeToFileTime(static_cast<int64_t>(unixSeconds)))) {}

MxDate& MxDate::operator=(const MxDate& other) = default;

MxDate& MxDate::operator=(const FILETIME& fileTime) {
  value_ = join(fileTime);
  return *this;
}

MxDate& MxDate::operator=(uint64_t unixSeconds) {
  value_ = join(stdTimeToFileTime(static_cast<int64_t>(unixSeconds)));
  return *this;
}

bool MxDate::isEmpty() const { return value_ == 0; }
bool MxDate::operator==(const MxDate& other) const { return value_ == other.value_; }
bool MxDate::operator!=(const MxDate& other) const { return value_ != other.value_; }
bool MxDate::operator<(const MxDate& other) const { return value_ < other.value_; }
bool MxDate::operator>(const MxDate& other) const { return value_ > other.value_; }
bool MxDate::operator<=(const MxDate& other) const { return value_ <= other.value_; }
bool MxDate::operator>=(const MxDate& other) const { return value_ >= other.value_; }

FILETIME MxDate::getFileTime() const { return split(value_); }
MxDate::operator FILETIME() const { return split(value_); }
uint64_t MxDate::getStdTime64() const { return unixSecondsOf(value_); }
MxDate::operator uint64_t() const { return getStdTime64(); }
int32_t MxDate::getStdTime() const { return static_cast<int32_t>(getStdTime64()); }

// The date fills the high 16 bits and the time the low 16, which is how getDosDate() and
// getDosTime() take it apart. Empty dates and failed conversions give 0.
uint32_t MxDate::getDosDateTime() const {
  if (isEmpty()) return 0;
  uint64_t local = 0;
  uint16_t date = 0, time = 0;
  if (!ostp::fileTimeToLocal(value_, local) || !ostp::fileTimeToDosDateTime(local, date, time))
    return 0;
  return (uint32_t{date} << 16) | time;
}

uint16_t MxDate::getDosDate() const { return static_cast<uint16_t>(getDosDateTime() >> 16); }
uint16_t MxDate::getDosTime() const { return static_cast<uint16_t>(getDosDateTime()); }

bool MxDate::getGmtTm(struct tm* out) const {
  if (!out) return false;
  const time_t seconds = static_cast<time_t>(getStdTime64());
  return gmtime_r(&seconds, out) != nullptr;
}

bool MxDate::getLocalTm(struct tm* out) const {
  if (!out) return false;
  // localtime_r need not re-read the zone settings itself, so they are refreshed first.
  ostp::refreshTimeZone();
  const time_t seconds = static_cast<time_t>(getStdTime64());
  return localtime_r(&seconds, out) != nullptr;
}

// Moves the stored value itself, so a UTC date reads as local time until shiftToGMT() is called; a
// failed conversion leaves it unchanged.
void MxDate::shiftToLocal() {
  uint64_t local = 0;
  if (ostp::fileTimeToLocal(value_, local)) value_ = local;
}

void MxDate::shiftToGMT() {
  uint64_t utc = 0;
  if (ostp::localToFileTime(value_, utc)) value_ = utc;
}

// split() selects the FILETIME constructor; the bare tick count would be taken as Unix seconds.
MxDate MxDate::currentTime() { return MxDate(split(ostp::currentFileTime())); }

uint32_t MxDate::currentTickCount() { return ostp::tickCount(); }

int32_t MxDate::fileTimeToStdTime(const FILETIME& fileTime) {
  return static_cast<int32_t>(fileTimeToStdTime64(fileTime));
}

uint64_t MxDate::fileTimeToStdTime64(const FILETIME& fileTime) {
  return unixSecondsOf(join(fileTime));
}

FILETIME MxDate::stdTimeToFileTime(int32_t unixSeconds) {
  return stdTimeToFileTime(static_cast<int64_t>(unixSeconds));
}

FILETIME MxDate::stdTimeToFileTime(int64_t unixSeconds) { return split(fileTimeOf(unixSeconds)); }

MxDateSpan MxDate::operator-(const MxDate& other) const {
  // Unsigned subtraction read as signed gives a negative span when the other date is later: 100
  // minus 160 becomes -60.
  return MxDateSpan(static_cast<int64_t>(getStdTime64() - other.getStdTime64()));
}

MxDate MxDate::operator+(const MxDateSpan& span) const {
  // Working in whole Unix seconds drops fractions of a second, and a start before 1970 counts as
  // 1970.
  return MxDate(split(fileTimeOf(shiftedSeconds(getStdTime64(), span.getTotalSeconds(), false))));
}

MxDate MxDate::operator-(const MxDateSpan& span) const {
  return MxDate(split(fileTimeOf(shiftedSeconds(getStdTime64(), span.getTotalSeconds(), true))));
}

MxDate& MxDate::operator+=(const MxDateSpan& span) { return *this = *this + span; }

MxDate& MxDate::operator-=(const MxDateSpan& span) { return *this = *this - span; }
