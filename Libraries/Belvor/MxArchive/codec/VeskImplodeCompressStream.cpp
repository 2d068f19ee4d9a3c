/*
 * Compresses with the callback form of the implode coder, whose whole state lives in work_ from
 * begin() to end(). Output leaves through writeCallback during the coder's calls, so there is no
 * staging buffer here; a failure inside the callback is picked up afterwards through
 * throwIfFailed().
 */
#include "codec/VeskImplodeCompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/ImplodeCb.h"
#include "core/MxThrow.h"

VeskImplodeCompressStream::VeskImplodeCompressStream() : CompressStream(true) {}

VeskImplodeCompressStream::~VeskImplodeCompressStream() {
  closeQuietly();
}

MxPtr<MxCompressStream> VeskImplodeCompressStream::create(MxStream* stream, uint16_t dictionarySize,
                                                          uint8_t literalMode) {
  // Other sizes are refused, whereas VeskCompressStream::create replaces them with 4096 for method
  // 10.
  if (stream == nullptr || (dictionarySize != 1024 && dictionarySize != 2048 && dictionarySize != 4096))
    MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) VeskImplodeCompressStream();
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, dictionarySize, literalMode);
  return out;
}

void VeskImplodeCompressStream::begin() {
  if (work_.size() < codecWorkSize(10)) work_.allocate(codecWorkSize(10));
  if (implodeCbStart(writeCallback, work_.base(), this, flag_, param_) != 0) MX_THROW(MxStatus::CoderStartFailed);
  CompressStream::begin();
  status_ = 0;
}

void VeskImplodeCompressStream::end() {
  if (!(state_ & Active)) return;
  work_.release();
  CompressStream::end();
}

uint32_t VeskImplodeCompressStream::write(const void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  // Cleared first so that throwIfFailed() reports only this call. The count rises after both
  // checks, so a failed write adds nothing to it.
  status_ = 0;
  if (implodeCbWrite(work_.base(), buffer, count) != 0) MX_THROW(MxStatus::DataError);
  throwIfFailed();
  uncompressedCount_ += count;
  return count;
}

void VeskImplodeCompressStream::close() {
  if (stream_ && (state_ & Active)) {
    status_ = 0;
    if (implodeCbFinish(work_.base()) != 0) MX_THROW(MxStatus::FinishFailed);
    throwIfFailed();
    // Must follow implodeCbFinish, which still works in the area that end() releases.
    end();
  }
  stream_.reset();
}

uint32_t VeskImplodeCompressStream::getMethodID() { return 10; }
