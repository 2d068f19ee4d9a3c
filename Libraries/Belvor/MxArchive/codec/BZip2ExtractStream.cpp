/*
 * Decompresses bzip2 data on demand, straight into the caller's buffer. read asks refill for input
 * when none is left; at the end of a bzip2 stream it either goes on with one that follows
 * directly, if multiStream_ allows, or gives the surplus input back and sets ended_. From then on
 * reads answer 0. inputDone_ notes that the source has run dry, which tells truncated data from a
 * normal end.
 */
#include "codec/BZip2ExtractStream.h"

#include <cstring>
#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

BZip2ExtractStream::BZip2ExtractStream(uint32_t bufferSize, bool multiStream)
    : CompressStream(false), bufferSize_(bufferSize ? bufferSize : 0x8000), multiStream_(multiStream) {}

BZip2ExtractStream::~BZip2ExtractStream() { closeQuietly(); }

MxPtr<MxCompressStream> BZip2ExtractStream::create(MxStream* stream, uint32_t bufferSize,
                                                   bool multiStream) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) BZip2ExtractStream(bufferSize, multiStream);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

MxPtr<MxCompressStream> createBZip2ExtractStream(MxStream* stream, uint32_t bufferSize,
                                                 bool multiStream) {
  return BZip2ExtractStream::create(stream, bufferSize, multiStream);
}

void BZip2ExtractStream::begin() {
  bz_ = bz_stream{};
  buffer_.assign(bufferSize_, 0);
  if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) MX_THROW(MxStatus::CoderStartFailed);
  ended_ = false;
  inputDone_ = false;
  CompressStream::begin();
}

void BZip2ExtractStream::end() {
  if (!(state_ & Active)) return;
  const int result = BZ2_bzDecompressEnd(&bz_);
  CompressStream::end();
  if (result != BZ_OK) MX_THROW(MxStatus::FinishFailed);
}

bool BZip2ExtractStream::refill() {
  if (inputDone_) return false;
  // Unused bytes stay in front of the buffer.
  if (bz_.avail_in != 0 && bz_.next_in != buffer_.data())
    std::memmove(buffer_.data(), bz_.next_in, bz_.avail_in);
  // New bytes go behind the unused ones: with 3 left in a buffer of 0x8000, at most 0x7FFD are
  // read.
  const uint32_t n = stream_->read(buffer_.data() + bz_.avail_in, bufferSize_ - bz_.avail_in);
  bz_.next_in = buffer_.data();
  bz_.avail_in += n;
  compressedCount_ += n;
  if (n == 0) inputDone_ = true;
  return n != 0;
}

// Looks for a header from BZh1 to BZh9 without consuming it. Its four bytes may be split over
// several reads, so input is gathered until they are there or the source is dry.
bool BZip2ExtractStream::nextStreamFollows() {
  while (bz_.avail_in < 4 && refill()) {
  }
  return bz_.avail_in >= 4 && std::memcmp(bz_.next_in, "BZh", 3) == 0 && bz_.next_in[3] >= '1' &&
         bz_.next_in[3] <= '9';
}

void BZip2ExtractStream::giveBack() {
  if (bz_.avail_in == 0) return;
  // Leaves only the bytes really used in the count: 100 read with 30 unused gives 70.
  compressedCount_ -= bz_.avail_in;
  if (stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek)
    stream_->seek(-static_cast<int64_t>(bz_.avail_in), MxSeek::Current, MxSeek::CurrentDisk);
  bz_.avail_in = 0;
}

uint32_t BZip2ExtractStream::read(void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!(state_ & Active) || ended_ || count == 0) return 0;
  bz_.next_out = static_cast<char*>(buffer);
  bz_.avail_out = count;
  while (bz_.avail_out != 0 && !ended_) {
    // The result is not needed: even without new input the decompressor may still have output to
    // deliver.
    if (bz_.avail_in == 0) refill();
    const unsigned before = bz_.avail_out;
    const unsigned inBefore = bz_.avail_in;
    const int result = BZ2_bzDecompress(&bz_);
    if (result == BZ_DATA_ERROR || result == BZ_DATA_ERROR_MAGIC) MX_THROW(MxStatus::WrongData);
    if (result < 0) MX_THROW(MxStatus::DataError);
    if (result == BZ_STREAM_END) {
      if (multiStream_ && nextStreamFollows()) {
        // The next stream starts in a fresh decompressor, keeping the input already read.
        char* next = bz_.next_in;
        const unsigned left = bz_.avail_in;
        char* out = bz_.next_out;
        const unsigned room = bz_.avail_out;
        // Must come before the structure is cleared, since the old decompressor's memory is
        // reached through it. The input and output positions were saved above for the same reason.
        BZ2_bzDecompressEnd(&bz_);
        bz_ = bz_stream{};
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) MX_THROW(MxStatus::CoderStartFailed);
        bz_.next_in = next;
        bz_.avail_in = left;
        bz_.next_out = out;
        bz_.avail_out = room;
        continue;
      }
      giveBack();
      ended_ = true;
    } else if (before == bz_.avail_out && inBefore == bz_.avail_in && bz_.avail_in == 0 && inputDone_) {
      // Without input and without progress the library would keep answering BZ_OK, and the loop
      // would never end. Output produced earlier in this call is then neither returned nor
      // counted.
      MX_THROW(MxStatus::DataEndsEarly);
    }
  }
  // Less than count means that the data ended within this call.
  const uint32_t produced = count - bz_.avail_out;
  uncompressedCount_ += produced;
  return produced;
}
