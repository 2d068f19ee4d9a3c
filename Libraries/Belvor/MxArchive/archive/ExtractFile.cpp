/*
 * Writes archive items to disk, a single one or a folder with its contents. extract resolves links
 * and finds the target path, then gives a folder to extractFolder, which comes back to extract for
 * its files, or a file to extractFileItem, which puts writeFile between the context's begin and
 * end calls. writeFile fills a new file without a name, or with a temporary one, and gives it the
 * target's name after the copy, so a failure while copying leaves an existing target as it was.
 * The path memo, last output folder and followed folders carry over between items.
 */
#include "archive/ExtractFile.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxFileSystem.h"
#include "MxArchive/MxSHLink.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchive.h"
#include "archive/LinkNodeMap.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "core/LinkResolve.h"
#include "core/MxThrow.h"
#include "core/ProgressStream.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfs.h"

namespace {

// Serves both as a client's answer and as the status thrown for it.
constexpr uint32_t kCancel = 4;
constexpr int32_t kOpLinkMissing = 39;
constexpr int32_t kOpData = 5;
constexpr uint16_t kLinkedTo = 0x8000;  // item flag: other items are hard links to this one
constexpr const char16_t* kLinkMapName = u"LinkExtractMap";

// The item's address is its key in the link map, so a key holds good as long as the reader keeps
// that item alive.
uint64_t identityOf(MxArchiveItem* item) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item));
}

// Statuses that end the whole run when thrown for a file, where another status fails that one item
// and lets the run go on.
bool isAbortStatus(uint32_t s) {
  return s == 4 || s == 202 || s == 310 || s == 315 || s == 318 || s == 323;
}

FileSystem& fileSystem() {
  if (!FileSystem::instance()) FileSystem::createInstance();
  return *FileSystem::instance();
}

// The bits are those of the item options, not of the archive item. With both set, 0x4 wins and the
// text becomes lower case.
void applyCase(MxString& text, uint16_t itemFlags) {
  if (itemFlags & 0x4) text.toLower();
  else if (itemFlags & 0x8) text.toUpper();
}

// The folder part of a path ("" when it has none).
MxString parentOf(const MxString& path) {
  const char16_t* s = path.str();
  const uint32_t n = MxString::length(s);
  // Ends at the last separator: "a/b/c.txt" gives "a/b" and "c.txt" gives an empty text. For
  // "/c.txt" it stays 0, which the second test below turns into "/", so a file in the root folder
  // is not taken for one in the current folder.
  uint32_t cut = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (s[i] == u'/' || s[i] == u'\\') cut = i;
  MxString out;
  if (cut > 0) out.append(s, cut);
  else if (n > 0 && (s[0] == u'/' || s[0] == u'\\')) out = u"/";
  return out;
}

// Whether the texts are the same (the memo's path holds no NUL).
bool sameText(const std::u16string& a, const MxString& b) {
  const char16_t* text = b.str();
  // The lengths are compared first, so memcmp stays inside both texts. A null text matches
  // nothing, not even an empty path.
  return text && b.length() == a.size() && std::memcmp(a.data(), text, a.size() * sizeof(char16_t)) == 0;
}

// The Unix mode an item stores (high 16 bits of its attributes) gives the permission bits;
// without one the file gets the usual mode of a new file (0), not the private mode it was
// written under.
uint32_t storedPermissions(const MxStat& stat) {
  // Attributes 0x81A40000 give mode 0x81A4: type 0x8000, a regular file, and permission bits 0644.
  // A folder (0x4000) or a symbolic link (0xA000) gives 0, and the set-id and sticky bits are
  // dropped.
  const uint32_t mode = (stat.getUsageMask() & MX_STAT_ATTRIBUTES) ? stat.getAttributes() >> 16 : 0;
  const uint32_t type = mode & 0xF000;
  return (type == 0x8000 || type == 0) ? mode & 0777 : 0;
}

}  // namespace

void ExtractFile::applyPermissions(const char16_t* path, const MxStat& stat) {
  ostp::setFilePermissions(path, storedPermissions(stat));
}

// Gives the bits a file is created with. It looks for the attribute bit in the stat's mask, so it
// must be called before that bit is cleared.
uint32_t ExtractFile::permissionsOf(const MxStat& stat) {
  const bool readOnly = (stat.getUsageMask() & MX_STAT_ATTRIBUTES) && (stat.getAttributes() & ostp::kAttrReadOnly);
  return ostp::permissionsFor(storedPermissions(stat), readOnly);
}

