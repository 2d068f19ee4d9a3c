#include "codec/DeflateExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/InflateCb.h"
#include "codec/VeskExtractStream.h"
#include "core/MxThrow.h"

DeflateExtractStream::DeflateExtractStream(uint32_t method) : CompressStream(false), method_(method) {}

DeflateExtractStream::~DeflateExtractStream() = default;

MxPtr<MxCompressStream> DeflateExtractStream::create(MxStream* stream, uint32_t method) {
  if (stream == nullptr || (method != 8 && method != 9)) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) DeflateExtractStream(method);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void DeflateExtractStream::begin() {
  // A restart (setStream, or a rewind) decodes from the first compressed byte again.
  reader_.reset();
  CompressStream::begin();
}

uint32_t DeflateExtractStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (!reader_) reader_ = VeskExtractStream::create(stream, method_, 0x8000);
  return reader_->read(buffer, count);
}

void DeflateExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead,
                                  uint64_t* bytesWritten) {
  streamOrThrow();
  const uint32_t size = codecWorkSize(method_ | 0x8000);
  if (work_.size() < size) work_.allocate(size);
  destination_ = destination;
  status_ = 0;
  const int result = inflateCb(readCallback, writeCallback, work_.base(), this, method_ == 8);
  destination_.reset();
  throwIfFailed();
  if (result != 0) throwCoreResult(result);
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}

uint32_t DeflateExtractStream::getStat(MxStat* stat) {
  uint32_t caps = streamOrThrow()->getStat(stat);
  caps &= ~(MxStreamCaps::Writable | MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume |
            MxStreamCaps::Resizable);
  return caps | MxStreamCaps::Readable | MxStreamCaps::ReadAccess;
}

uint64_t DeflateExtractStream::getCompressedSize() {
  return reader_ ? reader_->getCompressedSize() : compressedCount_;
}

uint64_t DeflateExtractStream::getUncompressedSize() {
  return reader_ ? reader_->getUncompressedSize() : uncompressedCount_;
}

uint32_t DeflateExtractStream::getMethodID() { return method_; }
