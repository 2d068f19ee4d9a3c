// Code-page conversions: Win32 error numbers and the encodings beyond the single-byte pages.
#include <gtest/gtest.h>

#include "ostplatform/codepage.h"
#include "ostplatform/taskmem.h"

namespace {

TEST(CodePageConversion, ErrorNumbers) {
  std::string narrow = "stale";
  EXPECT_EQ(ostp::wideToCodePage(u"x", 1, narrow), 87u);  // not a real page number
  EXPECT_TRUE(narrow.empty());
  EXPECT_EQ(ostp::wideToCodePage(u"\u4E2D", 1252, narrow), ostp::kErrorNoUnicodeTranslation);
  const char16_t lone[] = {0xDC00, 0};
  EXPECT_EQ(ostp::wideToCodePage(lone, ostp::kCodePageUtf8, narrow), 1113u);
  std::u16string wide = u"stale";
  EXPECT_EQ(ostp::codePageToWide("\x80", ostp::kCodePageUtf8, wide), 1113u);
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(ostp::codePageToWide("", 1252, wide), 0u);
  EXPECT_TRUE(wide.empty());
}

TEST(CodePageConversion, LongTextsAndOtherPages) {
  // Longer than one conversion chunk, with multi-byte characters straddling its edges.
  std::u16string text;
  for (int i = 0; i < 5000; ++i) text += u"\u00E9\u20ACx";
  std::string utf8;
  ASSERT_EQ(ostp::wideToCodePage(text, ostp::kCodePageUtf8, utf8), 0u);
  EXPECT_EQ(utf8.size(), 5000u * 6);
  std::u16string back;
  ASSERT_EQ(ostp::codePageToWide(utf8, ostp::kCodePageUtf8, back), 0u);
  EXPECT_EQ(back, text);
  std::string latin;
  EXPECT_EQ(ostp::wideToCodePage(u"\u00FF", 28591, latin), 0u);
  EXPECT_EQ(latin, "\xFF");
  EXPECT_EQ(ostp::wideToCodePage(u"\u00FF", 20127, latin), 1113u);  // ASCII
}

TEST(TaskMemory, BlocksAndReallocation) {
  void* a = ostp::taskMemAlloc(0);
  void* b = ostp::taskMemAlloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  ostp::taskMemFree(b);
  auto* p = static_cast<char*>(ostp::taskMemRealloc(a, 3));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';
  p = static_cast<char*>(ostp::taskMemRealloc(p, 1 << 20));
  EXPECT_EQ(p[0], 'x');
  ostp::taskMemFree(p);
  ostp::taskMemFree(nullptr);
}

}  // namespace
