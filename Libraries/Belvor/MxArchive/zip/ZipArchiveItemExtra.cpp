// ZipArchiveItem: what its extra fields mean. Interpreting a header that was just read, the
// file times (NTFS and Unix), the Unix information with the Info-ZIP conversion, the stat of
// the item both ways, and the item options.
#include <cstring>
#include <vector>

#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "core/Crc32.h"
#include "core/MxThrow.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipBytes.h"
#include "zip/ZipCentralHeader.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipStatus.h"

namespace {

// Turns the raw extra block into item values and item values back into extra fields. After a
// header is read, interpretHeader moves the Zip64 and Unicode values into the item and drops those
// fields from the block. Times and Unix data stay in the block and are parsed when getStat asks,
// the NTFS field first and the Unix information second. setStat stores times as an NTFS field.
// getUnixInfo can also write: it replaces Info-ZIP fields by another form, so reading a stat may
// change the extra block.
constexpr uint16_t kUtf8Flag = 0x0800;

uint64_t fileTime(const MxDate& date) {
  const FILETIME ft = date.getFileTime();
  return uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
}

MxDate fromFileTime(uint64_t value) {
  return MxDate(FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)});
}

// A UTF-8 text of a Unicode field; false when it does not decode.
bool decodeUtf8(const uint8_t* text, uint32_t length, MxString& out) {
  out.empty();
  try {
    out.append(reinterpret_cast<const char*>(text), length, MxCodePage::Utf8);
  } catch (const MxException&) {
    // A failed append may leave part of the text behind, so the output is emptied before reporting
    // failure.
    out.empty();
    return false;
  }
  return true;
}

}  // namespace

// A trailing slash is cut off and makes the item a folder only if it has no data: "docs/" with
// size 0 and CRC 0 becomes "docs" with flag 0x10 set and 0x80 cleared. With a nonzero size or CRC
// the slash still goes but the flags stay. Size and CRC must therefore be set before this is
// called.
void ZipArchiveItem::setHeaderName(const MxString& decoded) {
  if (!decoded.endsWith(u'/')) {
    setName(decoded.str());
    return;
  }
  MxString name = decoded;
  {
    name.truncate(name.length() - 1);
    if (getSize() == 0 && crc_ == 0) setFlags(0x0010, 0x0090);
  }
  setName(name.str());
}

// Walks the extra block and restarts from its beginning whenever a field was consumed, until a
// walk meets no Zip64 or Unicode field. The header's plain values must already be in the item,
// since the fields only replace some of them. The raw name and comment are decoded with the code
// page only where no Unicode field took their place.
void ZipArchiveItem::interpretHeader(const uint8_t* name, uint32_t nameLength,
                                     const uint8_t* comment, uint32_t commentLength,
                                     uint32_t codePage, uint32_t zip64Escapes) {
  bool nameReplaced = false;
  bool commentReplaced = false;
  bool restart = true;
  while (restart) {
    restart = false;
    const uint8_t* p = getExtraData();
    uint32_t remaining = extraLength_;
    uint16_t id;
    uint32_t n;
    while (const uint8_t* data = ::nextExtraField(p, &id, &n, &remaining, ExtraFieldWidth::Header)) {
      if (id == ZipExtraId::Zip64 && n >= 4) {
        // The values start as the header's own, and only members reported as taken are stored
        // back, so a field holding just the size leaves offset and volume alone.
        Zip64Values values{getSize(), getCompressedSize(), BaseArchiveItem::getDataOffset(0),
                           BaseArchiveItem::getVolume(0)};
        const uint32_t taken = readZip64Field(data, n, zip64Escapes, values);
        if (taken & Zip64Member::Size) setSize(values.size);
        if (taken & Zip64Member::CompressedSize) setCompressedSize(values.compressedSize);
        if (taken & (Zip64Member::Offset | Zip64Member::Disk))
          BaseArchiveItem::setDataOffset(values.offset, values.disk, 0);
      } else if (id == ZipExtraId::UnicodePath || id == ZipExtraId::UnicodeComment) {
        const bool isPath = id == ZipExtraId::UnicodePath;
        const uint8_t* raw = isPath ? name : comment;
        const uint32_t rawLength = isPath ? nameLength : commentLength;
        zipextra::UnicodeText text;
        MxString decoded;
        // The field carries the CRC of the raw header text it belongs to. If a tool renamed the
        // entry without updating the field, the CRC no longer matches and the header's name is
        // used instead.
        if (zipextra::parseUnicodeText(data, n, text) &&
            text.crc == crc32Buffer(0, raw, rawLength) &&
            decodeUtf8(text.text, text.textLength, decoded)) {
          if (isPath) {
            setHeaderName(decoded);
            nameReplaced = true;
          } else {
            comment_ = decoded;
            commentReplaced = true;
          }
          generalFlags_ |= kUtf8Flag;
        }
      }
      if (id == ZipExtraId::Zip64 || id == ZipExtraId::UnicodePath ||
          id == ZipExtraId::UnicodeComment) {
        // The field goes whether it was used or rejected. Removal changes the block under the
        // walk, so the position and the remaining count are stale and the walk has to start again.
        extraLength_ = ::removeExtraField(static_cast<uint8_t*>(extra_.base()), id, extraLength_,
                                          ExtraFieldWidth::Header);
        restart = true;
        break;
      }
      remaining -= n;
      p = data + n;
    }
  }
  // This runs after the loop so that the folder test in setHeaderName sees the final Zip64 size. A
  // decoding error is not caught here, unlike for the comment, and ends the reading of the header.
  if (!nameReplaced) {
    MxString decoded;
    if (nameLength) decoded.append(reinterpret_cast<const char*>(name), nameLength, codePage);
    setHeaderName(decoded);
  }
  if (!commentReplaced) {
    comment_.empty();
    if (commentLength) {
      try {
        comment_.append(reinterpret_cast<const char*>(comment), commentLength, codePage);
      } catch (const MxException& e) {
        // A comment that cannot be mapped is dropped rather than making the whole entry
        // unreadable; other errors still go to the caller.
        if (e.getStatus() != MxStatus::NoMapping) throw;
        comment_.empty();
      }
    }
  }
  updateItemFlags();
  // The link flag comes last because the link kind depends on the extra block, which is settled
  // only now.
  BaseArchiveItem::setFlags(getLinkKind() ? ZipItemFlags::Link : 0, ZipItemFlags::Link);
}

