// ZipArchiveItem: its local and central header records, written and read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "MxArchive/MxStatus.h"
#include "core/CodePages.h"
#include "core/MxThrow.h"
#include "core/TextSample.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipBytes.h"
#include "zip/ZipCentralHeader.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipLocalHeader.h"
#include "zip/ZipStatus.h"

using namespace zipbytes;

namespace {

// Writes and reads the item's local and central ZIP records. Writing goes in two steps: a prepare
// method fixes the encoded texts and every length in a plan, then a write method fills exactly
// that many bytes from the plan and the item, so the item must not change in between. The local
// record goes first, because writing it stores the stream position that the central record later
// gives as its offset. Reading decodes the fixed part, loads the variable part in one block,
// stores the extra fields and hands names, code page and Zip64 escapes to interpretHeader.
constexpr uint16_t kUtf8Flag = 0x0800;
// The value a 32-bit field takes when its real value stands in the Zip64 field. Tests use >=
// because a real value of exactly 0xFFFFFFFF would read back as the escape.
constexpr uint64_t kEscape32 = 0xFFFFFFFF;

// Reads count bytes or raises the status.
void readExactly(MxStream* stream, void* buffer, uint32_t count, uint32_t status) {
  // A stream may return fewer bytes than asked for, so the loop goes on until count is reached. A
  // read of 0 bytes means the data ended early and raises the status; a count of 0 returns without
  // touching the stream.
  uint32_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const uint32_t n = stream->read(p + done, count - done);
    if (n == 0) MX_THROW(status);
    done += n;
  }
}

// Converts a header text into the code page; a 16-bit length field must hold it.
uint16_t encodeText(MxBuffer& out, const char16_t* text, uint32_t codePage) {
  uint32_t length = 0;
  mxUnicode2Code(out, text, MxNpos, &length, codePage);
  // Checked before the cast: a length of 65535 passes, while 65536 would be cut to 0 and leave the
  // header at odds with its text.
  if (length > 0xFFFF) MX_THROW(MxStatus::InvalidArgument);
  return static_cast<uint16_t>(length);
}

// Whether a header text converts into the code page; UTF-8 holds every text.
bool fitsCodePage(const char16_t* text, uint32_t codePage) {
  if (codePage == MxCodePage::Utf8 || !text || !*text) return true;
  std::string converted;
  // Only the return code matters, 0 being success; the converted text is thrown away and
  // encodeText converts again later.
  return mxWideToCodePage(text, codePage, converted) == 0;
}

// Well-formed UTF-8 that holds at least one character beyond ASCII: a whole text, which
// neither begins nor ends inside a character.
bool isUtf8BeyondAscii(const uint8_t* text, uint32_t length) {
  const auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  // The length test comes first, so a null text of length 0 is never dereferenced.
  if (length == 0 || continuation(text[0]) || !isUtf8Sample(text, length)) return false;
  // Steps back to the lead byte of the last character and checks that all its bytes are there. C3
  // A9 passes: the lead C3 needs 2 bytes and 2 remain. 41 C3 fails: the lead C3 needs 2 and only 1
  // remains.
  uint32_t lead = length - 1;
  while (lead > 0 && continuation(text[lead])) --lead;
  const uint8_t b = text[lead];
  const uint32_t needed = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return length - lead == needed &&
         std::any_of(text, text + length, [](uint8_t c) { return c >= 0x80; });
}

