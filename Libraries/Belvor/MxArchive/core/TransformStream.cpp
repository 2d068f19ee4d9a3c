#include "core/TransformStream.h"

#include <algorithm>
#include <cstring>
#include <new>

TransformStream::TransformStream(MxDataTransform* transform, MxStream* inner, uint32_t bufferSize)
    : FilteredStream(inner), transform_(transform) {
  if (!transform_) MX_THROW(MxStatus::NullObject);
  const uint32_t inBlock = std::max<uint32_t>(1, transform_->getInputBlockSize());
  const uint32_t outBlock = std::max<uint32_t>(1, transform_->getOutputBlockSize());
  inChunk_ = inBlock * (bufferSize / inBlock);
  if (inChunk_ == 0) MX_THROW(MxStatus::InvalidArgument);  // a buffer below one block
  keepBack_ = inBlock >= 2 ? inBlock : 0;
  outCapacity_ = outBlock * (bufferSize / outBlock) + ((inBlock > 1 || outBlock > 1) ? outBlock : 0);
  inBuffer_.allocate(inBlock + inChunk_);
  outBuffer_.allocate(std::max<uint32_t>(outCapacity_, 1));
}

TransformStream::~TransformStream() {
  try {
    close();
  } catch (...) {
    // Nobody is left to tell; a caller who needs the result closes the stream first.
  }
}

MxStream* TransformStream::openInner() const {
  MxStream* inner = innerOrThrow();
  if (!inner->isOpen()) MX_THROW(MxStatus::NotOpen);
  return inner;
}

uint32_t TransformStream::run(uint32_t n, bool final) {
  outPos_ = 0;
  outAvail_ = transform_->transform(inBuffer_.base(), n, outBuffer_.base(), outCapacity_, final);
  return outAvail_;
}

void TransformStream::writeOutput(MxStream* inner, uint32_t n) {
  if (n != 0 && inner->write(outBuffer_.base(), n) < n) MX_THROW(MxStatus::ShortWrite);
}

uint32_t TransformStream::read(void* buffer, uint32_t count) {
  MxStream* inner = openInner();
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* out = static_cast<uint8_t*>(buffer);
  uint8_t* in = inBuffer_;
  uint32_t done = 0;
  while (done < count) {
    if (outPos_ < outAvail_) {
      const uint32_t n = std::min(count - done, outAvail_ - outPos_);
      std::memcpy(out + done, static_cast<const uint8_t*>(outBuffer_) + outPos_, n);
      outPos_ += n;
      done += n;
      continue;
    }
    if (finished_) break;
    if (!ended_) {
      const uint32_t want = inChunk_ + keepBack_ - held_;
      const uint32_t got = inner->read(in + held_, want);
      inCount_ = held_ + got;
      if (got < want || (inner->getStat(nullptr) & MxStreamCaps::AtEnd)) ended_ = true;
    }
    if (ended_ && inCount_ <= inChunk_) {
      run(inCount_, true);
      held_ = inCount_ = 0;
      finished_ = true;
    } else {
      // More than one chunk at the end goes through in two calls, so that the final call's
      // output (padding included) fits the output buffer.
      run(inChunk_, false);
      held_ = inCount_ - inChunk_;
      if (held_) std::memmove(in, in + inChunk_, held_);
      inCount_ = held_;
    }
  }
  total_ += done;
  return done;
}

uint32_t TransformStream::write(const void* buffer, uint32_t count) {
  MxStream* inner = openInner();
  writing_ = true;
  if (count == 0) {
    // The final call goes out once, also over no data at all: a cipher makes its padding
    // block of it, without which a reader cannot decrypt the (empty) data.
    if (inCount_ != 0 || !finalWritten_) {
      writeOutput(inner, run(inCount_, true));
      inCount_ = 0;
      finalWritten_ = true;
    }
    return 0;
  }
  finalWritten_ = false;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const auto* data = static_cast<const uint8_t*>(buffer);
  uint8_t* in = inBuffer_;
  uint32_t done = 0;
  while (done < count) {
    // A full buffer goes through only once more bytes follow: the last one carries final.
    if (inCount_ == inChunk_) {
      writeOutput(inner, run(inChunk_, false));
      inCount_ = 0;
    }
    const uint32_t n = std::min(count - done, inChunk_ - inCount_);
    std::memcpy(in + inCount_, data + done, n);
    inCount_ += n;
    done += n;
  }
  total_ += count;
  return count;
}

uint64_t TransformStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  if (offset == 0 && origin == MxSeek::Current && disk == MxSeek::CurrentDisk) return total_;
  MX_THROW(MxStatus::SeekNotSupported);
}

void TransformStream::close() {
  if (inner_ && writing_ && inCount_ != 0) write(nullptr, 0);
  transform_.reset();
  FilteredStream::close();
}

uint32_t TransformStream::getStat(MxStat* stat) {
  uint32_t caps = innerOrThrow()->getStat(stat) &
                  ~(MxStreamCaps::Rewindable | MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume |
                    MxStreamCaps::Resizable | MxStreamCaps::Shared);
  // A reader is at the end only once the final call has been made and its output handed out.
  if (!writing_ && (!finished_ || outPos_ < outAvail_)) caps &= ~MxStreamCaps::AtEnd;
  return caps;
}

MxPtr<MxStream> createTransformStream(MxDataTransform* transform, MxStream* stream,
                                      uint32_t bufferSize) {
  if (transform == nullptr || stream == nullptr || bufferSize == 0)
    MX_THROW(MxStatus::InvalidArgument);
  auto* created = new (std::nothrow) TransformStream(transform, stream, bufferSize);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}
