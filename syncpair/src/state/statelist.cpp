/*
 * Keeps a pair's state records in memory in two sorted maps, one nested and one top-level, keyed
 * by the normalised path with "|" for "/". StateKey stores its text in one-byte units when they
 * suffice, and StateEntry packs time and hash as binary when the same text can be made from them
 * again. Additions meet in file(), which drops old marks and reports the key to lines so that its
 * run is formatted again. Lookups try the nested map first, so that record wins when both maps
 * hold a key. The index marked_ holds addresses of keys inside the maps, so it has to change
 * together with them.
 */
#include "state/statelist.h"

#include <charconv>
#include <cstring>

#include "foundation/pathinfo.h"
#include "state/statelines.h"
#include "foundation/textutil.h"

namespace Ostrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;  // an upper-case digit would not come back as written
}

// 32 lower-case hex digits, as 16 bytes.
bool parseDigest(std::u16string_view text, std::array<uint8_t, 16>& out) {
  // A pair such as "a7" becomes 10 << 4 | 7 = 167. On failure out may already hold the first
  // bytes, so a caller must go by the result.
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A decimal that reads back as the same text: no sign but a minus before a non-zero value,
// no leading zero.
bool parseCanonicalTime(std::u16string_view text, int64_t& value) {
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so anything longer cannot
  // fit and narrow needs no more room.
  if (text.empty() || text.size() > 20) return false;
  char narrow[21];
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] > 0x7F) return false;
    narrow[i] = static_cast<char>(text[i]);
  }
  const auto [end, ec] = std::from_chars(narrow, narrow + text.size(), value);
  if (ec != std::errc() || end != narrow + text.size()) return false;
  // from_chars also takes "007" and "-0", so the number is written out again and compared: "007"
  // gives "7", one character against three, and is refused. By then value has been set, although
  // the result is false.
  char again[21];
  const auto [againEnd, againEc] = std::to_chars(again, again + sizeof again, value);
  return againEc == std::errc() && static_cast<size_t>(againEnd - again) == text.size() &&
         std::memcmp(again, narrow, text.size()) == 0;
}

// The key gives the path back when it differs from it only by "|" for "/".
bool pathFromKey(std::u16string_view key, std::u16string_view path) {
  // Key "|docs|a" gives back "/docs/a" but not "/Docs/a", whose case was folded, nor a path with a
  // "|" of its own. In those cases file() keeps the path beside the record.
  if (key.size() != path.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if ((key[i] == u'|' ? u'/' : key[i]) != path[i]) return false;
  }
  return true;
}

// Text of plain ASCII is copied unit by unit as bytes. The scan runs before anything is appended,
// so one higher unit can still send the whole text to appendUtf8Units without doubling its start.
void appendUnits(std::u16string_view text, std::string& out) {
  for (const char16_t c : text) {
    if (c >= 0x80) {
      appendUtf8Units(text, out);
      return;
    }
  }
  const size_t at = out.size();
  out.resize(at + text.size());
  char* d = out.data() + at;
  for (const char16_t c : text) *d++ = static_cast<char>(c);
}

}  // namespace

// ---- StateKey

int compareUnits(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Copied out because the text need not be aligned for an eight-byte read.
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    // The eight bytes are tested for equality only. Which of two integers is smaller would depend
    // on the machine's byte order, so the loop below finds the first unit that differs and orders
    // by it.
    if (x != y) break;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

namespace {

// One-byte units beside two-byte ones, unit by unit; runs of four equal units at once.
int compareNarrowWide(const unsigned char* a, size_t aSize, const char16_t* b, size_t bSize) {
  const size_t n = aSize < bSize ? aSize : bSize;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Each byte is spread to the 16 bits its unit would take: "abcd" becomes 0x0064006300620061,
    // which is how four two-byte units read on a little-endian machine.
    const uint64_t x = static_cast<uint64_t>(a[i]) | static_cast<uint64_t>(a[i + 1]) << 16 |
                       static_cast<uint64_t>(a[i + 2]) << 32 | static_cast<uint64_t>(a[i + 3]) << 48;
    uint64_t y;
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) break;  // where units do not lie in this order, the loop below decides
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return aSize < bSize ? -1 : aSize > bSize ? 1 : 0;
}

}  // namespace

