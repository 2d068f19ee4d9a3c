// DelayArchive: the commit. The tree is written as a whole new archive by the format's writer
// (stored items copied raw, pending items from their data links). Over the archive's own file
// the writer works in a temporary file beside it, flushed to the disk and renamed over the old
// file only once every item is in it; any failure before that deletes the temporary file and
// leaves the old archive and the tree as they were.
#include <string>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxFileWipe.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveOptions.h"
#include "archive/CreateArchive.h"
#include "archive/CreateArchiveFile.h"
#include "archive/DataLink.h"
#include "archive/DelayArchiveItem.h"
#include "archive/ItemOptions.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "formats/CurrentSfxEngine.h"
#include "formats/DelayArchive.h"
#include "ostplatform/winfs.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"

namespace {

// The kOp numbers name the operation in the calls to notifyBegin, notifyProgress, notifyEnd and
// notifyEvent. kOpUpdate brackets the whole run and kOpUpdateItem one item inside it.
constexpr int32_t kOpUpdate = 14;
constexpr int32_t kOpUpdateItem = 15;
constexpr int32_t kOpMoveSources = 16;
constexpr int32_t kOpArchiveBits = 17;
constexpr int32_t kOpSourceNotRemoved = 31;
// Both the answer by which a notification asks to stop and the status thrown for it, so a
// cancelled update leaves through the same catch blocks as a failed one.
constexpr uint32_t kCancel = 4;
constexpr uint32_t kOptionKeepStub = 0x1;
// With this bit set in the options, carryCentralMethod hands no key to the writer and
// handOverSignatureState returns before it passes anything on.
constexpr uint32_t kOptionNoCentralCarry = 0x8;

// Gives null for a null context and for one without the ArchiveContext class. Callers then skip
// their notifications, and with them the chance to be cancelled, but write just the same.
ArchiveContext* typed(MxArchiveContext* context) {
  if (!context) return nullptr;
  auto* face = static_cast<MxArchiveContext2*>(context->getInterface(MxClsid::ArchiveContext));
  return face ? static_cast<ArchiveContext*>(face) : nullptr;
}

// Null means the item is not pending, which is how the writing code tells raw copies from new
// data. The interface pointer is taken as the MxArchiveItemUpdate face first and cast down from
// there, so that the address is adjusted if that face does not lie at the start of the object.
DelayArchiveItem* pendingOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<DelayArchiveItem*>(static_cast<MxArchiveItemUpdate*>(item->getInterface(MxClsid::DelayArchiveItem)));
}

ArchiveFolderItem* entryOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<ArchiveFolderItem*>(static_cast<MxArchiveFolderItem*>(item->getInterface(MxClsid::ArchiveFolderItem)));
}

// Throws instead of answering null, so callers can use the reference without a test of their own.
FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

// Rethrows the stored exception to learn its type, since an exception_ptr cannot be asked
// directly. Anything that is not an MxException becomes ForeignException, so notifyEnd has a
// status to report for foreign failures too.
uint32_t statusOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MxException& e) {
    return e.getStatus();
  } catch (...) {
    return MxStatus::ForeignException;
  }
}

// A null item, or one without a folder face, gives null. writeTree then keeps using the parent's
// target for what lies below.
MxArchiveFolder* folderFaceOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<MxArchiveFolder*>(item->getInterface(MxIid::ArchiveFolder));
}

MxExtractArchive* readerOf(const MxPtr<MxObject>& opened) {
  return opened ? static_cast<MxExtractArchive*>(opened->getInterface(MxIid::ExtractArchive)) : nullptr;
}

// Takes an engine the commit put on the options off them again, whatever way the commit ends.
struct SfxCarry {
  explicit SfxCarry(MxArchiveOptions* o) : options(o) {}
  ~SfxCarry() {
    // Runs on a normal return and on a throw alike. While set is false the options were not
    // touched, so there is nothing to take back.
    if (set) options->setSfx(nullptr, block.get());
  }
  // A copy would take the engine off when it is destroyed, while the commit may still need it.
  SfxCarry(const SfxCarry&) = delete;
  SfxCarry& operator=(const SfxCarry&) = delete;
  // Not owned. The pointer that holds the options must be declared before this object, so that the
  // options are still alive when the destructor uses them.
  MxArchiveOptions* options;
  MxPtr<MxObject> block;  // the options block the options held before
  bool set = false;
};

}  // namespace

