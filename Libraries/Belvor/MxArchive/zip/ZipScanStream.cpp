#include "zip/ZipScanStream.h"

#include <algorithm>
#include <cstring>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"

ZipScanStream::ZipScanStream(MxStream* source) : source_(source) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  if (source->getStat(nullptr) & MxStreamCaps::RelativeSeek) {
    try {
      origin_ = source->tell();
    } catch (const MxException&) {
      origin_ = 0;
    }
  }
  buffer_.reserve(kKeep + kBlock);
}

ZipScanStream::~ZipScanStream() = default;

bool ZipScanStream::refill() {
  if (ended_) return false;
  if (buffer_.size() > kKeep) {
    const size_t drop = buffer_.size() - kKeep;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
    cursor_ -= drop;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kBlock);
  const uint32_t got = source_->read(buffer_.data() + old, kBlock);
  buffer_.resize(old + got);
  if (got == 0) ended_ = true;
  return got != 0;
}

uint32_t ZipScanStream::read(void* buffer, uint32_t count) {
  if (!buffer && count) MX_THROW(MxStatus::InvalidArgument);
  uint32_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    if (cursor_ == buffer_.size() && !refill()) break;
    const size_t n = std::min<size_t>(count - done, buffer_.size() - cursor_);
    std::memcpy(out + done, buffer_.data() + cursor_, n);
    cursor_ += n;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

bool ZipScanStream::readFully(void* buffer, uint32_t count) { return read(buffer, count) == count; }

uint64_t ZipScanStream::seek(int64_t offset, uint32_t origin, int32_t) {
  if (offset == 0 && (origin == MxSeek::Current || origin == MxSeek::Begin)) return position();
  if (origin != MxSeek::Current) MX_THROW(MxStatus::SeekNotSupported);
  if (offset < 0) {
    const uint64_t back = static_cast<uint64_t>(-offset);
    if (back > cursor_) MX_THROW(MxStatus::SeekNotSupported);
    cursor_ -= static_cast<size_t>(back);
    return position();
  }
  skip(static_cast<uint64_t>(offset));
  return position();
}

uint64_t ZipScanStream::skip(uint64_t count) {
  uint64_t left = count;
  while (left > 0) {
    if (cursor_ == buffer_.size() && !refill()) break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size() - cursor_));
    cursor_ += n;
    left -= n;
  }
  return count - left;
}

uint32_t ZipScanStream::getStat(MxStat* stat) {
  if (stat) stat->setUsageMask(0);
  return MxStreamCaps::Readable | MxStreamCaps::RelativeSeek;
}

int32_t ZipScanStream::getDisk() { return source_->getDisk(); }
