#include "codec/DeflateCompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/DeflateCb.h"
#include "core/MxThrow.h"

DeflateCompressStream::DeflateCompressStream(uint32_t method) : CompressStream(true), method_(method) {}

DeflateCompressStream::~DeflateCompressStream() {
  closeQuietly();
}

MxPtr<MxCompressStream> DeflateCompressStream::create(MxStream* stream, uint32_t method, uint16_t level) {
  if (stream == nullptr || (method != 8 && method != 9)) MX_THROW(MxStatus::InvalidArgument);
  if (level == 0) level = 5;
  if (level > 9) level = 9;
  auto* object = new (std::nothrow) DeflateCompressStream(method);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, level, 0);
  return out;
}

void DeflateCompressStream::begin() {
  if (work_.size() < codecWorkSize(method_)) work_.allocate(codecWorkSize(method_));
  if (deflateCbStart(writeCallback, work_.base(), this, param_, method_ == 8) != 0)
    MX_THROW(MxStatus::CoderStartFailed);
  CompressStream::begin();
  status_ = 0;
}

void DeflateCompressStream::end() {
  if (!(state_ & Active)) return;
  work_.release();
  CompressStream::end();
}

uint32_t DeflateCompressStream::write(const void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  status_ = 0;
  if (deflateCbWrite(work_.base(), buffer, count) != 0) MX_THROW(MxStatus::DataError);
  throwIfFailed();
  uncompressedCount_ += count;
  return count;
}

void DeflateCompressStream::close() {
  status_ = 0;
  if (stream_ && (state_ & Active) && work_.size() != 0) {
    if (deflateCbFinish(work_.base()) != 0) MX_THROW(MxStatus::FinishFailed);
    throwIfFailed();
    end();
  }
  stream_.reset();
}

uint32_t DeflateCompressStream::getMethodID() { return method_; }
