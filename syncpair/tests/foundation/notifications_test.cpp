/*
 * Pins the notifications JSON to its exact text and escaping, then checks helpers of the pair's
 * state: purging by prefix, suffixes, rename lookup and sorting by path. The JSON is compared with
 * literals, with the text rendered for single objects, and with what Python's parser reads back
 * from its UTF-8 form. Notifications pile up in a pair until cleared, so a test that reuses one
 * pair clears it between steps.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/jsonbuilder.h"
#include "pairfixture.h"
#include "scratchdir.h"
#include "state/syncpair.h"
#include "foundation/textutil.h"

namespace {

using Ostrel::JsonBuilder;
using Ostrel::SyncObject;
using Ostrel::SyncPair;

TEST(SyncObjectRecord, DefaultsAndCopies) {
  // Declared without braces on purpose: the flags and the timestamp must get their values from the
  // type itself, or they would be indeterminate here.
  SyncObject d;
  EXPECT_FALSE(d.deletion);
  EXPECT_EQ(d.timestamp, 0);
  EXPECT_TRUE(d.fullPath.empty());
  EXPECT_TRUE(d.secondPath.empty());
  EXPECT_FALSE(d.isDirectory);
  // 4102444800 is above 2147483647, so a timestamp narrowed to 32 signed bits would not survive
  // the copy.
  SyncObject s{true, 4102444800LL, u"/in/a", u"/x", true};  // a time after 2038
  SyncObject c = s;
  EXPECT_EQ(c.deletion, s.deletion);
  EXPECT_EQ(c.timestamp, 4102444800LL);
  EXPECT_EQ(c.fullPath, s.fullPath);
  EXPECT_EQ(c.secondPath, s.secondPath);
  EXPECT_EQ(c.isDirectory, s.isDirectory);
}

TEST(NotificationsJson, ExactTexts) {
  SyncPair pair;
  EXPECT_EQ(pair.getNotificationsJSON(), u"{\"notifications\":[]}");
  pair.addNotification(u"ERROR", u"One or more pair folder missing", u"");
  EXPECT_EQ(pair.getNotificationsJSON(),
            u"{\"notifications\":[{\"message\":\"One or more pair folder missing\",\"type\":\"ERROR\"}]}");
  pair.clearNotifications();
  pair.addNotification(u"SYNC", u"Encrypted a.txt successfully", u"");
  pair.addNotification(u"ERROR", u"Could not copy b", u"{\"path\":\"b\"}");
  // Names come out in alphabetical order, not in the order of the arguments. The third argument is
  // inserted as JSON, without quotes, and "more" is left out when it is empty.
  const std::u16string expected =
      u"{\"notifications\":[{\"message\":\"Encrypted a.txt successfully\",\"type\":\"SYNC\"},"
      u"{\"message\":\"Could not copy b\",\"more\":{\"path\":\"b\"},\"type\":\"ERROR\"}]}";
  EXPECT_EQ(pair.getNotificationsJSON(), expected);
  EXPECT_EQ(pair.notifications.size(), 2u);  // fetching does not clear
  pair.clearNotifications();
  EXPECT_EQ(pair.getNotificationsJSON(), u"{\"notifications\":[]}");
}

TEST(NotificationsJson, EscapingFollowsJsonRules) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"say \"hi\"", u"say \\\"hi\\\""},
      {u"a\\\"b", u"a\\\\\\\"b"},  // an existing backslash is a character like any other
      {u"C:\\dir\\f", u"C:\\\\dir\\\\f"},
      {u"tab\there\nline\r", u"tab\\there\\nline\\r"},
      {std::u16string(u"nul\0x", 5), u"nul\\u0000x"},
      {u"\x1f\b\f", u"\\u001f\\b\\f"},
      {u"gr\u00fc\u00dfe \u65e5", u"gr\u00fc\u00dfe \u65e5"},
      {u"\U0001F600", u"\\ud83d\\ude00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ostrel::jsonEscape(c.in), c.out);
  // The notifications JSON, written in pieces, escapes as the builder renders each object.
  SyncPair pair;
  std::u16string expected = u"{\"notifications\":[";
  for (const auto& c : cases) {
    pair.addNotification(u"ERROR", c.in, u"");
    pair.addNotification(u"SYNC", c.in, u"{\"n\":1}");
    expected += Ostrel::notificationObjectJSON(u"ERROR", c.in, u"") + u"," +
                Ostrel::notificationObjectJSON(u"SYNC", c.in, u"{\"n\":1}") + u",";
  }
  // Each round ended with a comma, so the last one is overwritten by the closing bracket.
  expected.back() = u']';
  expected += u"}";
  EXPECT_EQ(pair.getNotificationsJSON(), expected);
  // The length is counted in UTF-16 units and must match the text exactly, escapes included.
  EXPECT_EQ(pair.notificationsJSONLength(), expected.size());
}

TEST(NotificationsJson, BuilderOrdersNamesAndMarksRawValues) {
  // Entries come out sorted by name whatever the order of insertion. A jsonEntry value is quoted
  // and escaped, so u"1" stays a string, while a putRaw value is written as given. Names are
  // escaped in both cases.
  JsonBuilder b;
  EXPECT_EQ(b.mapToJSON(), u"{}");
  b.jsonEntry(u"zeta") = u"1";
  b.jsonEntry(u"alpha") = u"q\"";
  b.putRaw(u"mid", u"[1,2]");
  b.putRaw(u"na\"me", u"true");
  EXPECT_EQ(b.mapToJSON(), u"{\"alpha\":\"q\\\"\",\"mid\":[1,2],\"na\\\"me\":true,\"zeta\":\"1\"}");
  // A second putRaw under the same name replaces the value, and the map holds the bare text
  // without any mark of its being raw.
  b.putRaw(u"mid", u"3");
  EXPECT_EQ(b.values[u"mid"], u"3");
}

// What a host receives: the wide JSON turned into UTF-8 with the engine's converter.
std::string hostText(const std::u16string& json) {
  std::string narrow;
  Ostrel::wideToUtf8(json, narrow);
  return narrow;
}

// Feeds the input to the script through a file and returns only what it prints. A failed assert
// stops the script early, so the caller sees it as missing lines. The scratch directory has to
// outlive the read loop, since the child process uses both files.
std::string runPython(const std::string& script, const std::string& input) {
  ostest::ScratchDir dir;
  const auto in = dir.write("in.json", input);
  const auto py = dir.write("check.py", script);
  const std::string cmd = "python3 " + py.string() + " < " + in.string();
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Writes the low byte of each unit first, to match Python's utf-16-le: U+65E5 gives "e565".
std::string utf16Hex(const std::u16string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const char16_t c : s) {
    for (const unsigned byte : {unsigned(c & 0xFF), unsigned(c >> 8)}) {
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

TEST(NotificationsJson, APythonParserReadsEveryMessageBackUnchanged) {
  SyncPair pair;
  const std::u16string messages[] = {
      u"quote \" and \\ backslash \\\" mix",
      u"tab\tnewline\ncr\rbell\a",
      u"gr\u00fc\u00dfe \u65e5\u672c \U0001F600 emoji",
      u"trailing backslash \\",
  };
  for (const auto& m : messages) pair.addNotification(u"SYNC", m, u"{\"n\":1}");
  // Printing hex keeps one line per message even where the message holds a newline, and keeps the
  // result independent of Python's output encoding.
  const std::string script =
      "import json, sys\n"
      "doc = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "for n in doc['notifications']:\n"
      "    assert n['type'] == 'SYNC' and n['more'] == {'n': 1}\n"
      "    print(n['message'].encode('utf-16-le').hex())\n";
  std::string expected;
  for (const auto& m : messages) expected += utf16Hex(m) + "\n";
  EXPECT_EQ(runPython(script, hostText(pair.getNotificationsJSON())), expected);
}

class ChangeListTest : public ostest::PairFixture {};

TEST_F(ChangeListTest, PurgeByPrefixTakesWholeComponents) {
  Ostrel::SyncList list;
  for (const char16_t* k : {u"a", u"a/x.txt", u"a/b/y.txt", u"ab/z.txt", u"b.txt"}) list[k] = SyncObject{};
  pair->purgeSyncListByPrefix(u"a", list);
  std::vector<std::u16string> left;
  for (const auto& [k, v] : list) left.push_back(k);
  // The folder's own key goes too; a sibling that merely shares the letters stays.
  EXPECT_EQ(left, (std::vector<std::u16string>{u"ab/z.txt", u"b.txt"}));
  // An empty prefix is refused instead of being taken as a match for every key.
  EXPECT_THROW(pair->purgeSyncListByPrefix(u"", list), std::out_of_range);
}

// withSuffix returns a new string, while ensureSuffix changes its argument in place; both leave a
// text that already ends in the suffix unchanged. Text too short to hold the suffix throws: u"abc"
// has 3 units against the 7 of u".ostrel".
TEST_F(ChangeListTest, SuffixHelpers) {
  EXPECT_EQ(SyncPair::withSuffix(u"X:/in", u"/"), u"X:/in/");
  EXPECT_EQ(SyncPair::withSuffix(u"X:/in/", u"/"), u"X:/in/");
  EXPECT_THROW(SyncPair::withSuffix(u"", u"/"), std::out_of_range);
  std::u16string s = u"/in/abcdefg";
  SyncPair::ensureSuffix(s, u".ostrel");
  EXPECT_EQ(s, u"/in/abcdefg.ostrel");
  SyncPair::ensureSuffix(s, u".ostrel");
  EXPECT_EQ(s, u"/in/abcdefg.ostrel");
  std::u16string shorter = u"abc";
  EXPECT_THROW(SyncPair::ensureSuffix(shorter, u".ostrel"), std::out_of_range);
}

TEST_F(ChangeListTest, RenameHashLookupPicksTheSideByRoot) {
  pair->putRenameHashAdd(true, u"h1", inPath("a.txt"));
  // The same hash under the other root must not overwrite the first entry: the path added decides
  // the side it is stored on, and the root passed to the lookup decides the side it is read from.
  pair->putRenameHashAdd(true, u"h1", outPath("a.txt"));
  pair->putRenameHashAdd(false, u"+id", inPath("dir/"));
  EXPECT_EQ(pair->getRenameHash(true, u"h1", in), inPath("a.txt"));
  EXPECT_EQ(pair->getRenameHash(true, u"h1", pair->srcRoot), inPath("a.txt"));
  EXPECT_EQ(pair->getRenameHash(true, u"h1", out), outPath("a.txt"));
  EXPECT_EQ(pair->getRenameHash(false, u"+id", in), inPath("dir/"));
  EXPECT_EQ(pair->getRenameHash(true, u"unknown", in), u"");
  // Code that tests for a hash with count() after a lookup will therefore find it, so the returned
  // path has to be checked for being empty.
  EXPECT_EQ(pair->renameHashAddSrc.count(u"unknown"), 1u);  // the lookup leaves an empty entry
}

// The map runs by hash, giving c, a, b, and the result must run by path: a, b, c. The entry
// already in the vector sorts before them anyway, because '0' is below 'a', so its place does not
// show whether old entries are sorted along with the new ones.
TEST(SortByValue, AppendsThenSortsByPath) {
  Ostrel::RenameMap m{{u"h1", u"/in/c"}, {u"h2", u"/in/a"}, {u"h3", u"/in/b"}};
  std::vector<std::pair<std::u16string, std::u16string>> v{{u"h0", u"/in/0"}};
  Ostrel::sortByValue(m.begin(), m.end(), v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].second, u"/in/0");
  EXPECT_EQ(v[1], (std::pair<std::u16string, std::u16string>{u"h2", u"/in/a"}));
  EXPECT_EQ(v[3].second, u"/in/c");
}

}  // namespace