// One unit above 0xFF makes the whole key two-byte: U+00E9 still fits a byte, U+0142 does not. The
// block starts with the length and the wide mark in one 32-bit number, so the length must stay
// clear of the mark's bit.
StateKey::StateKey(std::u16string_view text) {
  bool wide = false;
  for (const char16_t c : text) {
    if (c > 0xFF) {
      wide = true;
      break;
    }
  }
  block_ = new unsigned char[kHead + text.size() * (wide ? sizeof(char16_t) : 1)];
  const uint32_t h = static_cast<uint32_t>(text.size()) | (wide ? kWideMark : 0);
  std::memcpy(block_, &h, sizeof h);
  if (wide) {
    if (!text.empty()) std::memcpy(block_ + kHead, text.data(), text.size() * sizeof(char16_t));
  } else {
    unsigned char* d = block_ + kHead;
    for (const char16_t c : text) *d++ = static_cast<unsigned char>(c);
  }
}

StateKey::StateKey(const StateKey& other) {
  // A key that was moved from has no block, so there is nothing to copy.
  if (other.block_ == nullptr) return;
  const size_t bytes = kHead + other.size() * (other.wide() ? sizeof(char16_t) : 1);
  block_ = new unsigned char[bytes];
  std::memcpy(block_, other.block_, bytes);
}

