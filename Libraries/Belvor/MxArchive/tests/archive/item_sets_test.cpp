// Iterators in tree order, sorted iteration by every key, and item sets with their totals,
// membership and visitor walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveRootFolder.h"
#include "archive/BaseArchiveItem.h"

namespace {

// An item with the values the sort keys read.
class ValueItem : public BaseArchiveItem {
 public:
  uint32_t getCrc() override { return crc; }
  uint32_t getMethod() override { return method; }
  // An empty comment is reported as null, the way an item without a comment appears to the sort.
  const char16_t* getComment() override { return comment.isEmpty() ? nullptr : comment.str(); }
  uint32_t crc = 0;
  uint32_t method = 0;
  MxString comment;
};

struct SetsTest : ::testing::Test {
  MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
  // Holds a reference to each added item, so the raw pointers that add() returns stay valid for
  // the whole test.
  std::vector<MxPtr<ValueItem>> keep;

  // The full path is first set as the item's name. addItemByPath then files the item under its
  // folders, creating them as needed, and from then on getName() gives just the last part. The
  // default attributes 0x20 mark a plain file.
  ValueItem* add(const char16_t* path, uint32_t attributes = 0x20) {
    keep.emplace_back(new ValueItem());
    keep.back()->setName(path);
    keep.back()->setAttributes(attributes);
    EXPECT_NE(root->addItemByPath(keep.back().get(), 0), nullptr);
    return keep.back().get();
  }
  // Runs the iterator to its end, so it needs a reset() before it can be used again.
  static std::vector<std::u16string> walk(MxIterator* it) {
    std::vector<std::u16string> out;
    while (it->hasNext()) out.emplace_back(it->next()->getName());
    return out;
  }
  // Always recursive and with nothing excluded. The default flag 0x80 selects files only.
  std::vector<std::u16string> sorted(uint32_t key, uint32_t flags = 0x80) {
    MxPtr<MxIterator> it;
    root->createIterator(it, flags, true, key, 0);
    return walk(it.get());
  }
  using Names = std::vector<std::u16string>;
};

TEST_F(SetsTest, TraversalTable) {
  add(u"a/b.txt");
  add(u"c.txt");
  add(u"a/z/d.txt");
  struct Case {
    uint32_t flags;
    bool recursive;
    uint32_t excluded;
    Names expected;
  };
  // In the tree, a holds z and b.txt, and z holds d.txt. A folder comes before its content, and
  // its sub-folders before its files. Flag 0x80 selects files and 0x10 folders. An excluded folder
  // is left out but still entered: with 0x40 excluded, a is missing while z and both files below
  // remain.
  const Case cases[] = {
      {0x80, true, 0, {u"d.txt", u"b.txt", u"c.txt"}},
      {0x90, true, 0, {u"a", u"z", u"d.txt", u"b.txt", u"c.txt"}},
      {0x10, true, 0, {u"a", u"z"}},
      {0x90, false, 0, {u"a", u"c.txt"}},
      {0x80, false, 0, {u"c.txt"}},
      {0x90, true, 0x40, {u"z", u"d.txt", u"b.txt", u"c.txt"}},  // a has a sub-folder
      {0x10 | 0x40, true, 0, {u"a"}},                            // required bit
  };
  for (const Case& c : cases) {
    MxPtr<MxIterator> it;
    root->createIterator(it, c.flags, c.recursive, 0, c.excluded);
    ASSERT_TRUE(it);
    EXPECT_EQ(walk(it.get()), c.expected) << std::hex << c.flags << " " << c.recursive;
    // After walking to the end, reset() must lead back to the first item.
    it->reset();
    EXPECT_EQ(std::u16string(it->next()->getName()), c.expected[0]);
  }
  // Flags that select neither files nor folders give no iterator at all, not an empty one.
  MxPtr<MxIterator> none;
  root->createIterator(none, 0, true, 0, 0);
  EXPECT_FALSE(none);
}

TEST_F(SetsTest, SortKeysBothWays) {
  ValueItem* x = add(u"x");
  ValueItem* ya = add(u"y.a");
  ValueItem* zb = add(u"sub/z.b");
  ValueItem* bb = add(u"b.b");
  // The values are spread so that the keys give differing orders. The two equal sizes of 10 show
  // that ties fall back to the name, y.a before z.b.
  x->setSize(30);
  ya->setSize(10);
  zb->setSize(10);
  bb->setSize(20);
  x->setCompressedSize(3);
  ya->setCompressedSize(4);
  zb->setCompressedSize(2);
  bb->setCompressedSize(1);
  x->setDate(MxDate(uint64_t{300}), MX_DATE_MODIFY);
  ya->setDate(MxDate(uint64_t{100}), MX_DATE_MODIFY);
  zb->setDate(MxDate(uint64_t{400}), MX_DATE_MODIFY);
  bb->setDate(MxDate(uint64_t{200}), MX_DATE_MODIFY);
  x->crc = 9, ya->crc = 7, zb->crc = 8, bb->crc = 1;
  x->method = 8, ya->method = 0, zb->method = 14, bb->method = 12;
  // x keeps no comment and sorts first. "Alpha" and "alpha" differ only by case, so 0x0009 puts
  // z.b first, while 0x4009 sees a tie and orders b.b before z.b by name.
  ya->comment = u"beta", zb->comment = u"Alpha", bb->comment = u"alpha";
  // The second argument is compared before the first: y.a at 900 with 0 comes ahead of b.b at 10
  // with 1.
  x->setDataOffset(50, 1, 0);
  ya->setDataOffset(900, 0, 0);
  zb->setDataOffset(100, 0, 0);
  bb->setDataOffset(10, 1, 0);
  struct Case {
    uint32_t key;
    Names expected;
  };
  // For the ratio key 0x0006 the savings are 60 % for y.a, 80 % for z.b, 90 % for x and 95 % for
  // b.b, lowest first. Key 0x1001 goes by the whole path, so z.b follows its folder sub and stands
  // before x.
  const Case cases[] = {
      {0x0001, {u"b.b", u"x", u"y.a", u"z.b"}},
      {0x0002, {u"x", u"y.a", u"b.b", u"z.b"}},
      {0x0003, {u"y.a", u"z.b", u"b.b", u"x"}},
      {0x0004, {u"y.a", u"b.b", u"x", u"z.b"}},
      {0x0005, {u"b.b", u"z.b", u"x", u"y.a"}},
      {0x0006, {u"y.a", u"z.b", u"x", u"b.b"}},
      {0x0007, {u"y.a", u"x", u"b.b", u"z.b"}},
      {0x0008, {u"b.b", u"y.a", u"z.b", u"x"}},
      {0x0009, {u"x", u"z.b", u"b.b", u"y.a"}},
      {0x4009, {u"x", u"b.b", u"z.b", u"y.a"}},
      {0x000A, {u"z.b", u"y.a", u"b.b", u"x"}},
      {0x1001, {u"b.b", u"sub", u"z.b", u"x", u"y.a"}},
  };
  for (const Case& c : cases) {
    // The path key is run with folders included, so that sub shows up next to its content.
    const uint32_t flags = c.key == 0x1001 ? 0x90 : 0x80;
    Names forward = sorted(c.key, flags);
    EXPECT_EQ(forward, c.expected) << std::hex << c.key;
    // The bit 0x8000 reverses the complete order, ties included, so the list read from its end
    // must equal the forward one.
    Names backward = sorted(c.key | 0x8000, flags);
    EXPECT_EQ(Names(backward.rbegin(), backward.rend()), c.expected) << std::hex << c.key;
  }
}

TEST_F(SetsTest, RatioSortsByFourDecimals) {
  // 12.34561 % and 12.34569 % as size and compressed size.
  ValueItem* b = add(u"b");
  ValueItem* a = add(u"a");
  ValueItem* c = add(u"c");
  // b saves 12.34561 % and a saves 12.34569 %. Cut to 12.3456 they are equal and the name decides,
  // a before b; an exact comparison would put b first. c saves nothing and leads.
  b->setSize(10'000'000), b->setCompressedSize(8'765'439);
  a->setSize(10'000'000), a->setCompressedSize(8'765'431);
  c->setSize(10), c->setCompressedSize(10);
  EXPECT_EQ(sorted(0x0006), (Names{u"c", u"a", u"b"}));
}

TEST_F(SetsTest, CaseInsensitiveNameKeyUsesTheFixedFold) {
  add(u"B");
  add(u"a");
  add(u"C");
  // Without the fold, names compare by character code and both capitals come before the small a;
  // 0x4000 makes the comparison ignore case.
  EXPECT_EQ(sorted(0x0001), (Names{u"B", u"C", u"a"}));
  EXPECT_EQ(sorted(0x4001), (Names{u"a", u"B", u"C"}));
}

MxPtr<MxArchiveItemSet> newSet() {
  MxPtr<MxArchiveItemSet> s;
  mxCreateArchiveItemSet(s);
  return s;
}

// The set ends up holding two files and one folder, and the last argument of the totals and of
// contains() says how many folder levels below its own entries count.
TEST_F(SetsTest, ItemSetTotals) {
  ValueItem* f1 = add(u"one", 0x20);
  ValueItem* f2 = add(u"two", 0x21);
  f1->setSize(100), f1->setCompressedSize(40);
  f2->setSize(5), f2->setCompressedSize(5);
  ValueItem* inner = add(u"dir/inner", 0x22);
  inner->setSize(1000);
  add(u"dir/sub/deep", 0x20);
  MxArchiveItem* dir = root->findItem(u"dir", 0x10);

  MxPtr<MxArchiveItemSet> set = newSet();
  set->add(f1);
  set->add(f2);
  MxItemStatistics s{};
  EXPECT_EQ(set->getStatistics(&s, 0x90, 0, 0), 1u);
  EXPECT_EQ(s.files, 2u);
  EXPECT_EQ(s.size, 105u);
  EXPECT_EQ(s.compressedSize, 45u);
  // The attributes are combined over the counted files: 0x20 | 0x21 is 0x21 and 0x20 & 0x21 is
  // 0x20.
  EXPECT_EQ(s.attributesOr, 0x21u);
  EXPECT_EQ(s.attributesAnd, 0x20u);

  set->add(dir);
  EXPECT_EQ(set->getItemCount(0x90, false), 3u);
  // The three entries themselves plus inner, sub and deep, which lie below dir.
  EXPECT_EQ(set->getItemCount(0x90, true), 6u);
  // dir was added last but has index 0, because folders come before files.
  EXPECT_EQ(set->getItem(0, 0x90), dir);
  EXPECT_EQ(set->findItem(u"dir", 0x10), dir);
  // The search covers the set's own entries and does not look into its folders.
  EXPECT_EQ(set->findItem(u"inner", 0x90), nullptr);
  // One level down adds inner to the files, so the size is 100 + 5 + 1000 = 1105.
  set->getStatistics(&s, 0x90, 0, 1);
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.folders, 2u);  // dir and sub, not what lies in sub
  EXPECT_EQ(s.size, 1105u);
  set->getStatistics(&s, 0x80, 0, 1);
  EXPECT_EQ(s.folders, 0u);  // no folder counted, none descended into
  EXPECT_EQ(s.files, 2u);
  EXPECT_EQ(statusOf([&] { set->getStatistics(nullptr, 0x90, 0, 0); }), MxStatus::InvalidArgument);

