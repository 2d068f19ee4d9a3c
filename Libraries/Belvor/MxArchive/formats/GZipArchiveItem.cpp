/*
 * Translates between a gzip member's header and trailer and the fields of an archive item. Reading
 * and writing both leave dataOffset_ at the first compressed byte. When writing, the header comes
 * first, then the data, then the trailer, which measures the compressed size from dataOffset_ and
 * needs crc_ and size_ to be final. readHeader returns format errors as status values, while null
 * streams and short writes are thrown.
 */
#include "formats/GZipArchiveItem.h"

#include <new>
#include <string>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"

namespace {

// The longest name or comment field read; a longer one is no header this reader accepts.
constexpr uint32_t kMaxTextField = 0x10000;

bool readExactly(MxStream* stream, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(buffer + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

// Bytes up to a NUL (not kept); false when the stream ends first or the field is too long.
bool readZeroTerminated(MxStream* stream, std::string* out) {
  // The bound is inclusive to leave room for the NUL: a field of 65536 bytes and its terminator
  // pass, one byte more fails.
  for (uint32_t i = 0; i <= kMaxTextField; ++i) {
    uint8_t c;
    if (!readExactly(stream, &c, 1)) return false;
    if (c == 0) return true;
    if (out) out->push_back(static_cast<char>(c));
  }
  return false;
}

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

GZipArchiveItem::GZipArchiveItem() { flags_ |= 0x100; }

void* GZipArchiveItem::getInterface(uint32_t id) {
  // Handed out as an MxArchiveItemUpdate pointer, so a caller must cast the void pointer back to
  // that type before narrowing it.
  if (id == MxClsid::GZipArchiveItem) return static_cast<MxArchiveItemUpdate*>(this);
  return BaseArchiveItem::getInterface(id);
}

const char16_t* GZipArchiveItem::getMethodName(MxString& out) {
  out = MxCompressMethod::getName(MX_CM_DEFLATE);
  return out.str();
}

uint16_t GZipArchiveItem::getFlags() {
  uint16_t flags = BaseArchiveItem::getFlags();
  if (flg_ & 0x20) flags |= 0x200;
  if (flg_ & 0x01) flags |= 0x800;
  return flags;
}

// Raising the known bit along with the value keeps copyPlainItemData from replacing the size
// afterwards.
void GZipArchiveItem::setSize(uint64_t size) {
  BaseArchiveItem::setSize(size);
  knownFields_ |= 0x20;
}

uint32_t GZipArchiveItem::readHeader(MxStream* stream, bool useStat) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  uint16_t mask = 0;
  if (useStat) {
    stream->getStat(&stat);
    mask = stat.getUsageMask();
    if (mask & MX_STAT_ATTRIBUTES) setAttributes(stat.getAttributes() & ~0x10u);
    // Provisional: this is the size of the whole stream, and the header and trailer are taken off
    // once the header's length is known.
    if (mask & MX_STAT_SIZE) compressedSize_ = stat.getSize();
    else knownFields_ &= ~0x40000u;
  }
  uint8_t header[10];
  if (!readExactly(stream, header, 10) || header[0] != 0x1F || header[1] != 0x8B) return GZipStatus::BadHeader;
  if (header[2] != 8) return GZipStatus::BadMethod;
  flg_ = header[3];
  xfl_ = header[8];
  os_ = header[9];
  // In gzip a time of zero means that none was stored, so the stream's own date is used if it has
  // one.
  const uint32_t mtime = le32(header + 4);
  if (mtime != 0) setDate(MxDate(static_cast<uint64_t>(mtime)), MX_DATE_MODIFY);
  else if (mask & MX_STAT_MODIFY_DATE) setDate(stat.getModifyDate(), MX_DATE_MODIFY);
  extra_.clear();
  // The optional fields follow each other in a fixed order without an index, so even an unwanted
  // one must be read through, or dataOffset_ would point into the header.
  if (flg_ & 0x04) {
    uint8_t xlen[2];
    if (!readExactly(stream, xlen, 2)) return GZipStatus::BadHeader;
    // Low byte first: 02 01 means 258 bytes. Two bytes keep the field to 65535 at most.
    extra_.resize(xlen[0] | (uint32_t{xlen[1]} << 8));
    if (!extra_.empty() && !readExactly(stream, extra_.data(), static_cast<uint32_t>(extra_.size())))
      return GZipStatus::BadHeader;
  }
  std::string stored;
  if ((flg_ & 0x08) && !readZeroTerminated(stream, &stored)) return GZipStatus::BadHeader;
  // The comment and the header CRC are skipped; neither is kept.
  if ((flg_ & 0x10) && !readZeroTerminated(stream, nullptr)) return GZipStatus::BadHeader;
  if (flg_ & 0x02) {
    uint8_t crc16[2];
    if (!readExactly(stream, crc16, 2)) return GZipStatus::BadHeader;
  }
  MxString name = decodeStoredName(stored.data(), static_cast<uint32_t>(stored.size()));
  if (!name.isEmpty()) {
    // Only the stored file name; a folder part has no meaning for one member.
    MxString last(getFileNamePart(name.str()));
    name = last;
  }
  // A stored name that is only a dot entry names no file, so the archive's name is used:
  // "logs.tgz" gives "logs.tar".
  if (name.isEmpty() || name == u"." || name == u"..")
    name = memberNameFor((mask & MX_STAT_NAME) ? stat.getName().str() : nullptr, {u"gz", u"gzip"}, {u"tgz"}, true);
  setName(name.str());

  dataOffset_ = stream->tell();
  volume_ = static_cast<uint32_t>(stream->getDisk());
  // Size and CRC count as unknown until a trailer is accepted, so values from an earlier read are
  // not taken for this member's.
  knownFields_ &= ~0x10020u;
  // A stream of 1000 bytes with data from offset 20 leaves 1000 - 20 - 8 = 972. The comparison
  // comes first because the unsigned subtraction would wrap on a shorter stream.
  if (mask & MX_STAT_SIZE)
    compressedSize_ = stat.getSize() > dataOffset_ + 8 ? stat.getSize() - dataOffset_ - 8 : 0;
  if (useStat && compressedSize_ != 0 && (stream->getStat(nullptr) & MxStreamCaps::RelativeSeek)) {
    uint8_t trailer[8];
    stream->seek(-8, MxSeek::End, MxSeek::CurrentDisk);
    if (readExactly(stream, trailer, 8)) {
      const uint32_t isize = le32(trailer + 4);
      // Deflate adds very little to data it cannot shrink, so a compressed size over 102% of the
      // stated size casts doubt on the trailer. 1000 against 900 fails (100000 > 91800), 1000
      // against 990 passes. Up to 10 bytes the fixed overhead weighs too much for the test.
      const bool implausible = compressedSize_ > 10 && compressedSize_ >= isize &&
                               compressedSize_ * 100 > uint64_t{isize} * 102;
      if (!implausible) {
        size_ = isize;
        crc_ = le32(trailer);
        knownFields_ |= 0x10020;
      }
    }
    // Puts the stream back where decoding starts, whether or not the trailer was accepted.
    stream->seek(static_cast<int64_t>(dataOffset_), MxSeek::Begin, MxSeek::CurrentDisk);
  }
  return 0;
}

void GZipArchiveItem::writeHeader(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  const std::string name = encodeStoredName(textOf(name_));
  // The four time bytes stay zero until the date is put in below. Extra field, comment and header
  // CRC are not written, so their flag bits must not be carried over.
  uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, xfl_, os_};
  // FNAME only with a name to write; FTEXT as the item says.
  header[3] = static_cast<uint8_t>((flg_ & 0x01) | (name.empty() ? 0 : 0x08));
  MxDate date;
  getDate(date, MX_DATE_MODIFY);
  put32(header + 4, static_cast<uint32_t>(date.getStdTime64()));
  if (stream->write(header, 10) != 10) MX_THROW(MxStatus::ShortWrite);
  if (!name.empty()) {
    // The count includes the terminating NUL, which ends the field in the file.
    const uint32_t n = static_cast<uint32_t>(name.size()) + 1;
    if (stream->write(name.c_str(), n) != n) MX_THROW(MxStatus::ShortWrite);
  }
  flg_ = header[3];
  dataOffset_ = stream->tell();
}

uint32_t GZipArchiveItem::writeTrailer(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  const uint64_t position = stream->tell();
  // Measured before the trailer goes out, so its 8 bytes are not counted.
  if (position >= dataOffset_) compressedSize_ = position - dataOffset_;
  uint8_t trailer[8];
  put32(trailer, crc_);
  // The field holds the size modulo 2^32: 5368709120 bytes are stored as 1073741824.
  put32(trailer + 4, static_cast<uint32_t>(size_));
  if (stream->write(trailer, 8) != 8) MX_THROW(MxStatus::ShortWrite);
  return 8;
}

MxPtr<GZipArchiveItem> createGZipArchiveItem() {
  auto* item = new (std::nothrow) GZipArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<GZipArchiveItem>(item);
}
