/*
 * Checks which paths the sync leaves out, and what it tells the user about them. The tests built
 * on SkipRules put real files, folders and links into a scratch folder and ask shouldSkipPath,
 * unsyncedReason or isCloudClientFile about them, because those answers depend on what is on disk
 * as well as on the name. The remaining tests hand plain UTF-16 text to the length, extension and
 * icon helpers and touch no disk. Several tests create names that differ only in case, so the
 * scratch folder has to be on a case-sensitive file system.
 */
#include "foundation/skiprules.h"

#include "foundation/log.h"
#include "logcapture.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <ostplatform/utf.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Ostrel::shouldSkipPath;

struct Item {
  enum Kind { File, Folder, Link, DanglingLink, Missing } kind;
  std::string name;  // relative to the scratch folder
  bool skip;
  const char* why;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own ScratchDir
// and creates every entry it relies on, real.txt included.
class SkipRules : public ::testing::Test {
 protected:
  ostest::ScratchDir dir;

  // Both link targets are relative, so they resolve against the folder the link is in: a Link item
  // belongs at the top of the scratch folder, and its test must write real.txt first. Nothing here
  // creates gone.txt, which keeps the other kind dangling.
  void make(const Item& it) {
    switch (it.kind) {
      case Item::File: dir.write(it.name, "x"); break;
      case Item::Folder: dir.mkdir(it.name); break;
      case Item::Link: fs::create_symlink("real.txt", dir.path() / it.name); break;
      case Item::DanglingLink: fs::create_symlink("gone.txt", dir.path() / it.name); break;
      case Item::Missing: break;
    }
  }
};

// A path below root that makes root + "/" + it exactly total bytes long, in components the
// system takes.
std::string filledTo(const std::string& root, size_t total) {
  // One byte is set aside for the "/" between root and the result. With a root of 20 bytes and a
  // total of 300, left is 279: one turn of the loop adds 200 letters and a slash, the last 78
  // letters follow, and 20 + 1 + 279 gives 300. The total must be at least root.size() + 1, or the
  // unsigned subtraction wraps round.
  size_t left = total - root.size() - 1;
  std::string rel;
  // The comparison is strict so that at least one byte remains for the last name. With 201 left,
  // another turn would use it all up and the path would end in a slash. The last name is thus 1 to
  // 201 bytes long, and the limit on a single name never interferes with a test of the whole
  // length.
  while (left > 201) {
    rel.append(200, 'n').push_back('/');
    left -= 201;
  }
  return rel.append(left, 'n');
}

TEST_F(SkipRules, RulesInOrder) {
  dir.write("real.txt", "x");
  const std::string root = dir.path().string();
  // The system's own limit, not the other platform's 260 characters: the longest path the
  // system takes, and one byte more; counted in bytes, so 1,400 ideographs are too long.
  const std::string atLimit = filledTo(root, Ostrel::kPlatformPathLimit);
  // The system refuses to create a path of this length, so the table can list it only as Missing.
  const std::string pastLimit = filledTo(root, Ostrel::kPlatformPathLimit + 1);
  const std::string classicPastLimit = filledTo(root, 300);
  // Each ideograph takes three bytes in UTF-8, so this name is 4,200 bytes long but only 1,400
  // UTF-16 units. Counting units would give a much smaller number.
  std::string wide;
  for (int i = 0; i < 1400; ++i) wide += "\u6587";

  // The rows pin the order of the tests as well as their results. A dangling link is skipped
  // though its target does not exist, so links are looked at first. An overlong path is skipped
  // though missing, so length also comes before existence. "pipe|gone" is not skipped while the
  // existing "pipe|name.txt" is, so the name check comes after existence. Moving a rule inside
  // shouldSkipPath can therefore break a row whose own rule is unchanged.
  const Item items[] = {
      {Item::DanglingLink, "dangling", true, "a link is skipped before the existence test"},
      {Item::Link, "linked.txt", true, "a link to an existing file"},
      {Item::File, classicPastLimit, false, "300 characters are synced"},
      {Item::File, atLimit, false, "the longest path the system takes is synced"},
      {Item::Missing, pastLimit, true, "a longer one is skipped, even when missing"},
      {Item::Missing, wide, true, "the limit counts bytes"},
      {Item::Missing, std::string(256, 'n'), true, "a name longer than the system takes"},
      {Item::Missing, "desktop.ini", false, "a missing path never reaches a name rule"},
      {Item::Missing, "pipe|gone", false, "nor the name check of this platform"},
      {Item::File, "line\nbreak.txt", true, "line feed in the name"},
      {Item::File, "nl\nfolder/inner.txt", true, "line feed anywhere in the path"},
      {Item::File, "~$Report.docx", true, "office lock file"},
      {Item::File, "~$Budget.XLSX", true, "office lock file, extension folded"},
      {Item::File, "~$notes.txt", false, "not an office document"},
      {Item::Folder, "~$x.doc", false, "folders are not office temp files"},
      {Item::File, ".~lock.Plan.ODS#", true, "office lock, suffix folded"},
      {Item::File, ".~lock.Plan.txt#", false, "not an office lock suffix"},
      {Item::File, "Icon\r", true, "folder icon file"},
      {Item::File, "Icon", false, "plain Icon"},
      {Item::Folder, ".Quilbo", true, "metadata folder, any case"},
      {Item::Folder, ".ostrel", true, "engine marker, folders too"},
      {Item::File, ".OSTREL.LOCK", true, "lock file"},
      {Item::Folder, ".ostrel.lock", false, "lock rule is for files only"},
      {Item::File, "sid", true, "SID"},
      {Item::Folder, "SK", true, "SK, folders too"},
      {Item::File, ".Sid", true, ".sid"},
      {Item::File, ".sk", true, ".sk"},
      {Item::File, ".RID", true, "rename id file"},
      {Item::Folder, ".rid", false, "rename id rule is for files only"},
      {Item::File, ".ostrel.akf", true, "key file"},
      {Item::Folder, "share/.ostrel.akf", true, "a folder of that name falls to the prefix/suffix rule"},
      {Item::File, ".ostrel.old.akf", true, "prefix and suffix"},
      {Item::File, ".ostrelX.akf", true, "prefix and suffix"},
      {Item::File, ".OSTREL.old.akf", false, "prefix and suffix are exact"},
      {Item::File, ".ds_store", true, "desktop metadata"},
      {Item::File, "DESKTOP.INI", true, "desktop metadata"},
      {Item::Folder, "desktop.ini", false, "the rule is for files only"},
      {Item::File, "readme-ostrel.TXT", true, "engine readme"},
      {Item::File, ".Dropbox", true, "cloud client"},
      {Item::Folder, ".dropbox.cache", true, "cloud client"},
      {Item::File, ".dropbox.attr", true, "cloud client"},
      {Item::File, "pipe|name.txt", true, "state key separator"},
      {Item::File, "back\\slash.txt", true, "read as a separator"},
      {Item::File, "tab\tname.txt", true, "state-file field separator"},
      {Item::File, "cr\rname.txt", true, "state-file line break"},
      {Item::File, "bell\x07.txt", true, "other control character"},
      {Item::File, "del\x7f.txt", false, "DEL is a name character on both systems"},
      {Item::File, "report.adoc", false, "an ordinary name"},
      {Item::Folder, "docs", false, "an ordinary folder"},
      {Item::Folder, "docs/", false, "a trailing separator names \".\""},
  };
  // Everything is created before anything is checked, so all entries exist side by side. A new row
  // must not need a file where another row puts a folder of the same spelling. "docs" and "docs/"
  // name one folder, so mkdir has to accept one that is already there.
  for (const auto& it : items) make(it);
  for (const auto& it : items) {
    EXPECT_EQ(shouldSkipPath(dir.wide(it.name)), it.skip) << it.why << ": " << it.name;
  }
}

TEST_F(SkipRules, UnportableNameIsLoggedWithItsPath) {
  // The capture must be in place before shouldSkipPath runs, since the log line is written during
  // that call.
  ostest::LogCapture log(Ostrel::Log::syncPair());
  dir.write("a|b.txt", "x");
  ASSERT_TRUE(shouldSkipPath(dir.wide("a|b.txt")));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, dir.path().string() + "/a|b.txt"));
}