StateKey& StateKey::operator=(StateKey&& other) noexcept {
  // Without this test a self-move would free the key's own block and then lose it. Setting the
  // other key's pointer to null leaves one owner to delete the block.
  if (this != &other) {
    delete[] block_;
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

std::u16string StateKey::str() const {
  if (wide()) return std::u16string(units(), size());
  // Each byte widens to the unit of the same value; the bytes are not UTF-8 and need no decoding.
  return std::u16string(bytes(), bytes() + size());
}

bool StateKey::startsWith(std::u16string_view prefix) const {
  if (prefix.size() > size()) return false;
  if (wide()) return std::u16string_view(units(), prefix.size()) == prefix;
  // Only the first prefix.size() bytes are compared, with equal lengths on both sides, so 0 means
  // that the prefix matches. The size test above keeps the read inside the block.
  return compareNarrowWide(bytes(), prefix.size(), prefix.data(), prefix.size()) == 0;
}

int StateKey::compare(std::u16string_view text) const {
  if (wide()) return compareUnits(std::u16string_view(units(), size()), text);
  return compareNarrowWide(bytes(), size(), text.data(), text.size());
}

int StateKey::compare(const StateKey& other) const {
  const bool mine = wide();
  const bool theirs = other.wide();
  if (mine && theirs)
    return compareUnits(std::u16string_view(units(), size()), std::u16string_view(other.units(), other.size()));
  // The helper wants the one-byte side first, so the two sides are swapped and the sign turned
  // round.
  if (mine) return -compareNarrowWide(other.bytes(), other.size(), units(), size());
  if (theirs) return compareNarrowWide(bytes(), size(), other.units(), other.size());
  // Bytes compare as unsigned, as the units they stand for.
  const size_t n = size() < other.size() ? size() : other.size();
  if (n != 0) {
    if (const int c = std::memcmp(bytes(), other.bytes(), n); c != 0) return c;
  }
  // With the common part equal the shorter key comes first, "ab" before "abc", as in the other two
  // comparisons.
  return size() < other.size() ? -1 : size() > other.size() ? 1 : 0;
}

// ---- StateEntry

StateEntry::StateEntry(const StateEntry& other)
    : time_(other.time_),
      mark_(other.mark_),
      digest_(other.digest_),
      hashForm_(other.hashForm_),
      timeIsText_(other.timeIsText_),
      pathKept_(other.pathKept_),
      marked_(other.marked_),
      extra_(other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr) {}

StateEntry& StateEntry::operator=(const StateEntry& other) {
  // The full copy, with its own Extra, is made before anything here changes, so a failed
  // allocation leaves this entry as it was.
  if (this != &other) *this = StateEntry(other);
  return *this;
}

// Made on first need, so an entry whose time, hash and path all pack carries no Extra. Readers use
// extra_ without a test because timeIsText_, kText and pathKept_ are set together with a call to
// this.
StateEntry::Extra& StateEntry::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

// Whatever is stored must come back as the same text. A time like "1700000000" becomes a number,
// while "01700000000" is kept as written.
void StateEntry::setFields(std::u16string_view time, std::u16string_view hash) {
  timeIsText_ = !parseCanonicalTime(time, time_);
  if (timeIsText_) {
    // A refused parse may have left a number here, as "007" leaves 7.
    time_ = 0;
    extra().time.assign(time);
  }
  if (hash.empty()) {
    hashForm_ = kEmpty;
  } else if (hash == u"0") {
    hashForm_ = kZero;
  } else if (hash == u"+") {
    hashForm_ = kPlus;
  } else if (parseDigest(hash, digest_)) {
    // The order of the tests matters: front() needs the empty hash dealt with first. A digest with
    // an upper-case digit or a wrong length falls through to kText and is kept letter for letter.
    hashForm_ = kDigest;
  } else if (hash.front() == u'+' && parseDigest(hash.substr(1), digest_)) {
    hashForm_ = kFolderDigest;
  } else {
    hashForm_ = kText;
    extra().hash.assign(hash);
  }
}

std::u16string StateEntry::timeText() const {
  if (timeIsText_) return extra_->time;
  char digits[21];
  // The result needs no check, as an int64_t takes at most 20 characters. It equals the text given
  // to setFields, which packs nothing else.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, time_);
  return std::u16string(digits, end);
}

bool StateEntry::timeNumber(int64_t& time) const {
  if (!timeIsText_) {
    time = time_;
    return true;
  }
  // A time kept as written reads as it always has: all of it a decimal.
  const std::u16string& text = extra_->time;
  std::string narrow;
  for (const char16_t c : text) {
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  // More lenient than parseCanonicalTime: "007" reads as 7 here. The caller must not use time
  // after a false result, since "12x" fails but has already stored 12.
  const auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), time);
  return ec == std::errc() && end == narrow.data() + narrow.size() && !narrow.empty();
}

std::u16string StateEntry::hash() const {
  switch (hashForm_) {
    case kEmpty:
      return {};
    case kZero:
      return u"0";
    case kPlus:
      return u"+";
    case kText:
      return extra_->hash;
    default:
      break;
  }
  std::u16string out;
  // 32 digits and a possible "+" in front.
  out.reserve(33);
  if (hashForm_ == kFolderDigest) out.push_back(u'+');
  for (const uint8_t b : digest_) {
    // High half first, the order parseDigest reads: 0xa7 gives "a7".
    out.push_back(static_cast<char16_t>(kHexDigits[b >> 4]));
    out.push_back(static_cast<char16_t>(kHexDigits[b & 15]));
  }
  return out;
}

// Gives the same answer as comparing with hash(), without building that string.
bool StateEntry::hashIs(std::u16string_view hash) const {
  switch (hashForm_) {
    case kEmpty:
      return hash.empty();
    case kZero:
      return hash == u"0";
    case kPlus:
      return hash == u"+";
    case kText:
      return extra_->hash == hash;
    default:
      break;
  }
  // The two digest forms do not match each other. Against kDigest a leading "+" stays on and makes
  // 33 units, which parseDigest refuses.
  if (hashForm_ == kFolderDigest) {
    if (!hash.starts_with(u'+')) return false;
    hash.remove_prefix(1);
  }
  std::array<uint8_t, 16> digest{};
  return parseDigest(hash, digest) && digest == digest_;
}

// The key must be the one the record is filed under. When pathKept_ is not set, file() has checked
// that turning "|" into "/" gives the exact path.
std::u16string StateEntry::path(std::u16string_view key) const {
  if (pathKept_) return extra_->path;
  std::u16string out(key);
  for (char16_t& c : out) {
    if (c == u'|') c = u'/';
  }
  return out;
}

std::u16string StateEntry::path(const StateKey& key) const {
  if (pathKept_) return extra_->path;
  std::u16string out = key.str();
  for (char16_t& c : out) {
    if (c == u'|') c = u'/';
  }
  return out;
}

void StateEntry::appendTimeUtf8(std::string& out) const {
  if (timeIsText_) {
    appendUnits(extra_->time, out);
    return;
  }
  char digits[21];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, time_);
  out.append(digits, end);
}

