// File search over a real tree: patterns and levels, path modes, "..", filters, listeners and
// the selection callback, links that are listed but never entered, folders that cannot be
// listed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "ContextTestSupport.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxStat.h"
#include "archive/FileSearch.h"
#include "core/FileSystem.h"

namespace fs = std::filesystem;

namespace {

// Runs FileSearch over a small tree built under /tmp for each test. A test sets the folder,
// searches with a pattern, flags and an optional filter or callback, and then reads the results by
// index. found() and itemNames() turn those results into plain lists, which are sorted where the
// order within a directory is not fixed. The search object keeps its folder and path mode between
// calls, and a pattern that climbs with ".." changes both.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Each unit is narrowed to one char, which is right only for ASCII names like those used here.
std::string ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// The toolkit's form of a path: '\' separators.
std::u16string windowsForm(const std::string& s) {
  std::u16string out = u16(s);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

// A selection callback whose answer each test supplies. decide must be set before the search,
// since calling an empty std::function throws. 0 takes the entry, 1 leaves it out and 4 cancels
// the search.
class Select : public MxObjectImpl<MxFileSelection> {
 public:
  std::function<int32_t(const std::u16string&)> decide;
  int32_t selectFile(MxObject*, const char16_t* full, const MxStat&, uint32_t) override {
    return decide(full);
  }
};

// gtest builds a new fixture for each test, so both the tree and the search object start fresh.
struct FileSearchTest : ::testing::Test {
  std::string root;
  // Made without a context, so tests that watch listener calls create a search of their own.
  MxPtr<FileSearch> search = createFileSearch(nullptr, nullptr);

  void SetUp() override {
    char tmpl[] = "/tmp/mxsearch-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
    root = ::mkdtemp(tmpl);
    for (const char* f : {"a.txt", "b.dat", "abc/f.txt", "abc/d/g.txt", "xyz/h.txt",
                          ".hid/secret.txt", "outside/o.txt"}) {
      // The parents come first because ofstream does not create directories.
      fs::create_directories(fs::path(root + "/" + f).parent_path());
      std::ofstream(root + "/" + f) << f;
    }
    // The link points at a folder of the same tree, so a walk that entered it would list o.txt a
    // second time under link/.
    fs::create_directory_symlink(root + "/outside", root + "/link");
    search->setFolder(u16(root).c_str());
  }
  // remove_all deletes a symlink itself and does not follow it.
  void TearDown() override { fs::remove_all(root); }

  // The results' relative paths ('/' for readability) in result order.
  std::vector<std::string> found() {
    std::vector<std::string> out;
    // Paths are cut at the walk root, not at the search folder: when the pattern moves the root to
    // abc, abc/f.txt comes out as f.txt.
    const std::u16string prefix = search->getRoot();
    for (uint32_t i = 0; i < search->getCount(); ++i) {
      MxString path;
      search->getPath(i, path);
      std::string rel = ascii(std::u16string(path.str()).substr(prefix.size()));
      for (char& c : rel)
        if (c == '\\') c = '/';
      out.push_back(rel);
    }
    return out;
  }
  // Unlike found(), this returns the names as the current path mode shapes them.
  std::vector<std::string> itemNames() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < search->getCount(); ++i) {
      MxStat stat;
      search->getStat(i, stat);
      out.push_back(ascii(stat.getName().str()));
    }
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(FileSearchTest, EverythingLevelByLevelWithoutEnteringLinks) {
  // Seven entries in the root, five one level down and one below that make 13, folders and the
  // link included.
  EXPECT_EQ(search->search(u"*.*", 0x05, nullptr, nullptr), 13u);
  const std::vector<std::string> all = found();
  // Levels come in a fixed order but entries within a level do not, so each level is cut out and
  // sorted by itself.
  EXPECT_EQ(sorted(std::vector<std::string>(all.begin(), all.begin() + 7)),
            (std::vector<std::string>{".hid", "a.txt", "abc", "b.dat", "link", "outside", "xyz"}));
  EXPECT_EQ(sorted(std::vector<std::string>(all.begin() + 7, all.end() - 1)),
            (std::vector<std::string>{".hid/secret.txt", "abc/d", "abc/f.txt", "outside/o.txt",
                                      "xyz/h.txt"}));
  EXPECT_EQ(all.back(), "abc/d/g.txt");
  // rfind from position 0 is a prefix test: the link itself is listed, but nothing beneath it.
  for (const std::string& p : all) EXPECT_NE(p.rfind("link/", 0), 0u) << p;
  // The folder was set with forward slashes and no trailing separator; both getters return
  // backslashes and add one.
  EXPECT_EQ(search->getRoot(), windowsForm(root + "/"));
  EXPECT_EQ(search->getFolder(), windowsForm(root + "/"));

  // "*" names the same as "*.*"; without 0x01 only the root's own entries are looked at.
  search->search(u"*", 0x05, nullptr, nullptr);
  // Compared unsorted, which relies on two walks of an unchanged tree reading its directories in
  // the same order.
  EXPECT_EQ(found(), all);
  search->search(u"*.txt", 0x00, nullptr, nullptr);
  EXPECT_EQ(found(), std::vector<std::string>{"a.txt"});
  search->search(u"*.txt", 0x01, nullptr, nullptr);
  EXPECT_EQ(sorted(found()), (std::vector<std::string>{".hid/secret.txt", "a.txt", "abc/d/g.txt",
                                                       "abc/f.txt", "outside/o.txt",
                                                       "xyz/h.txt"}));

  // A system folder, where the volume keeps the attribute.
  FileSystem* fsys = FileSystem::instance();
  const std::u16string xyz = u16(root + "/xyz");
  fsys->setAttributes(xyz.c_str(), 0x14, nullptr);
  uint32_t attributes = 0;
  // If the attribute does not read back, the rest is skipped without a failure.
  if (fsys->getAttributes(attributes, xyz.c_str()) && (attributes & 0x4)) {
    MxPtr<MxItemFilter> system;
    mxCreateItemFilter(system);
    system->setExcludeAttributes(0x4);
    system->setCriteria(MxFilterCriteria::ExcludeAttributes, MxFilterCriteria::ExcludeAttributes);
    search->search(u"*", 0x05, system.get(), nullptr);
    for (const std::string& p : found()) EXPECT_NE(p.rfind("xyz", 0), 0u) << p;
    EXPECT_EQ(found().size(), 11u);  // everything but xyz and xyz/h.txt
  }
}

TEST_F(FileSearchTest, WildcardsInTheFolderPartChooseTheFoldersEntered) {
  // Of the root's folders only abc fits a*. All of it is then searched, even without 0x01, so
  // abc/d/g.txt is found as well.
  search->search(u"a*\\*.txt", 0x00, nullptr, nullptr);
  EXPECT_EQ(sorted(found()), (std::vector<std::string>{"abc/d/g.txt", "abc/f.txt"}));
  // A plain folder part moves the walk root down.
  search->search(u"abc/*.txt", 0x00, nullptr, nullptr);
  EXPECT_EQ(found(), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(search->getRoot(), windowsForm(root + "/abc/"));
}

TEST_F(FileSearchTest, PathModesAndClimbingPatterns) {
  struct Case {
    uint32_t mode;
    std::vector<std::string> names;
  };
  // Mode 0 gives bare names and mode 3 whole paths. The lists are written in sorted order because
  // the results are sorted before comparing.
  const Case cases[] = {
      {0, {"f.txt", "g.txt"}},
      {1, {"abc/d/g.txt", "abc/f.txt"}},  // from the search folder
      {2, {"d/g.txt", "f.txt"}},          // from the walk root
      {3, {ascii(windowsForm(root + "/abc/d/g.txt")), ascii(windowsForm(root + "/abc/f.txt"))}},
  };
  for (const Case& c : cases) {
    search->setPathMode(c.mode);
    // The pattern is absolute and moves the walk root to abc while the search folder stays at the
    // top. That is why mode 1 shows abc/ and mode 2 does not.
    search->search(u16(root + "/abc/*.txt").c_str(), 0x81, nullptr, nullptr);
    EXPECT_EQ(sorted(itemNames()), c.names) << "mode " << c.mode;
  }

  // "..": from the search folder one component up; mode 2 becomes 1 on that folder.
  search->setPathMode(2);
  search->setFolder(u16(root + "/abc").c_str());
  search->search(u"..\\x*\\*.txt", 0x01, nullptr, nullptr);
  // The climb changes the object itself, so a caller that reuses it must set the mode and folder
  // again to get the old ones back.
  EXPECT_EQ(search->getPathMode(), 1u);
  EXPECT_EQ(search->getFolder(), windowsForm(root + "/"));
  EXPECT_EQ(itemNames(), std::vector<std::string>{"xyz/h.txt"});
}

TEST_F(FileSearchTest, FiltersExcludeNamesPathsAndHiddenFolders) {
  MxPtr<MxItemFilter> filter;
  mxCreateItemFilter(filter);
  // 0x2 is the hidden attribute, and a name with a leading dot counts as hidden. The walk stays
  // out of such a folder, so .hid/secret.txt goes along with .hid.
  filter->setExcludeAttributes(0x2);
  filter->setCriteria(MxFilterCriteria::ExcludeAttributes, MxFilterCriteria::ExcludeAttributes);
  filter->addExclude(u"*.dat");
  filter->addExclude(u"abc/d");
  search->search(u"*", 0x05, filter.get(), nullptr);
  const std::vector<std::string> all = found();
  EXPECT_EQ(sorted(all), (std::vector<std::string>{"a.txt", "abc", "abc/d/g.txt", "abc/f.txt",
                                                   "link", "outside", "outside/o.txt", "xyz",
                                                   "xyz/h.txt"}));
}

TEST_F(FileSearchTest, ListenersAndTheCallbackStopOrCancel) {
  ctxtest::WatchedContext watched;
  MxPtr<FileSearch> watchedSearch = createFileSearch(watched.object(), nullptr);
  watchedSearch->setFolder(u16(root).c_str());

  // Every folder entered is reported with operation 40, the root first.
  watchedSearch->search(u"*", 0x01, nullptr, nullptr);
  // The listener records a begin as 'b' and an end as 'e', one of each for every folder entered.
  // The link is not entered and adds none.
  const auto begins = watched.listener->of('b');
  ASSERT_EQ(begins.size(), 6u);  // the root, .hid, abc, outside, xyz, abc/d
  EXPECT_EQ(begins[0].op, 40u);
  EXPECT_EQ(begins[0].name, windowsForm(root + "/"));
  EXPECT_EQ(watched.listener->of('e').size(), 6u);

  // 3 at the first folder ends the walk quietly; 4 cancels with status 4.
  watched.listener->answer = [](const ctxtest::Call& c) { return c.kind == 'b' ? 3 : 0; };
  // The first begin is for the root, so the walk stops before any file is taken.
  EXPECT_EQ(watchedSearch->search(u"*", 0x01, nullptr, nullptr), 0u);
  watched.listener->answer = [](const ctxtest::Call& c) { return c.kind == 'b' ? 4 : 0; };
  // Caught by hand because the status matters; EXPECT_THROW would check only the type.
  try {
    watchedSearch->search(u"*", 0x01, nullptr, nullptr);
    ADD_FAILURE() << "no cancel";
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), 4u);
  }

  // The callback leaves entries out, or cancels; what was taken before stays.
  MxPtr<Select> select(new Select());
  select->decide = [](const std::u16string& full) {
    // The length is tested first: for a shorter path the subtraction would wrap around and substr
    // would throw.
    return full.size() >= 5 && full.substr(full.size() - 5) == u"b.dat" ? 1 : 0;
  };
  search->search(u"*.*", 0x00, nullptr, select.get());
  EXPECT_EQ(found(), std::vector<std::string>{"a.txt"});
  select->decide = [](const std::u16string& full) {
    return full.size() >= 5 && full.substr(full.size() - 5) == u"h.txt" ? 4 : 0;
  };
  EXPECT_THROW(search->search(u"*.txt", 0x01, nullptr, select.get()), MxException);
  // The cancel comes at xyz/h.txt, one level down, by which time a.txt has been taken from the
  // root.
  EXPECT_FALSE(found().empty());
}

TEST_F(FileSearchTest, AFolderThatCannotBeListedIsReported) {
  ctxtest::WatchedContext watched;
  MxPtr<FileSearch> watchedSearch = createFileSearch(watched.object(), nullptr);
  // A missing folder does not throw. The search returns 0, and the failure shows in the unlisted
  // count, its status and the listener's end call.
  EXPECT_EQ(watchedSearch->search(u16(root + "/missing/*").c_str(), 0x01, nullptr, nullptr), 0u);
  EXPECT_EQ(watchedSearch->unlistedCount(), 1u);
  EXPECT_EQ(watchedSearch->unlistedStatus(), 303u);
  ASSERT_EQ(watched.listener->of('e').size(), 1u);
  EXPECT_EQ(watched.listener->of('e')[0].value, 303u);
  // An empty folder is no failure.
  fs::create_directory(root + "/empty");
  watchedSearch->search(u16(root + "/empty/*").c_str(), 0x01, nullptr, nullptr);
  // The count was 1 after the previous search, so each search starts it again from zero.
  EXPECT_EQ(watchedSearch->unlistedCount(), 0u);
}

// A tree deeper than an item name can go: the deep part is left out and reported, the rest
// is found.
TEST_F(FileSearchTest, EntriesTooDeepForAnItemNameAreSkippedAndReported) {
  const std::string deep = root + "/deep";
  std::string folder = deep;
  std::vector<std::string> expected;
  std::string relative = "deep";
  fs::create_directory(deep);
  // The files sit on both sides of the limit: level 258 gives 260 components, the last that fits,
  // and level 265 gives 267. Further folders down to 270 lie below the first one that is too deep.
  for (int level = 1; level <= 270; ++level) {
    folder += "/d";
    relative += "/d";
    fs::create_directory(folder);
    if (level == 1 || level == 200 || level == 258 || level == 265) {
      std::ofstream(folder + "/f.txt") << level;
      // "deep" and the d folders: a file's name has level + 2 components.
      if (level + 2 <= 260) expected.push_back(relative + "/f.txt");
    }
  }
  ctxtest::WatchedContext watched;
  MxPtr<FileSearch> watchedSearch = createFileSearch(watched.object(), nullptr);
  watchedSearch->setFolder(u16(deep + "/..").c_str());
  // found() reads the fixture's search, so that pointer is switched to the watched one.
  search = watchedSearch;
  search->search(u16(root + "/*.txt").c_str(), MxSearchFlags::AllFolders | MxSearchFlags::KeepAllFolders, nullptr,
                 nullptr);
  const std::vector<std::string> all = found();
  std::vector<std::string> got;
  for (const std::string& f : all)
    if (f.compare(0, 5, "deep/") == 0) got.push_back(f);
  // No sorting is needed: the files lie at different depths and the walk goes level by level, so
  // they arrive shallowest first.
  EXPECT_EQ(got, expected);
  EXPECT_NE(std::find(all.begin(), all.end(), "abc/d/g.txt"), all.end()) << "the rest is found";
  EXPECT_EQ(watchedSearch->unlistedCount(), 1u) << "the folder too deep is reported, and nothing below it";
  EXPECT_EQ(watchedSearch->unlistedStatus(), 104u);
  // Adding the comparison counts the matching end calls. A single one shows that the folders below
  // the refused one are not tried and reported in turn.
  size_t reported = 0;
  for (const auto& end : watched.listener->of('e')) reported += end.value == 104u;
  EXPECT_EQ(reported, 1u);
}

TEST_F(FileSearchTest, BadArguments) {
  EXPECT_THROW(search->search(nullptr, 0, nullptr, nullptr), MxException);
  search->search(u"*", 0, nullptr, nullptr);
  MxStat stat;
  // The count is one past the last index, the smallest index that must be refused.
  EXPECT_THROW(search->getStat(search->getCount(), stat), MxException);
  EXPECT_THROW(search->getAttributes(99), MxException);
  MxPtr<MxFileSearch> made;
  mxCreateFileSearch(made, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getInterface(42), static_cast<MxFileSearch*>(made.get()));
  // An unknown id gives null and does not throw.
  EXPECT_EQ(made->getInterface(0), nullptr);
  // A new search names its results from the walk root.
  EXPECT_EQ(made->getPathMode(), 2u);
}

}  // namespace
