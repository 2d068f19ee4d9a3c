/*
 * Decompresses on demand: read() lets the engine write straight into the caller's buffer and
 * refills the staging buffer from the underlying stream when its input runs out. Input not yet
 * consumed stays in that buffer between calls, so engineState_ and buffer_ must be left alone from
 * one read to the next. Once the engine reports the end of its data, endOfData() returns the
 * surplus input and later reads give 0.
 */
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
  std::memset(&engineState_, 0, sizeof(engineState_));
  if (buffer_.size() < bufferSize_) buffer_.allocate(bufferSize_);
  engineState_.alloc = engineHeapAlloc;
  engineState_.free = engineHeapFree;
  int r;
  if (method_ == 10)
    r = veskExplodeInit(&engineState_);
  else
    r = veskInflateInit(&engineState_, method_ == 8 ? 1 : 0);
  if (r != VESK_OK) {
    // The record was zeroed above, so a non-null internal means the failed init had already set up
    // state that needs the matching end call.
    if (engineState_.internal != nullptr) {
      if (method_ == 10)
        veskExplodeEnd(&engineState_);
      else
        veskInflateEnd(&engineState_);
    }
    MX_THROW(MxStatus::CoderStartFailed);
  }
  engineState_.nextIn = buffer_;
  engineState_.availIn = 0;
  finished_ = false;
  sourceDone_ = false;
  CompressStream::begin();
}

void VeskExtractStream::end() {
  if (!(state_ & Active)) return;
  const int r = method_ == 10 ? veskExplodeEnd(&engineState_) : veskInflateEnd(&engineState_);
  CompressStream::end();
  if (r != VESK_OK) MX_THROW(MxStatus::FinishFailed);
}

int VeskExtractStream::code(int flush) {
  return method_ == 10 ? veskExplode(&engineState_, flush) : veskInflate(&engineState_, flush);
}

// The compressed data have ended: input read ahead beyond them does not belong to the item, and
// the underlying stream goes back to the first byte after them when it can.
void VeskExtractStream::endOfData() {
  // With 32768 bytes read and 300 unused, compressedCount_ drops to 32468 and the stream moves
  // back by 300. The count is corrected even when the stream cannot seek.
  const uint32_t unused = engineState_.availIn;
  if (unused != 0) {
    compressedCount_ -= unused;
    if (stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek)
      stream_->seek(-static_cast<int64_t>(unused), MxSeek::Current, MxSeek::CurrentDisk);
    engineState_.availIn = 0;
  }
  finished_ = true;
}

uint32_t VeskExtractStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (count == 0 || finished_) return 0;
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  engineState_.nextOut = static_cast<uint8_t*>(buffer);
  engineState_.availOut = count;
  for (;;) {
    if (engineState_.availIn == 0 && !sourceDone_) {
      const uint32_t n = stream->read(buffer_, bufferSize_);
      // A short read counts as the end of the source, and no further read is tried. When the data
      // fill the buffer exactly, the next read returns 0 and sets the flag then.
      if (n < bufferSize_) sourceDone_ = true;
      compressedCount_ += n;
      engineState_.nextIn = buffer_;
      engineState_.availIn = n;
    }
    // Taken before code() runs, since that call may use up the input. The finishing call below is
    // thus made only after a round that began with nothing left to feed.
    const bool last = sourceDone_ && engineState_.availIn == 0;
    int r = code(VESK_NO_FLUSH);
    if (r < 0) MX_THROW(MxStatus::DataError);
    if (r == VESK_STREAM_END) {
      endOfData();
      break;
    }
    // A full caller's buffer ends the call without ending the data; the next read goes on from the
    // engine's state and the remaining input.
    if (engineState_.availOut == 0) break;
    if (last) {
      // No more input will come: the decoder finishes with what it has, and the data have
      // ended only when it says so (a call that runs out of output room continues next time).
      r = code(VESK_FINISH);
      if (r < 0) MX_THROW(MxStatus::DataError);
      if (r == VESK_STREAM_END) {
        endOfData();
        break;
      }
      if (engineState_.availOut == 0) break;
      if (engineState_.totalIn == 0) {  // no compressed byte at all: an empty item
        endOfData();
        break;
      }
      // Compressed bytes were consumed, the source is exhausted and the engine still reports no
      // end: the item is cut short, and this must not pass for a normal end.
      MX_THROW(MxStatus::DataError);
    }
  }
  const uint32_t produced = count - engineState_.availOut;
  uncompressedCount_ += produced;
  // The caller's buffer belongs to this call only, so the record must not keep pointing into it.
  engineState_.nextOut = nullptr;
  engineState_.availOut = 0;
  return produced;
}

uint32_t VeskExtractStream::getMethodID() { return method_; }