// --- Times -----------------------------------------------------------------------------

bool ZipArchiveItem::readFileTimes(MxStat& stat, uint16_t wanted) {
  uint32_t length = 0;
  const uint8_t* data = findField(ZipExtraId::NtfsTimes, &length);
  zipextra::NtfsTimes times;
  // Success means that the field parsed, even if none of its times was wanted; getStat then does
  // not look at the Unix fields.
  if (!data || !zipextra::parseNtfsTimes(data, length, times)) return false;
  if (wanted & MX_STAT_MODIFY_DATE) stat.setModifyDate(fromFileTime(times.modify));
  if (wanted & MX_STAT_ACCESS_DATE) stat.setAccessDate(fromFileTime(times.access));
  if (wanted & MX_STAT_CREATE_DATE) stat.setCreateDate(fromFileTime(times.create));
  return true;
}

void ZipArchiveItem::writeNtfsTimes(const MxStat& stat) {
  const uint16_t mask = stat.getUsageMask();
  if (!(mask & (MX_STAT_MODIFY_DATE | MX_STAT_ACCESS_DATE | MX_STAT_CREATE_DATE))) return;
  zipextra::NtfsTimes times;
  if (mask & MX_STAT_MODIFY_DATE) times.modify = fileTime(stat.getModifyDate());
  if (mask & MX_STAT_ACCESS_DATE) times.access = fileTime(stat.getAccessDate());
  if (mask & MX_STAT_CREATE_DATE) times.create = fileTime(stat.getCreateDate());
  uint32_t oldLength = 0;
  const uint8_t* old = findField(ZipExtraId::NtfsTimes, &oldLength);
  const zipextra::Bytes field = zipextra::buildNtfsTimes(old, oldLength, times);
  uint32_t length = 0;
  // The length is still 0 when the arguments are formed and is filled by the inner call. Because
  // replaceBlock takes it by reference it sees the new value whatever the order of evaluation; by
  // value it could receive 0.
  replaceBlock(::replaceExtraField(extra_, extraLength_, ZipExtraId::NtfsTimes,
                                   static_cast<uint32_t>(field.size()), field.data(), &length,
                                   ExtraFieldWidth::Header),
               length);
}