// A given context is used if it has the ArchiveContext class. Otherwise, as for null, a new one is
// made from the session, and the caller's own context takes no part in the update.
void DelayArchive::contextFor(MxPtr<MxArchiveContext>& out, MxArchiveContext* given) {
  out.reset();
  if (given && given->getInterface(MxClsid::ArchiveContext)) {
    out = given;
    return;
  }
  mxCreateArchiveContext(out, session_.get());
}

// The key of an encrypted central directory goes to the writer (through the context), which
// then encrypts the new directory, and every item it encrypts, under that same key.
void DelayArchive::carryCentralMethod(MxArchiveContext* context, MxArchiveOptions* options,
                                      uint32_t targetType) {
  // Receives what the context held before. It is not used further here, but setObject needs a
  // place to put it.
  MxPtr<MxObject> previous;
  // The slot is emptied before the tests below, so a context that served an earlier update cannot
  // bring that archive's key into this one.
  context->setObject(previous, MxContextObject::CentralMethod, nullptr);
  if (targetType != MxArchiveType::Zip || !oldCentralEncryption_ || (options->getFlags() & kOptionNoCentralCarry))
    return;
  auto* zip = reader_ ? static_cast<ZipExtractArchive*>(reader_->getInterface(MxClsid::ZipExtractArchive))
                      : nullptr;
  // Without the old key the directory would be written in the clear: refused instead.
  MxCryptoMethod* method = zip ? zip->centralDecryptor() : nullptr;
  if (!method) MX_THROW(MxStatus::NotReady);
  context->setObject(previous, MxContextObject::CentralMethod, method);
}

