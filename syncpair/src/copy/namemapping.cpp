// The name a path carries on each side of the pair, and conflict copies. Inside, a file has
// its plain name; outside, its container name: the plain name with ".ostrel", or with name
// encryption on (and outside shares) the encrypted name. Folders keep their names.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace {

constexpr char16_t kSuffix[] = u".ostrel";
constexpr char16_t kConflictSuffix[] = u".ostrel_conflict";
// Seconds the conflict time may move on while looking for a name free on both sides.
constexpr int kConflictNameTries = 1000;

// The path up to and including its last "/" (empty for a bare name).
std::u16string parentText(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::u16string joinName(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

std::u16string decimal(int32_t v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

void removeIfThere(const std::u16string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(ostp::toNative(path)), ec);
}

}  // namespace

bool CryptoSyncCopyHandler::hasExtension(const std::u16string& p) {
  const bool has = endsWithNoCase(p, kSuffix);
  OST_LOG_OBJ(Log::copyHandler(), 3, "ext=[%ls] %d", p, has ? 1 : 0);
  return has;
}

std::u16string CryptoSyncCopyHandler::transformName(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path: %ls", path);
  std::u16string result;
  if (isEncryptedName(path)) {
    // Already the outside form: encrypting it again would give a second name for the file.
    result = path;
  } else {
    const std::u16string base = replaceSuffixNoCase(path, kSuffix, u"");
    if (isFNE() && !isOrInOstrelShare(base)) {
      // Without a key the plain name comes back without a suffix: no container is ever
      // written under it (copyFile refuses such a destination until the key is known).
      std::u16string name;
      encryptFilename(base, name);
      result = parentText(base) + name;
    } else {
      result = base + kSuffix;
    }
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "result = %ls", result);
  return result;
}

// A relative path is taken as relative to the pair roots, never to the current folder.
bool CryptoSyncCopyHandler::isSideless(const std::u16string& path) {
  if (path.empty() || path.front() != u'/') return true;
  return !isInsideFolder(path) && !isOutsideFolder(path) && !isTempFolder(path);
}

// An outside path that is not also an inside or temp path (those roots come first).
bool CryptoSyncCopyHandler::isOutsideOnly(const std::u16string& path) {
  if (path.empty() || path.front() != u'/') return false;
  return isOutsideFolder(path) && !isInsideFolder(path) && !isTempFolder(path);
}

std::u16string CryptoSyncCopyHandler::untransformName(std::u16string path) {
  return untransformNameWith(std::move(path), false);
}

std::u16string CryptoSyncCopyHandler::untransformNameWith(std::u16string path, bool lockHeld) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path: %ls", path);
  std::u16string w = path;
  const bool encrypted = isEncryptedName(path);
  if (encrypted || (lockHeld ? fneEnabled.load() : isFNE())) {
    std::u16string name;
    // A path relative to the pair roots finds its key as the same path under the outside
    // folder.
    const std::u16string keyPath = isSideless(path) ? joinName(outsideFolder, path) : path;
    if (!decryptFilenameWith(keyPath, name, lockHeld) && encrypted) {
      // No key for it, or it does not decrypt to a usable name: the name keeps its outside
      // form whole, so it never becomes a plain name of its own on the other side.
      OST_LOG_OBJ(Log::copyHandler(), 2, "result=%ls", path);
      return path;
    }
    w = parentText(path) + name;
    OST_LOG_OBJ(Log::copyHandler(), 2, "w=%ls", w);
  }
  w = replaceSuffixNoCase(w, kSuffix, u"");
  // A name that is only dots once the suffix is gone ("...ostrel" outside, or ".ostrel" as
  // another writer's decrypted name) would name the folder itself or its parent: such a name
  // keeps its whole outside form, as one that does not decrypt.
  const std::u16string last = w.substr(parentText(w).size());
  if (last.empty() || last == u"." || last == u"..") {
    OST_LOG_OBJ(Log::copyHandler(), 1, "no plain name for %ls", path);
    return path;
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "result=%ls", w);
  return w;
}

std::u16string CryptoSyncCopyHandler::handleName(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path=%ls", path);
  // A folder keeps its name: one written with its trailing "/", or one that exists. A path
  // that keeps its name anyway (an inside file without the suffix, an outside one with it)
  // needs no folder test.
  if (path.empty() || path.back() == u'/') return path;
  const bool outsideOnly = isOutsideOnly(path);
  if (hasExtension(path) == outsideOnly) return path;
  if (path.front() == u'/' && PathInfo(path).isDirectory) return path;
  return mappedFileName(std::move(path), outsideOnly);
}

