// DelayArchive: item marks, the comment, item data while an update is pending, and writing
// the current state into another archive (saveAs, saveToStream) without touching the old file.
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveOptions.h"
#include "archive/CreateArchiveFile.h"
#include "archive/DelayArchiveItem.h"
#include "core/HashStream.h"
#include "core/MxThrow.h"
#include "formats/DelayArchive.h"
#include "zip/ZipCreateArchive.h"

namespace {

// The bits a caller of changeItemFlags may set or clear; others are dropped silently. In the low
// byte that leaves just 0x8, so the 0x1 state cannot be asked for and is managed by the method
// itself.
constexpr uint32_t kChangeableFlags = 0xF0032808;
constexpr uint32_t kCancel = 4;
// An answer of the enumeration callback that ends the walk without an error, unlike kCancel, which
// is thrown.
constexpr uint32_t kStop = 3;

// Null for an item that is not pending. The methods below use this to choose between the item's
// own data link and the old archive's reader.
DelayArchiveItem* pendingOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<DelayArchiveItem*>(static_cast<MxArchiveItemUpdate*>(item->getInterface(MxClsid::DelayArchiveItem)));
}

uint32_t statusOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MxException& e) {
    return e.getStatus();
  } catch (...) {
    return MxStatus::ForeignException;
  }
}

}  // namespace

// Answers how many items were changed. A folder entry without a record is not counted itself, but
// its children still are: such a folder with 3 changeable files gives 3, and with a record of its
// own it gives 4.
uint32_t DelayArchive::changeItemFlags(MxArchiveContext* context, MxArchiveItem* item, uint32_t set,
                                       uint32_t clear, bool recursive) {
  requireChanges();
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  set &= kChangeableFlags;
  clear &= kChangeableFlags;
  uint32_t count = 0;
  auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem));
  // A folder entry without an archive record has no flags of its own to change.
  MxArchiveItem* own = entry ? entry->getLinkedItem() : item;
  auto* update = own ? static_cast<MxArchiveItemUpdate*>(own->getInterface(MxIid::ArchiveItemUpdate)) : nullptr;
  if (update) {
    // Setting a state bit takes 0x1 away, and an item left with no state gets it back. An item at
    // 0x1 that is given 0x8 ends at 0x8; when 0x8 is cleared later the low bits fall to 0 and
    // become 0x1 again.
    const uint32_t clearState = (set & 0xFF) ? 0x1u : 0u;
    if (DelayArchiveItem* pending = pendingOf(own)) {
      pending->setAllFlags(set, clear | clearState);
      if ((pending->getAllFlags() & 0xF) == 0) pending->setAllFlags(0x1, 0);
    } else {
      // This interface takes 16 bits, so the changeable bits above them have no effect on an item
      // that is not pending. Pending items take the full value through setAllFlags.
      update->setFlags(static_cast<uint16_t>(set), static_cast<uint16_t>(clear | clearState));
      if ((update->getFlags() & 0xF) == 0) update->setFlags(0x1, 0);
    }
    count = 1;
  }
  if (recursive && entry) {
    MxArchiveFolder* folder = entry->getFolder();
    for (uint32_t i = 0;; ++i) {
      // Asks for folders and files together, so one loop covers both; a null child marks the end.
      MxArchiveItem* child = folder->getItem(i, MxItemKind::Both);
      if (!child) break;
      count += changeItemFlags(context, child, set, clear, true);
    }
  }
  return count;
}

void DelayArchive::setComment(const char16_t* text) {
  requireChanges();
  // A comment the ZIP end record cannot hold is refused now, not by the commit.
  if (type_ == MxArchiveType::Zip) ZipCreateArchive::checkArchiveComment(text);
  // Reached only after the check has passed, so a refused text leaves the old comment in place. A
  // null text removes the comment.
  comment_.empty();
  if (text) comment_ = text;
  updateFlags_ |= MxUpdateFlags::Modified;
}

// Answers a link that names where the item's data can be found: a pending item's own source if
// that is a file or a moniker, otherwise the item's path inside the archive file.
void DelayArchive::getItemMoniker(MxPtr<MxDataLink>& out, MxArchiveItem* item) {
  out.reset();
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (DelayArchiveItem* pending = pendingOf(item)) {
    if (MxDataLink* source = pending->getSource()) {
      if (source->getInterface(MxClsid::DataLinkFile) || source->getInterface(MxClsid::DataLinkMoniker)) {
        out = source;
        return;
      }
    }
  }
  // An archive that has no file yet cannot be named, so the link stays empty and no error is
  // raised.
  if (archivePath_.isEmpty()) return;
  MxString path;
  item->getPath(path, nullptr, true);
  mxCreateDataLinkMoniker(out, archivePath_.str(), path.str());
}

