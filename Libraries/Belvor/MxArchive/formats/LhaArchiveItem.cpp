/*
 * Parses one LHA header of level 0, 1 or 2 into an archive item. readHeader reads the fields
 * common to the levels, then the part that differs, and passes the chain of extended headers to
 * applyExtendedHeader, which may replace dates, sizes, attributes and name parts set before. The
 * name is collected as raw bytes in nameBytes_ and decoded once, after the last extended header.
 * At the end the stream stands at the member's data, and its offset and volume are kept in the
 * item.
 */
#include "formats/LhaArchiveItem.h"

#include <cstring>
#include <new>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "formats/FormatNames.h"

namespace {
constexpr uint32_t kDosFolder = 0x10;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t{le32(p + 4)} << 32); }

// False when the stream ends before n bytes; asking for 0 bytes succeeds without a read.
bool readFull(MxStream* stream, void* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(static_cast<uint8_t*>(buffer) + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

// Looks at five bytes that need no terminator. It accepts -lh0- to -lh8-, -lhd-, -lzs- and -lz4-;
// readHeader refuses a member with another id, such as -lz5-.
bool knownMethod(const uint8_t* id) {
  if (id[0] != '-' || id[1] != 'l' || id[4] != '-') return false;
  if (id[2] == 'h') return (id[3] >= '0' && id[3] <= '8') || id[3] == 'd';
  if (id[2] == 'z') return id[3] == 's' || id[3] == '4';
  return false;
}

// Stored name bytes up to the first NUL; 0xFF and "\" separate folders.
std::string storedPath(const uint8_t* data, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n && data[i] != 0; ++i)
    out += (data[i] == 0xFF || data[i] == '\\') ? '/' : static_cast<char>(data[i]);
  return out;
}

MxDate fromFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(value);
  ft.dwHighDateTime = static_cast<uint32_t>(value >> 32);
  return MxDate(ft);
}
}  // namespace

LhaArchiveItem::LhaArchiveItem() = default;

void* LhaArchiveItem::getInterface(uint32_t id) {
  if (id == MxClsid::LhaArchiveItem) return static_cast<MxArchiveItem*>(this);
  return BaseArchiveItem::getInterface(id);
}

const char16_t* LhaArchiveItem::getMethodName(MxString& out) {
  out = MxString(u"LHA");
  out += MxString(methodId_, MxNpos, MxCodePage::Ansi);
  return out.str();
}

// Kind 1 is the access date and 4 the creation date. When the header brought no such date, the
// modification date is given instead; getInfoMask tells the two cases apart.
MxDate& LhaArchiveItem::getDate(MxDate& out, uint32_t kind) {
  if (kind == 1 && !accessDate_.isEmpty()) out = accessDate_;
  else if (kind == 4 && !createDate_.isEmpty()) out = createDate_;
  else out = modifyDate_;
  return out;
}

void LhaArchiveItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  // Taken before the base call, so that nothing the base does to stat can change what the caller
  // asked for.
  const uint16_t wanted = stat.getUsageMask();
  BaseArchiveItem::getStat(stat, options, stopAt);
  if ((wanted & MX_STAT_CREATE_DATE) && !createDate_.isEmpty()) stat.setCreateDate(createDate_);
  if ((wanted & MX_STAT_ACCESS_DATE) && !accessDate_.isEmpty()) stat.setAccessDate(accessDate_);
  // An id of 0 counts as absent and is not passed on. The ids are set without looking at the
  // wanted mask.
  if (userId_ != 0) stat.setUserID(userId_);
  if (groupId_ != 0) stat.setGroupID(groupId_);
}

// Adds 0x10 for a creation date and 0x4 for an access date, so an item with both answers 0x1F007F.
uint32_t LhaArchiveItem::getInfoMask() {
  uint32_t mask = 0x1F006B;
  if (!createDate_.isEmpty()) mask |= 0x10;
  if (!accessDate_.isEmpty()) mask |= 0x4;
  return mask;
}

void LhaArchiveItem::setUnixTime(uint32_t t, uint32_t kind) {
  if (kind == 2) modifyDate_ = MxDate(static_cast<uint64_t>(t));
}