void StateEntry::appendHashUtf8(std::string& out) const {
  switch (hashForm_) {
    case kEmpty:
      return;
    case kZero:
      out += '0';
      return;
    case kPlus:
      out += '+';
      return;
    case kText:
      appendUnits(extra_->hash, out);
      return;
    default:
      break;
  }
  if (hashForm_ == kFolderDigest) out += '+';
  for (const uint8_t b : digest_) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
}

void StateEntry::appendPathUtf8(const StateKey& key, std::string& out) const {
  if (pathKept_) {
    appendUnits(extra_->path, out);
    return;
  }
  const size_t n = key.size();
  if (!key.wide()) {
    const unsigned char* units = key.bytes();
    bool ascii = true;
    // A byte from 0x80 up stands for a unit that takes two bytes in UTF-8, so only an all-ASCII
    // key can be copied straight across. Other keys go through path() and appendUnits.
    for (size_t i = 0; i < n && ascii; ++i) ascii = units[i] < 0x80;
    if (ascii) {
      const size_t at = out.size();
      out.resize(at + n);
      char* d = out.data() + at;
      for (size_t i = 0; i < n; ++i) d[i] = units[i] == '|' ? '/' : static_cast<char>(units[i]);
      return;
    }
  }
  appendUnits(path(key), out);
}

// ---- StateList

StateList::StateList() : nestedCursor(nestedMap.begin()), topLevelCursor(topLevelMap.begin()) {}

// Cursors and marks cannot be copied, as they point into the other list's nodes. The cursors start
// at the new maps' first records and indexMarks() builds the index from the copied flags. The
// formatted lines are not taken over.
StateList::StateList(const StateList& other)
    : nestedMap(other.nestedMap),
      topLevelMap(other.topLevelMap),
      nestedCursor(nestedMap.begin()),
      topLevelCursor(topLevelMap.begin()),
      caseSensitive(other.caseSensitive) {
  indexMarks();
}

StateList& StateList::operator=(const StateList& other) {
  if (this != &other) {
    nestedMap = other.nestedMap;
    topLevelMap = other.topLevelMap;
    caseSensitive = other.caseSensitive;
    // The assignments above replaced the keys that marked_ pointed to and the nodes under the
    // cursors. Index, lines and cursors all have to be renewed before the list is used again.
    indexMarks();
    lines.reset();
    reset();
  }
  return *this;
}

StateList::~StateList() {
  topLevelMap.clear();
  nestedMap.clear();
}

// Expects a normalised path. The trailing "/" of a folder stays as it is, so a folder and a file
// of the same name get different keys: without case sensitivity "/Docs/New/" becomes "|docs|new/"
// and "/Docs/New" becomes "|docs|new".
std::u16string StateList::makeKey(std::u16string normalisedPath) const {
  const bool trailing = !normalisedPath.empty() && normalisedPath.back() == u'/';
  const size_t end = trailing ? normalisedPath.size() - 1 : normalisedPath.size();
  for (size_t i = 0; i < end; ++i) {
    if (normalisedPath[i] == u'/') normalisedPath[i] = u'|';
  }
  // The default locale folds only A to Z, and so do we.
  if (!caseSensitive) normalisedPath = toLowerAscii(std::move(normalisedPath));
  return normalisedPath;
}