// The code page of a header's texts without bit 11. Unix hosts write names in the maker's
// own character set, which is UTF-8 today, and do not mark them (zip on Linux sets neither
// bit 11 nor a Unicode path field): texts of a Unix host that are well-formed UTF-8 beyond
// ASCII are read as UTF-8. Anything else, and every text of a DOS or Windows host, stays in
// the given code page; a byte sequence of the DOS code page is hardly ever well-formed UTF-8.
uint32_t unmarkedCodePage(bool unixHost, const uint8_t* name, uint32_t nameLength,
                          const uint8_t* comment, uint32_t commentLength, uint32_t codePage) {
  if (!unixHost) return codePage;
  const bool nameUtf8 = isUtf8BeyondAscii(name, nameLength);
  const bool commentUtf8 = isUtf8BeyondAscii(comment, commentLength);
  const auto ascii = [](const uint8_t* text, uint32_t length) {
    return std::all_of(text, text + length, [](uint8_t b) { return b < 0x80; });
  };
  // Name and comment share one code page, so UTF-8 is chosen only if neither contradicts it and at
  // least one proves it. A UTF-8 name with an ASCII comment gives UTF-8; with a comment that is
  // neither, both stay in the given page. An empty or absent text counts as ASCII.
  if ((nameUtf8 || ascii(name, nameLength)) && (commentUtf8 || ascii(comment, commentLength)) &&
      (nameUtf8 || commentUtf8))
    return MxCodePage::Utf8;
  return codePage;
}

// Digits are taken from the low end and inserted at the front: 0x1A3 yields 3, a, 1 and comes out
// as "1a3". The loop body runs before the test, so 0 gives "0" and not an empty name.
std::u16string lowerHex(uint64_t value) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value);
  return out;
}

}  // namespace

// Raises the version step by step to the highest one a used feature asks for, starting at 10 or
// the given minimum. Versions are stored times ten, so 45 means 4.5. It reads the method, flags
// and sizes as they stand now, so it has to run after they are settled and before a header is
// written.
void ZipArchiveItem::computeVersionNeeded(uint16_t minimum) {
  uint16_t v = std::max<uint16_t>(10, minimum);
  auto atLeast = [&v](uint16_t n) { v = std::max(v, n); };
  // A volume label on a DOS host. The host byte must be tested here, since the last statement of
  // this method overwrites versionMadeBy_.
  if ((versionMadeBy_ >> 8) == 0 && (BaseArchiveItem::getAttributes() & 0x08)) atLeast(11);
  // A folder has no data, so method and encryption are reset before the tests below look at them.
  if (BaseArchiveItem::getFlags() & 0x0010) {
    setMethod(0);
    setEncryption(0, 0, 0);
    atLeast(20);
  }
  switch (method_) {
    case 0: atLeast(10); break;
    case 8: atLeast(20); break;
    case 9: atLeast(21); break;
    case 10: atLeast(25); break;
    case 11: atLeast(50); break;
    case 12: atLeast(46); break;
    case 14:
    case 98: atLeast(63); break;
    default: break;
  }
  // Strong encryption needs bits 0 and 6 together, so the pair is tested before bit 0 alone, which
  // marks plain encryption.
  if ((generalFlags_ & 0x41) == 0x41) atLeast(50);
  else if (generalFlags_ & 0x01) atLeast(20);
  if (generalFlags_ & 0x20) atLeast(27);
  if (getSize() >= kEscape32 || getCompressedSize() >= kEscape32) atLeast(45);
  versionNeeded_ = v;
  // Attributes that carry a Unix file type in their high half (a symbolic link, or an item
  // copied from a Unix archive) are Unix attributes, and only a Unix host byte tells the
  // tools so: without it a link comes out as a file holding the target text.
  versionMadeBy_ = (BaseArchiveItem::getAttributes() >> 28) != 0 ? 0x0340 : 0x0040;
}

// Both header writers take the item's path from here, so the local and central names start from
// the same text.
MxString ZipArchiveItem::pathForHeader() {
  MxString path;
  getPath(path, nullptr, true);
  return path;
}

