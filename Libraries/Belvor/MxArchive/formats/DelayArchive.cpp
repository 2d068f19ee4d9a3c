// DelayArchive: the object, its binding to the reader of the old archive, and its queries.
#include "formats/DelayArchive.h"

#include <new>

#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveOptions.h"
#include "archive/DelayArchiveItem.h"
#include "archive/ExtractFile.h"
#include "archive/ExtractFileSet.h"
#include "archive/ItemOptions.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "zip/MxZipCentralEnd.h"
#include "ostplatform/winfile.h"

// False also covers a null path and a file that cannot be opened or queried, so it does not prove
// that the files differ. Each handle is closed before its result is looked at, so no early return
// leaves one open.
bool sameFileOnDisk(const char16_t* a, const char16_t* b) {
  if (!a || !b) return false;
  ostp::FileInfo first, second;
  for (int i = 0; i < 2; ++i) {
    const ostp::FileHandle h = ostp::openFile(i == 0 ? a : b, ostp::kGenericRead, 7, ostp::kOpenExisting, 0);
    if (h == ostp::kInvalidHandle) return false;
    const bool ok = ostp::fileInfo(h, i == 0 ? &first : &second);
    ostp::closeFile(h);
    if (!ok) return false;
  }
  return first.volumeSerial == second.volumeSerial && first.fileIndex == second.fileIndex;
}

DelayArchive::DelayArchive(MxObject* session, uint32_t archiveType)
    : type_(archiveType), session_(session) {}

DelayArchive::~DelayArchive() {
  // The tree lets go of the stored items before their reader does.
  if (root_) root_->clear();
  reader_.reset();
}

MxPtr<DelayArchive> DelayArchive::create(MxObject* session, uint32_t archiveType,
                                         MxExtractArchive* reader, MxArchiveOptions* options) {
  if (!session) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) DelayArchive(session, archiveType);
  if (!made) MX_THROW(MxStatus::NoMemory);
  // Takes hold of the object before anything below can throw, so a failing load releases it.
  MxPtr<DelayArchive> held(made);
  // load clears and fills this tree, so it must exist and be attached first.
  held->root_ = createArchiveRootFolder();
  const uint32_t flags = reader ? reader->getFlags() : 0;
  held->readerFlags_ = flags;
  held->root_->attachToArchive(static_cast<MxDelayArchive*>(made), static_cast<MxDelayArchive*>(made), flags);
  held->load(reader);
  // Applied after load, which sets the reader's options or default ones; the caller's options win.
  if (options) held->setArchiveOptions(options);
  return held;
}

void createDelayArchive(MxPtr<MxDelayArchive>& out, MxObject* session, uint32_t archiveType,
                        MxExtractArchive* reader, MxArchiveOptions* options) {
  out.reset();
  MxPtr<DelayArchive> made = DelayArchive::create(session, archiveType, reader, options);
  out = made->face();
}

// Ids this archive does not know are passed to the old archive's reader, so interfaces of its
// format stay reachable; without a reader they answer null. MxIid::ArchiveFolder answers the
// archive itself, MxClsid::ArchiveFolder the root folder object.
void* DelayArchive::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveFolder:
    case MxIid::ArchiveRootFolder:
    case MxIid::ArchiveFile:
    case MxIid::DelayArchive:
    case MxIid::ExtractArchive:
    case MxIid::DelayArchive2:
    case MxClsid::DelayArchive:
      return face();
    case MxClsid::CreateArchiveFile:
      return addFileFace();
    case MxIid::Session:
      return session_.get() ? session_->getInterface(MxIid::Session) : nullptr;
    case MxClsid::ArchiveFolder:
      return static_cast<MxArchiveFolder*>(root_.get());
    default:
      return reader_ ? reader_->getInterface(id) : nullptr;
  }
}