// PathInfo(path) asks the file system, unlike PathInfo::unprobed, so a lookup by path costs more
// than one by a key already at hand.
std::u16string StateList::keyOf(const std::u16string& path) const { return makeKey(PathInfo(path).absPath()); }

bool StateList::isFolderHash(std::u16string_view hash) { return !hash.empty() && hash.front() == u'+'; }

// file() reads fields[0] and fields[1] unchecked, so put() and store() must pass this test first.
bool StateList::hasTwoFields(const std::vector<std::u16string>& fields) { return fields.size() == 2; }

// Keeps the entry's flag and marked_ in step. The index holds the address of the key in its map
// node, so a mark has to be taken off before the record is erased.
void StateList::setMark(Map& map, Map::iterator it, bool marked, uint64_t size) {
  StateEntry& entry = it->second;
  // Marking a marked record again leaves the index alone and just replaces the size.
  if (entry.marked_ != marked) {
    const Mark mark{&map == &topLevelMap, &it->first};
    if (marked) marked_.insert(mark);
    else marked_.erase(mark);
  }
  entry.marked_ = marked;
  entry.mark_ = marked ? size : 0;
}

void StateList::indexMarks() {
  marked_.clear();
  for (Map* map : {&nestedMap, &topLevelMap}) {
    for (const auto& [key, entry] : *map)
      if (entry.marked_) marked_.emplace(map == &topLevelMap, &key);
  }
}

// Nested before top-level, as in recordByKey, so a mark lands on the record that a lookup returns.
bool StateList::findByKey(std::u16string_view key, Map*& map, Map::iterator& it) {
  for (Map* m : {&nestedMap, &topLevelMap}) {
    if (const auto found = m->find(key); found != m->end()) {
      map = m;
      it = found;
      return true;
    }
  }
  return false;
}

void StateList::file(Map& map, std::u16string_view key, std::u16string_view path,
                     const std::vector<std::u16string>& fields, bool topLevel) {
  StateEntry entry(fields[0], fields[1]);
  if (!pathFromKey(key, path)) {
    entry.extra().path.assign(path);
    entry.pathKept_ = true;
  }
  // A put drops the key's unsettled mark: the caller marks a record it has just taken.
  Map& other = &map == &nestedMap ? topLevelMap : nestedMap;
  // Without marks in the list the search of the other map is saved. A record found there loses its
  // mark but stays, so one key can be in both maps.
  if (!marked_.empty()) {
    if (const auto there = other.find(key); there != other.end()) setMark(other, there, false, 0);
  }
  if (lines) lines->changed(topLevel, key);
  // One search serves both cases: it finds the record to replace or the place to insert. Neither
  // moves existing nodes, so cursors and indexed key addresses stay good.
  const auto at = map.lower_bound(key);
  if (at != map.end() && at->first == key) {
    // Must come before the assignment, which overwrites the flag; the key would then stay in
    // marked_ with no flag to show it.
    setMark(map, at, false, 0);
    at->second = std::move(entry);
  } else {
    map.emplace_hint(at, StateKey(key), std::move(entry));
  }
}

void StateList::put(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel) {
  // An empty path or a wrong number of fields is dropped without a report.
  if (path.empty() || !hasTwoFields(fields)) return;
  // A folder record keeps its trailing "/" after the folder itself has gone, so only a file
  // record asks the file system.
  PathInfo info = isFolderHash(fields[1]) ? PathInfo::unprobed(path) : PathInfo(path);
  if (isFolderHash(fields[1])) info.isDirectory = true;
  const std::u16string abs = info.absPath();
  const std::u16string key = makeKey(abs);
  file(topLevel ? topLevelMap : nestedMap, key, abs, fields, topLevel);
}

