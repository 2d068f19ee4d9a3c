/*
 * Buffers single bytes in front of a stream. An object serves one direction only, since reading
 * and writing share buffer_ and limit_. A writer must end with flush, as writeByte passes on a
 * block only when the next byte finds it full.
 */
#include "codec/MyPPMDStream.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

MyPPMDStream::MyPPMDStream(MxStream* stream) : stream_(stream), buffer_(new uint8_t[BufferSize]) {}

bool MyPPMDStream::refill() {
  if (ended_) return false;
  cursor_ = 0;
  limit_ = 0;
  // A short read may come before the end; only 0 bytes mean the end.
  while (limit_ == 0) {
    const uint32_t got = stream_->read(buffer_.get(), BufferSize);
    if (got == 0) {
      ended_ = true;
      return false;
    }
    limit_ = got;
  }
  return true;
}

uint32_t MyPPMDStream::readBlock(uint8_t* out, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    const int b = readByte();
    if (b < 0) break;
    out[done++] = static_cast<uint8_t>(b);
  }
  return done;
}

void MyPPMDStream::flush() {
  if (limit_ == 0) return;
  const uint32_t wrote = stream_->write(buffer_.get(), limit_);
  if (wrote != limit_) MX_THROW(MxStatus::ShortWrite);
  // Emptied only after a complete write.
  limit_ = 0;
}