// False tells writeFile to set the stat by path once the file has its name. That is so for an
// invalid handle and for the compressed, encrypted and directory attributes.
bool ExtractFile::applyStatToOpenFile(MxFileHandle handle, const MxStat& stat, bool modeSet) {
  const uint32_t mask = stat.getUsageMask();
  const bool withAttributes = (mask & MX_STAT_ATTRIBUTES) != 0;
  const uint32_t attributes = withAttributes ? stat.getAttributes() : 0;
  if (handle == MxInvalidFileHandle ||
      (withAttributes && (attributes & (ostp::kAttrCompressed | ostp::kAttrEncrypted | ostp::kAttrDirectory))))
    return false;
  // The handle is the new temporary file's.
  ostp::setOpenFilePermissions(handle, storedPermissions(stat), withAttributes, attributes & 0x20A7, true,
                               modeSet);
  if (mask & (MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE | MX_STAT_CREATE_DATE)) {
    // FILETIME splits one 64-bit time into two halves, joined again here: high 1 and low 2 give
    // 0x100000002.
    auto value = [](const MxDate& d) {
      const FILETIME ft = d.getFileTime();
      return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    };
    const uint64_t created = value(stat.getCreateDate());
    const uint64_t accessed = value(stat.getAccessDate());
    const uint64_t modified = value(stat.getModifyDate());
    // A date whose bit is missing from the mask is passed as null, so the value worked out for it
    // above is not used.
    ostp::setFileTimes(handle, (mask & MX_STAT_CREATE_DATE) ? &created : nullptr,
                       (mask & MX_STAT_ACCESS_DATE) ? &accessed : nullptr,
                       (mask & MX_STAT_MODIFY_DATE) ? &modified : nullptr);
  }
  return true;
}

// The context is optional: without one nobody is asked or told and hard links are not recorded. A
// context that offers no file selection leaves fileCheck_ null, and the options alone decide about
// existing targets.
ExtractFile::ExtractFile(MxObject* context, MxExtractArchive* reader, MxItemOptions* options) {
  if (!reader) MX_THROW(MxStatus::InvalidArgument);
  context_ = ExtractArchive::contextOf(context);
  if (context_) {
    contextRef_ = context_->contextObject();
    fileCheck_ = static_cast<MxFileSelection*>(context_->getInterface(MxIid::ContextProvider24));
  }
  reader_ = reader;
  if (options) options_ = options;
  else mxCreateItemOptions(options_, reader->getArchiveType());
  if (!options_) MX_THROW(MxStatus::NullObject);
  statOptions_ = (options_->getItemFlags() & 0x2) ? 0 : 2;
}

ExtractFile::~ExtractFile() = default;

MxObject* ExtractFile::contextObject() const { return context_ ? context_->contextObject() : nullptr; }

// Answers 0, which lets the run go on; the callers here take a 4 as cancel.
int32_t ExtractFile::itemDone(MxArchiveItem*, const char16_t*, uint32_t) { return 0; }

// Date checks 1 and 2 count as leave to replace because writeFile calls checkTarget first, which
// has by then refused a target that is as new as the item or newer.
bool ExtractFile::mayReplace() const {
  const uint8_t overwrite = options_->getOverwriteMode();
  const uint8_t dateCheck = options_->getDateCheck();
  return overwrite == 2 || overwrite == 3 || dateCheck == 1 || dateCheck == 2;
}

// Turns a null or empty destination into the current folder. makeExtractPath also leaves what it
// learned about the target in pathMemo_, where writeFile picks it up instead of looking again.
void ExtractFile::targetPath(MxString& out, const char16_t* destination, const char16_t* relative,
                             bool lookAtEntry) const {
  makeExtractPath(out, destination && *destination ? destination : u".", relative, &pathMemo_, lookAtEntry);
}

// Follow is the answer for link kind 2, which extract treats as a hard link, and for kind 1 if
// option bit 0x10 is set. A link item without the MxSHLink interface has kind 0 and is skipped.
ExtractFile::LinkUse ExtractFile::linkUse(MxArchiveItem* item) const {
  if (!item || !(item->getFlags() & MxItemFlags::Link)) return LinkUse::None;
  auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
  const uint32_t kind = link ? link->getLinkKind() : 0;
  if (kind == 2 || (kind == 1 && (options_->getItemFlags() & 0x10))) return LinkUse::Follow;
  return LinkUse::Skip;
}

void ExtractFile::reportSkippedLink(MxArchiveItem* item) {
  if (context_) context_->notifyEvent(reader_.get(), item, kOpLinkMissing, nullptr, MxExtractStatus::LinkTargetMissing);
}

// extract uses this to leave out the look at a file's target. writeFile may then place the file
// with placeWhereFree, which learns of an existing entry when the name turns out to be taken.
bool ExtractFile::replacesUnseen(uint32_t flags) const {
  // Nothing asks what is at a file's target before its data are written: no client check, no
  // date test, and whatever is there is replaced.
  const uint8_t overwrite = options_->getOverwriteMode();
  return !fileCheck_ && !(flags & MxExtractFlags::TestOnly) && options_->getDateCheck() == 0 &&
         (overwrite == 2 || overwrite == 3);
}

