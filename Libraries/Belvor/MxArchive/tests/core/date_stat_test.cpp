// MxDate conversions (FILETIME, Unix, DOS, local time under a fixed TZ), MxDateSpan, MxStat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxStat.h"

namespace {

// 1970-01-01 as a FILETIME: 11644473600 seconds after 1601, in units of 100 nanoseconds.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

// Joins the two halves into one number, so that tests can compare and calculate with it.
uint64_t value(const MxDate& d) {
  const FILETIME ft = d.getFileTime();
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// The inverse of value(); the first cast keeps just the low 32 bits.
MxDate fromValue(uint64_t v) {
  return MxDate(FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)});
}

// Packs the date into the high 16 bits and the time into the low 16. 2001-09-09 01:46:40 gives
// 21<<9 | 9<<5 | 9 = 0x2B29 and 1<<11 | 46<<5 | 20 = 0x0DD4. Seconds are stored in twos, so an odd
// one is lost.
uint32_t dos(int y, int mo, int d, int h, int mi, int s) {
  return (uint32_t((y - 1980) << 9 | mo << 5 | d) << 16) | uint32_t(h << 11 | mi << 5 | s / 2);
}

// Runs the test body under a fixed time zone and puts the old one back.
class TimeZone : public ::testing::Test {
 protected:
  // tzset makes the C library take up the changed variable; without it a conversion could still
  // use the old zone.
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // An unset TZ and an empty one are different states, hence the flag beside the text. The text
    // is copied because setenv may invalidate the pointer.
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// Central European time with its daylight-saving rules, written out so no zone files are
// needed: summer time from the last Sunday of March 01:00 UTC to the last Sunday of October.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(MxDateTest, UnixAndFileTimeConversions) {
  EXPECT_EQ(value(MxDate(uint64_t{0})), kUnixEpoch);
  EXPECT_EQ(value(MxDate(uint64_t{1})), kUnixEpoch + 10000000);
  EXPECT_EQ(MxDate(uint64_t{1700000000}).getStdTime64(), 1700000000u);
  EXPECT_EQ(fromValue(kUnixEpoch - 1).getStdTime64(), 0u);  // before 1970
  EXPECT_EQ(fromValue(kUnixEpoch + 19999999).getStdTime64(), 1u);  // truncated
  const FILETIME ft = MxDate::stdTimeToFileTime(int32_t{-1});  // sign-extended
  EXPECT_EQ(value(MxDate(ft)), kUnixEpoch - 10000000);
  EXPECT_EQ(MxDate::fileTimeToStdTime64(MxDate::stdTimeToFileTime(int64_t{11644473600})),
            11644473600u);
  // The 32-bit form keeps the low half of the seconds, so 0x100000005 comes back as 5.
  EXPECT_EQ(MxDate::fileTimeToStdTime(MxDate::stdTimeToFileTime(int64_t{0x100000005})), 5);
  EXPECT_TRUE(MxDate().isEmpty());
  EXPECT_FALSE(fromValue(1).isEmpty());
  // The second value has its top bit set and would sort first if compared as signed.
  EXPECT_LT(fromValue(1), fromValue(0x8000000000000000ull));  // unsigned order
}

TEST(MxDateTest, FieldsAreUtcAndInvalidFieldsGiveNoDate) {
  const MxDate d(1980, 1, 1, 0, 0, 0);
  EXPECT_EQ(d.getStdTime64(), 315532800u);
  // The first moment of 1601 has the value 0, which is also what an empty date holds.
  EXPECT_EQ(value(MxDate(1601, 1, 1, 0, 0, 0)), 0u);
  EXPECT_EQ(MxDate(2024, 2, 29, 23, 59, 59).getStdTime64(), 1709251199u);
  // No leap day in 2023, no month 13, no hour 24, and a year before FILETIME begins.
  for (const MxDate& bad : {MxDate(2023, 2, 29, 0, 0, 0), MxDate(2023, 13, 1, 0, 0, 0),
                            MxDate(2023, 1, 1, 24, 0, 0), MxDate(1600, 12, 31, 0, 0, 0)})
    EXPECT_TRUE(bad.isEmpty());
  struct tm t {};
  EXPECT_FALSE(d.getGmtTm(nullptr));
  ASSERT_TRUE(d.getGmtTm(&t));
  // tm counts years from 1900.
  EXPECT_EQ(t.tm_year, 80);
  EXPECT_EQ(t.tm_hour, 0);
}

