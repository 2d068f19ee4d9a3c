#pragma once
// Field readers for the record parsers of the archive formats, over memory blocks: each takes
// the bytes left in the block, refuses (104) to read past it and answers the advanced pointer.
// littleEndian false reads big-endian fields.
#include <cstdint>

const uint8_t* readUInt8(const uint8_t* p, uint32_t& remaining, uint8_t& out);
const uint8_t* readUInt16(const uint8_t* p, uint32_t& remaining, uint16_t& out, bool littleEndian);
const uint8_t* readUInt32(const uint8_t* p, uint32_t& remaining, uint32_t& out, bool littleEndian);
const uint8_t* readUInt64(const uint8_t* p, uint32_t& remaining, uint64_t& out, bool littleEndian);
// No bounds check: the caller has made sure of 8 bytes.
const uint8_t* getUInt64(const uint8_t* p, uint64_t& out, bool littleEndian);

// The first (or last) place where the signature's four bytes, laid out in the byte order,
// occur in the block; null when they do not (or the block is shorter than 4 bytes).
const uint8_t* findSignature(const uint8_t* block, uint32_t size, uint32_t signature,
                             bool littleEndian);
const uint8_t* findSignatureReverse(const uint8_t* block, uint32_t size, uint32_t signature,
                                    bool littleEndian);