// Answers how many files and folders were extracted. A skipped link, a refused name or a failed
// file gives 0; cancel and the abort statuses are thrown.
uint32_t ExtractFile::extract(MxArchiveItem* item, const char16_t* destination,
                              MxArchiveFolder* baseFolder, MxItemFilter* filter, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (destination && *destination == 0) destination = nullptr;
  const uint16_t itemWord = options_->getItemFlags();
  // item gives the name and place, source the data and stat, so a link is written under its own
  // name with the contents of its target.
  MxArchiveItem* source = item;
  uint16_t itemFlags = item->getFlags();
  MxObject* reader = reader_.get();
  bool hardLink = false;
  if (itemFlags & MxItemFlags::Link) {
    // A link's own entry holds none of the file's data (a TAR link is a header alone, a ZIP
    // symbolic link holds the name it points to): it is written as what it names or not at
    // all, never as an empty file reported as extracted.
    if (linkUse(item) == LinkUse::Skip) {
      reportSkippedLink(item);
      return 0;
    }
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));  // Follow: there is one
    hardLink = link->getLinkKind() == 2;
    source = link->resolveLink(false);
    // A folder reached again through links (one that holds the link, or one being extracted
    // through a link already) would be extracted into itself without end.
    if (source && (source->getFlags() & MxItemFlags::Folder) && (flags & MxExtractFlags::Recurse) &&
        (isItemInFolder(source, item) ||
         std::find(followedFolders_.begin(), followedFolders_.end(), source) != followedFolders_.end()))
      source = nullptr;
    if (!source) {
      reportSkippedLink(item);
      return 0;
    }
    // From here on the target's flags decide, so a link to a folder is handled as a folder.
    itemFlags = source->getFlags();
  }
  // Hard links: the first item of a group extracted with this context records where it went;
  // later ones carry that path as their stat's link name for the client's file check.
  MxPtr<LinkNodeMap> linkMap;
  MxString linkText;
  bool record = false;
  // kLinkedTo covers the file that the links point to, which is no link itself. Option bit 0x20
  // turns the recording off. The map is kept in the context under this reader, so a later
  // ExtractFile with the same context and reader finds it again.
  if (!(itemWord & 0x20) && (hardLink || (itemFlags & kLinkedTo)) && context_) {
    MxPtr<MxObject> held;
    context_->getArchiveNamedObject(held, reader, kLinkMapName);
    if (held) linkMap = static_cast<LinkNodeMap*>(held->getInterface(MxClsid::LinkNodeMap));
    if (MxStringObject* seen = linkMap ? linkMap->find(identityOf(source)) : nullptr)
      linkText = seen->text();
    else
      record = true;
  }

  MxString relative;
  item->getPath(relative, baseFolder, true);
  MxStat stat;
  stat.setUsageMask(0xFFFF);
  if (baseFolder) {
    source->getStat(stat, statOptions_ | 1u, nullptr);
  } else {
    source->getStat(stat, statOptions_, nullptr);
    stat.setName(relative.str());
  }
  if (!linkText.isEmpty()) {
    stat.setLinkCount(2);
    stat.setLinkName(linkText.str());
  }

  MxString target;
  uint32_t count = 0;
  // Folders are looked at in any case; a file is looked at unless its target would be replaced
  // without a question.
  const bool lookAtEntry = (itemFlags & MxItemFlags::Folder) || !replacesUnseen(flags);
  try {
    // For a relative path docs/a.txt and destination out, the target is out/docs/a.txt with
    // KeepPaths and out/a.txt without.
    if (flags & MxExtractFlags::KeepPaths) {
      applyCase(relative, itemWord);
      targetPath(target, destination, relative.str(), lookAtEntry);
    } else {
      MxString name(item->getName());
      applyCase(name, itemWord);
      if (itemFlags & MxItemFlags::Folder) {
        // Without KeepPaths no folder is made for the item; the destination just receives its
        // contents. With none given target stays empty, which the calls for the contents turn into
        // the current folder.
        if (destination) fileSystem().getFullPathName(target, destination);
      } else {
        targetPath(target, destination, name.str(), lookAtEntry);
      }
    }
  } catch (const MxException& e) {
    // A name that would leave the destination: the item is refused and nothing is written.
    if (isAbortStatus(e.getStatus())) throw;
    // No begin call has been made for the item yet, so the refusal goes out as an event and not as
    // an end call.
    if (context_) {
      const int32_t answer = context_->notifyEvent(reader, item, static_cast<int32_t>(itemOpFor(flags)),
                                                   item->getName(), e.getStatus());
      if (answer == 4 || itemDone(item, item->getName(), flags) == 4) MX_THROW(kCancel);
    }
    return 0;
  }
  if (itemFlags & MxItemFlags::Folder) {
    // A folder reached through a link is noted while its contents are extracted, and taken off
    // again on the throwing path too. An entry left behind would make a later link to that folder
    // look like a loop.
    const bool followed = source != item && (flags & MxExtractFlags::Recurse);
    if (followed) followedFolders_.push_back(source);
    try {
      count = extractFolder(source, target, stat, baseFolder, filter, flags);
    } catch (...) {
      if (followed) followedFolders_.pop_back();
      throw;
    }
    if (followed) followedFolders_.pop_back();
  } else {
    count = extractFileItem(source, target, stat, filter, flags) ? 1 : 0;
  }
  // Recorded after something was extracted, so later links do not name a file that failed. If the
  // first of a group fails, the next one finds no entry and may record itself.
  if (count != 0 && record && context_) {
    if (!linkMap) createLinkNodeMap(linkMap);
    MxPtr<MxStringObject> where;
    mxCreateStringObject(where);
    where->text() = target;
    linkMap->set(identityOf(source), where.get());
    MxPtr<MxObject> previous;
    context_->setArchiveNamedObject(previous, reader, kLinkMapName, linkMap.get());
  }
  // Bit 0x2 applies the folder stats that createFolder has put aside under bit 0x1.
  if (folderStatMode_ & 0x2) applyFolderStats();
  return count;
}

