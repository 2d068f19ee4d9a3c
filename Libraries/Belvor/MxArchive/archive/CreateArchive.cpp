#include "archive/CreateArchive.h"

#include <string>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveOptions.h"
#include "archive/ArchiveStatus.h"
#include "archive/ItemOptions.h"
#include "core/EOLTranslationStream.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfs.h"

namespace {

constexpr uint32_t kArchiveWriteBlock = 256 * 1024;

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

// The folder part of a path, with its last separator; empty for a bare name.
std::u16string folderOf(const char16_t* path) {
  const std::u16string p(path);
  const size_t cut = p.find_last_of(u"/\\");
  return cut == std::u16string::npos ? std::u16string() : p.substr(0, cut + 1);
}

}  // namespace

CreateArchive::CreateArchive() : archiveStat_(nullptr, 0) {}

CreateArchive::~CreateArchive() {
  itemOptions_.reset();
  options_.reset();
  output_.reset();
  session_.reset();
  root_.reset();
}

void* CreateArchive::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveFolder:
    case MxIid::ArchiveRootFolder:
    case MxIid::CreateArchive:
    case MxClsid::CreateArchive:
      return static_cast<MxCreateArchive*>(this);
    case MxIid::ArchiveOptions:
      return options_.get() ? static_cast<MxArchiveOptions*>(options_.get()) : nullptr;
    case MxIid::ItemOptions:
      return defaultItemOptions();
    case MxIid::Session:
      return session_.get();
    case MxClsid::ArchiveFolder:
    case MxClsid::ArchiveRootFolder:
      return root_.get() ? root_->getInterface(id) : nullptr;
    default:
      return output_ ? output_->getInterface(id) : nullptr;
  }
}

MxItemOptions* CreateArchive::defaultItemOptions() {
  if (defaultsDue_) {
    itemOptions_ = ItemOptions::create(getArchiveType()).get();
    defaultsDue_ = false;
  }
  return itemOptions_.get();
}

ArchiveRootFolder& CreateArchive::root() const {
  if (!root_) MX_THROW(MxStatus::NullObject);
  return *root_;
}

void CreateArchive::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                   uint32_t sortKey, uint32_t excluded) {
  root().createIterator(out, flags, recursive, sortKey, excluded);
}

uint32_t CreateArchive::getItemCount(uint32_t kindMask, bool recursive) {
  return root().getItemCount(kindMask, recursive);
}

MxArchiveItem* CreateArchive::getItem(uint32_t index, uint32_t kindMask) {
  return root().getItem(index, kindMask);
}

MxArchiveItem* CreateArchive::findItem(const char16_t* path, uint32_t flags) {
  return root().findItem(path, flags);
}

void CreateArchive::setFlags(uint32_t flags) {
  flags_ = (flags_ & ~MxWriterFlags::NoReopen) | (flags & MxWriterFlags::NoReopen);
  if (root_ && root_->getItemCount(MxItemKind::Both, false) != 0) return;
  flags_ = (flags_ & ~MxWriterFlags::CaseSensitive) | (flags & MxWriterFlags::CaseSensitive);
  if (root_) root_->setFlags(static_cast<uint8_t>(flags & MxWriterFlags::CaseSensitive));
}

const char16_t* CreateArchive::getComment() { return root().getComment(); }

void CreateArchive::setComment(const char16_t* text) { root().setComment(text); }

int32_t CreateArchive::getVolumeCount() { return root().getVolumeCount(); }

namespace {

template <class Value>
uint64_t sumItems(ArchiveRootFolder& root, Value value) {
  MxPtr<MxIterator> it;
  root.createIterator(it, MxItemKind::Both, true, 0, 0);
  uint64_t sum = 0;
  if (!it) return 0;
  while (it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (item) sum += value(item);
  }
  return sum;
}

}  // namespace

uint64_t CreateArchive::getArchiveSize() {
  const uint64_t sum =
      sumItems(root(), [](MxArchiveItem* item) { return item->getCompressedSize(); });
  if (sum == 0 && (flags_ & MxWriterFlags::SizeFromOutput) && output_) {
    MxStat stat(nullptr, MX_STAT_SIZE);
    output_->getStat(&stat);
    return stat.getSize();
  }
  return sum;
}

