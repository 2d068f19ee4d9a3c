#include "formats/TarExtractArchive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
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
// A sparse entry's file: its stored pieces read from the source (at most stored bytes) and
// placed at their offsets, zeros in the holes between them, up to the file's size.
class TarSparseStream : public MxForwardReadStream<> {
 public:
  TarSparseStream(MxStream* source, uint64_t stored, const TarArchiveItem::SparseMap& map, uint64_t size)
      : source_(source), storedLeft_(stored), map_(map), size_(size) {}

  uint32_t read(void* buffer, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count && position_ < size_) {
      while (piece_ < map_.size() && position_ >= map_[piece_].first + map_[piece_].second) ++piece_;
      const uint64_t left = count - done;
      if (piece_ == map_.size() || position_ < map_[piece_].first) {
        const uint64_t holeEnd = piece_ == map_.size() ? size_ : map_[piece_].first;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, holeEnd - position_));
        std::memset(out + done, 0, n);
        done += n;
        position_ += n;
        continue;
      }
      const uint64_t inPiece = map_[piece_].first + map_[piece_].second - position_;
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({left, inPiece, storedLeft_}));
      const uint32_t got = want ? source_->read(out + done, want) : 0;
      if (got == 0) break;  // the stored data end early: the copy reports the short count
      storedLeft_ -= got;
      done += got;
      position_ += got;
    }
    return done;
  }
  uint64_t storedLeft() const { return storedLeft_; }

 private:
  MxPtr<MxStream> source_;
  uint64_t storedLeft_;
  TarArchiveItem::SparseMap map_;
  uint64_t size_;
  size_t piece_ = 0;
};

