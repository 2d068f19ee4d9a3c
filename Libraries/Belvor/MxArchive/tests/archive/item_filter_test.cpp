// Item filters: patterns on paths, attributes, sizes and dates (compared in local time,
// with TZ fixed), copying, and the saved form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"

namespace {

// Seconds in a day. It can be used for local days too, because the fixed zone has no clock
// changes.
constexpr uint64_t kDay = 86400;

// Local time three hours east of UTC, without daylight saving.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // Copies the text, because the pointer from getenv need not stay valid once TZ is changed.
    if (had_) saved_ = tz;
    // In this notation the sign counts westward, so -3 means three hours ahead of UTC. No
    // summer-time name follows, so the offset never changes.
    setenv("TZ", "XST-3", 1);
    // The C library takes up the new value of TZ here.
    tzset();
  }
  // An unset TZ and an empty one are different states, so had_ records which of the two to
  // restore.
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Seconds since 1970 of a local wall-clock time in the zone.
  static uint64_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and March becomes 2.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Leaves the question of summer time to mktime; this zone has none.
    t.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&t));
  }

 private:
  bool had_ = false;
  std::string saved_;
};

MxPtr<MxItemFilter> newFilter() {
  MxPtr<MxItemFilter> f;
  mxCreateItemFilter(f);
  return f;
}

// Builds a stat with attributes, size and modification date, and a name unless that is null. No
// creation or access date is set.
MxStat statOf(const char16_t* name, uint32_t attributes, uint64_t size, uint64_t modified) {
  MxStat s;
  // Starts with no field marked as used, so that the stat offers the filter only what the setters
  // below fill in.
  s.setUsageMask(0);
  if (name) s.setName(name);
  s.setAttributes(attributes);
  s.setSize(size);
  s.setModifyDate(MxDate(modified));
  return s;
}

// Splits a list of strings that each end in a zero, with an empty string closing the list. For
// "docs" and "*.c" the pointer advances by 4 + 1 units, then by 3 + 1, and stops at the final
// zero. A null list gives an empty vector.
std::vector<std::u16string> listOf(const char16_t* multi) {
  std::vector<std::u16string> out;
  for (const char16_t* p = multi; p && *p; p += std::u16string(p).size() + 1) out.emplace_back(p);
  return out;
}

TEST_F(LocalZone, ResetFilterMatchesEverything) {
  MxPtr<MxItemFilter> f = newFilter();
  EXPECT_EQ(f->getCriteria(), 0u);
  EXPECT_TRUE(f->matchPath(u"any/where.txt"));
  EXPECT_TRUE(f->matchStat(statOf(u"x", 0x10, 0, 0)));
  // Even a stat without any values passes when there are no criteria. A null path is an error all
  // the same.
  EXPECT_TRUE(f->matchStat(MxStat()));
  EXPECT_EQ(statusOf([&] { f->matchPath(nullptr); }), MxStatus::InvalidArgument);
}

TEST_F(LocalZone, PathPatterns) {
  struct Case {
    std::function<void(MxItemFilter&)> setUp;
    const char16_t* path;
    bool matches;
  };
  // Patterns ignore case unless the option says otherwise, and the star runs across folder
  // separators: "*.txt" takes "d:/docs/A.TXT".
  const auto includeTxt = [](MxItemFilter& f) { f.addInclude(u"*.txt"); };
  const auto txtButNotTmp = [](MxItemFilter& f) {
    f.addInclude(u"*.txt");
    // Written with backslashes, yet it also has to match paths with forward slashes. An exclude
    // wins over an include, so "d:/tmp/x.txt" fails although it ends in .txt.
    f.addExclude(u"*\\tmp\\*");
  };
  const auto caseSensitive = [](MxItemFilter& f) {
    f.setOptions(MxFilterOptions::CaseSensitive);
    f.addInclude(u"*.txt");
  };
  const Case cases[] = {
      {includeTxt, u"d:/docs/A.TXT", true},
      {includeTxt, u"d:/docs/a.doc", false},
      {caseSensitive, u"d:/docs/A.TXT", false},
      {caseSensitive, u"d:/docs/a.txt", true},
      {txtButNotTmp, u"d:/tmp/x.txt", false},
      {txtButNotTmp, u"d:/y.txt", true},
      {txtButNotTmp, u"d:\\TMP\\z.txt", false},
  };
  for (const Case& c : cases) {
    // A fresh filter for each case, because added patterns pile up.
    MxPtr<MxItemFilter> f = newFilter();
    c.setUp(*f);
    // The label narrows the first 8 characters of the path; the shortest path, "d:/y.txt", has
    // exactly 8.
    EXPECT_EQ(f->matchPath(c.path), c.matches) << std::string(c.path, c.path + 8);
  }
}

