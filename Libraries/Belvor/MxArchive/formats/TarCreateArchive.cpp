/*
 * Writes a TAR archive entry by entry to the output stream held by the base class. beginEntry
 * enters the item in the folder tree, writes its header blocks and, for anything but a folder,
 * hands out a stream for the data; closeItemStream checks the length that really arrived against
 * the header, pads to a whole block and counts the entry. At most one entry is open at a time,
 * held in current_, and starting another or committing first finishes it. addItem, addFolder and
 * addItemFrom are built on that pair. A failed entry is removed from the tree and, on a seekable
 * output, cut off again at headerStart_. commit ends the archive and may hand back a reader for
 * it.
 */
#include "formats/TarCreateArchive.h"

#include <new>
#include <string>
#include <vector>

#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchive.h"
#include "core/FilteredStream.h"
#include "core/MxThrow.h"
#include "formats/TarExtractArchive.h"
#include "formats/TarHeader.h"

namespace {

constexpr int32_t kOpWriteItem = 9;
constexpr int32_t kOpDataWritten = 6;
constexpr uint32_t kCancel = 4;

// Counts the bytes written through it: an entry's data length on an output that cannot tell.
class CountingStream : public FilteredStream {
 public:
  explicit CountingStream(MxStream* inner) : FilteredStream(inner) {}
  uint32_t read(void*, uint32_t) override { MX_THROW(MxStatus::NotReadable); }
  // The bytes are counted before the short write is reported, so written holds what the inner
  // stream really took.
  uint32_t write(const void* buffer, uint32_t count) override {
    const uint32_t n = innerOrThrow()->write(buffer, count);
    written += n;
    if (n != count) MX_THROW(MxStatus::ShortWrite);
    return n;
  }
  void close() override {}
  uint64_t written = 0;
};

ArchiveContext* notifier(MxArchiveContext* context) { return ExtractArchive::contextOf(context); }

// The longest link target taken from an item's data.
constexpr uint32_t kLinkTextLimit = 65536;

// A symbolic link whose target comes as the item's data, as a link added from disk does.
bool linkGivenAsData(const MxStat& stat) {
  // The high half of the attribute word is the Unix mode, and 0xA000 in its type bits is a
  // symbolic link. A stat that already names its target does not count, so its data is not read as
  // a target.
  return ((stat.getAttributes() >> 16) & 0xF000) == 0xA000 &&
         (!(stat.getUsageMask() & MX_STAT_LINK_NAME) || stat.getLinkName().isEmpty());
}

// The UTF-8 target text of such a link; an empty or overlong one is refused.
MxString linkTextOf(MxStream* data) {
  std::string text;
  char buffer[4096];
  for (uint32_t n; (n = data->read(buffer, sizeof buffer)) != 0;) {
    text.append(buffer, n);
    // Checked after each chunk, so an endless source is stopped at most one buffer past the limit.
    if (text.size() > kLinkTextLimit) MX_THROW(MxStatus::InvalidArgument);
  }
  if (text.empty() || text.find('\0') != std::string::npos) MX_THROW(MxStatus::InvalidArgument);
  return MxString(text.data(), static_cast<uint32_t>(text.size()), MxCodePage::Utf8);
}

// The data length the header promised: the item's size for a regular file (type bits 0x8000)
// without a link name, 0 for links, devices and the like, which carry no data.
uint64_t headerSizeOf(TarArchiveItem& item) {
  return ((item.getMode() & 0xF000) == 0x8000 && item.getLinkName().isEmpty()) ? item.getSize() : 0;
}

}  // namespace

// Type 4 is replaced at once, so getArchiveType answers 7 for it.
TarCreateArchive::TarCreateArchive(uint32_t type)
    : dialect_(type == TarDialect::V7 ? TarDialect::Pax : type) {}

TarCreateArchive::~TarCreateArchive() = default;

void* TarCreateArchive::getInterface(uint32_t id) {
  if (id == MxClsid::TarCreateArchive) return static_cast<MxCreateArchive*>(this);
  return CreateArchive::getInterface(id);
}

void TarCreateArchive::requireOutput() const {
  if (!output_) MX_THROW(MxStatus::NotOpen);
}

bool TarCreateArchive::seekable() const { return !(flags_ & MxWriterFlags::Sequential); }

// Lets go of the data streams from the outermost inward without closing them; closeItemStream
// closes them first when an entry ends normally.
void TarCreateArchive::dropData() {
  progress_.reset();
  eol_.reset();
  counter_.reset();
}

