/*
 * Keeps a UTF-16 text in one memory block and finds its length by looking for the first NUL on
 * each call, so there is no stored length to keep in step. Construction, assignment and += all end
 * in append, which grows the block through reallocate; text in other code pages is converted on
 * the way. insert and the replacing of strings build a new block and swap it in when the old one
 * cannot serve. Comparison operators, compareTo and indexOf pass the text to static versions that
 * also take bare pointers. A string may have no block at all, and str() is then null.
 */
#include "MxArchive/MxString.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "ostplatform/taskmem.h"

namespace {

using Traits = std::char_traits<char16_t>;

// Bytes of a block holding n characters and the NUL; 104 when that does not fit 32 bits.
uint32_t blockBytes(uint64_t characters) {
  // Worked out in 64 bits so that the sum cannot wrap: 2147483646 characters need 4294967294 bytes
  // and pass, one more needs 4294967296 and throws.
  const uint64_t bytes = characters * 2 + 2;
  if (bytes > 0xFFFFFFFFu) MX_THROW(MxStatus::InvalidArgument);
  return static_cast<uint32_t>(bytes);
}

// A count other than MxNpos is taken as given, with no search for a NUL, so the caller must have
// that many units. text must not be null here.
uint32_t resolveCount(const char16_t* text, uint32_t n) {
  return n == MxNpos ? static_cast<uint32_t>(Traits::length(text)) : n;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Units before the first NUL among the first units of text (units when there is none), four
// at a time: an item name is scanned at every append.
uint32_t boundedLength(const char16_t* text, uint32_t units) {
  constexpr uint64_t kLow = 0x0001000100010001u;
  constexpr uint64_t kHigh = 0x8000800080008000u;
  uint32_t i = 0;
  for (; i + 4 <= units; i += 4) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    // Nonzero exactly when one of the four units is 0: 0x0000 minus 1 borrows and sets its top
    // bit, while 0x0041 gives 0x0040 and 0x8001 is masked out by ~word. The mark does not say
    // which unit it was; the loop below finds that and also handles the last one to three units.
    if ((word - kLow) & ~word & kHigh) break;
  }
  while (i < units && text[i]) ++i;
  return i;
}

// Surrogates pass unchanged because half of a pair has no case of its own. One unit always gives
// one unit, so folding in place keeps the length.
char16_t foldLower(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

char16_t foldUpper(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

// Compares at most limit units (stopping at a NUL) after mapping each through fold.
template <class Fold>
int compareUnits(const char16_t* a, const char16_t* b, uint64_t limit, Fold fold) {
  // The order is that of the code units, so a surrogate pair sorts before U+E000. A shorter text
  // sorts before a longer one that starts with it, because its NUL is the smaller unit.
  for (uint64_t i = 0; i < limit; ++i) {
    const char16_t ca = fold(a[i]);
    const char16_t cb = fold(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) break;
  }
  return 0;
}

std::wstring toWide(const char16_t* text) {
  std::wstring out;
  for (; *text; ++text) {
    char32_t c = *text;
    // Joins a pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    // Looking at text[1] stays in the text since text[0] is not the NUL; a lone surrogate is
    // passed on as it is.
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

bool isDelimiter(char16_t c, const char16_t* delimiters) {
  for (const char16_t* d = delimiters; *d; ++d)
    if (*d == c) return true;
  return false;
}

}  // namespace

MxString::MxString() = default;

// A failure while appending does not reach the caller: the block is released and the object is
// left without text. The other two converting and copying constructors do the same.
MxString::MxString(const char16_t* text) {
  try {
    append(text);
  } catch (...) {
    buffer_.release();
  }
}

MxString::MxString(const MxString& other) {
  try {
    append(other.str());
  } catch (...) {
    buffer_.release();
  }
}

MxString::MxString(const char* text, uint32_t n, uint32_t codePage) {
  try {
    append(text, n, codePage);
  } catch (...) {
    buffer_.release();
  }
}

MxString::~MxString() = default;

// Gives the block back, whereas truncate(0) keeps it for the next text.
void MxString::empty() { buffer_.release(); }

// The block may later go to ostp::taskMemRealloc, so it has to come from that same heap. It needs
// neither a NUL nor an even size, which length and truncate allow for.
void MxString::attach(void* block, uint32_t byteSize) { buffer_.assign(block, byteSize, false); }

char16_t* MxString::detach() { return static_cast<char16_t*>(buffer_.detach()); }

// Only ever grows: a block that is already large enough stays as it is. n counts characters
// without the NUL, so 5 asks for 12 bytes.
void MxString::reallocate(uint32_t n) {
  const uint32_t bytes = blockBytes(n);
  if (buffer_.size() >= bytes) return;
  const uint32_t len = length();
  // The block is resized where it lies when the heap has room after it; the text stays.
  const uint32_t oldBytes = buffer_.size();
  // The buffer must let go of the block first, because a successful resize may free the old
  // address. On failure the old block goes back with its old size, so the text survives the throw.
  void* old = buffer_.detach();
  auto* text = static_cast<char16_t*>(ostp::taskMemRealloc(old, bytes));
  if (!text) {
    if (old) buffer_.assign(old, oldBytes, false);
    MX_THROW(MxStatus::NoMemory);
  }
  // A block that has just come into being holds no text yet, and this makes it a valid empty
  // string; len was taken before the detach.
  text[len] = 0;
  buffer_.assign(text, bytes, false);
}

// An n beyond the block is ignored. With 7 bytes, n = 2 needs 6 and is written, n = 3 needs 8 and
// is not.
void MxString::truncate(uint32_t n) {
  // The whole unit must lie in the block: an adopted block may have an odd byte size.
  if (static_cast<uint64_t>(n) * 2 + 2 <= buffer_.size()) str()[n] = 0;
}

uint32_t MxString::length() const {
  const char16_t* text = str();
  if (!text) return 0;
  // Bounded by the block: an adopted block without a NUL must not be read past its end.
  return boundedLength(text, buffer_.size() / 2);
}

// Characters that fit beside the NUL: a block of 10 bytes gives 4.
uint32_t MxString::capacity() const { return buffer_.size() >= 2 ? (buffer_.size() - 2) / 2 : 0; }

bool MxString::isEmpty() const { return buffer_.size() < 2 || str()[0] == 0; }

bool MxString::operator!() const { return !buffer_; }

const char16_t* MxString::str() const { return static_cast<const char16_t*>(buffer_.base()); }

char16_t* MxString::str() { return static_cast<char16_t*>(buffer_.base()); }

MxString::operator const char16_t*() const { return str(); }

MxString& MxString::operator=(const MxString& other) {
  if (this != &other) *this = other.str();
  return *this;
}

MxString& MxString::operator=(const char16_t* text) {
  const char16_t* base = str();
  // truncate(0) overwrites the first unit, so without the copy s = s.str() would find an empty
  // text to append. A null text skips this and simply leaves the string empty.
  if (text && base && text >= base && text < base + buffer_.size() / 2) {
    // Assigning a piece of this very text: keep it before cutting the string.
    const MxString copy(text);
    truncate(0);
    return append(copy.str());
  }
  truncate(0);
  return append(text);
}

MxString& MxString::operator=(const char* text) {
  // Cutting first makes isEmpty true, so append converts straight into this string's own buffer.
  truncate(0);
  return append(text, MxNpos, MxCodePage::Ansi);
}

MxString& MxString::operator+=(const MxString& other) {
  if (this == &other) {
    const MxString copy(other);
    return append(copy.str());
  }
  return append(other.str());
}

MxString& MxString::operator+=(const char16_t* text) { return append(text); }

MxString& MxString::operator+=(const char* text) { return append(text, MxNpos, MxCodePage::Ansi); }

MxString& MxString::append(const char16_t* text, uint32_t n) {
  if (!text || n == 0) return *this;
  n = resolveCount(text, n);
  if (n == 0) return *this;
  const char16_t* base = str();
  // reallocate may move the block and leave text dangling, so a piece of this string is copied out
  // first. The copy lies outside the block, and the second call therefore goes past this test.
  if (base && text >= base && text < base + buffer_.size() / 2) {
    const std::u16string copy(text, n);
    return append(copy.c_str(), n);
  }
  const uint32_t len = length();
  // Added in 64 bits, since a wrapped 32-bit sum would ask reallocate for too small a block.
  if (uint64_t{len} + n >= MxNpos) MX_THROW(MxStatus::InvalidArgument);
  reallocate(len + n);
  Traits::copy(str() + len, text, n);
  str()[len + n] = 0;
  return *this;
}

MxString& MxString::append(const char* text, uint32_t n, uint32_t codePage) {
  if (!text) return *this;
  if (isEmpty()) {
    mxCode2Unicode(buffer_, text, n, codePage);
  } else {
    MxBuffer converted;
    // The converted text lives in the local buffer, which has to last until append has copied it.
    append(mxCode2Unicode(converted, text, n, codePage));
  }
  return *this;
}

void MxString::insert(uint32_t position, const char16_t* text, uint32_t n) {
  if (!text || n == 0) return;
  n = resolveCount(text, n);
  const uint32_t len = length();
  // position == len is allowed and appends. A count of 0 returns before this check, but an empty
  // text given with MxNpos is still checked and can throw.
  if (position > len) MX_THROW(MxStatus::InvalidArgument);
  if (n == 0) return;
  const std::u16string piece(text, n);  // the text may lie inside this string's block
  const uint64_t total = uint64_t{len} + n;
  if (total > capacity()) {
    const uint32_t bytes = blockBytes(total);
    // The new text is complete before the old block is replaced, so a failed allocation leaves the
    // string as it was.
    MxBuffer grown;
    auto* out = static_cast<char16_t*>(grown.allocate(bytes));
    Traits::copy(out, str(), position);
    Traits::copy(out + position + n, str() + position, len - position);
    Traits::copy(out + position, piece.data(), n);
    out[total] = 0;
    buffer_.assign(grown.detach(), bytes, false);
    return;
  }
  char16_t* s = str();
  // The ranges can overlap, hence move: inserting 2 units at 1 in "abcd" shifts "bcd" from index 1
  // to 3, and the gap is filled afterwards.
  Traits::move(s + position + n, s + position, len - position);
  Traits::copy(s + position, piece.data(), n);
  s[total] = 0;
}

// The count of 1 is needed because no NUL follows c.
void MxString::insert(uint32_t position, char16_t c) { insert(position, &c, 1); }

// Adds to what out already holds instead of replacing it. For "abcdef" with start 4 and count 10,
// take is min(10, 2) = 2 and "ef" is added; start equal to the length adds nothing. An empty
// string throws NotReady whatever the start.
void MxString::mid(MxString& out, uint32_t start, uint32_t count) const {
  if (isEmpty()) MX_THROW(MxStatus::NotReady);
  const uint32_t len = length();
  if (start > len) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t take = std::min(count, len - start);
  if (take) out.append(str() + start, take);
}

MxString MxString::substring(uint32_t start, uint32_t count) const {
  MxString out;
  mid(out, start, count);
  return out;
}

// Replacing with 0 ends the text at the first hit.
void MxString::findAndReplace(char16_t what, char16_t with) {
  char16_t* s = str();
  const uint32_t len = length();
  for (uint32_t i = 0; i < len; ++i)
    if (s[i] == what) s[i] = with;
}

void MxString::findAndReplace(const char16_t* what, const char16_t* with) {
  if (isEmpty() || !what || !*what) return;
  if (!with) with = u"";
  // Both are copied because they may point into this string, which is about to change.
  const std::u16string search(what);
  const std::u16string replacement(with);
  const uint32_t len = length();
  char16_t* s = str();
  // With equal sizes the text is changed in place. Here and below the scan goes on after the
  // replacement, so inserted text is not searched again.
  if (search.size() == replacement.size()) {
    for (uint32_t i = 0; i + search.size() <= len;) {
      if (Traits::compare(s + i, search.data(), search.size()) == 0) {
        Traits::copy(s + i, replacement.data(), replacement.size());
        i += static_cast<uint32_t>(search.size());
      } else {
        ++i;
      }
    }
    return;
  }
  std::u16string result;
  const std::u16string_view text(s, len);
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, search.size(), search) == 0) {
      result += replacement;
      i += search.size();
    } else {
      result += text[i++];
    }
  }
  // Each hit changes the length by the same nonzero amount, so an equal length means there was no
  // hit.
  if (result.size() == len) return;
  // The block holds the longest result the replacement could give this text.
  const uint64_t room = uint64_t{len} * (replacement.size() / search.size() + 1);
  const uint32_t bytes = blockBytes(std::max<uint64_t>(room, result.size()));
  MxBuffer built;
  auto* out = static_cast<char16_t*>(built.allocate(bytes));
  Traits::copy(out, result.data(), result.size());
  out[result.size()] = 0;
  buffer_.assign(built.detach(), bytes, false);
}

void MxString::trim() {
  char16_t* s = str();
  uint32_t end = length();
  if (!s) return;
  uint32_t begin = 0;
  while (begin < end && std::iswspace(s[begin])) ++begin;
  while (end > begin && std::iswspace(s[end - 1])) --end;
  // For "  ab " begin is 2 and end is 4, so two units move to the front and the NUL goes to index
  // 2. Text of only blanks ends with begin == end and becomes empty.
  Traits::move(s, s + begin, end - begin);
  s[end - begin] = 0;
}

void MxString::toLower() {
  char16_t* s = str();
  for (uint32_t i = 0, len = length(); i < len; ++i) s[i] = foldLower(s[i]);
}

void MxString::toUpper() {
  char16_t* s = str();
  for (uint32_t i = 0, len = length(); i < len; ++i) s[i] = foldUpper(s[i]);
}

// Without a block the answer is false even for an empty text; with one, an empty text matches.
bool MxString::startsWith(const char16_t* text, uint32_t n) const {
  if (!text || !str()) return false;
  n = resolveCount(text, n);
  if (length() < n) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (str()[i] != text[i]) return false;
  return true;
}

bool MxString::startsWith(char16_t c) const { return !isEmpty() && str()[0] == c; }

bool MxString::endsWith(const char16_t* text, uint32_t n) const {
  if (!text || !str()) return false;
  n = resolveCount(text, n);
  const uint32_t len = length();
  if (len < n) return false;
  return compare(str() + (len - n), text) == 0;
}

bool MxString::endsWith(char16_t c) const {
  const uint32_t len = length();
  return len > 0 && str()[len - 1] == c;
}

int MxString::compareTo(const char16_t* text, uint32_t n) const { return compare(str(), text, n); }

int MxString::compareToIgnoreCase(const char16_t* text, uint32_t n) const {
  return compareIgnoreCase(str(), text, n);
}

int MxString::compareToCollate(const char16_t* text) const { return compareCollate(str(), text); }

bool MxString::operator==(const char16_t* text) const { return compare(str(), text) == 0; }
bool MxString::operator!=(const char16_t* text) const { return compare(str(), text) != 0; }
bool MxString::operator<(const char16_t* text) const { return compare(str(), text) < 0; }
bool MxString::operator>(const char16_t* text) const { return compare(str(), text) > 0; }
bool MxString::operator<=(const char16_t* text) const { return compare(str(), text) <= 0; }
bool MxString::operator>=(const char16_t* text) const { return compare(str(), text) >= 0; }

uint32_t MxString::indexOf(char16_t c, uint32_t start) const { return indexOf(str(), c, start); }

uint32_t MxString::indexOf(const char16_t* text, uint32_t start) const {
  return indexOf(str(), text, start);
}

uint32_t MxString::lastIndexOf(char16_t c, uint32_t start) const {
  return lastIndexOf(str(), c, start, MxNpos);
}

void MxString::convertToAnsi(MxBuffer& out, uint32_t* byteLength) const {
  mxUnicode2Code(out, str(), MxNpos, byteLength, MxCodePage::Ansi);
}

void MxString::convertToMultiByte(MxBuffer& out, uint32_t* byteLength, uint32_t codePage) const {
  mxUnicode2Code(out, str(), MxNpos, byteLength, codePage);
}

uint32_t MxString::length(const char16_t* text) {
  return text ? static_cast<uint32_t>(Traits::length(text)) : 0;
}

// Null equals null and sorts before any text, even an empty one. A limit of 2 makes "abc" and
// "abd" equal.
int MxString::compare(const char16_t* a, const char16_t* b, uint32_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return compareUnits(a, b, n == MxNpos ? UINT64_MAX : n, [](char16_t c) { return c; });
}

int MxString::compareIgnoreCase(const char16_t* a, const char16_t* b, uint32_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return compareUnits(a, b, n == MxNpos ? UINT64_MAX : n, foldLower);
}

int MxString::compareCollate(const char16_t* a, const char16_t* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // The order is that of the C locale in force, so it can differ from compare. The sign is taken
  // because wcscoll promises no particular magnitude.
  return sign(std::wcscoll(toWide(a).c_str(), toWide(b).c_str()));
}

uint32_t MxString::indexOf(const char16_t* text, char16_t c, uint32_t start) {
  if (!text) return MxNpos;
  const uint32_t len = length(text);
  if (start > len) return MxNpos;
  // Searching for NUL finds the terminator, which the counted search below leaves out.
  if (c == 0) return len;
  const char16_t* hit = Traits::find(text + start, len - start, c);
  return hit ? static_cast<uint32_t>(hit - text) : MxNpos;
}

// An empty search text is found at start itself, up to and including the end of the text.
uint32_t MxString::indexOf(const char16_t* text, const char16_t* search, uint32_t start) {
  if (!text || !search) return MxNpos;
  const std::u16string_view haystack(text);
  if (start > haystack.size()) return MxNpos;
  const size_t hit = haystack.find(search, start);
  return hit == std::u16string_view::npos ? MxNpos : static_cast<uint32_t>(hit);
}

// end is exclusive: in "abcabc", 'b' with start 0 and end 4 is found at 1, not at 4. The
// terminator is only looked at when end is given beyond the length.
uint32_t MxString::lastIndexOf(const char16_t* text, char16_t c, uint32_t start, uint32_t end) {
  if (!text) return MxNpos;
  const uint32_t len = length(text);
  if (end == MxNpos) end = len;
  if (end < start) return MxNpos;
  if (start == end) return c == 0 ? start : MxNpos;
  end = std::min(end, len + 1);  // nothing lies beyond the terminator
  for (uint32_t i = end; i > start; --i)
    if (text[i - 1] == c) return i - 1;
  return MxNpos;
}

// Returns where a delimiter stands, not where a token begins. Start 0 is let through for an empty
// text, where the loop finds nothing.
uint32_t MxString::tokenIndex(const char16_t* text, const char16_t* delimiters, uint32_t start) {
  if (!text || !delimiters) return MxNpos;
  const uint32_t len = length(text);
  if (start != 0 && start >= len) return MxNpos;
  for (uint32_t i = start; i < len; ++i)
    if (isDelimiter(text[i], delimiters)) return i;
  return MxNpos;
}

// Looks at end - 1 first and goes down to start: in "a/b/c", end 5 gives 3 and end 3 gives 1.
uint32_t MxString::lastTokenIndex(const char16_t* text, const char16_t* delimiters, uint32_t start,
                                  uint32_t end) {
  if (!text || !delimiters) return MxNpos;
  const uint32_t len = length(text);
  if (end == MxNpos) end = len;
  if (end < start || end == 0) return MxNpos;
  end = std::min(end, len);
  for (uint32_t i = end; i > start; --i)
    if (isDelimiter(text[i - 1], delimiters)) return i - 1;
  return MxNpos;
}
