#pragma once
// The common part of the two traditional-encryption filters: the chunk buffer, the key state
// right after the 12 header bytes (for rewinding), the running key state and the byte count.
#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"
#include "crypto/TradCrypt.h"

class TradCryptStream : public FilteredStream {
 public:
  TradCryptStream(MxStream* inner, uint32_t chunkSize);
  ~TradCryptStream() override;

  // Wipes the key state (as good as the password) and the chunk, then lets go of the stream.
  void close() override;

  // Back to the start of the data (origin 0, on a seekable stream), the position (origin 1,
  // offset 0), or back by bytes already passed (origin 1, offset below 0), after which the
  // filter reads nothing more until it is rewound.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override { return 0; }

 protected:
  MxBuffer chunk_;
  TradCryptKeys savedKeys_{};
  TradCryptKeys keys_{};
  uint64_t total_ = 0;
  bool steppedBack_ = false;

 private:
  void wipe();
};