// What the rules skip and a user expects synced has a reason to tell; what they skip on
// purpose has none.
TEST_F(SkipRules, ReasonsAreGivenForWhatTheUserExpectsSynced) {
  dir.write("real.txt", "x");
  fs::create_symlink("real.txt", dir.path() / "alias");
  // This link leads back to the scratch folder that contains it, so following it would never come
  // to an end.
  fs::create_directory_symlink(dir.path(), dir.path() / "folder-alias");
  for (const char* intended : {"~$Report.docx", ".DS_Store", "desktop.ini", ".ostrel.lock", ".rid"}) {
    dir.write(intended, "x");
    EXPECT_TRUE(shouldSkipPath(dir.wide(intended))) << intended;
    EXPECT_EQ(Ostrel::unsyncedReason(dir.wide(intended)), u"") << intended;
  }
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide("alias")), u"a symbolic link: links are not synced");
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide("folder-alias")), u"a symbolic link: links are not synced");
  // The last name alone has as many units as the whole path may have, so the path is over the
  // limit however short the scratch folder's own path is. Nothing is created: the reason is given
  // for a path that does not exist.
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide() + u"/" + std::u16string(Ostrel::kPlatformPathLimit, u'n')),
            u"the path is longer than the system allows");
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide("real.txt")), u"");
  // Names kept for the system's own files are a user's files or folders too ("sk" holds a
  // language's translations): said, as a folder of that name is skipped whole.
  // So are the metadata folder's name, and a folder named as the marker file.
  dir.mkdir("sk");
  dir.write("Sid", "x");
  dir.mkdir(".Quilbo");
  dir.mkdir("in/.ostrel");
  dir.write(".quilbo", "x");
  // The same name gets two answers by kind: as a file, .ostrel is skipped with no reason given,
  // while the folder in/.ostrel is skipped and reported.
  dir.write(".ostrel", "x");
  EXPECT_TRUE(shouldSkipPath(dir.wide(".ostrel")));
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide(".ostrel")), u"");
  for (const char* kept : {"sk", "Sid", ".Quilbo", ".quilbo", "in/.ostrel"}) {
    EXPECT_TRUE(shouldSkipPath(dir.wide(kept))) << kept;
    EXPECT_EQ(Ostrel::unsyncedReason(dir.wide(kept)), u"the name is kept for the system's own files") << kept;
  }
  EXPECT_EQ(Ostrel::unsyncedReason(dir.wide("skip")), u"");
}

