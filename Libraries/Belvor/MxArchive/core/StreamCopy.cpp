/*
 * Copies up to count bytes from one stream to another in blocks, stopping early when a read gives
 * nothing. Without a destination the source is just read through. The totals are stored only at
 * the normal end, so an exception leaves them untouched.
 */
#include <algorithm>
#include <memory>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxStream.h"
#include "core/MxThrow.h"

void mxStreamCopyTo(MxStream* source, MxStream* destination, uint64_t count, uint64_t* bytesRead,
                    uint64_t* bytesWritten) {
  if (source == nullptr) MX_THROW(MxStatus::InvalidArgument);
  uint64_t copied = 0;
  uint64_t written = 0;
  if (count != 0) {
    constexpr uint32_t kBlock = 32768;
    const uint32_t size = count < kBlock ? static_cast<uint32_t>(count) : kBlock;
    // Not zeroed: only bytes a read has just filled are passed on.
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    do {
      // A count of 70000 is asked for as 32768, 32768 and 4464.
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, count - copied));
      const uint32_t got = source->read(buffer.get(), want);
      if (got == 0) break;
      // Adds what write reports, so the two totals can differ.
      if (destination) written += destination->write(buffer.get(), got);
      copied += got;
    } while (copied < count);
  }
  if (bytesRead) *bytesRead = copied;
  if (bytesWritten) *bytesWritten = written;
}