// Handles the folder itself if KeepPaths is set, then with Recurse its subfolders and after them
// its files. A folder that could not be made is reported, and its contents are normally still
// tried.
uint32_t ExtractFile::extractFolder(MxArchiveItem* item, const MxString& path, MxStat& stat,
                                    MxArchiveFolder* baseFolder, MxItemFilter* filter, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  // Folders with the ImplicitFolder flag get no begin and end calls.
  const bool notify = !(item->getFlags() & MxItemFlags::ImplicitFolder);
  const int32_t op = static_cast<int32_t>(itemOpFor(flags));
  MxObject* reader = reader_.get();
  uint32_t count = 0;
  if (flags & MxExtractFlags::KeepPaths) {
    if (notify && context_) {
      if (context_->notifyBegin(reader, item, op, path.str(), 0) == 4) MX_THROW(kCancel);
    }
    // createFolder fails in two ways, by a returned status and by a throw. Both end up in status,
    // so that a begin call is followed by its end call either way.
    uint32_t status = 0;
    try {
      status = createFolder(item, path, stat, filter, flags);
    } catch (const MxException& e) {
      status = e.getStatus();
    } catch (...) {
      status = MxStatus::ForeignException;
    }
    if (status == kCancel) MX_THROW(kCancel);
    if (status == 0) count = 1;
    if (context_) {
      int32_t answer = 0;
      if (notify) {
        context_->notifyEnd(reader, item, op, path.str(), status);
        answer = itemDone(item, path.str(), flags);
      } else if (status == MxExtractStatus::FolderIsFile) {
        // A file stands where this folder should be. As there was no begin call, an event reports
        // it, and the folder's contents are left out.
        context_->notifyEvent(reader, item, op, path.str(), status);
        if (itemDone(item, path.str(), flags) == 4) MX_THROW(kCancel);
        return count;
      }
      if (answer == 4) MX_THROW(kCancel);
    }
  }
  if (flags & MxExtractFlags::Recurse) {
    auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem));
    MxArchiveFolder* folder = entry ? entry->getFolder() : nullptr;
    if (!folder) return count;
    const uint16_t itemWord = options_->getItemFlags();
    MxPtr<MxIterator> it;
    folder->createIterator(it, MxItemKind::Folders, false, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* sub = it->next();
      if (!sub) continue;
      MxStat subStat;
      subStat.setUsageMask(0xFFFF);
      sub->getStat(subStat, statOptions_ | 1u, nullptr);
      MxString subPath;
      if (flags & MxExtractFlags::KeepPaths) {
        MxString name(sub->getName());
        applyCase(name, itemWord);
        // A name that cannot be put under path is reported and left out together with its whole
        // subtree, while its sibling folders go on.
        try {
          targetPath(subPath, path.isEmpty() ? nullptr : path.str(), name.str());
        } catch (const MxException& e) {
          if (context_) context_->notifyEvent(reader, sub, op, sub->getName(), e.getStatus());
          continue;
        }
      } else {
        // Without KeepPaths the levels share one target, so files from subfolders land side by
        // side in it.
        subPath = path;
      }
      count += extractFolder(sub, subPath, subStat, baseFolder, filter, flags);
    }
    folder->createIterator(it, MxItemKind::Files, false, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* file = it->next();
      // Passing folder as the base keeps the file's relative path down to what lies below it,
      // because path already holds the folders above. extract also deals with links among these
      // files.
      if (file) count += extract(file, path.isEmpty() ? nullptr : path.str(), folder, filter, flags);
    }
  }
  return count;
}

// Answers 0 when the folder is there or was made, else the reason for refusing it; a failure to
// create it throws 303.
uint32_t ExtractFile::createFolder(MxArchiveItem* item, const MxString& path, MxStat& stat,
                                   MxItemFilter* filter, uint32_t flags) {
  if (filter && !filter->matchStat(stat)) return MxExtractStatus::Refused;
  // A copy, because checkFolderTarget may put another name in it.
  MxString target = path;
  const uint32_t status = checkFolderTarget(item, target, stat, flags);
  if (status != 0) return status;
  if (!(flags & MxExtractFlags::TestOnly) && !target.isEmpty()) {
    FileSystem& fs = fileSystem();
    if (!fs.isFolder(target.str())) {
      uint32_t attributes = 0;
      // An entry that has attributes but is no folder blocks the name.
      if (fs.getAttributes(attributes, target.str())) return MxExtractStatus::FolderIsFile;
      if (!fs.createFolder(target.str(), nullptr)) MX_THROW_FILE(303, target.str(), 0);
    }
    MxStat deferred(stat);
    deferred.setName(target.str());
    deferred.setUsageMask(0, MX_STAT_SIZE);
    // Files written into the folder later would change its dates again, so with this bit the stat
    // waits for applyFolderStats.
    if (folderStatMode_ & 0x1) {
      deferredFolderStats_.push_back(deferred);
    } else {
      try {
        // A folder whose stat cannot be set still counts as created.
        fs.setStat(target.str(), deferred, nullptr);
      } catch (const MxException&) {
      }
    }
  }
  // With neither source nor output no data are copied; in ExtractArchive's version an item without
  // info bit 0x20 gets size 0.
  if (reader_->getArchiveType() == 0 && !(item->getFlags() & MxItemFlags::ImplicitFolder))
    reader_->copyItemData(contextObject(), item, nullptr, nullptr);
  return 0;
}

