/*
 * Turns the lines of a Base64 text body into one unbroken run of characters and puts a Base64
 * decoder on top. read keeps one line at a time and serves it across calls of any size until the
 * closing line or the end of the input.
 */
#include "formats/Base64BodyStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MxArchive/MxEncode.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/DecodeStream.h"
#include "core/LineStream.h"
#include "core/MxThrow.h"

namespace {
constexpr uint32_t kLineBuffer = 1024;
}  // namespace

Base64BodyStream::Base64BodyStream(MxStream* lines, bool wholeOnly)
    : FilteredStream(lines),
      lines_(static_cast<LineStream*>(lines->getInterface(MxClsid::LineStream))),
      wholeOnly_(wholeOnly) {
  if (!lines_) MX_THROW(MxStatus::InvalidArgument);
}

uint32_t Base64BodyStream::read(void* buffer, uint32_t count) {
  if (!buffer || count == 0) MX_THROW(MxStatus::InvalidArgument);
  innerOrThrow();
  auto* out = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (linePos_ == line_.size()) {
      if (ended_) break;
      // The next whole line.
      line_.clear();
      linePos_ = 0;
      char part[kLineBuffer];
      // A line longer than the 1,024-byte buffer arrives in parts, which are joined so that the
      // closing test sees its true start.
      do {
        const uint32_t n = lines_->read(part, sizeof part);
        line_.append(part, n);
      } while (lines_->lastReadPartial());
      // Both conditions are needed: an empty line that has a line end is skipped, and a last line
      // without one is still delivered.
      if (!lines_->lastReadFoundLine() && line_.empty()) {
        if (wholeOnly_) MX_THROW(MxStatus::DataEndsEarly);
        ended_ = true;
        break;
      }
      // Base64 padding is at most two "=", so no data line starts this way. Clearing the line
      // makes later reads stop at the ended_ test and return 0.
      if (line_.compare(0, 4, "====") == 0) {
        line_.clear();
        ended_ = true;
        break;
      }
      continue;
    }
    // With 76-character lines, a read of 100 takes the first line and 24 characters of the second;
    // the other 52 wait for the next call.
    const size_t take = std::min<size_t>(count - done, line_.size() - linePos_);
    std::memcpy(out + done, line_.data() + linePos_, take);
    linePos_ += take;
    done += static_cast<uint32_t>(take);
  }
  total_ += done;
  return done;
}

uint32_t Base64BodyStream::write(const void*, uint32_t) { MX_THROW(MxStatus::NotWritable); }

uint64_t Base64BodyStream::seek(int64_t offset, uint32_t origin, int32_t) {
  if (offset == 0 && origin == MxSeek::Current) return total_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t Base64BodyStream::getStat(MxStat* stat) {
  return innerOrThrow()->getStat(stat) & ~(MxStreamCaps::Writable | MxStreamCaps::RelativeSeek |
                                           MxStreamCaps::MultiVolume | MxStreamCaps::Shared);
}

MxPtr<MxStream> createBase64BodyDecoder(MxStream* lines, bool wholeOnly) {
  auto* body = new (std::nothrow) Base64BodyStream(lines, wholeOnly);
  if (!body) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> held(body);
  return createDecodeStream(held.get(), MxEncoding::Base64, 4096);
}
