// The item tree: sorted folders, implicit folders, placing by path (and never above the
// root), lookups, renaming on clash, counting and pruning.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveRootFolder.h"
#include "archive/BaseArchiveItem.h"

namespace {

// Builds small archive trees and checks where entries land, what they are called and how they are
// found again. Each test starts from its own root; the helpers make an item whose name holds the
// stored path, let the root place it, and read the result back as a path or a list of names. The
// fixture's list holds a pointer to each item the helper makes, so the raw pointers stay usable to
// the end of the test, even for items refused or replaced. Mask 0x10 selects folders, 0x80 files
// and 0x90 both.
struct TreeTest : ::testing::Test {
  MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
  std::vector<MxPtr<BaseArchiveItem>> keep;

  // Growing the vector moves the smart pointers, not the items, so pointers returned earlier stay
  // valid.
  BaseArchiveItem* item(const char16_t* name, uint32_t attributes = 0x20) {
    keep.emplace_back(new BaseArchiveItem());
    keep.back()->setName(name);
    keep.back()->setAttributes(attributes);
    return keep.back().get();
  }
  // Null means the root refused the item. For a directory entry the result is the folder's own
  // entry in the tree, not the item passed in.
  MxArchiveItem* add(const char16_t* path, uint32_t flags = 0, uint32_t attributes = 0x20) {
    return root->addItemByPath(item(path, attributes), flags);
  }
  static std::u16string pathOf(MxArchiveItem* i) {
    MxString p;
    i->getPath(p, nullptr, true);
    return p.str();
  }
  // Walks up from index 0 until getItem gives null, so only direct children are listed.
  std::vector<std::u16string> names(ArchiveFolder& f, uint32_t mask) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0; MxArchiveItem* e = f.getItem(i, mask); ++i) out.emplace_back(e->getName());
    return out;
  }
};

TEST_F(TreeTest, NameOrderFollowsTheCaseFlag) {
  for (const char16_t* n : {u"b", u"a", u"B2"}) root->addItem(item(n), 0);
  // By code unit 'B' (0x42) sorts before 'a' (0x61). In the folded tree below, "b" precedes "B2"
  // because it is then a prefix of it.
  EXPECT_EQ(names(*root, 0x80), (std::vector<std::u16string>{u"B2", u"a", u"b"}));
  MxPtr<ArchiveRootFolder> folded = createArchiveRootFolder();
  // Cleared while the folder is still empty, so all three names are placed under one ordering.
  folded->setFlags(0);
  for (const char16_t* n : {u"b", u"a", u"B2"}) folded->addItem(item(n), 0);
  EXPECT_EQ(names(*folded, 0x80), (std::vector<std::u16string>{u"a", u"b", u"B2"}));
  // Folding is fixed, not the locale's: non-ASCII letters fold too.
  EXPECT_NE(folded->addItem(item(u"\u00C9t\u00E9"), 0), nullptr);
  // The name added above with the case of each letter swapped: a duplicate once folded, so it is
  // refused.
  EXPECT_EQ(folded->addItem(item(u"\u00E9T\u00C9"), 0), nullptr);
  EXPECT_NE(folded->findByName(u"\u00E9T\u00C9", 0x80), nullptr);
}

TEST_F(TreeTest, PathsMakeImplicitFolders) {
  MxArchiveItem* z = add(u"x/y/z.txt");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(pathOf(z), u"x/y/z.txt");
  EXPECT_EQ(root->getItemCount(0x10, false), 1u);
  // Three in all: x, x/y and z.txt. The count above does not recurse and sees only x.
  EXPECT_EQ(root->getItemCount(0x90, true), 3u);
  MxArchiveItem* x = root->findItem(u"x", 0x10);
  MxArchiveItem* y = root->findItem(u"x/y", 0x10);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->getFlags(), 0x71);  // implicit, with a sub-folder
  // The mask leaves out 0x40, so that bit of x's 0x71 is not checked for y.
  EXPECT_EQ(y->getFlags() & 0x31, 0x31);
  EXPECT_EQ(root->findItem(u"x\\y\\z.txt", 0x80), z);
  EXPECT_EQ(root->findItem(u"/x/./y/../y/z.txt", 0x80), z);
  EXPECT_EQ(root->findItem(u"x/q/z.txt", 0x80), nullptr);
  EXPECT_EQ(pathOf(y), u"x/y/");
  MxArchiveFolder* yFolder = static_cast<MxArchiveFolder*>(y->getInterface(MxIid::ArchiveFolder));
  EXPECT_EQ(yFolder->findItem(u"z.txt", 0x80), z);
  // From inside a folder, ".." gives the parent's entry, so a lookup can climb out of the folder
  // it starts in.
  EXPECT_EQ(yFolder->findItem(u"..", 0x10), x);
  EXPECT_EQ(yFolder->findItem(u"../y/z.txt", 0x80), z);
  EXPECT_EQ(statusOf([&] { root->findItem(nullptr, 0x90); }), MxStatus::InvalidArgument);
}