// Settles everything that determines the record's size and returns that size, without touching a
// stream. It does change the item: a missing date becomes the current time, and bit 11 is set or
// cleared to match the code page chosen.
uint32_t ZipArchiveItem::prepareLocalHeader(LocalHeaderPlan& plan, uint16_t parts,
                                            uint32_t margin, uint32_t writeFlags,
                                            uint32_t codePage) {
  MxDate date;
  BaseArchiveItem::getDate(date, MX_DATE_MODIFY);
  if (date.isEmpty()) BaseArchiveItem::setDate(MxDate::currentTime(), MX_DATE_MODIFY);
  const MxString path = pathForHeader();
  // A set bit 11 wins over the code page passed in. The comment is tested along with the name
  // although a local header has none, because bit 11 speaks for both texts and the central header
  // has to agree.
  if (generalFlags_ & kUtf8Flag) codePage = MxCodePage::Utf8;
  else if (codePage == MxCodePage::Utf8) generalFlags_ |= kUtf8Flag;
  else if (!fitsCodePage(path.str(), codePage) || !fitsCodePage(comment_.str(), codePage)) {
    // A name or comment the code page cannot hold is stored in UTF-8 under bit 11, never
    // dropped or replaced.
    generalFlags_ |= kUtf8Flag;
    codePage = MxCodePage::Utf8;
  } else {
    generalFlags_ &= ~kUtf8Flag;
  }

  const bool masked = writeFlags & ZipWriteFlags::Masked;
  // A masked header hides the path behind the hex digits of the item's central header offset:
  // offset 0x1A3 gives the name "1a3".
  const MxString name = masked ? MxString(lowerHex(centralOffset_).c_str()) : path;
  plan.nameLength = encodeText(plan.name, name.str(), codePage);
  // 20 bytes are 4 of field header plus two 8-byte sizes; a masked header needs only the
  // compressed size, hence 12. The margin leaves room for growth: a size of 0xFFFFFFF0 gets no
  // field with margin 0, but gets one with margin 15, where the sum reaches the escape value.
  if (writeFlags & ZipWriteFlags::AlwaysZip64) plan.zip64Length = 20;
  else if (getSize() + margin >= kEscape32) plan.zip64Length = masked ? 12 : 20;
  else plan.zip64Length = 0;
  // The item's extra block is included only if bits 0 and 1 of parts are both set: 3 includes it,
  // while 5 leaves it out, which writeLocalHeaderWithExtra relies on.
  plan.extraLength = (parts & 3) == 3 ? static_cast<uint16_t>(extraLength_) : 0;
  // unzip reads a name of a DOS host in its own character set when the header holds an NTFS
  // times field: a name beyond ASCII read one way from the central header, where the field
  // always is, and another from a local header without it is "mismatching". The local header
  // of such a name carries the field too.
  plan.timesLength = 0;
  plan.times.release();
  uint32_t timesLength = 0;
  const uint8_t* times = findField(ZipExtraId::NtfsTimes, &timesLength);
  const auto* nameBytes = static_cast<const uint8_t*>(plan.name.base());
  // Needed only when the item's whole extra block is left out, as that block would already contain
  // the field.
  if (plan.extraLength == 0 && times &&
      std::any_of(nameBytes, nameBytes + plan.nameLength, [](uint8_t b) { return b >= 0x80; })) {
    // findField points at the field's data; the 4 bytes before it are the id and length, which
    // must be copied as well.
    plan.timesLength = static_cast<uint16_t>(timesLength + 4);
    plan.times.assign(times - 4, plan.timesLength);
  }
  // The three lengths are added in 32 bits, so a sum too large for the header's 16-bit length
  // field is caught here instead of wrapping.
  if (uint32_t{plan.zip64Length} + plan.extraLength + plan.timesLength > 0xFFFF)
    MX_THROW(ZipStatus::ExtraBlockTooLarge);
  plan.parts = parts;
  plan.writeFlags = writeFlags;
  plan.total = ZipLocalHeader::kSize + plan.nameLength + plan.zip64Length + plan.extraLength + plan.timesLength;
  return plan.total;
}

namespace {

// The local header's fixed part and Zip64 field for the item as planned.
struct LocalImage {
  ZipLocalHeader header;
  uint32_t members = 0;
  Zip64Values values;
};

}  // namespace