  EXPECT_TRUE(set->contains(f1, 0));
  EXPECT_FALSE(set->contains(inner, 0));
  EXPECT_TRUE(set->contains(inner, 1));
  // deep lies two levels below the entry dir, so a depth of 1 does not reach it and 2 does.
  EXPECT_FALSE(set->contains(root->findItem(u"dir/sub/deep", 0x80), 1));
  EXPECT_TRUE(set->contains(root->findItem(u"dir/sub/deep", 0x80), 2));

  MxPtr<MxIterator> it;
  // For a set, flags of 0 select files and folders alike, unlike the tree's own iterator, which
  // gives none.
  set->createIterator(it, 0, true, 0x0001, 0);
  EXPECT_EQ(walk(it.get()), (Names{u"deep", u"dir", u"inner", u"one", u"sub", u"two"}));
  set->clear();
  EXPECT_EQ(set->getItemCount(0x90, true), 0u);
  // Adds the direct children of the root and not the root itself: one folder and two files.
  set->addContents(root.get());
  EXPECT_EQ(set->getItemCount(0x10, false), 1u);
  EXPECT_EQ(set->getItemCount(0x80, false), 2u);
}

// Records each name and returns 4 at "two". That value ends the walk and becomes the result of
// forEach.
int32_t recordUntilSecondFile(void* argument, MxArchiveItem* item, void*) {
  auto* seen = static_cast<std::vector<std::u16string>*>(argument);
  seen->emplace_back(item->getName());
  return std::u16string(item->getName()) == u"two" ? 4 : 0;
}

