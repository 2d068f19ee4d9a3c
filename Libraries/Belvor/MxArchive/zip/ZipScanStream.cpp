/*
 * Reads a source forward through a sliding buffer, and on top of that finds the end of stored data
 * whose length is not known beforehand. ZipScanStream serves read and skip from buffer_ and calls
 * refill when cursor_ reaches its end; seeking back only moves cursor_. ZipStoredDataStream takes
 * more from the scan than it needs, looks for a descriptor in it, and returns the surplus by a
 * relative seek. Whoever reads the scan next therefore starts right behind the last byte handed
 * out.
 */
#include "zip/ZipScanStream.h"

#include <algorithm>
#include <cstring>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "core/Crc32.h"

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
    // Callers refill only with cursor_ at the buffer's end, so the dropped bytes are all behind
    // it. A full buffer of 98304 bytes loses 32768: base_ grows and cursor_ shrinks by that much,
    // which leaves position() unchanged.
    const size_t drop = buffer_.size() - kKeep;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
    cursor_ -= drop;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kBlock);
  const uint32_t got = source_->read(buffer_.data() + old, kBlock);
  buffer_.resize(old + got);
  // An empty read is remembered, and the source is not asked again.
  if (got == 0) ended_ = true;
  return got != 0;
}

uint32_t ZipScanStream::read(void* buffer, uint32_t count) {
  if (!buffer && count) MX_THROW(MxStatus::InvalidArgument);
  uint32_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // A short source read only leads to another refill; the result falls below count only when the
    // source has ended.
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
    // cursor_ is also the number of bytes still held behind the position, hence the limit for
    // stepping back.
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

ZipStoredDataStream::ZipStoredDataStream(ZipScanStream* scan, bool encrypted)
    : scan_(scan), encrypted_(encrypted) {
  if (!scan) MX_THROW(MxStatus::InvalidArgument);
}

bool ZipStoredDataStream::describes(const uint8_t* at, uint32_t available, uint64_t passed,
                                    uint32_t crc) const {
  auto get32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  auto get64 = [&](const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; };
  // The short form takes 16 bytes: signature, CRC, then both sizes in 32 bits at 8 and 12. The
  // long form takes 24, with 64-bit sizes at 8 and 16.
  if (available < 16 || get32(at) != 0x08074B50) return false;
  const auto matches = [&](uint64_t packed, uint64_t plain) {
    return packed == passed && (encrypted_ || (plain == passed && get32(at + 4) == crc));
  };
  if (matches(get32(at + 8), get32(at + 12))) return true;
  return available >= 24 && matches(get64(at + 8), get64(at + 16));
}

uint32_t ZipStoredDataStream::read(void* buffer, uint32_t count) {
  if (!buffer && count) MX_THROW(MxStatus::InvalidArgument);
  if (ended_ || count == 0) return 0;
  // The bytes ahead, with room for a whole descriptor after the last one handed out.
  constexpr uint32_t kDescriptor = 24;
  const uint32_t limit = std::min<uint32_t>(count, 16384);
  const uint32_t want = limit + kDescriptor;
  std::vector<uint8_t> ahead(want);
  const uint32_t got = scan_->read(ahead.data(), want);
  const bool sourceEnded = got < want;
  // Where the source ends within a descriptor's length, more bytes than asked for may have
  // come: only the caller's count goes out, the rest is stepped back over for the next read.
  const uint32_t last = std::min(sourceEnded ? got : got - kDescriptor, limit);
  uint32_t give = last;
  uint32_t crc = crc_;
  // The CRC advances byte by byte because each candidate is compared with the CRC of the bytes
  // before it. An empty item matches at index 0, with count and CRC both 0, and the first read
  // answers 0.
  for (uint32_t i = 0; i < last; ++i) {
    if (ahead[i] == 0x50 && describes(ahead.data() + i, got - i, passed_ + i, crc)) {
      give = i;
      ended_ = true;
      break;
    }
    crc = crc32Buffer(crc, ahead.data() + i, 1);
  }
  if (!ended_ && sourceEnded && give == got) ended_ = true;
  // With 100 bytes asked for, 124 read and a descriptor at index 40, this steps back 84, so the
  // scan stands at the signature. The surplus is at most 16384 + 24 bytes, well within kKeep.
  scan_->seek(-static_cast<int64_t>(got - give), MxSeek::Current, MxSeek::CurrentDisk);
  std::memcpy(buffer, ahead.data(), give);
  crc_ = crc;
  passed_ += give;
  return give;
}

uint64_t ZipStoredDataStream::seek(int64_t offset, uint32_t origin, int32_t) {
  if (offset == 0 && (origin == MxSeek::Current || origin == MxSeek::Begin)) return passed_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t ZipStoredDataStream::getStat(MxStat* stat) {
  if (stat) stat->setUsageMask(0);
  return MxStreamCaps::Readable;
}