// Starts the counters that stepUpdate and endUpdate carry on, so it has to run before an item is
// written. Its cancel and limit checks come before the writer is created, so at that point there
// is nothing to abort.
void DelayArchive::beginUpdate(MxArchiveContext* context, const char16_t* path,
                               MxArchiveOptions* options) {
  progressDone_ = 0;
  // One more than the number of items: the last step belongs to endUpdate. With 4 items counted
  // the total is 5; stepUpdate reports 1 to 4 as they are written, and endUpdate reports 5 once
  // the archive is complete.
  progressTotal_ = root_->getItemCount(MxItemKind::Both, true) + 1;
  if (ArchiveContext* c = typed(context)) {
    if (c->notifyBegin(face(), nullptr, kOpUpdate, path, progressTotal_) == static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
  }
  if (options && progressTotal_ > options->getItemLimit()) MX_THROW(DelayStatus::TooManyItems);
}

// Called after an item has been written and its notifyEnd sent. The counter moves on even without
// a typed context, and a cancel answer here ends the whole update, not just this item.
void DelayArchive::stepUpdate(MxArchiveContext* context, MxArchiveItem* item) {
  ++progressDone_;
  if (ArchiveContext* c = typed(context)) {
    if (c->notifyProgress(face(), item, kOpUpdate, nullptr, progressDone_, progressTotal_) ==
        static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
  }
}

// Closes what beginUpdate opened. The answers of both notifications are ignored: the update is
// either finished or already failing, so there is nothing left to cancel.
void DelayArchive::endUpdate(MxArchiveContext* context, uint32_t status) {
  ArchiveContext* c = typed(context);
  if (!c) return;
  // A failed update does not get the last step, so its progress never shows the full total.
  if (status == 0) {
    ++progressDone_;
    c->notifyProgress(face(), nullptr, kOpUpdate, nullptr, progressDone_, progressTotal_);
  }
  c->notifyEnd(face(), nullptr, kOpUpdate, nullptr, status);
}

// Builds the stat for the new archive file from the given one, with its dates decided by the
// options' archive date mode alone.
MxStat DelayArchive::buildArchiveStat(const MxStat* given, MxArchiveOptions* options) {
  MxStat stat;
  if (given) stat = *given;
  // The same attribute bit that sourceAction takes off source files when their archive bit is to
  // be cleared.
  stat.setAttributes(stat.getAttributes() | 0x20);
  // The given dates are dropped first. With mode 0, without options, or when the chosen mode finds
  // no date, the stat goes out without them.
  stat.setUsageMask(0, MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE | MX_STAT_CREATE_DATE);
  const uint8_t mode = options ? options->getArchiveDateMode() : 0;
  // Mode 1 takes the newest modify date among the files of the tree, mode 2 the oldest. For files
  // dated 2020, 2022 and 2021, mode 1 gives 2022 and mode 2 gives 2020; the result is used for all
  // three dates.
  if (mode == 1 || mode == 2) {
    MxDate chosen;
    bool any = false;
    MxPtr<MxIterator> it;
    root_->createIterator(it, MxItemKind::Files, true, 0, 0);
    while (it && it->hasNext()) {
      MxDate d;
      it->next()->getDate(d, MX_DATE_MODIFY);
      // Without this an empty date could be chosen, as the first one seen or as the oldest in mode
      // 2.
      if (d.isEmpty()) continue;
      if (!any || (mode == 1 ? d > chosen : d < chosen)) chosen = d;
      any = true;
    }
    if (any) {
      stat.setAccessDate(chosen);
      stat.setModifyDate(chosen);
      stat.setCreateDate(chosen);
    }
  } else if (mode == 3 && reader_) {
    // Mode 3 keeps the dates of the old archive, but copies a date only if the usage mask says the
    // archive really supplied it.
    MxStat old(nullptr, MX_STAT_ALL);
    reader_->getArchiveStat(&old);
    if (old.getUsageMask() & MX_STAT_ACCESS_DATE) stat.setAccessDate(old.getAccessDate());
    if (old.getUsageMask() & MX_STAT_MODIFY_DATE) stat.setModifyDate(old.getModifyDate());
    if (old.getUsageMask() & MX_STAT_CREATE_DATE) stat.setCreateDate(old.getCreateDate());
  }
  return stat;
}

// Prepares context and options first, then writes, commits the writer, finishes the source files
// and loads the new archive as the tree, in that order. A null path means the archive's own file.
void DelayArchive::commit(MxArchiveContext* givenContext, const char16_t* path,
                          const MxStat* stat, MxArchiveOptions* givenOptions, void*,
                          uint32_t sortOrder) {
  const char16_t* target = path ? path : archivePath_.str();
  if (!target || !*target) MX_THROW(MxStatus::InvalidArgument);
  MxString full;
  fileSystem().getFullPathName(full, target);
  MxPtr<MxArchiveContext> context;
  contextFor(context, givenContext);
  MxPtr<MxArchiveOptions> options;
  // The caller's options are copied because the stub engine, the central encryption and the volume
  // size may be changed on them below. Without given options the archive's own object is used
  // directly, which is why the carried stub has to come off again.
  if (givenOptions) options = MxPtr<MxArchiveOptions>(static_cast<MxArchiveOptions*>(ArchiveOptions::createCopy(givenOptions).get()));
  else options = options_;
  if (!options) MX_THROW(MxStatus::NullObject);

  // The stub in front of the old archive goes in front of the new one when the options ask to
  // keep it. The engine set here is taken off the options again once the commit is over, so
  // that they hold no stream of a file this archive no longer uses.
  SfxCarry carriedStub(options.get());
  if ((options->getFlags() & kOptionKeepStub) && (readerFlags_ & MxReaderFlags::Prefixed) && reader_) {
    MxPtr<MxObject> engine;
    options->getSfxEngine(engine);
    MxPtr<MxStream> prefix;
    // An engine already on the options wins; the old stub is read only when there is none.
    if (!engine) reader_->getPrefixStream(prefix);
    if (prefix) {
      // The old block is saved before setSfx is called with a null one, so that the destructor of
      // SfxCarry can put it back.
      options->getSfxOptions(carriedStub.block);
      options->setSfx(CurrentSfxEngine::create(prefix.get()).get(), nullptr);
      carriedStub.set = true;
    }
  }
  carryCentralMethod(context.get(), options.get(), type_);
  if (auto* cd = static_cast<MxArchiveOptionsCD*>(options->getInterface(MxIid::ArchiveOptionsCD))) {
    // When nothing in a ZIP archive was modified, central encryption and compression asked for by
    // the options are set to zero. The branch of writeItems that writes stored files anew for a
    // newly encrypted directory is then not entered.
    if (reader_ && type_ == MxArchiveType::Zip && cd->getCentralEncryption(nullptr, nullptr) != 0 && !isModified()) {
      cd->setCentralEncryption(0, 0, 0);
      cd->setCentralCompressMethod(0, 0, 0);
    }
  }

  beginUpdate(context.get(), target, options.get());
  MxPtr<MxCreateArchiveFile> writer;
  ostp::FileSecurity security;
  bool haveSecurity = false;
  try {
    // The plain comparison of the paths settles the usual case. sameFileOnDisk catches the same
    // file reached under another spelling. An archive that has no path yet cannot be its own
    // target.
    const bool sameFile = !archivePath_.isEmpty() &&
                          (MxString::compare(archivePath_.str(), full.str()) == 0 ||
                           sameFileOnDisk(archivePath_.str(), full.str()));
    MxStat oldStat(nullptr, MX_STAT_ALL);
    const MxStat* useStat = stat;
    const char16_t* writeTarget = full.str();
    if (sameFile) {
      // Writing over the own file and writing elsewhere are permitted by separate flags, SameFile
      // here and OtherFile below.
      if (!(updateFlags_ & MxUpdateFlags::SameFile)) MX_THROW(DelayStatus::NotAllowed);
      // The own file is replaced as one file, so a volume size in the options must not split it.
      options->setVolumeSize(0);
      // Without a given stat the new file takes over the old archive's properties. Name and size
      // are left out, as the size belongs to the old contents.
      if (!useStat) {
        getArchiveStat(&oldStat);
        oldStat.setUsageMask(0, MX_STAT_NAME | MX_STAT_SIZE);
        useStat = &oldStat;
      }
      // Has to be read before the writer commits, because afterwards the path leads to the new
      // file. It is put back once the commit is through, and only if reading it succeeded.
      haveSecurity = ostp::getFileSecurity(archivePath_.str(), &security);
      // The writer works beside the old file and renames over it at its commit.
      writeTarget = archivePath_.str();
    } else if (!(updateFlags_ & MxUpdateFlags::OtherFile)) {
      MX_THROW(DelayStatus::NotAllowed);
    }
    const MxStat archiveStat = buildArchiveStat(useStat, options.get());
    mxCreateArchiveFile(writer, session_.get(), context.get(), writeTarget, type_, &archiveStat,
                        options.get());
    if (!writer) MX_THROW(MxStatus::NullObject);
    writer->setFlags(readerFlags_);
    writeItems(context.get(), writer.get(), sortOrder);
    MxPtr<MxObject> opened;
    // From here on the new archive is in place under its name. The steps before it can still be
    // undone by abort; the ones after it work on a finished archive.
    writer->commitToFile(opened, context.get(), nullptr);
    if (sameFile) {
      if (haveSecurity) ostp::setFileSecurity(archivePath_.str(), security);
    } else {
      // Changed only after the commit succeeded, so a failed write to another path leaves the
      // archive tied to its old file.
      archivePath_ = full;
    }
    // Besides releasing the writer, this keeps the catch block from calling abort: a failure while
    // finishing sources or loading must not undo an archive that is already committed.
    writer.reset();
    // Sources are deleted only now that their data is in the committed archive. It also has to
    // come before load, because it reads the marks on the pending items of the tree just written.
    finishSources(context.get(), options.get());
    setArchiveOptions(options.get());
    if (MxExtractArchive* reader = readerOf(opened)) load(reader);
    endUpdate(context.get(), 0);
  } catch (...) {
    // The failure is kept so that its status can be reported. The writer is aborted after that,
    // and the bare throw passes the original exception on to the caller.
    const std::exception_ptr failure = std::current_exception();
    endUpdate(context.get(), statusOf(failure));
    if (writer) writer->abort(context.get());
    throw;
  }
}

// From the old ZIP archive to the ZIP writer: the recipient store, unless the options' flags
// have 0x8.
void DelayArchive::handOverSignatureState(MxCreateArchive* writer) {
  auto* zipReader = reader_ ? static_cast<ZipExtractArchive*>(reader_->getInterface(MxClsid::ZipExtractArchive))
                            : nullptr;
  auto* zipWriter = static_cast<ZipCreateArchive*>(static_cast<MxCreateArchive*>(writer->getInterface(MxClsid::ZipCreateArchive)));
  // Both sides must be ZIP. For another source or target format there is nothing to hand over.
  if (!zipReader || !zipWriter) return;
  MxArchiveOptions* options = writer->getArchiveOptions();
  if (options && (options->getFlags() & kOptionNoCentralCarry)) return;
  ZipDS* state = zipReader->signatureObject();
  // The store belongs to the reader's signature object; a ZIP without that object or without a
  // store leaves the writer as it is.
  if (state && state->getRecipientStore()) zipWriter->setSignatureStore(25, state->getRecipientStore());
  // The fields of the old archive extra data record that are not the signature object's
  // (the reader took those out): written again in front of a compressed or encrypted
  // central directory.
  auto* record = static_cast<MxZipCentralExtraData*>(zipReader->getInterface(MxIid::ZipExtract56));
  if (record && record->getData() && record->getLength() != 0)
    zipWriter->loadArchiveExtraData(record->getData(), record->getLength());
}

// Shared by commit, saveAs and saveToStream. It readies the writer with signature state, insert
// flags and comment, then sends the tree through writeTree or writeSorted.
void DelayArchive::writeItems(MxArchiveContext* context, MxCreateArchive* writer,
                              uint32_t sortOrder) {
  // An archive whose directory was already encrypted does not come in here; its key was put on the
  // context by carryCentralMethod.
  if (writer->getArchiveType() == MxArchiveType::Zip && !oldCentralEncryption_) {
    auto* cd = static_cast<MxArchiveOptionsCD*>(writer->getArchiveOptions()
                                                    ? writer->getArchiveOptions()->getInterface(MxIid::ArchiveOptionsCD)
                                                    : nullptr);
    if (cd && cd->getCentralEncryption(nullptr, nullptr) != 0) {
      // A newly encrypted central directory: every stored file is written anew, encrypted.
      MxPtr<MxItemOptions> defaults(writer->getDefaultItemOptions());
      if (!defaults) mxCreateItemOptions(defaults, 0);
      defaults->setItemFlags(defaults->getItemFlags() | 0x1000);
      // Stored files are gathered first and replaced after the walk, because replaceItem changes
      // the tree the iterator is moving over.
      std::vector<MxArchiveItem*> stored;
      MxPtr<MxIterator> it;
      root_->createIterator(it, MxItemKind::Files, true, 0, 0);
      while (it && it->hasNext()) {
        MxArchiveItem* item = it->next();
        const uint16_t f = item->getFlags();
        if (f & MxItemFlags::StateDeleted) continue;
        // A value of 1 in the low four bits marks an item unchanged from the old archive. Pending
        // files need no replacement: the flag goes straight onto their own options.
        if ((f & 0xF) == 0x1) stored.push_back(item);
        else if (DelayArchiveItem* pending = pendingOf(item))
          pending->options().setItemFlags(pending->options().getItemFlags() | 0x1000);
      }
      for (MxArchiveItem* item : stored) {
        // The link gives access to the item's present data. Replacing the item with that link as
        // its source makes writeOne write it anew instead of copying it raw.
        MxPtr<MxDataLink> link;
        getItemLink(link, item);
        replaceItem(context, item, nullptr, nullptr, link.get(), defaults.get());
      }
    }
  }
  handOverSignatureState(writer);
  // Names reach the writer ready made, so it is told to take them as they are. Append is added
  // only for sort order 0, where writeTree decides the order itself.
  if (auto* base = static_cast<CreateArchive*>(static_cast<MxCreateArchive*>(writer->getInterface(MxClsid::CreateArchive))))
    base->setInsertFlags(MxAddFlags::NameAsGiven | (sortOrder == 0 ? MxAddFlags::Append : 0));
  writer->setComment(getComment());
  // Sort order 0 follows the folder structure and nests items in folder targets; any other order
  // gives a flat run of items that carry their paths.
  if (sortOrder == 0) writeTree(context, writer, *root_, nullptr);
  else writeSorted(context, writer, sortOrder);
}

// One item into the writer; answers the folder face of a written folder (the target for what
// lies below it). Every failure is thrown: the commit never reports success for an archive
// that lacks an item of the tree.
MxArchiveFolder* DelayArchive::writeOne(MxArchiveContext* context, MxCreateArchive* writer,
                                        MxArchiveItem* item, MxArchiveFolder* target,
                                        const MxStat* named) {
  const uint16_t f = item->getFlags();
  ArchiveFolderItem* entry = entryOf(item);
  if (entry || (f & MxItemFlags::Folder)) {
    // A folder entry may have an archive record behind it or exist merely because items lie below
    // it. In the second case linked is null and the folder is written from its name.
    MxArchiveItem* linked = entry ? entry->getLinkedItem() : item;
    MxStat stat(nullptr, MX_STAT_ALL);
    if (named) stat = *named;
    else item->getStat(stat, 0, nullptr);
    // Deleted folders come this way too, since items below them may still be written and need a
    // target.
    if ((f & (MxItemFlags::ImplicitFolder | MxItemFlags::StateDeleted)) || !linked) {
      // A folder written from its name alone stays a folder of the tree only.
      MxStat nameOnly(stat.getName().str(), MX_STAT_NAME);
      nameOnly.setFolder(true);
      MxPtr<MxItemOptions> options;
      mxCreateItemOptions(options, type_);
      options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() & ~0x1));
      return folderFaceOf(writer->addFolder(context, nameOnly, target, options.get()));
    }
    // A folder record unchanged from the old archive is copied from the reader. One that is
    // pending, even with the same low bits, must go through its own write instead.
    if ((f & 0xF) == 0x1 && reader_ && !pendingOf(linked)) {
      return folderFaceOf(writer->addItemFrom(context, reader_.get(), linked, target, named, nullptr));
    }
    if (DelayArchiveItem* pending = pendingOf(linked)) {
      MxPtr<MxArchiveItem> made;
      const uint32_t status = pending->write(context, writer, target, named, made);
      if (status != 0) MX_THROW(status);
      return folderFaceOf(made.get());
    }
    // Neither stored nor pending: the folder is created from its stat alone.
    return folderFaceOf(writer->addFolder(context, stat, target, nullptr));
  }
  if ((f & 0xF) == 0x1 && !pendingOf(item)) {
    if (!reader_) MX_THROW(MxStatus::NullObject);
    // A null answer is turned into a failure, or the commit would go on and succeed without this
    // file.
    if (!writer->addItemFrom(context, reader_.get(), item, target, named, nullptr))
      MX_THROW(MxStatus::NullObject);
    return nullptr;
  }
  DelayArchiveItem* pending = pendingOf(item);
  // A file that is neither stored nor pending has no source for its data, so it cannot be written.
  if (!pending) MX_THROW(MxStatus::NotReady);
  MxPtr<MxArchiveItem> made;
  const uint32_t status = pending->write(context, writer, target, named, made);
  if (status != 0) {
    // The marks come off a file that could not be written, so that no later finishSources deletes
    // its source or clears the archive bit on it.
    pending->setAllFlags(0, MxDelayItemFlags::ClearArchiveBit | MxDelayItemFlags::DeleteSource);
    MX_THROW(status);
  }
  return nullptr;
}

