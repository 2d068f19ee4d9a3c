/*
 * The end record is looked for from the back: locateEndRecord scans the tail of the stream, find
 * passes the place to read, and read checks the 20 bytes before it for a locator leading to the
 * Zip64 end record, whose values then replace the narrower ones. readFromStream fills the same
 * fields while moving forward only. Both ways finish in finishRead, which bounds the counts. write
 * picks the records with needsZip64 and builds them in one buffer, so the setters must have run
 * before it.
 */
#include "zip/ZipCentralDirEnd.h"

#include <algorithm>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "core/StreamFields.h"
#include "zip/ZipBytes.h"
#include "zip/ZipStatus.h"

using namespace zipbytes;

namespace {

// A Zip64 end record may carry an extensible data sector of any length after the fields this
// toolkit knows; only the known part (and a hash of up to 65,535 bytes) is ever read.
constexpr uint64_t kZip64KnownPart = 72 + 0xFFFF;

// Reads until count bytes or the end of the data; answers what was delivered.
uint32_t readFully(MxStream* stream, uint8_t* buffer, uint32_t count) {
  // One read may deliver less than was asked for, so only a read of 0 counts as the end.
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = stream->read(buffer + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

// A count of 0 succeeds without touching the stream, so the data pointer of an empty vector is not
// used. Any shortfall throws, and callers can parse the buffer as complete.
void readExactly(MxStream* stream, uint8_t* buffer, uint32_t count) {
  if (count && readFully(stream, buffer, count) != count) MX_THROW(ZipStatus::BadEndRecord);
}

// Saturates instead of truncating: 70,000 entries become 0xFFFF, the escape value that points to
// the Zip64 record, where a plain cast would give 4,464.
uint16_t clamp16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); }
uint32_t clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF)); }

}  // namespace

// A stream that is too short, fails the seek or delivers too little gives false, and only a null
// stream is thrown for here. Both outputs are optional and stay untouched on false.
bool locateEndRecord(MxStream* stream, uint64_t* recordOffset, uint32_t* tailLength) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  const uint64_t size = stream->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  if (size < kZipEndRecordSize) return false;
  // For a stream of 100,000 bytes the window is 65,557 and start is 34,443. A signature at buffer
  // position 65,535 then gives offset 99,978 and a tail of 22, a record without a comment.
  const uint32_t window = static_cast<uint32_t>(std::min<uint64_t>(size, kZipEndSearchWindow));
  const uint64_t start = size - window;
  if (stream->seek(static_cast<int64_t>(start), MxSeek::Begin, MxSeek::CurrentDisk) != start)
    return false;
  std::vector<uint8_t> buffer(window);
  if (readFully(stream, buffer.data(), window) != window) return false;
  const uint8_t* found =
      findSignatureReverse(buffer.data(), window, ZipSignature::EndRecord, true);
  if (!found) return false;
  const uint64_t offset = start + static_cast<uint64_t>(found - buffer.data());
  if (recordOffset) *recordOffset = offset;
  if (tailLength) *tailLength = static_cast<uint32_t>(size - offset);
  return true;
}

ZipCentralDirEnd::ZipCentralDirEnd(uint32_t page) : codePage(page) {}

ZipCentralDirEnd::~ZipCentralDirEnd() = default;

// The pointer leaves as void*, so each id must be cast to exactly the interface it names. No
// reference is counted, and the pointer is good only as long as the owner keeps this object.
void* ZipCentralDirEnd::getInterface(uint32_t id) {
  if (id == MxIid::ZipCentralEnd) return static_cast<MxZipCentralEnd*>(this);
  if (id == MxIid::ZipCentralEndCompress) return static_cast<MxZipCentralEndCompress*>(this);
  return nullptr;
}

uint16_t ZipCentralDirEnd::getCentralEncryption(uint32_t* bitLength, uint32_t* flags) {
  if (bitLength) *bitLength = centralBitLength;
  if (flags) *flags = centralFlags;
  return centralAlgId;
}

// Without readIt no field changes; the answer only tells whether a record is there.
bool ZipCentralDirEnd::find(MxStream* stream, bool readIt) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  uint64_t offset = 0;
  uint32_t tail = 0;
  if (!locateEndRecord(stream, &offset, &tail)) return false;
  if (readIt) {
    // The search has read up to the end of the stream, so the position must go back to the record
    // first.
    stream->seek(static_cast<int64_t>(offset), MxSeek::Begin, MxSeek::CurrentDisk);
    read(stream, tail);
  }
  return true;
}

