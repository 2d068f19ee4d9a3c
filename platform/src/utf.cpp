/*
 * Converts strictly between UTF-8 and UTF-16. decodeUtf8 and encodeUtf8 report malformed input
 * with false and an empty output, never a replacement character. toNative and fromNative wrap them
 * for file names and throw filesystem_error instead, so their callers must be ready to catch it.
 */
#include "ostplatform/utf.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostp {

bool decodeUtf8(std::string_view in, std::u16string& out) {
  out.clear();
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // neither may lead.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      out.clear();
      return false;
    }
    if (i + extra >= n) {  // cut off by the end of the input
      out.clear();
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      const unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) {
        out.clear();
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses what the lead byte lets through: E0 80 80 decodes to 0, below its min of 0x800, and
    // ED A0 80 to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.clear();
      return false;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool encodeUtf8(std::u16string_view in, std::string& out) {
  out.clear();
  const size_t n = in.size();
  // Names are mostly ASCII: those are copied without the general case, eight units at a
  // time where the processor allows.
  out.resize(n);
  char* to = out.data();
  size_t ascii = 0;
#if defined(__SSE2__)
  const __m128i above = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; ascii + 8 <= n; ascii += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + ascii));
    // A full mask means none of the eight units has a bit above 0x7F. Otherwise the block is left
    // to the loop below, which copies up to the first such unit.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, above), _mm_setzero_si128())) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + ascii), _mm_packus_epi16(units, units));
  }
#endif
  for (; ascii < n && in[ascii] < 0x80; ++ascii) to[ascii] = static_cast<char>(in[ascii]);
  // Cuts off the part not written yet, so that push_back continues right after the ASCII run.
  out.resize(ascii);
  if (ascii == n) return true;
  // A unit takes at most three bytes: with n = 10 and 4 ASCII units, 10 + 12 = 22 = 4 + 6 * 3. A
  // surrogate pair needs only four for two units.
  out.reserve(n + (n - ascii) * 2);
  for (size_t i = ascii; i < n; ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= n || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out.clear();
        return false;
      }
      // Reverses the split in decodeUtf8: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.clear();
      return false;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

std::string toNative(std::u16string_view path) {
  std::string out;
  if (!encodeUtf8(path, out)) {
    // The name itself cannot be converted, so the exception carries a placeholder path.
    throw std::filesystem::filesystem_error("path holds a lone surrogate", std::filesystem::path("<invalid name>"),
                                            std::error_code(EILSEQ, std::generic_category()));
  }
  return out;
}

std::u16string fromNative(std::string_view name) {
  std::u16string out;
  if (!decodeUtf8(name, out)) {
    throw std::filesystem::filesystem_error("name is not valid UTF-8", std::filesystem::path(std::string(name)),
                                            std::error_code(EILSEQ, std::generic_category()));
  }
  return out;
}

}  // namespace ostp
