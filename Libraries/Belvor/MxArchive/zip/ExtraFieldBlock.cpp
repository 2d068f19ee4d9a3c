/*
 * Reads and edits blocks of tagged fields through one walker: nextExtraField checks a field
 * against the bytes left, forEachField repeats it, and finding, measuring and copying are
 * callbacks on that walk. Replace and append share rebuild, which measures the kept fields,
 * allocates the exact total, copies them and puts the new field last. Removal allocates nothing
 * and compacts the block where it lies, which works because the write position never passes the
 * field being read.
 */
#include "zip/ExtraFieldBlock.h"

#include <cstring>

#include "ostplatform/taskmem.h"

namespace {

bool validWidth(uint32_t width) { return width == 2 || width == 4; }

uint32_t getLength(const uint8_t* p, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
  return value;
}

// The header is written before the data moves. When compacting in place this cannot harm the data,
// because p is at or before the old header of the same field.
uint8_t* putField(uint8_t* p, uint16_t id, uint32_t length, const void* data, uint32_t width) {
  p[0] = static_cast<uint8_t>(id);
  p[1] = static_cast<uint8_t>(id >> 8);
  for (uint32_t i = 0; i < width; ++i) p[2 + i] = static_cast<uint8_t>(length >> (8 * i));
  // The data may lie inside the block being compacted.
  if (length) std::memmove(p + 2 + width, data, length);
  return p + 2 + width + length;
}

// Walks whole fields: f(id, data, length) for each.
template <class F>
void forEachField(const uint8_t* block, uint32_t blockLength, uint32_t width, F&& f) {
  if (!block || !validWidth(width)) return;
  uint32_t remaining = blockLength;
  const uint8_t* p = block;
  uint16_t id;
  uint32_t length;
  while (const uint8_t* data = nextExtraField(p, &id, &length, &remaining, width)) {
    f(id, data, length);
    // nextExtraField has already taken off the header, so just the data is left to subtract; it
    // has checked that length fits, so this cannot wrap.
    remaining -= length;
    p = data + length;
  }
}

// The block with the field added, keeping every old field except those with *without.
uint8_t* rebuild(const uint8_t* block, uint32_t blockLength, const uint16_t* without,
                 uint16_t id, uint32_t dataLength, const void* data, uint32_t* newLength,
                 uint32_t width) {
  if (!data || !validWidth(width)) return nullptr;
  if (width == 2 && dataLength > 0xFFFF) return nullptr;
  // The sum is made in 64 bits so that a huge dataLength cannot wrap past the limit test. With
  // width 2 and 65000 bytes kept, 531 data bytes give exactly 65535 and pass; 532 give null.
  const uint64_t kept = extraBlockLength(block, without, blockLength, width);
  const uint64_t total = kept + 2 + width + dataLength;
  if (total > (width == 2 ? 0xFFFFull : 0xFFFFFFFFull)) return nullptr;
  auto* out = static_cast<uint8_t*>(ostp::taskMemAlloc(static_cast<size_t>(total)));
  if (!out) return nullptr;
  const uint32_t copied = copyExtraBlockWithout(out, block, without, static_cast<uint32_t>(kept),
                                                blockLength, width);
  putField(out + copied, id, dataLength, data, width);
  if (newLength) *newLength = static_cast<uint32_t>(total);
  return out;
}

}  // namespace

const uint8_t* nextExtraField(const uint8_t* block, uint16_t* id, uint32_t* length,
                              uint32_t* remaining, uint32_t width) {
  if (!block || !remaining || !validWidth(width) || *remaining < 2 + width) return nullptr;
  const uint16_t fieldId = static_cast<uint16_t>(block[0] | block[1] << 8);
  const uint32_t fieldLength = getLength(block + 2, width);
  *remaining -= 2 + width;
  if (id) *id = fieldId;
  if (length) *length = fieldLength;
  // The outputs and *remaining have changed by now although the answer is null, so they mean
  // something only after a non-null result.
  if (*remaining < fieldLength) return nullptr;
  return block + 2 + width;
}

const uint8_t* findExtraField(uint16_t id, uint32_t* length, const uint8_t* block,
                              uint32_t blockLength, uint32_t width) {
  const uint8_t* found = nullptr;
  forEachField(block, blockLength, width, [&](uint16_t fieldId, const uint8_t* data, uint32_t n) {
    // The walk goes on to the end of the block, but later fields with the id are passed over.
    // *length stays untouched when nothing is found.
    if (found || fieldId != id) return;
    found = data;
    if (length) *length = n;
  });
  return found;
}

uint32_t extraBlockLength(const uint8_t* block, const uint16_t* without, uint32_t blockLength,
                          uint32_t width) {
  uint32_t total = 0;
  forEachField(block, blockLength, width, [&](uint16_t fieldId, const uint8_t*, uint32_t n) {
    if (!without || fieldId != *without) total += 2 + width + n;
  });
  return total;
}

uint32_t copyExtraBlockWithout(uint8_t* destination, const uint8_t* source,
                               const uint16_t* without, uint32_t capacity,
                               uint32_t sourceLength, uint32_t width) {
  if (!destination) return 0;
  uint32_t written = 0;
  bool full = false;
  forEachField(source, sourceLength, width, [&](uint16_t fieldId, const uint8_t* data, uint32_t n) {
    if (full || (without && fieldId == *without)) return;
    const uint64_t after = uint64_t{written} + 2 + width + n;
    if (after > capacity) {
      // Once a field does not fit, later ones are skipped even if smaller, so the result is an
      // unbroken run from the start of the kept fields.
      full = true;
      return;
    }
    putField(destination + written, fieldId, n, data, width);
    written = static_cast<uint32_t>(after);
  });
  return written;
}

uint8_t* replaceExtraField(const uint8_t* block, uint32_t blockLength, uint16_t id,
                           uint32_t dataLength, const void* data, uint32_t* newLength,
                           uint32_t width) {
  return rebuild(block, blockLength, &id, id, dataLength, data, newLength, width);
}

uint8_t* appendExtraField(const uint8_t* block, uint32_t blockLength, uint16_t id,
                          uint32_t dataLength, const void* data, uint32_t* newLength,
                          uint32_t width) {
  return rebuild(block, blockLength, nullptr, id, dataLength, data, newLength, width);
}

uint32_t removeExtraField(uint8_t* block, uint16_t id, uint32_t blockLength, uint32_t width) {
  uint32_t length = 0;
  const uint8_t* found = findExtraField(id, &length, block, blockLength, width);
  // Without a match nothing moves, but stray bytes at the end are still dropped from the length: a
  // 10-byte field followed by 2 stray bytes gives 10.
  if (!found) return extraBlockLength(block, nullptr, blockLength, width);
  uint8_t* start = const_cast<uint8_t*>(found) - 2 - width;
  // Copying starts at the first removed field, as everything before it is already in place. With
  // fields of 10, 8 and 6 bytes and the middle one removed, offset is 10, copied is 6 and the
  // answer is 16.
  const uint32_t offset = static_cast<uint32_t>(start - block);
  const uint32_t copied =
      copyExtraBlockWithout(start, start, &id, blockLength - offset, blockLength - offset, width);
  return offset + copied;
}
