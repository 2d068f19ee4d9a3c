/*
 * Decodes imploded items in two ways: copyTo pushes the whole item through a callback decoder,
 * while read, for method 10 alone, pulls from an inner stream. Once that inner stream exists, the
 * size getters take their counts from it instead of from this object's own counters.
 */
#include "codec/VeskImplodeExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/ExplodeCb.h"
#include "codec/VeskExtractStream.h"
#include "core/MxThrow.h"

VeskImplodeExtractStream::VeskImplodeExtractStream(uint32_t method, uint32_t flags)
    : CompressStream(false), method_(method), flags_(flags) {}

VeskImplodeExtractStream::~VeskImplodeExtractStream() = default;

MxPtr<MxCompressStream> VeskImplodeExtractStream::create(MxStream* stream, uint32_t method, uint32_t flags) {
  if (stream == nullptr || (method != 6 && method != 10)) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) VeskImplodeExtractStream(method, method == 6 ? flags : 0);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void VeskImplodeExtractStream::begin() {
  reader_.reset();  // a restart decodes from the first compressed byte again
  CompressStream::begin();
}

uint32_t VeskImplodeExtractStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (method_ == 6) MX_THROW(MxStatus::NotReadable);
  if (!reader_) reader_ = VeskExtractStream::create(stream, 10, 0x8000);
  return reader_->read(buffer, count);
}

// The count argument is ignored: the decoder runs over the whole item, and the sizes reported are
// the stream's totals.
void VeskImplodeExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead,
                                      uint64_t* bytesWritten) {
  streamOrThrow();
  const uint32_t size = codecWorkSize(method_ | 0x8000);
  if (work_.size() < size) work_.allocate(size);
  destination_ = destination;
  status_ = 0;
  const int result = method_ == 6 ? explodeCb(readCallback, writeCallback, work_.base(), this, flags_)
                                  : explodeVeskCb(readCallback, writeCallback, work_.base(), this);
  // Released before the checks below can throw, so a failed copy does not hold on to the
  // destination.
  destination_.reset();
  // Comes before the result is examined, so a failure recorded during the callbacks is reported
  // rather than the decoder's own code.
  throwIfFailed();
  // Result 3 is accepted in one case: four compressed bytes taken and nothing produced. Five bytes
  // taken, or one produced, makes it an error.
  const bool emptyItem = result == 3 && compressedCount_ == 4 && uncompressedCount_ == 0;
  if (result != 0 && !emptyItem) throwCoreResult(result);
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}

uint32_t VeskImplodeExtractStream::getStat(MxStat* stat) {
  uint32_t caps = streamOrThrow()->getStat(stat);
  caps &= ~(MxStreamCaps::Readable | MxStreamCaps::Writable | MxStreamCaps::RelativeSeek |
            MxStreamCaps::MultiVolume | MxStreamCaps::Resizable);
  // Added back for method 10 only, because read throws for method 6.
  if (method_ == 10) caps |= MxStreamCaps::Readable;
  return caps | MxStreamCaps::ReadAccess;
}

uint64_t VeskImplodeExtractStream::getCompressedSize() {
  return reader_ ? reader_->getCompressedSize() : compressedCount_;
}

uint64_t VeskImplodeExtractStream::getUncompressedSize() {
  return reader_ ? reader_->getUncompressedSize() : uncompressedCount_;
}

uint32_t VeskImplodeExtractStream::getMethodID() { return method_; }