// Writes the subfolders first, each with its contents by recursion, and then the files of this
// folder. Item notifications come in pairs: once notifyBegin has let an item through, notifyEnd
// follows with 0 or with the status of the failure.
void DelayArchive::writeTree(MxArchiveContext* context, MxCreateArchive* writer,
                             ArchiveFolder& folder, MxArchiveFolder* target) {
  ArchiveContext* c = typed(context);
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* sub = folder.getItem(i, MxItemKind::Folders);
    if (!sub) break;
    ArchiveFolderItem* entry = entryOf(sub);
    if (!entry) continue;
    MxString path;
    sub->getPath(path, nullptr, true);
    if (c && c->notifyBegin(face(), sub, kOpUpdateItem, path.str(), 0) == static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
    MxArchiveFolder* next = nullptr;
    try {
      next = writeOne(context, writer, sub, target, nullptr);
    } catch (...) {
      if (c) c->notifyEnd(face(), sub, kOpUpdateItem, path.str(), statusOf(std::current_exception()));
      throw;
    }
    if (c) c->notifyEnd(face(), sub, kOpUpdateItem, path.str(), 0);
    stepUpdate(context, sub);
    // When writeOne gave no folder face, the contents go to the parent's target rather than being
    // dropped.
    writeTree(context, writer, entry->folder(), next ? next : target);
  }
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* item = folder.getItem(i, MxItemKind::Files);
    if (!item) break;
    const uint16_t f = item->getFlags();
    // Skips deleted files and those with none of the three low bits set. They get neither
    // notifications nor a progress step.
    if ((f & MxItemFlags::StateDeleted) || !(f & 0x7)) continue;
    MxString path;
    item->getPath(path, nullptr, true);
    if (c && c->notifyBegin(face(), item, kOpUpdateItem, path.str(), item->getSize()) ==
                 static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
    try {
      writeOne(context, writer, item, target, nullptr);
    } catch (...) {
      if (c) c->notifyEnd(face(), item, kOpUpdateItem, path.str(), statusOf(std::current_exception()));
      throw;
    }
    if (c) c->notifyEnd(face(), item, kOpUpdateItem, path.str(), 0);
    stepUpdate(context, item);
  }
}

