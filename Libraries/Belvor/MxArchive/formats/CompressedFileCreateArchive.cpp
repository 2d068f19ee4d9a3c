/*
 * Writes one member by sending its plain data down a chain of streams: progress, line-end
 * conversion, the format's optional check, the compressor, then output_. addItem drives that chain
 * through createItemStream, a copy and closeItemStream, while addItemFrom first tries to take the
 * source's stored bytes through copyStored, which skips the chain. item_ and open_ carry the state
 * between calls: item_ set with open_ false means the member is complete, and commit finishes a
 * member that is still open. Failures met while a member is begun or its data are copied go
 * through failItem, which notifies the context and then discards the output.
 */
#include "formats/CompressedFileCreateArchive.h"

#include "MxArchive/MxException.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "core/MxThrow.h"

namespace {
constexpr int32_t kOpWriteItem = 9;
constexpr int32_t kOpCompressedWrite = 2;
constexpr int32_t kOpCopyingStored = 27;
// The same 4 that notifyBegin answers to stop an item; thrown as the status, it reaches failItem
// and the caller like any other failure.
constexpr uint32_t kCancel = 4;

ArchiveContext* notifier(MxArchiveContext* context) { return ExtractArchive::contextOf(context); }
}  // namespace

CompressedFileCreateArchive::CompressedFileCreateArchive() { flags_ |= MxWriterFlags::FileNamesOnly; }

// Releasing the streams may throw, and an exception leaving a destructor would end the process, so
// it is swallowed here.
CompressedFileCreateArchive::~CompressedFileCreateArchive() {
  try {
    dropStreams();
  } catch (...) {
  }
}

void CompressedFileCreateArchive::requireOutput() const {
  if (!output_) MX_THROW(MxStatus::NotOpen);
}

// Released from the top of the chain down, since each stream writes into the one after it. Nothing
// is closed here: a member that is to be kept must have been closed by closeItemStream first.
void CompressedFileCreateArchive::dropStreams() {
  progress_.reset();
  eol_.reset();
  check_.reset();
  compress_.reset();
  open_ = false;
}

// item_ must still be set when this runs, because the end notification names it; callers therefore
// reset item_ only afterwards.
void CompressedFileCreateArchive::failItem(MxArchiveContext* context, uint32_t status) {
  if (ArchiveContext* c = notifier(context))
    c->notifyEnd(static_cast<MxCreateArchive*>(this), item_.get(), kOpWriteItem, nullptr, status);
  abort(context);
}

MxArchiveItem* CompressedFileCreateArchive::createItemStream(MxArchiveContext* context, const MxStat& stat,
                                                             MxArchiveFolder*, MxPtr<MxStream>& out,
                                                             MxItemOptions* options) {
  requireOutput();
  if (hadItem_) MX_THROW(ArchiveStatus::NameExists);
  if (!options) options = defaultItemOptions();
  out.reset();
  item_ = newItem(stat);
  // Set before the steps that can fail, so a begin that fails or is cancelled also uses up the
  // writer's one member.
  hadItem_ = true;
  MxObject* self = static_cast<MxCreateArchive*>(this);
  try {
    item_->applyOptions(options);
    if (!root().addItem(item_.get(), 0)) MX_THROW(ArchiveStatus::NameExists);
    ArchiveContext* c = notifier(context);
    if (c && c->notifyBegin(self, item_.get(), kOpWriteItem, nullptr, item_->getSize()) == 4) MX_THROW(kCancel);
    // The header goes straight to output_, so it has to be written before the compressor can put
    // its first bytes there.
    writeHeader(*item_);
    compress_ = openCompressor(output_.get(), options);
    if (!compress_) MX_THROW(MxStatus::MethodNotSupported);
    check_ = openCheck(compress_.get());
    // The check sits below the line-end conversion and therefore sees the bytes that are really
    // compressed, not those the caller wrote.
    MxStream* below = check_ ? check_.get() : static_cast<MxStream*>(compress_.get());
    eol_ = wrapEolStream(context, below, options);
    progress_ = createProgressStream(c, self);
    progress_->open(eol_.get(), item_.get(), kOpCompressedWrite, item_->getSize(), nullptr);
    // Set last: until the whole chain stands, closeItemStream does nothing and answers 0.
    open_ = true;
  } catch (const MxException& e) {
    const uint32_t status = e.getStatus();
    if (item_ && root_) root_->removeItem(item_.get());
    failItem(context, status);
    item_.reset();
    throw;
  } catch (...) {
    // The context is told ForeignException, but the caller still receives the original exception.
    if (item_ && root_) root_->removeItem(item_.get());
    failItem(context, MxStatus::ForeignException);
    item_.reset();
    throw;
  }
  out = progress_.get();
  return item_.get();
}