// Makes sure that a context which got a begin call also gets the end call, however writeFile ends.
// True means the file was written or, in a test run, read through.
bool ExtractFile::extractFileItem(MxArchiveItem* item, const MxString& path, MxStat& stat,
                                  MxItemFilter* filter, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  const int32_t op = static_cast<int32_t>(itemOpFor(flags));
  MxObject* reader = reader_.get();
  if (context_ && context_->notifyBegin(reader, item, op, path.str(), item->getSize()) == 4)
    MX_THROW(kCancel);
  uint32_t status = 0;
  bool thrown = false;
  try {
    status = writeFile(item, path, stat, filter, flags);
  } catch (const MxException& e) {
    status = e.getStatus();
    thrown = true;
  } catch (...) {
    status = MxStatus::ForeignException;
  }
  int32_t answer = 0;
  if (context_) {
    context_->notifyEnd(reader, item, op, path.str(), status);
    answer = itemDone(item, path.str(), flags);
  }
  // Thrown on after the end call has been made. A returned status with one of these numbers fails
  // this file alone, except for cancel, which stops the run in both forms.
  if (thrown && isAbortStatus(status)) MX_THROW(status);
  if (status == kCancel || answer == 4) MX_THROW(kCancel);
  return status == 0;
}

uint32_t ExtractFile::writeFile(MxArchiveItem* item, const MxString& requested, MxStat& stat,
                                MxItemFilter* filter, uint32_t flags) {
  if (!item || item->getFlags() < MxItemFlags::File) MX_THROW(MxStatus::InvalidArgument);
  // Tested before checkTarget changes the stat, so the filter sees the item's own attributes and
  // dates and not those left by the options.
  if (filter && !filter->matchStat(stat)) return MxExtractStatus::Refused;
  // The target is the one asked for unless the client's file check names another.
  MxString renamed;
  const MxString* target = &requested;
  // Also cuts the stat down to what the options want restored, so it must run before permissions
  // and dates are taken from it.
  uint32_t status = checkTarget(item, requested, stat);
  if (status != 0) return status;
  if ((stat.getUsageMask() & MX_STAT_DEVICE) && (stat.getMajorDevice() || stat.getMinorDevice()))
    return MxExtractStatus::Device;

  // A test run still opens and copies the item's data, so errors in them surface, but there is no
  // file behind the progress stream.
  const bool testOnly = (flags & MxExtractFlags::TestOnly) || requested.isEmpty();
  FileSystem& fs = fileSystem();
  const ostp::FolderHandle* folder = nullptr;  // path's folder, held open by the path memo
  bool unseen = false;  // what is at path was not looked at: the file takes the name only if free
  if (!testOnly) {
    // Making the path looked at what is there, unless a client's file check had its say since.
    ostp::PathKind kind;
    if (!fileCheck_ && !pathMemo_.last.empty() && sameText(pathMemo_.last, requested)) {
      kind = pathMemo_.lastKind == ostp::EntryKind::Missing  ? ostp::PathKind::Missing
             : pathMemo_.lastKind == ostp::EntryKind::Folder ? ostp::PathKind::Folder
                                                             : ostp::PathKind::File;
      if (pathMemo_.lastHeld) folder = &pathMemo_.handle;
      // With the folder held open and leave to replace, an entry that was not looked at needs no
      // look now: the placing step at the end finds out whether the name is taken.
      unseen = pathMemo_.lastHeld && !pathMemo_.lastKnown && mayReplace();
    } else {
      MxString api;
      FileSystem::toApiPath(api, requested.str());
      kind = ostp::pathKind(api.str());
    }
    // The memo serves for one file: once this one is written, what it says about the path no
    // longer holds.
    pathMemo_.last.clear();
    const bool exists = kind != ostp::PathKind::Missing;
    if (kind == ostp::PathKind::Folder) return MxExtractStatus::FolderIsFile;
    // An existing target stays as it is unless the options allow replacing it; it is then
    // not reported as extracted.
    if (exists && !mayReplace()) {
      // Overwrite mode 4 with date check 0: the client's file check may name another target
      // or let this one be replaced.
      bool replace = false;
      // Overwrite mode 0 or 1 with date check 0 does not come this far with an existing file,
      // since checkTarget has refused it already.
      if (!fileCheck_ || options_->getDateCheck() != 0) return MxExtractStatus::TargetExists;
      renamed = requested;
      status = askForTarget(renamed, stat, replace);
      if (status != 0) return status;
      // With a file check the path memo was not used, so folder is null and the new name is
      // reached by its path.
      target = &renamed;
      if (fs.isFolder(renamed.str())) return MxExtractStatus::FolderIsFile;
    }
  }
  const MxString& path = *target;

  const uint32_t level = options_->getStreamLevel();
  MxPtr<MxStream> data;
  // Packs the stream level above the low byte and the high half of flags below it: level 2 and
  // flags 0x00030000 give 0x200 + 3, plus the Extract flag. wrapEolStream reads its mode from the
  // bits that hold the level. Opened before the output is made, so an item without data leaves no
  // file behind.
  reader_->openItemStream(data, contextObject(), item, level * 256 + (flags >> 16) + MxOpenFlags::Extract);
  if (!data) return MxStatus::NullObject;

  MxString temporary;
  MxFileHandle handle = MxInvalidFileHandle;
  MxPtr<MxStream> output;
  MxPtr<MxStream> progress;
  const uint16_t usage = stat.getUsageMask();
  // The file is made with the permission bits it is to have where the umask leaves them.
  const uint32_t permissions = permissionsOf(stat);
  bool modeSet = false;
  // The attribute bit is out of the mask while the data are copied; the mask saved above comes
  // back afterwards, on the error path too.
  stat.setUsageMask(0, MX_STAT_ATTRIBUTES);
  try {
    if (!testOnly) {
      uint32_t failed = 0;
      output = openOutput(path, temporary, failed, &handle, &folder, permissions);
      if (!output) MX_THROW_FILE(failed, failed == 303 ? parentOf(path).str() : path.str(), 0);
      // An empty temporary name means the file was made unnamed, the case in which the permissions
      // were given at creation.
      modeSet = temporary.isEmpty() && ostp::madeWithPermissions(permissions, permissions);
      if (unseen && !folder) {
        // Made by path after all (the held folder failed): what is there is looked at now.
        MxString api;
        FileSystem::toApiPath(api, path.str());
        const ostp::EntryKind kind = ostp::entryKind(api.str());
        if (kind == ostp::EntryKind::Link) MX_THROW_FILE(MxStatus::InvalidArgument, path.str(), 0);
        if (kind == ostp::EntryKind::Folder) MX_THROW(MxExtractStatus::FolderIsFile);
      }
    }
    // The copy closes the stream it writes to: the output, which is to take its name open
    // still, is reached through the progress stream (which tells nobody without a context).
    MxPtr<ProgressStream, MxStream> p = createProgressStream(context_, reader_.get());
    p->open(output.get(), item, kOpData, item->getSize(), path.str());
    progress = p.get();
    reader_->copyItemData(contextObject(), item, data.get(), progress.get());
    progress->close();
    data.reset();
    stat.setUsageMask(usage);
    if (output) {
      // Done while the file does not have the target's name yet, so if it succeeds, the name
      // appears with dates and permissions in place.
      const bool applied = applyStatToOpenFile(handle, stat, modeSet);
      // Verified: the data take the target's name in one step.
      if (folder && unseen) {
        const uint32_t refused = placeWhereFree(output, handle, path, *folder);
        // Returned, not thrown: placeWhereFree has already closed the unnamed file, so there is
        // nothing to clean up.
        if (refused != 0) return refused;
      } else if (!placeOutput(output, temporary, handle, path, folder)) {
        MX_THROW_FILE(300, path.str(), 0);
      }
      // Second way for a stat that the handle could not take. The file is in place by now, so a
      // failing setStat does not undo the extraction.
      if (!applied) {
        applyPermissions(path.str(), stat);
        try {
          fs.setStat(path.str(), stat, nullptr);
        } catch (const MxException&) {
        }
      }
    }
    return 0;
  } catch (...) {
    // Closes from the outside in and deletes the temporary file last, after its stream is closed.
    // An unnamed file needs no delete, as it goes when closed. Errors of closing are swallowed so
    // that the first failure is the one the caller sees.
    stat.setUsageMask(usage);
    if (progress) {
      try {
        progress->close();
      } catch (...) {
      }
    }
    if (output) {
      try {
        output->close();
      } catch (...) {
      }
    }
    if (!temporary.isEmpty()) fs.deleteFile(temporary.str());
    throw;
  }
}

