#include "formats/BZip2ExtractArchive.h"

#include <new>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "codec/BZip2ExtractStream.h"
#include "core/MxThrow.h"
#include "formats/BZip2ArchiveItem.h"
#include "formats/FormatSupport.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;
}  // namespace

BZip2ExtractArchive::BZip2ExtractArchive() { flags_ |= 0x20; }

void* BZip2ExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::BZip2ExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool BZip2ExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  uint32_t status = 1009;
  if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 1) == 4) MX_THROW(kCancel);
  try {
    const uint64_t start = stream_->tell();
    char magic[2] = {0, 0};
    uint32_t got = 0;
    while (got < 2) {
      const uint32_t n = stream_->read(magic + got, 2 - got);
      if (n == 0) break;
      got += n;
    }
    MxPtr<BZip2ArchiveItem> item;
    if (got == 2 && magic[0] == 'B' && magic[1] == 'Z') {
      item = createBZip2ArchiveItem();
      BZip2ArchiveItem::nameFromArchive(stream_.get(), *item);
      if (!root_) MX_THROW(MxStatus::NullObject);
      root_->addItemByPath(item.get(), 0);
      status = 0;
    }
    if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, 1, 1) == 4)
      MX_THROW(kCancel);
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, status);
    if (got != 0) stream_->seek(static_cast<int64_t>(start), MxSeek::Begin, MxSeek::CurrentDisk);
  } catch (const MxException& e) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  return status == 0;
}

void BZip2ExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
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
    source->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  }
  MxPtr<MxStream> data;
  if (openFlags & MxOpenFlags::Raw) data = source;
  else data = createBZip2ExtractStream(source.get(), 0x8000, true).get();
  createItemStream(out, data.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint64_t BZip2ExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream,
                                                MxStream* output) {
  return copyPlainItemData(item, itemStream, output);
}

uint32_t BZip2ExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback,
                                                   void* userData, uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  MxPtr<BZip2ArchiveItem> item = createBZip2ArchiveItem();
  BZip2ArchiveItem::nameFromArchive(source.get(), *item);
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
        MxPtr<MxStream> data;
        openItemStream(data, context, entry, 14 | (openFlags & 0xF00));
        copyItemData(context, entry, data.get(), output.get());
        written = 1;
      } catch (const MxException& e) {
        status = e.getStatus();
      }
    }
    if (callback(context, entry, 2, &output, status, userData) == 4) MX_THROW(kCancel);
  }
  if (flags_ & MxReaderFlags::Sequential) source->copyTo(nullptr, ~0ull, nullptr, nullptr);
  return written;
}

MxPtr<BZip2ExtractArchive> createBZip2ExtractArchive() {
  auto* reader = new (std::nothrow) BZip2ExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BZip2ExtractArchive>(reader);
}
