#include "archive/FileWipe.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "MxArchive/MxException.h"
#include "MxArchive/MxFileWipe.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/FileSearch.h"
#include "archive/WipeService.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"
#include "ostplatform/writeprobe.h"

namespace {

constexpr uint32_t kSpecialStorage = ostp::kAttrEncrypted | ostp::kAttrCompressed | 0x200;  // sparse
constexpr uint32_t kCancelledStatus = 3;
constexpr uint32_t kFolderFailed = 5;
constexpr uint32_t kForeignStatus = 109;
constexpr uint32_t kSearchFlags = 0x35;  // every folder, folders listed

uint32_t passCount(uint32_t kind) {
  switch (kind) {
    case 2:
      return 7;
    case 3:
      return 3;
    default:
      return 1;
  }
}

// The byte every pass writes; kind 2 refills its buffer only where the value changes.
void fillPass(uint8_t* buffer, uint32_t size, uint32_t kind, uint32_t pass, std::minstd_rand& random) {
  static constexpr uint8_t kSevenPasses[7] = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF6};
  switch (kind) {
    case 1:
      std::fill_n(buffer, size, static_cast<uint8_t>(random()));
      break;
    case 2:
      if (pass == 0 || pass == 3 || pass == 6) std::fill_n(buffer, size, kSevenPasses[pass]);
      break;
    case 3:
      std::fill_n(buffer, size, pass == 0 ? 0x00 : pass == 1 ? 0xFF : static_cast<uint8_t>(random()));
      break;
    default:
      // Kinds above 3 name no pattern: zeros, never whatever the buffer held before.
      if (pass == 0) std::fill_n(buffer, size, 0x00);
      break;
  }
}

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

bool deleteWritable(FileSystem& fs, const char16_t* path, uint32_t attributes) {
  if (attributes & ostp::kAttrReadOnly) fs.setAttributes(path, attributes & ~ostp::kAttrReadOnly, nullptr);
  return fs.deleteFile(path);
}

// Whether the file is reached by another name too (a hard link). Overwriting it would wipe
// what that other name holds, which the caller never named; unknown counts as not shared.
bool linkedElsewhere(ostp::FileHandle handle) {
  ostp::FileInfo info;
  return handle != ostp::kInvalidHandle && ostp::fileInfo(handle, &info) && info.links > 1;
}

bool linkedElsewhere(const char16_t* path) {
  const ostp::FileHandle handle = ostp::openFile(path, 0, 0x7, ostp::kOpenExisting, 0);
  const bool shared = linkedElsewhere(handle);
  if (handle != ostp::kInvalidHandle) ostp::closeFile(handle);
  return shared;
}

void reportNotInPlace(MxObject* context, MxObject* sender, MxObject* item, const char16_t* path) {
  if (ArchiveContext* archiveContext = archiveContextOf(context))
    archiveContext->notifyEvent(sender, item, MX_OP_WIPE_FILE, path, MxWipeStatus::NotInPlace);
}

bool isDriveRoot(const std::u16string& path) {
  if (path.size() == 3 && path[1] == u':' && path[2] == u'\\') return true;
  // The file system's own root on this platform.
  return path == u"/" || path == u"\\";
}

}  // namespace

bool wipeStreamPass(ArchiveContext* context, MxObject* sender, MxObject* item,
                    const char16_t* name, MxStream* stream, uint64_t size, uint64_t done,
                    uint64_t total, const uint8_t* buffer, uint32_t bufferSize) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  if (size == 0) return true;
  uint64_t position = 0;
  uint64_t lastPermille = 0;
  for (;;) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bufferSize, size - position));
    const uint32_t written = stream->write(buffer, chunk);
    if (written == 0) return true;
    position += written;
    done += written;
    if (context) {
      const uint64_t permille = 1000 - ((total - done) * 1000 / total);
      if (permille != lastPermille) {
        lastPermille = permille;
        if (context->notifyProgress(sender, item, MX_OP_WIPE_FILE, name, done, total) ==
            MxListenerAnswer::Cancel)
          return false;
      }
    }
    if (position >= size) return true;
  }
}

bool mxFileWipeStream(MxObject* contextObject, MxObject* sender, MxObject* item,
                      const char16_t* name, MxStream* stream, uint32_t kind) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  if (kind == 0) return true;
  ArchiveContext* context = archiveContextOf(contextObject);
  std::vector<uint8_t> buffer(kWipeBufferSize);
  try {
    const uint64_t size = stream->seek(0, MxSeek::End, MxSeek::CurrentDisk);
    const uint32_t passes = passCount(kind);
    std::minstd_rand random(static_cast<uint32_t>(std::time(nullptr)));
    const uint64_t total = passes * size;
    if (context && context->notifyBegin(sender, item, MX_OP_WIPE_FILE, name, total) ==
                       MxListenerAnswer::Cancel)
      return false;
    bool ok = true;
    for (uint32_t pass = 0; pass < passes && ok; ++pass) {
      fillPass(buffer.data(), kWipeBufferSize, kind, pass, random);
      ok = wipeStreamPass(context, sender, item, name, stream, size, pass * size, total,
                          buffer.data(), kWipeBufferSize);
    }
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FILE, name, ok ? 0 : kCancelledStatus);
    return ok;
  } catch (const MxException& e) {
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FILE, name, e.getStatus());
  } catch (...) {
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FILE, name, kForeignStatus);
  }
  return false;
}

