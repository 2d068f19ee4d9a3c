#include "codec/VeskExtractStream.h"

#include <cstring>
#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/WorkArena.h"
#include "core/MxThrow.h"

VeskExtractStream::VeskExtractStream(uint32_t method, uint32_t bufferSize)
    : CompressStream(false), method_(method), bufferSize_(bufferSize == 0 ? 0x8000 : bufferSize) {}

VeskExtractStream::~VeskExtractStream() {
  closeQuietly();
}

MxPtr<MxCompressStream> VeskExtractStream::create(MxStream* stream, uint32_t method, uint32_t bufferSize) {
  if (stream == nullptr || method < 8 || method > 10) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) VeskExtractStream(method, bufferSize);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void VeskExtractStream::begin() {
  std::memset(&engine_, 0, sizeof(engine_));
  if (buffer_.size() < bufferSize_) buffer_.allocate(bufferSize_);
  engine_.alloc = engineHeapAlloc;
  engine_.free = engineHeapFree;
  int r;
  if (method_ == 10)
    r = veskExplodeInit(&engine_);
  else
    r = veskInflateInit(&engine_, method_ == 8 ? 1 : 0);
  if (r != VESK_OK) {
    if (engine_.internal != nullptr) {
      if (method_ == 10)
        veskExplodeEnd(&engine_);
      else
        veskInflateEnd(&engine_);
    }
    MX_THROW(MxStatus::CoderStartFailed);
  }
  engine_.nextIn = buffer_;
  engine_.availIn = 0;
  finished_ = false;
  sourceDone_ = false;
  CompressStream::begin();
}

void VeskExtractStream::end() {
  if (!(state_ & Active)) return;
  const int r = method_ == 10 ? veskExplodeEnd(&engine_) : veskInflateEnd(&engine_);
  CompressStream::end();
  if (r != VESK_OK) MX_THROW(MxStatus::FinishFailed);
}

int VeskExtractStream::code(int flush) {
  return method_ == 10 ? veskExplode(&engine_, flush) : veskInflate(&engine_, flush);
}

// The compressed data have ended: input read ahead beyond them does not belong to the item, and
// the underlying stream goes back to the first byte after them when it can.
void VeskExtractStream::endOfData() {
  const uint32_t unused = engine_.availIn;
  if (unused != 0) {
    compressedCount_ -= unused;
    if (stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek)
      stream_->seek(-static_cast<int64_t>(unused), MxSeek::Current, MxSeek::CurrentDisk);
    engine_.availIn = 0;
  }
  finished_ = true;
}

uint32_t VeskExtractStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (count == 0 || finished_) return 0;
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  engine_.nextOut = static_cast<uint8_t*>(buffer);
  engine_.availOut = count;
  for (;;) {
    if (engine_.availIn == 0 && !sourceDone_) {
      const uint32_t n = stream->read(buffer_, bufferSize_);
      if (n < bufferSize_) sourceDone_ = true;
      compressedCount_ += n;
      engine_.nextIn = buffer_;
      engine_.availIn = n;
    }
    const bool last = sourceDone_ && engine_.availIn == 0;
    int r = code(VESK_NO_FLUSH);
    if (r < 0) MX_THROW(MxStatus::DataError);
    if (r == VESK_STREAM_END) {
      endOfData();
      break;
    }
    if (engine_.availOut == 0) break;
    if (last) {
      // No more input will come: the decoder finishes with what it has, and the data have
      // ended only when it says so (a call that runs out of output room continues next time).
      r = code(VESK_FINISH);
      if (r < 0) MX_THROW(MxStatus::DataError);
      if (r == VESK_STREAM_END) {
        endOfData();
        break;
      }
      if (engine_.availOut == 0) break;
      if (engine_.totalIn == 0) {  // no compressed byte at all: an empty item
        endOfData();
        break;
      }
      MX_THROW(MxStatus::DataError);
    }
  }
  const uint32_t produced = count - engine_.availOut;
  uncompressedCount_ += produced;
  engine_.nextOut = nullptr;
  engine_.availOut = 0;
  return produced;
}

uint32_t VeskExtractStream::getMethodID() { return method_; }
