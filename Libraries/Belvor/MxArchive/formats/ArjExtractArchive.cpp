/*
 * Walks the headers of an ARJ stream in order, builds the item tree from them, and opens single
 * items as raw or decoded streams. One decoder serves the whole walk and remembers just the last
 * header, so what the walk needs from it is used before the next header is read. Opening an item
 * moves the source to that item's header block and puts a decoding stream over it; copying then
 * checks the output by CRC-32.
 */
#include "formats/ArjExtractArchive.h"

#include <map>
#include <memory>
#include <new>
#include <string>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/MxThrow.h"
#include "formats/ArjArchiveItem.h"
#include "formats/ArjDecoder.h"
#include "formats/ArjExtractStream.h"
#include "formats/FormatSupport.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr int32_t kOpCheck = 18;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kCrcMismatch = 1002;
constexpr uint32_t kEncrypted = 11;
constexpr uint16_t kItemEncrypted = 0x200;
}  // namespace

ArjExtractArchive::ArjExtractArchive() = default;

void* ArjExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::ArjExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool ArjExtractArchive::readDirectory(MxObject* contextObject) {
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  if (!root_) MX_THROW(MxStatus::NullObject);
  std::unique_ptr<ArjDecoder> decoder(new (std::nothrow) ArjDecoder());
  if (!decoder) MX_THROW(MxStatus::NoMemory);
  return runListing(contextObject, self, [&](ArchiveContext* context) {
    {
      MxPtr<ArjArchiveItem> main = createArjArchiveItem();
      // The main header must be consumed first, because the file headers follow it. Its item is
      // dropped at the end of this block and does not enter the tree.
      if (!main->readMainHeader(stream_.get(), *decoder)) return false;
    }
    uint64_t count = 0;
    // Files by stored name, for the hard links that follow them.
    std::map<std::string, MxPtr<ArjArchiveItem>> files;
    for (;;) {
      MxPtr<ArjArchiveItem> item = createArjArchiveItem();
      // A false return ends the walk but not the listing: the items placed so far stay and the
      // result is still true.
      if (!item->readLocalHeader(stream_.get(), *decoder)) break;
      countItem(++count);
      if (!decoder->hardLinkTarget.empty()) {
        // A link whose target has not been listed before it stays in the tree without shared data.
        auto file = files.find(decoder->hardLinkTarget);
        if (file != files.end()) item->shareDataOf(*file->second);
      } else {
        // A repeated name replaces the earlier entry, so after two files "a" a link to "a" shares
        // the data of the second.
        files[decoder->name] = item;
      }
      MxArchiveItem* placed = root_->addItemByPath(item.get(), 2);
      if (context && context->notifyProgress(self, placed ? placed : item.get(), kOpReadDirectory, nullptr, count, 0) == 4)
        MX_THROW(kCancel);
    }
    return true;
  });
}

uint32_t ArjExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                           uint32_t openFlags) {
  readDirectoryBeforeWalk(this, context, ArjStatus::BadArchive);
  return ExtractArchive::enumerateItems(context, callback, userData, openFlags);
}

void ArjExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                       uint32_t openFlags) {
  out.reset();
  if (openWholeArchiveStream(out, item, openFlags, stream_.get())) return;
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
  if (openFlags & MxOpenFlags::Raw) {
    createItemStream(out, source.get(), item, static_cast<int32_t>(openFlags), nullptr);
    return;
  }
  // This test comes after the raw branch, so an encrypted item can still be opened raw; decoding
  // it fails with 11.
  if (item->getFlags() & kItemEncrypted) MX_THROW(kEncrypted);
  MxPtr<MxCompressStream> decoder = createArjExtractStream(source.get(), item);
  createItemStream(out, decoder.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint64_t ArjExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* item, MxStream* itemStream,
                                         MxStream* output) {
  return copyCheckedItemData(contextObject, this, item, itemStream, output, MxHashAlg::Crc32);
}

MxPtr<ArjExtractArchive> createArjExtractArchive() {
  auto* reader = new (std::nothrow) ArjExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ArjExtractArchive>(reader);
}