uint64_t CreateArchive::getTotalSize() {
  return sumItems(root(), [](MxArchiveItem* item) { return item->getSize(); });
}

uint32_t CreateArchive::getArchiveStat(MxStat& stat) {
  if (output_) return output_->getStat(&stat);
  stat.setUsageMask(0);
  return 0;
}

void CreateArchive::create(MxObject* session, MxArchiveContext*, MxStream* output,
                           MxArchiveOptions* options, uint32_t flags) {
  if (!session || !output) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxArchiveOptionsCD> kept;
  if (options) {
    auto* typed = static_cast<ArchiveOptions*>(options->getInterface(MxClsid::ArchiveOptions));
    if (!typed) MX_THROW(MxStatus::InvalidArgument);
    kept = static_cast<MxArchiveOptionsCD*>(typed);
  }
  session_ = session;
  output_ = output;
  flags_ = flags;
  getArchiveType();
  options_ = kept ? kept : MxPtr<MxArchiveOptionsCD>(ArchiveOptions::create().get());
  itemOptions_.reset();
  defaultsDue_ = true;
  root_ = createArchiveRootFolder();
  if (!root_) MX_THROW(MxStatus::NullObject);
  // The writer is the archive its items belong to; the root keeps no owner above itself, so
  // lookups never climb out of the tree.
  root_->setRoot(static_cast<MxCreateArchive*>(this));
  root_->setFlags(static_cast<uint8_t>(flags & MxWriterFlags::CaseSensitive));
  if (!(options_->getFlags() & MxArchiveOptionFlags::Sequential) &&
      (output_->getStat(nullptr) & MxStreamCaps::RelativeSeek))
    return;
  flags_ |= MxWriterFlags::Sequential;
}

MxPtr<MxStream> CreateArchive::createTargetTemp(const char16_t* target, MxString& tempPath) {
  if (!target || !*target) MX_THROW(MxStatus::InvalidArgument);
  MxString full;
  fileSystem().getFullPathName(full, target);
  std::u16string folder = folderOf(full.str());
  if (folder.empty()) folder.push_back(u'.');
  std::u16string name;
  ostp::FileHandle handle = ostp::kInvalidHandle;
  tempPath.empty();
  if (!ostp::createUnnamedFile(folder, &handle)) {
    if (ostp::lastError() != ostp::kErrorNotSupported ||
        !ostp::createTempName(folder, u"~mx", &name, true, &handle)) {
      const uint32_t err = ostp::lastError();
      MX_THROW_FILE(FileSystem::mapSystemError(err), full.str(), err);
    }
    tempPath = name.c_str();
  }
  auto* stream = new FileStream(MxFileAccess::Read | MxFileAccess::Write, 0,
                                MxFileAccess::CreateAlways, 0);
  MxPtr<MxStream> out(stream);
  if (!name.empty()) stream->setPath(name.c_str());
  stream->adoptNewHandle(handle);
  // The new archive's headers and data reach the file in large blocks; a writer going back
  // to complete a header it wrote changes bytes still in memory.
  stream->bufferWrites(kArchiveWriteBlock);
  return out;
}