// Builds the whole record in memory and hands it to the stream in one write. The plan must come
// from prepareLocalHeader for this same item.
uint32_t ZipArchiveItem::writeLocalHeaderRecord(MxStream* stream, LocalHeaderPlan& plan) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  // Has to happen before the write, while the stream still stands at the record's first byte; the
  // central header and skipLocalHeader use this position.
  BaseArchiveItem::setDataOffset(stream->tell(), static_cast<uint32_t>(stream->getDisk()), 0);
  const bool masked = plan.writeFlags & ZipWriteFlags::Masked;
  const bool zip64 = plan.zip64Length != 0;

  ZipLocalHeader h;
  h.versionNeeded = versionNeeded_;
  // Bit 13 marks the masked values. It goes only into this header's copy, so generalFlags_ and the
  // central header stay as they were.
  h.flags = masked ? generalFlags_ | 0x2000 : generalFlags_;
  h.method = static_cast<uint16_t>(method_);
  h.dosDateTime = masked ? 0 : getDosDateTime();
  h.crc = masked ? 0 : crc_;
  // With a Zip64 field planned, the compressed size is escaped even if it is small, because the
  // field is then where a reader finds it.
  h.compressedSize = zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(getCompressedSize());
  h.size = masked ? 0 : zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(getSize());
  h.nameLength = plan.nameLength;
  h.extraLength = static_cast<uint16_t>(plan.zip64Length + plan.extraLength + plan.timesLength);

  // The buffer is exactly plan.total bytes long. The parts that follow are name, Zip64 field,
  // extra block and times field, and their planned lengths must add up to that total or the copies
  // would overrun it.
  std::vector<uint8_t> record(plan.total);
  uint8_t* p = h.encode(record.data());
  p = putBytes(p, plan.name.base(), plan.nameLength);
  if (zip64) {
    Zip64Values values;
    values.size = getSize();
    values.compressedSize = getCompressedSize();
    if (masked) {
      // The masked header's size field is 0, not an escape: the field starts with the
      // compressed size.
      values.size = values.compressedSize;
      values.compressedSize = 0;
    }
    // A 12-byte field has room for one value, passed as the Size member. That length is planned
    // only for masked headers, where the swap above has put the compressed size into that slot.
    const uint32_t members = plan.zip64Length >= 20
                                 ? Zip64Member::Size | Zip64Member::CompressedSize
                                 : Zip64Member::Size;
    p = writeZip64Field(p, plan.zip64Length, members, values);
  }
  p = putBytes(p, extra_.base(), plan.extraLength);
  putBytes(p, plan.times.base(), plan.timesLength);
  return stream->write(record.data(), plan.total);
}

uint32_t ZipArchiveItem::writeLocalHeader(MxStream* stream, uint16_t parts, uint32_t writeFlags,
                                          uint32_t codePage) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  LocalHeaderPlan plan;
  prepareLocalHeader(plan, parts, 0, writeFlags, codePage);
  // After reserving, the stream steps back by the same number of bytes so that the record fills
  // the reserved space. This must precede the write, which records the current position as the
  // header's offset.
  if (writeFlags & ZipWriteFlags::Reserve) {
    if (!stream->reserve(plan.total, 1)) MX_THROW(MxStatus::ShortWrite);
    stream->seek(-static_cast<int64_t>(plan.total), MxSeek::Current, MxSeek::CurrentDisk);
  }
  return writeLocalHeaderRecord(stream, plan);
}

// Writes the local header with the caller's extra block instead of the item's own. The block is
// lent to the item for the write and the item's own is put back afterwards, also when the write
// throws.
uint32_t ZipArchiveItem::writeLocalHeaderWithExtra(MxStream* stream, uint8_t* extra,
                                                   uint32_t extraLength, uint32_t writeFlags,
                                                   uint32_t codePage) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  LocalHeaderPlan plan;
  prepareLocalHeader(plan, 5, 0, writeFlags, codePage);
  // The record gets a Zip64 field of its own from the plan, so one in the given block would be a
  // second. The removal works on the caller's buffer, of which the first kept bytes are used from
  // here on.
  const uint32_t kept =
      extra ? ::removeExtraField(extra, ZipExtraId::Zip64, extraLength, ExtraFieldWidth::Header) : 0;
  if (plan.timesLength && findExtraField(ZipExtraId::NtfsTimes, nullptr, extra, kept, ExtraFieldWidth::Header)) {
    plan.total -= plan.timesLength;  // the given block has its own
    plan.timesLength = 0;
  }
  if (plan.zip64Length + kept + plan.timesLength > 0xFFFF) MX_THROW(ZipStatus::ExtraBlockTooLarge);
  // The plan was made with no extra block, so its length is added now, before the reservation and
  // the record buffer use the total.
  plan.total += kept;
  if (writeFlags & ZipWriteFlags::Reserve) {
    if (!stream->reserve(plan.total, 1)) MX_THROW(MxStatus::ShortWrite);
    stream->seek(-static_cast<int64_t>(plan.total), MxSeek::Current, MxSeek::CurrentDisk);
  }
  // Written as the item's own block would be, with the given one in its place.
  MxBuffer own;
  own.assign(extraLength_ ? extra_.base() : nullptr, extraLength_);
  const uint32_t ownLength = extraLength_;
  // Block, item length and plan length change together, because the writer copies plan.extraLength
  // bytes out of extra_.
  extra_.assign(kept ? extra : nullptr, kept);
  extraLength_ = kept;
  plan.extraLength = static_cast<uint16_t>(kept);
  uint32_t written = 0;
  try {
    written = writeLocalHeaderRecord(stream, plan);
  } catch (...) {
    extra_ = own;
    extraLength_ = ownLength;
    throw;
  }
  extra_ = own;
  extraLength_ = ownLength;
  return written;
}

