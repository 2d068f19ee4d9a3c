/*
 * Builds the archive's tree by sliding a four-byte window over the input and acting on the record
 * signatures it meets. readDirectory prepares the input, runs the scan and decides which failures
 * reach the caller. scanLocalHeaders adds an item for each local header and notes it in
 * localEntries_ by volume and offset; placeCentralRecord looks a central record up there and swaps
 * its item in. The map holds bare pointers into the tree, so it is emptied before and after the
 * scan.
 */
#include "zip/ZipLocalExtractArchive.h"

#include <new>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolder.h"
#include "core/MultiStream.h"
#include "core/MxThrow.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipScanStream.h"

namespace {

constexpr uint32_t kOpReadDirectory = 10;
constexpr uint32_t kOpRenamed = 28;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kSkipPiece = 512;

// Turns a listener's Cancel into an exception that unwinds the scan to readDirectory; other
// answers let the work go on.
void cancelOn(int32_t answer) {
  if (answer == MxListenerAnswer::Cancel) MX_THROW(kCancel);
}

}  // namespace

MxPtr<ZipLocalExtractArchive> createZipLocalExtractArchive(uint32_t mode) {
  auto* reader = new (std::nothrow) ZipLocalExtractArchive(mode);
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipLocalExtractArchive>(reader);
}

void* ZipLocalExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::ZipLocalExtractArchive) return this;
  return ZipExtractArchive::getInterface(id);
}

bool ZipLocalExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxStream* input = stream_.get();
  if (!input || !getRoot()) MX_THROW(MxStatus::NullObject);
  if (void* p = input->getInterface(MxClsid::ZipMultiStream)) {
    // The void pointer was made from an MxMultiStream pointer, so it must go back to that type
    // before the step to MultiStream. ReadPastKnown lets the scan move on to volumes not yet
    // counted.
    auto* volumes = static_cast<MultiStream*>(static_cast<MxMultiStream*>(p));
    volumes->setFlags(volumes->getFlags() | MxMultiFlags::ReadPastKnown);
  }
  MxPtr<ZipScanStream> scan(new ZipScanStream(input));
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (context) cancelOn(context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 0));
  uint32_t status = 0;
  localEntries_.clear();
  try {
    scanLocalHeaders(context, *scan, input);
  } catch (const MxException& e) {
    // A failure only ends the scan: entries placed before it stay in the tree, and the status goes
    // to notifyEnd. Just cancelling and the item limit are thrown on to the caller, after the map
    // is cleared and the end is reported.
    status = e.getStatus();
  } catch (...) {
    status = MxStatus::ForeignException;
  }
  localEntries_.clear();
  if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, status);
  if (status == kCancel || status == ZipReaderStatus::TooManyItems) MX_THROW(status);
  return getRoot()->getItemCount(MxItemKind::Both, false) != 0;
}

