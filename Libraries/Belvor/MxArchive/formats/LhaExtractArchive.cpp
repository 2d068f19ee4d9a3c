/*
 * Lists an LHA archive by going from header to header, and opens single members on demand.
 * readDirectory places an item in root_ for each named header; openItemStream later uses that
 * item's offset, volume, packed size and method id to cut out the data and pick a decoder.
 * copyItemData writes the decoded data and has them checked by CRC-16. enumerateItems makes sure
 * the directory has been read before the walk starts.
 */
#include "formats/LhaExtractArchive.h"

#include <new>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"
#include "formats/LhaArchiveItem.h"
#include "formats/LhaExtractStream.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr int32_t kOpCheck = 18;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kCrcMismatch = 1002;
constexpr uint32_t kNoItems = 1276;  // the directory lists no item
}  // namespace

LhaExtractArchive::LhaExtractArchive() = default;

void* LhaExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::LhaExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

// Needs stream_ and root_ to be set and the stream to stand at a header.
bool LhaExtractArchive::readDirectory(MxObject* contextObject) {
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  if (!root_) MX_THROW(MxStatus::NullObject);
  return runListing(contextObject, self, [&](ArchiveContext* context) {
    uint64_t count = 0;
    for (;;) {
      MxPtr<LhaArchiveItem> item = createLhaArchiveItem();
      // The end mark and an unreadable header both stop the listing here; members listed before a
      // damaged header stay listed.
      if (!item->readHeader(stream_.get())) break;
      // A member without a name is neither listed nor counted, but its data are still skipped
      // below.
      if (item->getName() && *item->getName()) {
        countItem(++count);
        MxArchiveItem* placed = root_->addItemByPath(item.get(), 2);
        if (context && context->notifyProgress(self, placed ? placed : item.get(), kOpReadDirectory, nullptr, count, 0) == 4)
          MX_THROW(kCancel);
      }
      // readHeader left the stream at the data, so a relative seek by the packed size reaches the
      // next header: data at 60 with 100 bytes lead to 160.
      stream_->seek(static_cast<int64_t>(item->getCompressedSize()), MxSeek::Current, MxSeek::CurrentDisk);
    }
    return count > 0;
  });
}

uint32_t LhaExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                           uint32_t openFlags) {
  readDirectoryBeforeWalk(this, context, kNoItems);
  return ExtractArchive::enumerateItems(context, callback, userData, openFlags);
}

void LhaExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                       uint32_t openFlags) {
  out.reset();
  if (openWholeArchiveStream(out, item, openFlags, stream_.get())) return;
  // getInterface hands out an MxArchiveItem pointer as void, so it must be turned back into that
  // type before the cast down; a direct cast could give a wrong address. An item of another format
  // answers null and is refused.
  auto* lha = static_cast<LhaArchiveItem*>(static_cast<MxArchiveItem*>(item->getInterface(MxClsid::LhaArchiveItem)));
  if (!lha) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, static_cast<int32_t>(item->getVolume(0)));
  // A member without data has no window of the archive: its data are an empty block.
  MxPtr<MxStream> window;
  if (item->getCompressedSize() != 0) {
    window = mxCreateSubStream(source.get(), item->getCompressedSize());
  } else {
    window = mxCreateMemoryStream(nullptr, 1);
    // Standing at its end, the block gives the reader no bytes.
    window->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  }
  // Raw passes on the packed bytes as they lie in the archive, without a decoder.
  if (openFlags & MxOpenFlags::Raw) {
    createItemStream(out, window.get(), item, static_cast<int32_t>(openFlags), nullptr);
    return;
  }
  MxPtr<MxCompressStream> decoder = createLhaExtractStream(window.get(), item, lha->getMethodId());
  createItemStream(out, decoder.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

// The hash has to be Crc16, because that is what readHeader stored as the item's CRC.
uint64_t LhaExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* item, MxStream* itemStream,
                                         MxStream* output) {
  return copyCheckedItemData(contextObject, this, item, itemStream, output, MxHashAlg::Crc16);
}

MxPtr<LhaExtractArchive> createLhaExtractArchive() {
  auto* reader = new (std::nothrow) LhaExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<LhaExtractArchive>(reader);
}
