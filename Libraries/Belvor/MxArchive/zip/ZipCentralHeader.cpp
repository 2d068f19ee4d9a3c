/*
 * Converts between the packed little-endian form of a central directory header and its struct, and
 * does the same for the Zip64 field that takes over values too large for the header. A writer gets
 * the field's length from zip64FieldLength before calling writeZip64Field with the same members. A
 * reader decodes the header, works out which values are escaped and passes that set to
 * readZip64Field.
 */
#include "zip/ZipCentralHeader.h"

#include <initializer_list>

#include "MxArchive/MxStatus.h"
#include "zip/ZipBytes.h"
#include "zip/ZipStatus.h"

using namespace zipbytes;

// The order of the puts is the record layout. out needs room for 46 bytes, and the result points
// behind them, where the name follows.
uint8_t* ZipCentralHeader::encode(uint8_t* p) const {
  p = put32(p, ZipSignature::CentralHeader);
  p = put16(p, versionMadeBy);
  p = put16(p, versionNeeded);
  p = put16(p, flags);
  p = put16(p, method);
  p = put32(p, dosDateTime);
  p = put32(p, crc);
  p = put32(p, compressedSize);
  p = put32(p, size);
  p = put16(p, nameLength);
  p = put16(p, extraLength);
  p = put16(p, commentLength);
  p = put16(p, diskStart);
  p = put16(p, internalAttributes);
  p = put32(p, externalAttributes);
  return put32(p, localHeaderOffset);
}

void ZipCentralHeader::decode(const uint8_t* p, bool signatureRead) {
  if (!signatureRead) {
    if (get32(p) != ZipSignature::CentralHeader) MX_THROW(ZipStatus::BadCentralHeader);
    // After this step the offsets below count from behind the signature in both cases, so they run
    // to 42 and not 46.
    p += 4;
  }
  versionMadeBy = get16(p);
  versionNeeded = get16(p + 2);
  flags = get16(p + 4);
  method = get16(p + 6);
  dosDateTime = get32(p + 8);
  crc = get32(p + 12);
  compressedSize = get32(p + 16);
  size = get32(p + 20);
  nameLength = get16(p + 24);
  extraLength = get16(p + 26);
  commentLength = get16(p + 28);
  diskStart = get16(p + 30);
  internalAttributes = get16(p + 32);
  externalAttributes = get32(p + 34);
  localHeaderOffset = get32(p + 38);
  // Checked last, so the struct is already overwritten when this throws.
  if (nameLength == 0) MX_THROW(ZipStatus::BadCentralHeader);
}

// Size and Offset give 8 + 8 + 4 = 20, and Disk alone gives 8.
uint16_t zip64FieldLength(uint32_t members) {
  uint16_t n = 0;
  if (members & Zip64Member::Size) n += 8;
  if (members & Zip64Member::CompressedSize) n += 8;
  if (members & Zip64Member::Offset) n += 8;
  if (members & Zip64Member::Disk) n += 4;
  return n ? n + 4 : 0;
}

uint8_t* writeZip64Field(uint8_t* p, uint16_t fieldLength, uint32_t members,
                         const Zip64Values& values) {
  // 4 or less would be a header without values. The length is not compared with members, so both
  // must come from the same set or the field's size will not match its data.
  if (fieldLength <= 4) MX_THROW(MxStatus::InvalidArgument);
  p = put16(p, kZip64FieldId);
  p = put16(p, static_cast<uint16_t>(fieldLength - 4));
  if (members & Zip64Member::Size) p = put64(p, values.size);
  if (members & Zip64Member::CompressedSize) p = put64(p, values.compressedSize);
  if (members & Zip64Member::Offset) p = put64(p, values.offset);
  if (members & Zip64Member::Disk) p = put32(p, values.disk);
  return p;
}

// The field does not say which values it holds; that follows from escaped alone. With
// CompressedSize and Offset escaped, bytes 0 to 7 are the compressed size, bytes 8 to 15 the
// offset, and the answer is 6. Values not taken stay as the caller set them.
uint32_t readZip64Field(const uint8_t* p, uint32_t left, uint32_t escaped, Zip64Values& values) {
  uint32_t taken = 0;
  for (uint32_t member : {Zip64Member::Size, Zip64Member::CompressedSize, Zip64Member::Offset}) {
    if (!(escaped & member) || left < 8) continue;
    const uint64_t v = get64(p);
    p += 8;
    left -= 8;
    taken |= member;
    if (member == Zip64Member::Size) values.size = v;
    else if (member == Zip64Member::CompressedSize) values.compressedSize = v;
    else values.offset = v;
  }
  if ((escaped & Zip64Member::Disk) && left >= 4) {
    values.disk = get32(p);
    taken |= Zip64Member::Disk;
  }
  return taken;
}
