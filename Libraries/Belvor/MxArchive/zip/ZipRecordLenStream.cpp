/*
 * Strips the length prefixes from records on their way to the inner stream and puts a line ending
 * between them. write steps through three states held in members: gathering four length bytes,
 * passing record bytes, and a finished record whose terminator is still owed. Since that state
 * outlives a call, the caller may split the input anywhere, even inside a length.
 */
#include "zip/ZipRecordLenStream.h"

#include <algorithm>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// The bytes written after a record, by mode.
uint32_t terminatorOf(uint32_t mode, uint8_t out[2]) {
  switch (mode) {
    case 1: out[0] = 0x0D; out[1] = 0x0A; return 2;
    case 2: out[0] = 0x0D; return 1;
    case 3: out[0] = 0x0A; return 1;
    case 5: out[0] = 0x15; return 1;
    case 6: out[0] = 0x25; return 1;
    case 7: out[0] = 0x0D; out[1] = 0x25; return 2;
    case 8: out[0] = 0x25; out[1] = 0x0D; return 2;
    case 9: out[0] = 0x0D; out[1] = 0x15; return 2;
    default: return 0;
  }
}

}  // namespace

ZipRecordLenStream::ZipRecordLenStream(MxStream* destination, uint32_t mode)
    : FilteredStream(destination), mode_(mode == 4 ? 1 : mode) {}

uint32_t ZipRecordLenStream::read(void*, uint32_t) { MX_THROW(MxStatus::NotReadable); }

uint32_t ZipRecordLenStream::writeInner(const void* data, uint32_t n) {
  if (!inner_) MX_THROW(MxStatus::NullObject);
  return n ? inner_->write(data, n) : 0;
}

uint32_t ZipRecordLenStream::write(const void* buffer, uint32_t count) {
  if (!inner_) MX_THROW(MxStatus::NullObject);
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t accepted = 0;
  while (count > 0) {
    if (!inRecord_) {
      if (recordDone_) {
        // More data follows the last record: its terminator goes out now.
        uint8_t terminator[2];
        accepted += writeInner(terminator, terminatorOf(mode_, terminator));
        recordDone_ = false;
      }
      lengthBytes_[lengthFill_++] = *p++;
      --count;
      if (lengthFill_ == 4) {
        // Bytes 05 01 00 00 give 5 + 256 = 261.
        recordLength_ = static_cast<uint32_t>(lengthBytes_[0]) | (lengthBytes_[1] << 8) |
                        (lengthBytes_[2] << 16) | (static_cast<uint32_t>(lengthBytes_[3]) << 24);
        lengthFill_ = 0;
        passed_ = 0;
        inRecord_ = true;
        // An empty record is finished at once but still owes its terminator, which goes out when
        // more data follows.
        if (recordLength_ == 0) {
          inRecord_ = false;
          recordDone_ = true;
        }
      }
      continue;
    }
    // Stops at the record's end, so that the next length prefix is not passed on as text.
    const uint32_t n = std::min(count, recordLength_ - passed_);
    accepted += writeInner(p, n);
    p += n;
    count -= n;
    passed_ += n;
    if (passed_ == recordLength_) {
      inRecord_ = false;
      recordDone_ = true;
    }
  }
  return accepted;
}
