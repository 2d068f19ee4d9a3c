#include "ostplatform/shell.h"

#include <gtest/gtest.h>

#include "ostplatform/winerror.h"

namespace {

using namespace ostp;

TEST(MenuModel, InsertsByPositionAndOwnsSubMenus) {
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  MenuItem a, b, c;
  a.text = u"a";
  b.text = u"b";
  c.separator = true;
  EXPECT_EQ(InsertMenuItem(menu, 0, a), 0u);
  EXPECT_EQ(InsertMenuItem(menu, 0, b), 0u);
  EXPECT_EQ(InsertMenuItem(menu, 99, c), 0u) << "past the end appends";
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(menu->items[0].text, u"b");
  EXPECT_EQ(menu->items[1].text, u"a");
  EXPECT_TRUE(menu->items[2].separator);

  MenuItem top;
  top.submenu = CreatePopupMenu();
  EXPECT_EQ(InsertMenuItem(menu, 1, top), 0u);
  EXPECT_EQ(InsertMenuItem(nullptr, 0, a), kErrorInvalidMenuHandle);
  DestroyMenu(menu);  // with its sub-menu (the sanitizer build sees a leak otherwise)
}

TEST(MenuModel, VerbsAreTextOrAnOffset) {
  EXPECT_TRUE(IsIntVerb(MakeIntVerb(3)));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(MakeIntVerb(0x12345)), 0x2345u);
  EXPECT_FALSE(IsIntVerb("open"));
}

}  // namespace