// Pending items are read from their source link, others from the old archive. A pending item
// without a source leaves the stream null, which the caller has to check.
void DelayArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                  uint32_t openFlags) {
  out.reset();
  if (DelayArchiveItem* pending = pendingOf(item)) {
    if (!context) MX_THROW(MxStatus::InvalidArgument);
    if (MxDataLink* source = pending->getSource()) source->openStream(out, context, openFlags);
    return;
  }
  // A null item is accepted only for a raw open with a reader present; the request is then passed
  // to the reader as it is.
  if (!item && !(openFlags == MxOpenFlags::Raw && reader_)) MX_THROW(MxStatus::InvalidArgument);
  if (!reader_) MX_THROW(MxStatus::NullObject);
  reader_->openItemStream(out, context, item, openFlags);
}

uint64_t DelayArchive::extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                                     uint32_t openFlags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  // Declared outside the block because context is a plain pointer: this object keeps the new
  // context alive until the method returns.
  MxPtr<MxArchiveContext> own;
  if (!context) {
    mxCreateArchiveContext(own, session_.get());
    context = own.get();
  }
  if (pendingOf(item)) {
    MxPtr<MxStream> data;
    openItemStream(data, context, item, openFlags);
    // openItemStream leaves the stream empty for a pending item without a source, and here that
    // counts as a failure.
    if (!data) MX_THROW(MxStatus::NullObject);
    uint64_t read = 0, written = 0;
    // The largest 64-bit value stands for no limit, so the copy runs to the end of the data.
    data->copyTo(output, ~0ull, &read, &written);
    return written;
  }
  if (!reader_) MX_THROW(MxStatus::NullObject);
  return reader_->extractItemToStream(context, item, output, openFlags);
}

uint64_t DelayArchive::copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                                    MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxArchiveContext> own;
  if (!context) {
    mxCreateArchiveContext(own, session_.get());
    context = own.get();
  }
  if (pendingOf(item)) {
    // For a pending item the data comes from the given stream alone; without one nothing is copied
    // and the answer is 0.
    if (!itemStream) return 0;
    MxPtr<MxStream> sink(output);
    // Without an output the data goes into a hash stream that passes nothing on, so the stream is
    // still read through and its length returned.
    if (!output) sink = MxPtr<MxStream>(createHashStream(nullptr, MxHashAlg::Crc32).get());
    uint64_t read = 0, written = 0;
    itemStream->copyTo(sink.get(), ~0ull, &read, &written);
    return written;
  }
  if (!reader_) MX_THROW(MxStatus::NullObject);
  return reader_->copyItemData(context, item, itemStream, output);
}

// The reader goes through the old archive's items first, then the loop adds the pending files. For
// those the callback is asked up to three times: 0 whether to take the item, 1 for a target
// stream, 2 to report the result.
uint32_t DelayArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback,
                                      void* userData, uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  uint32_t count = reader_ ? reader_->enumerateItems(context, callback, userData, openFlags) : 0;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Files, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    const uint16_t f = item->getFlags();
    // Stored files were the reader's part, so they are passed over here along with deleted ones.
    if (!pendingOf(item) || (f & MxItemFlags::StateDeleted)) continue;
    MxPtr<MxStream> target;
    int32_t answer = callback(context, item, 0, &target, 0, userData);
    if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    if (answer == static_cast<int32_t>(kStop)) break;
    // Any other answer than 0 skips this item without the two later calls.
    if (answer != 0) continue;
    answer = callback(context, item, 1, &target, 0, userData);
    if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    // A refusal in step 1 skips the extraction, and its value is what step 2 reports as the
    // status.
    uint32_t status = static_cast<uint32_t>(answer);
    if (answer == 0) {
      try {
        // A callback may leave the target empty; the item is then counted without its data being
        // read.
        if (target) extractItemToStream(context, item, target.get(), openFlags);
        ++count;
      } catch (const MxException& e) {
        // Cancelling ends the enumeration. Other failures are handed to the callback in step 2,
        // which decides whether to go on.
        if (e.getStatus() == kCancel) throw;
        status = e.getStatus();
      }
    }
    answer = callback(context, item, 2, &target, status, userData);
    if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    if (answer == static_cast<int32_t>(kStop)) break;
  }
  return count;
}

