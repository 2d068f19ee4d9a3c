/*
 * Decodes a whole shrunk item in one pass: copyTo hands unshrinkCb the read and write callbacks
 * with this object as their context, so the data move through the callbacks and read() only
 * throws. The destination is held just for the length of that call, and the byte totals come from
 * the base class counters.
 */
#include "codec/ShrunkExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/UnshrinkCb.h"
#include "core/MxThrow.h"

ShrunkExtractStream::ShrunkExtractStream() : CompressStream(false) {}

ShrunkExtractStream::~ShrunkExtractStream() = default;

MxPtr<MxCompressStream> ShrunkExtractStream::create(MxStream* stream) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) ShrunkExtractStream;
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

uint32_t ShrunkExtractStream::read(void*, uint32_t) { MX_THROW(MxStatus::NotReadable); }

void ShrunkExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  streamOrThrow();
  const uint32_t size = codecWorkSize(0x8001);
  if (work_.size() < size) work_.allocate(size);
  destination_ = destination;
  status_ = 0;
  const int result = unshrinkCb(readCallback, writeCallback, work_.base(), this);
  destination_.reset();
  // Checked before result: unshrinkCb ignores what its writes return and takes a zero-byte read as
  // the end of input, so it can answer 0 although a callback failed.
  throwIfFailed();
  if (result != 0) throwCoreResult(result);
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}

uint32_t ShrunkExtractStream::getStat(MxStat* stat) {
  uint32_t caps = streamOrThrow()->getStat(stat);
  caps &= ~(MxStreamCaps::Readable | MxStreamCaps::Writable | MxStreamCaps::RelativeSeek |
            MxStreamCaps::MultiVolume | MxStreamCaps::Resizable);
  return caps | MxStreamCaps::ReadAccess;
}

uint32_t ShrunkExtractStream::getMethodID() { return 1; }
