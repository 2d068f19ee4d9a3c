/*
 * Decodes one ARJ item by handing the whole job to an ArjDecoder, made on the first copy and
 * reused by later ones. The source must be set before copyTo, as the factory does. The two
 * counters add up over the life of the stream.
 */
#include "formats/ArjExtractStream.h"

#include <new>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "formats/ArjDecoder.h"

ArjExtractStream::ArjExtractStream(MxArchiveItem* item) : CompressStream(false), item_(item) {}

ArjExtractStream::~ArjExtractStream() { closeQuietly(); }

uint32_t ArjExtractStream::read(void*, uint32_t) { MX_THROW(MxStatus::NotReadable); }

uint32_t ArjExtractStream::getMethodID() { return item_ ? item_->getMethod() : 255; }

void ArjExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  MxStream* source = streamOrThrow();
  if (item_) {
    if (!decoder_) {
      decoder_.reset(new (std::nothrow) ArjDecoder());
      if (!decoder_) MX_THROW(MxStatus::NoMemory);
    }
    uint64_t written = 0;
    try {
      decoder_->decodeItem(item_, source, destination, &written);
    } catch (...) {
      // A failed copy is counted too: the item's full stored size, but just the output bytes
      // reported before the failure.
      compressedCount_ += item_->getCompressedSize();
      uncompressedCount_ += written;
      throw;
    }
    compressedCount_ += item_->getCompressedSize();
    uncompressedCount_ += written;
  }
  // These are running totals: copying a 100-byte item twice reports 100, then 200 bytes written.
  if (bytesRead) *bytesRead = compressedCount_;
  if (bytesWritten) *bytesWritten = uncompressedCount_;
}

MxPtr<MxCompressStream> createArjExtractStream(MxStream* source, MxArchiveItem* item) {
  if (!source || !item) MX_THROW(MxStatus::InvalidArgument);
  auto* stream = new (std::nothrow) ArjExtractStream(item);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(stream);
  stream->setStream(source, 0xFFFF, 0);
  return out;
}