// Runs the same steps as commit up to the writer's commit, but does not call finishSources or
// change archivePath_. Files marked for deletion therefore stay where they are until a real
// commit.
void DelayArchive::saveAs(MxPtr<MxDelayArchive>& out, MxArchiveContext* givenContext,
                          const char16_t* path, const MxStat* stat, uint32_t archiveType,
                          MxArchiveOptions* givenOptions, void*, uint32_t sortOrder) {
  out.reset();
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  if (!(updateFlags_ & MxUpdateFlags::OtherFile)) MX_THROW(DelayStatus::NotAllowed);
  // The archive's own file can be replaced only through commit, which also brings the path, the
  // sources and the tree into line with the new file.
  if (sameFileOnDisk(path, archivePath_.str())) MX_THROW(DelayStatus::NotAllowed);
  MxPtr<MxArchiveContext> context;
  contextFor(context, givenContext);
  MxPtr<MxArchiveOptions> options;
  if (givenOptions) {
    options = MxPtr<MxArchiveOptions>(static_cast<MxArchiveOptions*>(ArchiveOptions::createCopy(givenOptions).get()));
  } else {
    // The defaults are made for the target type, which may differ from the type of this archive,
    // so its own options are not used.
    MxPtr<MxArchiveOptionsCD> made;
    mxCreateArchiveOptions(made, archiveType);
    options = MxPtr<MxArchiveOptions>(made.get());
  }
  if (!options) MX_THROW(MxStatus::NullObject);
  carryCentralMethod(context.get(), options.get(), archiveType);

  beginUpdate(context.get(), path, options.get());
  MxPtr<MxCreateArchiveFile> writer;
  try {
    const MxStat archiveStat = buildArchiveStat(stat, options.get());
    mxCreateArchiveFile(writer, session_.get(), context.get(), path, archiveType, &archiveStat,
                        options.get());
    if (!writer) MX_THROW(MxStatus::NullObject);
    writer->setFlags(readerFlags_);
    writeItems(context.get(), writer.get(), sortOrder);
    MxPtr<MxObject> opened;
    writer->commitToFile(opened, context.get(), nullptr);
    // As in commit, a failure after this point no longer aborts the finished archive.
    writer.reset();
    auto* reader = opened ? static_cast<MxExtractArchive*>(opened->getInterface(MxIid::ExtractArchive)) : nullptr;
    // Without a reader for the new archive, out stays null although the file has been written.
    if (reader) createDelayArchive(out, session_.get(), archiveType, reader, options.get());
    endUpdate(context.get(), 0);
  } catch (...) {
    endUpdate(context.get(), statusOf(std::current_exception()));
    if (writer) writer->abort(context.get());
    throw;
  }
}

// Differs from saveAs in that there is no path to compare or report and no file stat to build, and
// that the writer is finished with commit rather than commitToFile.
void DelayArchive::saveToStream(MxPtr<MxDelayArchive>& out, MxArchiveContext* givenContext,
                                MxStream* stream, uint32_t archiveType,
                                MxArchiveOptions* givenOptions, void*, uint32_t sortOrder) {
  out.reset();
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  if (!(updateFlags_ & MxUpdateFlags::OtherFile)) MX_THROW(DelayStatus::NotAllowed);
  MxPtr<MxArchiveContext> context;
  contextFor(context, givenContext);
  MxPtr<MxArchiveOptions> options;
  if (givenOptions) {
    options = MxPtr<MxArchiveOptions>(static_cast<MxArchiveOptions*>(ArchiveOptions::createCopy(givenOptions).get()));
  } else {
    MxPtr<MxArchiveOptionsCD> made;
    mxCreateArchiveOptions(made, archiveType);
    options = MxPtr<MxArchiveOptions>(made.get());
  }
  carryCentralMethod(context.get(), options.get(), archiveType);
  beginUpdate(context.get(), nullptr, options.get());
  MxPtr<MxCreateArchive> writer;
  try {
    mxCreateArchiveStream(writer, session_.get(), context.get(), stream, archiveType, options.get());
    if (!writer) MX_THROW(MxStatus::NullObject);
    writer->setFlags(readerFlags_);
    writeItems(context.get(), writer.get(), sortOrder);
    MxPtr<MxObject> opened;
    writer->commit(opened, context.get());
    // Released once the archive is complete in the stream, so the catch block calls abort only for
    // failures up to and including the commit.
    writer.reset();
    auto* reader = opened ? static_cast<MxExtractArchive*>(opened->getInterface(MxIid::ExtractArchive)) : nullptr;
    if (reader) createDelayArchive(out, session_.get(), archiveType, reader, options.get());
    endUpdate(context.get(), 0);
  } catch (...) {
    endUpdate(context.get(), statusOf(std::current_exception()));
    if (writer) writer->abort(context.get());
    throw;
  }
}
