#include "formats/CompressLZWExtractArchive.h"

#include <new>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "codec/CompressLZWExtractStream.h"
#include "core/MxThrow.h"
#include "formats/CompressLZWArchiveItem.h"
#include "formats/FormatSupport.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;
}  // namespace

CompressLZWExtractArchive::CompressLZWExtractArchive() { flags_ |= 0x20; }

void* CompressLZWExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::CompressLZWExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

void CompressLZWExtractArchive::itemFromStream(MxStream* stream, CompressLZWArchiveItem& item) {
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  if (stream) stream->getStat(&stat);
  const uint16_t mask = stat.getUsageMask();
  const MxString name = memberNameFor((mask & MX_STAT_NAME) ? stat.getName().str() : nullptr, {u"z"}, {}, false);
  item.setName(name.str());
  if (mask & MX_STAT_SIZE) item.setCompressedSize(stat.getSize());
  if (mask & MX_STAT_ATTRIBUTES) item.setAttributes(stat.getAttributes() & ~0x10u);
  if (mask & MX_STAT_MODIFY_DATE) item.setDate(stat.getModifyDate(), MX_DATE_MODIFY);
}

bool CompressLZWExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 1) == 4) MX_THROW(kCancel);
  try {
    MxPtr<CompressLZWArchiveItem> item = createCompressLZWArchiveItem();
    itemFromStream(stream_.get(), *item);
    if (!root_) MX_THROW(MxStatus::NullObject);
    root_->addItemByPath(item.get(), 0);
    if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, 1, 1) == 4)
      MX_THROW(kCancel);
    if (context) context->notifyEnd(self, item.get(), kOpReadDirectory, nullptr, 0);
  } catch (const MxException& e) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  return true;
}

void CompressLZWExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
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
  else data = createCompressLZWExtractStream(source.get()).get();
  createItemStream(out, data.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint64_t CompressLZWExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream,
                                                MxStream* output) {
  return copyPlainItemData(item, itemStream, output);
}

uint32_t CompressLZWExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback,
                                                   void* userData, uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  MxPtr<CompressLZWArchiveItem> item = createCompressLZWArchiveItem();
  itemFromStream(source.get(), *item);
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

MxPtr<CompressLZWExtractArchive> createCompressLZWExtractArchive() {
  auto* reader = new (std::nothrow) CompressLZWExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CompressLZWExtractArchive>(reader);
}
