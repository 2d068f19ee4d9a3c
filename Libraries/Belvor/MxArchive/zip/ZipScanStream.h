#pragma once
// The input of a front-to-back scan of ZIP records. It reads its source ahead in blocks and
// keeps the last bytes it handed out, so that a decoder that took more than the item's data
// (it finds the end of the data only after reading past it) can step back over the surplus,
// even when the source itself cannot seek (a pipe).
#include <cstdint>
#include <vector>

#include "MxArchive/MxPtr.h"
#include "core/StreamBase.h"

class ZipScanStream : public MxStreamImpl<> {
 public:
  static constexpr uint32_t kBlock = 32768;
  // Bytes that can always be stepped back over; more than any decoder reads ahead.
  static constexpr uint32_t kKeep = 2 * kBlock;

  // Positions count from where the source stood (0 when it cannot tell).
  explicit ZipScanStream(MxStream* source);
  ~ZipScanStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // From the current position only: back over kept bytes, or forward by reading; offset 0
  // from the start or current position answers the position. Anything else throws 206.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;
  int32_t getDisk() override;
  // The scan owns its source: closing an item stream over it leaves it open.
  void close() override {}

  // Reads exactly count bytes, false when the source ends first.
  bool readFully(void* buffer, uint32_t count);
  // Passes over up to count bytes; answers how many there were.
  uint64_t skip(uint64_t count);
  uint64_t position() const { return origin_ + base_ + cursor_; }

 private:
  bool refill();

  MxPtr<MxStream> source_;
  std::vector<uint8_t> buffer_;
  uint64_t origin_ = 0;  // the source's position at the start
  uint64_t base_ = 0;    // scan offset of buffer_[0]
  size_t cursor_ = 0;
  bool ended_ = false;
};

// The data of a stored item whose sizes come after it, in its data descriptor (zip writes
// every empty file so when it writes to a pipe). Read from a scan, it ends where a descriptor
// follows that describes exactly the bytes passed: its compressed size equals their count
// and, for plain data, its size and CRC-32 match them too. The descriptor itself stays in the
// scan.
class ZipStoredDataStream : public MxStreamImpl<> {
 public:
  // encrypted: the bytes are not the plain data, so only the compressed size is compared.
  ZipStoredDataStream(ZipScanStream* scan, bool encrypted);

  uint32_t read(void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;
  void close() override {}

 private:
  bool describes(const uint8_t* at, uint32_t available, uint64_t passed, uint32_t crc) const;

  MxPtr<ZipScanStream> scan_;
  bool encrypted_;
  bool ended_ = false;
  uint64_t passed_ = 0;
  uint32_t crc_ = 0;
};
