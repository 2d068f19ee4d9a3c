/*
 * Turns tar header blocks into an item and an item back into header blocks. Reading runs through
 * readHeader, which gathers extension headers (GNU long names, PAX records) until the entry's own
 * block comes, lets parseHeader fill in what they left open, and then settles the sparse map, so
 * that the stream ends up at the entry's data. Writing runs through emit, which headerLength uses
 * to count and writeHeaders to write, so both take the same decisions. The Unix mode, file type
 * included, lives in the upper half of the attributes.
 */
#include "formats/TarArchiveItem.h"

#include <cstring>
#include <new>
#include <vector>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/LinkResolve.h"
#include "core/MxThrow.h"
#include "formats/FormatNames.h"
#include "formats/TarHeader.h"

namespace {

constexpr uint64_t kLargestOctal11 = 077777777777ull;  // 8 GiB - 1: eleven octal digits
// Seven octal digits, 2097151: the most an 8-byte id field holds beside its closing NUL.
constexpr uint32_t kLargestOctal7 = 07777777;
// Long names and PAX data larger than this are no header this reader accepts.
constexpr uint64_t kMaxExtensionData = 1u << 20;
// Extension headers in front of one entry.
constexpr int kMaxExtensionHeaders = 16;

// One read may return fewer bytes than asked, so this repeats until n are there or the stream
// gives none. Callers compare the count with n to notice a short block.
uint32_t readFull(MxStream* stream, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(buffer + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// An octal field (leading blanks, digits, then a NUL, a blank or the field's end) or a GNU
// base-256 field (first byte 0x80: the rest is a big-endian number). A field that begins with
// a NUL reads as 0.
bool parseNumber(const uint8_t* field, uint32_t width, uint64_t& out) {
  if (field[0] == 0x80) {
    uint64_t v = 0;
    for (uint32_t i = 1; i < width; ++i) {
      // The next shift would push the top byte out, so a number that needs more than 64 bits is
      // refused before it loses digits.
      if (v >> 56) return false;
      v = (v << 8) | field[i];
    }
    out = v;
    return true;
  }
  uint32_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  if (i == width) return false;  // only blanks
  uint64_t v = 0;
  uint32_t digits = 0;
  // "0000644" reads as 6 * 64 + 4 * 8 + 4 = 420. The test on v keeps the multiplication by 8
  // within 64 bits.
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (v >> 60) return false;
    v = v * 8 + (field[i] - '0');
  }
  // A foreign character directly after the digits, such as an 8, makes the whole field invalid
  // instead of ending the number.
  if (i < width && field[i] != 0 && field[i] != ' ') return false;
  if (digits == 0 && i < width && field[i] == ' ') return false;
  out = v;
  return true;
}

// A time field: as parseNumber, or a negative GNU base-256 number (first byte 0xFF: the whole
// field is a two's-complement big-endian number), which GNU tar, bsdtar and python write for
// times before 1970.
bool parseTime(const uint8_t* field, uint32_t width, int64_t& out) {
  if (field[0] != 0xFF) {
    uint64_t v = 0;
    // The upper half of the unsigned range is refused, as the cast would turn it into a negative
    // time.
    if (!parseNumber(field, width, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // Starting with all bits set carries the sign into the result: a field of 0xFF bytes ending in
  // 0xFE gives -2.
  uint64_t v = ~0ull;
  for (uint32_t i = 1; i < width; ++i) {
    if ((v >> 56) != 0xFF) return false;  // below the smallest 64-bit number
    v = (v << 8) | field[i];
  }
  // With the top bit clear the value would come out positive, so the number did not fit into 64
  // bits.
  if (!(v >> 63)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// A PAX time record: an optionally signed decimal number of seconds with an optional fraction,
// taken as whole seconds rounded down (-1.5 is the second that began at -2). Anything else
// leaves the header's time.
bool parsePaxTime(const std::string& value, int64_t& out) {
  size_t i = 0;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative) ++i;
  int64_t seconds = 0;
  size_t digits = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
    // Eighteen digits stay below 10^18, so neither the accumulation nor the negation can overflow.
    if (digits == 18) return false;
    seconds = seconds * 10 + (value[i] - '0');
  }
  if (digits == 0) return false;
  bool fraction = false;
  if (i < value.size() && value[i] == '.') {
    for (++i; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
      if (value[i] != '0') fraction = true;
  }
  if (i != value.size()) return false;
  // Only a fraction with a nonzero digit moves a negative time down: -1.0 stays -1.
  out = negative ? -seconds - (fraction ? 1 : 0) : seconds;
  return true;
}

// A text that fills its field has no closing NUL, so the width ends it as well.
std::string fieldText(const uint8_t* field, uint32_t width) {
  uint32_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// A zero block in place of a header marks the end of the archive; readHeader relies on this test
// before it looks at any field.
bool isZeroBlock(const uint8_t* block) {
  for (uint32_t i = 0; i < kTarBlockSize; ++i)
    if (block[i] != 0) return false;
  return true;
}

// The stored checksum against the unsigned sum, or the signed sum some old writers used.
bool checksumMatches(const uint8_t* block) {
  if (checkTarHeader(block, -1)) return true;
  uint64_t stored = 0;
  if (!parseNumber(block + 148, 8, stored)) return false;
  // Begins with eight blanks of 32 each: the checksum is defined with its own field, bytes 148 to
  // 155, counted as blanks, and the loop leaves those bytes out.
  int64_t sum = 256;
  // Bytes from 0x80 on count as negative here: 0xE9 adds -23 instead of 233. Headers in plain
  // ASCII give the same sum either way.
  for (uint32_t i = 0; i < kTarBlockSize; ++i)
    if (i < 148 || i >= 156) sum += static_cast<int8_t>(block[i]);
  return sum == static_cast<int64_t>(stored);
}

// The data of an extension header: size bytes, read in whole blocks.
std::string readExtensionData(MxStream* stream, const uint8_t* block) {
  uint64_t size = 0;
  // Size and checksum are tested before the allocation, so a damaged field cannot ask for more
  // than kMaxExtensionData.
  if (!parseNumber(block + 124, 12, size)) MX_THROW(TarStatus::BadSizeField);
  if (!checksumMatches(block)) MX_THROW(TarStatus::BadChecksum);
  if (size > kMaxExtensionData) MX_THROW(TarStatus::BadSizeField);
  // A size of 513 becomes 1024. Reading the padding too leaves the stream at the next header
  // block.
  const uint64_t padded = (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
  std::string data(static_cast<size_t>(padded), '\0');
  if (padded && readFull(stream, reinterpret_cast<uint8_t*>(data.data()), static_cast<uint32_t>(padded)) != padded)
    MX_THROW(TarStatus::ShortBlock);
  data.resize(static_cast<size_t>(size));
  return data;
}

// Fills the field from its last digit backwards: 420 in a field of 8 becomes "0000644" and a NUL.
void putOctal(uint8_t* field, uint32_t width, uint64_t value) {
  // width - 1 digits, zero-padded, then a NUL; digits that do not fit are dropped.
  for (int i = static_cast<int>(width) - 2; i >= 0; --i) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

// Written from the right end: 8 GiB, one more than eleven octal digits hold, gives 0x80, zeros,
// and then 02 00 00 00 00. The first byte is the marker and takes no part of the value.
void putBase256(uint8_t* field, uint32_t width, uint64_t value) {
  std::memset(field, 0, width);
  field[0] = 0x80;
  for (int i = static_cast<int>(width) - 1; i > 0 && value; --i) {
    field[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// A negative number in GNU base-256: first byte 0xFF, the whole field two's complement.
void putNegativeBase256(uint8_t* field, uint32_t width, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (uint32_t i = width - 1; i > 0; --i) {
    field[i] = static_cast<uint8_t>(v & 0xFF);
    // The vacated top byte is refilled with 0xFF, so that a 12-byte field, wider than the value,
    // gets its leading bytes sign-extended.
    v = (v >> 8) | (0xFFull << 56);
  }
  field[0] = 0xFF;
}

// Seconds since 1970 of a date, negative before it (getStdTime64 stops at 0).
int64_t signedUnixSeconds(const MxDate& date) {
  if (date.isEmpty()) return 0;
  const FILETIME ft = date.getFileTime();
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // A FILETIME counts 100-nanosecond ticks since 1601, and 11644473600 seconds lie between 1601
  // and 1970. Dividing the unsigned count before subtracting rounds down on both sides of 1970.
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

// Writes no closing NUL and does not clear the rest of the field, so the block must be zeroed
// beforehand. Longer text is cut at the width.
void putText(uint8_t* field, uint32_t width, const std::string& text) {
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string paxRecord(const char* key, const std::string& value) {
  // The length counts the whole record, its own digits included.
  const size_t body = 1 + std::strlen(key) + 1 + value.size() + 1;
  // The number of digits depends on the length itself, so the smallest length that agrees is
  // searched upwards. A body of 98 tries 99 (two digits make 100), then 100 (three digits make
  // 101), and settles at 101.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// The ustar split of a name of 101 to 255 bytes: prefix and name, or false.
bool splitName(const std::string& name, std::string& prefix, std::string& rest) {
  if (name.size() <= 100 || name.size() > 256) return false;
  // Only a slash from here on leaves a short enough rest. In a name of 150 bytes the search starts
  // at index 50; a slash at 60 gives a prefix of 60 bytes and a rest of 89.
  const size_t from = name.size() - 100;
  const size_t slash = name.find('/', from);
  // A slash that closes the name would leave the rest empty, so a folder name whose only slash in
  // range is its last one is not split.
  if (slash == std::string::npos || slash > 155 || slash + 1 >= name.size()) return false;
  prefix = name.substr(0, slash);
  rest = name.substr(slash + 1);
  return !prefix.empty();
}

}  // namespace

TarArchiveItem::TarArchiveItem() = default;

// The result carries no type, so each cast picks the base through which the caller will use the
// pointer; with several bases the addresses can differ.
void* TarArchiveItem::getInterface(uint32_t id) {
  if (id == MxClsid::TarArchiveItem) return static_cast<MxArchiveItemUpdate*>(this);
  if (id == MxIid::SHLink) return static_cast<MxSHLink*>(this);
  return BaseArchiveItem::getInterface(id);
}

void TarArchiveItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  // On entry the mask says what is asked for. It is kept here because the mask is read again after
  // the base call, and the tar fields add their bits to that second value.
  const uint16_t wanted = stat.getUsageMask();
  BaseArchiveItem::getStat(stat, options, stopAt);
  uint16_t mask = stat.getUsageMask();
  if (wanted & MX_STAT_GROUP_ID) {
    // The stat field has 16 bits, so a gid of 65537 is reported as 1; the item itself keeps the
    // full number.
    stat.setGroupID(static_cast<uint16_t>(gid_));
    mask |= MX_STAT_GROUP_ID;
  }
  if (wanted & MX_STAT_USER_ID) {
    stat.setUserID(static_cast<uint16_t>(uid_));
    mask |= MX_STAT_USER_ID;
  }
  const uint32_t type = getMode() & 0xF000;
  // Device numbers mean something only for character (0x2000) and block (0x6000) devices; for
  // other types the mask bit is not added here.
  if ((wanted & MX_STAT_DEVICE) && (type == 0x2000 || type == 0x6000)) {
    stat.setDevice(devMajor_, devMinor_);
    mask |= MX_STAT_DEVICE;
  }
  if ((wanted & MX_STAT_LINK_NAME) && !linkName_.isEmpty()) {
    stat.setLinkName(linkName_.str());
    mask |= MX_STAT_LINK_NAME;
  }
  if (wanted & MX_STAT_LINK_COUNT) {
    // 0 without a link name, 1 for a symbolic link, 2 for a hard link.
    stat.setLinkCount(linkName_.isEmpty() ? 0 : type == 0xA000 ? 1 : 2);
    mask |= MX_STAT_LINK_COUNT;
  }
  stat.setUsageMask(mask);
}

// Keeps attributes_ and the Folder/File flags in step, so a change of type should go through here.
// The value 8, which parseHeader passes for a volume label, is stored alone, without a mode.
void TarArchiveItem::setAttributes(uint32_t attributes) {
  if (attributes == 8) {
    attributes_ = 8;
    flags_ = static_cast<uint16_t>((flags_ & ~MxItemFlags::Folder) | MxItemFlags::File);
    return;
  }
  uint32_t mode = attributes >> 16;
  // Without a Unix mode one is made from the DOS bits: folder or file with usual permissions, and
  // read-only takes away the owner's write bit, so 0644 becomes 0444.
  if (mode == 0) {
    mode = (attributes & 0x10) ? 040755 : 0100644;
    if (attributes & 0x01) mode &= ~0200u;
  }
  // The lower half is rebuilt from the mode: of the DOS bits only the folder bit is set again, the
  // others are dropped.
  attributes_ = mode << 16;
  if ((mode & 0xF000) == 0x4000) {
    attributes_ |= 0x10;
    flags_ = static_cast<uint16_t>((flags_ & ~MxItemFlags::File) | MxItemFlags::Folder);
  } else {
    flags_ = static_cast<uint16_t>((flags_ & ~MxItemFlags::Folder) | MxItemFlags::File);
  }
}

void TarArchiveItem::setStat(const MxStat& stat, uint32_t options) {
  BaseArchiveItem::setStat(stat, options);
  const uint16_t mask = stat.getUsageMask();
  // Tar stores data unpacked, so the stored size follows the plain size.
  if (mask & MX_STAT_SIZE) compressedSize_ = stat.getSize();
  if (mask & MX_STAT_GROUP_ID) gid_ = stat.getGroupID();
  if (mask & MX_STAT_USER_ID) uid_ = stat.getUserID();
  if (mask & MX_STAT_DEVICE) {
    devMajor_ = stat.getMajorDevice();
    devMinor_ = stat.getMinorDevice();
  }
  if (mask & MX_STAT_LINK_NAME) linkName_ = stat.getLinkName();
}

uint32_t TarArchiveItem::getLinkKind() {
  if (linkName_.isEmpty()) return 0;
  // The link name makes it a link; the file type only tells a symbolic link (1) from a hard link
  // (2).
  return (getMode() & 0xF000) == 0xA000 ? 1 : 2;
}

uint32_t TarArchiveItem::getLinkPath(MxString& out) {
  out = linkName_;
  return getLinkKind();
}

MxArchiveItem* TarArchiveItem::resolveLink(bool allowInside) { return linkedItemOf(this, allowInside); }

// The tar fields are copied one by one after the base part, so a field added to the class must be
// added here too, or copies lose it.
void TarArchiveItem::copyTarFields(const TarArchiveItem& other) {
  copyFrom(other);
  uid_ = other.uid_;
  gid_ = other.gid_;
  uname_ = other.uname_;
  gname_ = other.gname_;
  devMajor_ = other.devMajor_;
  devMinor_ = other.devMinor_;
  linkName_ = other.linkName_;
  sparse_ = other.sparse_;
  sparseBroken_ = other.sparseBroken_;
  map_ = other.map_;
  continuation_ = other.continuation_;
}

// Applies the records to the item in order, a later one replacing an earlier one. Values that the
// entry's own header would overwrite, the time and the sparse data, are collected in mtime and
// sparse, for readHeader to use once parseHeader has run.
void TarArchiveItem::applyPaxRecords(const std::string& data, bool* haveName, bool* haveLink, bool* haveSize,
                                     PaxSparse* sparse, PaxTime* mtime) {
  size_t at = 0;
  while (at < data.size() && data[at] != 0) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    size_t p = at;
    // Stopping once length reaches the data size keeps a long run of digits from overflowing; such
    // a length then fails the test below.
    uint64_t length = 0;
    while (p < data.size() && data[p] >= '0' && data[p] <= '9' && length < data.size()) length = length * 10 + (data[p++] - '0');
    // The length must reach beyond its own digits and blank, stay inside the data and end on a
    // newline. Records applied before a malformed one stay in force.
    if (p >= data.size() || data[p] != ' ' || length <= p - at + 1 || at + length > data.size() ||
        data[at + length - 1] != '\n')
      return;  // a malformed record ends the list
    // In "12 path=abc\n" the blank is at index 2, so the record is the 8 bytes from index 3,
    // without the newline.
    const std::string record = data.substr(p + 1, at + length - 1 - (p + 1));
    at += length;
    // The first equals sign divides the record, so a value may contain more of them.
    const size_t eq = record.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = record.substr(0, eq);
    const std::string value = record.substr(eq + 1);
    auto number = [&](uint64_t& out) {
      // Nineteen decimal digits fit into an unsigned 64-bit number. When this answers false, the
      // record matches no branch below and the field keeps its value.
      if (value.empty() || value.size() > 19) return false;
      uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      out = v;
      return true;
    };
    uint64_t v = 0;
    if (key == "path") {
      setName(decodeStoredName(value.data(), static_cast<uint32_t>(value.size())).str());
      *haveName = true;
    } else if (key == "linkpath") {
      linkName_ = decodeStoredName(value.data(), static_cast<uint32_t>(value.size()));
      *haveLink = true;
    } else if (key == "size" && number(v)) {
      size_ = compressedSize_ = v;
      *haveSize = true;
    } else if (key == "uid" && number(v)) {
      uid_ = static_cast<uint32_t>(v);
    } else if (key == "gid" && number(v)) {
      gid_ = static_cast<uint32_t>(v);
    } else if (key == "mtime") {
      // An unreadable time leaves have unset, and the header's own time stands.
      if (parsePaxTime(value, mtime->seconds)) mtime->have = true;
    } else if (key == "uname") {
      uname_ = value;
    } else if (key == "gname") {
      gname_ = value;
    } else if (key.rfind("GNU.sparse.", 0) == 0) {
      sparse->any = true;
      // 11 is the length of "GNU.sparse.".
      const std::string part = key.substr(11);
      if (part == "major" && number(v)) {
        sparse->major = v;
      } else if (part == "name") {
        sparse->name = value;
      } else if ((part == "realsize" || part == "size") && number(v)) {
        sparse->realSize = v;
        sparse->haveRealSize = true;
      } else if ((part == "offset" || part == "numbytes") && number(v)) {
        // Offsets and lengths arrive as alternating records and go into one list; readHeader pairs
        // them by position, so their order must be kept.
        sparse->numbers.push_back(v);
      } else if (part == "map") {
        size_t from = 0;
        // "0,512,1024,512" yields four numbers, which later become two pieces of 512 bytes at 0
        // and 1024. An empty value adds nothing.
        while (!value.empty() && from <= value.size()) {
          const size_t comma = value.find(',', from);
          const std::string piece = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
          uint64_t n = 0;
          bool ok = !piece.empty() && piece.size() <= 19;
          // The comma expression adds a digit only while all characters so far were digits; the
          // limit of 19 rules out overflow.
          for (char c : piece) ok = ok && c >= '0' && c <= '9' && ((n = n * 10 + static_cast<uint64_t>(c - '0')), true);
          if (!ok) {
            // Damage is noted rather than thrown, so the entry can still be listed; readHeader
            // turns the note into sparseBroken_.
            sparse->numbersBroken = true;
            break;
          }
          sparse->numbers.push_back(n);
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      }
    }
  }
}

void TarArchiveItem::readOldSparse(MxStream* stream, const uint8_t* block) {
  // GNU's old form: four (offset, length) pairs in the header, then, while the "extended"
  // byte is set, blocks of 21 more.
  const auto take = [&](const uint8_t* pairs, int count) {
    for (int i = 0; i < count; ++i) {
      uint64_t offset = 0, length = 0;
      // A pair whose first byte is NUL ends the list before its count is reached.
      if (pairs[i * 24] == 0) return;
      if (!parseNumber(pairs + i * 24, 12, offset) || !parseNumber(pairs + i * 24 + 12, 12, length)) {
        // Only the map is given up: the loop over the extension blocks goes on, so the stream
        // still reaches the entry's data.
        sparseBroken_ = true;
        return;
      }
      map_.emplace_back(offset, length);
    }
  };
  // Four pairs of 24 bytes run from 386 to 482, where the "extended" byte follows, then the real
  // size at 483. In an extension block 21 pairs end at 504 in the same way.
  take(block + 386, 4);
  bool extended = block[482] != 0;
  uint64_t realSize = 0;
  if (!parseNumber(block + 483, 12, realSize)) sparseBroken_ = true;
  for (int blocks = 0; extended; ++blocks) {
    uint8_t more[kTarBlockSize];
    // The limit ends a chain of blocks whose "extended" byte never clears.
    if (blocks > 100000 || readFull(stream, more, kTarBlockSize) != kTarBlockSize) MX_THROW(TarStatus::ShortBlock);
    take(more, 21);
    extended = more[504] != 0;
  }
  // Comes last because the checks need the complete map.
  finishSparse(realSize);
}

void TarArchiveItem::readSparseMapBlocks(MxStream* stream) {
  // PAX 1.0: the map opens the data as decimal numbers, one a line: the count of pieces, then
  // offset and length of each; it fills whole blocks.
  std::vector<uint64_t> numbers;
  // At first only the count is wanted. "2" as the first line raises this to 1 + 2 * 2 = 5 numbers.
  uint64_t wanted = 1;
  uint64_t consumed = 0;
  std::string pending;
  struct Account {
    TarArchiveItem* item;
    uint64_t& consumed;
    // Running in the destructor covers the early returns too, so compressedSize_ matches what is
    // left in the stream on each way out.
    ~Account() { item->compressedSize_ -= consumed; }  // the map is no part of the file's data
  } account{this, consumed};
  while (numbers.size() < wanted) {
    uint8_t block[kTarBlockSize];
    // The map may not reach beyond the entry's stored data; this also keeps the later subtraction
    // from going below zero.
    if (consumed + kTarBlockSize > compressedSize_) {
      sparseBroken_ = true;
      return;
    }
    if (readFull(stream, block, kTarBlockSize) != kTarBlockSize) MX_THROW(TarStatus::ShortBlock);
    consumed += kTarBlockSize;
    for (uint8_t c : block) {
      // What follows the last number in its block is padding.
      if (numbers.size() >= wanted) break;
      if (c == '\n') {
        uint64_t n = 0;
        bool ok = !pending.empty() && pending.size() <= 19;
        for (char d : pending) ok = ok && d >= '0' && d <= '9' && ((n = n * 10 + static_cast<uint64_t>(d - '0')), true);
        if (!ok) {
          sparseBroken_ = true;
          return;
        }
        numbers.push_back(n);
        if (numbers.size() == 1) {
          // Bounds the map before the count is used to decide how much to read.
          if (n > 1000000) {
            sparseBroken_ = true;
            return;
          }
          wanted = 1 + 2 * n;
        }
        pending.clear();
      } else {
        pending.push_back(static_cast<char>(c));
      }
    }
  }
  // Index 0 holds the count of pieces, so the pairs begin at 1.
  for (size_t i = 1; i + 1 < numbers.size(); i += 2) map_.emplace_back(numbers[i], numbers[i + 1]);
}

void TarArchiveItem::finishSparse(uint64_t realSize) {
  sparse_ = true;
  // The pieces must follow one another inside the file and hold exactly the stored bytes.
  uint64_t stored = 0, end = 0;
  for (const auto& [offset, length] : map_) {
    // length is compared with realSize first, so the subtraction cannot wrap. A piece of length 0
    // exactly at the end of the file passes.
    if (offset < end || length > realSize || offset > realSize - length) sparseBroken_ = true;
    end = offset + length;
    stored += length;
  }
  // Pieces of 512 bytes at 0 and at 1024 need 1024 stored bytes; any other stored size marks the
  // map as broken.
  if (stored != compressedSize_) sparseBroken_ = true;
  // From here size_ is the expanded size, holes included, while compressedSize_ stays the number
  // of bytes in the archive.
  size_ = realSize;
}

// Answers false at the end of the archive, which is no more bytes or a zero block where a first
// header should be. After an extension header the same finding is an error, because the entry it
// describes is absent.
bool TarArchiveItem::readHeader(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  uint8_t block[kTarBlockSize];
  bool haveName = false, haveLink = false, haveSize = false;
  PaxSparse paxSparse;
  PaxTime paxTime;
  for (int round = 0;; ++round) {
    const uint32_t n = readFull(stream, block, kTarBlockSize);
    if (n == 0 && round == 0) return false;
    if (n < kTarBlockSize) MX_THROW(TarStatus::ShortBlock);
    if (isZeroBlock(block)) {
      if (round == 0) return false;
      MX_THROW(TarStatus::ShortBlock);  // extension headers without their entry
    }
    if (round >= kMaxExtensionHeaders) MX_THROW(TarStatus::ShortBlock);
    const uint8_t type = block[156];
    // The 14 bytes include the closing NUL, so a longer name with this beginning does not match.
    // With this name, any type but K is taken as a long file name.
    const bool longLink = std::memcmp(block, "././@LongLink", 14) == 0;
    if (type == 'K' || type == 'L' || longLink) {
      std::string data = readExtensionData(stream, block);
      const size_t nul = data.find('\0');
      // GNU writers count a closing NUL in the size; the name ends before it.
      if (nul != std::string::npos) data.resize(nul);
      const MxString text = decodeStoredName(data.data(), static_cast<uint32_t>(data.size()));
      if (type == 'K') {
        linkName_ = text;
        haveLink = true;
      } else {
        setName(text.str());
        haveName = true;
      }
      continue;
    }
    if (type == 'x' || type == 'X' || type == 'g') {
      // Read for global records as well, so that the stream moves past their data.
      const std::string data = readExtensionData(stream, block);
      // Global records describe the whole archive, not this entry.
      if (type != 'g') applyPaxRecords(data, &haveName, &haveLink, &haveSize, &paxSparse, &paxTime);
      continue;
    }
    uint32_t dialect = TarDialect::V7;
    // The longer GNU mark is tested first, since its first five bytes would match the ustar test
    // too.
    if (std::memcmp(block + 257, "ustar  \0", 8) == 0) dialect = TarDialect::Gnu;
    else if (std::memcmp(block + 257, "ustar", 5) == 0) dialect = TarDialect::Ustar;
    if (!checksumMatches(block)) {
      uint64_t ignored = 0;
      // Tells an unreadable checksum field from a readable one with a wrong sum; each has its own
      // status.
      if (!parseNumber(block + 148, 8, ignored)) MX_THROW(TarStatus::BadChecksumField);
      MX_THROW(TarStatus::BadChecksum);
    }
    // parseHeader reads the size field only while size_ is 0, so a size left from an earlier entry
    // must be cleared, but one from a PAX record must stay.
    if (!haveSize) size_ = compressedSize_ = 0;
    if (!paxSparse.name.empty()) {
      // The entry's real name; the header names a stand-in.
      setName(decodeStoredName(paxSparse.name.data(), static_cast<uint32_t>(paxSparse.name.size())).str());
      haveName = true;
    }
    parseHeader(block, dialect, haveName, haveLink);
    // Must follow parseHeader, which sets the coarser time of the header field.
    if (paxTime.have) setDate(MxDate(static_cast<uint64_t>(paxTime.seconds)), MX_DATE_MODIFY);
    sparse_ = sparseBroken_ = false;
    continuation_ = type == 'M';
    map_.clear();
    if (type == 'S' && dialect == TarDialect::Gnu) {
      readOldSparse(stream, block);
    } else if (paxSparse.any) {
      // From major version 1 on the map stands in front of the data; before that it came in the
      // records themselves, and an odd count of numbers leaves an offset without its length.
      if (paxSparse.major >= 1) {
        readSparseMapBlocks(stream);
      } else {
        if (paxSparse.numbersBroken || paxSparse.numbers.size() % 2) sparseBroken_ = true;
        for (size_t i = 0; i + 1 < paxSparse.numbers.size(); i += 2)
          map_.emplace_back(paxSparse.numbers[i], paxSparse.numbers[i + 1]);
      }
      if (!paxSparse.haveRealSize) sparseBroken_ = true;
      // With a broken and empty map there is nothing to check, and size_ keeps the stored size
      // instead of an unknown real one.
      if (!sparseBroken_ || !map_.empty()) finishSparse(paxSparse.realSize);
      sparse_ = true;
    }
    // Taken after any sparse map has been read, so it points at the first stored byte of the file.
    dataOffset_ = stream->tell();
    setFlags(linkName_.isEmpty() ? 0 : MxItemFlags::Link, MxItemFlags::Link);
    return true;
  }
}

// Fills what the extension headers left open: a name already set is kept, and ids, owner names and
// link name are read only where they are still zero or empty.
void TarArchiveItem::parseHeader(const uint8_t* block, uint32_t dialect, bool haveName, bool haveLink) {
  const uint8_t type = block[156];
  MxString name;
  if (haveName) {
    name = name_;
  } else {
    std::string bytes;
    // A prefix "a/b" with the name "c" gives "a/b/c". GNU headers use the bytes from 345 on for
    // other fields, so they are not read as a prefix there.
    if (dialect != TarDialect::V7 && dialect != TarDialect::Gnu && block[345] != 0)
      bytes = fieldText(block + 345, 155) + "/";
    bytes += fieldText(block, 100);
    name = decodeStoredName(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  uint64_t mode = 0;
  // An unreadable mode or size rejects the header, whereas unreadable ids, device numbers or times
  // are passed over.
  if (!parseNumber(block + 100, 8, mode)) MX_THROW(TarStatus::BadModeField);
  // Only the permission bits: never set-user-id, set-group-id or sticky.
  mode &= 0777;
  uint64_t v = 0;
  if (uid_ == 0 && parseNumber(block + 108, 8, v)) uid_ = static_cast<uint32_t>(v);
  if (gid_ == 0 && parseNumber(block + 116, 8, v)) gid_ = static_cast<uint32_t>(v);
  if (uname_.empty()) uname_ = fieldText(block + 265, 32);
  if (gname_.empty()) gname_ = fieldText(block + 297, 32);
  if (size_ == 0) {
    if (!parseNumber(block + 124, 12, v)) MX_THROW(TarStatus::BadSizeField);
    size_ = compressedSize_ = v;
  }
  int64_t seconds = 0;
  if (parseTime(block + 136, 12, seconds)) setDate(MxDate(static_cast<uint64_t>(seconds)), MX_DATE_MODIFY);
  if (!haveLink && linkName_.isEmpty()) {
    const std::string link = fieldText(block + 157, 100);
    linkName_ = decodeStoredName(link.data(), static_cast<uint32_t>(link.size()));
  }
  devMajor_ = devMinor_ = 0;
  // Headers without the "ustar" mark have no device fields at these offsets.
  if (dialect != TarDialect::V7 && (type == '3' || type == '4')) {
    if (parseNumber(block + 329, 8, v)) devMajor_ = static_cast<uint32_t>(v);
    if (parseNumber(block + 337, 8, v)) devMinor_ = static_cast<uint32_t>(v);
  }
  switch (type) {
    case 0:
    case '0':
    case '1':
    case '7':
    case 'S':  // a GNU sparse file
      mode |= 0x8000;
      break;
    case '2':
      mode |= 0xA000;
      break;
    case '3':
      mode |= 0x2000;
      break;
    case '4':
      mode |= 0x6000;
      break;
    case '5':
    case 'D':  // a GNU dump directory: a folder whose data list its content
      mode |= 0x4000;
      break;
    case '6':
      mode |= 0x1000;
      break;
    // An unknown type adds no type bits, and setAttributes then marks the item as a file.
    default:
      break;
  }
  // Old archives mark folders by a trailing slash alone.
  if ((type == 0 || type == '0') && name.endsWith(u'/')) mode = (mode & ~0xF000ull) | 0x4000;
  // Folder names get a closing slash whichever way the archive marked them, so both kinds come out
  // alike.
  if ((mode & 0xF000) == 0x4000 && !name.isEmpty() && !name.endsWith(u'/')) name += u"/";
  // A hard link's target is a regular file; its own data are in the target.
  if (type == '1' && !linkName_.isEmpty()) mode = (mode & ~0xF000ull) | 0x8000;
  setName(name.str());
  // For a volume label the mode read above is dropped.
  if (type == 'V') setAttributes(8);
  else setAttributes(static_cast<uint32_t>(mode) << 16);
}

// The null stream is allowed because counting skips the writes.
uint64_t TarArchiveItem::headerLength(uint32_t dialect) { return emit(nullptr, dialect, true); }

uint64_t TarArchiveItem::writeHeaders(MxStream* stream, uint32_t dialect) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  return emit(stream, dialect, false);
}

uint64_t TarArchiveItem::emit(MxStream* stream, uint32_t dialect, bool count) {
  // The V7 form is not written; such a request gets PAX headers, whose length may include
  // extension blocks.
  if (dialect == TarDialect::V7) dialect = TarDialect::Pax;
  // The current time is stored in the item, not just used, so a count and the write after it see
  // the same date and give the same length.
  if (modifyDate_.isEmpty()) modifyDate_ = MxDate::currentTime();
  MxString path;
  getPath(path, nullptr, true);
  const std::string name = encodeStoredName(path.str());
  const std::string link = encodeStoredName(linkName_.isEmpty() ? nullptr : linkName_.str());
  if (name.empty()) MX_THROW(MxStatus::InvalidArgument);
  // A volume label has no mode of its own and is written as a plain file.
  const uint32_t mode = attributes_ == 8 ? 0100644 : getMode();
  char type = '0';
  switch (mode & 0xF000) {
    case 0x8000: type = link.empty() ? '0' : '1'; break;
    case 0xA000: type = '2'; break;
    case 0x2000: type = '3'; break;
    case 0x6000: type = '4'; break;
    case 0x4000: type = '5'; break;
    case 0x1000: type = '6'; break;
    default: break;
  }
  // Links, folders and devices carry no data in the archive, so their size field must be 0 or a
  // reader would skip blocks that are not there.
  const uint64_t size = type == '0' ? size_ : 0;
  const bool bigSize = size > kLargestOctal11;
  uint64_t written = 0;

  // Builds and writes one header block. longName marks the GNU blocks that only announce a long
  // name: they get zero ids, mode and time and a fixed owner.
  auto block = [&](char typeFlag, const std::string& prefix, const std::string& blockName,
                   const std::string& blockLink, const char* magic, uint64_t blockSize, bool longName) {
    uint8_t b[kTarBlockSize] = {};
    putText(b, 100, blockName);
    if (!longName) {
      putOctal(b + 100, 8, mode & 07777);
      // An id beyond seven octal digits takes base-256 in the GNU form; otherwise the field says
      // 0, and PAX gives the number in a record.
      if (uid_ > kLargestOctal7 && dialect == TarDialect::Gnu) putBase256(b + 108, 8, uid_);
      else putOctal(b + 108, 8, uid_ > kLargestOctal7 ? 0 : uid_);
      if (gid_ > kLargestOctal7 && dialect == TarDialect::Gnu) putBase256(b + 116, 8, gid_);
      else putOctal(b + 116, 8, gid_ > kLargestOctal7 ? 0 : gid_);
      // Before 1970 the GNU form says it in the field, PAX in an "mtime" record; ustar stores
      // 1970.
      const int64_t seconds = signedUnixSeconds(modifyDate_);
      if (seconds < 0 && dialect == TarDialect::Gnu) putNegativeBase256(b + 136, 12, seconds);
      else putOctal(b + 136, 12, seconds < 0 ? 0 : static_cast<uint64_t>(seconds));
    } else {
      putOctal(b + 100, 8, 0);
      putOctal(b + 108, 8, 0);
      putOctal(b + 116, 8, 0);
      putOctal(b + 136, 12, 0);
    }
    // Ustar refuses such a size and PAX passes 0 for it, so an entry reaches this branch only in
    // the GNU form.
    if (blockSize > kLargestOctal11) putBase256(b + 124, 12, blockSize);
    else putOctal(b + 124, 12, blockSize);
    b[156] = static_cast<uint8_t>(typeFlag);
    putText(b + 157, 100, blockLink);
    std::memcpy(b + 257, magic, 8);
    if (longName) {
      putText(b + 265, 32, "root");
      putText(b + 297, 32, "root");
    } else {
      putText(b + 265, 32, uname_);
      putText(b + 297, 32, gname_);
      if (typeFlag == '3' || typeFlag == '4') {
        putOctal(b + 329, 8, devMajor_);
        putOctal(b + 337, 8, devMinor_);
      }
    }
    putText(b + 345, 155, prefix);
    // The checksum comes after all other fields and is summed with its own field blank. The sum is
    // at most 512 * 255 = 130560, octal 377000, so six digits are enough; a NUL and a blank follow
    // them.
    std::memset(b + 148, ' ', 8);
    uint32_t sum = 0;
    for (uint8_t c : b) sum += c;
    putOctal(b + 148, 7, sum);
    b[155] = ' ';
    if (!count && stream->write(b, kTarBlockSize) != kTarBlockSize) MX_THROW(MxStatus::ShortWrite);
    written += kTarBlockSize;
  };
  auto data = [&](const std::string& bytes) {
    // Padding with zeros to whole blocks puts the next header on a block boundary; empty data add
    // no block.
    const uint64_t padded = (bytes.size() + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
    if (!count) {
      std::vector<uint8_t> buffer(static_cast<size_t>(padded), 0);
      std::memcpy(buffer.data(), bytes.data(), bytes.size());
      if (padded && stream->write(buffer.data(), static_cast<uint32_t>(padded)) != padded)
        MX_THROW(MxStatus::ShortWrite);
    }
    written += padded;
  };
  static const char kUstar[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
  static const char kGnu[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};

  if (dialect == TarDialect::Ustar) {
    std::string prefix, rest = name;
    // Ustar has no extension headers, so what does not fit is refused rather than cut.
    if (name.size() > 100 && !splitName(name, prefix, rest)) MX_THROW(MxStatus::InvalidArgument);
    if (link.size() > 100 || bigSize) MX_THROW(MxStatus::InvalidArgument);
    block(type, prefix, rest, link, kUstar, size, false);
    return written;
  }
  if (dialect == TarDialect::Gnu) {
    if (link.size() >= 100) {
      block('K', "", "././@LongLink", "", kGnu, link.size() + 1, true);
      data(link + std::string(1, '\0'));
    }
    // A name of 120 bytes gives a header block with size 121, the NUL included, one data block and
    // then the entry's block: 1536 bytes in all. The long forms must stand in front of the entry
    // they belong to.
    if (name.size() >= 99) {
      block('L', "", "././@LongLink", "", kGnu, name.size() + 1, true);
      data(name + std::string(1, '\0'));
    }
    // The cut names are only a fallback; readHeader prefers the long ones it read before.
    block(type, "", name.substr(0, 100), link.substr(0, 100), kGnu, size, false);
    return written;
  }
  // PAX: the ustar split where it serves, records for what the header cannot hold.
  std::string prefix, rest = name;
  const bool split = name.size() > 100 && splitName(name, prefix, rest);
  std::string records;
  if (name.size() > 100 && !split) {
    records += paxRecord("path", name);
    // Without a split the whole name is in the record, and the header gets just its first 100
    // bytes.
    prefix.clear();
    rest = name.substr(0, 100);
  }
  if (link.size() > 100) records += paxRecord("linkpath", link);
  if (bigSize) records += paxRecord("size", std::to_string(size));
  // The header field says 0 for such an id, and the record in front of it carries the real one.
  if (uid_ > kLargestOctal7) records += paxRecord("uid", std::to_string(uid_));
  if (gid_ > kLargestOctal7) records += paxRecord("gid", std::to_string(gid_));
  if (uname_.size() > 32) records += paxRecord("uname", uname_);
  if (gname_.size() > 32) records += paxRecord("gname", gname_);
  const int64_t seconds = signedUnixSeconds(modifyDate_);
  if (seconds < 0) records += paxRecord("mtime", std::to_string(seconds));
  // An entry whose values all fit is written as a single ustar block.
  if (!records.empty()) {
    // Named relatively, beside the entry: never a folder outside the extraction target.
    std::string leaf = name;
    while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
    // "docs/a.txt" is announced as "PaxHeaders.0/a.txt". Closing slashes were removed first, or a
    // folder would leave an empty leaf.
    const size_t slash = leaf.rfind('/');
    if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
    std::string headerName = "PaxHeaders.0/" + leaf;
    if (headerName.size() > 100) headerName.resize(100);
    block('X', "", headerName, link.substr(0, 100), kUstar, records.size(), false);
    data(records);
  }
  // A size given in a record leaves 0 in the header field.
  block(type, prefix, rest, link.substr(0, 100), kUstar, bigSize ? 0 : size, false);
  return written;
}

MxPtr<TarArchiveItem> createTarArchiveItem() {
  // Without an exception from new, a failed allocation is reported as a toolkit status like other
  // errors here.
  auto* item = new (std::nothrow) TarArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<TarArchiveItem>(item);
}

MxPtr<TarArchiveItem> copyTarArchiveItem(const TarArchiveItem& other) {
  MxPtr<TarArchiveItem> item = createTarArchiveItem();
  item->copyTarFields(other);
  // The copy starts outside any folder; its place in a tree is for the caller to give.
  item->setParent(nullptr);
  item->setFlags(0x1000, 0x1000);
  return item;
}