// Puts the archive into the state of a freshly opened one: everything taken from an earlier reader
// is dropped, then filled from the new reader or, when it is null, from the defaults of type_. The
// tree is cleared before reader_ is released, as in the destructor, because stored items depend on
// their reader.
void DelayArchive::load(MxExtractArchive* reader) {
  root_->clear();
  reader_.reset();
  comment_.empty();
  readerFlags_ = 0;
  // Starts with all three flags; the code below only ever takes SameFile away.
  updateFlags_ = MxUpdateFlags::Changes | MxUpdateFlags::SameFile | MxUpdateFlags::OtherFile;
  oldCentralEncryption_ = false;
  centralEnd_ = nullptr;
  archivePath_.empty();
  longArchivePath_.empty();
  if (reader) {
    reader_ = reader;
    // A plain pointer obtained from the reader, usable only while reader_ holds it; that is why it
    // is nulled whenever reader_ is released.
    centralEnd_ = static_cast<MxZipCentralEndCompress*>(reader->getInterface(MxIid::ZipCentralEndCompress));
    if (centralEnd_ && centralEnd_->getCentralEncryption(nullptr, nullptr) != 0) oldCentralEncryption_ = true;
    readerFlags_ = reader->getFlags();
    // Must be set before the options below, since both fallbacks create their defaults for type_.
    type_ = reader->getArchiveType();
    if (reader->getComment()) comment_ = reader->getComment();
    setArchiveOptions(reader->getArchiveOptions());
    itemOptions_ = reader->getDefaultItemOptions();
    if (!itemOptions_) mxCreateItemOptions(itemOptions_, type_);
    root_->setFlags(static_cast<uint8_t>(readerFlags_ & ArchiveFolder::CaseSensitive));
    auto* readerRoot = static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(reader->getInterface(MxClsid::ArchiveFolder)));
    // A reader that exposes no root folder leaves the tree empty, without an error.
    if (readerRoot) copyTree(*readerRoot, *root_);
    MxStat stat(nullptr, MX_STAT_ALL);
    reader->getArchiveStat(&stat);
    // The path is taken only when the reader marks the name as valid. The long form falls back to
    // the plain path, so both are either set or empty.
    if ((stat.getUsageMask() & MX_STAT_NAME) && !stat.getName().isEmpty()) {
      archivePath_ = stat.getName();
      if (FileSystem* fs = FileSystem::instance()) fs->getLongPathName(longArchivePath_, archivePath_.str());
      if (longArchivePath_.isEmpty()) longArchivePath_ = archivePath_;
    }
    // Attribute bit 0x1 or more than one volume costs the archive SameFile; Changes and OtherFile
    // remain.
    if (((stat.getUsageMask() & MX_STAT_ATTRIBUTES) && (stat.getAttributes() & 0x1)) ||
        reader->getVolumeCount() > 1)
      updateFlags_ &= ~MxUpdateFlags::SameFile;
  } else {
    // There is no old file that could be replaced.
    updateFlags_ &= ~MxUpdateFlags::SameFile;
    mxCreateItemOptions(itemOptions_, type_);
    switch (type_) {
      case 1: case 3: case 11: case 12: case 14: case 18: case 19: case 20:
        readerFlags_ |= 0x20;  // one item only
        break;
      default:
        break;
    }
    // Options already set survive a load without a reader; defaults are made only when there are
    // none.
    if (!options_) setArchiveOptions(nullptr);
  }
  // Types 3 to 7, for example, keep SameFile here, while 19 (the .Z reader) loses it.
  // getUpdateFlags then narrows the choice by the number of items.
  if (type_ > 12 || type_ == 2 || type_ == 8 || type_ == 9 || type_ == 10)
    updateFlags_ &= ~MxUpdateFlags::SameFile;
  // What getUpdateFlags(false) answers until the first refresh.
  capabilityFlags_ = updateFlags_;
}