// Whether the path is a folder comes from the hash alone, and the file system is not asked.
void StateList::putAsWritten(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel) {
  store(path, std::move(fields), topLevel, false);
}

// Returns the key the record was filed under, so that the caller can go on with the ByKey methods,
// or an empty string when the record was refused.
std::u16string StateList::putKnown(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel,
                                   bool isFolder) {
  return store(path, std::move(fields), topLevel, isFolder);
}

std::u16string StateList::store(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel,
                                bool isFolder) {
  if (path.empty() || !hasTwoFields(fields)) return {};
  // Either the caller's word or a "+" hash makes it a folder. A folder given as "/a/b" fails the
  // test below for want of its "/" and is normalised.
  const bool folder = isFolder || isFolderHash(fields[1]);
  // An absolute path without "\\" or "//" (a folder's ending in "/") is its own normalised
  // form, as every path read back from a state file is.
  const bool normalised = path.front() == u'/' && (!folder || path.back() == u'/') &&
                          path.find(u'\\') == std::u16string::npos && path.find(u"//") == std::u16string::npos;
  std::u16string abs;
  if (!normalised) {
    PathInfo info = PathInfo::unprobed(path);
    info.isDirectory = folder;
    abs = info.absPath();
  }
  // A path already in normal form is used in place, and abs stays empty.
  const std::u16string& form = normalised ? path : abs;
  std::u16string key = makeKey(form);
  file(topLevel ? topLevelMap : nestedMap, key, form, fields, topLevel);
  return key;
}

std::vector<std::u16string> StateList::get(const std::u16string& path) const { return getByKey(keyOf(path)); }

const StateEntry* StateList::recordByKey(std::u16string_view key) const {
  if (auto it = nestedMap.find(key); it != nestedMap.end()) return &it->second;
  if (auto it = topLevelMap.find(key); it != topLevelMap.end()) return &it->second;
  return nullptr;
}

// Null has two meanings here: no record has the key, or both maps have one. countByKey tells them
// apart with 0 or 2.
const StateEntry* StateList::soleRecordByKey(std::u16string_view key) const {
  const auto nested = nestedMap.find(key);
  const auto top = topLevelMap.find(key);
  if (nested != nestedMap.end()) return top == topLevelMap.end() ? &nested->second : nullptr;
  return top != topLevelMap.end() ? &top->second : nullptr;
}

std::vector<std::u16string> StateList::getByKey(std::u16string_view key) const {
  const StateEntry* entry = recordByKey(key);
  return entry == nullptr ? std::vector<std::u16string>() : entry->fields();
}

bool StateList::contains(const std::u16string& path) const {
  const std::u16string key = keyOf(path);
  return topLevelMap.count(key) != 0 || nestedMap.count(key) != 0;
}

int StateList::count(const std::u16string& path) const { return countByKey(keyOf(path)); }

int StateList::countByKey(std::u16string_view key) const {
  return static_cast<int>(topLevelMap.count(key) + nestedMap.count(key));
}

bool StateList::hasEntry(const std::u16string& path) const { return count(path) != 0; }

bool StateList::remove(const std::u16string& path) { return removeByKey(keyOf(path)); }

// Removes one record at a time, the nested one first, so a key held in both maps takes two calls.
bool StateList::removeByKey(std::u16string_view key) {
  // Never erase under a live cursor: move it past the record first.
  auto erase = [&](Map& m, Map::iterator& cursor) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    // If next() was about to give this record, it goes on with the one after it.
    if (cursor == it) ++cursor;
    // The index points to the key inside the node that the next line frees.
    setMark(m, it, false, 0);
    m.erase(it);
    if (lines) lines->changed(&m == &topLevelMap, key);
    return true;
  };
  settle(key);
  if (erase(nestedMap, nestedCursor)) return true;
  return erase(topLevelMap, topLevelCursor);
}

