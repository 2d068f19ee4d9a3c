#include "formats/TarExtractArchive.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/MxThrow.h"
#include "MxArchive/MxStream.h"
#include "formats/FormatSupport.h"
#include "formats/TarArchiveItem.h"
#include "formats/TarHeader.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;

uint64_t padded(uint64_t size) { return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize; }

// Moves a stream forward by count bytes: by seeking when it can, else by reading.
void skipForward(MxStream* stream, uint64_t count, bool canSeek) {
  if (count == 0) return;
  if (canSeek) {
    stream->seek(static_cast<int64_t>(count), MxSeek::Current, MxSeek::CurrentDisk);
    return;
  }
  uint64_t read = 0;
  mxStreamCopyTo(stream, nullptr, count, &read, nullptr);
  if (read != count) MX_THROW(TarStatus::ShortBlock);
}
}  // namespace

TarExtractArchive::TarExtractArchive() = default;

void* TarExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::TarExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool TarExtractArchive::readDirectory(MxObject* contextObject) {
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  if (!root_) MX_THROW(MxStatus::NullObject);
  uint32_t links = 0;
  uint64_t entries = 0;
  const bool canSeek = (stream_->getStat(nullptr) & MxStreamCaps::RelativeSeek) != 0;
  // A damaged entry ends the listing with what was read before it (reported to the context);
  // only a cancel fails it.
  try {
    runListing(contextObject, self, [&](ArchiveContext* context) {
      for (;;) {
        MxPtr<TarArchiveItem> item = createTarArchiveItem();
        if (!item->readHeader(stream_.get())) break;
        ++entries;
        if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, entries, 0) == 4)
          MX_THROW(kCancel);
        root_->addItemByPath(item.get(), 2);
        if (item->getFlags() & MxItemFlags::Link) ++links;
        skipForward(stream_.get(), padded(item->getSize()), canSeek);
      }
      resolveLinks(links);
      return true;
    });
  } catch (const MxException& e) {
    if (e.getStatus() == kCancel) throw;
    resolveLinks(links);
  }
  return true;
}

void TarExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                       uint32_t openFlags) {
  out.reset();
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  if (!item) {
    if (openFlags != 1) MX_THROW(MxStatus::InvalidArgument);
    out = source;
    return;
  }
  source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
  // An empty entry has no window of the archive: its data are an empty block.
  MxPtr<MxStream> window;
  if (item->getSize() != 0) {
    window = mxCreateSubStream(source.get(), item->getSize());
  } else {
    window = mxCreateMemoryStream(nullptr, 1);
    window->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  }
  createItemStream(out, window.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint64_t TarExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream, MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> out;
  wrapEolStream(out, output, itemStreamOpenFlags(itemStream));
  uint64_t count = 0, written = 0;
  if (itemStream) mxStreamCopyTo(itemStream, out.get(), item->getSize(), &count, &written);
  if (out) out->close();
  if (count != item->getSize()) MX_THROW(TarStatus::WrongDataLength);
  return count;
}

uint32_t TarExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                           uint32_t openFlags) {
  if (!(flags_ & MxReaderFlags::Sequential)) return ExtractArchive::enumerateItems(context, callback, userData, openFlags);
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  if (!root_) MX_THROW(MxStatus::NullObject);
  uint32_t handed = 0;
  for (;;) {
    MxPtr<TarArchiveItem> item = createTarArchiveItem();
    if (!item->readHeader(source.get())) break;
    MxArchiveItem* placed = root_->addItemByPath(item.get(), 2);
    MxArchiveItem* entry = placed ? placed : item.get();
    const uint64_t size = item->getSize();
    MxPtr<MxStream> output;
    int32_t answer = callback(context, entry, 0, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    if (answer == 3) break;
    if (answer != 0) {
      skipForward(source.get(), padded(size), false);
      continue;
    }
    answer = callback(context, entry, 1, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    uint32_t status = static_cast<uint32_t>(answer);
    if (answer == 0) {
      ++handed;
      uint64_t copied = 0;
      MxPtr<MxStream> out;
      wrapEolStream(out, output.get(), openFlags);
      mxStreamCopyTo(source.get(), out.get(), size, &copied, nullptr);
      if (out) out->close();
      if (copied != size) status = TarStatus::WrongDataLength;
      else skipForward(source.get(), padded(size) - size, false);
    } else {
      skipForward(source.get(), padded(size), false);
    }
    if (callback(context, entry, 2, &output, status, userData) == 4) MX_THROW(kCancel);
    if (status != 0) break;
  }
  return handed;
}

MxPtr<TarExtractArchive> createTarExtractArchive() {
  auto* reader = new (std::nothrow) TarExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<TarExtractArchive>(reader);
}