// Parses the end record first and then lets a Zip64 record overwrite its values. recordPosition
// ends up at the record the values came from.
void ZipCentralDirEnd::read(MxStream* stream, uint32_t tailLength) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  recordPosition = stream->tell();
  recordDisk = static_cast<uint32_t>(stream->getDisk());
  // The locator's place and the end record are read in one go. A record at position 20 or less
  // cannot have a Zip64 record (56 bytes) and a locator (20) before it.
  if (recordPosition > kZip64LocatorSize) {
    stream->seek(-static_cast<int64_t>(kZip64LocatorSize), MxSeek::Current, MxSeek::CurrentDisk);
    std::vector<uint8_t> buffer(uint64_t{kZip64LocatorSize} + tailLength);
    readExactly(stream, buffer.data(), static_cast<uint32_t>(buffer.size()));
    // This must come before readZip64Records, which compares the locator's disk number with disk.
    parseEndRecord(buffer.data() + kZip64LocatorSize, tailLength);
    recordDisk = disk;
    // Without the locator signature these 20 bytes belong to something else and are ignored.
    if (get32(buffer.data()) == ZipSignature::Zip64Locator) readZip64Records(stream, buffer.data());
  } else {
    std::vector<uint8_t> buffer(tailLength);
    readExactly(stream, buffer.data(), tailLength);
    parseEndRecord(buffer.data(), tailLength);
  }
  finishRead();
}

// The 16-bit and 32-bit values widen into the larger fields. Escape values such as 0xFFFF stay as
// they are until a Zip64 record replaces them.
void ZipCentralDirEnd::parseEndRecord(const uint8_t* p, uint32_t size) {
  Reader r(p, size, ZipStatus::BadEndRecord);
  if (r.u32() != ZipSignature::EndRecord) MX_THROW(ZipStatus::BadEndRecord);
  disk = r.u16();
  centralStartDisk = r.u16();
  entriesOnDisk = r.u16();
  totalEntries = r.u16();
  centralSize = r.u32();
  centralOffset = r.u32();
  // A comment cut short by the end of the data keeps what is there.
  const uint16_t stated = r.u16();
  // A record that states 100 comment bytes with 40 left keeps 40.
  const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(stated, r.left()));
  setCommentBytes(r.bytes(length), length);
}

// Tries the offset in the locator, then the place right before the locator. recordPosition,
// recordDisk and the values change only once a record is accepted, so each early return leaves the
// end record's data whole.
void ZipCentralDirEnd::readZip64Records(MxStream* stream, const uint8_t* locator) {
  const uint32_t zip64Disk = get32(locator + 4);
  const uint64_t zip64Offset = get64(locator + 8);
  // seek takes a signed offset; a larger value would turn negative in the cast.
  if (zip64Offset > static_cast<uint64_t>(INT64_MAX)) MX_THROW(ZipStatus::BadEndRecord);
  stream->seek(static_cast<int64_t>(zip64Offset), MxSeek::Begin,
               zip64Disk == disk ? MxSeek::CurrentDisk : static_cast<int32_t>(zip64Disk));
  // Signature (4) and size field (8), enough to tell how much follows.
  uint8_t head[12];
  readExactly(stream, head, sizeof head);
  uint64_t zip64Position = zip64Offset;
  if (get32(head) != ZipSignature::Zip64EndRecord) {
    // Data put in front of the archive afterwards (a stub) moves the records without changing
    // the offsets they hold. The record right before the locator is taken when it is the one
    // the locator names: its central directory ends where the locator places the record.
    // Anything else pointing elsewhere leaves the end record's values standing.
    const uint64_t endRecord = recordPosition;
    if (zip64Disk != disk || endRecord < kZip64LocatorSize + kZip64EndRecordSize) return;
    // With a stub of 1,000 bytes the locator still says 5,000 while the end record is found at
    // 6,076: 6,076 - 20 - 56 = 6,000, which lies past 5,000 as a shift by a stub requires.
    zip64Position = endRecord - kZip64LocatorSize - kZip64EndRecordSize;
    if (zip64Position <= zip64Offset) return;
    uint8_t moved[kZip64EndRecordSize];
    stream->seek(static_cast<int64_t>(zip64Position), MxSeek::Begin, MxSeek::CurrentDisk);
    readExactly(stream, moved, sizeof moved);
    // The size field must be 56 - 12 = 44, a record without further fields, because the step back
    // assumed that length. Then size and offset of the central directory must add up to the
    // locator's offset, for example 800 + 4,200 = 5,000.
    if (get32(moved) != ZipSignature::Zip64EndRecord ||
        get64(moved + 4) != kZip64EndRecordSize - sizeof head ||
        get64(moved + 40) + get64(moved + 48) != zip64Offset)
      return;
    recordPosition = zip64Position;
    recordDisk = zip64Disk;
    parseZip64EndRecord(moved + sizeof head, kZip64EndRecordSize - sizeof head);
    return;
  }
  const uint64_t size = get64(head + 4);
  // The stated size leaves out the 12 bytes in head. It comes from the archive, so the allocation
  // is capped; the surplus need not be skipped because nothing reads on from here.
  std::vector<uint8_t> body(std::min(size, kZip64KnownPart));
  readExactly(stream, body.data(), static_cast<uint32_t>(body.size()));
  recordPosition = zip64Position;
  recordDisk = zip64Disk;
  parseZip64EndRecord(body.data(), body.size());
}