void ZipArchiveItem::writeUnixField(const MxStat& stat) {
  const uint16_t mask = stat.getUsageMask();
  constexpr uint16_t kUsed = MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE | MX_STAT_GROUP_ID |
                             MX_STAT_USER_ID | MX_STAT_DEVICE | MX_STAT_LINK_NAME;
  if (!(mask & kUsed)) return;
  MxDate own;
  BaseArchiveItem::getDate(own, MX_DATE_MODIFY);
  auto seconds = [&](uint16_t bit, const MxDate& date) {
    // The field has fixed places for both times, so a time that is missing or empty in the stat is
    // filled with the item's own modification date.
    const MxDate& chosen = (mask & bit) && !date.isEmpty() ? date : own;
    return static_cast<uint32_t>(chosen.getStdTime64());
  };
  const uint32_t access = seconds(MX_STAT_ACCESS_DATE, stat.getAccessDate());
  const uint32_t modify = seconds(MX_STAT_MODIFY_DATE, stat.getModifyDate());
  const uint16_t uid = mask & MX_STAT_USER_ID ? stat.getUserID() : 0;
  const uint16_t gid = mask & MX_STAT_GROUP_ID ? stat.getGroupID() : 0;
  std::vector<uint8_t> variable;
  // The variable part holds either a link target or device numbers, never both; a link name wins.
  if ((mask & MX_STAT_LINK_NAME) && !stat.getLinkName().isEmpty()) {
    MxBuffer bytes;
    uint32_t n = 0;
    mxUnicode2Code(bytes, stat.getLinkName().str(), MxNpos, &n, MxCodePage::Ansi);
    const auto* b = static_cast<const uint8_t*>(bytes.base());
    variable.assign(b, b + n);
  } else if (mask & MX_STAT_ATTRIBUTES) {
    // The upper half of the attributes is the Unix mode, and its top four bits are the file type.
    // Attributes 0x61B00000 give mode 0x61B0 and type 0x6000, a block device; 0x2000 is a
    // character device. These store the major and then the minor number, 4 bytes each.
    const uint32_t type = (stat.getAttributes() >> 16) & 0xF000;
    if (type == 0x6000 || type == 0x2000) {
      uint8_t device[8];
      zipbytes::put32(zipbytes::put32(device, stat.getMajorDevice()), stat.getMinorDevice());
      variable.assign(device, device + 8);
    }
  }
  const zipextra::Bytes field = zipextra::buildUnix(access, modify, uid, gid, variable.data(),
                                                    static_cast<uint32_t>(variable.size()));
  uint32_t length = 0;
  replaceBlock(::replaceExtraField(extra_, extraLength_, ZipExtraId::Unix,
                                   static_cast<uint32_t>(field.size()), field.data(), &length,
                                   ExtraFieldWidth::Header),
               length);
}