// Time is at offset 2, mode at 6, user at 8 and group at 10. The mode goes into the upper half of
// the attributes and the DOS bits below stay: mode 0x81A4 over 0x20 gives 0x81A40020.
void LhaArchiveItem::applyUnixExtension(uint8_t osId, const uint8_t* data, uint32_t length) {
  if (osId != 'U' || length != 12) return;
  setUnixTime(le32(data + 2), 2);
  attributes_ = (attributes_ & 0xFFFF) | (uint32_t{le16(data + 6)} << 16);
  userId_ = le16(data + 8);
  groupId_ = le16(data + 10);
}

// length counts the type byte but not the size field that ends the header. Unknown types and
// fixed-size types of the wrong length are ignored, so they do not make the member unreadable.
void LhaArchiveItem::applyExtendedHeader(const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  const uint8_t* p = data + 1;
  const uint32_t n = length - 1;
  switch (data[0]) {
    case 0x01: {
      const std::string name = storedPath(p, n);
      if (!nameBytes_.empty()) nameBytes_ += '/';
      nameBytes_ += name;
      break;
    }
    case 0x02: {
      // The folder goes in front of what is already there: with "a.c" read before, "src" makes
      // "src/a.c".
      std::string folder = storedPath(p, n);
      if (!folder.empty() && folder.back() != '/') folder += '/';
      nameBytes_ = folder + nameBytes_;
      break;
    }
    case 0x40:
      if (n == 2) attributes_ = (attributes_ & 0xFFFF0000u) | le16(p);
      break;
    case 0x41:
      // The three times are stored in the order creation, modification, access.
      if (n == 24) {
        createDate_ = fromFileTime(le64(p));
        modifyDate_ = fromFileTime(le64(p + 8));
        accessDate_ = fromFileTime(le64(p + 16));
      }
      break;
    case 0x42:
      if (n == 16) {
        // These 64-bit sizes replace the 32-bit ones from the fixed part of the header.
        compressedSize_ = le64(p);
        size_ = le64(p + 8);
      }
      break;
    case 0x50:
      if (n == 2) attributes_ = (attributes_ & 0xFFFF) | (uint32_t{le16(p)} << 16);
      break;
    case 0x51:
      if (n == 4) {
        // The group comes first here, whereas the 12-byte Unix extension has the user first.
        groupId_ = le16(p);
        userId_ = le16(p + 2);
      }
      break;
    case 0x54:
      if (n == 4) setUnixTime(le32(p), 2);
      break;
    default:
      break;
  }
}