MxPtr<MxStream> CreateArchive::reopenOutput(MxArchiveContext* context, const MxStat* stat) {
  if (!output_) return nullptr;
  if (auto* file = static_cast<FileStream*>(output_->getInterface(MxClsid::FileStream))) {
    MxString path = file->getPath();
    const bool fromHandle = (file->getFlags() & MxFileStreamFlags::NotOwned) != 0;
    if (!target_.isEmpty() && (!path.isEmpty() || !fromHandle)) {
      // The new archive reaches the disk before it takes the target's name, so a crash
      // leaves either the old file or the whole new one.
      file->flush();
      // The temporary file was made private; the archive gets the mode of the file it
      // replaces (its owner and group where the process may give them, never set-id or
      // sticky bits), or the usual mode of a new file.
      const bool unnamed = path.isEmpty();
      const MxFileHandle handle = file->getHandle();
      ostp::FileSecurity kept;
      if (ostp::getFileSecurity(target_.str(), &kept)) {
        kept.mode &= 0777;
        if (unnamed) ostp::setOpenFileSecurity(handle, kept);
        else ostp::setFileSecurity(path.str(), kept);
      } else if (unnamed) {
        ostp::setOpenFilePermissions(handle, 0, false, 0);
      } else {
        ostp::setFilePermissions(path.str(), 0);
      }
      // A file without a name is named while it is still open: closed, it would be gone.
      if (unnamed ? !ostp::placeUnnamedFile(handle, target_.str()) : !ostp::replaceFile(path.str(), target_.str())) {
        const uint32_t err = ostp::lastError();
        output_->close();
        MX_THROW_FILE(FileSystem::mapSystemError(err), target_.str(), err);
      }
      // The new name reaches the disk as well: whoever goes on from here (a state that names
      // the updated archive, a source removed once its archive is made) relies on it.
      const std::string native = ostp::toNative(target_.str());
      const size_t slash = native.find_last_of('/');
      const std::string folder = slash == std::string::npos ? std::string(".")
                                 : slash == 0               ? std::string("/")
                                                            : native.substr(0, slash);
      if (const int err = ostp::syncFolder(folder); err != 0) {
        output_->close();
        MX_THROW_FILE(FileSystem::mapSystemError(ostp::win32FromErrno(err)), target_.str(), ostp::win32FromErrno(err));
      }
      path = target_;
      target_.empty();
    }
    output_->close();
    MxPtr<MxStream> released = std::move(output_);
    if (fromHandle || path.isEmpty()) return nullptr;
    if (stat && stat->getUsageMask() != 0) fileSystem().setStat(path.str(), *stat, nullptr);
    else if (archiveStat_.getUsageMask() != 0) fileSystem().setStat(path.str(), archiveStat_, nullptr);
    if (flags_ & MxWriterFlags::NoReopen) return nullptr;
    const bool exclusive = options_ && (options_->getFlags() & MxArchiveOptionFlags::Reopen);
    return openFileStream(path.str(), MxFileAccess::Read, exclusive ? 0 : MxFileAccess::ShareRead,
                          MxFileAccess::OpenExisting, nullptr, nullptr, 0);
  }
  if (auto* volumes = static_cast<MxMultiStream*>(output_->getInterface(MxClsid::ZipMultiStream))) {
    MxPtr<MxStream> keep = output_;
    output_.reset();
    return reopenVolumes(volumes, context);
  }
  output_->close();
  output_.reset();
  return nullptr;
}

MxPtr<MxStream> CreateArchive::reopenVolumes(MxMultiStream* volumes, MxArchiveContext*) {
  volumes->close();
  return nullptr;
}

int32_t CreateArchive::deleteVolumes(MxMultiStream* volumes) {
  volumes->close();
  return 0;
}

int32_t CreateArchive::discardOutput() {
  if (!output_) return 0;
  if (auto* volumes = static_cast<MxMultiStream*>(output_->getInterface(MxClsid::ZipMultiStream))) {
    MxPtr<MxStream> keep = output_;
    output_.reset();
    return deleteVolumes(volumes);
  }
  auto* file = static_cast<FileStream*>(output_->getInterface(MxClsid::FileStream));
  if (!file) return 0;
  const MxString path = file->getPath();
  // The close reports the kept writes it could not make (a full disk is often why the archive
  // is given up); they belong to the file that goes, which goes all the same.
  try {
    output_->close();
  } catch (const MxException&) {
  }
  output_.reset();
  // With a target to replace, what was written is the temporary file: the target stays.
  target_.empty();
  if (path.isEmpty()) return 0;
  return fileSystem().deleteFile(path.str()) ? 0 : 5;
}

MxPtr<MxStream> CreateArchive::wrapEolStream(MxArchiveContext*, MxStream* stream,
                                             MxItemOptions* options) {
  if (!options) options = defaultItemOptions();
  if (options && options->getStreamLevel() != 0 && options->getModeByte() != 1) {
    return createEOLTranslationStream(stream, options->getStreamLevel(),
                                      options->getModeByte() == 2 ? 0x8000 : 0);
  }
  return MxPtr<MxStream>(stream);
}

void CreateArchive::requireExtractableName(const char16_t* name) {
  if (name && hasControlCharacter(name)) MX_THROW_FILE(ArchiveStatus::BadItemName, name, 0);
}

bool CreateArchive::isAbortStatus(uint32_t status) {
  switch (status) {
    case 4:
    case 202:
    case 310:
    case 315:
    case 318:
    case 323:
      return true;
    default:
      return false;
  }
}
