#include "codec/LZMAExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/LzmaCb.h"
#include "core/MxThrow.h"

LZMAExtractStream::LZMAExtractStream(uint64_t size) : CompressStream(false), size_(size) {}

LZMAExtractStream::~LZMAExtractStream() { closeQuietly(); }

MxPtr<MxCompressStream> LZMAExtractStream::create(MxStream* stream, uint64_t size) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) LZMAExtractStream(size);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* LZMAExtractStream::getInterface(uint32_t id) {
  if (id == MxClsid::LZMAExtractStream) return static_cast<MxCompressStream*>(this);
  return CompressStream::getInterface(id);
}

void LZMAExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  streamOrThrow();
  destination_ = destination;
  status_ = 0;
  uint32_t unused = 0;
  const int result = lzmaDecodeCb(readCallback, writeCallback, this, this, size_, &unused);
  destination_.reset();
  throwIfFailed();
  if (result == 2) MX_THROW(MxStatus::WrongData);
  if (result != 0) throwCoreResult(result);
  if (size_ == LzmaUnknownSize) {
    // Only the end marker told where the data end: what was read beyond it belongs to whatever
    // follows (a ZIP item's descriptor and the next item, read front to back), so the source
    // goes back to the first byte after the data when it can.
    if (unused != 0) {
      compressedCount_ -= unused;
      if (stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek)
        stream_->seek(-static_cast<int64_t>(unused), MxSeek::Current, MxSeek::CurrentDisk);
    }
    finished_ = true;
  }
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}

uint32_t LZMAExtractStream::getMethodID() { return 14; }

uint32_t LZMAExtractStream::read(void* buffer, uint32_t count) {
  if (finished_) return 0;
  return CompressStream::read(buffer, count);
}