std::u16string CryptoSyncCopyHandler::handleFileName(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path=%ls", path);
  if (path.empty() || path.back() == u'/') return path;
  const bool outsideOnly = isOutsideOnly(path);
  if (hasExtension(path) == outsideOnly) return path;
  return mappedFileName(std::move(path), outsideOnly);
}

// Inside, temp and side-less paths lose the suffix; outside paths gain their outside form.
std::u16string CryptoSyncCopyHandler::mappedFileName(std::u16string path, bool outsideOnly) {
  return outsideOnly ? transformName(std::move(path)) : untransformName(std::move(path));
}

std::vector<std::u16string> CryptoSyncCopyHandler::conflictCopy(std::u16string& fromPath, std::u16string& toPath) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "srcFile = %ls", fromPath);
  OST_LOG_OBJ(Log::copyHandler(), 2, "destFile = %ls", toPath);
  // Both conflict names come from the entry's plain name and one reading of the clock, and
  // are mapped to the name each side carries, so the two copies are one file to the pair.
  const auto plainOf = [this](const std::u16string& p) { return isOutsideFolder(p) ? untransformName(p) : p; };
  const std::u16string fromPlain = plainOf(fromPath);
  const std::u16string toPlain = plainOf(toPath);
  const std::u16string plainName = PathInfo::unprobed(fromPlain).fileNameOf();
  int32_t stamp = static_cast<int32_t>(utcSeconds());
  std::u16string fromConflict, toConflict;
  for (int tries = 0;; ++tries, ++stamp) {
    if (tries == kConflictNameTries) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "No free conflict name for %ls", fromPath);
      return {};
    }
    // A name that fits on both sides may not with the conflict ending: it is cut short.
    const std::u16string suffix = u"." + decimal(stamp) + kConflictSuffix;
    const std::u16string name = fittedName(plainName, suffix, [&](const std::u16string& candidate) {
      return !exceedsPathLimit(handleName(parentText(fromPlain) + candidate)) &&
             !exceedsPathLimit(handleName(parentText(toPlain) + candidate));
    });
    fromConflict = handleName(parentText(fromPlain) + name);
    toConflict = handleName(parentText(toPlain) + name);
    if (!ostp::exists(fromConflict) && !ostp::exists(toConflict)) break;
  }

  // Both names were free when they were chosen, but another machine resolving the same file
  // reads the same clock: its conflict copy may take the outside name a moment later (this
  // copy then finds the name taken and fails). Only the files this call put under the names
  // are taken away again; another machine's copy is its user's version.
  std::optional<ostp::FileStatus> madeTo, madeFrom;
  const auto removeOurs = [](const std::u16string& path, const std::optional<ostp::FileStatus>& made) {
    if (!made) return;
    const std::optional<ostp::FileStatus> now = ostp::symlinkStatus(path);
    if (now && now->inode == made->inode && now->device == made->device) removeIfThere(path);
  };
  const auto undo = [&] {
    removeOurs(toConflict, madeTo);
    removeOurs(fromConflict, madeFrom);
  };
  const auto fail = [&](const std::u16string& which) -> std::vector<std::u16string> {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Could not make the conflict copy %ls", which);
    undo();
    notify(u"ERROR", u"Could not keep both versions of " + plainName,
           jsonObject({{u"fullpath", fromPath}}));
    return {};
  };
  try {
    // Each side receives the other side's version under the conflict name. The hashes the
    // first copy took stay beside the second's: the pair records both versions as they were
    // read, so that a save into either since is seen by the next pass.
    if (!copyFile(fromPath, toConflict).first || !(madeTo = ostp::symlinkStatus(toConflict))) return fail(toConflict);
    std::vector<KnownHash> first;
    {
      std::lock_guard<std::mutex> lock(knownHashesMutex_);
      first.swap(knownHashes_);
    }
    if (!copyFile(toPath, fromConflict).first || !(madeFrom = ostp::symlinkStatus(fromConflict)))
      return fail(fromConflict);
    for (KnownHash& known : first) rememberHash(std::move(known));
  } catch (...) {
    undo();
    throw;
  }
  return {fromConflict, toConflict};
}

}  // namespace Ostrel
