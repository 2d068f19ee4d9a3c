#pragma once
// The guard between a decoder and the output of one item's copy. Whatever a header declares,
// the plain bytes are counted as they come: more than the declared size, more than the size
// limit, more than the reader's total-output limit, or (for data whose size is not known in
// advance) more plain bytes per stored byte than any real data give, stop the copy with an
// error. Decoders that write whatever they decode, whatever count they were asked for, are
// stopped here.
#include <cstdint>

#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxPtr.h"
#include "core/StreamBase.h"

class ExtractArchive;

namespace OutputStatus {
inline constexpr uint32_t DataTooLong = 406;  // the data hold more than the item's declared size
inline constexpr uint32_t Limit = 407;        // the copy passed the size or total-output limit
}  // namespace OutputStatus

struct OutputCapRules {
  uint64_t declared = ~0ull;     // the item's plain size; ~0 when it is not known
  uint64_t sizeLimit = ~0ull;    // the archive options' size limit
  uint32_t limitStatus = OutputStatus::Limit;  // thrown for a limit, the ratio or the total
  MxCompressStream* codec = nullptr;  // for the ratio: the stored bytes the decoder has read
  uint64_t ratio = 0;            // 0: no ratio check
  // Once the guard has stopped the copy, later writes are dropped and answer success, for a
  // writer that cannot go on with its next item after a failed write; failure() tells.
  bool dropAfterFailure = false;
  // The CRC-32 of the bytes passed on is kept (crc32()), for a copy that checks nothing else.
  bool crc32 = false;
};

class OutputCapStream : public MxStreamImpl<> {
 public:
  // inner may be null (the data are counted and dropped). The reader counts the total.
  OutputCapStream(MxStream* inner, ExtractArchive* reader, const OutputCapRules& rules);

  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;
  void flush() override;

  uint64_t written() const { return written_; }
  // The status the guard stopped the copy with, 0 while it has not (for callers whose layer
  // between them and this stream turns exceptions into a plain failure).
  uint32_t failure() const { return failure_; }
  // The CRC-32 of the bytes passed on, when the rules ask for it.
  uint32_t crc32() const { return crc_; }

 private:
  MxPtr<MxStream> inner_;
  ExtractArchive* reader_;
  OutputCapRules rules_;
  uint64_t written_ = 0;
  uint32_t failure_ = 0;
  uint32_t crc_ = 0;
};
