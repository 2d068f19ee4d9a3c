#include "core/TextSample.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "MxArchive/MxString.h"
#include "core/PrintableBytes.h"
#include "ostplatform/chartype.h"

namespace {

constexpr uint16_t kTextClasses =
    ostp::CharType::Alpha | ostp::CharType::Punct | ostp::CharType::Space | ostp::CharType::Digit;

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Which bytes are of a text class in a code page; none for a code page without a table.
struct TextBytes {
  uint32_t codePage;
  bool printable;  // every printable ASCII byte (0x20 to 0x7E) is text
  bool text[256];
};

// Made once per code page and kept for the life of the process, like the classes they come from.
const TextBytes& textBytesFor(uint32_t codePage) {
  thread_local const TextBytes* last = nullptr;
  if (last != nullptr && last->codePage == codePage) return *last;
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<TextBytes>> made;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<TextBytes>& entry = made[codePage];
  if (!entry) {
    auto bytes = std::make_unique<TextBytes>();
    bytes->codePage = codePage;
    uint8_t all[256];
    for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    uint16_t types[256];
    const bool known = ostp::charTypes(codePage, all, 256, types);
    for (unsigned b = 0; b < 256; ++b) bytes->text[b] = known && (types[b] & kTextClasses) != 0;
    bytes->printable = true;
    for (unsigned b = 0x20; b <= 0x7E; ++b) bytes->printable = bytes->printable && bytes->text[b];
    entry = std::move(bytes);
  }
  last = entry.get();
  return *last;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Every byte of the word lies from 0x20 to 0x7E: none below 0x20, none above 0x7E (each test
// is exact for the word as a whole).
bool printableWord(uint64_t w) {
  const uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
  const uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & kHighs;
  return (below | above) == 0;
}

// Every byte of data is a text class of the code page. Where printable ASCII is all text, a
// word of eight such bytes passes at once; the table judges the words that hold anything
// else (line ends, tabs, bytes above 0x7F) and the last few bytes.
bool allText(uint32_t codePage, const uint8_t* data, uint32_t n) {
  const TextBytes& bytes = textBytesFor(codePage);
  uint32_t i = 0;
  if (bytes.printable) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: only line ends, tabs and bytes above 0x7F are looked up.
    for (; i + 16 <= n; i += 16) {
      for (unsigned others = MxPrintableBytes::nonPrintableMask16(data + i); others != 0; others &= others - 1) {
        if (!bytes.text[data[i + static_cast<unsigned>(__builtin_ctz(others))]]) return false;
      }
    }
#endif
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, data + i, sizeof w);
      if (printableWord(w)) continue;
      bool ok = true;
      for (uint32_t k = 0; k < 8; ++k) ok &= bytes.text[data[i + k]];
      if (!ok) return false;
    }
  }
  for (; i < n; ++i)
    if (!bytes.text[data[i]]) return false;
  return true;
}

}  // namespace

bool isUtf8Sample(const uint8_t* data, uint32_t n) {
  uint32_t i = 0;
  // The tail of a character that began before the block.
  while (i < n && i < 3 && isContinuation(data[i])) ++i;
  while (i < n) {
    const uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    uint32_t length;
    uint32_t codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codePoint = lead & 0x07u;
    } else {
      return false;  // a stray continuation byte, an overlong lead, or beyond U+10FFFF
    }
    uint32_t k = 1;
    for (; k < length && i + k < n; ++k) {
      if (!isContinuation(data[i + k])) return false;
      codePoint = codePoint << 6 | (data[i + k] & 0x3Fu);
    }
    if (k < length) return true;  // the block ends inside a character
    if ((length == 3 && codePoint < 0x800) || (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint < 0xA0)
      return false;
    i += length;
  }
  return true;
}

bool mxIsTextSample(const uint8_t* data, uint32_t n) {
  const uint32_t codePage = mxGetAnsiCodePage();
  if (allText(codePage, data, n)) return true;
  // Text in UTF-8: its ASCII bytes are judged as above, the rest must form characters.
  if (!isUtf8Sample(data, n)) return false;
  uint8_t ascii[256];
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (data[i] >= 0x80) continue;
    ascii[count++] = data[i];
    if (count == sizeof ascii) {
      if (!allText(codePage, ascii, count)) return false;
      count = 0;
    }
  }
  return allText(codePage, ascii, count);
}
