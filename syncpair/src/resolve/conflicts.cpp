// Whether two changes of one entry seen in the same pass are a real conflict, or only the
// echo of a change already carried across: a trial copy of the encrypted side's version
// into a guard folder under the temp folder, compared byte for byte with the plain file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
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

// Whole contents, not a hash of their beginning: two large files that start alike may
// still differ at the end. A file that cannot be read counts as different.
bool sameBytes(const std::u16string& a, const std::u16string& b) {
  std::ifstream fa(ostp::toNative(a), std::ios::binary);
  std::ifstream fb(ostp::toNative(b), std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const std::streamsize na = fa.gcount();
    const std::streamsize nb = fb.gcount();
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    if (na == 0) return fa.eof() && fb.eof();
  }
}

}  // namespace

int SyncPair::compareContents(const std::u16string& fromPath, const std::u16string& otherPath) {
  {
    // The handler compares without writing the decrypted content anywhere, when it can.
    const bool fromIsPlain = isSrcFolder(fromPath);
    const std::u16string& plain = fromIsPlain ? fromPath : otherPath;
    const std::u16string& container = fromIsPlain ? otherPath : fromPath;
    const int direct = syncCopyHandler->compareContent(container, plain);
    if (direct == 0) return 0;
    if (direct == 1) {
      OST_LOG_OBJ(Log::syncPair(), 3, "Content is identical for %ls and %ls", fromPath, otherPath);
      setState(srcStateList, plain);
      setState(destStateList, container);
      ++successfulEvents;
      return 1;
    }
  }
  std::u16string guard;
  try {
    guard = tempPathFor(PathInfo::slashForm(fromPath)) + u"_conflict_guard";
  } catch (const TempMissing& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    return -1;
  }
  const std::u16string trial = syncCopyHandler->handleName(guard + u"/" + PathInfo::unprobed(fromPath).fileNameOf());
  OST_LOG_OBJ(Log::syncPair(), 3, "fromPath file = %ls", fromPath);
  OST_LOG_OBJ(Log::syncPair(), 3, "conflict guard temp file = %ls", trial);
  // The plain name may have been decrypted from a container: it must stay one plain name
  // inside the guard folder.
  const bool oneName = trial.starts_with(guard + u"/") && trial.find(u'/', guard.size() + 1) == std::u16string::npos;
  if (!oneName) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Refused unsafe path: %ls", trial);
    addNotification(u"ERROR", u"Refused unsafe name: " + trial, u"");
    return -1;
  }
  if (!checkPairPath(guard, trial)) return -1;
  const GuardFolder remover(guard);

  const bool fromIsPlain = isSrcFolder(fromPath);
  const std::u16string& plain = fromIsPlain ? fromPath : otherPath;
  const std::u16string& container = fromIsPlain ? otherPath : fromPath;
  if (fromIsPlain) OST_LOG_OBJ(Log::syncPair(), 3, "source folder\n");
  else OST_LOG_OBJ(Log::syncPair(), 3, "dest folder");

  if (!doCopy(container, trial, 2)) {
    if (fromIsPlain) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Error copying to temp file for conflict check on soDest.fullPath=%ls",
                  otherPath);
    } else {
      OST_LOG_OBJ(Log::syncPair(), 0, "Error copying to temp file ");
      OST_LOG_OBJ(Log::syncPair(), 0, "conflict check on soSrc.fullPath=%ls", fromPath);
    }
    return -1;
  }
  if (!sameBytes(plain, trial)) return 0;
  OST_LOG_OBJ(Log::syncPair(), 3, "Content is identical for %ls and %ls", fromPath, otherPath);
  // The plain file's record goes to the source list, the container's to the destination's.
  setState(srcStateList, plain);
  setState(destStateList, container);
  return 1;
}

bool SyncPair::isFileConflictCopy(const SyncObject& src, const SyncObject& dest) {
  if (ostp::isDirectory(src.fullPath)) return false;
  if (src.timestamp != dest.timestamp) return false;
  if (src.deletion || dest.deletion) return true;
  OST_LOG_OBJ(Log::syncPair(), 3, "src.timestamp == dest.timestamp (conflict!)");
  return compareContents(src.fullPath, dest.fullPath) == 0;
}

}  // namespace Ostrel