// Walks the tree as one list in the requested order instead of folder by folder. The folder
// structure is then carried by the names alone.
void DelayArchive::writeSorted(MxArchiveContext* context, MxCreateArchive* writer,
                               uint32_t sortOrder) {
  ArchiveContext* c = typed(context);
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, sortOrder, MxItemFlags::StateDeleted);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!(item->getFlags() & 0x7)) continue;
    MxStat stat(nullptr, MX_STAT_ALL);
    // This stat is handed to writeOne as the name to write under, in place of a folder target, and
    // its name also serves as the path in the notifications.
    item->getStat(stat, 1, nullptr);
    MxString path(stat.getName());
    if (c && c->notifyBegin(face(), item, kOpUpdateItem, path.str(), item->getSize()) ==
                 static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
    try {
      writeOne(context, writer, item, nullptr, &stat);
    } catch (...) {
      if (c) c->notifyEnd(face(), item, kOpUpdateItem, path.str(), statusOf(std::current_exception()));
      throw;
    }
    if (c) c->notifyEnd(face(), item, kOpUpdateItem, path.str(), 0);
    stepUpdate(context, item);
  }
}

// Deletes one source or clears its archive bit, and answers 0 on success or when there is nothing
// to do. A failure is reported as an event and does not by itself stop the walk, because the
// archive has already been committed.
uint32_t DelayArchive::sourceAction(MxArchiveContext* context, DelayArchiveItem* item,
                                    uint32_t flag, int32_t op, MxArchiveOptions* options) {
  MxDataLink* source = item->getSource();
  // Only data that came from a file has something to delete or mark; other links are passed over
  // without a progress step.
  if (!source || !source->getInterface(MxClsid::DataLinkFile)) return 0;
  MxString path;
  source->getName(path);
  if (path.isEmpty()) return 0;
  ++sourceStepDone_;
  ArchiveContext* c = typed(context);
  MxObject* self = face();
  if (c) c->notifyProgress(self, static_cast<MxArchiveItemUpdate*>(item), op, path.str(), sourceStepDone_, sourceStepTotal_);
  uint32_t status = 0;
  try {
    if (flag == MxDelayItemFlags::DeleteSource) {
      bool done;
      // sourceWalk has already dealt with what lies below, so files moved from this folder are
      // gone by the time it is removed.
      if (item->getFlags() & MxItemFlags::Folder) done = fileSystem().removeFolder(path.str(), false);
      // A file written to since the archive read it holds what the archive lacks: it stays.
      else if (!item->sourceUnchangedSinceWrite(path.str())) done = false;
      else if (options && options->getWipeMode() != 0)
        done = mxFileWipe(context, self, static_cast<MxArchiveItemUpdate*>(item), path.str(), options->getWipeMode());
      else done = fileSystem().deleteFile(path.str());
      if (!done) status = 5;
    } else {
      uint32_t attributes = 0;
      // The attributes are written back only when the bit is set: 0x21 becomes 0x01, while a file
      // with 0x01 is left untouched.
      if (!fileSystem().getAttributes(attributes, path.str())) status = 5;
      else if (attributes & 0x20) fileSystem().setAttributes(path.str(), attributes & ~0x20u, nullptr);
    }
  } catch (const MxException& e) {
    // Abort statuses end the walk at once. Any other MxException becomes the status of this
    // source, and the remaining sources still get their turn.
    if (CreateArchive::isAbortStatus(e.getStatus())) throw;
    status = e.getStatus();
  }
  if (status != 0 && c &&
      c->notifyEvent(self, static_cast<MxArchiveItemUpdate*>(item), flag == MxDelayItemFlags::DeleteSource ? kOpSourceNotRemoved : kOpArchiveBits,
                     path.str(), status) == static_cast<int32_t>(kCancel))
    MX_THROW(kCancel);
  return status;
}

