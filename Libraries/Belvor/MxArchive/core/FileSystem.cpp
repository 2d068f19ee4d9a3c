/*
 * Does the toolkit's file system work through the ostp layer: attributes, links, folders,
 * temporary files, moves and opening files. Many methods first pass the path through toApiPath,
 * which makes backslashes and adds a long-path prefix when needed, and name the caller's own
 * spelling when they throw. Failures come back as false, as an exception or as a returned code,
 * depending on the method; mapSystemError turns system errors into statuses, while the security
 * calls return the raw error. State shared between calls is the process-wide instance and the
 * caller's list of walked folders, which WalkedFolder fills and linkForAdding reads to keep a walk
 * out of link loops.
 */
#include "core/FileSystem.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileFind.h"
#include "core/ItemPath.h"
#include "MxArchive/MxDate.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxTypes.h"
#include "core/MxThrow.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"
#include "ostplatform/winpipe.h"

namespace {

constexpr char16_t kLongPrefix[] = u"\\\\?\\";
// Counted in characters without the terminator: a path of 259 goes as it is, one of 260 gets the
// prefix.
constexpr uint32_t kMaxPath = 260;

// Holds one reference of its own between createInstance and releaseInstance, and is null outside
// that time.
FileSystem* processFileSystem = nullptr;

void requirePath(const char16_t* path) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
}

[[noreturn]] void throwLastError(const char16_t* path) {
  // The system error must be read before anything else runs, because a later system call may
  // replace it. For the same reason callers invoke this directly after the call that failed.
  const uint32_t err = ostp::lastError();
  MX_THROW_FILE(FileSystem::mapSystemError(err), path, err);
}

void assign(MxString& out, const std::u16string& text) {
  out.empty();
  if (!text.empty()) out.append(text.data(), static_cast<uint32_t>(text.size()));
}

// Joins the two halves: high 1 and low 2 give 4294967298. toFileTime is the inverse.
uint64_t fileTimeValue(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool isSep(char16_t c) { return c == u'/' || c == u'\\'; }

// Whether the volumes holding the two paths (their nearest existing folders) are one.
bool onSameVolume(const char16_t* a, const char16_t* b) {
  uint32_t serialA = 0, serialB = 0;
  // Both queries must succeed before the serials count, so two failed queries with serials still 0
  // do not pass for one volume.
  return ostp::volumeInformation(a, nullptr, &serialA, nullptr) &&
         ostp::volumeInformation(b, nullptr, &serialB, nullptr) && serialA == serialB;
}

}  // namespace

// The pointer is lent without a reference being added, and is null before createInstance.
FileSystem* FileSystem::instance() { return processFileSystem; }

void FileSystem::createInstance() {
  // A repeated call adds no reference, so a single releaseInstance undoes any number of calls.
  if (processFileSystem) return;
  processFileSystem = new FileSystem();
  processFileSystem->addRef();
}

void FileSystem::releaseInstance() {
  if (processFileSystem) processFileSystem->release();
  processFileSystem = nullptr;
}

void mxCreateFileSystem(MxFileSystem** out) {
  if (out == nullptr) MX_THROW(MxStatus::InvalidArgument);
  *out = nullptr;
  // This object is separate from the process-wide one, and the caller owns its single reference.
  // The nothrow form lets a failed allocation surface as the toolkit's NoMemory status, with *out
  // already null.
  FileSystem* fs = new (std::nothrow) FileSystem();
  if (fs == nullptr) MX_THROW(MxStatus::NoMemory);
  fs->addRef();
  *out = fs;
}

// Several system codes fold into one status, for example 2 and 15 into FileNotFound, so the
// original error cannot be recovered from the result. Throwing callers therefore pass the raw code
// along too. A code without a case becomes Failed.
uint32_t FileSystem::mapSystemError(uint32_t err) {
  switch (err) {
    case 0: return 0;
    case 2: case 15: return MxFsStatus::FileNotFound;
    case 3: return MxFsStatus::PathNotFound;
    case 5: return MxFsStatus::AccessDenied;
    case 16: return MxFsStatus::CurrentFolder;
    case 19: return MxFsStatus::WriteProtected;
    case 25: return MxFsStatus::SeekFailed;
    case 29: return MxFsStatus::WriteFault;
    case 30: return MxFsStatus::ReadFault;
    case 32: return MxFsStatus::SharingViolation;
    case 80: case 82: case 145: case 183: return MxFsStatus::Exists;
    case 112: return MxFsStatus::DiskFull;
    default: return MxFsStatus::Failed;
  }
}

