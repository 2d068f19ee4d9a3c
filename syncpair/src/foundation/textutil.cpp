/*
 * Converts between UTF-8 and 16-bit text and compares or replaces text with only A to Z folded.
 * Both decoding entry points run the same strict-length decoder and report failure through a
 * sentinel text, while encoding goes unit by unit and has no failing input. The case helpers share
 * one comparison template, which takes the folding function for wide units or bytes.
 */
#include "foundation/textutil.h"

namespace Ostrel {

namespace {

constexpr char16_t lowerUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
constexpr char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Decodes UTF-8 as the engine always has: lead bytes up to 0xFF, over-long forms and
// surrogate values accepted, values above 0x10FFFF refused. A value beyond the basic plane
// becomes its surrogate pair.
bool decode(std::string_view in, std::u16string& out) {
  // Read as unsigned, since bytes from 0x80 up would be negative where char is signed and pass the
  // first range test.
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
    // 0x80 to 0xBF only continue a sequence, so one standing here has lost its lead byte.
    if (b < 0xC0) return false;
    int extra;
    uint32_t v;
    if (b < 0xE0) extra = 1, v = b & 0x1F;
    else if (b < 0xF0) extra = 2, v = b & 0x0F;
    else if (b < 0xF8) extra = 3, v = b & 0x07;
    else if (b < 0xFC) extra = 4, v = b & 0x03;
    else extra = 5, v = b & 0x03;
    // The last continuation byte sits at i + extra, which must lie inside the input: a text ending
    // in E2 82 is refused here.
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char c = s[i + static_cast<size_t>(k)];
      if (c < 0x80 || c > 0xBF) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      v = (v << 6) | (c & 0x3F);
    }
    if (v > 0x10FFFF) return false;
    if (v > 0xFFFF) {
      // The 20 bits left are split in halves: 0x1F600 becomes 0xF600, hence D83D and DE00.
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

bool utf8ViewToWide(std::string_view in, std::u16string& out) {
  out.clear();
  out.reserve(in.size());
  return decode(in, out) && out != kWideConvError;
}

bool utf8ToWide(std::string in, std::u16string& out) {
  std::u16string result;
  result.reserve(in.size());
  // Drops whatever was decoded before the bad byte. Input that spells the sentinel itself also
  // ends as a false answer.
  if (!decode(in, result)) result = kWideConvError;
  out = std::move(result);
  return out != kWideConvError;
}

void appendUtf8Units(std::u16string_view in, std::string& out) {
  for (const char16_t c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

bool wideToUtf8(std::u16string in, std::string& out) {
  std::string result;
  // A unit takes three bytes at most, so the encoding never has to grow the buffer.
  result.reserve(in.size() * 3);
  appendUtf8Units(in, result);
  out = std::move(result);
  return out != kNarrowConvError;
}

std::u16string toLowerAscii(std::u16string s) {
  for (auto& c : s) c = lowerUnit(c);
  return s;
}

std::string toLowerAscii(std::string s) {
  for (auto& c : s) c = lowerByte(c);
  return s;
}

namespace {

template <class View, class Lower>
bool sameNoCase(View a, View b, Lower lower) {
  // Also keeps b[i] within bounds in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool equalsNoCase(std::u16string_view a, std::u16string_view b) { return sameNoCase(a, b, lowerUnit); }

bool startsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && sameNoCase(s.substr(0, prefix.size()), prefix, lowerUnit);
}

bool endsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && sameNoCase(s.substr(s.size() - suffix.size()), suffix, lowerUnit);
}

bool endsWithNoCaseUtf8(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && sameNoCase(s.substr(s.size() - suffix.size()), suffix, lowerByte);
}

std::u16string replaceSuffixNoCase(const std::u16string& s, const std::u16string& suffix,
                                   const std::u16string& replacement) {
  // Empty text comes back unchanged even for an empty suffix, whereas other text with an empty
  // suffix gets the replacement appended.
  if (s.empty() || s.size() < suffix.size() || !endsWithNoCase(s, suffix)) return s;
  return s.substr(0, s.size() - suffix.size()) + replacement;
}

std::string replaceSuffixNoCaseUtf8(const std::string& s, const std::string& suffix, const std::string& replacement) {
  if (s.empty() || s.size() < suffix.size() || !endsWithNoCaseUtf8(s, suffix)) return s;
  return s.substr(0, s.size() - suffix.size()) + replacement;
}

}  // namespace Ostrel