// Goes depth first, so a folder's source is handled after the sources inside it. Removing a folder
// before its contents would fail or find it not empty.
void DelayArchive::sourceWalk(MxArchiveContext* context, ArchiveFolder& folder, uint32_t flag,
                              int32_t op, MxArchiveOptions* options) {
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* sub = folder.getItem(i, MxItemKind::Folders);
    if (!sub) break;
    if (ArchiveFolderItem* entry = entryOf(sub)) {
      sourceWalk(context, entry->folder(), flag, op, options);
      // The marks sit on the record behind the folder entry, not on the entry itself.
      DelayArchiveItem* pending = pendingOf(entry->linkedItem());
      if (pending && (pending->getAllFlags() & flag)) sourceAction(context, pending, flag, op, options);
    }
  }
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* item = folder.getItem(i, MxItemKind::Files);
    if (!item) break;
    DelayArchiveItem* pending = pendingOf(item);
    if (!pending || (item->getFlags() & MxItemFlags::StateDeleted)) continue;
    const uint32_t all = pending->getAllFlags();
    if (!(all & flag)) continue;
    // A file marked for both is left to the deleting pass. This matches the count in
    // finishSources, which adds such a file to moved and not to bits.
    if (flag == MxDelayItemFlags::ClearArchiveBit && (all & MxDelayItemFlags::DeleteSource)) continue;
    sourceAction(context, pending, flag, op, options);
  }
}