bool FileSystem::needsLongPathPrefix(const char16_t* path, uint32_t length) {
  if (path == nullptr) return false;
  if (length == MxNpos) length = MxString::length(path);
  if (length < kMaxPath) return false;
  // Comparing just the four prefix characters keeps a path that already has the prefix from
  // getting a second one.
  return MxString::compare(path, kLongPrefix, 4) != 0;
}

// With onlyWhenNeeded false the prefix is added without looking for one, so the path must not
// carry it yet: a/b becomes \\?\a\b. The result is built in a local string and stored last, so
// path may point into out.
void FileSystem::makeApiPath(MxString& out, const char16_t* path, uint32_t length,
                             bool onlyWhenNeeded) {
  requirePath(path);
  if (length == MxNpos) length = MxString::length(path);
  std::u16string text;
  if (!onlyWhenNeeded || needsLongPathPrefix(path, length)) text = kLongPrefix;
  text.append(path, length);
  // Windows does not translate forward slashes in a prefixed path, so they are all replaced here.
  // Later code can then look for the backslash alone.
  for (char16_t& c : text)
    if (c == u'/') c = u'\\';
  assign(out, text);
}

void FileSystem::toApiPath(MxString& out, const char16_t* path) {
  makeApiPath(out, path, MxNpos, true);
}

// Compares the first component of each path, ignoring case and counting the separator that ends
// it. "/tmp/a" has the root "/tmp/" of length 5 and "/var/b" has "/var/", so they differ. "/tmp"
// alone has length 4 and does not match "/tmp/a" either.
bool FileSystem::isSameRoot(const char16_t* a, const char16_t* b) {
  auto rootLength = [](const char16_t* p) {
    // Starting at 1 steps over a leading separator, which would otherwise end the root at once.
    uint32_t i = 1;
    while (p[0] != 0 && p[i] != 0 && !isSep(p[i])) ++i;
    return p[0] != 0 && p[i] != 0 ? i + 1 : i;
  };
  const uint32_t la = rootLength(a);
  const uint32_t lb = rootLength(b);
  return la == lb && MxString::compareIgnoreCase(a, b, la) == 0;
}

FILETIME FileSystem::toFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

void FileSystem::assignAttributeData(MxStat& out, const ostp::AttributeData& data) {
  WIN32_FILE_ATTRIBUTE_DATA win {};
  win.dwFileAttributes = data.attributes;
  win.ftCreationTime = toFileTime(data.creationTime);
  win.ftLastAccessTime = toFileTime(data.lastAccessTime);
  win.ftLastWriteTime = toFileTime(data.lastWriteTime);
  // The size is split into two 32-bit halves: 5368709120 bytes (5 GiB) give high 1 and low
  // 0x40000000.
  win.nFileSizeHigh = static_cast<uint32_t>(data.size >> 32);
  win.nFileSizeLow = static_cast<uint32_t>(data.size);
  out = win;
}

void* FileSystem::getInterface(uint32_t id) {
  // No reference is added for the caller here.
  if (id == MxIid::FileSystem || id == MxClsid::FileSystem) return this;
  return nullptr;
}

bool FileSystem::isFolder(const char16_t* path) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  return ostp::pathKind(api.str()) == ostp::PathKind::Folder;
}

// Succeeds when the folder is already there. For a\b\c with only a present, the first try at c
// fails, the recursion makes a\b, and the second try makes c.
bool FileSystem::createFolder(const char16_t* path, void*) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  std::u16string text(api.isEmpty() ? u"" : api.str());
  // With the separator left on, the parent cut from "a\b\" would be "a\b", the very folder being
  // made.
  if (!text.empty() && text.back() == u'\\') text.pop_back();
  // Creates the folder, or its missing parents first and then the folder.
  auto create = [](auto& self, std::u16string& p) -> bool {
    if (p.empty()) return false;
    if (ostp::createDirectory(p)) return true;
    // An existing folder counts as success. A file of that name does not: the code goes on to the
    // parent step, and the second create decides the answer.
    const uint32_t attrs = ostp::getAttributes(p);
    if (attrs != ostp::kInvalidAttributes && (attrs & ostp::kAttrDirectory)) return true;
    const size_t cut = p.rfind(u'\\');
    // No separator, or one only at the start, means there is no parent left to create.
    if (cut == std::u16string::npos || cut == 0) return false;
    std::u16string parent = p.substr(0, cut);
    // Cutting "\\?\a" leaves "\\?", the remains of the long-path prefix and not a folder, so the
    // climb stops here.
    if (parent.size() == 3 && parent == u"\\\\?") return false;
    if (!self(self, parent)) return false;
    return ostp::createDirectory(p);
  };
  return create(create, text);
}

