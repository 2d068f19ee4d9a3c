#include "state/notificationlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ostrel::Notification;
using Ostrel::NotificationList;

// Every text comes back as added, whatever its units, across the blocks the list packs them
// in (a notification larger than a block included), in the order added.
TEST(NotificationListTest, TextsComeBackAsAddedInOrder) {
  const std::u16string lone = std::u16string(1, char16_t(0xD800)) + u"x" + std::u16string(1, char16_t(0xDFFF));
  const std::vector<Notification> odd = {
      {u"SYNC", u"Copied a.txt successfully.", u"{\"fullpath\":\"/in/a.txt\"}"},
      {u"ERROR", u"", u""},
      {u"", u"\u00C4\u07FF\u0800\uFFFF \U0001F600", u"\u0001\u007F\u0080"},
      {u"ERROR", lone, u"{}"},
      {u"SYNC", std::u16string(200000, u'\u20AC'), u"big"},
  };
  NotificationList list;
  std::vector<Notification> expected;
  for (int i = 0; i < 3000; ++i) {
    const Notification& n = static_cast<size_t>(i % 600) < odd.size() ? odd[i % 600] : Notification{u"SYNC", u"Copied f" + std::u16string(i % 97, u'x'), u""};
    list.push_back(n);
    expected.push_back(n);
  }
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_TRUE(list == expected);
  EXPECT_EQ(list.back(), expected.back());
  size_t i = 0;
  list.forEach([&](const std::u16string& type, const std::u16string& message, const std::u16string& more) {
    EXPECT_EQ((Notification{type, message, more}), expected[i]) << i;
    ++i;
  });
  EXPECT_EQ(i, expected.size());

  // A record of fewer texts is kept with empty ones for the missing.
  list.push_back({u"ERROR"});
  EXPECT_EQ(list.back(), (Notification{u"ERROR", u"", u""}));
  list.clear();
  EXPECT_TRUE(list.empty());

  // Texts kept against the one before them: a start and an end shared with it that would
  // overlap, a text that is all of the one before or none of it, units past one byte.
  const std::vector<std::u16string> alike = {u"aaaa", u"aa", u"aaaaaa", u"aba", u"abba", u"abba", u"", u"ab",
                                             u"b\u00E9b", u"b\u00E9\u00E9b", u"\u00E9", u"x/y/z.txt\"}", u"x/y/zz.txt\"}",
                                             u"x/z.txt\"}"};
  std::vector<Notification> chain;
  for (size_t j = 0; j < alike.size(); ++j)
    chain.push_back({j % 3 ? u"SYNC" : u"ERROR", alike[j], alike[alike.size() - 1 - j]});
  for (const Notification& n : chain) list.push_back(n);
  EXPECT_TRUE(list == chain);
  for (size_t j = 0; j < chain.size(); ++j) EXPECT_EQ(list[j], chain[j]) << j;
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.begin() == list.end());
  list.add(u"SYNC", u"again", u"");
  EXPECT_TRUE(list == (std::vector<Notification>{{u"SYNC", u"again", u""}}));
}

}  // namespace