// Uses the 0x000D field if it parses and otherwise converts the Info-ZIP fields, after which later
// calls can find the converted form. The mask does not limit everything that is set: device
// numbers, and on the Info-ZIP path times and ids, are stored whenever present, so the caller has
// to trim the result. False means that no usable field was found.
bool ZipArchiveItem::getUnixInfo(uint16_t mask, MxStat& stat) {
  uint32_t length = 0;
  const uint8_t* data = findField(ZipExtraId::Unix, &length);
  zipextra::UnixField unix;
  if (data && zipextra::parseUnix(data, length, unix)) {
    if (mask & MX_STAT_ACCESS_DATE) stat.setAccessDate(MxDate(uint64_t{unix.access}));
    if (mask & MX_STAT_MODIFY_DATE) stat.setModifyDate(MxDate(uint64_t{unix.modify}));
    if (mask & MX_STAT_USER_ID) stat.setUserID(unix.uid);
    if (mask & MX_STAT_GROUP_ID) stat.setGroupID(unix.gid);
    const uint32_t attributes = BaseArchiveItem::getAttributes();
    const uint32_t type = (attributes >> 16) & 0xF000;
    // Eight bytes alone do not prove device numbers, since the link target "/usr/lib" is also
    // eight bytes long; the file type from the attributes decides.
    if (unix.variableLength == 8 && (type == 0x6000 || type == 0x2000)) {
      stat.setDevice(zipbytes::get32(unix.variable), zipbytes::get32(unix.variable + 4));
    } else if (unix.variableLength && (mask & MX_STAT_LINK_NAME)) {
      MxString target;
      try {
        target.append(reinterpret_cast<const char*>(unix.variable), unix.variableLength,
                      MxCodePage::Ansi);
      } catch (const MxException&) {
        target.empty();
      }
      stat.setLinkName(target.str());
    }
    // The field stores no link count, so one is derived: 0 without a variable part, 2 when there
    // is a Unix mode and attribute bit 0x800 is set, otherwise 1.
    if (mask & MX_STAT_LINK_COUNT) {
      uint16_t count = 1;
      if (unix.variableLength == 0) count = 0;
      else if ((attributes >> 16) && (attributes & 0x800)) count = 2;
      stat.setLinkCount(count);
    }
    return true;
  }
  if (!findField(ZipExtraId::ExtendedTime, nullptr) && !findField(ZipExtraId::InfoZipUnixOld, nullptr) &&
      !findField(ZipExtraId::InfoZipUnix, nullptr))
    return false;

  // The Info-ZIP fields of the central header are shortened forms; the local header has them
  // whole. Without a reader to fetch it the central forms are used.
  std::vector<uint8_t> local(getExtraData(), getExtraData() + extraLength_);
  const auto localLength = static_cast<uint32_t>(local.size());
  if (mask & MX_STAT_LINK_COUNT) stat.setLinkCount(1);
  bool created = false;
  zipextra::ExtendedTime ext;
  if (const uint8_t* t = findExtraField(ZipExtraId::ExtendedTime, &length, local.data(), localLength,
                                        ExtraFieldWidth::Header);
      t && zipextra::parseExtendedTime(t, length, ext)) {
    if (ext.present & 1) stat.setModifyDate(MxDate(uint64_t{ext.modify}));
    if (ext.present & 2) stat.setAccessDate(MxDate(uint64_t{ext.access}));
    if (ext.present & 4) {
      stat.setCreateDate(MxDate(uint64_t{ext.create}));
      created = true;
    }
  }
  uint16_t uid = 0, gid = 0;
  bool ids = false;
  for (uint16_t id : {ZipExtraId::InfoZipUnixOld, ZipExtraId::InfoZipUnix}) {
    const uint8_t* f = findExtraField(id, &length, local.data(), localLength, ExtraFieldWidth::Header);
    // The old field is tried first and the first one that parses wins; the newer one serves only
    // if the old is absent or malformed.
    if (f && !ids && zipextra::parseInfoZipIds(f, length, uid, gid)) ids = true;
  }
  if (ids) {
    stat.setUserID(uid);
    stat.setGroupID(gid);
  }

  // Replace the Info-ZIP fields by the toolkit's own form without marking the item changed.
  const uint16_t flags = BaseArchiveItem::getFlags();
  for (uint16_t id : {ZipExtraId::ExtendedTime, ZipExtraId::InfoZipUnixOld, ZipExtraId::InfoZipUnix})
    extraLength_ = ::removeExtraField(static_cast<uint8_t*>(extra_.base()), id, extraLength_,
                                      ExtraFieldWidth::Header);
  // Works on a copy, so that taking the creation date out of the mask below does not take it from
  // the caller's stat.
  MxStat converted = stat;
  // Only one field is written. The Unix field holds ids but no creation time, the NTFS field the
  // reverse. A creation time with uid 1000 therefore goes to the Unix form, and with both ids 0 to
  // the NTFS form.
  if (created && (uid || gid)) {
    converted.setUsageMask(0, MX_STAT_CREATE_DATE);
    writeUnixField(converted);
  } else if (created) {
    writeNtfsTimes(converted);
  } else {
    writeUnixField(converted);
  }
  // Mask 0xFFFF restores all sixteen flags, which undoes whatever the field writers set.
  BaseArchiveItem::setFlags(flags, 0xFFFF);
  return true;
}

// --- Stat ------------------------------------------------------------------------------

void ZipArchiveItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  // The usage mask is the request on entry and the result on return, so it must be saved before it
  // is reset to the name alone.
  const uint16_t wanted = stat.getUsageMask();
  stat.setUsageMask(MX_STAT_NAME);
  if (options & 1) {
    MxString path;
    getPath(path, stopAt, true);
    stat.setName(path.str());
  } else {
    stat.setName(getName());
  }
  if (wanted & MX_STAT_ATTRIBUTES) stat.setAttributes(getAttributes());
  if (wanted & MX_STAT_SIZE) stat.setSize(getSize());
  if (wanted & MX_STAT_COMMENT) stat.setComment(comment_.str());

  MxDate header;
  BaseArchiveItem::getDate(header, MX_DATE_MODIFY);
  bool fromExtra = false;
  if (!(options & 4)) {
    fromExtra = readFileTimes(stat, wanted);
    if (!fromExtra) {
      MxStat unixStat;
      // Starting from an empty mask makes the mask show afterwards just what getUnixInfo supplied.
      // It is then cut down to the wanted members, without the name, so that the copy cannot
      // overwrite the name set above.
      unixStat.setUsageMask(0);
      if (getUnixInfo(wanted, unixStat)) {
        fromExtra = true;
        unixStat.setUsageMask(unixStat.getUsageMask() & wanted & ~MX_STAT_NAME);
        stat.copy(unixStat);
      }
    }
  }
  if (!fromExtra && (wanted & MX_STAT_MODIFY_DATE) && !header.isEmpty()) stat.setModifyDate(header);

  // Option 2 moves the exact times onto the header's clock, which in ZIP is local time without a
  // zone. With 14:00 in the extra field and 12:00 in the header the shift is two hours, so
  // modification becomes 12:00 and an access time of 15:30 becomes 13:30. The shift is taken once,
  // before the modification date changes, and applied to all three.
  if ((options & 2) && fromExtra && (stat.getUsageMask() & MX_STAT_MODIFY_DATE) && !header.isEmpty()) {
    const MxDateSpan shift = stat.getModifyDate() - header;
    if (shift.getTotalHours() != 0) {
      stat.setModifyDate(stat.getModifyDate() - shift);
      if (stat.getUsageMask() & MX_STAT_CREATE_DATE) stat.setCreateDate(stat.getCreateDate() - shift);
      if (stat.getUsageMask() & MX_STAT_ACCESS_DATE) stat.setAccessDate(stat.getAccessDate() - shift);
    }
  }
}

void ZipArchiveItem::setStat(const MxStat& stat, uint32_t options) {
  BaseArchiveItem::setStat(stat, options);
  MxDate date;
  BaseArchiveItem::getDate(date, MX_DATE_MODIFY);
  // An item without a date gets the current time, so that the header has a modification time to
  // store.
  if (date.isEmpty()) BaseArchiveItem::setDate(MxDate::currentTime(), MX_DATE_MODIFY);
  // Option 4 leaves the extra block alone, just as it makes getStat ignore the block's times.
  if (!(options & 4)) writeNtfsTimes(stat);
  BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
}

void ZipArchiveItem::applyCompressMethod(uint32_t method, uint16_t level) {
  setMethod(method);
  // The old level is cleared first: going from level 1 (0x6) to level 2 must give 0x4, not 0x6.
  // For other methods the bits stay clear, as their meaning depends on the method.
  generalFlags_ &= ~0x6;
  if (method == 8 || method == 9 || method == 12) {
    if (level == 1) generalFlags_ |= 0x6;
    else if (level == 2) generalFlags_ |= 0x4;
    else if (level == 9) generalFlags_ |= 0x2;
  }
}

void ZipArchiveItem::applyOptions(MxItemOptions* options) {
  if (!options) MX_THROW(MxStatus::InvalidArgument);
  // A folder has no data to compress or encrypt, so it is stored with its encryption bits and text
  // bit cleared, whatever the options say.
  if (flags_ & MxItemFlags::Folder) {
    generalFlags_ &= ~0x41;
    internalAttributes_ &= ~0x1;
    setMethod(0);
    updateItemFlags();
    return;
  }
  // An item copied from another archive keeps its method and encryption unless the
  // options' copy mode asks for them.
  const uint16_t copyMode = options->getItemFlags() & 0xF800;
  const bool copied = flags_ & ZipItemFlags::Copied;
  // Bit 0x2000 of the copy mode allows a new method and bit 0x1000 new encryption, each on its
  // own. With copy mode 0x1000 a copied item keeps its method but can take the encryption.
  if (!copied || (copyMode & 0x2000)) {
    uint16_t level = 0;
    const uint32_t method = options->getCompressMethod(&level, nullptr);
    applyCompressMethod(method, level);
  }
  if (!copied || (copyMode & 0x1000)) {
    const uint16_t algorithm = options->getEncryption(nullptr, nullptr);
    // Algorithm 1 sets only the encryption bit, while other nonzero ones also set 0x40, the pair
    // isStrongEncrypted tests for. Algorithm 0 changes nothing, so bits already set remain.
    if (algorithm == 1) generalFlags_ |= 0x01;
    else if (algorithm != 0) generalFlags_ |= 0x41;
    if (algorithm != 0) BaseArchiveItem::setFlags(ZipItemFlags::Encrypted, ZipItemFlags::Encrypted);
  }
}