TEST_F(LocalZone, PatternListsKeepTheirCriteriaBits) {
  MxPtr<MxItemFilter> f = newFilter();
  // The add calls return the number of patterns really added, so 0 tells of a duplicate or of
  // nothing left to store.
  EXPECT_EQ(f->addInclude(u"Docs/"), 1);  // stored as "docs"
  EXPECT_EQ(f->addInclude(u"docs"), 0);    // already there
  EXPECT_EQ(f->addInclude(u"\\\\"), 0);    // empty once normalised
  EXPECT_EQ(f->addInclude(u"*.c"), 1);
  EXPECT_EQ(listOf(f->getIncludes()), (std::vector<std::u16string>{u"docs", u"*.c"}));
  EXPECT_EQ(f->getCriteria(), MxFilterCriteria::Includes);
  // Removal normalises its argument the same way, so "DOCS" finds the stored "docs". The second
  // attempt fails because the pattern is gone.
  EXPECT_TRUE(f->removeInclude(u"DOCS"));
  EXPECT_FALSE(f->removeInclude(u"docs"));
  EXPECT_TRUE(f->removeInclude(u"*.c"));
  // Removing the last pattern also clears the criteria bit, and the getter then returns null and
  // not an empty list.
  EXPECT_EQ(f->getCriteria(), 0u);
  EXPECT_EQ(f->getIncludes(), nullptr);
  f->setExcludes(u"a\0\0");
  EXPECT_EQ(f->getCriteria(), MxFilterCriteria::Excludes);
  // Null is a valid way to clear the whole list, whereas adding a null pattern is an invalid
  // argument.
  f->setExcludes(nullptr);
  EXPECT_EQ(f->getCriteria(), 0u);
  EXPECT_EQ(statusOf([&] { f->addExclude(nullptr); }), MxStatus::InvalidArgument);
}

TEST_F(LocalZone, AttributesSizesAndDates) {
  const uint64_t ref = local(2024, 3, 15, 14, 30, 0);
  // The reference is 15 March 14:30. Taken back to the start of its local day and then by 7 days,
  // it gives 8 March 00:00.
  const uint64_t sevenDaysBeforeDayStart = local(2024, 3, 8, 0, 0, 0);
  struct Case {
    const char* what;
    std::function<void(MxItemFilter&)> setUp;
    MxStat stat;
    bool matches;
  };
  // One common bit is enough: 0x21 contains 0x20 and passes, 0x01 does not.
  const auto archiveOnly = [](MxItemFilter& f) { f.setIncludeAttributes(0x20); };
  const auto noHidden = [](MxItemFilter& f) { f.setExcludeAttributes(0x2); };
  const auto upTo100 = [](MxItemFilter& f) {
    f.setMinSize(10);
    f.setMaxSize(100);
  };
  // A maximum of 0 is a real limit that only empty files meet; it does not mean unlimited.
  const auto onlyEmpty = [](MxItemFilter& f) { f.setMaxSize(0); };
  // The option rounds the reference down to local midnight before the span is subtracted. The
  // limit itself passes and one second earlier fails; without the option the limit would be 8
  // March 14:30.
  const auto weekFromDayStart = [&](MxItemFilter& f) {
    f.setReferenceDate(MxDate(ref));
    f.setOptions(MxFilterOptions::NewerFromDayStart);
    f.setNewerThan(MxDateSpan(static_cast<int64_t>(7 * kDay)), MX_DATE_MODIFY);
  };
  // The limit is strict: a file exactly one day old is still too new, and one second more makes it
  // old enough.
  const auto olderThanADay = [&](MxItemFilter& f) {
    f.setReferenceDate(MxDate(ref));
    f.setOlderThan(MxDateSpan(static_cast<int64_t>(kDay)), MX_DATE_MODIFY);
  };
  // The window includes its start and excludes its end, so ref - 100 passes while ref itself does
  // not.
  const auto window = [&](MxItemFilter& f) {
    f.setAfterDate(MxDate(ref - 100), MX_DATE_MODIFY);
    f.setBeforeDate(MxDate(ref), MX_DATE_MODIFY);
  };
  // Carries a size and nothing else. The 5 bytes lie under the minimum of 10, so the size is
  // judged although no attributes are known.
  MxStat sizeOnly;
  sizeOnly.setUsageMask(0);
  sizeOnly.setSize(5);
  // The access date lies 50 days back, far outside the window, but the window is set on the
  // modification date, which this stat lacks. A missing date does not fail the match.
  MxStat accessOnly;
  accessOnly.setUsageMask(0);
  accessOnly.setAccessDate(MxDate(ref - 50 * kDay));
  const Case cases[] = {
      {"include attr hit", archiveOnly, statOf(u"f", 0x21, 1, ref), true},
      {"include attr miss", archiveOnly, statOf(u"f", 0x01, 1, ref), false},
      {"exclude attr", noHidden, statOf(u"f", 0x22, 1, ref), false},
      {"size in range", upTo100, statOf(u"f", 0, 100, ref), true},
      {"size below", upTo100, statOf(u"f", 0, 9, ref), false},
      {"size above", upTo100, statOf(u"f", 0, 101, ref), false},
      {"size without attributes", upTo100, sizeOnly, false},
      {"max 0 lets empty pass", onlyEmpty, statOf(u"f", 0, 0, ref), true},
      {"max 0 stops a byte", onlyEmpty, statOf(u"f", 0, 1, ref), false},
      {"newer: day start minus 7 days", weekFromDayStart,
       statOf(u"f", 0, 1, sevenDaysBeforeDayStart), true},
      {"newer: a second earlier", weekFromDayStart,
       statOf(u"f", 0, 1, sevenDaysBeforeDayStart - 1), false},
      {"older than a day: old", olderThanADay, statOf(u"f", 0, 1, ref - kDay - 1), true},
      {"older than a day: too new", olderThanADay, statOf(u"f", 0, 1, ref - kDay), false},
      {"window: start", window, statOf(u"f", 0, 1, ref - 100), true},
      {"window: end excluded", window, statOf(u"f", 0, 1, ref), false},
      {"window: before start", window, statOf(u"f", 0, 1, ref - 101), false},
      {"dates of other kinds are not looked at", window, accessOnly, true},
  };
  for (const Case& c : cases) {
    MxPtr<MxItemFilter> f = newFilter();
    c.setUp(*f);
    EXPECT_EQ(f->matchStat(c.stat), c.matches) << c.what;
  }
}

