/*
 * Converts local headers and data descriptors between their fields and the byte layout of the
 * file.
 */
#include "zip/ZipLocalHeader.h"

#include "zip/ZipBytes.h"
#include "zip/ZipStatus.h"

using namespace zipbytes;

uint8_t* ZipLocalHeader::encode(uint8_t* p) const {
  p = put32(p, ZipSignature::LocalHeader);
  p = put16(p, versionNeeded);
  p = put16(p, flags);
  p = put16(p, method);
  p = put32(p, dosDateTime);
  p = put32(p, crc);
  p = put32(p, compressedSize);
  p = put32(p, size);
  p = put16(p, nameLength);
  // The name and extra field are not written here; the caller puts them at the returned position.
  return put16(p, extraLength);
}

void ZipLocalHeader::decode(const uint8_t* p, bool signatureRead) {
  if (!signatureRead) {
    if (get32(p) != ZipSignature::LocalHeader) MX_THROW(ZipStatus::BadLocalHeader);
    p += 4;
  }
  // Offsets count from after the signature, whichever way it was passed.
  versionNeeded = get16(p);
  flags = get16(p + 2);
  method = get16(p + 4);
  dosDateTime = get32(p + 6);
  crc = get32(p + 10);
  compressedSize = get32(p + 14);
  size = get32(p + 18);
  nameLength = get16(p + 22);
  extraLength = get16(p + 24);
}

uint32_t ZipDataDescriptor::decode(const uint8_t* p, uint32_t available, bool zip64) {
  const uint32_t body = zip64 ? 20 : 12;
  uint32_t start = 0;
  // The signature is optional, so the length varies: a Zip64 descriptor with it takes 4 + 20 = 24
  // bytes, a plain one without it 12. Too few bytes leave the fields unchanged.
  if (available >= 4 && get32(p) == ZipSignature::DataDescriptor) start = 4;
  if (available < start + body) return 0;
  p += start;
  crc = get32(p);
  compressedSize = zip64 ? get64(p + 4) : get32(p + 4);
  size = zip64 ? get64(p + 12) : get32(p + 8);
  return start + body;
}