TEST_F(TimeZone, DosDateTimeIsLocal) {
  // Midnight UTC on the first day DOS can express, so that a zone to the west pushes it out of
  // range.
  const MxDate midnight(1980, 1, 1, 0, 0, 0);
  use("UTC0");
  EXPECT_EQ(midnight.getDosDateTime(), dos(1980, 1, 1, 0, 0, 0));
  use(kCet);
  EXPECT_EQ(midnight.getDosDateTime(), dos(1980, 1, 1, 1, 0, 0));
  // One hour ahead is still the same day, so the date half equals that of midnight.
  EXPECT_EQ(midnight.getDosDate(), dos(1980, 1, 1, 0, 0, 0) >> 16);
  EXPECT_EQ(midnight.getDosTime(), 1 << 11);
  // In TZ notation this is five hours behind UTC, which makes it 19:00 on 31 December 1979.
  use("EST5");
  EXPECT_EQ(midnight.getDosDateTime(), 0u);  // 1979 locally: no DOS form

  use("UTC0");
  EXPECT_EQ(fromValue(1).getDosDateTime(), 0u);
  EXPECT_EQ(MxDate().getDosDateTime(), 0u);
  // The seven bits for the year reach 1980 + 127 = 2107, and second 59 is stored as 58. One second
  // later there is no DOS form.
  EXPECT_EQ(MxDate(2107, 12, 31, 23, 59, 59).getDosDateTime(), dos(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(MxDate(2108, 1, 1, 0, 0, 0).getDosDateTime(), 0u);
  EXPECT_EQ(MxDate(1979, 12, 31, 23, 59, 59).getDosDateTime(), 0u);

  const uint32_t packed = dos(2001, 9, 9, 1, 46, 40);
  // The date word comes first, then the time word.
  const MxDate back(static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed));
  EXPECT_EQ(back.getStdTime64(), 1000000000u);
  EXPECT_TRUE(MxDate(uint16_t{0}, uint16_t{0}).isEmpty());  // day 0
  // 30 February and hour 24 fit into their bit fields but name no real time, so they give an empty
  // date.
  EXPECT_TRUE(MxDate(static_cast<uint16_t>(dos(2001, 2, 30, 0, 0, 0) >> 16), uint16_t{0}).isEmpty());
  EXPECT_TRUE(MxDate(static_cast<uint16_t>(dos(2001, 2, 3, 0, 0, 0) >> 16), uint16_t{24 << 11}).isEmpty());
}

TEST_F(TimeZone, DaylightSavingChangeUsesTheOffsetOfTheDate) {
  use(kCet);
  // Summer time began on 2021-03-28 at 01:00 UTC (02:00 local became 03:00).
  const MxDate before(2021, 3, 28, 0, 30, 0);
  // One hour after the other date in UTC but two hours later on the local clock, 01:30 against
  // 03:30.
  const MxDate after(2021, 3, 28, 1, 30, 0);
  EXPECT_EQ(before.getDosDateTime(), dos(2021, 3, 28, 1, 30, 0));
  EXPECT_EQ(after.getDosDateTime(), dos(2021, 3, 28, 3, 30, 0));
  const uint32_t dBefore = before.getDosDateTime(), dAfter = after.getDosDateTime();
  // The way back picks the offset from the local time itself, one hour here and two on the next
  // line. Even seconds make the round trip exact.
  EXPECT_EQ(MxDate(uint16_t(dBefore >> 16), uint16_t(dBefore)), before);
  EXPECT_EQ(MxDate(uint16_t(dAfter >> 16), uint16_t(dAfter)), after);

  MxDate shifted = after;
  // Moves the stored value by the two hours of summer time; shiftToGMT has to find the same two
  // hours from the shifted value.
  shifted.shiftToLocal();
  EXPECT_EQ(shifted.getStdTime64() - after.getStdTime64(), 7200u);
  shifted.shiftToGMT();
  EXPECT_EQ(shifted, after);
  MxDate winter = before;
  winter.shiftToLocal();
  EXPECT_EQ(winter.getStdTime64() - before.getStdTime64(), 3600u);

  struct tm t {};
  ASSERT_TRUE(after.getLocalTm(&t));
  EXPECT_EQ(t.tm_hour, 3);
  EXPECT_EQ(t.tm_isdst, 1);
}

TEST(MxDateTest, ArithmeticInWholeSeconds) {
  const MxDate a(uint64_t{1000});
  const MxDate b = fromValue(value(MxDate(uint64_t{400})) + 5000000);  // half a second later
  // Each side is cut to whole seconds before subtracting: 1000 - 400 = 600. Cutting the exact
  // difference of 599.5 would give 599.
  EXPECT_EQ((a - b).getTotalSeconds(), 600);
  EXPECT_EQ((b - a).getTotalSeconds(), -600);
  EXPECT_EQ((b + MxDateSpan(int64_t{10})).getStdTime64(), 410u);
  EXPECT_EQ(value(b + MxDateSpan(int64_t{0})), value(MxDate(uint64_t{400})));  // fraction dropped
  MxDate c = a;
  // One minute and 40 seconds, so 1000 becomes 900.
  c -= MxDateSpan(0, 0, 1, 40);
  EXPECT_EQ(c.getStdTime64(), 900u);
  c += MxDateSpan(int64_t{100});
  EXPECT_EQ(c, a);
  // 5000 seconds before 1970; the addition starts from 0, not from -5000.
  const MxDate old = fromValue(kUnixEpoch - 50000000000ull);  // before 1970: counts as 1970
  EXPECT_EQ((old + MxDateSpan(int64_t{5})).getStdTime64(), 5u);
  EXPECT_LE(MxDate(uint64_t{1}), MxDate::currentTime());
}

TEST(MxDateTest, ExtremeSecondsWrapInsteadOfOverflowing) {
  // The product does not fit into 64 bits. The expected value wraps in unsigned arithmetic, and
  // the conversion must wrap the same way.
  const uint64_t big = 0x7FFFFFFFFFFFFF00ull;
  EXPECT_EQ(value(MxDate(big)), (big + 11644473600ull) * 10000000ull);
  // A span that carries the seconds past the signed range lands before 1601: no date.
  EXPECT_TRUE((MxDate(uint64_t{1000}) + MxDateSpan(INT64_MAX)).isEmpty());
  // INT64_MIN has no positive counterpart, so the span cannot simply be negated and added.
  EXPECT_TRUE((MxDate(uint64_t{1000}) - MxDateSpan(INT64_MIN)).isEmpty());
  // Unlike an operand, a result may lie before 1970: 1000 - 1500 gives -500 seconds, still well
  // after 1601.
  EXPECT_EQ(value(MxDate(uint64_t{1000}) - MxDateSpan(int64_t{1500})),
            value(MxDate(MxDate::stdTimeToFileTime(int64_t{-500}))));
}

TEST(MxDateSpanTest, PartsAndSigns) {
  const MxDateSpan s(1, 2, 3, 4);
  EXPECT_EQ(s.getTotalSeconds(), 86400 + 7200 + 180 + 4);
  EXPECT_EQ(s.getDays(), 1);
  EXPECT_EQ(s.getHours(), 2);
  EXPECT_EQ(s.getMinutes(), 3);
  EXPECT_EQ(s.getSeconds(), 4);
  const MxDateSpan neg(int64_t{-90});
  // Division rounds towards zero, so -90 seconds are -1 minute and -30 seconds, not -2 and 30.
  EXPECT_EQ(neg.getTotalMinutes(), -1);
  EXPECT_EQ(neg.getSeconds(), -30);
  // Large day counts do not overflow.
  EXPECT_EQ(MxDateSpan(30000, 0, 0, 0).getTotalSeconds(), int64_t{30000} * 86400);
  EXPECT_EQ(MxDateSpan(-32768, -23, -59, -59).getTotalSeconds(),
            int64_t{-32768} * 86400 - 23 * 3600 - 59 * 60 - 59);
  MxDateSpan t;
  // Hours beyond 23 carry over, as only the total counts: 25 hours read back as 1 day and 1 hour.
  t.setSpan(0, 25, 0, 0);
  EXPECT_EQ(t.getDays(), 1);
  EXPECT_EQ(t.getHours(), 1);
}

TEST(MxStatTest, DefaultsAndMaskProtocol) {
  MxStat s;
  // A new object has every bit of the mask set although its fields are still empty.
  EXPECT_EQ(s.getUsageMask(), 0xFFFF);
  EXPECT_TRUE(s.getName().isEmpty());
  EXPECT_EQ(s.setUsageMask(0), 0);
  // The second argument selects which bits may change. Both are selected but only the size bit is
  // given, so the name bit stays clear.
  EXPECT_EQ(s.setUsageMask(MX_STAT_SIZE, MX_STAT_SIZE | MX_STAT_NAME), MX_STAT_SIZE);
  s.setSize(42);
  s.setAttributes(0x20);
  s.setUsageMask(MX_STAT_ATTRIBUTES);
  EXPECT_EQ(s.getSize(), 0u);  // stored, but its bit is gone
  EXPECT_EQ(s.getAttributes(), 0x20u);

  // The name adds its own bit to the mask passed in, and the date bit makes the constructor fill
  // in a date.
  const MxStat named(u"a.txt", MX_STAT_MODIFY_DATE | MX_STAT_SIZE);
  EXPECT_EQ(named.getUsageMask(), MX_STAT_NAME | MX_STAT_MODIFY_DATE | MX_STAT_SIZE);
  EXPECT_FALSE(named.getModifyDate().isEmpty());
  EXPECT_TRUE(named.getAccessDate().isEmpty());
  EXPECT_EQ(named.getSize(), 0u);
}

TEST(MxStatTest, NamesAndComment) {
  MxStat s(nullptr, 0);
  // The length limits the copy to the first three characters.
  s.setName(u"dir/file", 3);
  EXPECT_EQ(s.getName(), u"dir");
  EXPECT_EQ(s.getUsageMask(), MX_STAT_NAME);
  s.setName(nullptr);
  EXPECT_TRUE(s.getName().isEmpty());
  EXPECT_EQ(s.getUsageMask(), 0);
  s.setLinkName(u"target");
  EXPECT_EQ(s.getUsageMask(), MX_STAT_LINK_NAME);
  s.setLinkName(u"x", 0);
  EXPECT_EQ(s.getUsageMask(), 0);
  // Names drop their bit when set to null or to length 0, but a null comment still sets its bit.
  s.setComment(nullptr);
  EXPECT_EQ(s.getUsageMask(), MX_STAT_COMMENT);
}

TEST(MxStatTest, CopyTakesOnlyMaskedFields) {
  MxStat target;
  target.setName(u"old");
  target.setSize(1234);
  target.setUserID(7);
  MxStat source(u"new", 0);
  source.setUserID(9);
  source.setDevice(8, 1);
  // Narrowed after the user id was stored, so the source holds 9 but does not offer it to copy.
  source.setUsageMask(MX_STAT_NAME | MX_STAT_DEVICE);
  target.setUsageMask(MX_STAT_SIZE | MX_STAT_USER_ID);
  target.copy(source);
  EXPECT_EQ(target.getName(), u"new");
  EXPECT_EQ(target.getMajorDevice(), 8u);
  EXPECT_EQ(target.getMinorDevice(), 1u);
  EXPECT_EQ(target.getSize(), 0u);  // a device has no size
  EXPECT_EQ(target.getUserID(), 7);  // not in the source's mask
  // The result is the union of both masks; copying never clears a bit the target had.
  EXPECT_EQ(target.getUsageMask(), MX_STAT_NAME | MX_STAT_DEVICE | MX_STAT_SIZE | MX_STAT_USER_ID);
}

TEST(MxStatTest, FolderFromAttributesOrUnixMode) {
  MxStat s;
  // 0x41ED is octal 040755, the directory type with its permissions.
  s.setAttributes(0x41ED0000);  // Unix drwxr-xr-x in the high half
  EXPECT_TRUE(s.isFolder());
  // With the attributes bit gone the stored mode no longer counts.
  s.setUsageMask(0);
  EXPECT_FALSE(s.isFolder());
  s.setAttributes(0x81A40000);  // a regular file's mode
  EXPECT_FALSE(s.isFolder());
  s.setFolder(true);
  EXPECT_TRUE(s.isFolder());
  // The flag is bit 0x10 in the low half. It makes this a folder although the untouched mode in
  // the high half still says regular file.
  EXPECT_EQ(s.getAttributes(), 0x81A40010u);
  s.setFolder(false);
  EXPECT_FALSE(s.isFolder());
}

TEST(MxStatTest, DatesByTypeAndFileAttributeData) {
  MxStat s(nullptr, 0);
  const MxDate d(uint64_t{5000});
  s.setDate(d, MX_DATE_CREATE);
  EXPECT_EQ(s.getUsageMask(), MX_STAT_CREATE_DATE);
  MxDate out;
  s.getDate(out, MX_DATE_ACCESS);
  EXPECT_TRUE(out.isEmpty());  // bit not set: out unchanged
  s.getDate(out, MX_DATE_CREATE);
  EXPECT_EQ(out, d);
  // A type outside the known ones is ignored: no date is stored and no bit is set.
  s.setDate(d, static_cast<MX_DATE_TYPE>(3));
  EXPECT_EQ(s.getUsageMask(), MX_STAT_CREATE_DATE);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = 0x20;
  data.ftLastWriteTime = MxDate(uint64_t{77}).getFileTime();
  data.nFileSizeHigh = 1;
  data.nFileSizeLow = 2;
  MxStat f(data);
  // Five bits, as many as the structure has items: attributes, three dates and the size.
  EXPECT_EQ(f.getUsageMask(), 0x003E);
  EXPECT_EQ(f.getSize(), (uint64_t{1} << 32) | 2);
  EXPECT_EQ(f.getModifyDate().getStdTime64(), 77u);
  MxStat named(u"keep", 0);
  named.setLinkName(u"gone");
  // Assigning the structure keeps the name but clears the link name.
  named = data;
  EXPECT_EQ(named.getName(), u"keep");
  EXPECT_TRUE(named.getLinkName().isEmpty());
}

}  // namespace