// Tries three ways in turn: an unnamed file in the held folder, an unnamed file in the folder
// given by path, and a named temporary file. temporary stays empty for the first two, which tells
// the caller which way of placing applies.
MxPtr<MxStream> ExtractFile::openOutput(const MxString& path, MxString& temporary, uint32_t& status,
                                        MxFileHandle* descriptor, const ostp::FolderHandle** held,
                                        uint32_t mode) {
  FileSystem& fs = fileSystem();
  temporary.empty();
  if (held && *held) {
    MxFileHandle handle = MxInvalidFileHandle;
    // If this fails, held is set to null, which tells the caller that the file must be placed by
    // its path and not through the folder.
    if (!namedOutputs_ && (*held)->createUnnamedFile(&handle, mode)) {
      MxPtr<MxStream> output = createStreamOverNewFile(handle);
      if (descriptor) *descriptor = handle;
      status = 0;
      return output;
    }
    // Otherwise as without the open folder (which may be gone since).
    *held = nullptr;
  }
  const MxString folder = parentOf(path);
  // The folder the last output went to is there still, unless the temporary file cannot be
  // made in it: then it is looked at (and made) again.
  const bool known = !folder.isEmpty() && !outputFolder_.isEmpty() && folder == outputFolder_.str();
  if (!known && !folder.isEmpty() && !fs.isFolder(folder.str()) && !fs.createFolder(folder.str(), nullptr)) {
    status = 303;
    return nullptr;
  }
  MxFileHandle handle = MxInvalidFileHandle;
  if (!namedOutputs_) {
    if (ostp::createUnnamedFile(folder.isEmpty() ? u"." : folder.str(), &handle, mode)) {
      outputFolder_ = folder;
      MxPtr<MxStream> output = createStreamOverNewFile(handle);
      if (descriptor) *descriptor = handle;
      status = 0;
      return output;
    }
    // Missing support is remembered in namedOutputs_, so later files go straight to named
    // temporary files. With another error the folder itself is in doubt.
    if (ostp::lastError() == ostp::kErrorNotSupported) {
      namedOutputs_ = true;
    } else {
      outputFolder_.empty();
      // The remembered folder may have been removed meanwhile. outputFolder_ is empty now, so
      // known is false in the second call: that call checks and makes the folder, and it cannot
      // repeat itself again.
      if (known) return openOutput(path, temporary, status, descriptor, nullptr, mode);
      status = 300;
      return nullptr;
    }
  }
  // Made in the target's own folder, so that taking the target's name does not mean moving data to
  // another file system.
  if (fs.createTempFile(handle, temporary, folder.isEmpty() ? u"." : folder.str(), 0) != 0) {
    temporary.empty();
    outputFolder_.empty();
    if (known) return openOutput(path, temporary, status, descriptor, nullptr, mode);
    status = 300;
    return nullptr;
  }
  outputFolder_ = folder;
  MxPtr<MxStream> output = createStreamOverNewFile(handle);
  if (descriptor) *descriptor = handle;
  status = 0;
  return output;
}

