/*
 * Decodes LZW data from a source stream, with an LzwDecoder that pulls its input through
 * readCallback. setStream calls begin, which makes a fresh decoder, so a rewind through the base
 * class restarts decoding from nothing. Both read and copyTo draw on that one decoder, so copyTo
 * continues where read stopped.
 */
#include "codec/CompressLZWExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

CompressLZWExtractStream::CompressLZWExtractStream() : CompressStream(false) {}

// Must run here and not in the base destructor: only while this destructor runs does the virtual
// end() still reach this class.
CompressLZWExtractStream::~CompressLZWExtractStream() { closeQuietly(); }

MxPtr<MxCompressStream> CompressLZWExtractStream::create(MxStream* source) {
  if (source == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) CompressLZWExtractStream();
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(source, 0xFFFF, 0);
  return out;
}

MxPtr<MxCompressStream> createCompressLZWExtractStream(MxStream* source) {
  return CompressLZWExtractStream::create(source);
}

void CompressLZWExtractStream::begin() {
  // Active is set last, so a failed allocation leaves the stream marked as not running.
  decoder_.reset(new (std::nothrow) LzwDecoder(readCallback, this, 0));
  if (!decoder_) MX_THROW(MxStatus::NoMemory);
  status_ = 0;
  CompressStream::begin();
}

void CompressLZWExtractStream::end() {
  decoder_.reset();
  CompressStream::end();
}

uint32_t CompressLZWExtractStream::read(void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!decoder_ || count == 0) return 0;
  const int32_t n = decoder_->read(static_cast<uint8_t*>(buffer), count);
  // Checked before n, so that a failure of the source is reported as itself and not as wrong data.
  throwIfFailed();
  if (n < 0) MX_THROW(MxStatus::WrongData);
  uncompressedCount_ += static_cast<uint32_t>(n);
  return static_cast<uint32_t>(n);
}

void CompressLZWExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead,
                                      uint64_t* bytesWritten) {
  streamOrThrow();
  if (!decoder_) MX_THROW(MxStatus::NotOpen);
  // writeCallback finds its target here, so it is set before the loop and released on both ways
  // out.
  destination_ = destination;
  status_ = 0;
  uint8_t block[4096];
  int32_t n = 0;
  try {
    while ((n = decoder_->read(block, sizeof block)) > 0) {
      writeCallback(block, static_cast<uint32_t>(n), this);
      if (status_ != 0) break;
    }
  } catch (...) {
    destination_.reset();
    throw;
  }
  destination_.reset();
  throwIfFailed();
  if (n < 0) MX_THROW(MxStatus::WrongData);
  // These are totals since setStream: bytes already delivered by read are included.
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}