void ZipLocalExtractArchive::scanLocalHeaders(ArchiveContext* context, ZipScanStream& scan,
                                              MxStream* input) {
  MxObject* self = static_cast<MxExtractArchive*>(this);
  ArchiveRootFolder& root = *getRoot();
  uint8_t w[4];
  uint64_t entries = 0;  // the item limit holds as the headers come
  if (!scan.readFully(w, 4)) return;
  for (;;) {
    uint32_t shift = 0;
    switch (classifyWindow(w, &shift)) {
      case ScanWindow::Local: {
        countItem(++entries);
        MxPtr<ZipArchiveItem> item = createZipArchiveItem();
        // The window has already consumed the signature, so the header starts four bytes back: at
        // position 4 it began at 0. Central records name their local header by this offset, which
        // makes it the lookup key.
        item->setDataOffset(scan.position() - 4, static_cast<uint32_t>(input->getDisk()), 0);
        item->readLocalHeader(&scan, 1, MxCodePage::Oem);
        // Taken before the item enters the tree, where a clash can rename it; placeCentralRecord
        // compares against the stored name.
        MxString name(item->getName());
        uint32_t status = 0;
        MxArchiveItem* node = root.addItemByPath(item.get(), MxAddFlags::RenameOnClash);
        if (!node) status = 5;
        else if (node->getFlags() & MxItemFlags::Changed) status = ZipReaderStatus::Renamed;
        // When the tree answers with another node than this item, nothing is noted, and the
        // central record will replace nothing.
        if (node == item.get())
          localEntries_[{item->getVolume(0), item->getDataOffset(0)}] = LocalEntry{node, name};
        if (context) {
          MxObject* itemObject = static_cast<MxArchiveItemUpdate*>(item.get());
          if (status == ZipReaderStatus::Renamed)
            cancelOn(context->notifyEvent(self, itemObject, kOpRenamed, name.str(), status));
          ++itemCount_;
          cancelOn(context->notifyProgress(self, itemObject, kOpReadDirectory, name.str(),
                                           itemCount_, 0));
        }
        if (mode_ & kSkipData) {
          uint64_t left = item->getCompressedSize();
          // 1300 bytes go as 512, 512 and 276. An item whose header gives size 0 skips nothing,
          // and the window runs on through its data. A short skip leaves the end of input to the
          // next window read.
          while (left > 0) {
            const uint64_t piece = left < kSkipPiece ? left : kSkipPiece;
            if (scan.skip(piece) != piece) break;
            left -= piece;
          }
        }
        break;
      }
      case ScanWindow::Central:
        placeCentralRecord(scan);
        break;
      case ScanWindow::Resync:
        // The start of a possible signature moves to the front and only the missing bytes are
        // read: xx xx 50 4B has shift 2, keeps 50 4B and reads two more. Without this a signature
        // not aligned to four bytes would be missed.
        if (shift != 0) {
          for (uint32_t i = 0; i + shift < 4; ++i) w[i] = w[i + shift];
          if (!scan.readFully(w + 4 - shift, shift)) return;
          continue;
        }
        break;
      default:  // end records and other pairs are passed over like data
        break;
    }
    if (!scan.readFully(w, 4)) return;
  }
}

void ZipLocalExtractArchive::placeCentralRecord(ZipScanStream& scan) {
  MxPtr<ZipArchiveItem> central = createZipArchiveItem();
  central->readCentralHeader(&scan, 1, MxCodePage::Oem);
  examineCentralRecord(central.get());
  ArchiveRootFolder& root = *getRoot();
  // The entry of the local header at the record's offset, when it was stored under the same
  // name. The tree's lookup by name would not do: it folds case, and the second of two names
  // that differ only in case was placed under a "(0)" name. Folder entries keep their local
  // record: replacing one would drop what lies below it.
  const auto found = localEntries_.find({central->getVolume(0), central->getDataOffset(0)});
  if (found == localEntries_.end() ||
      MxString::compare(found->second.storedName.str(), central->getName()) != 0)
    return;
  MxArchiveItem* local = found->second.node;
  // The central item takes the entry's place under the entry's own path.
  MxString path;
  // Path, flag and parent are read while the local node is still in the tree; after removeItem it
  // must not be touched.
  local->getPath(path, nullptr, true);
  if (local->getFlags() & MxItemFlags::Changed) central->setFlags(MxItemFlags::Changed, 0);
  central->setName(path.str());
  MxArchiveFolder* parent = local->getParent();
  void* p = parent ? parent->getInterface(MxClsid::ArchiveFolder) : nullptr;
  ArchiveFolder* folder =
      p ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(p)) : static_cast<ArchiveFolder*>(&root);
  // Erased before the node is removed, so that the map never holds a pointer to a removed entry.
  localEntries_.erase(found);
  folder->removeItem(local);
  // No renaming is asked for: the path already is the entry's final one, and its place has just
  // been cleared.
  root.addItemByPath(central.get(), 0);
}
