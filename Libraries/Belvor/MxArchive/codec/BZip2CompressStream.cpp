/*
 * Compresses written bytes with libbzip2 and hands the output on in pieces of at most the buffer
 * size. begin sets up the compressor, write feeds it and empties the buffer whenever it is full,
 * and close drives it to its end mark. writeOut is the one place that writes to the underlying
 * stream and counts compressed bytes.
 */
#include "codec/BZip2CompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

BZip2CompressStream::BZip2CompressStream(uint16_t blockSize, uint32_t bufferSize)
    : CompressStream(true), bufferSize_(bufferSize ? bufferSize : 0x8000),
      blockSize_(blockSize == 0 || blockSize > 9 ? 9 : blockSize) {}

BZip2CompressStream::~BZip2CompressStream() { closeQuietly(); }

MxPtr<MxCompressStream> BZip2CompressStream::create(MxStream* stream, uint16_t blockSize,
                                                    uint32_t bufferSize) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) BZip2CompressStream(blockSize, bufferSize);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  // Owned before setStream runs, so a throw there does not leak the object.
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, object->blockSize_, 0);
  return out;
}

MxPtr<MxCompressStream> createBZip2CompressStream(MxStream* stream, uint16_t blockSize,
                                                  uint32_t bufferSize) {
  return BZip2CompressStream::create(stream, blockSize, bufferSize);
}

void BZip2CompressStream::begin() {
  bz_ = bz_stream{};
  buffer_.assign(bufferSize_, 0);
  if (BZ2_bzCompressInit(&bz_, blockSize_, 0, 30) != BZ_OK) MX_THROW(MxStatus::CoderStartFailed);
  bz_.next_out = buffer_.data();
  bz_.avail_out = bufferSize_;
  // Comes last, so the base class is not begun when the compressor could not be started.
  CompressStream::begin();
}

void BZip2CompressStream::end() {
  if (!(state_ & Active)) return;
  const int result = BZ2_bzCompressEnd(&bz_);
  // The base class is ended before the result is judged, so a failure is thrown only after both
  // are torn down.
  CompressStream::end();
  if (result != BZ_OK) MX_THROW(MxStatus::FinishFailed);
}

void BZip2CompressStream::writeOut() {
  // The used part of the buffer: with 0x8000 bytes and 0x7000 still free, 0x1000 are written.
  const uint32_t n = bufferSize_ - bz_.avail_out;
  if (n != 0) {
    if (stream_->write(buffer_.data(), n) != n) MX_THROW(MxStatus::ShortWrite);
    compressedCount_ += n;
  }
  bz_.next_out = buffer_.data();
  bz_.avail_out = bufferSize_;
}

uint32_t BZip2CompressStream::write(const void* data, uint32_t count) {
  streamOrThrow();
  if (data == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  bz_.next_in = const_cast<char*>(static_cast<const char*>(data));
  bz_.avail_in = count;
  while (bz_.avail_in != 0) {
    if (BZ2_bzCompress(&bz_, BZ_RUN) < 0) MX_THROW(MxStatus::DataError);
    if (bz_.avail_out == 0) writeOut();
  }
  uncompressedCount_ += count;
  return count;
}

// Passes on only what the compressor has already put out. Bytes it still gathers for the current
// block stay inside until close.
void BZip2CompressStream::flush() {
  streamOrThrow();
  writeOut();
}

void BZip2CompressStream::close() {
  if (stream_ && (state_ & Active)) {
    // One BZ_FINISH call may fill the buffer before all output is out, so it is repeated, with the
    // buffer emptied each time, until BZ_STREAM_END.
    for (;;) {
      const int result = BZ2_bzCompress(&bz_, BZ_FINISH);
      if (result < 0) MX_THROW(MxStatus::FinishFailed);
      writeOut();
      if (result == BZ_STREAM_END) break;
    }
    end();
  }
  // With the stream gone, a second close does nothing.
  stream_.reset();
}