TEST_F(TreeTest, DirectoryEntryLinksTheImplicitFolder) {
  add(u"x/y.txt");
  BaseArchiveItem* dir = item(u"x/", 0x10);
  // The folder x already exists because of x/y.txt, so the entry is tied to it instead of being
  // refused as a duplicate, and the file inside stays.
  MxArchiveItem* placed = root->addItemByPath(dir, 0);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(root->getItemCount(0x10, false), 1u);
  auto* entry = static_cast<ArchiveFolderItem*>(placed->getInterface(MxClsid::ArchiveFolderItem));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->getLinkedItem(), static_cast<MxArchiveItem*>(dir));
  EXPECT_EQ(std::u16string(dir->getName()), u"x");
  EXPECT_EQ(placed->getFlags() & 0x20, 0);  // no longer implicit
  EXPECT_EQ(entry->getFolder()->getItemCount(0x80, false), 1u);
}

TEST_F(TreeTest, NamesNeverLeaveTheTree) {
  struct Case {
    const char16_t* stored;
    uint32_t flags;
    const char16_t* path;  // where it lands, null: refused
    bool changed;
  };
  // With flags 0, ".." cancels the folder before it: a/../b.txt leaves b.txt, and q/.. leaves
  // nothing to place. A step above the root is dropped and marks the item as changed, as does
  // turning ':' into '_'; losing a leading slash or a drive does not. With 0x8, "." and ".." are
  // simply left out, so ../x/../../up.txt keeps x and gives x/up.txt without a mark, and '<' and
  // '>' stay in the name.
  const Case cases[] = {
      {u"a/../b.txt", 0, u"b.txt", false},
      {u"a:b", 0, u"a_b", true},
      {u"../../etc/passwd", 0, u"etc/passwd", true},
      {u"/abs/file", 0, u"abs/file", false},
      {u"c:\\win\\f.ini", 0, u"win/f.ini", false},
      {u"q/..", 0, nullptr, false},
      {u"../x/../../up.txt", 0x8, u"x/up.txt", false},
      {u"//srv/./share/f", 0x8, u"srv/share/f", false},
      {u"d:/k<1>.txt", 0x8, u"k<1>.txt", false},
      {u"..", 0x8, nullptr, false},
  };
  for (const Case& c : cases) {
    // A new root for each case, so a name placed by one cannot clash with the next.
    MxPtr<ArchiveRootFolder> fresh = createArchiveRootFolder();
    BaseArchiveItem* i = item(c.stored);
    MxArchiveItem* placed = fresh->addItemByPath(i, c.flags);
    // Narrowed unit by unit for the failure message; the stored names are all ASCII, so nothing is
    // lost.
    const std::string what(c.stored, c.stored + std::u16string(c.stored).size());
    if (!c.path) {
      EXPECT_EQ(placed, nullptr) << what;
      continue;
    }
    ASSERT_NE(placed, nullptr) << what;
    EXPECT_EQ(pathOf(placed), c.path) << what;
    EXPECT_EQ((i->getFlags() & 0x2000) != 0, c.changed) << what;
  }
}