bool FileSystem::deleteFile(const char16_t* path) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  // Windows refuses to delete a read-only file, so the attributes are cleared first. The result is
  // ignored, since the deletion itself gives the answer.
  ostp::setAttributes(api.str(), 0);
  return ostp::deleteFile(api.str());
}

// Without recursive only the folder itself is removed, and its contents are not touched. With it
// the entries go first, depth first, and the folder last.
bool FileSystem::removeFolder(const char16_t* path, bool recursive) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  const std::u16string folder(api.str());
  // A link named as the folder goes as a link: listing "link\*" would walk and empty the
  // folder it points at, which may lie anywhere.
  const uint32_t self = ostp::getAttributes(folder);
  if (self != ostp::kInvalidAttributes && (self & ostp::kAttrReparsePoint))
    return ostp::removeDirectory(folder);
  if (recursive) {
    // Failures are counted rather than returned at once, so one stubborn entry does not stop the
    // removal of the others.
    uint32_t failures = 0;
    FileFind find;
    for (bool more = find.findFirst((folder + u"\\*").c_str()); more; more = find.findNext()) {
      // The "." entry would lead the recursion back into this same folder, and ".." into its
      // parent.
      if (find.isDots()) continue;
      MxString name;
      find.getName(name, 0);
      const std::u16string_view leaf(name.isEmpty() ? u"" : name.str());
      if (leaf.find(u'\\') != std::u16string_view::npos) {
        // Such a name cannot be given as a path here ("..\x" would name a file outside
        // the tree): it stays, and with it the folder.
        ++failures;
        continue;
      }
      const std::u16string entry = folder + u'\\' + name.str();
      const uint32_t attrs = find.getAttributes();
      // Only the attributes on disk are cleared. attrs keeps the values from the listing, which
      // the link and folder tests below still need.
      if (attrs & 7) ostp::setAttributes(entry, 0);
      if (attrs & ostp::kAttrReparsePoint) {
        // A link goes as a link: what it points at may lie anywhere and is never touched.
        const bool gone = (attrs & ostp::kAttrDirectory) ? ostp::removeDirectory(entry)
                                                         : ostp::deleteFile(entry);
        // An entry that has vanished since it was listed is as good as deleted, so file-not-found
        // is no failure.
        if (!gone && ostp::lastError() != ostp::kErrorFileNotFound) ++failures;
      } else if (attrs & ostp::kAttrDirectory) {
        // However many entries fail inside a subfolder, it adds one failure here, which is enough
        // to keep each folder above it.
        if (!removeFolder(entry.c_str(), true)) ++failures;
      } else if (!ostp::deleteFile(entry) && ostp::lastError() != ostp::kErrorFileNotFound) {
        ++failures;
      }
    }
    // Something is still inside, so the folder is left in place and the caller gets false.
    if (failures) return false;
  }
  return ostp::removeDirectory(folder);
}

void FileSystem::getFullPathName(MxString& out, const char16_t* name) {
  requirePath(name);
  if (*name == 0) MX_THROW_FILE(MxFsStatus::Failed, name, ostp::kErrorInvalidName);
  // The absolute form in this platform's separators; "." and ".." resolved.
  assign(out, ostp::fullPathName(name));
}

void FileSystem::getShortPathName(MxString& out, const char16_t* name) {
  requirePath(name);
  // No 8.3 aliases exist here: as on a volume with alias creation off, the short form of an
  // existing path is the path itself.
  MxString api;
  toApiPath(api, name);
  // A missing path throws, whereas getLongPathName hands it back unchanged.
  if (ostp::getAttributes(api.str()) == ostp::kInvalidAttributes) throwLastError(name);
  out = name;
}

