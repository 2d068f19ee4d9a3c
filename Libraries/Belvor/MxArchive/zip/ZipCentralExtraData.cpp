/*
 * Keeps the record's data as one block in buffer_ with its used length in length_, and the two
 * have to change together. Edits build a new block through the shared extra field functions and
 * install it with adopt, while removal only updates the length. The block enters and leaves either
 * as bare data (load, save) or through a stream, where writeTo adds the 8-byte header that
 * readFrom expects to be consumed already.
 */
#include "zip/ZipCentralExtraData.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipBytes.h"
#include "zip/ZipStatus.h"

void* ZipCentralExtraData::getInterface(uint32_t id) {
  if (id == MxIid::ZipExtract56) return static_cast<MxZipCentralExtraData*>(this);
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  return nullptr;
}

const uint8_t* ZipCentralExtraData::nextField(const uint8_t* data, uint16_t* id,
                                              uint32_t* length, uint32_t* remaining) {
  return nextExtraField(data, id, length, remaining, ExtraFieldWidth::Record);
}

// A null block means the edit could not be built. The throw comes before any member changes, so
// the old fields remain.
void ZipCentralExtraData::adopt(uint8_t* block, uint32_t length) {
  if (!block) MX_THROW(ZipStatus::ExtraBlockTooLarge);
  buffer_.assign(block, length, false);
  length_ = length;
}

void ZipCentralExtraData::replaceField(uint16_t id, const void* data, uint32_t length) {
  uint32_t newLength = 0;
  uint8_t* block = replaceExtraField(buffer_, length_, id, length, data, &newLength,
                                     ExtraFieldWidth::Record);
  adopt(block, newLength);
}

void ZipCentralExtraData::appendField(uint16_t id, const void* data, uint32_t length) {
  uint32_t newLength = 0;
  uint8_t* block = appendExtraField(buffer_, length_, id, length, data, &newLength,
                                    ExtraFieldWidth::Record);
  adopt(block, newLength);
}

void ZipCentralExtraData::removeField(uint16_t id) {
  // The field is taken out within buffer_, so only the length needs storing. An empty block is
  // left alone.
  if (length_) length_ = removeExtraField(buffer_, id, length_, ExtraFieldWidth::Record);
}

uint32_t ZipCentralExtraData::sizeMax(uint32_t) { return length_; }

uint32_t ZipCentralExtraData::load(const void* data, uint32_t size, uint32_t) {
  buffer_.assign(size ? data : nullptr, size);
  length_ = size;
  return size;
}

// Copies only when the whole block fits, and answers the needed length either way. A result above
// size tells the caller that nothing was copied.
uint32_t ZipCentralExtraData::save(void* buffer, uint32_t size, uint32_t) {
  if (buffer && size >= length_ && length_) std::memcpy(buffer, buffer_.base(), length_);
  return length_;
}

uint32_t ZipCentralExtraData::readFrom(MxStream* stream, uint32_t length) {
  if (!stream || length == 0) MX_THROW(MxStatus::InvalidArgument);
  // The length comes from the archive: the block grows with what the stream delivers
  // instead of being sized by the claim.
  std::vector<uint8_t> data;
  // Steps of at most 65,536 bytes: 200,000 bytes take three full steps and one of 3,392 if each
  // read is complete. After a short read the vector shrinks to what arrived, so the next step
  // continues without a gap.
  while (data.size() < length) {
    const size_t at = data.size();
    data.resize(at + std::min<size_t>(length - at, 0x10000));
    const uint32_t n = stream->read(data.data() + at, static_cast<uint32_t>(data.size() - at));
    data.resize(at + n);
    if (n == 0) break;
  }
  const auto done = static_cast<uint32_t>(data.size());
  // Data that ends early is kept and not thrown for; the caller has to compare the answer with
  // length.
  buffer_.assign(done ? data.data() : nullptr, done);
  length_ = done;
  return done;
}

uint32_t ZipCentralExtraData::writeTo(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  if (length_ == 0) return 0;
  uint8_t header[8];
  zipbytes::put32(zipbytes::put32(header, ZipSignature::ExtraDataRecord), length_);
  const uint32_t written = stream->write(header, sizeof header);
  // A short write does not throw here. The sum is then below 8 + length_, which the caller must
  // check.
  return written + stream->write(buffer_.base(), length_);
}
