// MxBuffer and MxString members, multi-string escaping, number formatting, string objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "addresslimit.h"
#include "MxArchive/MxString.h"
#include "core/MxByteStore.h"
#include "core/MxNumberFormat.h"
#include "core/MxStringObject.h"
#include "ostplatform/taskmem.h"

namespace {

// Pins down the ownership, growth, null and error rules of MxBuffer and MxString, then the
// multi-string codec, the number and byte writers and the string object. Each test builds its own
// objects, so no state passes between tests. Refused calls run inside statusOf, whose result is
// compared with an MxStatus value. Text is read through this helper, which turns a null str() into
// an empty string; where a missing block matters, the tests ask !s or capacity() instead.
std::u16string text(const MxString& s) { return s.str() ? std::u16string(s.str()) : u""; }

TEST(MxBufferTest, AllocateAssignDetachAndCopies) {
  MxBuffer b;
  EXPECT_TRUE(!b);
  EXPECT_EQ(b.size(), 0u);
  auto* p = static_cast<uint8_t*>(b.allocate(4, true));
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(4, 0));
  p[0] = 7;
  MxBuffer copy(b);
  EXPECT_NE(copy.base(), b.base());
  EXPECT_EQ(copy[0], 7);
  EXPECT_EQ(copy[int32_t{-1}], 0);  // out of range reads 0
  EXPECT_EQ(copy[uint32_t{4}], 0);
  b.zeroMemory();
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(copy[0], 7);

  // Adopting hands ownership to the buffer; detaching hands it back.
  void* block = ostp::taskMemAlloc(3);
  b.assign(block, 3, false);
  EXPECT_EQ(b.base(), block);
  EXPECT_EQ(b.detach(), block);
  EXPECT_TRUE(!b);
  ostp::taskMemFree(block);

  // Assigning a piece of its own block is safe.
  const char abc[] = "abcdef";
  b.assign(abc, 6);
  // The source lies at offset 2 of the block being replaced, so its bytes must be read before that
  // block is freed or overwritten: "abcdef" becomes "cde".
  b.assign(static_cast<const char*>(b) + 2, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(b), 3), "cde");

  // Null together with length 0 is a valid way to empty the buffer, whereas data with length 0, or
  // null with a length, throws in the next test.
  EXPECT_EQ(b.assign(nullptr, 0), nullptr);
  EXPECT_TRUE(!b);
}

