// Compression profiles choose a method per file; filters and profiles persist as blobs.
#include <gtest/gtest.h>

#include <vector>

#include "MxArchive/MxCompressProfile.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"

namespace {

// Checks how a compression profile picks a method for a file, and how profiles and filters come
// back from their saved bytes. fileStat describes the file being asked about, and filterFor ties a
// name pattern to a method. A profile asks its filters in the order they were added and uses its
// own method when none matches. Saving takes two steps: sizeMax gives the buffer size, then save
// writes and returns the bytes used.
MxStat fileStat(const char16_t* name, uint64_t size) {
  MxStat s;
  s.setUsageMask(0);
  s.setName(name);
  s.setSize(size);
  return s;
}

// The item filter is handed over as a raw pointer and the local reference ends on return, so the
// compress filter must keep it alive itself. A null pattern leaves the item filter without
// includes.
MxPtr<MxCompressFilter> filterFor(const char16_t* pattern, uint32_t method, uint16_t level) {
  MxPtr<MxItemFilter> items;
  mxCreateItemFilter(items);
  if (pattern) items->addInclude(pattern);
  MxPtr<MxCompressFilter> f;
  mxCreateCompressFilter(f, items.get());
  f->setCompressMethod(method, level, 0);
  return f;
}

TEST(CompressProfile, ChoosesTheFirstMatchingFilter) {
  MxPtr<MxCompressProfile> p;
  mxCreateCompressProfile(p);
  EXPECT_EQ(p->getMethodFor(fileStat(u"a.txt", 1)).getMethodID(), MX_CM_DEFLATE);
  EXPECT_EQ(p->getMethodFor(fileStat(u"a.txt", 1)).getLevel(), 5);

  // The temporary reference ends with this statement, so the profile must take its own.
  p->addFilter(filterFor(u"*.zip", MX_CM_STORE, 0).get());
  p->addFilter(filterFor(u"*.txt", MX_CM_BZIP2, 9).get());
  p->addFilter(filterFor(u"a.*", MX_CM_DEFLATE64, 3).get());
  struct Case {
    const char16_t* name;
    MX_COMPRESS_METHOD method;
  };
  // a.txt matches both *.txt and a.*, and gets bzip2 because that filter was added first. b.doc
  // matches no filter and falls back to the profile's deflate.
  for (const Case& c : {Case{u"x.zip", MX_CM_STORE}, Case{u"a.txt", MX_CM_BZIP2},
                        Case{u"a.doc", MX_CM_DEFLATE64}, Case{u"b.doc", MX_CM_DEFLATE}})
    EXPECT_EQ(p->getMethodFor(fileStat(c.name, 1)).getMethodID(), c.method);

  // An empty item filter catches every file that reaches it.
  MxPtr<MxCompressFilter> all = filterFor(u"*.none", MX_CM_LZMA, 5);
  all->setItemFilter(nullptr);
  // Null is turned into an empty item filter: the getter still returns an object, and the *.none
  // pattern no longer applies.
  ASSERT_NE(all->getItemFilter(), nullptr);
  p->addFilter(all.get());
  EXPECT_EQ(p->getMethodFor(fileStat(u"b.doc", 1)).getMethodID(), MX_CM_LZMA);
  EXPECT_EQ(statusOf([&] { p->addFilter(nullptr); }), MxStatus::InvalidArgument);
}

TEST(CompressProfile, FilterIteratorIsASnapshot) {
  MxPtr<MxCompressProfile> p;
  mxCreateCompressProfile(p);
  MxPtr<MxCompressFilter> a = filterFor(u"*.a", MX_CM_STORE, 0);
  p->addFilter(a.get());
  MxPtr<MxObjectIterator<MxCompressFilter>> it;
  p->getFilters(it);
  // The iterator must survive this call with its filter, so it cannot read the profile's live
  // list.
  p->clearFilters();
  MxPtr<MxCompressFilter> got;
  it->next(got);
  EXPECT_EQ(got.get(), a.get());
  it->next(got);
  // The end is signalled by a null result, which also replaces the filter fetched before.
  EXPECT_FALSE(got);
  it->reset();
  it->next(got);
  EXPECT_EQ(got.get(), a.get());
}

TEST(CompressProfile, SavedFormRoundTrips) {
  MxPtr<MxCompressProfile> p;
  mxCreateCompressProfile(p);
  p->setName(u"fast");
  p->setDescription(u"store archives, squeeze text");
  p->getCompressMethod().setMethod(MX_CM_DEFLATE, 1, 0);
  p->addFilter(filterFor(u"*.zip", MX_CM_STORE, 0).get());
  p->addFilter(filterFor(u"*.txt", MX_CM_BZIP2, 7).get());
  std::vector<uint8_t> blob(p->sizeMax(0));
  const uint32_t n = p->save(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  // For this profile sizeMax is exact, not merely an upper bound.
  EXPECT_EQ(n, blob.size());

  MxPtr<MxCompressProfile> back;
  mxCreateCompressProfile(back);
  EXPECT_EQ(back->load(blob.data(), n, 0), n);
  EXPECT_EQ(std::u16string(back->getName()), u"fast");
  EXPECT_EQ(std::u16string(back->getDescription()), u"store archives, squeeze text");
  EXPECT_EQ(back->getCompressMethod().getLevel(), 1);
  MxPtr<MxObjectIterator<MxCompressFilter>> it;
  back->getFilters(it);
  MxPtr<MxCompressFilter> f;
  it->next(f);
  EXPECT_EQ(f->getCompressMethod().getMethodID(), MX_CM_STORE);
  it->next(f);
  EXPECT_EQ(f->getCompressMethod().getMethodID(), MX_CM_BZIP2);
  EXPECT_EQ(f->getCompressMethod().getLevel(), 7);
  // Patterns ignore case, so n.TXT matches the loaded *.txt filter.
  EXPECT_EQ(back->getMethodFor(fileStat(u"n.TXT", 3)).getMethodID(), MX_CM_BZIP2);

  // Truncated inside the second filter: 104, the first filter stays loaded.
  MxPtr<MxCompressProfile> cut;
  mxCreateCompressProfile(cut);
  // Loading is not all or nothing: after this failure the profile holds whatever was read before
  // the cut.
  EXPECT_EQ(statusOf([&] { cut->load(blob.data(), n - 3, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(std::u16string(cut->getName()), u"fast");
  EXPECT_EQ(cut->getMethodFor(fileStat(u"a.zip", 1)).getMethodID(), MX_CM_STORE);

  // Another version clears the profile and reads nothing more.
  const uint8_t v2[] = {2, 0, 8, 0};
  EXPECT_EQ(back->load(v2, sizeof v2, 0), 2u);
  EXPECT_EQ(std::u16string(back->getName()), u"");
  // The *.txt filter is gone too, so the same kind of file now gets the default method.
  EXPECT_EQ(back->getMethodFor(fileStat(u"n.txt", 3)).getMethodID(), MX_CM_DEFLATE);
  uint8_t small[4];
  EXPECT_EQ(statusOf([&] { p->save(small, sizeof small, 0); }), MxStatus::InvalidArgument);
}

TEST(CompressFilter, SavedFormAndInterfaces) {
  MxPtr<MxCompressFilter> f = filterFor(u"*.log", MX_CM_BZIP2, 3);
  EXPECT_EQ(f->getInterface(39), f->getItemFilter());
  EXPECT_EQ(f->getInterface(38), f.get());
  std::vector<uint8_t> blob(f->sizeMax(0));
  // The item filter's saved form is nested in this one, so a change to its size changes this total
  // too.
  EXPECT_EQ(blob.size(), 2u + 6u + f->getItemFilter()->sizeMax(0));
  const uint32_t n = f->save(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  MxPtr<MxCompressFilter> back;
  // Created without an item filter, so the pattern checked below can only come from load.
  mxCreateCompressFilter(back, nullptr);
  EXPECT_EQ(back->load(blob.data(), n, 0), n);
  EXPECT_EQ(back->getCompressMethod().getMethodID(), MX_CM_BZIP2);
  EXPECT_TRUE(back->getItemFilter()->matchPath(u"x.log"));
  EXPECT_FALSE(back->getItemFilter()->matchPath(u"x.txt"));
}

}  // namespace