bool ExtractFile::placeOutput(MxPtr<MxStream>& output, MxString& temporary, MxFileHandle descriptor,
                              const MxString& path, const ostp::FolderHandle* folder) {
  if (temporary.isEmpty()) {
    // The unnamed file is named while it is still open: closed first, it would be gone. One
    // made through the open folder is named there.
    bool placed = false;
    if (folder) {
      const char16_t* text = path.str();
      // The held folder takes the last part of the path alone: "out/a.txt" gives "a.txt", and a
      // path without a slash stays whole.
      const char16_t* leaf = text;
      for (const char16_t* p = text; *p; ++p)
        if (*p == u'/') leaf = p + 1;
      placed = folder->placeUnnamedFile(descriptor, leaf);
    } else {
      placed = ostp::placeUnnamedFile(descriptor, path.str());
    }
    output->close();
    output.reset();
    return placed;
  }
  // The opposite order to the unnamed case: this file has a name and outlives its handle, so it is
  // closed, with its data complete, before it replaces the target.
  output->close();
  output.reset();
  if (!ostp::replaceFile(temporary.str(), path.str())) return false;
  // The name is gone after the replacement; emptied, it keeps the error path of writeFile from
  // trying to delete it.
  temporary.empty();
  return true;
}

uint32_t ExtractFile::placeWhereFree(MxPtr<MxStream>& output, MxFileHandle descriptor, const MxString& path,
                                     const ostp::FolderHandle& folder) {
  const char16_t* leaf = path.str();
  for (const char16_t* p = leaf; *p; ++p)
    if (*p == u'/') leaf = p + 1;
  // Takes the name if it is free, so a new file needs no look at the target beforehand.
  bool placed = folder.linkUnnamedFile(descriptor, leaf);
  uint32_t status = 0;
  // Another error leaves placed false and status 0, which leads to the throw of 300 at the end.
  if (!placed && ostp::lastError() == ostp::kErrorFileExists) {
    // Something is there: the refusals of a target looked at first, else it is replaced.
    switch (folder.entryKind(leaf)) {
      case ostp::EntryKind::Link:
        status = MxStatus::InvalidArgument;
        break;
      case ostp::EntryKind::Folder:
        status = MxExtractStatus::FolderIsFile;
        break;
      default:
        placed = folder.placeUnnamedFile(descriptor, leaf);
    }
  }
  // Closed unnamed, the file is gone.
  output->close();
  output.reset();
  if (status != 0) return status;
  // output is already closed and reset here, so the handler in writeFile has no file left to
  // close.
  if (!placed) MX_THROW_FILE(300, path.str(), 0);
  return 0;
}