// Takes its fields from source when given, else from stat. On return current_ is set only if the
// entry waits for data; for a folder it is null, and callers test that to know whether there is
// anything to copy and close.
MxArchiveItem* TarCreateArchive::beginEntry(MxArchiveContext* context, const MxStat* stat, TarArchiveItem* source,
                                            MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                            MxItemOptions* options) {
  requireOutput();
  if (!options) options = defaultItemOptions();
  out.reset();
  closeItemStream(context, true);
  if (!stat && !source) MX_THROW(MxStatus::InvalidArgument);
  // Placed by its path below the given folder (the root when none is given).
  ArchiveFolder* placeIn =
      parent ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(parent->getInterface(MxClsid::ArchiveFolder)))
             : nullptr;
  if (!placeIn) placeIn = &root();
  requireExtractableName(source ? source->getName() : stat->getName().str());
  MxPtr<TarArchiveItem> item = source ? copyTarArchiveItem(*source) : createTarArchiveItem();
  if (!source) item->setStat(*stat, 0);
  // A stat without a Unix mode: the mode of a plain file or folder.
  if (item->getMode() == 0 && item->getAttributes() != 8)
    item->setAttributes((item->getFlags() & MxItemFlags::Folder) ? 0x10 : 0);
  const bool folder = (item->getFlags() & MxItemFlags::Folder) != 0;
  if (folder) {
    // A folder gets its own header only if the options ask for it (0x01) and it has something to
    // tell beyond name and attributes, such as a time. Otherwise it just joins the tree, and an
    // already existing folder is no error there.
    const bool carriesMore = source ? !(source->getFlags() & MxItemFlags::ImplicitFolder)
                                    : (stat->getUsageMask() & ~(MX_STAT_NAME | MX_STAT_ATTRIBUTES)) != 0;
    if (!(options && (options->getItemFlags() & 0x01) && carriesMore)) {
      // Only entered into the folder tree.
      item->setFlags(MxItemFlags::ImplicitFolder, MxItemFlags::ImplicitFolder);
      placeIn->addItemByPath(item.get(), 0);
      return item.get();
    }
  }
  item->setFlags(0x01, 0x0F);
  // Entered before a byte is written, so a duplicate name is refused with the output untouched.
  if (!placeIn->addItemByPath(item.get(), 0)) MX_THROW(ArchiveStatus::NameExists);
  MxObject* self = static_cast<MxCreateArchive*>(this);
  try {
    // A sequential output has no position to ask for; the data offset is then simply the header's
    // length.
    headerStart_ = seekable() ? output_->tell() : 0;
    headerLength_ = item->writeHeaders(output_.get(), dialect_);
    dataStart_ = headerStart_ + headerLength_;
    item->setDataOffset(dataStart_, 0, 0);
    current_ = item;
    ArchiveContext* c = notifier(context);
    // Thrown inside the try, so a cancel from the callback goes through the same clean-up as a
    // write error.
    if (c && c->notifyBegin(self, item.get(), kOpWriteItem, nullptr, item->getSize()) == 4) MX_THROW(kCancel);
    if (!folder) {
      // Data runs from progress_ through eol_ and counter_ to the output. The counter sits below
      // the line-end conversion because the header must state the converted length. On a
      // sequential output the conversion is left out, as a changed length could not be corrected
      // in the header.
      counter_ = MxPtr<MxStream>(new CountingStream(output_.get()));
      eol_ = seekable() ? wrapEolStream(context, counter_.get(), options) : counter_;
      progress_ = createProgressStream(c, self);
      progress_->open(eol_.get(), item.get(), kOpDataWritten, item->getSize(), nullptr);
      out = progress_.get();
    }
  } catch (const MxException& e) {
    if (ArchiveContext* c = notifier(context)) c->notifyEnd(self, item.get(), kOpWriteItem, nullptr, e.getStatus());
    dropData();
    current_.reset();
    // An abort status discards the whole output; any other error undoes just this entry, so that a
    // seekable output ends where the header began.
    if (isAbortStatus(e.getStatus())) {
      abort(context);
    } else {
      if (root_) root_->removeItem(item.get());
      if (seekable()) {
        output_->seek(static_cast<int64_t>(headerStart_), MxSeek::Begin, MxSeek::CurrentDisk);
        output_->setSize(headerStart_);
      }
    }
    throw;
  } catch (...) {
    if (ArchiveContext* c = notifier(context))
      c->notifyEnd(self, item.get(), kOpWriteItem, nullptr, MxStatus::ForeignException);
    dropData();
    current_.reset();
    abort(context);
    throw;
  }
  // A folder has no data to wait for, so it is finished and counted here.
  if (folder) {
    if (ArchiveContext* c = notifier(context)) c->notifyEnd(self, item.get(), kOpWriteItem, nullptr, 0);
    ++entries_;
    current_.reset();
  }
  return item.get();
}