// After a false result the fields may be partly filled and the stream may stand inside the header,
// so the item has to be dropped.
bool LhaArchiveItem::readHeader(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  const uint64_t start = stream->tell();
  uint8_t h[21];
  // The first byte is read alone because the end mark is a single zero byte, with perhaps nothing
  // behind it.
  if (!readFull(stream, h, 1) || h[0] == 0) return false;
  if (!readFull(stream, h + 1, 20)) return false;
  const uint8_t level = h[20];
  if (!knownMethod(h + 2) || level > 2) return false;
  std::memcpy(methodId_, h + 2, 5);
  methodId_[5] = 0;
  const bool folder = std::memcmp(methodId_, "-lhd-", 5) == 0;
  // 0 stands for data stored without compression and 255 for the rest. The decoder is chosen by
  // methodId_, not by this number.
  method_ = (folder || std::memcmp(methodId_, "-lz4-", 5) == 0 || std::memcmp(methodId_, "-lh0-", 5) == 0) ? 0 : 255;
  compressedSize_ = le32(h + 7);
  size_ = le32(h + 11);
  attributes_ = 0;
  nameBytes_.clear();
  // The same four bytes hold Unix seconds at level 2, but a DOS time followed by a DOS date at
  // levels 0 and 1.
  if (level == 2) setUnixTime(le32(h + 15), 2);
  else modifyDate_ = MxDate(le16(h + 17), le16(h + 15));
  if (level == 0) attributes_ = h[19];

  uint64_t extBytes = 0;
  uint64_t headerEnd = 0;  // level 2: where the header ends and the data begin
  if (level < 2) {
    const uint32_t headerSize = h[0];  // bytes after the first two
    uint8_t n = 0;
    if (!readFull(stream, &n, 1)) return false;
    // Counts the bytes after the first two, without the name: 19 left of h, 1 for the name length
    // and 2 for the CRC make 22. Level 1 adds the OS id and a 2-byte size, giving 25. The check
    // below keeps area from wrapping: a level 0 header of 39 with a 5-byte name leaves 12.
    const uint32_t fixed = level == 0 ? 22u : 25u;
    if (headerSize < fixed + n) return false;
    uint8_t name[256];
    if (!readFull(stream, name, n)) return false;
    nameBytes_ = storedPath(name, n);
    uint8_t crc[2];
    if (!readFull(stream, crc, 2)) return false;
    crc_ = le16(crc);
    uint8_t osId = 0;
    if (level == 1 && !readFull(stream, &osId, 1)) return false;
    // Level 0: the rest of the header; level 1: what lies between the OS id and the size of the
    // first extended header. Twelve bytes there are the Unix extension.
    const uint32_t area = headerSize - fixed - n;
    uint8_t extension[256];
    if (!readFull(stream, extension, area)) return false;
    if (area == 12) applyUnixExtension(level == 0 ? 'U' : osId, extension, area);
  } else {
    // At level 2 the first two bytes are the size of the whole header, counted from start. The
    // least is 26: 21 bytes in h, 3 in rest and 2 for the first size field.
    headerEnd = start + le16(h);
    if (le16(h) < 26) return false;
    uint8_t rest[3];
    if (!readFull(stream, rest, 3)) return false;
    crc_ = le16(rest);
  }
  if (level >= 1) {
    uint8_t sizeField[2];
    if (!readFull(stream, sizeField, 2)) return false;
    std::vector<uint8_t> ext;
    // s covers the type byte, the data and the 2-byte size of the next header; a size of 0 ends
    // the chain. With s = 7, five bytes go to applyExtendedHeader, the type and 4 of data, and the
    // last two become the new s.
    for (uint32_t s = le16(sizeField); s != 0;) {
      if (s < 3) return false;  // too short to hold its type byte
      if (level == 2 && stream->tell() + s > headerEnd) return false;
      ext.resize(s);
      if (!readFull(stream, ext.data(), s)) return false;
      applyExtendedHeader(ext.data(), s - 2);
      extBytes += s;
      s = le16(ext.data() + s - 2);
    }
  }
  // The packed size of level 1 includes the extended headers: 1000 with 40 bytes of them leaves
  // 960 of data. A larger sum would wrap around, so it is refused.
  if (level == 1) {
    if (extBytes > compressedSize_) return false;
    compressedSize_ -= extBytes;
  }
  // A symbolic link is a -lhd- entry named "link|target": listed under its own name as a link
  // (nothing is made of the target).
  const size_t bar = nameBytes_.find('|');
  if (folder && bar != std::string::npos) {
    nameBytes_.resize(bar);
    setFlags(MxItemFlags::File | MxItemFlags::Link, MxItemFlags::File | MxItemFlags::Folder | MxItemFlags::Link);
  } else if (folder) {
    // The folder bit is added because the header's own attributes may lack it.
    setAttributes(attributes_ | kDosFolder);
    if (!nameBytes_.empty() && nameBytes_.back() != '/') nameBytes_ += '/';
  }
  if (!nameBytes_.empty()) {
    const MxString name = decodeStoredName(nameBytes_.data(), static_cast<uint32_t>(nameBytes_.size()));
    setName(name.str());
  }
  uint32_t disk = static_cast<uint32_t>(stream->getDisk());
  if (level == 2) {
    // Goes to the stated end of the header, since bytes may be left between the last extended
    // header and the data.
    stream->seek(static_cast<int64_t>(headerEnd), MxSeek::Begin, MxSeek::CurrentDisk);
    dataOffset_ = headerEnd;
  } else {
    dataOffset_ = stream->tell();
  }
  volume_ = disk;
  return true;
}

MxPtr<LhaArchiveItem> createLhaArchiveItem() {
  auto* item = new (std::nothrow) LhaArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<LhaArchiveItem>(item);
}
