#pragma once
// Blocks of tagged extra fields: a field is a u16 id, a length and that many data bytes, all
// little-endian. Header blocks use a 2-byte length, the archive extra data record a 4-byte
// one; the width is given to every operation and any other width makes a block read as empty.
// Bytes at the end of a block that do not make a whole field end every walk and are ignored,
// so a damaged block never leads a walk outside its bytes. None of these throws.
#include <cstdint>

namespace ExtraFieldWidth {
inline constexpr uint32_t Header = 2;
inline constexpr uint32_t Record = 4;
}  // namespace ExtraFieldWidth

// The data of the field at block, or null when no whole field starts there. remaining is
// lowered by the field's header only: the caller steps over the data itself.
const uint8_t* nextExtraField(const uint8_t* block, uint16_t* id, uint32_t* length,
                              uint32_t* remaining, uint32_t width);
// The data of the first field with the id, or null.
const uint8_t* findExtraField(uint16_t id, uint32_t* length, const uint8_t* block,
                              uint32_t blockLength, uint32_t width);
// Bytes of all whole fields (headers included) whose id is not *without (all when null).
uint32_t extraBlockLength(const uint8_t* block, const uint16_t* without, uint32_t blockLength,
                          uint32_t width);
// Copies the whole fields whose id is not *without, rewritten in the width, while they fit
// the capacity; answers the bytes written. Source and destination may overlap when the
// destination does not start after the first field copied.
uint32_t copyExtraBlockWithout(uint8_t* destination, const uint8_t* source,
                               const uint16_t* without, uint32_t capacity,
                               uint32_t sourceLength, uint32_t width);
// A new task-allocated block (adopt it with MxBuffer::assign(block, size, false)): every field
// of the old one but those with the id, then the new field. Null for null data or when the
// block would outgrow the 2-byte form.
uint8_t* replaceExtraField(const uint8_t* block, uint32_t blockLength, uint16_t id,
                           uint32_t dataLength, const void* data, uint32_t* newLength,
                           uint32_t width);
// As replaceExtraField, but fields with the same id stay.
uint8_t* appendExtraField(const uint8_t* block, uint32_t blockLength, uint16_t id,
                          uint32_t dataLength, const void* data, uint32_t* newLength,
                          uint32_t width);
// Removes every field with the id in place; answers the new length of the block.
uint32_t removeExtraField(uint8_t* block, uint16_t id, uint32_t blockLength, uint32_t width);
