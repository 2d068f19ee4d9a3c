/*
 * Compresses by pointing the engine straight at the caller's input and collecting its output in
 * one staging buffer, which drain() passes to the underlying stream. The method number picks the
 * implode or the deflate calls in begin(), code() and end(), so those three must agree. Data may
 * be written only while the stream is active, and close() has to run the engine to its end mark
 * before end() releases it.
 */
#include "codec/VeskCompressStream.h"

#include <cstring>
#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/WorkArena.h"
#include "core/MxThrow.h"

VeskCompressStream::VeskCompressStream(uint32_t method, uint32_t bufferSize)
    : CompressStream(true), method_(method), bufferSize_(bufferSize == 0 ? 0x8000 : bufferSize) {}

VeskCompressStream::~VeskCompressStream() {
  closeQuietly();
}

MxPtr<MxCompressStream> VeskCompressStream::create(MxStream* stream, uint32_t method, uint16_t level,
                                                   uint16_t literalMode, uint32_t bufferSize) {
  if (stream == nullptr || method < 8 || method > 10) MX_THROW(MxStatus::InvalidArgument);
  if (method == 10) {
    if (level != 1024 && level != 2048 && level != 4096) level = 4096;
  } else if (level == 0) {
    level = 5;
  } else if (level > 9) {
    level = 9;
  }
  auto* object = new (std::nothrow) VeskCompressStream(method, bufferSize);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, level, literalMode);
  return out;
}

void VeskCompressStream::begin() {
  // Zeroing comes first because a reused record would carry over old pointers and counts; the
  // allocator hooks must then be in place before the init call that receives the record.
  std::memset(&engineState_, 0, sizeof(engineState_));
  if (buffer_.size() < bufferSize_) buffer_.allocate(bufferSize_);
  engineState_.alloc = engineHeapAlloc;
  engineState_.free = engineHeapFree;
  int r;
  if (method_ == 10)
    r = veskImplodeInit(&engineState_, flag_ != 0 ? 1 : 0, param_);
  else
    r = veskDeflateInit(&engineState_, param_, method_ == 8 ? 1 : 0);
  if (r != VESK_OK) {
    if (method_ == 10)
      veskImplodeEnd(&engineState_);
    else
      veskDeflateEnd(&engineState_);
    MX_THROW(MxStatus::CoderStartFailed);
  }
  engineState_.nextIn = buffer_;
  engineState_.nextOut = buffer_;
  engineState_.availOut = bufferSize_;
  wroteData_ = false;
  CompressStream::begin();
}

void VeskCompressStream::end() {
  if (!(state_ & Active)) return;
  // The result is kept until the base class has ended too, so a failing engine end is still
  // reported but cannot skip that step.
  const int r = method_ == 10 ? veskImplodeEnd(&engineState_) : veskDeflateEnd(&engineState_);
  CompressStream::end();
  if (r != VESK_OK) MX_THROW(MxStatus::FinishFailed);
}

int VeskCompressStream::code(int flush) {
  return method_ == 10 ? veskImplode(&engineState_, flush) : veskDeflate(&engineState_, flush);
}

void VeskCompressStream::drain() {
  uint8_t* base = buffer_;
  // What the engine produced is the room it used up: with a 32768-byte buffer and availOut at
  // 32000, 768 bytes are counted and written. The whole buffer is then offered again, so nothing
  // may stay in it across a drain.
  const uint32_t produced = bufferSize_ - engineState_.availOut;
  if (produced != 0) {
    compressedCount_ += produced;
    if (stream_->write(base, produced) != produced) MX_THROW(MxStatus::ShortWrite);
  }
  engineState_.nextOut = base;
  engineState_.availOut = bufferSize_;
}

uint32_t VeskCompressStream::write(const void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (count == 0) return 0;
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  uncompressedCount_ += count;
  wroteData_ = true;
  engineState_.nextIn = static_cast<const uint8_t*>(buffer);
  engineState_.availIn = count;
  engineState_.nextOut = buffer_;
  engineState_.availOut = bufferSize_;
  // One call may stop with input left over because the output buffer is full, so coding and
  // draining alternate until availIn is 0. Draining comes before the error check, so bytes made
  // ahead of a failure still reach the stream.
  do {
    const int r = code(VESK_NO_FLUSH);
    drain();
    if (r < 0) MX_THROW(MxStatus::DataError);
  } while (engineState_.availIn != 0);
  engineState_.nextIn = buffer_;  // never keep a pointer into the caller's buffer
  return count;
}

void VeskCompressStream::flush() {
  streamOrThrow();
  if (state_ & Active) drain();
}

void VeskCompressStream::close() {
  if (stream_ && (state_ & Active)) {
    engineState_.nextIn = buffer_;
    engineState_.availIn = 0;
    engineState_.nextOut = buffer_;
    engineState_.availOut = bufferSize_;
    for (;;) {
      const int r = code(VESK_FINISH);
      if (r < 0) MX_THROW(MxStatus::FinishFailed);
      // Sampled before drain(), which resets availOut to the full buffer size and would make every
      // round look as if room had been left.
      const bool roomLeft = engineState_.availOut != 0;
      drain();
      if (r == VESK_STREAM_END) break;
      // A finishing coder stops only when its output is full; anything else would lose data.
      if (roomLeft) MX_THROW(MxStatus::FinishFailed);
    }
    end();
  }
  // Reached only when finishing succeeded or there was nothing to finish; a throw above leaves
  // stream_ set.
  stream_.reset();
}

uint32_t VeskCompressStream::getMethodID() { return method_; }