// Computes the size of the central record; writeCentralHeader then needs a buffer of at least the
// returned number of bytes. The item's data offset and volume must already be final, since they
// decide the length of the Zip64 field.
uint32_t ZipArchiveItem::prepareCentralHeader(CentralHeaderPlan& plan, uint16_t parts,
                                              uint32_t writeFlags, uint32_t codePage) {
  const MxString path = pathForHeader();
  if (generalFlags_ & kUtf8Flag) {
    codePage = MxCodePage::Utf8;
  } else if (!fitsCodePage(path.str(), codePage) || !fitsCodePage(comment_.str(), codePage)) {
    // As in the local header: text the code page cannot hold goes in UTF-8 under bit 11.
    generalFlags_ |= kUtf8Flag;
    codePage = MxCodePage::Utf8;
  }
  plan.nameLength = encodeText(plan.name, path.str(), codePage);
  plan.commentLength = comment_.isEmpty() ? 0 : encodeText(plan.comment, comment_.str(), codePage);
  if (plan.commentLength == 0) plan.comment.release();
  if (writeFlags & ZipWriteFlags::AlwaysZip64) {
    // 4 bytes of field header, three 8-byte values for the sizes and the offset, and 4 bytes for
    // the disk number.
    plan.zip64Length = 32;
  } else {
    // Only values too large for their own header field are counted. A size of 5 GiB with a small
    // compressed size, offset and volume gives n = 8 and a field of 12 bytes; with nothing too
    // large there is no field at all.
    uint16_t n = 0;
    if (getSize() >= kEscape32) n += 8;
    if (getCompressedSize() >= kEscape32) n += 8;
    if (BaseArchiveItem::getDataOffset(0) >= kEscape32) n += 8;
    if (BaseArchiveItem::getVolume(0) >= 0xFFFF) n += 4;
    plan.zip64Length = n ? n + 4 : 0;
  }
  // Bit 0 of parts is enough here, whereas the local header also asks for bit 1.
  plan.extraLength = parts & 1 ? static_cast<uint16_t>(extraLength_) : 0;
  if (uint32_t{plan.zip64Length} + plan.extraLength > 0xFFFF) MX_THROW(ZipStatus::ExtraBlockTooLarge);
  plan.parts = parts;
  plan.writeFlags = writeFlags;
  plan.total = ZipCentralHeader::kSize + plan.nameLength + plan.zip64Length + plan.extraLength +
               plan.commentLength;
  return plan.total;
}