// p points behind the signature and the size field. The comment is left alone, since only the end
// record holds it.
void ZipCentralDirEnd::parseZip64EndRecord(const uint8_t* p, uint64_t size) {
  Reader r(p, size, ZipStatus::BadEndRecord);
  versionMadeBy = r.u16();
  versionNeeded = r.u16();
  disk = r.u32();
  centralStartDisk = r.u32();
  entriesOnDisk = r.u64();
  totalEntries = r.u64();
  centralSize = r.u64();
  centralOffset = r.u64();
  // Below 62 the record is not read further, and the fields for a transformed directory keep the
  // values they had.
  if (versionNeeded < 62) return;
  centralMethod = r.u16();
  centralCompressedSize = r.u64();
  centralUncompressedSize = r.u64();
  centralAlgId = r.u16();
  centralBitLength = r.u16();
  centralFlags = r.u16();
  centralHashId = r.u16();
  const uint16_t hashLength = r.u16();
  // Id 1 takes 4 bytes whatever hashLength says; the other ids trust the stated length.
  if (centralHashId == 1) {
    const uint8_t* crc = r.bytes(4);
    centralHash.assign(crc, 4);
  } else {
    centralHash.assign(hashLength ? r.bytes(hashLength) : nullptr, hashLength);
  }
}

// Runs last so that it compares final values and not escapes. 12 entries on the disk with a total
// of 10 become 10, and the start disk cannot lie beyond the disk of the record.
void ZipCentralDirEnd::finishRead() {
  entriesOnDisk = std::min(entriesOnDisk, totalEntries);
  centralStartDisk = std::min(centralStartDisk, disk);
}

// Takes the fields in the order they arrive, so every byte up to the comment has to be consumed.
// recordPosition and recordDisk are not set here.
void ZipCentralDirEnd::readFromStream(MxStream* stream, bool zip64) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  uint16_t length = 0;
  if (!zip64) {
    // The 22 bytes of the end record less the signature the caller consumed.
    uint8_t fixed[18];
    readExactly(stream, fixed, sizeof fixed);
    Reader r(fixed, sizeof fixed, ZipStatus::BadEndRecord);
    disk = r.u16();
    centralStartDisk = r.u16();
    entriesOnDisk = r.u16();
    totalEntries = r.u16();
    centralSize = r.u32();
    centralOffset = r.u32();
    length = r.u16();
  } else {
    uint8_t sizeField[8];
    readExactly(stream, sizeField, sizeof sizeField);
    const uint64_t size = get64(sizeField);
    std::vector<uint8_t> body(std::min(size, kZip64KnownPart));
    readExactly(stream, body.data(), static_cast<uint32_t>(body.size()));
    // The surplus has to be consumed here, or the locator and end record below would be read from
    // the wrong place.
    if (size > body.size()) {
      uint64_t skipped = 0;
      mxStreamCopyTo(stream, nullptr, size - body.size(), &skipped, nullptr);
      if (skipped != size - body.size()) MX_THROW(ZipStatus::BadEndRecord);
    }
    parseZip64EndRecord(body.data(), body.size());
    // Locator and end record are taken as one block of 42 bytes. Only the comment length, 20 bytes
    // into the end record, is used; the other values came from the Zip64 record.
    uint8_t tail[kZip64LocatorSize + kZipEndRecordSize];
    readExactly(stream, tail, sizeof tail);
    length = get16(tail + kZip64LocatorSize + 20);
  }
  std::vector<uint8_t> text(length);
  const uint32_t got = length ? readFully(stream, text.data(), length) : 0;
  setCommentBytes(text.data(), got);
  finishRead();
}

// A transformed directory needs the Zip64 record whatever its size, because its method, algorithm
// and hash have no place in the end record.
bool ZipCentralDirEnd::needsZip64() const {
  return isCentralTransformed() || disk >= 0xFFFF || entriesOnDisk > 0xFFFF ||
         totalEntries > 0xFFFF || centralSize >= 0x100000000ull ||
         centralOffset >= 0x100000000ull || centralStartDisk > 0xFFFF;
}

