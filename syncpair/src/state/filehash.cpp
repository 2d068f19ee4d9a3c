// The state fields of a path (modification time text and hash field), the listing of a
// whole tree into a state list, and the engine's temporary path for a path.
#include <system_error>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

std::u16string widenAscii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string childPath(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

}  // namespace

std::u16string SyncPair::generateFileHash(const std::u16string& path) {
  const std::u16string p = PathInfo::slashForm(ostp::absolute(path));
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", p);

  if (ostp::isDirectory(p)) {
    if (isSrcFolder(p)) {
      std::u16string id = getFolderRenameId(p);
      OST_LOG_OBJ(Log::syncPair(), 3, "rename ID found = [%ls]", id);
      if (!id.empty()) return u"+" + id;
      if (setFolderRenameId(p)) {
        id = getFolderRenameId(p);
        OST_LOG_OBJ(Log::syncPair(), 3, "Set new rename ID=%ls", id);
        return u"+" + id;
      }
      OST_LOG_OBJ(Log::syncPair(), 3, "couldn't set rename ID");
      return u"+";
    }
    // Any other folder: a digest of what it lists, so that a change of an entry's name,
    // size or the folder's time changes it, while file contents do not.
    std::u16string text = pathMtimeText(p);
    OST_LOG_OBJ(Log::syncPair(), 3, "directory mtime: %ls", text);
    const bool trailing = !p.empty() && p.back() == u'/';
    for (const ostp::DirEntry& entry : ostp::listFolder(p)) {
      const std::u16string entryPath = childPath(p, entry.name);
      if (entry.type == ostp::EntryType::Symlink) {
        OST_LOG_OBJ(Log::syncPair(), 3, "Skip symlink: %ls", entryPath);
        continue;
      }
      text += trailing ? entry.name : u"/" + entry.name;
      if (!ostp::isDirectory(entryPath)) {
        // The low 32 bits, signed, as the listing has always carried sizes.
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(ostp::fileSize(entryPath)));
        text += toDecimalText(low);
      }
    }
    OST_LOG_OBJ(Log::syncPair(), 3, "tmp = %ls", text);
    return u"+" + md5HexWide(text);
  }

  if (!ostp::exists(p)) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Doesn't exist");
    return u"";
  }
  const auto own = ostp::symlinkStatus(p);
  if (!own) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Doesn't exist");
    return u"";
  }
  if (own->size == 0) {
    OST_LOG_OBJ(Log::syncPair(), 3, "0 byte file");
    return u"0";
  }
  if (own->isSymlink) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Skip simlink: %s", ostp::toNative(p));
    return u"";
  }
  if (!own->isRegular) {
    // A FIFO, socket or device is never opened: reading one may wait for ever.
    OST_LOG_OBJ(Log::syncPair(), 3, "Not a file: %ls", p);
    return u"";
  }
  // A file that cannot be read completely raises its error rather than hashing zeros that
  // would make different files look equal.
  return widenAscii(computeFileHash(p));
}

std::vector<std::u16string> SyncPair::buildStateRecord(std::u16string path) {
  std::vector<std::u16string> fields;
  fields.push_back(mtimeText(path));
  fields.push_back(generateFileHash(path));
  return fields;
}

void SyncPair::generateDirList(StateList& list, std::u16string folder) {
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", folder);
  try {
    std::vector<std::u16string> fields(2);
    for (const ostp::DirEntry& entry : ostp::listFolder(folder)) {
      if (entry.type == ostp::EntryType::Symlink || entry.type == ostp::EntryType::Other) continue;
      const std::u16string entryPath = PathInfo::slashForm(childPath(folder, entry.name));
      fields[0] = pathMtimeText(entryPath);
      fields[1] = generateFileHash(entryPath);
      OST_LOG_OBJ(Log::syncPair(), 3, "%ls", fields[1]);
      list.put(entryPath, fields, isParentPairRoot(entryPath));
      if (ostp::isDirectory(entryPath)) generateDirList(list, entryPath);
    }
  } catch (const std::system_error& e) {
    // File-system errors (an unreadable ".rid" among them) end this folder's listing only.
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception: %s", e.what());
    throw std::runtime_error(e.what());
  }
}

std::u16string SyncPair::getStateHash(StateList& list, std::u16string path) {
  if (list.count(path) != 1) return u"";
  const std::vector<std::u16string> fields = list.get(path);
  return fields.size() > 1 ? fields[1] : u"";
}

std::u16string SyncPair::tempPathFor(std::u16string path) {
  if (tempFolder.empty() || !ostp::exists(tempFolder)) throw TempMissing();
  return childPath(PathInfo::slashForm(tempFolder), md5HexWide(path));
}

}  // namespace Ostrel
