/*
 * Keeps menus as plain trees in memory and loads bitmap pictures from files. A menu owns the
 * submenus of its items, so destroying the root frees the whole tree. For pictures,
 * LoadBitmapResource turns a module path and a number into a file name, LoadBitmapFile reads it
 * and decodeBitmap checks and converts the bytes. The handle then belongs to the caller until
 * DeleteBitmap.
 */
#include "ostplatform/shell.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include "ostplatform/winerror.h"

namespace ostp {

// Each submenu's own destructor goes on downwards. A submenu may therefore hang on one item only
// and must not be destroyed separately while it does.
Menu::~Menu() {
  for (MenuItem& item : items) delete item.submenu;
}

HMENU CreatePopupMenu() { return new (std::nothrow) Menu(); }

void DestroyMenu(HMENU menu) { delete menu; }

// A position past the end appends: 9 in a menu of three items becomes 3. The item is copied, its
// submenu pointer included.
uint32_t InsertMenuItem(HMENU menu, unsigned position, const MenuItem& item) {
  if (menu == nullptr) return kErrorInvalidMenuHandle;
  const size_t at = position < menu->items.size() ? position : menu->items.size();
  menu->items.insert(menu->items.begin() + std::ptrdiff_t(at), item);
  return kErrorSuccess;
}

namespace {

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// The picture of a bitmap file's bytes, or false. Only the uncompressed forms are read; every
// size and offset is checked against the bytes there are.
bool decodeBitmap(const std::vector<unsigned char>& file, Bitmap& out) {
  constexpr size_t kFileHeader = 14, kInfoHeader = 40;
  constexpr uint32_t kMaxSide = 4096;
  if (file.size() < kFileHeader + kInfoHeader || file[0] != 'B' || file[1] != 'M') return false;
  const unsigned char* info = file.data() + kFileHeader;
  const uint32_t infoSize = le32(info);
  const int32_t width = int32_t(le32(info + 4));
  const int32_t rawHeight = int32_t(le32(info + 8));
  const unsigned bits = le16(info + 14);
  const uint32_t compression = le32(info + 16);
  uint32_t colours = le32(info + 32);
  const uint32_t dataOffset = le32(file.data() + 10);
  // The size test above keeps this subtraction from wrapping. Longer info headers are accepted and
  // their extra fields ignored.
  if (infoSize < kInfoHeader || infoSize > file.size() - kFileHeader || le16(info + 12) != 1) return false;
  // A negative height marks rows stored top to bottom; INT32_MIN is refused because it cannot be
  // negated.
  if (compression != 0 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return false;
  const bool bottomUp = rawHeight > 0;
  const uint32_t height = uint32_t(bottomUp ? rawHeight : -rawHeight);
  // With both sides at most 4096, the size products below cannot overflow.
  if (uint32_t(width) > kMaxSide || height > kMaxSide) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  std::vector<uint32_t> palette;
  if (bits <= 8) {
    // Zero means a full palette, such as 256 colours at 8 bits.
    if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
    const size_t at = kFileHeader + infoSize;
    if (at + size_t(colours) * 4 > file.size()) return false;
    for (uint32_t i = 0; i < colours; ++i) palette.push_back(le32(file.data() + at + i * 4) & 0xFFFFFFu);
  }
  // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, so 151 / 32 * 4 gives 16
  // bytes.
  const size_t stride = (size_t(width) * bits + 31) / 32 * 4;
  if (dataOffset > file.size() || stride * height > file.size() - dataOffset) return false;
  out.width = uint32_t(width);
  out.height = height;
  out.pixels.assign(size_t(width) * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = file.data() + dataOffset + stride * (bottomUp ? height - 1 - y : y);
    for (uint32_t x = 0; x < uint32_t(width); ++x) {
      uint32_t rgb = 0;
      if (bits <= 8) {
        const size_t bit = size_t(x) * bits;
        // The leftmost pixel sits in the high bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0.
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= palette.size()) return false;
        rgb = palette[index];
      } else {
        const unsigned char* p = row + size_t(x) * (bits / 8);
        rgb = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      }
      // Every pixel starts opaque; the fourth byte of a 32-bit pixel is not used.
      out.pixels[size_t(y) * uint32_t(width) + x] = 0xFF000000u | rgb;
    }
  }
  return true;
}

}  // namespace

// "lib/foo.dll" with id 7 gives "lib/foo.res/7.bmp". A dot in a folder name, or one right after
// the last slash, does not start an extension.
std::string BitmapResourcePath(const std::string& modulePath, unsigned id) {
  const size_t slash = modulePath.rfind('/');
  const size_t dot = modulePath.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                               ? modulePath.substr(0, dot)
                               : modulePath;
  return stem + ".res/" + std::to_string(id) + ".bmp";
}

BitmapHandle LoadBitmapFile(const std::string& path, unsigned flags) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bitmap = std::make_unique<Bitmap>();
    if (!decodeBitmap(file, *bitmap)) return nullptr;
    if (flags & LR_LOADTRANSPARENT) {
      // Copied by value, since the loop clears the alpha of this very pixel first. Decoding
      // refuses empty pictures, so pixel 0 exists.
      const uint32_t key = bitmap->pixels[0];
      for (uint32_t& p : bitmap->pixels)
        if (p == key) p &= 0x00FFFFFFu;
    }
    return bitmap.release();
  } catch (...) {
    return nullptr;
  }
}

BitmapHandle LoadBitmapResource(const std::string& modulePath, unsigned id, unsigned flags) {
  if (modulePath.empty()) return nullptr;
  return LoadBitmapFile(BitmapResourcePath(modulePath, id), flags);
}

const Bitmap* BitmapOf(BitmapHandle bitmap) { return static_cast<const Bitmap*>(bitmap); }

void DeleteBitmap(BitmapHandle bitmap) { delete static_cast<Bitmap*>(bitmap); }

}  // namespace ostp
