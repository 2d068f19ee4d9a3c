#pragma once
// Converts line ends while data is read or written: to CR LF, to CR or to LF. It looks at the
// first bytes first and passes data that does not look like text unchanged, and tells a hash
// stream below it which way it went.
#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"

namespace MxEolMode {
inline constexpr int None = 0;
inline constexpr int CrLf = 1;
inline constexpr int Cr = 2;
inline constexpr int Lf = 3;
}  // namespace MxEolMode

class EOLTranslationStream : public FilteredStream {
 public:
  EOLTranslationStream(MxStream* inner, int mode, uint32_t sampleSize);

  uint32_t read(void* buffer, uint32_t count) override;
  // Answers what the inner stream took of the translated bytes, which may be more or fewer
  // than count.
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override { return 0; }
  MxPtr<MxStream> clone() override;
  uint32_t getStat(MxStat* stat) override;

  int getMode() const { return mode_; }

 private:
  static int clampMode(int mode);
  // Switches translation off when the first bytes are not text; answers whether it ran.
  bool sampleFirstBlock(const uint8_t* data, uint32_t n);
  // Translates into output_ and answers the length.
  uint32_t translate(const uint8_t* in, uint32_t n);

  uint32_t sampleSize_;
  int mode_;
  bool lastWasCR_ = false;
  MxBuffer output_;
  uint32_t outputFill_ = 0;
  uint32_t outputRead_ = 0;
  uint64_t total_ = 0;
};

// A null stream: 104.
MxPtr<MxStream> createEOLTranslationStream(MxStream* stream, int mode, uint32_t sampleSize);