bool FileSystem::getAttributes(uint32_t& out, const char16_t* path) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  const uint32_t attrs = ostp::getAttributes(api.str());
  // out is written only on success, so on false the caller's earlier value survives.
  if (attrs == ostp::kInvalidAttributes) return false;
  out = attrs;
  return true;
}

// Expects a path that has been through toApiPath. Only the plain attribute bits decide the result:
// a failed compression or encryption still returns true.
bool FileSystem::applyAttributes(const char16_t* apiPath, uint32_t attributes) {
  // The mask leaves out the compressed and encrypted bits, which cannot be set as plain attributes
  // and have their own steps below.
  if (!ostp::setAttributes(apiPath, attributes & 0x20A7)) return false;
  if (attributes & ostp::kAttrCompressed) {
    // Windows opens a folder handle only with backup semantics.
    const uint32_t flags = (attributes & ostp::kAttrDirectory) ? ostp::kFlagBackupSemantics : 0;
    const ostp::FileHandle h = ostp::openFile(apiPath, ostp::kGenericRead | ostp::kGenericWrite,
                                              0, ostp::kOpenExisting, flags);
    if (h != ostp::kInvalidHandle) {
      ostp::setCompression(h, 1);  // no compressing volume here: the failure is ignored
      ostp::closeFile(h);
    }
  }
  if (attributes & ostp::kAttrEncrypted) encryptFile(apiPath);
  return true;
}

void FileSystem::setAttributes(const char16_t* path, uint32_t attributes, void*) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  if (!applyAttributes(api.str(), attributes)) throwLastError(path);
}

bool FileSystem::getStat(MxStat& out, const char16_t* path, MxStat* second) {
  requirePath(path);
  // Cleared before the query, so after a false return the stat claims no valid fields.
  out.setUsageMask(0);
  ostp::AttributeData data;
  if (!ostp::getAttributeData(path, &data)) return false;
  out.setName(getFileNamePart(path), MxNpos);
  assignAttributeData(out, data);
  // second is never filled; its empty mask tells the caller so. On failure it is not touched at
  // all.
  if (second) second->setUsageMask(0);
  return true;
}