// Ends the member begun by createItemStream, keeping it when done is true and undoing it when
// false. With no open member it answers 0, so a second call does no harm.
int32_t CompressedFileCreateArchive::closeItemStream(MxArchiveContext* context, bool done) {
  if (!item_ || !open_) return 0;
  requireOutput();
  MxObject* self = static_cast<MxCreateArchive*>(this);
  // Holds the member through the rest of the call, as the cancel branch resets item_.
  MxPtr<BaseArchiveItem> item = item_;
  if (done) {
    progress_->close();
    // wrapEolStream can hand back the stream it was given. Without a check and without conversion
    // eol_ is the compressor itself, and closing it here would close the compressor twice.
    if (eol_.get() != static_cast<MxStream*>(check_ ? check_.get() : static_cast<MxStream*>(compress_.get())))
      eol_->close();
    compress_->close();
    // Needs the closed compressor, since the sizes and the trailer depend on the last compressed
    // bytes.
    finishItem(*item, *compress_);
  } else {
    compress_.reset();
    // Rewinding and cutting to zero also removes the header, which leaves an empty output;
    // hadItem_ stays true, so no other member can follow.
    output_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
    output_->setSize(0);
    if (root_) root_->removeItem(item.get());
    item_.reset();
  }
  dropStreams();
  if (ArchiveContext* c = notifier(context))
    c->notifyEnd(self, done ? item.get() : nullptr, kOpWriteItem, nullptr, done ? 0 : 3);
  return 0;
}

MxArchiveItem* CompressedFileCreateArchive::addItem(MxArchiveContext* context, const MxStat& stat,
                                                    MxArchiveFolder* parent, MxStream* data,
                                                    MxItemOptions* options) {
  requireOutput();
  if (hadItem_) MX_THROW(ArchiveStatus::NameExists);
  MxPtr<MxStream> out;
  MxArchiveItem* item = createItemStream(context, stat, parent, out, options);
  try {
    // Null data are allowed and give an empty member, which still gets its header and its
    // finishing step.
    if (data) mxStreamCopyTo(data, out.get(), ~0ull, nullptr, nullptr);
  } catch (const MxException& e) {
    failItem(context, e.getStatus());
    throw;
  } catch (...) {
    failItem(context, MxStatus::ForeignException);
    throw;
  }
  out.reset();
  closeItemStream(context, true);
  return item;
}

MxArchiveItem* CompressedFileCreateArchive::addFolder(MxArchiveContext*, const MxStat&, MxArchiveFolder*,
                                                      MxItemOptions*) {
  requireOutput();
  // Null tells the caller that no item was made; it is not an error.
  return nullptr;
}