TEST_F(LocalZone, SettersKeepTheCriteriaInStep) {
  MxPtr<MxItemFilter> f = newFilter();
  // A maximum of 0 sets its bit, while a minimum of 0 limits nothing and sets none.
  f->setMaxSize(0);
  EXPECT_EQ(f->getCriteria(), MxFilterCriteria::MaxSize);
  f->setMinSize(0);
  EXPECT_EQ(f->getCriteria(), MxFilterCriteria::MaxSize);
  // The largest value means no upper limit and clears the bit again, which is why only 0x400 is
  // left two lines on.
  f->setMaxSize(~0ull);
  f->setAfterDate(MxDate(uint64_t{1000}), MX_DATE_CREATE);
  EXPECT_EQ(f->getCriteria(), 0x400u);
  // An empty date removes its criterion, but a span of zero seconds, set next, counts as a
  // criterion.
  f->setAfterDate(MxDate(), MX_DATE_CREATE);
  f->setNewerThan(MxDateSpan(int64_t{0}), MX_DATE_ACCESS);
  EXPECT_EQ(f->getCriteria(), 0x100000u);
  f->setOlderThan(MxDateSpan(int64_t{5}), 3);  // no such kind: ignored
  EXPECT_EQ(f->getCriteria(), 0x100000u);
  f->setBeforeDate(MxDate(uint64_t{77}), MX_DATE_MODIFY);
  // The setter ignores an unknown date kind, but the getter answers for the modification date.
  EXPECT_EQ(f->getBeforeDate(3).getStdTime64(), 77u);  // other kinds read as modify
  // The first argument holds bits to set, the second bits to clear. Before the call the value is
  // 0x102000; without 0x100000 and with 0x1 added it becomes 0x2001.
  EXPECT_EQ(f->setCriteria(0x1, 0x100000), 0x2001u);
}