namespace {

// The path with '/' separators and without a long-path prefix, as the status queries take it.
std::optional<std::u16string> genericPath(const char16_t* path) {
  // A path that cannot be converted yields an empty result instead of an exception, so the link
  // queries simply answer false.
  try {
    return ostp::fromNative(ostp::nativePath(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ostp::FileStatus> followedStatus(const char16_t* path) {
  try {
    const std::optional<std::u16string> generic = genericPath(path);
    return generic ? ostp::status(*generic) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // a loop of links, no access: the link leads nowhere
  }
}

}  // namespace

bool FileSystem::readLink(const char16_t* path, MxString& out) {
  requirePath(path);
  const std::optional<std::u16string> generic = genericPath(path);
  const std::optional<std::u16string> target = generic ? ostp::readSymlink(*generic) : std::nullopt;
  // On false out keeps its old value.
  if (!target || target->empty()) return false;
  out = target->c_str();
  return true;
}

// stat comes in describing the link and leaves describing the target: the folder bit, size and
// modification date are replaced, while the name and other attributes stay. Device and inode
// together identify the target. On false neither stat nor identity has changed.
bool FileSystem::getLinkTargetStat(const char16_t* path, MxStat& stat, uint64_t identity[2]) {
  requirePath(path);
  const std::optional<ostp::FileStatus> target = followedStatus(path);
  // Only folders and regular files are accepted; a link to a device or pipe is refused like a dead
  // one.
  if (!target || !(target->isDirectory || target->isRegular)) return false;
  identity[0] = target->device;
  identity[1] = target->inode;
  uint32_t attributes = stat.getAttributes() & ~(ostp::kAttrReparsePoint | ostp::kAttrDirectory);
  if (target->isDirectory) attributes |= ostp::kAttrDirectory;
  // A link whose only attribute was the reparse bit, pointing at a regular file, is left with 0
  // here. Windows expresses "no attributes" as the normal bit.
  stat.setAttributes(attributes == 0 ? ostp::kAttrNormal : attributes);
  stat.setSize(target->isRegular ? target->size : 0);
  const FILETIME modified =
      toFileTime(ostp::unixToFileTime(target->mtimeSec, target->mtimeNsec));
  stat.setModifyDate(MxDate(modified));
  return true;
}

bool FileSystem::readLinkBytes(const char16_t* path, std::string& out) {
  MxString target;
  return readLink(path, target) && ostp::encodeUtf8(target.str(), out) && !out.empty();
}

// Returns 0 when the path is no link or its target text cannot be read, 1 when stat now describes
// the target, and 2 when the link itself is to be stored. walking holds the identities of the
// folders being walked: a link inside a folder that points back at that folder finds it there and
// is stored as a link, which prevents endless descent.
int FileSystem::linkForAdding(const char16_t* path, MxStat& stat, bool follow,
                              const std::vector<std::array<uint64_t, 2>>& walking) {
  std::string target;
  if (!(stat.getAttributes() & ostp::kAttrReparsePoint) || !readLinkBytes(path, target)) return 0;
  if (follow) {
    // Works on a copy, so when following is refused the link's own stat is still intact for the
    // code below.
    MxStat named = stat;
    std::array<uint64_t, 2> identity{};
    if (getLinkTargetStat(path, named, identity.data()) &&
        !(named.isFolder() && std::find(walking.begin(), walking.end(), identity) != walking.end())) {
      stat = named;
      return 1;
    }
  }
  // The Unix mode of a symbolic link goes into the high 16 bits, above the Windows attributes. A
  // read-only link thus ends up as 0xA1FF0001.
  constexpr uint32_t kLinkMode = 0xA1FFu << 16;
  constexpr uint32_t kKept = ostp::kAttrReadOnly | ostp::kAttrHidden | ostp::kAttrSystem | ostp::kAttrArchive;
  stat.setAttributes(kLinkMode | (stat.getAttributes() & kKept));
  // The size is the UTF-8 byte count of the target text, not its character count, to agree with
  // what readLinkBytes delivers.
  stat.setSize(target.size());
  return 2;
}

// Keeps the folder's identity on the list for as long as this object lives. Objects sharing a list
// must be destroyed in reverse order of creation, because the destructor removes whatever entry is
// last.
WalkedFolder::WalkedFolder(std::vector<std::array<uint64_t, 2>>& walking, const char16_t* path)
    : walking_(walking) {
  std::array<uint64_t, 2> identity{};
  known_ = FileSystem::getFolderIdentity(path, identity.data());
  if (known_) walking_.push_back(identity);
}

WalkedFolder::~WalkedFolder() {
  // When the identity could not be read nothing was pushed, and popping anyway would drop the
  // entry of an enclosing folder.
  if (known_) walking_.pop_back();
}

bool FileSystem::getFolderIdentity(const char16_t* path, uint64_t identity[2]) {
  requirePath(path);
  // Links are followed, so a folder and a link to it give the same identity. getLinkTargetStat
  // uses the same query, which makes the two comparable.
  const std::optional<ostp::FileStatus> folder = followedStatus(path);
  if (!folder || !folder->isDirectory) return false;
  identity[0] = folder->device;
  identity[1] = folder->inode;
  return true;
}

// Applies only the fields named in the usage mask: 0x2 attributes, 0x4 access, 0x8 modification
// and 0x10 creation time. Times come before attributes, since a read-only bit set first could
// block the open for writing.
void FileSystem::setStat(const char16_t* path, const MxStat& stat, void*) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  const uint32_t mask = stat.getUsageMask();
  if (mask & (0x4 | 0x8 | 0x10)) {
    // Whether the path is a folder is taken from the stat, not from the disk, and only if its
    // attributes are marked valid.
    const bool folder = (mask & 0x2) && (stat.getAttributes() & ostp::kAttrDirectory);
    const ostp::FileHandle h =
        ostp::openFile(api.str(), ostp::kGenericRead | ostp::kGenericWrite, 0, ostp::kOpenExisting,
                       folder ? ostp::kFlagBackupSemantics : 0);
    if (h == ostp::kInvalidHandle) {
      // A folder that cannot be opened silently keeps its times and still gets its attributes; a
      // file in that state throws.
      if (!folder) throwLastError(path);
    } else {
      const uint64_t created = fileTimeValue(stat.getCreateDate().getFileTime());
      const uint64_t accessed = fileTimeValue(stat.getAccessDate().getFileTime());
      const uint64_t modified = fileTimeValue(stat.getModifyDate().getFileTime());
      const bool ok = ostp::setFileTimes(h, (mask & 0x10) ? &created : nullptr,
                                         (mask & 0x4) ? &accessed : nullptr,
                                         (mask & 0x8) ? &modified : nullptr);
      // Saved before the handle is closed, since closing may overwrite the last error.
      const uint32_t err = ostp::lastError();
      ostp::closeFile(h);
      if (!ok) MX_THROW_FILE(mapSystemError(err), path, err);
    }
  }
  if ((mask & 0x2) && !applyAttributes(api.str(), stat.getAttributes())) throwLastError(path);
}

bool FileSystem::getDiskFreeSpace(const char16_t* root, uint64_t& out) {
  requirePath(root);
  out = 0;
  return ostp::diskFreeSpace(root, &out, nullptr, nullptr);
}

bool FileSystem::getSpecialPath(MxString& out, uint32_t kind) {
  // Kind 0 is the only one accepted, and its answer is an empty path and false.
  if (kind != 0) MX_THROW(MxStatus::InvalidArgument);
  out.empty();
  return false;
}

void FileSystem::getTempPath(MxString& out) {
  const std::u16string path = ostp::tempPath();
  if (path.empty()) MX_THROW_FILE(MxFsStatus::Failed, nullptr, ostp::lastError());
  assign(out, path);
}

// Tries the given folder, then the system's temporary one, so the file may lie elsewhere than
// asked and callers must use the name in out. A null folder goes straight to the second try. After
// false, the last error belongs to that second try.
bool FileSystem::makeTempName(MxString& out, const char16_t* folder, bool keepOpen,
                              MxFileHandle* handle) {
  std::u16string name;
  if (folder != nullptr && ostp::createTempName(folder, u"Mx", &name, keepOpen, handle)) {
    assign(out, name);
    return true;
  }
  // A folder that cannot hold files: the system's temporary folder instead.
  if (ostp::createTempName(ostp::tempPath(), u"Mx", &name, keepOpen, handle)) {
    assign(out, name);
    return true;
  }
  return false;
}

void FileSystem::getTempFileName(MxString& out, const char16_t* folder) {
  if (folder == nullptr || *folder == 0) MX_THROW(MxStatus::InvalidArgument);
  if (!makeTempName(out, folder, false, nullptr)) throwLastError(folder);
}

uint32_t FileSystem::createTempFile(MxFileHandle& handle, MxString& name, const char16_t* folder,
                                    uint32_t flags) {
  if (flags != 0) MX_THROW(MxStatus::InvalidArgument);
  handle = MxInvalidFileHandle;
  // The name is made and the file opened in one step, so nobody can slip a file or a link in
  // between; it is created with O_EXCL and no permissions for others.
  if (!makeTempName(name, folder != nullptr && *folder != 0 ? folder : nullptr, true, &handle))
    throwLastError(folder);
  return handle != MxInvalidFileHandle ? 0 : 3;
}

void FileSystem::getCurrentFolder(MxString& out) {
  const std::u16string cwd = ostp::currentDirectory();
  if (cwd.empty()) MX_THROW_FILE(mapSystemError(ostp::lastError()), nullptr, ostp::lastError());
  assign(out, cwd);
}

// True means moved, and false means the paths are on different volumes, so the caller has to copy.
// Any other failure throws.
bool FileSystem::move(const char16_t* from, const char16_t* to) {
  requirePath(from);
  requirePath(to);
  MxString apiFrom, apiTo;
  toApiPath(apiFrom, from);
  toApiPath(apiTo, to);
  if (ostp::moveFile(apiFrom.str(), apiTo.str(), false)) return true;
  uint32_t err = ostp::lastError();
  if (err != ostp::kErrorNotSameDevice) {
    // A first path component says nothing about the volume here ("/tmp" and "/var" may be
    // one file system): a refused move on one volume must throw, never read as "copy it".
    if (isSameRoot(from, to) || onSameVolume(apiFrom.str(), apiTo.str())) {
      // The move is tried once more, and the error of this second try is the one reported.
      if (ostp::moveFile(apiFrom.str(), apiTo.str(), false)) return true;
      err = ostp::lastError();
    } else {
      // Between two volumes any refusal is turned into the "copy it" answer, whatever the first
      // error was.
      err = ostp::kErrorNotSameDevice;
    }
  }
  if (err == ostp::kErrorNotSameDevice) return false;
  MX_THROW_FILE(mapSystemError(err), from, err);
}

uint32_t FileSystem::getDriveType(const char16_t* path) {
  requirePath(path);
  if (getPathKind(path) == 2) return ostp::kDriveRemote;
  // The volume that holds the path (there are no drive letters to pick a root from).
  MxString api;
  toApiPath(api, path);
  const uint32_t type = ostp::driveType(api.str());
  // An unknown type is an error only if the system also reported one; otherwise it is returned as
  // a valid answer.
  if (type == ostp::kDriveUnknown && ostp::lastError() != 0) throwLastError(path);
  return type;
}

void FileSystem::getVolumeLabel(MxString& out, const char16_t* path) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  std::u16string label;
  if (!ostp::volumeInformation(api.str(), &label, nullptr, nullptr)) throwLastError(path);
  assign(out, label);
}

void FileSystem::setVolumeLabel(const char16_t* path, const char16_t* label) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  if (!ostp::setVolumeLabel(api.str(), label ? label : u"")) throwLastError(path);
}

void FileSystem::makeFullPath(MxString& out, const char16_t* name) {
  // name must not be out's own buffer, because out is overwritten with the result.
  if (name == nullptr || (!out.isEmpty() && name == out.str())) MX_THROW(MxStatus::InvalidArgument);
  getFullPathName(out, name);
}

void FileSystem::getLongPathName(MxString& out, const char16_t* path) {
  requirePath(path);
  // Names are never shortened here: the long form of an existing path is its full form.
  if (ostp::getAttributes(path) == ostp::kInvalidAttributes) {
    out = path;
    return;
  }
  getFullPathName(out, path);
}

// Returns 0 or the raw system error, not a mapped status as openFile does.
uint32_t FileSystem::getNamedSecurityInfo(const char16_t* path, std::vector<uint8_t>& descriptor) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  return ostp::getSecurityBlob(api.str(), &descriptor) ? 0 : ostp::lastError();
}

