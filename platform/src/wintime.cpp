#include "ostplatform/wintime.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ostp {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kUnixEpochSeconds = 11644473600;  // seconds from 1601 to 1970

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Whole seconds since 1970 (negative before) and the sub-second ticks of a FILETIME.
int64_t unixSecondsOf(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / kTicksPerSecond) - kUnixEpochSeconds;
}

bool fileTimeOf(int64_t unixSeconds, uint64_t ticks, uint64_t& fileTime) {
  const int64_t since1601 = unixSeconds + kUnixEpochSeconds;
  if (since1601 < 0 || static_cast<uint64_t>(since1601) > UINT64_MAX / kTicksPerSecond - 1)
    return false;
  fileTime = static_cast<uint64_t>(since1601) * kTicksPerSecond + ticks;
  return true;
}

}  // namespace

bool calendarToFileTime(const CalendarTime& t, uint64_t& fileTime) {
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > daysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59 || t.milliseconds < 0 ||
      t.milliseconds > 999)
    return false;
  const int64_t seconds =
      daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return fileTimeOf(seconds, static_cast<uint64_t>(t.milliseconds) * 10000, fileTime);
}

bool dosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t& fileTime) {
  CalendarTime t;
  t.day = dosDate & 0x1F;
  t.month = (dosDate >> 5) & 0x0F;
  t.year = 1980 + (dosDate >> 9);
  t.second = (dosTime & 0x1F) * 2;
  t.minute = (dosTime >> 5) & 0x3F;
  t.hour = dosTime >> 11;
  return calendarToFileTime(t, fileTime);
}

bool fileTimeToDosDateTime(uint64_t fileTime, uint16_t& dosDate, uint16_t& dosTime) {
  const int64_t seconds = unixSecondsOf(fileTime);
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  int y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  if (y < 1980 || y > 2107) return false;
  dosDate = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  dosTime = static_cast<uint16_t>(((secondOfDay / 3600) << 11) | (((secondOfDay / 60) % 60) << 5) |
                                  ((secondOfDay % 60) / 2));
  return true;
}

// The C library looks the zone up again at every tzset() and mktime(): with TZ unset that is
// at least a status query of the system's zone file, more than an archive item costs. The zone
// is looked up here when TZ changes (a changed TZ takes effect at once) and, for the system's
// zone file, at most once a second; localtime_r between those uses the zone last looked up.
namespace {
// Counts the zone's look-ups: an offset found under an earlier one is not used again.
std::atomic<uint64_t> zoneLookups{0};
}  // namespace

void refreshTimeZone() {
  static std::mutex mutex;
  static bool ready = false;
  static bool hadTz = false;
  static std::string lastTz;
  static int64_t checkedAt = 0;
  const char* tz = std::getenv("TZ");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::lock_guard<std::mutex> lock(mutex);
  if (ready && (tz != nullptr) == hadTz && (tz ? lastTz == tz : now - checkedAt < 1000)) return;
  tzset();
  zoneLookups.fetch_add(1);
  ready = true;
  hadTz = tz != nullptr;
  lastTz = tz ? tz : "";
  checkedAt = now;
}

namespace {

// The zone's offset from UTC in seconds at the instant.
bool offsetAt(int64_t seconds, int64_t& offset) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm fields {};
  if (!localtime_r(&t, &fields)) return false;
  offset = fields.tm_gmtoff;
  return true;
}

// A span of instants (UTC seconds) found to share one offset, under the zone look-up it was
// found with: the local times of an archive's items, written within hours or days of each
// other, are converted without asking the C library again. Spans that overlap with the same
// offset are joined; no offset changes inside a span (see localToFileTime).
class OffsetSpan {
 public:
  bool find(int64_t from, int64_t to, int64_t& offset) {
    const uint64_t lookup = zoneLookups.load();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || lookup_ != lookup || from < from_ || to > to_) return false;
    offset = offset_;
    return true;
  }

  // lookup: the zone look-up counted before the offset was found.
  void record(uint64_t lookup, int64_t from, int64_t to, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (valid_ && lookup_ == lookup && offset_ == offset && from <= to_ && to >= from_) {
      from_ = std::min(from_, from);
      to_ = std::max(to_, to);
      return;
    }
    valid_ = true;
    lookup_ = lookup;
    from_ = from;
    to_ = to;
    offset_ = offset;
  }

 private:
  std::mutex mutex_;
  bool valid_ = false;
  uint64_t lookup_ = 0;
  int64_t from_ = 0;
  int64_t to_ = 0;
  int64_t offset_ = 0;
};

OffsetSpan& offsetSpan() {
  static OffsetSpan span;
  return span;
}

}  // namespace

bool fileTimeToLocal(uint64_t utc, uint64_t& local) {
  refreshTimeZone();
  const int64_t seconds = unixSecondsOf(utc);
  int64_t offset = 0;
  if (!offsetAt(seconds, offset)) return false;
  return fileTimeOf(seconds + offset, utc % kTicksPerSecond, local);
}

bool localToFileTime(uint64_t local, uint64_t& utc) {
  refreshTimeZone();
  const int64_t wall = unixSecondsOf(local);
  // Every zone's offset lies within -12 h and +14 h, so the instant sought lies within
  // [wall - 14 h, wall + 12 h]. With one offset at both ends of that span and the instant it
  // gives showing that offset, no change of offset is near: the instant is the only one.
  // Near a change (a wall time skipped or repeated), mktime decides as before.
  // A span found so before that holds both ends gives the same answer without asking again.
  const uint64_t lookup = zoneLookups.load();
  int64_t before = 0, after = 0, at = 0;
  if (offsetSpan().find(wall - 15 * 3600, wall + 13 * 3600, before))
    return fileTimeOf(wall - before, local % kTicksPerSecond, utc);
  if (offsetAt(wall - 15 * 3600, before) && offsetAt(wall + 13 * 3600, after) && before == after &&
      offsetAt(wall - before, at) && at == before) {
    offsetSpan().record(lookup, wall - 15 * 3600, wall + 13 * 3600, before);
    return fileTimeOf(wall - before, local % kTicksPerSecond, utc);
  }
  struct tm fields {};
  const time_t wallTime = static_cast<time_t>(wall);
  if (!gmtime_r(&wallTime, &fields)) return false;
  fields.tm_isdst = -1;  // let the zone say whether daylight saving applies then
  errno = 0;
  const int64_t seconds = mktime(&fields);
  if (seconds == -1 && errno != 0) return false;  // -1 itself is a valid second
  return fileTimeOf(seconds, local % kTicksPerSecond, utc);
}

uint64_t currentFileTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return static_cast<uint64_t>(ticks + kUnixEpochSeconds * kTicksPerSecond);
}

uint32_t tickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace ostp