// Fills the buffer from the plan's lengths and the item's current values, and returns the position
// just after the record, where a next one can follow.
uint8_t* ZipArchiveItem::writeCentralHeader(uint8_t* out, const CentralHeaderPlan& plan) {
  if (!out) MX_THROW(MxStatus::InvalidArgument);
  const bool always = plan.writeFlags & ZipWriteFlags::AlwaysZip64;
  const uint64_t size = getSize();
  const uint64_t compressed = getCompressedSize();
  const uint64_t offset = BaseArchiveItem::getDataOffset(0);
  const uint32_t volume = BaseArchiveItem::getVolume(0);
  // These limits must stay the same as in prepareCentralHeader: the member set chosen here has to
  // fill exactly the zip64Length planned there.
  uint32_t members = 0;
  if (always || size >= kEscape32) members |= Zip64Member::Size;
  if (always || compressed >= kEscape32) members |= Zip64Member::CompressedSize;
  if (always || offset >= kEscape32) members |= Zip64Member::Offset;
  if (always || volume >= 0xFFFF) members |= Zip64Member::Disk;

  ZipCentralHeader h;
  h.versionMadeBy = versionMadeBy_;
  h.versionNeeded = versionNeeded_;
  h.flags = generalFlags_;
  h.method = static_cast<uint16_t>(method_);
  h.dosDateTime = getDosDateTime();
  h.crc = crc_;
  h.compressedSize = members & Zip64Member::CompressedSize ? 0xFFFFFFFF : static_cast<uint32_t>(compressed);
  h.size = members & Zip64Member::Size ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  h.nameLength = plan.nameLength;
  h.extraLength = static_cast<uint16_t>(plan.extraLength + plan.zip64Length);
  h.commentLength = plan.commentLength;
  h.diskStart = members & Zip64Member::Disk ? 0xFFFF : static_cast<uint16_t>(volume);
  h.internalAttributes = internalAttributes_;
  h.externalAttributes = BaseArchiveItem::getAttributes();
  h.localHeaderOffset = members & Zip64Member::Offset ? 0xFFFFFFFF : static_cast<uint32_t>(offset);

  uint8_t* p = h.encode(out);
  p = putBytes(p, plan.name.base(), plan.nameLength);
  if (plan.zip64Length) {
    Zip64Values values{size, compressed, offset, volume};
    p = writeZip64Field(p, plan.zip64Length, members, values);
  }
  // The walk below runs over the copy in the output, so clearing the byte leaves the item's own
  // extra block and its check result intact.
  uint8_t* copied = p;
  p = putBytes(p, extra_.base(), plan.extraLength);
  // The second byte of a signature record holds its check result in memory, never on disk.
  uint32_t remaining = plan.extraLength;
  uint16_t id;
  uint32_t n;
  while (const uint8_t* data = ::nextExtraField(copied, &id, &n, &remaining, ExtraFieldWidth::Header)) {
    if (id == ZipExtraId::Signature && n >= 2) const_cast<uint8_t*>(data)[1] = 0;
    remaining -= n;
    copied = const_cast<uint8_t*>(data) + n;
  }
  p = putBytes(p, plan.comment.base(), plan.commentLength);
  updateItemFlags();
  return p;
}

void ZipArchiveItem::readLocalHeader(MxStream* stream, uint32_t options, uint32_t codePage) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  // Bit 0 of the options says that the caller has already consumed the 4-byte signature, so that
  // much less is read and decode is told that it is absent.
  const bool signatureRead = options & 1;
  uint8_t fixed[ZipLocalHeader::kSize];
  const uint32_t fixedSize = signatureRead ? ZipLocalHeader::kSize - 4 : ZipLocalHeader::kSize;
  readExactly(stream, fixed, fixedSize, ZipStatus::BadLocalHeader);
  ZipLocalHeader h;
  h.decode(fixed, signatureRead);
  versionNeeded_ = h.versionNeeded;
  generalFlags_ = h.flags;
  method_ = h.method;
  BaseArchiveItem::setDate(MxDate(static_cast<uint16_t>(h.dosDateTime >> 16),
                                  static_cast<uint16_t>(h.dosDateTime)),
                           MX_DATE_MODIFY);
  crc_ = h.crc;
  // Either size may still be the escape 0xFFFFFFFF at this point; the escapes passed to
  // interpretHeader below name the ones concerned.
  setCompressedSize(h.compressedSize);
  setSize(h.size);

  // Name and extra block follow each other and are read as one piece. Each length has at most 16
  // bits, so the sum, at most 131070, fits in 32.
  std::vector<uint8_t> rest(uint32_t{h.nameLength} + h.extraLength);
  if (!rest.empty()) readExactly(stream, rest.data(), static_cast<uint32_t>(rest.size()), ZipStatus::BadLocalHeader);
  BaseArchiveItem::setFlags(0x0080, 0x0080);
  // Comes before interpretHeader, which is given the escapes but not the extra block itself.
  storeExtra(rest.data() + h.nameLength, h.extraLength);
  uint32_t escapes = 0;
  if (h.size == 0xFFFFFFFF) escapes |= Zip64Member::Size;
  if (h.compressedSize == 0xFFFFFFFF) escapes |= Zip64Member::CompressedSize;
  // A local header names no host; the Info-ZIP Unix id fields are written on Unix alone.
  const uint8_t* extra = rest.data() + h.nameLength;
  const bool unixHost = findExtraField(ZipExtraId::InfoZipUnixIds, nullptr, extra, h.extraLength,
                                       ExtraFieldWidth::Header) ||
                        findExtraField(ZipExtraId::InfoZipUnix, nullptr, extra, h.extraLength,
                                       ExtraFieldWidth::Header);
  interpretHeader(rest.data(), h.nameLength, nullptr, 0,
                  h.flags & kUtf8Flag ? MxCodePage::Utf8
                                      : unmarkedCodePage(unixHost, rest.data(), h.nameLength, nullptr, 0, codePage),
                  escapes);
}

