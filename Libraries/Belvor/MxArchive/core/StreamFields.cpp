/*
 * Decodes integers from a byte block in either byte order and searches it for four-byte signatures
 * from the front or the back. The readers return the position after the field and lower remaining,
 * so calls can be chained through a record with one shared count.
 */
#include "core/StreamFields.h"

#include <cstddef>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// The check comes before any change, so a throw leaves out and remaining as they were. The bytes
// 34 12 give 0x1234 in little-endian order and 0x3412 otherwise; building by shifts needs no
// alignment and does not depend on the host.
template <class T>
const uint8_t* readField(const uint8_t* p, uint32_t& remaining, T& out, bool littleEndian) {
  if (p == nullptr || remaining < sizeof(T)) MX_THROW(MxStatus::InvalidArgument);
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = littleEndian ? 8 * i : 8 * (sizeof(T) - 1 - i);
    value |= static_cast<T>(p[i]) << shift;
  }
  out = value;
  remaining -= sizeof(T);
  return p + sizeof(T);
}

void layOut(uint32_t signature, bool littleEndian, uint8_t sig[4]) {
  for (int i = 0; i < 4; ++i)
    sig[i] = static_cast<uint8_t>(signature >> (littleEndian ? 8 * i : 8 * (3 - i)));
}

}  // namespace

const uint8_t* readUInt8(const uint8_t* p, uint32_t& remaining, uint8_t& out) {
  return readField(p, remaining, out, true);
}
const uint8_t* readUInt16(const uint8_t* p, uint32_t& remaining, uint16_t& out, bool le) {
  return readField(p, remaining, out, le);
}
const uint8_t* readUInt32(const uint8_t* p, uint32_t& remaining, uint32_t& out, bool le) {
  return readField(p, remaining, out, le);
}
const uint8_t* readUInt64(const uint8_t* p, uint32_t& remaining, uint64_t& out, bool le) {
  return readField(p, remaining, out, le);
}

// There is no remaining count here, so the caller must make sure that eight bytes can be read.
const uint8_t* getUInt64(const uint8_t* p, uint64_t& out, bool le) {
  uint32_t eight = 8;
  return readField(p, eight, out, le);
}

const uint8_t* findSignature(const uint8_t* block, uint32_t size, uint32_t signature, bool le) {
  if (block == nullptr || size < 4) return nullptr;
  uint8_t sig[4];
  layOut(signature, le, sig);
  const uint8_t* p = block;
  // The last place where four bytes fit; even a step of 4 from here goes no further than the
  // block's end.
  const uint8_t* last = block + size - 4;
  // The smallest step is tried first, or a nearer start would be jumped over. With signature 1 2 3
  // 4 in 9 9 1 2 3 4, p[2] and p[3] match its first two bytes, so p moves by 2 and hits.
  while (p <= last) {
    if (p[0] == sig[0] && p[1] == sig[1] && p[2] == sig[2] && p[3] == sig[3]) return p;
    // Skip as far as no occurrence can start in between: the bytes after p that equal the
    // signature's first bytes are the only places one could.
    if (p[1] == sig[0] && p[2] == sig[1] && p[3] == sig[2]) p += 1;
    else if (p[2] == sig[0] && p[3] == sig[1]) p += 2;
    else if (p[3] == sig[0]) p += 3;
    else p += 4;
  }
  return nullptr;
}

const uint8_t* findSignatureReverse(const uint8_t* block, uint32_t size, uint32_t signature,
                                    bool le) {
  if (block == nullptr || size < 4) return nullptr;
  uint8_t sig[4];
  layOut(signature, le, sig);
  // Signed, so that stepping below 0 ends the loop. In 1 2 3 4 9 9 the search starts at 2, sees 3
  // 4 as the signature's end and steps back 2 to the hit at 0.
  int64_t i = static_cast<int64_t>(size) - 4;
  while (i >= 0) {
    const uint8_t* p = block + i;
    if (p[0] == sig[0] && p[1] == sig[1] && p[2] == sig[2] && p[3] == sig[3]) return p;
    // Mirror of the forward rule: an occurrence ending inside p[0..2] must end with the
    // signature's last bytes.
    if (i >= 1 && p[0] == sig[1] && p[1] == sig[2] && p[2] == sig[3]) i -= 1;
    else if (i >= 2 && p[0] == sig[2] && p[1] == sig[3]) i -= 2;
    else if (i >= 3 && p[0] == sig[3]) i -= 3;
    else i -= 4;
  }
  return nullptr;
}