// Rebuilds one folder level of source in target, sub-folders first and then files, calling itself
// for each sub-folder. Entries that lack the needed interface are skipped; both loops end at the
// first index without an item.
void DelayArchive::copyTree(ArchiveFolder& source, ArchiveFolder& target) {
  source.reserve(0, 0);
  target.setFlags(source.getFlags());
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* sub = source.getItem(i, MxItemKind::Folders);
    if (!sub) break;
    auto* entry = static_cast<ArchiveFolderItem*>(static_cast<MxArchiveFolderItem*>(sub->getInterface(MxClsid::ArchiveFolderItem)));
    if (!entry) continue;
    MxPtr<ArchiveFolderItem> made;
    MxArchiveItemUpdate* linked = entry->linkedItem();
    // A folder without an entry of its own, or one marked implicit, is recreated from its name
    // alone; other folders keep their linked item and with it the stored fields.
    if (!linked || (entry->getFlags() & MxItemFlags::ImplicitFolder)) {
      const char16_t* name = entry->getName();
      made = createArchiveFolderItem(name, MxString::length(name));
    } else {
      // Items enter the new tree as unchanged; a Changed mark left from the reader would otherwise
      // come along.
      linked->setFlags(0, MxItemFlags::Changed);
      made = createArchiveFolderItemForItem(linked);
    }
    ArchiveFolderItem* placed = target.addFolderItem(made.get(), MxAddFlags::Append);
    // Goes on into the folder that target really holds, which is the returned one. If target
    // refuses the folder, everything below it is left out.
    if (placed) copyTree(entry->folder(), placed->folder());
  }
  for (uint32_t i = 0;; ++i) {
    MxArchiveItem* file = source.getItem(i, MxItemKind::Files);
    if (!file) break;
    auto* update = static_cast<MxArchiveItemUpdate*>(file->getInterface(MxIid::ArchiveItemUpdate));
    if (!update) continue;
    update->setFlags(0, MxItemFlags::Changed);
    target.addItem(update, MxAddFlags::Append);
  }
}

// Null asks for default options of type_, so type_ has to be right before the call.
void DelayArchive::setArchiveOptions(MxArchiveOptions* options) {
  if (options) {
    options_ = options;
    return;
  }
  MxPtr<MxArchiveOptionsCD> made;
  mxCreateArchiveOptions(made, type_);
  options_ = MxPtr<MxArchiveOptions>(made.get());
}

bool DelayArchive::isModified() { return root_->hasChanges(); }

// Both outputs are zeroed first, so they are defined even when the archive has no central-end
// interface and 0 is returned. The reader's 32-bit values are cut to 16 bits.
uint16_t DelayArchive::centralEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = 0;
  if (flags) *flags = 0;
  if (!centralEnd_) return 0;
  uint32_t b = 0, f = 0;
  const uint16_t algorithm = centralEnd_->getCentralEncryption(&b, &f);
  if (bits) *bits = static_cast<uint16_t>(b);
  if (flags) *flags = static_cast<uint16_t>(f);
  return algorithm;
}

void DelayArchive::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                  uint32_t sortKey, uint32_t excluded) {
  root_->createIterator(out, flags, recursive, sortKey, excluded);
}

uint32_t DelayArchive::getItemCount(uint32_t kindMask, bool recursive) {
  return root_->getItemCount(kindMask, recursive);
}

MxArchiveItem* DelayArchive::getItem(uint32_t index, uint32_t kindMask) {
  return root_->getItem(index, kindMask);
}

MxArchiveItem* DelayArchive::findItem(const char16_t* path, uint32_t flags) {
  return root_->findItem(path, flags);
}

const char16_t* DelayArchive::getComment() {
  // With flag 0x8 the reader is asked each time and comment_ is ignored; otherwise an empty
  // comment is answered as null.
  if ((readerFlags_ & 0x8) && reader_) return reader_->getComment();
  return comment_.isEmpty() ? nullptr : comment_.str();
}

// Adds the compressed sizes over the whole tree, so it follows edits: items of 100, 0 and 50 bytes
// give 150. Only a sum of 0 together with flag 0x4 falls back to the reader's own figure.
uint64_t DelayArchive::getArchiveSize() {
  uint64_t sum = 0;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) sum += it->next()->getCompressedSize();
  if (sum == 0 && (readerFlags_ & 0x4) && reader_) return reader_->getArchiveSize();
  return sum;
}

uint32_t DelayArchive::getVolumeCount() { return reader_ ? reader_->getVolumeCount() : 1; }

uint64_t DelayArchive::getTotalSize() {
  uint64_t sum = 0;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) sum += it->next()->getSize();
  return sum;
}

uint32_t DelayArchive::getArchiveStat(MxStat* stat) {
  if (reader_) return reader_->getArchiveStat(stat);
  // An empty usage mask tells the caller that no field of stat is valid.
  if (stat) stat->setUsageMask(0);
  return 0;
}

void DelayArchive::getPrefixStream(MxPtr<MxStream>& out) {
  out.reset();
  if (reader_) reader_->getPrefixStream(out);
}

