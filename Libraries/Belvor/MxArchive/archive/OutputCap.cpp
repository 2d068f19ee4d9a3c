/*
 * Counts an item's plain bytes on their way to the inner stream and stops the copy at a limit.
 * Each write first decides how many bytes may pass, then charges them to the reader's total,
 * passes them on and only then reports the failure. After that, writes are swallowed if
 * dropAfterFailure is set.
 */
#include "archive/OutputCap.h"

#include <algorithm>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "archive/ExtractArchive.h"
#include "core/Crc32.h"

namespace {
// Below this much output the ratio is not looked at: small items of any kind pass.
constexpr uint64_t kRatioFloor = 1024 * 1024;
}  // namespace

OutputCapStream::OutputCapStream(MxStream* inner, ExtractArchive* reader, const OutputCapRules& rules)
    : inner_(inner), reader_(reader), rules_(rules) {}

uint32_t OutputCapStream::write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  if (failure_ != 0 && rules_.dropAfterFailure) return count;
  const uint64_t after = written_ + count;
  uint32_t status = 0;
  uint64_t allowed = count;
  if (after > rules_.declared) {
    status = OutputStatus::DataTooLong;
    // The part that still fits is passed on before the failure: with 100 declared and 90 written,
    // a write of 20 passes 10.
    allowed = rules_.declared - written_;
  } else if (after > rules_.sizeLimit) {
    status = rules_.limitStatus;
    allowed = rules_.sizeLimit - written_;
  } else if (rules_.ratio && rules_.codec && after > kRatioFloor) {
    const uint64_t stored = rules_.codec->getCompressedSize();
    // Whole-number division: 2097152 bytes from 2000 stored give 1048, which fails a ratio of
    // 1000. Zero stored bytes count as one.
    if (after / (stored ? stored : 1) > rules_.ratio) {
      status = rules_.limitStatus;
      allowed = 0;
    }
  }
  if (reader_ && allowed != 0 && !reader_->chargeOutput(allowed)) {
    status = rules_.limitStatus;
    allowed = 0;
  }
  if (allowed != 0) {
    if (rules_.crc32) crc_ = crc32Buffer(crc_, buffer, static_cast<uint32_t>(allowed));
    const uint32_t put = inner_ ? inner_->write(buffer, static_cast<uint32_t>(allowed)) : static_cast<uint32_t>(allowed);
    written_ += put;
    if (put != allowed) return put;
  }
  if (status != 0) {
    failure_ = status;
    if (rules_.dropAfterFailure) return count;
    MX_THROW(status);
  }
  return count;
}

uint64_t OutputCapStream::seek(int64_t offset, uint32_t origin, int32_t) {
  // Only asking for the position is supported.
  if (offset == 0 && origin == MxSeek::Current) return written_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t OutputCapStream::getStat(MxStat* stat) {
  if (stat) stat->setUsageMask(0);
  return MxStreamCaps::Writable;
}

void OutputCapStream::flush() {
  if (inner_) inner_->flush();
}
