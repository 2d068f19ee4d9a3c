/*
 * Classifies raw bytes of a code page by table lookup. The first request for a page converts each
 * of the 256 byte values to UTF-16 on its own and classifies the result; later requests reuse that
 * table. Neighbouring bytes therefore never affect a result.
 */
#include "ostplatform/chartype.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "ostplatform/codepage.h"

namespace ostp {
namespace {

using Table = std::array<uint16_t, 256>;

uint16_t classify(char16_t c, locale_t loc) {
  const auto w = static_cast<wint_t>(c);
  uint16_t t = 0;
  if (iswupper_l(w, loc)) t |= CharType::Upper;
  if (iswlower_l(w, loc)) t |= CharType::Lower;
  if (iswdigit_l(w, loc)) t |= CharType::Digit;
  // The C library does not count the no-break space, 0xA0, as space or blank, so both tests add
  // it.
  if (iswspace_l(w, loc) || c == 0xA0) t |= CharType::Space;
  if (iswpunct_l(w, loc) && !iswalnum_l(w, loc)) t |= CharType::Punct;
  if (iswcntrl_l(w, loc)) t |= CharType::Cntrl;
  if (iswblank_l(w, loc) || c == 0xA0) t |= CharType::Blank;
  if (iswxdigit_l(w, loc)) t |= CharType::Xdigit;
  if (iswalpha_l(w, loc)) t |= CharType::Alpha;
  return t;
}

// One table per code page, built on first use and kept for the life of the process.
const Table* tableFor(uint32_t codePage) {
  static std::mutex mutex;
  static std::map<uint32_t, Table> tables;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = tables.find(codePage);
  if (it != tables.end()) return &it->second;

  locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return nullptr;
  Table table{};
  bool known = false;
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::u16string wide;
    const uint32_t error = codePageToWide(std::string_view(&byte, 1), codePage, wide);
    if (error == 87) break;  // unknown code page
    known = true;
    // A byte that is no character alone gets 0, such as the UTF-8 lead byte 0xC3.
    table[b] = (error == 0 && wide.size() == 1) ? classify(wide[0], loc) : 0;
  }
  ::freelocale(loc);
  if (!known) return nullptr;
  // Map nodes never move and none are erased, so callers can read the table after the lock is
  // released.
  return &tables.emplace(codePage, table).first->second;
}

}  // namespace

// out needs room for n entries; on false it is left untouched.
bool charTypes(uint32_t codePage, const uint8_t* data, size_t n, uint16_t* out) {
  const Table* table = tableFor(codePage);
  if (table == nullptr) return false;
  for (size_t i = 0; i < n; ++i) out[i] = (*table)[data[i]];
  return true;
}

}  // namespace ostp