MxArchiveItem* TarCreateArchive::createItemStream(MxArchiveContext* context, const MxStat& stat,
                                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                                  MxItemOptions* options) {
  return beginEntry(context, &stat, nullptr, parent, out, options);
}

// Finishes the open entry, or takes it back when done is false. With no entry open it does
// nothing, so callers may call it without checking.
int32_t TarCreateArchive::closeItemStream(MxArchiveContext* context, bool done) {
  if (!current_) return 0;
  MxPtr<TarArchiveItem> item = current_;
  // Cleared before anything can throw, so a later call does not try to close the same entry twice.
  current_.reset();
  MxObject* self = static_cast<MxCreateArchive*>(this);
  uint64_t length = 0;
  try {
    // Both streams are closed before the count is read, so bytes they write on closing are
    // included. On a sequential output eol_ is the counter itself and is skipped.
    if (progress_) progress_->close();
    if (eol_ && eol_.get() != counter_.get()) eol_->close();
    if (counter_) length = static_cast<CountingStream*>(counter_.get())->written;
    dropData();
    if (done) {
      if (length != headerSizeOf(*item)) {
        // The header must tell the data's real length: written again where the output allows
        // it, an error where it does not (the archive would be unreadable from here on).
        const bool regular = (item->getMode() & 0xF000) == 0x8000 && item->getLinkName().isEmpty();
        if (!seekable() || !regular) MX_THROW(TarStatus::WrongDataLength);
        item->setSize(length);
        item->setCompressedSize(length);
        // The data already lies directly behind the header. If the new size needed more header
        // blocks, for example an added PAX record, rewriting would run over the start of the data.
        if (item->headerLength(dialect_) != headerLength_) MX_THROW(TarStatus::WrongDataLength);
        output_->seek(static_cast<int64_t>(headerStart_), MxSeek::Begin, MxSeek::CurrentDisk);
        item->writeHeaders(output_.get(), dialect_);
        // Back to the end, or the padding would overwrite the data just behind the header.
        output_->seek(0, MxSeek::End, MxSeek::CurrentDisk);
      }
      // With 512-byte blocks, 1000 bytes leave a remainder of 488 and need 24 zeros; 1024 bytes
      // leave 0, and the outer remainder turns 512 into 0 instead of adding an empty block.
      const uint32_t pad = static_cast<uint32_t>((kTarBlockSize - length % kTarBlockSize) % kTarBlockSize);
      if (pad) {
        const std::vector<uint8_t> zeros(pad, 0);
        if (output_->write(zeros.data(), pad) != pad) MX_THROW(MxStatus::ShortWrite);
      }
      ++entries_;
    }
  } catch (...) {
    done = false;
    if (seekable()) {
      output_->seek(static_cast<int64_t>(headerStart_), MxSeek::Begin, MxSeek::CurrentDisk);
      output_->setSize(headerStart_);
    }
    if (root_) root_->removeItem(item.get());
    if (ArchiveContext* c = notifier(context)) c->notifyEnd(self, nullptr, kOpWriteItem, nullptr, 3);
    throw;
  }
  // The caller gave the entry up, for example after a failed copy: header and data are cut off
  // where possible, and the item leaves the tree uncounted.
  if (!done) {
    if (seekable()) {
      output_->seek(static_cast<int64_t>(headerStart_), MxSeek::Begin, MxSeek::CurrentDisk);
      output_->setSize(headerStart_);
    }
    if (root_) root_->removeItem(item.get());
  }
  if (ArchiveContext* c = notifier(context))
    c->notifyEnd(self, done ? item.get() : nullptr, kOpWriteItem, nullptr, done ? 0 : 3);
  headerStart_ = dataStart_ = headerLength_ = 0;
  return 0;
}

MxArchiveItem* TarCreateArchive::addItem(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                                         MxStream* data, MxItemOptions* options) {
  // A link's target text is its header's link name; the entry itself has no data.
  if (data && linkGivenAsData(stat)) {
    // The target moves into a copy of the stat and the call repeats without data, so this branch
    // is not taken a second time.
    MxStat link(stat);
    link.setLinkName(linkTextOf(data).str());
    link.setSize(0);
    return addItem(context, link, parent, nullptr, options);
  }
  MxPtr<MxStream> out;
  MxArchiveItem* item = beginEntry(context, &stat, nullptr, parent, out, options);
  if (!current_) return item;
  // Holds the item while closeItemStream clears current_.
  MxPtr<TarArchiveItem> keep = current_;
  try {
    if (data && out) mxStreamCopyTo(data, out.get(), ~0ull, nullptr, nullptr);
  } catch (...) {
    out.reset();
    closeItemStream(context, false);
    throw;
  }
  out.reset();
  closeItemStream(context, true);
  return item;
}

