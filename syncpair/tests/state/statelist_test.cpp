#include "state/statelist.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ostplatform/utf.h>

#include "scratchdir.h"

namespace {

using Ostrel::StateList;
using Fields = std::vector<std::u16string>;

class StateListTest : public ::testing::Test {
 protected:
  ostest::ScratchDir dir;
  std::u16string root() const { return dir.wide(); }
  std::u16string p(const std::string& rel) const { return dir.wide(rel); }
};

TEST_F(StateListTest, KeysFoldCaseOnlyWhenTheListIsNotCaseSensitive) {
  StateList folding;
  folding.caseSensitive = false;
  folding.put(p("In/A.txt"), {u"1", u"h"}, false);
  EXPECT_TRUE(folding.contains(p("in/a.txt")));
  EXPECT_EQ(folding.get(p("in/a.txt")), (Fields{u"1", u"h"}));

  StateList exact;
  exact.put(p("In/A.txt"), {u"1", u"h"}, false);
  EXPECT_FALSE(exact.contains(p("in/a.txt")));
  EXPECT_TRUE(exact.contains(p("In/A.txt")));
}

TEST_F(StateListTest, MakeKeyAndSlashToBar) {
  StateList list;
  list.caseSensitive = false;
  EXPECT_EQ(list.makeKey(u"/X/In/Sub/"), u"|x|in|sub/");
  EXPECT_EQ(list.makeKey(u"/X/In/Sub/a.TXT"), u"|x|in|sub|a.txt");
  // Only A to Z fold, as in the classic locale.
  EXPECT_EQ(list.makeKey(u"/\u00C4b"), u"|\u00C4b");
  EXPECT_EQ(Ostrel::slashToBar(u"x:/in/sub/"), u"x:|in|sub|");
  EXPECT_EQ(list.makeKey(u"x:/in/sub/"), u"x:|in|sub/");
}

TEST_F(StateListTest, FolderHashKeepsTheTrailingSlashOfAVanishedFolder) {
  StateList list;
  list.put(p("sub"), {u"1", u"+abc"}, false);
  ASSERT_EQ(list.nestedMap.size(), 1u);
  const auto& [key, record] = *list.nestedMap.begin();
  EXPECT_EQ(record.path(key), p("sub") + u"/");
  EXPECT_TRUE(key.str().ends_with(u"sub/"));
  EXPECT_TRUE(list.contains(p("sub") + u"/"));
  EXPECT_FALSE(list.contains(p("sub")));  // missing folder: its form has no slash
  dir.mkdir("sub");
  EXPECT_TRUE(list.contains(p("sub")));  // now the probe adds the slash
}

TEST_F(StateListTest, PutReplacesAndRefusesBadFieldCounts) {
  StateList list;
  list.put(p("a"), {u"1", u"x"}, false);
  list.put(p("a"), {u"2", u"y"}, false);
  EXPECT_EQ(list.get(p("a")), (Fields{u"2", u"y"}));
  list.put(p("b"), {u"1"}, false);
  list.put(p("c"), {u"1", u"2", u"3"}, false);
  list.put(u"", {u"1", u"2"}, false);
  EXPECT_FALSE(list.hasEntry(p("b")));
  EXPECT_FALSE(list.hasEntry(p("c")));
  EXPECT_EQ(list.nestedMap.size(), 1u);
  EXPECT_TRUE(list.get(p("nothing")).empty());
  EXPECT_FALSE(list.remove(p("nothing")));
}

TEST_F(StateListTest, PutKnownTakesTheCallersWordForTheKindAndGivesTheKey) {
  StateList list;
  list.caseSensitive = false;
  dir.mkdir("Sub");
  // The caller's word stands: no probe adds the folder's "/" to a file record.
  const std::u16string fileKey = list.putKnown(p("Sub"), {u"1", u"x"}, false, false);
  EXPECT_EQ(fileKey, list.makeKey(p("Sub")));
  EXPECT_EQ(list.recordByKey(fileKey)->path(fileKey), p("Sub"));
  const std::u16string folderKey = list.putKnown(p("gone"), {u"1", u"x"}, true, true);
  EXPECT_EQ(folderKey, list.makeKey(p("gone") + u"/"));
  EXPECT_EQ(list.topLevelMap.find(folderKey)->second.path(folderKey), p("gone") + u"/");
  list.markUnsettled(fileKey, 3);
  EXPECT_EQ(list.unsettledSize(fileKey), 3u);
  list.putKnown(p("Sub"), {u"2", u"y"}, false, false);
  EXPECT_FALSE(list.unsettledSize(fileKey));
  EXPECT_TRUE(list.putKnown(p("bad"), {u"1"}, false, false).empty());
  EXPECT_TRUE(list.putKnown(u"", {u"1", u"2"}, false, false).empty());
  EXPECT_EQ(list.nestedMap.size() + list.topLevelMap.size(), 2u);
}

TEST_F(StateListTest, APathInBothMapsCountsTwiceAndNestedWins) {
  StateList list;
  list.put(p("a"), {u"1", u"nested"}, false);
  list.put(p("a"), {u"1", u"top"}, true);
  EXPECT_EQ(list.count(p("a")), 2);
  EXPECT_EQ(list.get(p("a"))[1], u"nested");
  EXPECT_TRUE(list.remove(p("a")));
  EXPECT_EQ(list.count(p("a")), 1);
  EXPECT_EQ(list.get(p("a"))[1], u"top");
}

TEST_F(StateListTest, IterationVisitsNestedThenTopLevelInKeyOrder) {
  StateList list;
  list.put(p("t2"), {u"1", u"x"}, true);
  list.put(p("t1"), {u"1", u"x"}, true);
  list.put(p("n/b"), {u"1", u"x"}, false);
  list.put(p("n/a"), {u"1", u"x"}, false);
  list.reset();
  std::vector<std::u16string> seen;
  std::u16string key;
  Ostrel::StateRecord rec;
  while (list.next(key, rec)) seen.push_back(rec.path);
  EXPECT_EQ(seen, (std::vector<std::u16string>{p("n/a"), p("n/b"), p("t1"), p("t2")}));
  EXPECT_FALSE(list.next(key, rec));
  EXPECT_EQ(rec.path, p("t2"));  // out-arguments untouched at the end
  list.reset();
  EXPECT_TRUE(list.next(key, rec));
}

TEST_F(StateListTest, CopyFromKeepsOwnRecordsAndClearEmpties) {
  StateList a, b;
  EXPECT_TRUE(a.empty());
  a.put(p("k"), {u"1", u"A"}, false);
  a.put(p("only-a"), {u"1", u"A"}, true);
  b.put(p("k"), {u"1", u"B"}, false);
  b.copyFrom(a);
  EXPECT_EQ(b.get(p("k"))[1], u"B");
  EXPECT_TRUE(b.topLevelMap.count(b.makeKey(p("only-a"))));
  EXPECT_EQ(a.get(p("k"))[1], u"A");
  b.clear();
  EXPECT_TRUE(b.empty());
  std::u16string key;
  Ostrel::StateRecord rec;
  b.put(p("new"), {u"1", u"x"}, false);
  b.reset();
  EXPECT_TRUE(b.next(key, rec));
}

TEST_F(StateListTest, HelpersOnFieldsAndHashes) {
  EXPECT_TRUE(StateList::isFolderHash(u"+"));
  EXPECT_TRUE(StateList::isFolderHash(u"+abc"));
  EXPECT_FALSE(StateList::isFolderHash(u""));
  EXPECT_FALSE(StateList::isFolderHash(u"0"));
  EXPECT_TRUE(StateList::hasTwoFields({u"", u""}));
  EXPECT_FALSE(StateList::hasTwoFields({u""}));
}

// A record is kept compact (numbers, digests, the path read back from its key) but gives back
// every field and path exactly as put, whatever its form.
TEST_F(StateListTest, FieldsAndPathsComeBackExactlyAsPut) {
  struct Case {
    const char* rel;
    std::u16string time, hash;
    bool caseSensitive;
  };
  const std::u16string digest = u"0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"a.txt", u"1400000000", digest, true},
      {"b.txt", u"-9223372036854775808", u"0", true},
      {"c.txt", u"007", u"", true},                                     // not as a number gives it back
      {"d.txt", u"-0", u"0123456789ABCDEF0123456789ABCDEF", true},       // upper-case digits
      {"e.txt", u"", u"0123456789abcdef0123456789abcde", true},          // one digit short
      {"f/", u"7", u"+" + digest, true},
      {"g/", u"8", u"+", true},
      {"h/", u"9", u"+rename", true},
      {"x|y.txt", u"1", u"h", true},                                    // a "|" the key cannot give back
      {"In/A.txt", u"2", digest, false},                                // letters the key folded
      {"\xC3\x84/\xC3\xA9.txt", u"3", digest, true},                   // beyond ASCII, a key of bytes
      {"\xE4\xB8\xAD/\xCE\xB1.txt", u"4", digest, true},                // beyond a byte: a key of two-byte units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    StateList list;
    list.caseSensitive = c.caseSensitive;
    const std::u16string path = p(c.rel);
    const bool folder = path.back() == u'/';
    const std::u16string key = list.putKnown(folder ? path.substr(0, path.size() - 1) : path, {c.time, c.hash},
                                             false, folder);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(list.getByKey(key), (Fields{c.time, c.hash}));
    const Ostrel::StateEntry* entry = list.recordByKey(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path(key), path);
    EXPECT_TRUE(entry->hashIs(c.hash));
    EXPECT_FALSE(entry->hashIs(c.hash + u"0"));
    EXPECT_EQ(entry->folderHash(), StateList::isFolderHash(c.hash));
    std::string line;
    entry->appendPathUtf8(list.nestedMap.find(key)->first, line);
    EXPECT_EQ(line, ostp::toNative(path));
    std::u16string k;
    Ostrel::StateRecord record;
    list.reset();
    ASSERT_TRUE(list.next(k, record));
    EXPECT_EQ(k, key);
    EXPECT_EQ(record.path, path);
    EXPECT_EQ(record.fields, (Fields{c.time, c.hash}));
  }
}