void ZipArchiveItem::readCentralHeader(MxStream* stream, uint32_t options, uint32_t codePage) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  const bool signatureRead = options & 1;
  const uint64_t position = stream->tell();
  // The offset means the start of the record including its signature: with the signature already
  // read, position 1004 gives 1000. A masked local header later takes its name from this value.
  centralOffset_ = signatureRead && position >= 4 ? position - 4 : position;
  centralVolume_ = static_cast<uint32_t>(stream->getDisk());
  centralRead_ = true;
  uint8_t fixed[ZipCentralHeader::kSize];
  const uint32_t fixedSize = signatureRead ? ZipCentralHeader::kSize - 4 : ZipCentralHeader::kSize;
  readExactly(stream, fixed, fixedSize, ZipStatus::BadCentralHeader);
  ZipCentralHeader h;
  h.decode(fixed, signatureRead);
  versionMadeBy_ = h.versionMadeBy;
  versionNeeded_ = h.versionNeeded;
  generalFlags_ = h.flags;
  method_ = h.method;
  BaseArchiveItem::setDate(MxDate(static_cast<uint16_t>(h.dosDateTime >> 16),
                                  static_cast<uint16_t>(h.dosDateTime)),
                           MX_DATE_MODIFY);
  crc_ = h.crc;
  setCompressedSize(h.compressedSize);
  setSize(h.size);
  internalAttributes_ = h.internalAttributes;
  BaseArchiveItem::setAttributes(h.externalAttributes);
  BaseArchiveItem::setDataOffset(h.localHeaderOffset, h.diskStart, 0);
  const uint32_t attributes = getAttributes();
  // Either the DOS folder bit or a Unix directory type in the top four bits counts: 0x41ED0000 is
  // a folder, while 0x81A40000, a regular file, is not.
  const bool folder = (attributes & 0x10) || (attributes >= 0x40000000 && attributes <= 0x4FFFFFFF);
  BaseArchiveItem::setFlags(folder ? 0x0010 : 0x0080, 0x0090);

  // One block holds name, extra block and comment in that order, so the comment starts after the
  // sum of the first two lengths.
  std::vector<uint8_t> rest(uint32_t{h.nameLength} + h.extraLength + h.commentLength);
  readExactly(stream, rest.data(), static_cast<uint32_t>(rest.size()), ZipStatus::BadCentralHeader);
  storeExtra(rest.data() + h.nameLength, h.extraLength);
  // Only fields that hold their escape value are marked, as a central Zip64 field carries just
  // those. The disk number is a 16-bit field, so its escape is 0xFFFF.
  uint32_t escapes = 0;
  if (h.size == 0xFFFFFFFF) escapes |= Zip64Member::Size;
  if (h.compressedSize == 0xFFFFFFFF) escapes |= Zip64Member::CompressedSize;
  if (h.localHeaderOffset == 0xFFFFFFFF) escapes |= Zip64Member::Offset;
  if (h.diskStart == 0xFFFF) escapes |= Zip64Member::Disk;
  const uint8_t* comment = rest.data() + h.nameLength + h.extraLength;
  interpretHeader(rest.data(), h.nameLength, comment, h.commentLength,
                  h.flags & kUtf8Flag ? MxCodePage::Utf8
                                      : unmarkedCodePage((h.versionMadeBy >> 8) == 3, rest.data(),
                                                         h.nameLength, comment, h.commentLength, codePage),
                  escapes);
}