// Makes the entry a folder whatever the stat says, and answers the tree's entry so that it can
// serve as parent for later items.
MxArchiveItem* TarCreateArchive::addFolder(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                                           MxItemOptions* options) {
  MxStat folder(stat);
  folder.setFolder(true);
  MxPtr<MxStream> out;
  MxArchiveItem* item = beginEntry(context, &folder, nullptr, parent, out, options);
  closeItemStream(context, true);
  return folderEntryOf(item);
}

// The tree's folder entry of a folder item (what items below it are placed into), else the item.
MxArchiveItem* TarCreateArchive::folderEntryOf(MxArchiveItem* item) {
  if (!item || !(item->getFlags() & MxItemFlags::Folder)) return item;
  MxArchiveFolder* parentFace = item->getParent();
  auto* folder = parentFace ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(
                                  parentFace->getInterface(MxClsid::ArchiveFolder)))
                            : &root();
  MxArchiveItem* entry = folder ? folder->findByName(item->getName(), MxItemKind::Folders) : nullptr;
  return entry ? entry : item;
}

// An item from a TAR reader without a replacement stat is copied with its TAR fields, such as
// owner names and device numbers. Everything else goes through addItem with the given stat or the
// one the source item tells.
MxArchiveItem* TarCreateArchive::addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                                             const MxStat* stat, MxItemOptions* options) {
  requireOutput();
  if (!sourceArchive || !sourceItem) MX_THROW(MxStatus::InvalidArgument);
  auto* reader = static_cast<MxExtractArchive*>(sourceArchive->getInterface(MxIid::ExtractArchive));
  if (!reader) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> data;
  if (!(sourceItem->getFlags() & MxItemFlags::Folder))
    reader->openItemStream(data, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
  if (sourceArchive->getInterface(MxClsid::TarExtractArchive) && !stat) {
    // The interface comes back as an untyped pointer, so it is first cast to MxArchiveItemUpdate
    // and only then down to the TAR item; a direct cast could give a wrong address.
    auto* tarItem = static_cast<MxArchiveItemUpdate*>(sourceItem->getInterface(MxClsid::TarArchiveItem));
    if (!tarItem) MX_THROW(MxStatus::InvalidArgument);
    MxPtr<MxStream> out;
    MxArchiveItem* item =
        beginEntry(context, nullptr, static_cast<TarArchiveItem*>(tarItem), parent, out, options);
    if (!current_) return folderEntryOf(item);
    try {
      if (data && out) mxStreamCopyTo(data.get(), out.get(), ~0ull, nullptr, nullptr);
    } catch (...) {
      out.reset();
      closeItemStream(context, false);
      throw;
    }
    out.reset();
    closeItemStream(context, true);
    return item;
  }
  MxStat taken;
  taken.setUsageMask(MX_STAT_ALL);
  if (stat) taken = *stat;
  else sourceItem->getStat(taken, 1, nullptr);
  return addItem(context, taken, parent, data.get(), options);
}

int32_t TarCreateArchive::abort(MxArchiveContext*) {
  dropData();
  current_.reset();
  return discardOutput();
}

void TarCreateArchive::commit(MxPtr<MxObject>& out, MxArchiveContext* context) {
  requireOutput();
  out.reset();
  // An open entry is not yet in entries_, so current_ is tested too. Folders that only joined the
  // tree were never counted, so an archive of nothing else is refused as empty under this option.
  if ((options_->getFlags() & 0x04) && entries_ == 0 && !current_) {
    abort(context);
    MX_THROW(ArchiveStatus::EmptyArchive);
  }
  closeItemStream(context, true);
  if (!seekable()) flags_ |= MxWriterFlags::NoReopen;
  const std::vector<uint8_t> end(2 * kTarBlockSize, 0);
  if (output_->write(end.data(), static_cast<uint32_t>(end.size())) != end.size()) MX_THROW(MxStatus::ShortWrite);
  MxPtr<MxStream> reopened = reopenOutput(context, nullptr);
  // Without a reopened stream the archive is still complete; out just stays empty.
  if (!reopened) return;
  MxPtr<TarExtractArchive> reader = createTarExtractArchive();
  // The reader is given the tree built while writing.
  reader->open(session_.get(), options_.get(), reopened.get(), root_.get());
  reader->setStream(reopened.get());
  out = static_cast<MxObject*>(static_cast<MxExtractArchive*>(reader.get()));
}

MxPtr<TarCreateArchive> createTarCreateArchive(uint32_t type) {
  if (type < TarDialect::V7 || type > TarDialect::Pax) MX_THROW(MxStatus::InvalidArgument);
  auto* writer = new (std::nothrow) TarCreateArchive(type);
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<TarCreateArchive>(writer);
}