TEST_F(StateListTest, UnsettledMarksGoWithTheirRecords) {
  StateList list;
  const std::u16string a = list.putKnown(p("a"), {u"1", u"0"}, false, false);
  const std::u16string b = list.putKnown(p("b"), {u"1", u"0"}, true, false);
  list.markUnsettled(a, 5);
  list.markUnsettled(b, StateList::kUnknownSize);
  list.markUnsettled(list.makeKey(p("none")), 1);  // no record: no mark
  EXPECT_EQ(list.unsettledMarks(), (std::map<std::u16string, uint64_t>{{a, 5}, {b, StateList::kUnknownSize}}));

  StateList copy;
  copy.copyFrom(list);
  EXPECT_EQ(copy.unsettledMarks(), list.unsettledMarks());
  StateList assigned;
  assigned = list;
  EXPECT_EQ(assigned.unsettledSize(a), 5u);

  list.putKnown(p("a"), {u"2", u"0"}, false, false);  // taken again: the caller marks it anew
  EXPECT_FALSE(list.unsettledSize(a));
  EXPECT_EQ(list.unsettledCount(), 1u);
  std::vector<std::u16string> visited;
  list.forEachUnsettled([&](const Ostrel::StateKey& key, const Ostrel::StateEntry&) {
    visited.push_back(key.str());
    return false;  // settled
  });
  EXPECT_EQ(visited, (std::vector<std::u16string>{b}));
  EXPECT_EQ(list.unsettledCount(), 0u);

  copy.remove(p("a"));
  EXPECT_EQ(copy.unsettledMarks(), (std::map<std::u16string, uint64_t>{{b, StateList::kUnknownSize}}));
  copy.clear();
  EXPECT_EQ(copy.unsettledCount(), 0u);
  copy.putKnown(p("b"), {u"1", u"0"}, true, false);
  EXPECT_FALSE(copy.unsettledSize(b));
}

}  // namespace