// With a reader the users are counted there, and the counters here stay untouched. Without one, a
// holder of kind 2 blocks each further attach until it detaches, and an unknown kind is accepted
// without being counted.
bool DelayArchive::attachUser(MxObject* context, uint32_t kind) {
  if (!context || !context->getInterface(MxClsid::ArchiveContext)) MX_THROW(MxStatus::InvalidArgument);
  if (reader_) return reader_->attachUser(context, kind);
  CriticalSection::Guard guard(lock_);
  if (exclusive_) return false;
  if (kind == 0) ++users0_;
  else if (kind == 1) ++users1_;
  else if (kind == 2) exclusive_ = 1;
  return true;
}

bool DelayArchive::detachUser(MxObject* context, uint32_t kind) {
  if (!context || !context->getInterface(MxClsid::ArchiveContext)) MX_THROW(MxStatus::InvalidArgument);
  if (reader_) return reader_->detachUser(context, kind);
  CriticalSection::Guard guard(lock_);
  uint32_t* counter = kind == 0 ? &users0_ : kind == 1 ? &users1_ : kind == 2 ? &exclusive_ : nullptr;
  if (!counter) return true;
  // Refuses a detach without a matching attach; the unsigned counter would otherwise wrap round to
  // a huge value.
  if (*counter == 0) return false;
  --*counter;
  return true;
}

int32_t DelayArchive::getUserCount(uint32_t kind) {
  if (reader_) return reader_->getUserCount(kind);
  CriticalSection::Guard guard(lock_);
  if (kind == 0) return static_cast<int32_t>(users0_);
  if (kind == 1) return static_cast<int32_t>(users1_);
  if (kind == 2) return static_cast<int32_t>(exclusive_);
  return 0;
}

uint32_t DelayArchive::extractItem(MxObject* context, MxArchiveItem* item,
                                   const char16_t* destination, MxArchiveFolder* baseFolder,
                                   MxItemOptions* options, MxItemFilter* filter, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  // The extraction works on this archive's face, not on reader_, so it sees the edited tree
  // instead of the old archive's.
  ExtractFile extraction(context, face(), options);
  return extraction.extract(item, destination, baseFolder, filter, flags);
}

uint32_t DelayArchive::extractFiles(MxObject* context, const char16_t* pattern,
                                    const char16_t* destination, MxArchiveFolder* baseFolder,
                                    MxItemOptions* options, MxItemFilter* filter, uint32_t flags) {
  ExtractFileSet extraction(context, face(), options);
  return extraction.extractFiles(pattern, destination, baseFolder, filter, flags);
}

uint32_t DelayArchive::extractSet(MxObject* context, MxArchiveItemSet* set,
                                  const char16_t* destination, MxArchiveFolder* baseFolder,
                                  MxItemOptions* options, MxItemFilter* filter, uint32_t flags,
                                  uint32_t kindMask, uint32_t excluded, int32_t recursive) {
  ExtractFileSet extraction(context, face(), options);
  return extraction.extractSet(set, destination, baseFolder, filter, flags, kindMask, excluded,
                               recursive);
}

// Without refresh the last computed answer is returned, which may be older than the latest edits.
// A refresh starts again from updateFlags_, so a SameFile dropped by an earlier refresh can come
// back, but one that load removed cannot.
uint32_t DelayArchive::getUpdateFlags(bool refresh) {
  if (!refresh) return capabilityFlags_;
  uint32_t flags = updateFlags_;
  if (isModified()) flags |= MxUpdateFlags::Modified;
  uint32_t count = 0;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, 0, 0);
  // Only none, one or several matters below, so counting stops at two.
  while (it && it->hasNext() && count < 2) {
    const uint16_t f = it->next()->getFlags();
    // Deleted items and implicit folders do not count.
    if (f & (MxItemFlags::StateDeleted | MxItemFlags::ImplicitFolder)) continue;
    ++count;
  }
  bool keep = false;
  // ZIP may become empty, types 4 to 7 need at least one item, and the one-member types exactly
  // one. For type 11 with two live items SameFile is dropped; once one of them carries
  // StateDeleted, the next refresh counts 1 and keeps it.
  if (type_ == MxArchiveType::Zip) keep = true;
  else if (type_ >= 4 && type_ <= 7) keep = count != 0;
  else if (type_ == 1 || type_ == 3 || type_ == 11 || type_ == 12) keep = count == 1;
  if (!keep) flags &= ~MxUpdateFlags::SameFile;
  capabilityFlags_ = flags;
  return flags;
}