// Does two jobs: it adapts stat to what the options restore, then decides whether the target may
// be written, with 0 for yes. checkFolderTarget uses it too, for a folder that does not exist yet.
uint32_t ExtractFile::checkTarget(MxArchiveItem* item, const MxString& path, MxStat& stat) {
  if (!item || path.isEmpty()) MX_THROW(MxStatus::InvalidArgument);
  const uint8_t dateCheck = options_->getDateCheck();
  const uint8_t overwrite = options_->getOverwriteMode();
  // Date checks 1 and 2 need the existing file's date, and date check 0 with overwrite 0 or 1
  // needs to know if there is a file. In the other cases the disk is not looked at here.
  const bool test = dateCheck == 1 || dateCheck == 2 || (dateCheck == 0 && overwrite <= 1);
  MxDate itemDate;
  // Read before the date bits may be cleared below, so the date check works even when the options
  // do not restore the date.
  stat.getDate(itemDate, MX_DATE_MODIFY);
  // Keep mask 0x01 and set mask 0x20 turn attributes 0x03 into 0x21.
  stat.setAttributes((stat.getAttributes() & static_cast<uint32_t>(options_->getAttributeKeepMask())) |
                     options_->getAttributeSetMask());
  // The mask names what to restore, so the bits it lacks are cleared in the stat: 0x2 keeps the
  // modification date and drops the access and creation dates.
  const uint8_t restore = options_->getDateRestoreMask();
  uint16_t clear = 0;
  if (!(restore & 0x1)) clear |= MX_STAT_ACCESS_DATE;
  if (!(restore & 0x2)) clear |= MX_STAT_MODIFY_DATE;
  if (!(restore & 0x4)) clear |= MX_STAT_CREATE_DATE;
  const uint16_t itemWord = options_->getItemFlags();
  if (!(itemWord & 0x40)) clear |= MX_STAT_USER_ID;
  if (!(itemWord & 0x80)) clear |= MX_STAT_GROUP_ID;
  stat.setUsageMask(0, clear);
  if (fileCheck_) {
    // The client sees the stat as it would be applied. It is asked before the date test, so also
    // about files which that test then refuses.
    const int32_t answer = fileCheck_->selectFile(reader_.get(), path.str(), stat, 1);
    if (answer == static_cast<int32_t>(kCancel)) return kCancel;
    if (answer != 0) return MxExtractStatus::Refused;
  }
  if (!test) return 0;
  MxStat existing;
  existing.setUsageMask(0xFFFF);
  const bool exists = fileSystem().getStat(existing, path.str(), nullptr);
  if (dateCheck == 0) return exists ? MxExtractStatus::TargetExists : 0;
  // Date check 1 updates files that are already there and refuses an item without one; check 2
  // writes missing files too.
  if (!exists) return dateCheck == 1 ? MxExtractStatus::NoTarget : 0;
  const MxDate& targetDate = existing.getModifyDate();
  // The item is written if its target is strictly older; an equal date gets a status of its own.
  if (targetDate > itemDate) return MxExtractStatus::TargetNewer;
  if (targetDate == itemDate) return MxExtractStatus::TargetSameDate;
  return 0;
}

// May change path to a name chosen by the client. 0 means the caller can use or create the folder
// there; an empty path passes unchecked.
uint32_t ExtractFile::checkFolderTarget(MxArchiveItem* item, MxString& path, MxStat& stat,
                                        uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (path.isEmpty()) return 0;
  FileSystem& fs = fileSystem();
  // An existing folder is simply used unless the client names another place for it: the
  // date and overwrite checks of a file target do not apply to it.
  if (!fs.isFolder(path.str())) {
    const uint32_t status = checkTarget(item, path, stat);
    if (status != 0) return status;
  }
  const uint8_t overwrite = options_->getOverwriteMode();
  const uint8_t dateCheck = options_->getDateCheck();
  // With one of these date checks or overwrite modes the options have settled the matter, and
  // without a file check there is nobody to ask.
  if (!fileCheck_ || (flags & MxExtractFlags::NoRenameFolders) || dateCheck == 1 ||
      dateCheck == 2 || overwrite == 2 || overwrite == 3)
    return 0;
  // Goes round once per name the client gives, until a name is free or the client keeps the
  // present one.
  for (;;) {
    MxStat existing;
    existing.setUsageMask(0xFFFF);
    if (!fs.getStat(existing, path.str(), nullptr)) return 0;
    MxString newName;
    const int32_t answer =
        fileCheck_->askNewName(reader_.get(), path.str(), existing, stat, 1, newName);
    if (answer != 0) return static_cast<uint32_t>(answer);
    // An empty or unchanged name keeps the path: a folder found there is used, and a file is
    // deleted to make room for the folder.
    if (newName.isEmpty() || MxString::compare(newName.str(), path.str()) == 0) {
      if (existing.isFolder()) return 0;
      return fs.deleteFile(path.str()) ? 0 : MxExtractStatus::FolderIsFile;
    }
    path = newName;
    // "out/docs/" becomes "out/docs", while a lone "/" stays, as the length has to be above 1.
    while (path.length() > 1 && (path.endsWith(u'/') || path.endsWith(u'\\')))
      path.truncate(path.length() - 1);
  }
}

// Answers 0 with the name to use in path, either a free one or, with replace set, the one of an
// existing file. A new name goes through the same look at the disk as the first.
uint32_t ExtractFile::askForTarget(MxString& path, const MxStat& stat, bool& replace) {
  FileSystem& fs = fileSystem();
  replace = false;
  for (;;) {
    MxStat existing;
    existing.setUsageMask(0xFFFF);
    if (!fs.getStat(existing, path.str(), nullptr)) return 0;
    MxString newName;
    const int32_t answer =
        fileCheck_->askNewName(reader_.get(), path.str(), existing, stat, 1, newName);
    // Cancel must stop the run, so it is thrown; another nonzero answer leaves the existing file
    // alone.
    if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    if (answer != 0) return MxExtractStatus::TargetExists;
    if (newName.isEmpty()) {
      if (existing.isFolder()) return MxExtractStatus::FolderIsFile;
      replace = true;
      return 0;
    }
    path = newName;
  }
}

// Works from the newest entry back, so a subfolder noted after its parent gets its stat first,
// before the parent's attributes could get in the way. An entry leaves the list before it is
// applied, so one that fails is dropped and not tried again.
void ExtractFile::applyFolderStats() {
  FileSystem& fs = fileSystem();
  while (!deferredFolderStats_.empty()) {
    MxStat stat = deferredFolderStats_.back();
    deferredFolderStats_.pop_back();
    try {
      fs.setStat(stat.getName().str(), stat, nullptr);
    } catch (...) {
    }
  }
}