// Only "not found" may count as a missing path. If this error were treated the same way,
// shouldSkipPath would answer false, as it does for missing paths, and hide the failure. The path
// goes on to inner.txt because the link alone would already be skipped as a link, without being
// followed.
TEST_F(SkipRules, StatusFailureOtherThanNotFoundIsRaised) {
  // A path through a link that points at itself: the kernel gives up on it.
  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_THROW(shouldSkipPath(dir.wide("loop/inner.txt")), fs::filesystem_error);
}

TEST_F(SkipRules, CloudClientFileIsALinkOrAMetadataName) {
  dir.write("plain.txt", "x");
  fs::create_symlink("plain.txt", dir.path() / "alias");
  EXPECT_TRUE(Ostrel::isCloudClientFile(dir.wide("alias")));
  EXPECT_TRUE(Ostrel::isCloudClientFile(dir.wide(".DROPBOX.cache")));  // by name, even missing
  EXPECT_FALSE(Ostrel::isCloudClientFile(dir.wide("plain.txt")));
}

// A name's limit is counted in UTF-8 bytes, in short paths as in long ones (the short ones
// count only names that could reach it).
TEST(PathLimit, NamesAreCountedInBytes) {
  // Puts the name between two folders and a file, so the limit is tested on a name inside the path
  // and not just on the last one.
  const auto named = [](const std::u16string& name) { return u"/in/d/" + name + u"/x.txt"; };
  // The string constructor repeats a single char16_t only. Here the unit may be a surrogate pair
  // or a whole "/name" component.
  const auto repeat = [](const std::u16string& unit, size_t n) {
    std::u16string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::u16string pair = u"\U0001F600";  // two units, four bytes
  // The rows sit on both sides of 255 bytes: 85 ideographs make 255 and 86 make 258, 63 pairs and
  // three letters make 255 and 64 pairs make 256. The last two show why units cannot be compared
  // directly: 129 units fit and 128 do not. In the 17-fold row each component has 1 + 80 * 3 = 241
  // bytes, 4,097 in all, with every name below its own limit, so only the whole length is
  // exceeded.
  const struct {
    std::u16string path;
    bool tooLong;
  } cases[] = {
      {named(std::u16string(255, u'n')), false},
      {named(std::u16string(256, u'n')), true},
      {named(repeat(u"\u6587", 85)), false},  // 255 bytes
      {named(repeat(u"\u6587", 86)), true},
      {named(repeat(u"\u00e9", 127) + u"n"), false},  // 255 bytes
      {named(repeat(u"\u00e9", 128)), true},
      {named(repeat(pair, 63) + u"nnn"), false},  // 255 bytes
      {named(repeat(pair, 64)), true},
      {u"/" + repeat(u"\u6587", 85), false},  // the last name, without a folder after it
      {u"/" + repeat(u"\u6587", 86), true},
      // Past the short paths' bound: the whole text is counted.
      {repeat(u"/" + std::u16string(99, u'n'), 40), false},  // 4,000 bytes
      {repeat(u"/" + repeat(u"\u6587", 80), 17), true},     // 4,097 bytes
      {repeat(u"/" + std::u16string(99, u'n'), 39) + u"/" + std::u16string(256, u'n'), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ostrel::exceedsPathLimit(c.path), c.tooLong) << c.path.size() << " units";
}

// No dot is required before the ending, so "adoc" counts as an office text. That alone skips
// nothing: report.adoc is synced in RulesInOrder.
TEST(OfficeExtension, EndsWithOnTheWholeText) {
  const struct {
    std::u16string text;
    bool office;
  } cases[] = {
      {u"a.pptx", true}, {u"a.DOCX", true}, {u"b.xlsx", true}, {u"c.Xls", true}, {u"d.doc", true},
      {u"e.ppt", true},  {u"adoc", true},   {u"x/y.doc", true}, {u"a.pdf", false}, {u"a.docm", false},
      {u"", false},      {u"a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ostrel::isOfficeExtension(c.text), c.office) << ostp::toNative(c.text);
}

// The match is an exact-case prefix of five characters, and what follows them does not matter.
// Plain "Icon" has no fifth character to read.
TEST(MacIconFile, FifthCharacterMustBeCarriageReturn) {
  EXPECT_TRUE(Ostrel::isMacIconFile(u"Icon\r"));
  EXPECT_TRUE(Ostrel::isMacIconFile(u"Icon\rmore"));
  EXPECT_FALSE(Ostrel::isMacIconFile(u"Icon"));
  EXPECT_FALSE(Ostrel::isMacIconFile(u"icon\r"));
  EXPECT_FALSE(Ostrel::isMacIconFile(u"Icon\n"));
}

}  // namespace
