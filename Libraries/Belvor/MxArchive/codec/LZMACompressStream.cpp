/*
 * Runs an LZMA encoder in a single pull: copyFrom sets the source, and the encoder then reads and
 * writes through callbacks until the source is used up. The plain size only affects the
 * dictionary. Errors kept in status_ by the callbacks are raised before the encoder's own result
 * is looked at.
 */
#include "codec/LZMACompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/LzmaCb.h"
#include "core/MxThrow.h"

LZMACompressStream::LZMACompressStream(uint16_t level, uint16_t options)
    : CompressStream(true), level_(level), options_(options) {}

MxPtr<MxCompressStream> LZMACompressStream::create(MxStream* stream, uint16_t level, uint16_t options) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) LZMACompressStream(level, options);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(static_cast<CompressStream*>(object));
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* LZMACompressStream::getInterface(uint32_t id) {
  // The casts matter: the two bases lie at different addresses in the object, and a void pointer
  // keeps no type to correct that later.
  if (id == MxClsid::LZMACompressStream) return static_cast<MxCompressStream*>(this);
  if (id == MxIid::CompressStreamCopyFrom) return static_cast<MxCompressStreamCopyFrom*>(this);
  return CompressStream::getInterface(id);
}

uint32_t LZMACompressStream::write(const void*, uint32_t) { MX_THROW(MxStatus::NotWritable); }

uint32_t LZMACompressStream::getMethodID() { return 14; }

uint32_t LZMACompressStream::dictionaryFor(uint64_t size) {
  if (size >= (1u << 24)) return 1u << 24;  // also the unknown size
  if (size == 0) return 4096;
  // Rounds up to a multiple of 512: 1000 becomes 1511, then 1024. The check above keeps the result
  // within 1 << 24.
  return static_cast<uint32_t>((size + 511) & ~uint64_t{511});
}

void LZMACompressStream::copyFrom(MxStream* source, uint64_t size, uint64_t* bytesRead, uint64_t* bytesWritten) {
  if (source == nullptr) MX_THROW(MxStatus::InvalidArgument);
  streamOrThrow();
  sourceRef_ = source;
  source_ = source;
  status_ = 0;
  // Clears a mark that an earlier copy may have left.
  state_ &= static_cast<uint16_t>(~SourceDone);
  const int result =
      lzmaEncodeCb(readCallback, writeCallback, this, this, level_, options_, dictionaryFor(size));
  source_ = nullptr;
  sourceRef_.reset();
  throwIfFailed();
  if (result == 8) MX_THROW(MxStatus::NoMemory);
  if (result != 0) throwCoreResult(result);
  // Bytes read are plain and bytes written are compressed, the reverse of an extract stream.
  if (bytesRead) *bytesRead = getUncompressedSize();
  if (bytesWritten) *bytesWritten = getCompressedSize();
}