void DelayArchive::deleteMovedSources(MxArchiveContext* context, ArchiveFolder& folder,
                                      MxArchiveOptions* options) {
  sourceWalk(context, folder, MxDelayItemFlags::DeleteSource, kOpMoveSources, options);
}

void DelayArchive::clearArchiveBits(MxArchiveContext* context, ArchiveFolder& folder) {
  sourceWalk(context, folder, MxDelayItemFlags::ClearArchiveBit, kOpArchiveBits, nullptr);
}

// Counts the marked items first, then runs one pass for deletions and one for archive bits. The
// counts supply the totals for progress and let a pass with no work be skipped without a
// notification.
void DelayArchive::finishSources(MxArchiveContext* context, MxArchiveOptions* options) {
  if (!context || !options) MX_THROW(MxStatus::InvalidArgument);
  uint64_t moved = 0, bits = 0;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (item->getFlags() & MxItemFlags::StateDeleted) continue;
    ArchiveFolderItem* entry = entryOf(item);
    DelayArchiveItem* pending = pendingOf(entry ? entry->getLinkedItem() : item);
    if (!pending) continue;
    // An item with both marks counts once, as moved. With one file marked for deletion, one for
    // its archive bit and one for both, moved is 2 and bits is 1.
    if (pending->getAllFlags() & MxDelayItemFlags::DeleteSource) ++moved;
    else if (pending->getAllFlags() & MxDelayItemFlags::ClearArchiveBit) ++bits;
  }
  ArchiveContext* c = typed(context);
  const struct {
    uint64_t count;
    int32_t op;
  } steps[] = {{moved, kOpMoveSources}, {bits, kOpArchiveBits}};
  for (const auto& step : steps) {
    if (step.count == 0) continue;
    // A cancel here stops the work on the sources, but the archive stays: commit has released its
    // writer by now.
    if (c && c->notifyBegin(face(), nullptr, step.op, nullptr, step.count) == static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
    // sourceAction reports its progress against these two fields, so they are set anew for each
    // pass.
    sourceStepTotal_ = step.count;
    sourceStepDone_ = 0;
    if (step.op == kOpMoveSources) deleteMovedSources(context, *root_, options);
    else clearArchiveBits(context, *root_);
    if (c) c->notifyEnd(face(), nullptr, step.op, nullptr, 0);
  }
  sourceStepTotal_ = sourceStepDone_ = 0;
}