// Keys are ordered exactly as their texts compare, whichever form each key keeps (a byte a unit
// when every unit is below 0x100, two bytes otherwise): runs of equal units passed at once must
// not change which unit decides (units above 0x7FFF and below any letter included), nor how a
// prefix orders before its longer texts. Lookups compare a key with a text, walks a key with a
// key, and the runs of a folder are found by a key's prefix.
TEST(StateKeyOrder, OrdersAsTheTextsCompare) {
  const char16_t units[] = {u'\0',           u'a',           u'b',           u'|',           u'.',
                            char16_t(0x7F),  char16_t(0x80), char16_t(0xFF), char16_t(0x100), char16_t(0x7FFF),
                            char16_t(0x8000), char16_t(0xD800), char16_t(0xFFFF)};
  constexpr size_t kByteUnits = 8;  // the units before 0x100
  std::mt19937 rng(7);
  std::vector<std::u16string> texts;
  const std::u16string folder = u"|tmp|pair|in|d000|";
  for (int i = 0; i < 400; ++i) {
    std::u16string t = (i % 2 == 0) ? folder.substr(0, rng() % (folder.size() + 1)) : std::u16string();
    const size_t choices = i % 3 == 0 ? std::size(units) : kByteUnits;
    for (size_t n = rng() % 11; n > 0; --n) t.push_back(units[rng() % choices]);
    texts.push_back(t);
  }
  std::vector<Ostrel::StateKey> keys;
  for (const std::u16string& t : texts) keys.emplace_back(t);
  const Ostrel::StateKeyLess less;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::u16string& a = texts[i];
    ASSERT_EQ(keys[i].str(), a);
    ASSERT_EQ(Ostrel::StateKey(keys[i]).str(), a);
    for (size_t j = 0; j < texts.size(); ++j) {
      const std::u16string& b = texts[j];
      const bool expected = std::u16string_view(a) < std::u16string_view(b);
      ASSERT_EQ(less(a, b), expected);
      ASSERT_EQ(less(keys[i], keys[j]), expected) << i << " " << j;
      ASSERT_EQ(less(keys[i], b), expected) << i << " " << j;
      ASSERT_EQ(less(a, keys[j]), expected) << i << " " << j;
      ASSERT_EQ(keys[i] == b, a == b);
      ASSERT_EQ(keys[i].startsWith(b), a.starts_with(b)) << i << " " << j;
    }
  }
}