MxArchiveItem* CompressedFileCreateArchive::addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                                                        MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                                                        const MxStat* stat, MxItemOptions* options) {
  requireOutput();
  if (!sourceArchive || !sourceItem) MX_THROW(MxStatus::InvalidArgument);
  if (hadItem_) MX_THROW(ArchiveStatus::NameExists);
  auto* reader = static_cast<MxExtractArchive*>(sourceArchive->getInterface(MxIid::ExtractArchive));
  if (!reader) MX_THROW(MxStatus::InvalidArgument);
  // A stat from the caller replaces the source's fields as a whole; the two are not merged.
  MxStat taken;
  taken.setUsageMask(MX_STAT_ALL);
  if (stat) taken = *stat;
  else sourceItem->getStat(taken, 0, nullptr);
  if (!options) options = defaultItemOptions();
  const uint16_t modes = options ? options->getItemFlags() & MxItemOptionFlags::CopyModeMask : 0;
  // 0 means the data must be decoded. A non-zero answer is still only an attempt: if the reader
  // hands out no stored stream, control falls through to the decoding path below.
  if (const uint32_t copyFlags = storedCopyFlags(*reader, *sourceItem, modes)) {
    MxPtr<MxStream> stored;
    reader->openItemStream(stored, context, sourceItem, copyFlags);
    if (stored) return copyStored(context, taken, sourceItem, stored.get(), copyFlags, options);
  }
  MxPtr<MxStream> data;
  reader->openItemStream(data, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
  if (!data) MX_THROW(MxStatus::NullObject);
  return addItem(context, taken, parent, data.get(), options);
}

// Copies already compressed data directly into output_. open_ stays false throughout, so commit
// finds item_ set and does not try to close a chain that was never built.
MxArchiveItem* CompressedFileCreateArchive::copyStored(MxArchiveContext* context, const MxStat& stat,
                                                       MxArchiveItem* sourceItem, MxStream* stored,
                                                       uint32_t copyFlags, MxItemOptions* options) {
  item_ = newItem(stat);
  hadItem_ = true;
  MxPtr<BaseArchiveItem> item = item_;
  MxObject* self = static_cast<MxCreateArchive*>(this);
  try {
    item->applyOptions(options);
    // Comes before the notification, the header and the progress total, which all read from the
    // item; by default the total is its compressed size.
    takeStoredFields(*item, *sourceItem);
    if (!root().addItem(item.get(), 0)) MX_THROW(ArchiveStatus::NameExists);
    ArchiveContext* c = notifier(context);
    if (c && c->notifyBegin(self, item.get(), kOpWriteItem, nullptr, item->getSize()) == 4) MX_THROW(kCancel);
    writeHeader(*item);
    MxPtr<ProgressStream, MxStream> progress = createProgressStream(c, self);
    progress->open(output_.get(), item.get(), kOpCopyingStored, storedCopyTotal(*item), nullptr);
    uint64_t read = 0, written = 0;
    stored->copyTo(progress.get(), ~0ull, &read, &written);
    progress->close();
    // If 1000 bytes were read and 990 stored, the member is removed from the tree and the output
    // discarded, rather than leaving a cut-off member.
    if (written != read) MX_THROW(MxStatus::ShortWrite);
    finishStoredCopy(*item, copyFlags);
    if (c) c->notifyEnd(self, item.get(), kOpWriteItem, nullptr, 0);
  } catch (const MxException& e) {
    if (root_) root_->removeItem(item.get());
    failItem(context, e.getStatus());
    item_.reset();
    throw;
  } catch (...) {
    if (root_) root_->removeItem(item.get());
    failItem(context, MxStatus::ForeignException);
    item_.reset();
    throw;
  }
  return item.get();
}

// The streams write into the output, so they go before it is discarded.
int32_t CompressedFileCreateArchive::abort(MxArchiveContext*) {
  dropStreams();
  return discardOutput();
}

void CompressedFileCreateArchive::commit(MxPtr<MxObject>& out, MxArchiveContext* context) {
  requireOutput();
  out.reset();
  if (!item_) MX_THROW(ArchiveStatus::EmptyArchive);
  if (open_) closeItemStream(context, true);
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  item_->getStat(stat, 0, nullptr);
  MxPtr<MxStream> reopened = reopenOutput(context, nullptr);
  // With nothing to reopen, out stays null and the call still succeeds, so callers must check out.
  if (!reopened) return;
  MxPtr<ExtractArchive> reader = newReader();
  reader->open(session_.get(), options_.get(), reopened.get(), root_.get());
  reader->setStream(reopened.get());
  out = static_cast<MxObject*>(static_cast<MxExtractArchive*>(reader.get()));
}
