// Whether two changes of one entry seen in the same pass are a real conflict, or only the
// echo of a change already carried across: a trial copy of the encrypted side's version
// into a guard folder under the temp folder, compared by content hash with the plain file.
#include <filesystem>
#include <system_error>

#include "foundation/log.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

// The guard folder holds decrypted content: it goes whatever way the test ends.
class GuardFolder {
 public:
  explicit GuardFolder(std::u16string path) : path_(std::move(path)) {}
  ~GuardFolder() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(ostp::toNative(path_)), ec);
  }
  GuardFolder(const GuardFolder&) = delete;
  GuardFolder& operator=(const GuardFolder&) = delete;

 private:
  std::u16string path_;
};

}  // namespace

bool SyncPair::isFileConflictCopy(const SyncObject& src, const SyncObject& dest) {
  if (ostp::isDirectory(src.fullPath)) return false;
  if (src.timestamp != dest.timestamp) return false;
  if (src.deletion || dest.deletion) return true;
  OST_LOG_OBJ(Log::syncPair(), 3, "src.timestamp == dest.timestamp (conflict!)");

  std::u16string guard;
  try {
    guard = tempPathFor(PathInfo::slashForm(src.fullPath)) + u"_conflict_guard";
  } catch (const TempMissing& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    return false;
  }
  const std::u16string trial =
      syncCopyHandler->handleName(guard + u"/" + PathInfo::unprobed(src.fullPath).fileNameOf());
  OST_LOG_OBJ(Log::syncPair(), 3, "fromPath file = %ls", src.fullPath);
  OST_LOG_OBJ(Log::syncPair(), 3, "conflict guard temp file = %ls", trial);
  // The plain name may have been decrypted from a container: it must stay one plain name
  // inside the guard folder.
  const bool oneName = trial.starts_with(guard + u"/") && trial.find(u'/', guard.size() + 1) == std::u16string::npos;
  if (!oneName) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Refused unsafe path: %ls", trial);
    addNotification(u"ERROR", u"Refused unsafe name: " + trial, u"");
    return false;
  }
  if (!checkPairPath(guard, trial)) return false;
  const GuardFolder remover(guard);

  const bool srcIsPlain = isSrcFolder(src.fullPath);
  const SyncObject& plain = srcIsPlain ? src : dest;
  const SyncObject& container = srcIsPlain ? dest : src;
  if (srcIsPlain) OST_LOG_OBJ(Log::syncPair(), 3, "source folder\n");
  else OST_LOG_OBJ(Log::syncPair(), 3, "dest folder");

  if (!doCopy(container.fullPath, trial, 2)) {
    if (srcIsPlain) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Error copying to temp file for conflict check on soDest.fullPath=%ls",
                  dest.fullPath);
    } else {
      OST_LOG_OBJ(Log::syncPair(), 0, "Error copying to temp file ");
      OST_LOG_OBJ(Log::syncPair(), 0, "conflict check on soSrc.fullPath=%ls", src.fullPath);
    }
    return false;
  }
  const std::u16string plainHash = generateFileHash(plain.fullPath);
  const std::u16string trialHash = generateFileHash(trial);
  // A missing file has no hash and is never equal to anything.
  if (plainHash.empty() || trialHash.empty() || plainHash != trialHash) return true;

  OST_LOG_OBJ(Log::syncPair(), 3, "Content is identical for %ls and %ls", src.fullPath, dest.fullPath);
  setState(srcStateList, plain.fullPath);
  setState(destStateList, container.fullPath);
  return false;
}

}  // namespace Ostrel