// Moves the stream from the item's local header to the first byte of its data and returns the
// distance. A name of 9 bytes and an extra block of 28 give 30 + 37 = 67.
uint32_t ZipArchiveItem::skipLocalHeader(MxStream* stream, bool checkFlags) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  stream->seek(static_cast<int64_t>(BaseArchiveItem::getDataOffset(0)), MxSeek::Begin,
               static_cast<int32_t>(BaseArchiveItem::getVolume(0)));
  uint8_t fixed[ZipLocalHeader::kSize];
  readExactly(stream, fixed, sizeof fixed, ZipStatus::BadLocalHeader);
  ZipLocalHeader h;
  h.decode(fixed, false);
  // Compares the encryption bits 0 and 6 and the patch bit 5 with the item's flags; a difference
  // means that the two headers disagree on how the data must be read.
  if (checkFlags && (h.flags & 0x61) != (generalFlags_ & 0x61)) MX_THROW(ZipStatus::BadLocalHeader);
  // The lengths come from the local header itself, because its extra block may differ from the
  // central one.
  const uint32_t skip = uint32_t{h.nameLength} + h.extraLength;
  stream->seek(skip, MxSeek::Current, MxSeek::CurrentDisk);
  return ZipLocalHeader::kSize + skip;
}

// Fetches the extra block as the local header has it, leaving the item's own block alone. The
// buffer is emptied first, so a header without extra fields yields 0 and an empty buffer.
uint32_t ZipArchiveItem::readLocalExtra(MxStream* stream, MxBuffer& out) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  stream->seek(static_cast<int64_t>(BaseArchiveItem::getDataOffset(0)), MxSeek::Begin,
               static_cast<int32_t>(BaseArchiveItem::getVolume(0)));
  uint8_t fixed[ZipLocalHeader::kSize];
  readExactly(stream, fixed, sizeof fixed, ZipStatus::BadLocalHeader);
  ZipLocalHeader h;
  h.decode(fixed, false);
  out.release();
  if (h.extraLength == 0) return 0;
  stream->seek(h.nameLength, MxSeek::Current, MxSeek::CurrentDisk);
  auto* block = static_cast<uint8_t*>(out.allocate(h.extraLength));
  readExactly(stream, block, h.extraLength, ZipStatus::BadLocalHeader);
  return h.extraLength;
}

uint32_t ZipArchiveItem::readDataDescriptor(MxStream* stream, bool zip64, MxBuffer& out) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  uint8_t bytes[24];
  // The length without a signature: a 4-byte checksum and two sizes of 4 or 8 bytes. The signature
  // is optional, so this much is read first and 4 bytes more only if the signature is found; the
  // 24-byte buffer holds the longest case, 20 + 4.
  const uint32_t body = zip64 ? 20 : 12;
  uint32_t got = 0;
  while (got < body) {
    const uint32_t n = stream->read(bytes + got, body - got);
    // Data that ends early gives 0 rather than an exception, and neither the item nor the output
    // buffer has been changed by then.
    if (n == 0) return 0;
    got += n;
  }
  if (get32(bytes) == ZipSignature::DataDescriptor) {
    while (got < body + 4) {
      const uint32_t n = stream->read(bytes + got, body + 4 - got);
      if (n == 0) return 0;
      got += n;
    }
  }
  ZipDataDescriptor d;
  d.decode(bytes, got, zip64);
  crc_ = d.crc;
  setCompressedSize(d.compressedSize);
  setSize(d.size);
  out.assign(bytes, got);
  return got;
}