bool StateList::empty() const { return nestedMap.empty() && topLevelMap.empty(); }

void StateList::clear() {
  nestedMap.clear();
  topLevelMap.clear();
  // The old cursors point into freed nodes; the end iterators stay valid across clear().
  nestedCursor = nestedMap.end();
  topLevelCursor = topLevelMap.end();
  marked_.clear();
  lines.reset();
}

// Adds the other list's records and keeps its own where the same map already has the key. The
// cursors are not moved, so a full walk needs reset() first.
void StateList::copyFrom(const StateList& other) {
  const auto take = [&](Map& mine, const Map& theirs) {
    for (const auto& [key, entry] : theirs) {
      // The mark of a key goes with the record a lookup finds first, as everywhere.
      const auto mark = other.unsettledCount() == 0 ? std::nullopt : other.unsettledSize(key.str());
      const auto [it, added] = mine.emplace(key, entry);
      if (!added) continue;
      // The copied entry brings the other list's flag, but marked_ here does not know it. With the
      // flag left set, markUnsettled would see no change and skip the index.
      it->second.marked_ = false;
      it->second.mark_ = 0;
      if (mark) markUnsettled(key.str(), *mark);
    }
  };
  take(nestedMap, other.nestedMap);
  take(topLevelMap, other.topLevelMap);
  // The records went in without lines->changed(), so the formatted runs no longer match.
  lines.reset();
}

// Needed after clear() too: its cursors stand at the end, and records put later go in before them,
// so next() would find none.
void StateList::reset() {
  nestedCursor = nestedMap.begin();
  topLevelCursor = topLevelMap.begin();
}

// Gives all nested records in key order, then the top-level ones, and returns false once both
// cursors are at the end.
bool StateList::next(std::u16string& key, StateRecord& record) {
  Map::iterator* cursor = nullptr;
  if (nestedCursor != nestedMap.end()) cursor = &nestedCursor;
  else if (topLevelCursor != topLevelMap.end()) cursor = &topLevelCursor;
  else return false;
  key = (*cursor)->first.str();
  record.path = (*cursor)->second.path(key);
  record.fields = (*cursor)->second.fields();
  // The cursor moves on before the caller sees the record, so the caller may remove that record
  // during the walk.
  ++*cursor;
  return true;
}

// A key without a record is ignored. Marking again replaces the size.
void StateList::markUnsettled(std::u16string_view key, uint64_t size) {
  Map* map = nullptr;
  Map::iterator it;
  if (findByKey(key, map, it)) setMark(*map, it, true, size);
}

std::optional<uint64_t> StateList::unsettledSize(std::u16string_view key) const {
  const StateEntry* entry = recordByKey(key);
  // No record and a record without a mark look the same to the caller, while a mark of size 0
  // comes back as 0.
  if (entry == nullptr || !entry->marked_) return std::nullopt;
  return entry->mark_;
}

void StateList::settle(std::u16string_view key) {
  Map* map = nullptr;
  Map::iterator it;
  if (findByKey(key, map, it)) setMark(*map, it, false, 0);
}

std::map<std::u16string, uint64_t> StateList::unsettledMarks() const {
  std::map<std::u16string, uint64_t> marks;
  for (const Map* map : {&nestedMap, &topLevelMap}) {
    for (const auto& [key, entry] : *map) {
      // When both maps have a marked record under one key, emplace keeps the nested one's size, as
      // it is met first.
      if (entry.marked_) marks.emplace(key.str(), entry.mark_);
    }
  }
  return marks;
}

// Differs from makeKey in that the last "/" is turned as well and case is kept: "/Docs/New/"
// becomes "|Docs|New|", so for a folder the result is not a key of the list.
std::u16string slashToBar(const std::u16string& path) {
  std::u16string out = path;
  for (auto& c : out) {
    if (c == u'/') c = u'|';
  }
  return out;
}

}  // namespace Ostrel
