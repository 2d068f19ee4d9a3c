/*
 * Rewrites CR, LF and CR LF line ends into one chosen form as data passes through, in either
 * direction. The first block decides: while total_ is 0 a sample of it is tested, and data that is
 * not text turns mode_ to None for good. Writes translate into output_ and pass it straight on,
 * while reads fill output_ from the inner stream and hand it out in portions. lastWasCR_ joins
 * consecutive blocks and is shared by both directions.
 */
#include "core/EOLTranslationStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/HashStream.h"
#include "core/TextSample.h"

namespace {
constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';
constexpr uint32_t kReadBlock = 32768;
// Keeps the worst-case output size 2 * n + 1 within 32 bits: the largest n that write lets
// through, 0x3FFFFFFE, needs 0x7FFFFFFD bytes.
constexpr uint32_t kLargestBlock = 0x3FFFFFFF;
}  // namespace

int EOLTranslationStream::clampMode(int mode) {
  if (mode == 4) return MxEolMode::CrLf;
  if (mode < 0 || mode > 3) return MxEolMode::None;
  return mode;
}

EOLTranslationStream::EOLTranslationStream(MxStream* inner, int mode, uint32_t sampleSize)
    : FilteredStream(inner), sampleSize_(sampleSize), mode_(clampMode(mode)) {}

// total_ is 0 at the start and again after a rewind, so the sample is taken again then, but a mode
// already set to None stays None. A sampleSize_ of 0 skips the test and translates whatever comes.
bool EOLTranslationStream::sampleFirstBlock(const uint8_t* data, uint32_t n) {
  if (total_ != 0 || sampleSize_ == 0 || mode_ == MxEolMode::None) return false;
  if (!mxIsTextSample(data, std::min(n, sampleSize_))) mode_ = MxEolMode::None;
  return true;
}

uint32_t EOLTranslationStream::translate(const uint8_t* in, uint32_t n) {
  // A lone CR or LF can grow to two bytes, so three LFs may need six. A larger buffer from an
  // earlier block is kept.
  if (output_.size() < 2 * n + 1) output_.allocate(2 * n + 1);
  uint8_t* out = output_;
  uint32_t length = 0;
  bool afterCR = lastWasCR_;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    if (c == kCR || c == kLF) {
      // The LF of a CR LF pair was written with its CR, also across blocks.
      if (!(c == kLF && afterCR)) {
        // For "a\r\nb" in Lf mode the CR writes one LF and the LF after it is skipped, giving
        // "a\nb"; CrLf mode passes both tests and writes the pair.
        if (mode_ != MxEolMode::Lf) out[length++] = kCR;
        if (mode_ != MxEolMode::Cr) out[length++] = kLF;
      }
      afterCR = c == kCR;
    } else {
      out[length++] = c;
      afterCR = false;
    }
  }
  if (n != 0) lastWasCR_ = in[n - 1] == kCR;
  return length;
}

uint32_t EOLTranslationStream::write(const void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (count >= kLargestBlock) MX_THROW(MxStatus::BlockTooLarge);
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (sampleFirstBlock(in, count)) {
    if (auto* hash = static_cast<HashStream*>(inner->getInterface(MxClsid::HashStream)))
      hash->setMode(mode_ == MxEolMode::None ? HashStream::kBinary : HashStream::kText);
  }
  if (count == 0) return 0;
  uint32_t written;
  if (mode_ != MxEolMode::None) {
    const uint32_t length = translate(in, count);
    written = inner->write(output_.base(), length);
  } else {
    written = inner->write(in, count);
  }
  total_ += written;
  return written;
}

uint32_t EOLTranslationStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (outputRead_ == outputFill_) {
      MxBuffer block;
      uint8_t* in = static_cast<uint8_t*>(block.allocate(kReadBlock));
      const uint32_t got = inner->read(in, kReadBlock);
      if (got == 0) break;
      sampleFirstBlock(in, got);
      // Reading counts source bytes, whereas write counts what the inner stream took of the
      // translated ones.
      total_ += got;
      if (mode_ != MxEolMode::None) {
        // This can be 0 when a block holds just the LF of a pair whose CR ended the block before;
        // the loop then fetches another block.
        outputFill_ = translate(in, got);
      } else {
        if (output_.size() < got) output_.allocate(got);
        std::memcpy(output_.base(), in, got);
        outputFill_ = got;
      }
      outputRead_ = 0;
    }
    const uint32_t n = std::min(count - done, outputFill_ - outputRead_);
    std::memcpy(out + done, static_cast<const uint8_t*>(output_) + outputRead_, n);
    outputRead_ += n;
    done += n;
  }
  return done;
}

uint64_t EOLTranslationStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* inner = innerOrThrow();
  if (offset == 0 && (disk == 0 || disk == MxSeek::CurrentDisk)) {
    if (origin == MxSeek::Current) return total_;
    if (origin == MxSeek::Begin) {
      // A zero total_ and a cleared CR make the next block a first block again, and translated
      // bytes not yet handed out are dropped.
      total_ = 0;
      lastWasCR_ = false;
      outputFill_ = outputRead_ = 0;
      inner->seek(static_cast<int64_t>(basePosition_), MxSeek::Begin, baseDisk_);
      return 0;
    }
  }
  MX_THROW(MxStatus::SeekNotSupported);
}

MxPtr<MxStream> EOLTranslationStream::clone() {
  MxPtr<MxStream> innerClone = innerOrThrow()->clone();
  if (!innerClone) return {};
  auto* copy = new (std::nothrow) EOLTranslationStream(innerClone.get(), mode_, sampleSize_);
  if (copy == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> result(copy);
  // With a total_ above 0 the copy does not sample in mid-stream but keeps the mode already
  // settled.
  copy->total_ = total_;
  copy->lastWasCR_ = lastWasCR_;
  return result;
}

uint32_t EOLTranslationStream::getStat(MxStat* stat) {
  uint32_t caps = innerOrThrow()->getStat(stat) & ~(MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume);
  // Translated bytes not handed out yet: not at the end, whatever the inner stream says.
  if (outputRead_ < outputFill_) caps &= ~MxStreamCaps::AtEnd;
  return caps;
}

MxPtr<MxStream> createEOLTranslationStream(MxStream* stream, int mode, uint32_t sampleSize) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* created = new (std::nothrow) EOLTranslationStream(stream, mode, sampleSize);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}
