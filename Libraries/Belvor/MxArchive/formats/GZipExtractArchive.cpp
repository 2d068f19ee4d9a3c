#include "formats/GZipExtractArchive.h"

#include <new>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "codec/VeskExtractStream.h"
#include "core/BufferWindowStream.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"
#include "formats/GZipArchiveItem.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr int32_t kOpCheck = 18;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kCrcMismatch = 1002;

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t readUpTo(MxStream* stream, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(buffer + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}
}  // namespace

GZipExtractArchive::GZipExtractArchive() { flags_ |= 0x20; }

void* GZipExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::GZipExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool GZipExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 1) == 4) MX_THROW(kCancel);
  uint32_t result = 0;
  try {
    MxPtr<GZipArchiveItem> item = createGZipArchiveItem();
    result = item->readHeader(stream_.get(), true);
    if (result == 0) {
      if (!root_) MX_THROW(MxStatus::NullObject);
      root_->addItemByPath(item.get(), 0);
    }
    if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, 1, 1) == 4)
      MX_THROW(kCancel);
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, result);
  } catch (const MxException& e) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  return result == 0;
}

void GZipExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                        uint32_t openFlags) {
  out.reset();
  if (!item) {
    if (openFlags != 1) MX_THROW(MxStatus::InvalidArgument);
    if (!stream_) MX_THROW(MxStatus::NullObject);
    out = stream_;
    return;
  }
  MxPtr<MxStream> source;
  if (flags_ & MxReaderFlags::Sequential) {
    if (!stream_) MX_THROW(MxStatus::NullObject);
    source = stream_;
  } else {
    source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
    source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
  }
  if (openFlags & MxOpenFlags::Raw) {
    createItemStream(out, source.get(), item, static_cast<int32_t>(openFlags), nullptr);
    return;
  }
  MxPtr<MxStream> window = createBufferWindowStream(source.get(), 0x10000);
  MxPtr<MxCompressStream> decoder = VeskExtractStream::create(window.get(), 8, 0x8000);
  createItemStream(out, decoder.get(), item, static_cast<int32_t>(openFlags), window.get());
}

uint64_t GZipExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* item, MxStream* itemStream,
                                          MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  uint32_t openFlags = 0;
  MxStream* buffered = nullptr;
  if (itemStream) {
    if (void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream)) {
      auto* typed = static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p));
      openFlags = static_cast<uint32_t>(typed->getOpenFlags());
      buffered = typed->getBufferedSource();
    }
  }
  MxPtr<MxStream> out;
  wrapEolStream(out, output, openFlags);
  uint64_t total = 0;
  uint32_t status = 0;
  MxPtr<MxHashStream> hash = mxCreateHashStream(out.get(), MxHashAlg::Crc32);
  if (!hash) MX_THROW(MxStatus::NoMemory);
  uint64_t count = 0, written = 0;
  if (itemStream) mxStreamCopyTo(itemStream, hash.get(), ~0ull, &count, &written);
  total += count;
  if (buffered) {
    for (;;) {
      uint8_t trailer[8];
      const uint32_t n = readUpTo(buffered, trailer, 8);
      if (n < 8 || le32(trailer) != hash->getValue32(MxHashAlg::Crc32) ||
          le32(trailer + 4) != static_cast<uint32_t>(count)) {
        status = kCrcMismatch;
        break;
      }
      // A further member directly after this one belongs to the same data.
      MxPtr<GZipArchiveItem> next = createGZipArchiveItem();
      if (next->readHeader(buffered, false) != 0) break;
      MxPtr<MxCompressStream> decoder = VeskExtractStream::create(buffered, 8, 0x8000);
      hash = mxCreateHashStream(out.get(), MxHashAlg::Crc32);
      if (!hash) MX_THROW(MxStatus::NoMemory);
      count = 0;
      mxStreamCopyTo(decoder.get(), hash.get(), ~0ull, &count, &written);
      total += count;
    }
  }
  hash.reset();
  if (out) out->close();
  if (!(item->getInfoMask() & 0x20)) {
    if (auto* update = static_cast<MxArchiveItemUpdate*>(item->getInterface(MxIid::ArchiveItemUpdate)))
      update->setSize(total);
  }
  if (ArchiveContext* context = contextOf(contextObject))
    context->notifyEvent(static_cast<MxExtractArchive*>(this), item, kOpCheck, nullptr, status);
  return total;
}

uint32_t GZipExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                            uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  if (!(flags_ & MxReaderFlags::Sequential)) return ExtractArchive::enumerateItems(context, callback, userData, openFlags);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  MxPtr<GZipArchiveItem> item = createGZipArchiveItem();
  const uint32_t result = item->readHeader(source.get(), true);
  if (result != 0) MX_THROW(result);
  MxArchiveItem* entry = item.get();
  MxPtr<MxStream> output;
  uint32_t written = 0;
  int32_t answer = callback(context, entry, 0, &output, 0, userData);
  if (answer == 4) MX_THROW(kCancel);
  if (answer == 0) {
    answer = callback(context, entry, 1, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    uint32_t status = static_cast<uint32_t>(answer);
    if (answer == 0) {
      try {
        MxPtr<MxStream> window = createBufferWindowStream(source.get(), 0x10000);
        MxPtr<MxCompressStream> decoder = VeskExtractStream::create(window.get(), 8, 0x8000);
        MxPtr<MxStream> data;
        createItemStream(data, decoder.get(), entry, static_cast<int32_t>(openFlags | 0x10), window.get());
        copyItemData(context, entry, data.get(), output.get());
        written = 1;
      } catch (const MxException& e) {
        status = e.getStatus();
      }
    }
    if (callback(context, entry, 2, &output, status, userData) == 4) MX_THROW(kCancel);
  }
  source->copyTo(nullptr, ~0ull, nullptr, nullptr);
  return written;
}

MxPtr<GZipExtractArchive> createGZipExtractArchive() {
  auto* reader = new (std::nothrow) GZipExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<GZipExtractArchive>(reader);
}
