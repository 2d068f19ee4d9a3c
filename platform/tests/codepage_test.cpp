// Code-page conversions: Win32 error numbers and the encodings beyond the single-byte pages.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// A thread keeps what it opened for its conversions: one that stops half way (a character
// the page lacks, a cut sequence) leaves nothing behind for the next, and more pages than are
// kept convert right, round after round, on several threads at once.
TEST(CodePageConversion, RepeatedAfterFailuresAndAcrossManyPages) {
  const uint32_t pages[] = {1252, 1250, 1251, 1253, 1254, 28591, 28592, 437, 850, 20127, 866};
  const auto work = [&] {
    for (int round = 0; round < 3; ++round) {
      for (const uint32_t page : pages) {
        SCOPED_TRACE(page);
        std::string narrow;
        EXPECT_EQ(ostp::wideToCodePage(u"ab\u4E2Dcd", page, narrow), 1113u);
        EXPECT_EQ(ostp::wideToCodePage(u"xyz", page, narrow), 0u);
        EXPECT_EQ(narrow, "xyz");
        std::u16string wide;
        EXPECT_EQ(ostp::codePageToWide("Content", page, wide), 0u);
        EXPECT_EQ(wide, u"Content");
      }
      std::u16string wide;
      EXPECT_EQ(ostp::codePageToWide("a\xC3", ostp::kCodePageUtf8, wide), 1113u);
      EXPECT_EQ(ostp::codePageToWide("\xC3\xA9", ostp::kCodePageUtf8, wide), 0u);
      EXPECT_EQ(wide, u"\u00E9");
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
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
