#include "core/TextSample.h"

#include "MxArchive/MxString.h"
#include "ostplatform/chartype.h"

namespace {

constexpr uint16_t kTextClasses =
    ostp::CharType::Alpha | ostp::CharType::Punct | ostp::CharType::Space | ostp::CharType::Digit;

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Every byte of data is a text class of the code page.
bool allText(uint32_t codePage, const uint8_t* data, uint32_t n) {
  uint16_t types[256];
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = n - done < 256 ? n - done : 256;
    if (!ostp::charTypes(codePage, data + done, piece, types)) return false;
    for (uint32_t i = 0; i < piece; ++i)
      if ((types[i] & kTextClasses) == 0) return false;
    done += piece;
  }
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