TEST_F(TreeTest, ClashesAndRenaming) {
  add(u"x/inner.txt");
  EXPECT_EQ(add(u"x"), nullptr);  // a file where a folder is
  MxArchiveItem* renamed = add(u"x", 0x2);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(std::u16string(renamed->getName()), u"x(0)");
  EXPECT_TRUE(renamed->getFlags() & 0x2000);
  // x(0) is taken by now, so the number goes up by one.
  EXPECT_EQ(std::u16string(add(u"x", 0x2)->getName()), u"x(1)");
  MxArchiveItem* f = add(u"f.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(root->findItem(u"f.txt", 0x80), f);
  EXPECT_EQ(add(u"f.txt"), nullptr);
  // The number follows the whole name, extension included.
  EXPECT_EQ(std::u16string(add(u"f.txt", 0x2)->getName()), u"f.txt(0)");
  EXPECT_EQ(std::u16string(add(u"", 0x2)->getName()), u"no_name");
  // A folder where a file is.
  EXPECT_EQ(add(u"f.txt/", 0, 0x10), nullptr);
  // Replace swaps the entry in place and lets the old one go.
  BaseArchiveItem* second = item(u"f.txt");
  EXPECT_EQ(root->addItemByPath(second, 0x4), second);
  EXPECT_EQ(root->findItem(u"f.txt", 0x80), second);
  EXPECT_EQ(statusOf([&] { root->addItemByPath(nullptr, 0); }), MxStatus::InvalidArgument);
}

// Lookups try the place the last one found first: in whatever order names come, present
// and absent, before removals and after, each finds exactly its own entry.
TEST_F(TreeTest, LookupsInAnyOrderFindTheirOwnEntry) {
  // Every second letter, so the absent names fall before the first entry, in each gap and after
  // the last.
  const std::vector<std::u16string> present{u"b", u"d", u"f", u"h", u"j"};
  for (const char16_t* n : {u"f", u"b", u"j", u"d", u"h"}) {
    root->addItem(item(n), 0);
    // The temporary pointer ends with this statement, so the root must hold its own reference for
    // the later lookups to work.
    root->addFolderItem(createArchiveFolderItem((std::u16string(u"dir_") + n).c_str(), 5).get(), 0);
  }
  const auto check = [&](const std::vector<std::u16string>& expected) {
    // Upwards, downwards, each name twice in a row, and jumping about. File and folder lookups
    // alternate inside the loop, so a place found for one kind must not mislead the other.
    for (const char16_t* order : {u"abcdefghijk", u"kjihgfedcba", u"ffbbjjaakkdd", u"jbhdfakfb"}) {
      for (const char16_t* c = order; *c; ++c) {
        const std::u16string name(1, *c);
        const bool there = std::find(expected.begin(), expected.end(), name) != expected.end();
        MxArchiveItem* found = root->findByName(name.c_str(), 0x80);
        EXPECT_EQ(found != nullptr, there) << static_cast<char>(*c);
        if (found) {
          EXPECT_EQ(std::u16string(found->getName()), name);
        }
        MxArchiveItem* folder = root->findByName((u"dir_" + name).c_str(), 0x10);
        EXPECT_EQ(folder != nullptr, there) << static_cast<char>(*c);
        if (folder) {
          EXPECT_EQ(std::u16string(folder->getName()), u"dir_" + name);
        }
      }
    }
  };
  check(present);
  EXPECT_EQ(names(*root, 0x80), present);
  // The last entries go: a place tried past the end is searched again.
  root->removeItem(root->findByName(u"j", 0x80));
  root->removeItem(root->findByName(u"h", 0x80));
  root->removeFolderItem(static_cast<ArchiveFolderItem*>(
      root->findByName(u"dir_j", 0x10)->getInterface(MxClsid::ArchiveFolderItem)));
  root->removeFolderItem(static_cast<ArchiveFolderItem*>(
      root->findByName(u"dir_h", 0x10)->getInterface(MxClsid::ArchiveFolderItem)));
  // Goes in at the front and shifts b, d and f by one, so a place remembered from before holds
  // another name.
  root->addItem(item(u"a"), 0);
  root->addFolderItem(createArchiveFolderItem(u"dir_a", 5).get(), 0);
  check({u"a", u"b", u"d", u"f"});
  EXPECT_EQ(names(*root, 0x80), (std::vector<std::u16string>{u"a", u"b", u"d", u"f"}));
}

// A path is made through every folder above its item, however deep, and stops at the
// folder asked for by either of its faces.
TEST_F(TreeTest, PathsThroughDeepFoldersAndStops) {
  std::u16string deep;
  // The names run from fA to fZ and then from fA to fN. Each level takes three characters, so the
  // first nine are fA/fB/fC/.
  for (int i = 0; i < 40; ++i) deep += u"f" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"/";
  MxArchiveItem* leaf = add((deep + u"leaf.txt").c_str());
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(pathOf(leaf), deep + u"leaf.txt");
  // The folder of the third level: the path below it, and nothing above it.
  const std::u16string upper = deep.substr(0, 3 * 3);
  MxArchiveItem* level = root->findItem(upper.substr(0, upper.size() - 1).c_str(), 0x10);
  ASSERT_NE(level, nullptr);
  auto* entry = static_cast<ArchiveFolderItem*>(level->getInterface(MxClsid::ArchiveFolderItem));
  // The cast gives both elements the same type, without which the braced list could not be
  // deduced.
  for (MxArchiveFolder* stop : {entry->getFolder(), static_cast<MxArchiveFolder*>(entry->folderFace())}) {
    MxString p;
    // False tells that the walk ended at the stop folder; without a stop, as below, it runs to the
    // root and gives true.
    EXPECT_FALSE(leaf->getPath(p, stop, true));
    EXPECT_EQ(std::u16string(p.str()), deep.substr(upper.size()) + u"leaf.txt");
    MxString own;
    // Measured from itself, a folder has an empty path, not fC/.
    EXPECT_FALSE(level->getPath(own, stop, true));
    EXPECT_TRUE(own.isEmpty());
  }
  MxString appended(u"pre/");
  // With false as the last argument, the text already in the string stays in front of the path.
  EXPECT_TRUE(leaf->getPath(appended, nullptr, false));
  EXPECT_EQ(std::u16string(appended.str()), u"pre/" + deep + u"leaf.txt");
}

TEST_F(TreeTest, GetItemRunsOverFoldersThenFiles) {
  for (const char16_t* p : {u"d2/f", u"d1/f", u"c.txt", u"a.txt", u"b.txt"}) add(p);
  const std::vector<std::u16string> expected{u"d1", u"d2", u"a.txt", u"b.txt", u"c.txt"};
  EXPECT_EQ(names(*root, 0x90), expected);
  // Two folders and three files fill indexes 0 to 4. With the files-only mask, counting starts at
  // the first file instead.
  EXPECT_EQ(root->getItem(5, 0x90), nullptr);
  EXPECT_EQ(std::u16string(root->getItem(0, 0x80)->getName()), u"a.txt");
}

TEST_F(TreeTest, AttachPrunesEmptyImplicitFolders) {
  add(u"keep/file");
  add(u"own/", 0, 0x10);  // its own directory entry
  MxPtr<BaseArchiveItem> later(new BaseArchiveItem());
  later->setName(u"gone/deeper/later");
  ASSERT_NE(root->addItemByPath(later.get(), 0), nullptr);
  auto* deeper = static_cast<ArchiveFolder*>(
      root->findItem(u"gone/deeper", 0x10)->getInterface(MxClsid::ArchiveFolder));
  deeper->removeItem(later.get());
  EXPECT_EQ(later->getParent(), nullptr);
  // These are keep, own, gone and gone/deeper: taking out a folder's last item does not remove the
  // folder.
  EXPECT_EQ(root->getItemCount(0x10, true), 4u);

  MxPtr<ArchiveRootFolder> archive = createArchiveRootFolder();
  // gone holds nothing but gone/deeper, so the inner folder has to go before the outer one counts
  // as empty. own is empty too, but stays because a directory entry stands behind it.
  root->attachToArchive(archive.get(), archive.get(), 0);
  EXPECT_EQ(names(*root, 0x10), (std::vector<std::u16string>{u"keep", u"own"}));
  EXPECT_EQ(root->getFlags(), 0);
  // What was added before the attach no longer counts as a change; the add below does.
  EXPECT_FALSE(root->hasChanges());
  add(u"new:name");
  EXPECT_TRUE(root->hasChanges());
}

}  // namespace
