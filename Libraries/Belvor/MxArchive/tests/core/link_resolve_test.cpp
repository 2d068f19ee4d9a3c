// Link items followed through an item tree: relative and root-based targets, "." and "..",
// the hop limit, loops and links that point into their own folder.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxSHLink.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveRootFolder.h"
#include "archive/BaseArchiveItem.h"
#include "core/LinkResolve.h"

namespace {

std::string ascii(std::u16string_view text) { return std::string(text.begin(), text.end()); }
std::u16string number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// A link record as a format's item would be: its kind and target text, and optionally a folder
// face when the tree holds it as a folder entry.
class LinkItem : public BaseArchiveItem, public MxSHLink {
 public:
  LinkItem(uint32_t kind, std::u16string target) : kind_(kind), target_(std::move(target)) {}
  void* getInterface(uint32_t id) override {
    if (id == MxIid::SHLink) return static_cast<MxSHLink*>(this);
    if (id == MxIid::ArchiveFolder && folder_) return folder_;
    return BaseArchiveItem::getInterface(id);
  }
  uint32_t getLinkKind() override { return kind_; }
  uint32_t getLinkPath(MxString& out) override {
    out = target_.c_str();
    return kind_;
  }
  MxArchiveItem* resolveLink(bool allowInside) override {
    return linkedItemOf(this, allowInside);
  }
  MxArchiveFolder* folder_ = nullptr;

 private:
  uint32_t kind_;
  std::u16string target_;
};

struct LinkTest : ::testing::Test {
  MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
  std::vector<MxPtr<MxArchiveItemUpdate>> keep;

  LinkTest() { root->setOwner(root.get()); }  // as when the tree is attached to an archive

  MxArchiveItem* file(const char16_t* path) {
    keep.emplace_back(new BaseArchiveItem());
    keep.back()->setName(path);
    keep.back()->setAttributes(0x20);
    return root->addItemByPath(keep.back().get(), 0);
  }
  LinkItem* link(const char16_t* path, const std::u16string& target, uint32_t kind = 1) {
    auto* l = new LinkItem(kind, target);
    keep.emplace_back(l);
    l->setName(path);
    l->setAttributes(0x20);
    root->addItemByPath(l, 0);
    return l;
  }
  MxArchiveFolder* folder(const char16_t* path) {
    MxArchiveItem* item = root->findItem(path, 0x10);
    return item ? static_cast<MxArchiveFolder*>(item->getInterface(MxIid::ArchiveFolder))
                : nullptr;
  }
  static std::u16string pathOf(MxArchiveItem* item) {
    if (!item) return u"(null)";
    MxString p;
    item->getPath(p, nullptr, true);
    return p.str();
  }
  std::u16string resolve(const char16_t* path, MxArchiveFolder* start) {
    uint32_t hops = 0;
    return pathOf(resolveLinkPath(path, start, hops));
  }
};

TEST_F(LinkTest, PathsWalkDotsFromTheirStart) {
  file(u"x");
  file(u"a/b");
  file(u"a/c/d");
  struct Case {
    const char16_t* path;
    const char16_t* start;  // null: the root
    std::u16string expected;
  };
  const Case cases[] = {
      {u"a/./b", nullptr, u"a/b"},
      {u"./a/c/d", nullptr, u"a/c/d"},
      {u"../x", u"a", u"x"},
      {u"../b", u"a/c", u"a/b"},
      {u"c/../b", u"a", u"a/b"},
      {u"../x", nullptr, u"x"},  // never above the root: ".." stays there, as in the tree
      {u"../a/../../x", u"a", u"x"},
      {u"..", nullptr, u"(null)"},
      {u"a/missing/d", nullptr, u"(null)"},
      {u"b/anything", u"a", u"(null)"},  // a file is no folder to walk through
  };
  for (const Case& c : cases) {
    MxArchiveFolder* start = c.start ? folder(c.start) : root.get();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(resolve(c.path, start), c.expected)
        << ascii(c.path) << " from " << (c.start ? ascii(c.start) : "the root");
  }
  uint32_t hops = 0;
  EXPECT_EQ(resolveLinkPath(nullptr, root.get(), hops), nullptr);
  EXPECT_EQ(resolveLinkPath(u"x", nullptr, hops), nullptr);
}

TEST_F(LinkTest, SymbolicLinksStartInTheirFolderHardLinksAtTheRoot) {
  file(u"file");
  file(u"dir/file");
  file(u"dir/sub/file");
  LinkItem* symbolic = link(u"dir/sym", u"sub/../file", 1);
  LinkItem* hard = link(u"dir/hard", u"dir/sub/file", 2);
  EXPECT_EQ(pathOf(getLinkTarget(symbolic)), u"dir/file");
  EXPECT_EQ(pathOf(getLinkTarget(hard)), u"dir/sub/file");
  EXPECT_EQ(pathOf(symbolic->resolveLink(false)), u"dir/file");
  // A link to a folder on the way is followed like the folder.
  link(u"to-sub", u"dir/sub");
  EXPECT_EQ(resolve(u"to-sub/file", root.get()), u"dir/sub/file");
  EXPECT_EQ(getLinkTarget(nullptr), nullptr);
  EXPECT_EQ(getLinkTarget(link(u"dangling", u"nowhere")), nullptr);
}

TEST_F(LinkTest, ChainsEndAfterThirtyTwoHops) {
  file(u"end");
  // l1 -> l2 -> ... -> lN -> end: N hops.
  auto chain = [&](const std::u16string& prefix, int n) {
    for (int i = 1; i <= n; ++i) {
      const std::u16string next = i == n ? u"end" : prefix + u"-" + number(i + 1);
      link((prefix + u"-" + number(i)).c_str(), next);
    }
    return root->findItem((prefix + u"-1").c_str(), 0x80);
  };
  EXPECT_EQ(pathOf(getLinkTarget(chain(u"a", 32))), u"end");
  EXPECT_EQ(getLinkTarget(chain(u"b", 33)), nullptr);
  // A loop ends at the limit as well.
  link(u"p", u"q");
  link(u"q", u"p");
  EXPECT_EQ(getLinkTarget(root->findItem(u"p", 0x80)), nullptr);
}

TEST_F(LinkTest, AFolderLinkIntoItsOwnSubtreeIsRefusedUnlessAllowed) {
  file(u"d/sub/f");
  // A link held as a folder entry of the tree, pointing into itself.
  auto* self = new LinkItem(1, u"self/inner");
  keep.emplace_back(self);
  self->setName(u"self");
  self->setAttributes(0x10);
  MxPtr<ArchiveFolderItem> entry = createArchiveFolderItemForItem(self);
  root->addFolderItem(entry.get(), 0);
  self->folder_ = entry->folderFace();
  keep.emplace_back(new BaseArchiveItem());
  keep.back()->setName(u"inner");
  keep.back()->setAttributes(0x10);
  entry->folder().addItem(keep.back().get(), 0);

  EXPECT_EQ(pathOf(self->resolveLink(true)), u"self/inner/");
  EXPECT_EQ(self->resolveLink(false), nullptr);

  MxArchiveItem* d = root->findItem(u"d", 0x10);
  MxArchiveItem* f = root->findItem(u"d/sub/f", 0x80);
  EXPECT_TRUE(isItemInFolder(d, f));
  EXPECT_FALSE(isItemInFolder(f, d));
  EXPECT_FALSE(isItemInFolder(d, root->findItem(u"self", 0x10)));
  EXPECT_TRUE(isItemInFolder(nullptr, f));
  EXPECT_FALSE(isItemInFolder(d, nullptr));
}

}  // namespace