// Records each name and returns 1 for the item named by skip, which keeps the walk out of that
// folder without ending it. skip must point to a name, since it is compared each time.
int32_t recordAll(void* argument, MxArchiveItem* item, void* skip) {
  auto* seen = static_cast<std::vector<std::u16string>*>(argument);
  seen->emplace_back(item->getName());
  return std::u16string(item->getName()) == static_cast<const char16_t*>(skip) ? 1 : 0;
}

TEST_F(SetsTest, ForEachVisitsFilesThenFolders) {
  ValueItem* one = add(u"one");
  ValueItem* two = add(u"two");
  add(u"dir/inner");
  add(u"dir/sub/deep");
  // Lies in the tree but is never put in the set, so it must not turn up in any walk.
  add(u"other/x");
  MxPtr<MxArchiveItemSet> set = newSet();
  // The folder is added first, yet the walk is expected to visit the two files before it.
  set->add(root->findItem(u"dir", 0x10));
  set->add(one);
  set->add(two);
  std::vector<std::u16string> seen;
  EXPECT_EQ(set->forEach(&seen, recordUntilSecondFile, nullptr, 0x90, 0, 5), 4);
  EXPECT_EQ(seen, (Names{u"one", u"two"}));
  seen.clear();
  // No item is called "none", so nothing is skipped and the walk runs to its end with result 0.
  // The cast is needed because the user argument is a plain void pointer.
  EXPECT_EQ(set->forEach(&seen, recordAll, const_cast<char16_t*>(u"none"), 0x90, 0, 5), 0);
  // Files come before folders at each level: inner is seen before sub, whose own content follows
  // it.
  EXPECT_EQ(seen, (Names{u"one", u"two", u"dir", u"inner", u"sub", u"deep"}));
  seen.clear();
  set->forEach(&seen, recordAll, const_cast<char16_t*>(u"sub"), 0x90, 0, 5);
  // The skipped folder itself has been visited; only deep below it is missing.
  EXPECT_EQ(seen, (Names{u"one", u"two", u"dir", u"inner", u"sub"}));
  seen.clear();
  // With a depth of 0 the folder is still visited but not entered.
  set->forEach(&seen, recordAll, const_cast<char16_t*>(u"none"), 0x90, 0, 0);
  EXPECT_EQ(seen, (Names{u"one", u"two", u"dir"}));
  EXPECT_EQ(statusOf([&] { set->forEach(nullptr, nullptr, nullptr, 0x90, 0, 0); }),
            MxStatus::InvalidArgument);
}

}  // namespace
