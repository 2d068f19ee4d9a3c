/*
 * Rebuilds a WavPack-compressed file by letting the library pull its input through static
 * callbacks that get this object as their id. copyTo opens the context on first use, then
 * alternates between filling output_ and delivering from it: leading wrapper, samples, trailing
 * wrapper. outputPos_ and pending_ mark the undelivered part of output_, so a copy stopped by its
 * count is continued by the next call. end closes the context and clears this state.
 */
#include "codec/WavPackExtractStream.h"

#include <wavpack/wavpack.h>

#include <cstring>
#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t FramesPerUnpack = 4096;
constexpr uint32_t InitialBuffer = 0x40000;

// Rounds up to a multiple of 4096: 1 gives 4096, 4096 stays, 4097 gives 8192.
uint32_t roundUp4k(uint64_t n) { return static_cast<uint32_t>((n + 4095) & ~uint64_t{4095}); }

// The entries are matched by position to the members of the library's struct, so their order must
// not change.
WavpackStreamReader64 g_reader = {
    WavPackExtractStream::readBytes,           WavPackExtractStream::writeBytes,
    WavPackExtractStream::getPosition,         WavPackExtractStream::setPositionAbsolute,
    WavPackExtractStream::setPositionRelative, WavPackExtractStream::pushBackByte,
    WavPackExtractStream::getLength,           WavPackExtractStream::canSeek,
    WavPackExtractStream::truncateHere,        WavPackExtractStream::closeStream,
};

}  // namespace

WavPackExtractStream::WavPackExtractStream(uint64_t size) : CompressStream(false), size_(size) {}

WavPackExtractStream::~WavPackExtractStream() {
  if (context_ != nullptr) WavpackCloseFile(context_);
}

MxPtr<MxCompressStream> WavPackExtractStream::create(MxStream* stream, uint64_t size) {
  if (stream == nullptr) return {};
  auto* object = new (std::nothrow) WavPackExtractStream(size);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* WavPackExtractStream::getInterface(uint32_t id) {
  if (id == MxClsid::WavPackExtractStream) return static_cast<MxCompressStream*>(this);
  return CompressStream::getInterface(id);
}

uint32_t WavPackExtractStream::getMethodID() { return 97; }

void WavPackExtractStream::end() {
  if (context_ != nullptr) context_ = WavpackCloseFile(context_);
  context_ = nullptr;
  output_.clear();
  samples_.clear();
  outputPos_ = pending_ = 0;
  leadingDone_ = finished_ = false;
  // -1 marks the slot as empty, since 0 to 255 are all possible bytes.
  pushedBack_ = -1;
  CompressStream::end();
}

// --- the library's reader ---

int32_t WavPackExtractStream::readBytes(void* id, void* data, int32_t count) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(data);
  int32_t got = 0;
  // The returned byte comes first and is not added to compressedCount_, which counts only what is
  // read from the stream here.
  if (self->pushedBack_ >= 0) {
    out[got++] = static_cast<uint8_t>(self->pushedBack_);
    self->pushedBack_ = -1;
  }
  // No exception may pass through the C library, so a failing read ends the loop and the library
  // sees a short count.
  try {
    // The library takes a short count for the end of the data: read until full or the end.
    while (got < count && self->stream_) {
      const uint32_t n = self->stream_->read(out + got, static_cast<uint32_t>(count - got));
      if (n == 0) break;
      self->compressedCount_ += n;
      got += static_cast<int32_t>(n);
    }
  } catch (...) {
  }
  return got;
}

int32_t WavPackExtractStream::writeBytes(void* id, void* data, int32_t count) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  if (count <= 0 || !self->stream_) return 0;
  try {
    return static_cast<int32_t>(self->stream_->write(data, static_cast<uint32_t>(count)));
  } catch (...) {
    return 0;
  }
}

int64_t WavPackExtractStream::getPosition(void* id) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  try {
    return self->stream_ ? static_cast<int64_t>(self->stream_->tell()) : 0;
  } catch (...) {
    return 0;
  }
}

// The library expects 0 for success, as from fseek, and not the new position.
int WavPackExtractStream::setPositionAbsolute(void* id, int64_t position) {
  return setPositionRelative(id, position, MxSeek::Begin);
}

int WavPackExtractStream::setPositionRelative(void* id, int64_t delta, int mode) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  if (!self->stream_ || mode < 0 || mode > 2) return -1;
  try {
    self->stream_->seek(delta, static_cast<uint32_t>(mode), MxSeek::CurrentDisk);
    // A held byte belongs to the place before the seek and must not be handed out at the new one.
    self->pushedBack_ = -1;
    return 0;
  } catch (...) {
    return -1;
  }
}

int WavPackExtractStream::pushBackByte(void* id, int c) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  // There is one slot: a second byte is refused until the first has been read or dropped by a
  // seek.
  if (self->pushedBack_ >= 0) return -1;
  self->pushedBack_ = c & 0xFF;
  return c;
}

int64_t WavPackExtractStream::getLength(void* id) {
  // Clearing the top bit keeps the length from turning negative: a size of all ones becomes
  // INT64_MAX.
  return static_cast<int64_t>(static_cast<WavPackExtractStream*>(id)->size_ & INT64_MAX);
}

