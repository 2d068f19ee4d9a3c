/*
 * Checks the menu model, the two kinds of verb and the loading of menu bitmaps. The bitmap tests
 * build their files in memory with bitmapFile, write them to a temporary folder and load them
 * back, so the expected pixels follow from the same small picture at each depth. Damaged variants
 * are made by changing single bytes of a good file or cutting it short.
 */
#include "ostplatform/shell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ostplatform/winerror.h"
#include "tempdir.h"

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
  // Inserting at 0 again pushes the first item back, so the order becomes b, a.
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
  // An offset keeps its low 16 bits: 0x12345 becomes 0x2345.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(MakeIntVerb(0x12345)), 0x2345u);
  EXPECT_FALSE(IsIntVerb("open"));
}

// A bitmap file of width by height pixels, bits per pixel, stored bottom-up, from rows of
// palette indexes (bits <= 8) or 0xRRGGBB colours, top row first.
std::string bitmapFile(int width, int height, unsigned bits, const std::vector<uint32_t>& palette,
                       const std::vector<std::vector<uint32_t>>& rows) {
  // Bytes go out lowest first, as the bitmap format wants, whatever the byte order of the machine.
  const auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
  };
  const auto put16 = [](std::string& s, uint16_t v) {
    s += char(v);
    s += char(v >> 8);
  };
  // Rows are padded to a multiple of four bytes: 3 pixels take 4 bytes at 1 bit each, and 12 at 24
  // bits, where the pixels fill 9.
  const size_t stride = (size_t(width) * bits + 31) / 32 * 4;
  std::string data;
  for (int y = height - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    for (int x = 0; x < width; ++x) {
      const uint32_t v = rows[size_t(y)][size_t(x)];
      if (bits <= 8) {
        const size_t bit = size_t(x) * bits;
        // The leftmost pixel sits in the highest bits of its byte. At 4 bits, pixel 0 is shifted
        // by 4 and pixel 1 by 0.
        row[bit / 8] = char(row[bit / 8] | char(v << (8 - bits - bit % 8)));
      } else {
        // Colours are stored blue, green, red. The fourth byte at 32 bits stays 0, so the loader
        // cannot take it as the opacity the test expects.
        for (unsigned b = 0; b < bits / 8; ++b) row[size_t(x) * bits / 8 + b] = char(b < 3 ? v >> (8 * b) : 0);
      }
    }
    data += row;
  }
  std::string info;
  put32(info, 40);
  put32(info, uint32_t(width));
  put32(info, uint32_t(height));
  put16(info, 1);
  put16(info, uint16_t(bits));
  put32(info, 0);
  put32(info, uint32_t(data.size()));
  put32(info, 0);
  put32(info, 0);
  put32(info, uint32_t(palette.size()));
  put32(info, 0);
  for (const uint32_t c : palette) put32(info, c);
  std::string file = "BM";
  put32(file, uint32_t(14 + info.size() + data.size()));
  put32(file, 0);
  // The pixels start behind the 14-byte file header, the 40-byte info header and the palette: at
  // 62 with two colours.
  put32(file, uint32_t(14 + info.size()));
  return file + info + data;
}

TEST(MenuBitmaps, FilesOfEachDepthAreReadAndTheCornerColourMadeTransparent) {
  ostp::test::TempDir dir;
  const std::vector<std::vector<uint32_t>> indexes{{0, 1, 0}, {1, 1, 0}};
  const std::vector<uint32_t> palette{0xFF00FF, 0x204060};
  const std::vector<std::vector<uint32_t>> colours{{0xFF00FF, 0x204060, 0xFF00FF}, {0x204060, 0x204060, 0xFF00FF}};
  // Both rows joined, top row first, with 0xFF in the highest byte for opaque.
  const std::vector<uint32_t> opaque{0xFFFF00FF, 0xFF204060, 0xFFFF00FF, 0xFF204060, 0xFF204060, 0xFFFF00FF};
  for (const unsigned bits : {1u, 4u, 8u, 24u, 32u}) {
    const std::string path =
        dir.write("b" + std::to_string(bits) + ".bmp", bitmapFile(3, 2, bits, bits <= 8 ? palette : std::vector<uint32_t>{},
                                                                   bits <= 8 ? indexes : colours))
            .string();
    BitmapHandle plain = LoadBitmapFile(path, LR_DEFAULTSIZE);
    ASSERT_NE(plain, nullptr) << bits;
    EXPECT_EQ(BitmapOf(plain)->width, 3u);
    EXPECT_EQ(BitmapOf(plain)->height, 2u);
    EXPECT_EQ(BitmapOf(plain)->pixels, opaque) << bits;
    DeleteBitmap(plain);
    BitmapHandle clear = LoadBitmapFile(path, LR_DEFAULTSIZE | LR_LOADTRANSPARENT);
    ASSERT_NE(clear, nullptr);
    // Each pixel of the corner's colour loses its opacity but keeps its colour. The bottom-left
    // pixel, stored first in the file, is 0x204060, so taking that one as the corner would clear
    // the wrong colour.
    EXPECT_EQ(BitmapOf(clear)->pixels,
              (std::vector<uint32_t>{0xFF00FF, 0xFF204060, 0xFF00FF, 0xFF204060, 0xFF204060, 0xFF00FF}));
    DeleteBitmap(clear);
  }
  DeleteBitmap(nullptr);
}

TEST(MenuBitmaps, ResourcesLieBesideTheModuleAndDamagedFilesGiveNone) {
  EXPECT_EQ(BitmapResourcePath("/lib/x/OstShell64.so", 101), "/lib/x/OstShell64.res/101.bmp");
  // A dot in a folder name is no extension, so the whole module name is kept.
  EXPECT_EQ(BitmapResourcePath("/lib/x.d/module", 7), "/lib/x.d/module.res/7.bmp");
  ostp::test::TempDir dir;
  EXPECT_EQ(LoadBitmapResource((dir.path() / "m.so").string(), 101, 0), nullptr);
  std::filesystem::create_directories(dir.path() / "m.res");
  const std::string good = bitmapFile(3, 2, 8, {0xFF00FF, 0x204060}, {{0, 1, 0}, {1, 1, 0}});
  dir.write("m.res/101.bmp", good);
  BitmapHandle found = LoadBitmapResource((dir.path() / "m.so").string(), 101, 0);
  EXPECT_NE(found, nullptr);
  DeleteBitmap(found);
  EXPECT_EQ(LoadBitmapResource("", 101, 0), nullptr);

  std::string badIndex = good;
  // Rows take four bytes here, so the second byte from the end is the last pixel of the top row;
  // the very last byte is padding.
  badIndex[badIndex.size() - 2] = char(7);  // a pixel beyond the two palette entries
  std::string hugeWidth = good;
  // The width starts at byte 18. It becomes 65535, far more than the eight bytes of pixel data can
  // fill.
  hugeWidth[18] = char(0xFF);
  hugeWidth[19] = char(0xFF);
  std::string rle = good;
  // Byte 30 holds the compression kind, where 1 means run-length coding.
  rle[30] = 1;
  for (const std::string& bad : {good.substr(0, good.size() - 1), good.substr(0, 40), std::string("PNG"), badIndex,
                                 hugeWidth, rle}) {
    const std::string path = dir.write("bad.bmp", bad).string();
    EXPECT_EQ(LoadBitmapFile(path, 0), nullptr) << bad.size();
  }
}

}  // namespace
