/*
 * Converts the data of ZIP extra fields between raw bytes, low byte first, and plain structs. The
 * bool parsers check the length before they read and leave the output untouched when they answer
 * false; parseStrongEncryption throws on bad input instead. Variable-length parts are not copied:
 * the structs point into the caller's buffer, which must outlive them. The builders return field
 * data without the field's own id and size.
 */
#include "zip/ZipExtraFields.h"

#include "zip/ZipBytes.h"
#include "zip/ZipStatus.h"

using namespace zipbytes;

namespace zipextra {

namespace {

void append16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void append32(Bytes& out, uint32_t v) {
  append16(out, static_cast<uint16_t>(v));
  append16(out, static_cast<uint16_t>(v >> 16));
}
void append64(Bytes& out, uint64_t v) {
  append32(out, static_cast<uint32_t>(v));
  append32(out, static_cast<uint32_t>(v >> 32));
}

// Walks the tagged attributes after the reserved word: f(tag, data, size) for each whole one.
template <class F>
void forEachNtfsTag(const uint8_t* data, uint32_t length, F&& f) {
  // The first attribute follows the 4 reserved bytes.
  uint32_t at = 4;
  while (length >= at + 4) {
    const uint16_t tag = get16(data + at);
    const uint16_t size = get16(data + at + 2);
    // The loop condition keeps this subtraction from wrapping. An attribute that claims more bytes
    // than remain ends the walk, so a truncated tail is dropped.
    if (length - at - 4 < size) break;
    f(tag, data + at + 4, size);
    at += 4 + size;
  }
}

}  // namespace

bool parseNtfsTimes(const uint8_t* data, uint32_t length, NtfsTimes& out) {
  if (!data || length < 4) return false;
  bool found = false;
  forEachNtfsTag(data, length, [&](uint16_t tag, const uint8_t* p, uint16_t size) {
    // The walk cannot be stopped from here, so found makes the first well-formed times attribute
    // win over later ones.
    if (found || tag != 1 || size != 24) return;
    out.modify = get64(p);
    out.access = get64(p + 8);
    out.create = get64(p + 16);
    found = true;
  });
  return found;
}

Bytes buildNtfsTimes(const uint8_t* old, uint32_t oldLength, const NtfsTimes& times) {
  Bytes out;
  out.reserve((old && oldLength >= 4 ? oldLength : 4) + 28);  // the kept attributes and the times: one allocation
  if (old && oldLength >= 4) {
    out.assign(old, old + 4);
    forEachNtfsTag(old, oldLength, [&](uint16_t tag, const uint8_t* p, uint16_t size) {
      // Old times are left out whatever their size, since the new ones are appended below; other
      // attributes keep their order. An old field of 32 bytes holding only times comes out as 32
      // bytes again.
      if (tag == 1) return;
      append16(out, tag);
      append16(out, size);
      out.insert(out.end(), p, p + size);
    });
  } else {
    append32(out, 0);
  }
  append16(out, 1);
  append16(out, 24);
  append64(out, times.modify);
  append64(out, times.access);
  append64(out, times.create);
  return out;
}

bool parseUnix(const uint8_t* data, uint32_t length, UnixField& out) {
  if (!data || length < 12) return false;
  out.access = get32(data);
  out.modify = get32(data + 4);
  out.uid = get16(data + 8);
  out.gid = get16(data + 10);
  out.variable = length > 12 ? data + 12 : nullptr;
  out.variableLength = length - 12;
  return true;
}

Bytes buildUnix(uint32_t access, uint32_t modify, uint16_t uid, uint16_t gid,
                const uint8_t* variable, uint32_t variableLength) {
  Bytes out;
  append32(out, access);
  append32(out, modify);
  append16(out, uid);
  append16(out, gid);
  if (variable && variableLength) out.insert(out.end(), variable, variable + variableLength);
  return out;
}

bool parseExtendedTime(const uint8_t* data, uint32_t length, ExtendedTime& out) {
  if (!data || length < 1) return false;
  const uint8_t flags = data[0];
  uint32_t at = 1;
  uint32_t* slots[3] = {&out.modify, &out.access, &out.create};
  for (uint32_t bit = 0; bit < 3; ++bit) {
    if (!(flags & (1u << bit))) continue;
    // A flag may announce a time that the data lacks: flags 0x03 with 5 bytes yields only modify,
    // and present gains just bit 0.
    if (length - at < 4) break;
    *slots[bit] = get32(data + at);
    out.present |= 1u << bit;
    at += 4;
  }
  return true;
}

bool parseInfoZipIds(const uint8_t* data, uint32_t length, uint16_t& uid, uint16_t& gid) {
  if (!data || length < 4) return false;
  uid = get16(data);
  gid = get16(data + 2);
  return true;
}

bool parseUnicodeText(const uint8_t* data, uint32_t length, UnicodeText& out) {
  // Needs version 1 and at least one byte of text after the checksum, which is handed on
  // unchecked.
  if (!data || length <= 5 || data[0] != 1) return false;
  out.crc = get32(data + 1);
  out.text = data + 5;
  out.textLength = length - 5;
  return true;
}

bool parseWinZipAes(const uint8_t* data, uint32_t length, WinZipAes& out) {
  if (!data || length != 7) return false;
  out.vendorVersion = get16(data);
  out.vendorId = get16(data + 2);
  out.strength = data[4];
  out.method = get16(data + 5);
  return true;
}

uint16_t winZipAesAlgorithm(uint8_t strength, uint32_t* bits) {
  static const uint16_t algorithms[] = {0x660E, 0x660F, 0x6610};
  if (strength < 1 || strength > 3) {
    if (bits) *bits = 0;
    return 0;
  }
  // Strength 2 gives 64 + 128 = 192 bits and the middle id, 0x660F.
  if (bits) *bits = 64 + 64 * strength;
  return algorithms[strength - 1];
}

void parseStrongEncryption(const uint8_t* data, uint32_t length, StrongEncryption& out) {
  if (!data || length < 8) MX_THROW(ZipStatus::BadCentralHeader);
  out.format = get16(data);
  if (out.format > 2) MX_THROW(ZipStatus::BadCentralHeader);
  out.algorithm = get16(data + 2);
  out.bits = get16(data + 4);
  out.flags = get16(data + 6);
  // Stays 0 on both early returns below, so the hash members mean something only when recipients
  // is not 0.
  out.recipients = 0;
  if (out.format != 2 || length < 16) return;
  const uint32_t count = get32(data + 8);
  const uint16_t hashSize = get16(data + 14);
  // Multiplied in 64 bits: a count of 0x80000000 with hashSize 2 would wrap to 0 in 32 bits and
  // pass. Once this holds, the 32-bit product for hashesLength is exact.
  if (uint64_t{count} * hashSize > length - 16) return;
  out.recipients = count;
  out.hashAlgorithm = get16(data + 12);
  out.hashSize = hashSize;
  out.hashes = data + 16;
  out.hashesLength = count * hashSize;
}

}  // namespace zipextra