TEST_F(LocalZone, CopyFromTakesTheMaskedCriteria) {
  MxPtr<MxItemFilter> src = newFilter();
  src->addInclude(u"*.txt");
  src->setMinSize(5);
  src->setExcludeAttributes(0x2);
  src->setOptions(MxFilterOptions::OlderFromDayEnd);
  MxPtr<MxItemFilter> dst = newFilter();
  // The mask names MaxSize, which the source does not have, and leaves out the excluded
  // attributes, which it has. Only criteria that are in both the mask and the source arrive.
  dst->copyFrom(src.get(), MxFilterCriteria::Includes | MxFilterCriteria::MinSize |
                               MxFilterCriteria::MaxSize);
  EXPECT_EQ(dst->getCriteria(), MxFilterCriteria::Includes | MxFilterCriteria::MinSize);
  // The options are copied although the mask has no say over them.
  EXPECT_EQ(dst->getOptions(), MxFilterOptions::OlderFromDayEnd);
  EXPECT_EQ(listOf(dst->getIncludes()), (std::vector<std::u16string>{u"*.txt"}));
  EXPECT_EQ(dst->getMinSize(), 5u);
  EXPECT_EQ(dst->getExcludeAttributes(), 0u);
  EXPECT_EQ(statusOf([&] { dst->copyFrom(nullptr, ~0u); }), MxStatus::InvalidArgument);
}

TEST_F(LocalZone, SavedFormRoundTrips) {
  MxPtr<MxItemFilter> f = newFilter();
  f->addInclude(u"x");
  // One one-character pattern: 2 + 4 + 4 + (2 + 8) + 2 + 4 + 4 + 8 + 8 + 48 + 48.
  EXPECT_EQ(f->sizeMax(0), 8u + 134u);
  std::vector<uint8_t> blob(f->sizeMax(0));
  EXPECT_EQ(f->save(blob.data(), static_cast<uint32_t>(blob.size()), 0), blob.size());
  // The pattern list starts after the 2 + 4 + 4 bytes before it: a two-byte length of 8, then the
  // 'x' as two bytes and six zero bytes of terminators and padding.
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 10, blob.begin() + 20),
            (std::vector<uint8_t>{8, 0, 'x', 0, 0, 0, 0, 0, 0, 0}));

  f->addExclude(u"*\\tmp\\*");
  f->setIncludeAttributes(0x20);
  f->setMaxSize(4096);
  f->setAfterDate(MxDate(uint64_t{1'000'000}), MX_DATE_ACCESS);
  f->setNewerThan(MxDateSpan(int64_t{3600}), MX_DATE_CREATE);
  // The filter has grown, so the buffer is sized anew. The number of bytes really written is kept
  // in n, and only that part is compared later.
  blob.assign(f->sizeMax(0), 0);
  const uint32_t n = f->save(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  MxPtr<MxItemFilter> back = newFilter();
  EXPECT_EQ(back->load(blob.data(), n, 0), n);
  EXPECT_EQ(back->getCriteria(), f->getCriteria());
  EXPECT_EQ(listOf(back->getExcludes()), (std::vector<std::u16string>{u"*\\tmp\\*"}));
  EXPECT_EQ(back->getMaxSize(), 4096u);
  EXPECT_EQ(back->getAfterDate(MX_DATE_ACCESS), MxDate(uint64_t{1'000'000}));
  EXPECT_EQ(back->getNewerThan(MX_DATE_CREATE).getTotalSeconds(), 3600);
  std::vector<uint8_t> again(back->sizeMax(0));
  back->save(again.data(), static_cast<uint32_t>(again.size()), 0);
  // Saving the loaded filter must give the same bytes, which also covers the values that have no
  // check of their own above.
  EXPECT_EQ(again, std::vector<uint8_t>(blob.begin(), blob.begin() + n));

  // A truncated blob fails with 104 and keeps what was read before the cut.
  MxPtr<MxItemFilter> cut = newFilter();
  // Ten bytes less cuts into the last block of 48, so the attributes and sizes, which are stored
  // earlier, have already been read.
  EXPECT_EQ(statusOf([&] { cut->load(blob.data(), n - 10, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(cut->getIncludeAttributes(), 0x20u);
  EXPECT_EQ(cut->getMaxSize(), 4096u);
  // Another version reads only its two bytes.
  const uint8_t v2[] = {2, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The filter still held values from the cut blob; loading an unknown version leaves it without
  // criteria and does not touch the bytes after the version.
  EXPECT_EQ(cut->load(v2, sizeof v2, 0), 2u);
  EXPECT_EQ(cut->getCriteria(), 0u);
  uint8_t small[16];
  // A buffer that is too small and a null buffer are told apart by their status.
  EXPECT_EQ(statusOf([&] { f->save(small, sizeof small, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { f->save(nullptr, 0, 0); }), MxStatus::NullObject);
}

}  // namespace