uint32_t FileSystem::setNamedSecurityInfo(const char16_t* path,
                                          const std::vector<uint8_t>& descriptor) {
  requirePath(path);
  MxString api;
  toApiPath(api, path);
  return ostp::setSecurityBlob(api.str(), descriptor) ? 0 : ostp::lastError();
}

bool FileSystem::encryptFile(const char16_t* path) {
  requirePath(path);
  return ostp::encryptFile(path);
}

// Returns 0 or a mapped status; a null path is the case that throws here. On failure handle holds
// the invalid value.
uint32_t FileSystem::openFile(MxFileHandle& handle, const char16_t* path, uint32_t access,
                              uint32_t share, uint32_t disposition, uint32_t flagsAndAttributes,
                              const MxStat* stat) {
  requirePath(path);
  // Only attribute bits: a stat may come from an archive item, and its high bits must not
  // turn into open flags such as delete on close or write-through.
  const uint32_t attributes = stat ? (stat->getAttributes() & 0xFFFF) : ostp::kAttrNormal;
  // For a link stat from linkForAdding, 0xA1FF0001 is cut to 0x0001, so its Unix mode does not
  // reach the open flags.
  flagsAndAttributes |= attributes;
  // The outcome of the wait is not checked: the open below runs in any case, and a pipe that never
  // appeared fails there.
  if (ostp::isPipeName(path)) {
    // A pipe whose server is starting: give it up to a minute to appear.
    for (int attempt = 0; attempt < 120; ++attempt)
      if (ostp::waitNamedPipe(path, 500) || ostp::lastError() == ostp::kErrorSemTimeout) break;
  }
  // This bit is dropped before the open and before the comparisons below, which need the plain
  // value: 0x8001 goes on as 1.
  disposition &= ~0x8000u;
  handle = ostp::openFile(path, access, share, disposition, flagsAndAttributes);
  if (handle == ostp::kInvalidHandle) return mapSystemError(ostp::lastError());
  // Compression is requested only for dispositions that can create the file, so a plain open of an
  // existing one leaves its state alone. The result is ignored, and the open still counts as
  // successful.
  if ((attributes & ostp::kAttrCompressed) &&
      (disposition == ostp::kCreateNew || disposition == ostp::kCreateAlways ||
       disposition == ostp::kOpenAlways))
    ostp::setCompression(handle, 1);
  return 0;
}