bool wipeFile(MxObject* context, MxObject* sender, MxObject* item, const char16_t* path,
              uint32_t kind, uint32_t attributes) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  FileSystem& fs = fileSystem();
  // A link is removed as a link: overwriting would reach whatever it points at.
  if (attributes & ostp::kAttrReparsePoint) {
    return (attributes & ostp::kAttrDirectory) ? fs.removeFolder(path, false)
                                               : fs.deleteFile(path);
  }
  if (kind == 0) return deleteWritable(fs, path, attributes);
  // A file that another name still holds (a hard link) is that name's file as well: its
  // content is left alone and only the name given goes. The listeners hear that nothing was
  // overwritten.
  if (linkedElsewhere(path)) {
    reportNotInPlace(context, sender, item, path);
    return deleteWritable(fs, path, attributes);
  }

  if (!(attributes & kSpecialStorage)) {
    if (attributes & ostp::kAttrReadOnly)
      fs.setAttributes(path, attributes & ~ostp::kAttrReadOnly, nullptr);
    // Passes that land in new blocks leave the old content on the disk: the listeners are told,
    // so that nobody takes the deletion for a wipe.
    if (ostp::overwriteReach(path) == ostp::OverwriteReach::NewBlocks)
      reportNotInPlace(context, sender, item, path);
    {
      MxPtr<MxStream> stream = openFileStream(path, ostp::kGenericWrite, 0, ostp::kOpenExisting,
                                              nullptr, nullptr, MxFileStreamFlags::WriteThrough);
      // Checked again on the file opened, which may have gained a name meanwhile.
      auto* file = static_cast<FileStream*>(stream->getInterface(MxClsid::FileStream));
      if (file && linkedElsewhere(file->getHandle()))
        reportNotInPlace(context, sender, item, path);
      else
        mxFileWipeStream(context, sender, item, path, stream.get(), kind);
    }
    return fs.deleteFile(path);
  }

  // Content that cannot be overwritten through an ordinary handle: the wipe service. It
  // overwrites through the descriptor it was handed; removing the name is ours.
  if (ArchiveContext* archiveContext = archiveContextOf(context)) {
    if (requestServiceWipe(archiveContext, sender, item, path, kind) == 0)
      return deleteWritable(fs, path, attributes);
  }
  return deleteWritable(fs, path, attributes);
}

bool wipeFolder(MxObject* contextObject, MxObject* sender, MxObject* item, const char16_t* path,
                uint32_t kind) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  ArchiveContext* context = archiveContextOf(contextObject);
  FileSystem& fs = fileSystem();
  const std::u16string folder(path);
  try {
    // 2, 3. Everything below, level by level; links are listed, never entered.
    MxPtr<FileSearch> search = createFileSearch(nullptr, nullptr);
    search->setPathMode(MxSearchPathMode::NameOnly);
    std::u16string pattern = folder;
    if (!pattern.empty() && (pattern.back() == u'/' || pattern.back() == u'\\')) pattern.pop_back();
    pattern += u"\\*";
    std::replace(pattern.begin(), pattern.end(), u'/', u'\\');
    const uint32_t n = search->search(pattern.c_str(), kSearchFlags, nullptr, nullptr);
    // What could not be listed was not wiped: the wipe cannot succeed.
    const bool everythingListed = search->unlistedCount() == 0;

    // 4.
    if (context && context->notifyBegin(sender, item, MX_OP_WIPE_FOLDER, path, n) ==
                       MxListenerAnswer::Cancel)
      return false;

    // 5. Deepest first: every folder's content before the folder.
    bool entriesOk = true;
    bool cancelled = false;
    for (uint32_t i = n; i-- > 0 && !cancelled;) {
      MxString entry;
      search->getPath(i, entry);
      const uint32_t attributes = search->getAttributes(i);
      const bool done = (attributes & ostp::kAttrDirectory)
                            ? fs.removeFolder(entry.str(), false)
                            : wipeFile(contextObject, sender, item, entry.str(), kind, attributes);
      if (!done) entriesOk = false;
      cancelled = context && context->notifyProgress(sender, item, MX_OP_WIPE_FOLDER, entry.str(),
                                                     n - i, n) == MxListenerAnswer::Cancel;
    }

    // 6.
    bool ok = false;
    if (!cancelled) {
      ok = isDriveRoot(folder) ? entriesOk : fs.removeFolder(path, true);
      ok = ok && everythingListed;
    }
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FOLDER, path, ok ? 0 : kFolderFailed);
    return ok;
  } catch (const MxException& e) {
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FOLDER, path, e.getStatus());
  } catch (...) {
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FOLDER, path, kForeignStatus);
  }
  return false;
}

bool mxFileWipe(MxObject* context, MxObject* sender, MxObject* item, const char16_t* path,
                uint32_t kind) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  FileSystem& fs = fileSystem();
  uint32_t attributes = 0;
  if (!fs.getAttributes(attributes, path)) return false;
  if ((attributes & ostp::kAttrDirectory) && !(attributes & ostp::kAttrReparsePoint))
    return wipeFolder(context, sender, item, path, kind);
  return wipeFile(context, sender, item, path, kind, attributes);
}