// Changes the object as well as the stream: position, disk and versionMadeBy are set anew, and
// versionNeeded too when Zip64 records are written.
void ZipCentralDirEnd::write(MxStream* stream, bool reserve) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  recordPosition = stream->tell();
  recordDisk = disk = static_cast<uint32_t>(stream->getDisk());
  const bool zip64 = needsZip64();
  const bool transformed = isCentralTransformed();
  const uint32_t hashLength = transformed ? centralHash.size() : 0;
  versionMadeBy = 64;
  uint32_t zip64Length = 0;
  if (zip64) {
    versionNeeded = transformed ? 62 : 45;
    // 104 is the 56-byte record, 28 bytes of fields for the transformed directory and the 20-byte
    // locator. A 32-byte hash makes it 136.
    zip64Length = transformed ? 104 + hashLength : kZip64EndRecordSize + kZip64LocatorSize;
  }
  const uint32_t total = commentLength + kZipEndRecordSize + zip64Length;
  if (reserve) {
    if (!stream->reserve(total, 1)) MX_THROW(MxStatus::ShortWrite);
    // reserve may have moved on to another volume, so disk and position are taken again. The seek
    // back by total returns to the start of the reserved space.
    disk = static_cast<uint32_t>(stream->getDisk());
    stream->seek(-static_cast<int64_t>(total), MxSeek::Current, MxSeek::CurrentDisk);
    recordPosition = stream->tell();
    recordDisk = disk;
  }

  std::vector<uint8_t> buffer(total);
  uint8_t* p = buffer.data();
  if (zip64) {
    // The Zip64 record is first in the buffer, so the current position is the offset the locator
    // must give.
    const uint64_t zip64Position = stream->tell();
    p = put32(p, ZipSignature::Zip64EndRecord);
    // The size field leaves out the first 12 bytes: 56 - 12 = 44, or 84 - 12 = 72 plus the hash.
    p = put64(p, transformed ? 72 + hashLength : 44);
    p = put16(p, versionMadeBy);
    p = put16(p, versionNeeded);
    p = put32(p, disk);
    p = put32(p, centralStartDisk);
    p = put64(p, entriesOnDisk);
    p = put64(p, totalEntries);
    p = put64(p, centralSize);
    p = put64(p, centralOffset);
    if (transformed) {
      p = put16(p, centralMethod);
      p = put64(p, centralCompressedSize);
      p = put64(p, centralUncompressedSize);
      p = put16(p, centralAlgId);
      p = put16(p, centralBitLength);
      p = put16(p, centralFlags);
      p = put16(p, centralHashId);
      p = put16(p, static_cast<uint16_t>(hashLength));
      p = putBytes(p, centralHash.base(), hashLength);
    }
    p = put32(p, ZipSignature::Zip64Locator);
    p = put32(p, disk);
    p = put64(p, zip64Position);
    // The locator ends with the number of disks, one more than the number of the last, which
    // counts from 0.
    p = put32(p, disk + 1);
  }
  p = put32(p, ZipSignature::EndRecord);
  p = put16(p, clamp16(disk));
  p = put16(p, clamp16(centralStartDisk));
  // For a transformed directory the end record carries 0 and 0xFFFF instead of counts; the real
  // ones are in the Zip64 record.
  p = put16(p, transformed ? 0 : clamp16(entriesOnDisk));
  p = put16(p, transformed ? 0xFFFF : clamp16(totalEntries));
  p = put32(p, clamp32(centralSize));
  p = put32(p, clamp32(centralOffset));
  p = put16(p, static_cast<uint16_t>(commentLength));
  putBytes(p, commentBytes.base(), commentLength);
  if (stream->write(buffer.data(), total) != total) MX_THROW(MxStatus::ShortWrite);
}

// The limit applies to the encoded bytes, not to the characters. Encoding comes first, so a text
// that is too long throws with the old comment still in place.
void ZipCentralDirEnd::setComment(const char16_t* text) {
  MxBuffer bytes;
  uint32_t length = 0;
  mxUnicode2Code(bytes, text, MxNpos, &length, codePage);
  // The record's length field has 16 bits.
  if (length > 0xFFFF) MX_THROW(MxStatus::InvalidArgument);
  comment = text;
  commentBytes.assign(length ? bytes.base() : nullptr, length);
  commentLength = length;
}

void ZipCentralDirEnd::setCommentBytes(const void* bytes, uint32_t length) {
  comment.empty();
  if (!bytes || length == 0) {
    commentBytes.release();
    commentLength = 0;
    return;
  }
  commentBytes.assign(bytes, length);
  commentLength = length;
  try {
    comment.append(static_cast<const char*>(bytes), length, codePage);
  } catch (const MxException& e) {
    // Bytes the code page cannot decode keep the stored comment but give no text.
    if (e.getStatus() != MxStatus::NoMapping) throw;
    comment.empty();
  }
}

// With id 1 the hash should be 4 bytes, as parseZip64EndRecord takes exactly 4 back. write emits
// the hash only for a transformed directory and takes its length from centralHash.
void ZipCentralDirEnd::setCentralHash(uint16_t hashId, const void* bytes, uint32_t length) {
  centralHashId = hashId;
  centralHash.assign(length ? bytes : nullptr, length);
}