TEST(MxBufferTest, BadSizesThrow104AndLeaveTheBufferEmpty) {
  MxBuffer b;
  b.allocate(8);
  EXPECT_EQ(statusOf([&] { b.allocate(0); }), MxStatus::InvalidArgument);
  EXPECT_TRUE(!b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(statusOf([&] { b.assign("x", 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { b.assign(nullptr, 5); }), MxStatus::InvalidArgument);
}

// With no memory left, a buffer that cannot be had throws 101. The exception's source name
// needs memory too: its failure must not throw in turn (each such exception took the name
// again, until the stack ran out). The child gets an address-space limit and uses up the
// room below it first. Not under the sanitizers, whose allocators do not take such a limit.
TEST(MxBufferTest, NoMemoryLeftThrows101) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not keep to an address-space limit";
#else
  // The limit of 64 MiB (64u << 20) applies to a child process, so the test runner keeps its own
  // memory. The lambda's result becomes the child's exit status: 0 when the call gave NoMemory and
  // the buffer stayed empty, 3 otherwise.
  const ostp::test::ChildEnd end = ostp::test::runWithAddressRoom(64u << 20, true, [] {
    MxBuffer b;
    return statusOf([&] { b.allocate(4096); }) == MxStatus::NoMemory && !b ? 0 : 3;
  });
  // Checked first and fatally, because status holds a signal number when the child was killed and
  // an exit code only when it exited.
  ASSERT_TRUE(end.exited) << "the allocation ended the process (signal " << end.status << ")";
  EXPECT_EQ(end.status, 0);
#endif
}

TEST(MxStringTest, AppendTruncateAndReallocate) {
  MxString s;
  EXPECT_TRUE(s.isEmpty());
  EXPECT_TRUE(!s);
  s.truncate(0);  // nothing to cut: safe
  EXPECT_EQ(s.capacity(), 0u);
  s.append(nullptr);
  s.append(u"abc", 0);
  EXPECT_TRUE(!s);
  s.append(u"hello", 3);
  EXPECT_EQ(text(s), u"hel");
  EXPECT_EQ(s.capacity(), 3u);  // exact growth
  s += u"lo";
  s += "!";
  EXPECT_EQ(text(s), u"hello!");
  s.truncate(100);  // beyond the block: nothing
  s.truncate(4);
  EXPECT_EQ(text(s), u"hell");
  EXPECT_EQ(s.capacity(), 6u);  // truncating keeps the block
  s.reallocate(20);
  EXPECT_EQ(s.capacity(), 20u);
  EXPECT_EQ(text(s), u"hell");
  s.append(s.str() + 1, 2);  // a piece of its own text
  EXPECT_EQ(text(s), u"hellel");
  s = s.str() + 2;
  EXPECT_EQ(text(s), u"llel");
  MxString copy(s);
  // Appending a string to itself needs the old length fixed first: the first copied character
  // overwrites the NUL, so reading up to a terminator would chase the text being written.
  copy += copy;
  EXPECT_EQ(text(copy), u"llelllel");
}

TEST(MxStringTest, InsertMidAndSubstring) {
  MxString s(u"ace");
  s.insert(1, u'b');
  s.insert(3, u"d");
  s.insert(5, u"fg", 1);  // at the length: appends
  EXPECT_EQ(text(s), u"abcdef");
  EXPECT_EQ(statusOf([&] { s.insert(7, u"x"); }), MxStatus::InvalidArgument);
  s.reallocate(40);
  s.insert(0, u">>");  // in place
  EXPECT_EQ(text(s), u">>abcdef");

  MxString out(u"[");
  s.mid(out, 2, 3);
  EXPECT_EQ(text(out), u"[abc");  // out is not cleared
  // A count past the end is cut to what is left: from index 6 of ">>abcdef" that is "ef". Starting
  // at the length, 8, gives an empty text, but 9 throws.
  s.mid(out, 6, 100);
  EXPECT_EQ(text(out), u"[abcef");
  EXPECT_EQ(text(s.substring(8)), u"");
  EXPECT_EQ(statusOf([&] { s.mid(out, 9, 1); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { MxString().mid(out, 0, 1); }), MxStatus::NotReady);
}

TEST(MxStringTest, FindAndReplace) {
  struct Case {
    const char16_t* in;
    const char16_t* what;
    const char16_t* with;
    const char16_t* out;
  };
  // The cases cover longer, shorter and equally long replacements. Matches are taken from the left
  // without overlap, so "aaa" matches "aa" once and keeps its last "a". An empty search text must
  // change nothing, though it could match anywhere.
  const Case cases[] = {
      {u"abab", u"ab", u"xyz", u"xyzxyz"}, {u"aXa", u"a", u"", u"X"},
      {u"aaa", u"aa", u"bb", u"bba"},      {u"abc", u"", u"x", u"abc"},
      {u"abc", u"zz", u"y", u"abc"},       {u"a.b.c", u".", u"::", u"a::b::c"},
  };
  for (const Case& c : cases) {
    MxString s(c.in);
    s.findAndReplace(c.what, c.with);
    EXPECT_EQ(text(s), c.out) << std::string(c.in, c.in + MxString::length(c.in));
  }
  MxString s(u"a/b/c");
  s.findAndReplace(u'/', u'\\');
  EXPECT_EQ(text(s), u"a\\b\\c");
}

TEST(MxStringTest, TrimAndCase) {
  MxString s(u"  x  ");
  s.trim();
  EXPECT_EQ(text(s), u"x");
  MxString blanks(u" \t  ");
  blanks.trim();
  EXPECT_TRUE(blanks.isEmpty());
  MxString mixed(u"Readme.TXT");
  mixed.toLower();
  EXPECT_EQ(text(mixed), u"readme.txt");
  mixed.toUpper();
  EXPECT_EQ(text(mixed), u"README.TXT");
}

TEST(MxStringTest, StartsAndEndsWith) {
  const MxString s(u"archive.zip");
  EXPECT_TRUE(s.startsWith(u"arch", 4));
  EXPECT_TRUE(s.startsWith(u"archXX", 4));
  EXPECT_FALSE(s.startsWith(u"archive.zip.bak"));
  EXPECT_FALSE(s.startsWith(nullptr, 1));
  EXPECT_TRUE(s.startsWith(u'a'));
  EXPECT_TRUE(s.endsWith(u".zip", 4));
  EXPECT_FALSE(s.endsWith(u".zipX", 4));  // only a text of exactly n characters matches
  EXPECT_TRUE(s.endsWith(u'p'));
  EXPECT_FALSE(MxString().endsWith(u'p'));
  EXPECT_FALSE(MxString().startsWith(u"a"));
}

TEST(MxStringTest, ComparisonsAndNullRules) {
  EXPECT_EQ(MxString::compare(nullptr, nullptr), 0);
  EXPECT_EQ(MxString::compare(nullptr, u"a"), -1);
  EXPECT_EQ(MxString::compare(u"a", nullptr), 1);
  EXPECT_EQ(MxString::compare(u"abc", u"abd"), -1);
  EXPECT_EQ(MxString::compare(u"abc", u"abd", 2), 0);
  // Read as a signed 16-bit number, 0xFF01 would be negative and sort before "a".
  EXPECT_EQ(MxString::compare(u"\xFF01", u"a"), 1);  // unsigned 16-bit units
  EXPECT_EQ(MxString::compareIgnoreCase(u"ABC", u"abc"), 0);
  EXPECT_LT(MxString::compareIgnoreCase(u"ABC", u"abd", 3), 0);
  EXPECT_EQ(MxString::compareCollate(u"same", u"same"), 0);
  EXPECT_LT(MxString::compareCollate(u"a", u"b"), 0);
  const MxString s(u"m");
  EXPECT_TRUE(s == u"m");
  EXPECT_TRUE(s < u"n");
  EXPECT_TRUE(s >= u"m");
  EXPECT_TRUE(s != u"M");
  EXPECT_EQ(s.compareToIgnoreCase(u"M"), 0);
}

TEST(MxStringTest, Searches) {
  // The positions used below are a=0, /=1, b=2, \=3, c=4, /=5, d=6 and the terminator at 7; a
  // start of 8 lies beyond it and finds nothing.
  const char16_t* t = u"a/b\\c/d";
  EXPECT_EQ(MxString::indexOf(t, u'/', 0), 1u);
  EXPECT_EQ(MxString::indexOf(t, u'/', 2), 5u);
  EXPECT_EQ(MxString::indexOf(t, u'\0', 0), 7u);  // the terminator
  EXPECT_EQ(MxString::indexOf(t, u'/', 8), MxNpos);
  EXPECT_EQ(MxString::indexOf(nullptr, u'/', 0), MxNpos);
  EXPECT_EQ(MxString::indexOf(t, u"c/", 0), 4u);
  EXPECT_EQ(MxString::indexOf(t, u"zz", 0), MxNpos);
  EXPECT_EQ(MxString::lastIndexOf(t, u'/', 0, MxNpos), 5u);
  // The last two arguments are a start and an exclusive end: with end 5 the slash at 5 is out of
  // range and the one at 1 is found.
  EXPECT_EQ(MxString::lastIndexOf(t, u'/', 0, 5), 1u);
  EXPECT_EQ(MxString::lastIndexOf(t, u'/', 3, 3), MxNpos);
  // A search for NUL takes the end of the range as the terminator, so even the empty range from 3
  // to 3 answers 3.
  EXPECT_EQ(MxString::lastIndexOf(t, u'\0', 3, 3), 3u);
  EXPECT_EQ(MxString::lastIndexOf(t, u'/', 4, 2), MxNpos);
  EXPECT_EQ(MxString::tokenIndex(t, u"\\/", 2), 3u);
  EXPECT_EQ(MxString::tokenIndex(t, u"x", 0), MxNpos);
  EXPECT_EQ(MxString::tokenIndex(t, u"/", 7), MxNpos);
  EXPECT_EQ(MxString::lastTokenIndex(t, u"\\/", 0, MxNpos), 5u);
  EXPECT_EQ(MxString::lastTokenIndex(t, u"\\/", 0, 5), 3u);
  EXPECT_EQ(MxString::lastTokenIndex(t, u"/", 0, 0), MxNpos);
  const MxString s(t);
  EXPECT_EQ(s.indexOf(u'b'), 2u);
  EXPECT_EQ(s.indexOf(u"/d"), 5u);
  EXPECT_EQ(s.lastIndexOf(u'/'), 5u);
  EXPECT_EQ(MxString().indexOf(u'a'), MxNpos);
}

TEST(MxStringTest, AttachAndDetachMoveTheBlock) {
  MxString s(u"abc");
  const uint32_t bytes = 8;
  char16_t* block = s.detach();
  EXPECT_TRUE(!s);
  EXPECT_EQ(std::u16string(block), u"abc");
  MxString t;
  // attach takes a size in bytes, while capacity() counts characters without the terminator: 8 / 2
  // - 1 = 3.
  t.attach(block, bytes);
  EXPECT_EQ(text(t), u"abc");
  EXPECT_EQ(t.capacity(), 3u);

  // An adopted block of odd size: cutting and reading stay inside it.
  auto* odd = static_cast<char16_t*>(ostp::taskMemAlloc(5));
  // Five bytes hold two whole 16-bit units; a third would take bytes 4 and 5, one past the block.
  // The text has no terminator until truncate(1) writes one over the "b".
  odd[0] = u'a';
  odd[1] = u'b';
  MxString u;
  u.attach(odd, 5);
  u.truncate(2);  // the unit at 2 would end past the block
  u.truncate(1);
  EXPECT_EQ(text(u), u"a");
  MxString tiny;
  tiny.attach(ostp::taskMemAlloc(1), 1);
  EXPECT_TRUE(tiny.isEmpty());
  EXPECT_EQ(tiny.length(), 0u);
}

TEST(MxStringTest, TextConstructorsNeverThrow) {
  const MxString bad("\x81", 1, 1252);  // undefined in code page 1252
  EXPECT_TRUE(!bad);
  const MxString unknownPage("abc", MxNpos, 12345);
  EXPECT_TRUE(!unknownPage);
  const MxString fromUtf8("gr\xC3\xBC\xC3\x9F", MxNpos, MxCodePage::Utf8);
  EXPECT_EQ(text(fromUtf8), u"gr\u00FC\u00DF");
  // The 8-bit append throws where the constructor swallows.
  MxString s(u"x");
  EXPECT_EQ(statusOf([&] { s.append("\x81", 1, 1252); }), MxStatus::NoMapping);
  EXPECT_EQ(text(s), u"x");
  s.append("\xE9", 1, 1252);
  EXPECT_EQ(text(s), u"x\u00E9");
}

TEST(MultiString, EncodeAndDecode) {
  const char16_t items[] = u"a;b\0c\0";  // two items and the list's closing NUL
  // A null output only measures, and the result counts the closing NUL. Encoding doubles a
  // separator inside an item and turns the NUL between items into a single separator, so "a;b" and
  // "c" become "a;;b;c" and a NUL, 7 units.
  EXPECT_EQ(mxMultiStringEncode(nullptr, items, u';'), 7u);
  char16_t encoded[7];
  mxMultiStringEncode(encoded, items, u';');
  EXPECT_EQ(std::u16string(encoded, 7), std::u16string(u"a;;b;c\0", 7));

  EXPECT_EQ(mxMultiStringDecode(nullptr, encoded, u';'), 7u);
  char16_t decoded[7];
  // Decoding reverses both steps and closes the list with two NULs: one separator fewer and one
  // NUL more, so the size is 7 again.
  mxMultiStringDecode(decoded, encoded, u';');
  EXPECT_EQ(std::u16string(decoded, 7), std::u16string(u"a;b\0c\0\0", 7));

  const char16_t leading[] = u";x\0";
  char16_t out[8];
  EXPECT_EQ(mxMultiStringEncode(out, leading, u';'), 4u);
  EXPECT_EQ(std::u16string(out, 4), std::u16string(u";;x\0", 4));

  EXPECT_EQ(statusOf([] { mxMultiStringEncode(nullptr, nullptr, u';'); }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([] { mxMultiStringDecode(nullptr, u"a", 0); }), MxStatus::InvalidArgument);
}

TEST(NumberFormat, Radixes) {
  // Room for the longest result: the 64 binary digits of a 64-bit value and the terminator.
  char16_t out[65];
  EXPECT_EQ(std::u16string(formatUInt32(255, out, 16)), u"ff");
  EXPECT_EQ(std::u16string(formatUInt32(0, out, 10)), u"0");
  EXPECT_EQ(std::u16string(formatUInt64(uint64_t{1} << 32, out, 10)), u"4294967296");
  EXPECT_EQ(std::u16string(formatUInt64(UINT64_MAX, out, 2)), std::u16string(64, u'1'));
  EXPECT_EQ(std::u16string(formatUInt32(35, out, 36)), u"z");
  EXPECT_EQ(statusOf([&] { formatUInt32(1, out, 1); }), MxStatus::InvalidArgument);
}

TEST(ByteStore, BothByteOrders) {
  uint8_t b[8];
  // The returned pointer is just past the eight bytes, where a following store can go on. Passing
  // true puts the low byte, 08, first.
  EXPECT_EQ(storeUInt64(b, 0x0102030405060708ull, true), b + 8);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  storeUInt64(b, 0x0102030405060708ull, false);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(StringObject, StartsEmptyWithOneReference) {
  MxPtr<MxStringObject> s;
  mxCreateStringObject(s);
  EXPECT_TRUE(s->text().isEmpty());
  s->text() = u"target";
  // A count of 2 after one addRef shows that the object began with the single reference s holds.
  // The release below balances this call; without it the object would outlive s.
  EXPECT_EQ(s->addRef(), 2);
  EXPECT_EQ(s->release(), 1);
  EXPECT_EQ(s->getInterface(MxIid::Stream), nullptr);
}

}  // namespace