int WavPackExtractStream::canSeek(void* id) {
  auto* self = static_cast<WavPackExtractStream*>(id);
  try {
    return self->stream_ && (self->stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int WavPackExtractStream::truncateHere(void*) { return -1; }
// Does nothing, so closing the context leaves stream_ open; this object holds that stream, not the
// library.
int WavPackExtractStream::closeStream(void*) { return 0; }

// --- decoding ---

bool WavPackExtractStream::open() {
  pushedBack_ = -1;
  char error[128] = {};
  // OPEN_WRAPPER makes the library keep the stored header and trailer, which takeWrapper needs.
  // The null argument means there is no correction file.
  context_ = WavpackOpenFileInputEx64(&g_reader, this, nullptr, error, OPEN_WRAPPER, 0);
  if (context_ == nullptr) return false;
  channels_ = WavpackGetNumChannels(context_);
  bytesPerSample_ = WavpackGetBytesPerSample(context_);
  if (channels_ <= 0 || bytesPerSample_ < 1 || bytesPerSample_ > 4) {
    // Closing here leaves context_ null, which copyTo and end take as not open.
    context_ = WavpackCloseFile(context_);
    return false;
  }
  frameBytes_ = static_cast<uint32_t>(channels_ * bytesPerSample_);
  const uint32_t wrapper = WavpackGetWrapperBytes(context_);
  // The buffer has at least InitialBuffer bytes, more for a large header: a wrapper of 300000
  // bytes gives 303104.
  output_.assign(roundUp4k(wrapper >= InitialBuffer ? wrapper : InitialBuffer), 0);
  samples_.assign(static_cast<size_t>(channels_) * FramesPerUnpack, 0);
  outputPos_ = pending_ = 0;
  leadingDone_ = finished_ = false;
  return true;
}

// Writes from the start of output_, so it may be called only when pending_ is 0. Freeing the
// library's copy keeps the leading wrapper from being found again when fillSamples looks for the
// trailing one.
void WavPackExtractStream::takeWrapper() {
  const uint32_t bytes = WavpackGetWrapperBytes(context_);
  if (bytes > output_.size()) output_.resize(roundUp4k(bytes));
  if (bytes > 0) std::memcpy(output_.data(), WavpackGetWrapperData(context_), bytes);
  WavpackFreeWrapper(context_);
  outputPos_ = 0;
  pending_ = bytes;
}

void WavPackExtractStream::fillSamples() {
  outputPos_ = 0;
  pending_ = 0;
  for (;;) {
    // Only whole frames are asked for. With 16-bit stereo a frame is 4 bytes, so a buffer of
    // 0x40000 bytes fills in 16 rounds of 4096 frames, and then frames is 0 and the loop ends.
    uint32_t frames = static_cast<uint32_t>((output_.size() - pending_) / frameBytes_);
    if (frames > FramesPerUnpack) frames = FramesPerUnpack;
    if (frames == 0) return;
    const uint32_t got = WavpackUnpackSamples(context_, samples_.data(), frames);
    if (got == 0) {
      // No more samples: the trailing wrapper, if any, ends the data.
      if (pending_ > 0) return;
      // Reached only with an empty buffer: samples converted earlier in this call are delivered
      // first, and the next call gets here.
      finished_ = true;
      if (WavpackGetWrapperBytes(context_) > 0) {
        takeWrapper();
        WavpackUnpackSamples(context_, samples_.data(), 1);
      }
      return;
    }
    uint8_t* out = output_.data() + pending_;
    const size_t values = static_cast<size_t>(got) * static_cast<size_t>(channels_);
    for (size_t i = 0; i < values; ++i) {
      const uint32_t v = static_cast<uint32_t>(samples_[i]);
      // The library gives signed samples, while 8-bit WAV data are unsigned: -128 becomes 0, 0
      // becomes 128 and 127 becomes 255. Wider samples go out low byte first, so a 16-bit -2
      // becomes FE FF.
      if (bytesPerSample_ == 1) {
        *out++ = static_cast<uint8_t>(v + 128);
      } else {
        for (int b = 0; b < bytesPerSample_; ++b) *out++ = static_cast<uint8_t>(v >> (8 * b));
      }
    }
    pending_ += got * frameBytes_;
  }
}

void WavPackExtractStream::deliver(MxStream* destination, uint64_t* remaining) {
  uint32_t n = pending_;
  if (*remaining < n) n = static_cast<uint32_t>(*remaining);
  if (n == 0) return;
  // A short write throws before the position and counters move, so they cover only data that was
  // fully accepted.
  if (destination != nullptr && destination->write(output_.data() + outputPos_, n) != n)
    MX_THROW(MxStatus::ShortWrite);
  outputPos_ += n;
  pending_ -= n;
  uncompressedCount_ += n;
  *remaining -= n;
}

void WavPackExtractStream::copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
                                  uint64_t* bytesWritten) {
  streamOrThrow();
  const uint64_t compressedBefore = compressedCount_;
  const uint64_t uncompressedBefore = uncompressedCount_;
  // Data that cannot be opened end the call before bytesRead and bytesWritten are set, so the
  // caller must initialise them.
  if (context_ == nullptr && !open()) return;
  uint64_t remaining = count;
  while (remaining > 0) {
    // Delivery comes before any refill, because takeWrapper and fillSamples overwrite the buffer.
    // With a count of 100 and a 44-byte header, the header goes out first, then 56 bytes of
    // samples, and the rest stays pending.
    if (pending_ > 0) {
      deliver(destination, &remaining);
      continue;
    }
    if (!leadingDone_) {
      // Set even if the wrapper proves empty, so that the next round goes on to the samples.
      leadingDone_ = true;
      takeWrapper();
      continue;
    }
    if (finished_) break;
    fillSamples();
    if (pending_ == 0 && finished_) break;
  }
  // The counters run on over several calls, so this call's share is the difference.
  if (bytesRead) *bytesRead = compressedCount_ - compressedBefore;
  if (bytesWritten) *bytesWritten = uncompressedCount_ - uncompressedBefore;
}