TarArchiveItem* tarItemOf(MxArchiveItem* item) {
  return item ? static_cast<TarArchiveItem*>(item->getInterface(MxClsid::TarArchiveItem)) : nullptr;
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
        countItem(++entries);
        if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, entries, 0) == 4)
          MX_THROW(kCancel);
        root_->addItemByPath(item.get(), 2);
        if (item->getFlags() & MxItemFlags::Link) ++links;
        skipForward(stream_.get(), padded(item->getCompressedSize()), canSeek);
      }
      resolveLinks(links);
      return true;
    });
  } catch (const MxException& e) {
    if (e.getStatus() == kCancel || e.getStatus() == ArchiveStatus::TooManyItems) throw;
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
  TarArchiveItem* tar = tarItemOf(item);
  if (tar && tar->isSparse() && !(openFlags & MxOpenFlags::Raw)) {
    if (tar->sparseMapBroken()) MX_THROW(TarStatus::BadSparseMap);
    MxPtr<MxStream> stored;
    if (tar->getCompressedSize() != 0) stored = mxCreateSubStream(source.get(), tar->getCompressedSize());
    else stored = mxCreateMemoryStream(nullptr, 1);
    MxPtr<MxStream> file(new TarSparseStream(stored.get(), tar->getCompressedSize(), tar->sparseMap(), tar->getSize()));
    createItemStream(out, file.get(), item, static_cast<int32_t>(openFlags), nullptr);
    return;
  }
  // An empty entry has no window of the archive: its data are an empty block.
  MxPtr<MxStream> window;
  if (item->getCompressedSize() != 0 && tar && tar->isSparse()) {
    window = mxCreateSubStream(source.get(), item->getCompressedSize());
  } else if (item->getSize() != 0) {
    window = mxCreateSubStream(source.get(), item->getSize());
  } else {
    window = mxCreateMemoryStream(nullptr, 1);
    window->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  }
  createItemStream(out, window.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint64_t TarExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream, MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (item->getSize() > sizeLimit()) MX_THROW(OutputStatus::Limit);
  // The tail of a file begun in the previous volume is not the file: handing it out as the
  // file would be a short file reported as whole.
  const TarArchiveItem* tar = tarItemOf(item);
  if (tar && tar->isContinuation()) MX_THROW(TarStatus::WrongDataLength);
  MxPtr<MxStream> out;
  wrapEolStream(out, output, itemStreamOpenFlags(itemStream));
  OutputCapRules rules;
  rules.declared = item->getSize();
  MxPtr<OutputCapStream> cap(new OutputCapStream(out.get(), this, rules));
  uint64_t count = 0, written = 0;
  try {
    if (itemStream) mxStreamCopyTo(itemStream, cap.get(), item->getSize(), &count, &written);
  } catch (...) {
    if (out) out->close();
    throw;
  }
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
  uint64_t entries = 0;
  for (;;) {
    MxPtr<TarArchiveItem> item = createTarArchiveItem();
    if (!item->readHeader(source.get())) break;
    countItem(++entries);
    MxArchiveItem* placed = root_->addItemByPath(item.get(), 2);
    const uint64_t size = item->getSize();
    const uint64_t stored = item->getCompressedSize();
    if (!placed && (item->getFlags() & MxItemFlags::Folder)) {
      // A folder named only by dots and separators ("./" of an archiver started in the
      // folder) is the top of the tree, the destination itself: as in the listing, it is
      // not an entry.
      skipForward(source.get(), padded(stored), false);
      continue;
    }
    MxArchiveItem* entry = placed ? placed : item.get();
    MxPtr<MxStream> output;
    int32_t answer = callback(context, entry, 0, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    if (answer == 3) break;
    if (answer != 0) {
      skipForward(source.get(), padded(stored), false);
      continue;
    }
    answer = callback(context, entry, 1, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    uint32_t status = static_cast<uint32_t>(answer);
    if (answer == 0 && item->isContinuation()) {
      // The rest of a file begun in the previous volume: not handed out as the file; the
      // entries after it are whole.
      status = TarStatus::WrongDataLength;
      skipForward(source.get(), padded(stored), false);
    } else if (answer == 0) {
      ++handed;
      uint64_t copied = 0;
      uint64_t passed = 0;  // stored bytes read
      try {
        if (item->getSize() > sizeLimit()) MX_THROW(OutputStatus::Limit);
        if (item->isSparse() && item->sparseMapBroken()) MX_THROW(TarStatus::BadSparseMap);
        MxPtr<MxStream> out;
        wrapEolStream(out, output.get(), openFlags);
        OutputCapRules rules;
        rules.declared = size;
        MxPtr<OutputCapStream> cap(new OutputCapStream(out.get(), this, rules));
        try {
          if (item->isSparse()) {
            MxPtr<TarSparseStream> file(new TarSparseStream(source.get(), stored, item->sparseMap(), size));
            mxStreamCopyTo(file.get(), cap.get(), size, &copied, nullptr);
            passed = stored - file->storedLeft();
          } else {
            mxStreamCopyTo(source.get(), cap.get(), size, &copied, nullptr);
            passed = copied;
          }
        } catch (...) {
          if (out) out->close();
          throw;
        }
        if (out) out->close();
        if (copied != size) status = TarStatus::WrongDataLength;
      } catch (const MxException& e) {
        if (e.getStatus() == kCancel) throw;
        status = e.getStatus();
      }
      // Whatever happened to the copy, the next header follows the stored data.
      try {
        skipForward(source.get(), padded(stored) - passed, false);
      } catch (const MxException&) {
        status = TarStatus::ShortBlock;
      }
    } else {
      skipForward(source.get(), padded(stored), false);
    }
    if (callback(context, entry, 2, &output, status, userData) == 4) MX_THROW(kCancel);
    // An archive cut short cannot go on; any other failure (a continuation too) was the entry's own.
    if (!item->isContinuation() && (status == TarStatus::WrongDataLength || status == TarStatus::ShortBlock)) break;
  }
  return handed;
}

MxPtr<TarExtractArchive> createTarExtractArchive() {
  auto* reader = new (std::nothrow) TarExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<TarExtractArchive>(reader);
}
