// The encrypting copy: a plain file of the inside folder to its container outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "copy/containers.h"
#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "copy/preparedcopies.h"
#include "state/synclinks.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfs.h"
#include "ostplatform/writeprobe.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

// The destination folders lately found missing where containers were made ahead: the pair
// makes a folder when it places the first container in it, after the workers that run ahead
// of it, so that each container for a new folder asked for it in vain (about 4 us on ext4)
// before it was made in the outside folder. The next ones for such a folder go there at once.
// A hint only: a container made in the outside folder is linked into its folder all the same.
class MissingFolders {
 public:
  bool has(const std::u16string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
  }
  void add(const std::u16string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_[next_] = folder;
    next_ = (next_ + 1) % folders_.size();
  }

 private:
  std::mutex mutex_;
  std::array<std::u16string, 8> folders_;  // the last few, the oldest replaced
  size_t next_ = 0;
};

MissingFolders& missingFolders() {
  static MissingFolders folders;
  return folders;
}

constexpr char16_t kSuffix[] = u".ostrel";
constexpr char16_t kIgnoreText[] = u"!IGNORE!";

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

std::u16string fileNameOf(const std::u16string& path) { return PathInfo::unprobed(path).fileNameOf(); }

// Removes the files and folders of one call when the scope ends, however it ends. Most of
// them are already gone (renamed into place, or never made): one unlink answers for a file
// or a missing path, and only a folder is walked.
struct Cleanup {
  std::vector<std::u16string> paths;
  // A path that is gone already (renamed into place) needs nothing more.
  void done(const std::u16string& path) { std::erase(paths, path); }
  ~Cleanup() {
    for (const std::u16string& p : paths) {
      const std::string path = ostp::toNative(p);
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// The stopwatch of the timing lines.
class Stopwatch {
 public:
  explicit Stopwatch(Sleeper& clock) : clock_(clock), start_(clock.steadyMs()) {}
  void restart() { start_ = clock_.steadyMs(); }
  long elapsed() const { return static_cast<long>(clock_.steadyMs() - start_); }

 private:
  Sleeper& clock_;
  int64_t start_;
};

}  // namespace

std::pair<bool, std::u16string> CryptoSyncCopyHandler::copyEncrypt(const std::u16string& source,
                                                                   const std::u16string& destination) {
  OST_LOG_OBJ(Log::copyHandler(), 1, "src = %ls", source);
  forgetKnownHashes();
  const std::u16string dest =
      copyName_ && copyName_->first == destination ? copyName_->second : handleName(destination);
  OST_LOG_OBJ(Log::copyHandler(), 1, "dest = %ls", dest);
  // What the new container may replace. Another machine's container that took the name since
  // is its user's work: it stays, and the next pass keeps both versions.
  std::optional<ostp::FileStatus> decidedOver = targetDecidedOver(destination, dest);

  // Nothing of one call stays in the temp folder: a later attempt starts afresh anyway. (The
  // temp container is made only by the copy below, which adds it.)
  Cleanup cleanup;

  if (exceedsPathLimit(dest)) {
    recordQuarantine(source, kQuarPathIssue, kQuarPathIssueMessage, u"");
    return {true, u"Quarantine, path too long: " + fileNameOf(dest)};
  }
  // The copy made ahead that the pair's lock test took for this copy, with what the source
  // was then.
  std::optional<TakenCopy> early = takeTaken(source, destination);
  if (early && !early->copy->container.empty()) cleanup.paths.push_back(early->copy->container);
  if (!(early && early->now) && !ostp::exists(source)) return {false, u""};
  if (endsWithNoCase(source, kSuffix)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "won't sync Ostrel file from Inside");
    return {false, u""};
  }

  std::string assetId;
  ZeroingText key;
  // A container made ahead in this list, since when no asset, key, share or root changed, was
  // made with the asset and key a lookup would give now: they are not looked up again.
  const PreparedCopy* ahead = early && early->copy ? early->copy.get() : nullptr;
  if (ahead != nullptr && ahead->assetGeneration != 0 && ahead->assetGeneration == assetGeneration_.load() &&
      !ahead->assetId.empty() && !ahead->key.empty()) {
    assetId = ahead->assetId;
    key.assignCopy(ahead->key.str().data(), ahead->key.str().size());
  } else {
    std::lock_guard<std::mutex> lock(mutex);
    assetId = getAssetForPath(source);
    OST_LOG_OBJ(Log::copyHandler(), 2, "assetid = %s", assetId);
    if (assetId.empty()) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Asset ID is empty, may not be error, may be timing");
      return {false, u""};
    }
    getPassword(assetId, key);
  }
  if (key.empty()) {
    if (keyNotFoundCallbackSet) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "key not found, going to callback");
      if (requestKeyFromHost(assetId)) {
        OST_LOG_OBJ(Log::copyHandler(), 1, "found key.");
        std::lock_guard<std::mutex> lock(mutex);
        getPassword(assetId, key);
      } else {
        OST_LOG_OBJ(Log::copyHandler(), 1, "no key found, can't encrypt for now");
      }
    }
    if (key.empty()) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "Password still empty after callback");
      return {false, u"no key for its asset yet"};
    }
  }

  // Unchanged content: a container of the same time is opened and its whole content compared
  // with the source as it is decrypted; no plaintext is written anywhere. sourceTime: the
  // source's time. The destination's status taken here serves the container's placing too.
  std::optional<ostp::FileStatus> destNow;
  bool destKnown = false;
  const auto unchangedContainer = [&](int64_t sourceTime) {
    destNow = ostp::status(dest);
    destKnown = true;
    if (!destNow || destNow->mtimeSec != sourceTime) return false;
    // Past this point the destination may be set aside: placing asks about it again.
    destKnown = false;
    ZeroingText held;
    {
      std::vector<std::string> list;
      {
        std::lock_guard<std::mutex> lock(mutex);
        list = getPasswordsForFile(dest);
      }
      if (list.size() == 2) held.assign(std::move(list[1]));
      for (std::string& x : list) cleanseString(x);
    }
    int r = 0;
    bool equal = false;
    if (!held.empty()) {
      const int fd = ::open(ostp::toNative(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      r = zip_content_equals_w(dest.c_str(), held.str().c_str(), fd, equal);
      ::close(fd);
    } else {
      r = zip_meta_probe_w(dest.c_str(), kMetaMemberName);
    }
    if (r == 0 && equal) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Modified time and cleartext match. Not overwriting: %ls", dest);
      return true;
    }
    OST_LOG_OBJ(Log::copyHandler(), 0, "Modified time matches, but was unable to decrypt to check cleartext: %ls ",
                dest);
    // A container that cannot be opened is set aside as the decrypting copy sets it aside;
    // the file is encrypted anew in its place. One that is no longer the entry the copy
    // decided over was put in place by another machine while it was read (its password then
    // opens nothing): it stays, and placing over it is refused below.
    if (r != 0 && r != kNoContentMember && ostp::fileOpenForWriting(dest) != ostp::WriteUse::InUse &&
        sameEntry(decidedOver, ostp::symlinkStatus(dest))) {
      quarantineDamaged(dest, r);
      decidedOver = ostp::symlinkStatus(dest);
    }
    return false;
  };

  // Just before the container takes a name that is not free: what lies there is still what
  // the copy decided over. The status unchangedContainer took a moment ago serves when there
  // is one (lookAgain: it is too old); it follows links, so a link is asked about as it is.
  const auto targetAsDecided = [&](bool lookAgain) {
    bool same = false;
    if (lookAgain || !destKnown || (decidedOver && decidedOver->isSymlink)) {
      const std::optional<ostp::FileStatus> there = ostp::symlinkStatus(dest);
      same = sameEntry(decidedOver, there);
      // What placing needs to know of the name (the status of a file that is no link).
      if (!(there && there->isSymlink)) {
        destNow = there;
        destKnown = true;
      }
    } else {
      same = sameEntry(decidedOver, destNow);
    }
    if (same) return true;
    OST_LOG_OBJ(Log::copyHandler(), 0, "Changed while its new version was encrypted, kept: %ls", dest);
    return false;
  };

  // Placing over a container: it takes the name only while the name still holds the entry
  // the copy decided over, looked at once that entry has left the name (another machine's
  // container put there a moment before stays). False when it did not.
  const auto stillDecided = [&](const std::u16string& there) { return sameEntry(decidedOver, ostp::symlinkStatus(there)); };
  const auto placedOver = [&](bool placed) {
    if (!placed) OST_LOG_OBJ(Log::copyHandler(), 0, "Changed while its new version was encrypted, kept: %ls", dest);
    return placed;
  };

  // What placing the container needs to know, as far as it is known.
  const auto placeKnown = [&](int fromMode) {
    PlaceKnown known;
    if (destKnown) known.targetMode = destNow && destNow->isRegular ? static_cast<int>(destNow->mode & 07777) : -1;
    if (passFileMode_) known.newMode = static_cast<int>(*passFileMode_);
    known.fromMode = fromMode;
    return known;
  };

  // A container made ahead serves when it holds what this copy would write now: the same
  // source file untouched since, the same asset and key, the same compression setting.
  if (preparer_) {
    Stopwatch waited(sleeper());
    std::unique_ptr<PreparedCopy> ready = early ? std::move(early->copy) : preparer_->take(source, destination);
    if (ready) {
      if (!early && !ready->container.empty()) cleanup.paths.push_back(ready->container);
      const std::optional<SourceIdentity> now = early ? early->now : SourceIdentity::ofEntry(source);
      const bool current = now && *now == ready->identity && ready->assetId == assetId &&
                           ready->key.str() == key.str() && ready->compress == getCompressionFlag();
      // A document its application holds open is read the way the inline copy reads it.
      if (current && (!isOfficeExtension(source) || canOpenForReadWrite(source))) {
        const int fromMode = ready->containerIdentity ? static_cast<int>(ready->containerIdentity->mode) : -1;
        // Most often no container is there yet: this one takes the name at once, never over
        // anything. A name that is taken is looked at (a container of the same content
        // stays) and placed over as before.
        PlaceKnown free = placeKnown(fromMode);
        free.targetMode = -1;
        const int unnamed = ready->unnamed.get();
        if (unnamed >= 0) {
          // Made in the destination's folder: one link gives it its name (with the time the
          // worker gave it, which linking keeps).
          if (!placeUnnamedIfFree(unnamed, dest, NameSync::BeforeStateWrite, free)) {
            if (unchangedContainer(now->mtimeSec)) return {true, kIgnoreText};
            if (!targetAsDecided(false)) return {false, kTargetChangedText};
            if (containerPlacing) containerPlacing(dest);
            if (!decidedOver) {
              placeUnnamed(unnamed, dest, NameSync::BeforeStateWrite, placeKnown(fromMode));
            } else if (!placedOver(placeUnnamedOver(unnamed, dest, NameSync::BeforeStateWrite, placeKnown(fromMode),
                                                    stillDecided))) {
              return {false, kTargetChangedText};
            }
          }
          if (ready->stampedSec) {
            std::lock_guard<std::mutex> lock(knownHashesMutex_);
            placedTime_.emplace(dest, *ready->stampedSec);
          }
        } else if (placeFinishedIfFree(ready->container, dest, NameSync::BeforeStateWrite, free)) {
          cleanup.done(ready->container);
        } else {
          if (unchangedContainer(now->mtimeSec)) return {true, kIgnoreText};
          if (!targetAsDecided(false)) return {false, kTargetChangedText};
          if (containerPlacing) containerPlacing(dest);
          std::optional<bool> moved = true;
          if (!decidedOver) moved = placeFinished(ready->container, dest, NameSync::BeforeStateWrite, placeKnown(fromMode));
          else moved = placeFinishedOver(ready->container, dest, NameSync::BeforeStateWrite, placeKnown(fromMode), stillDecided);
          if (!placedOver(moved.has_value())) return {false, kTargetChangedText};
          if (*moved) cleanup.done(ready->container);
        }
        // What the worker hashed on its way: the source it read and the container it wrote.
        // The source was found to be what the worker read just now (the test above).
        rememberHash(KnownHash{source, ready->identity, false, ready->sourceHash, true});
        if (ready->containerIdentity)
          rememberHash(KnownHash{dest, *ready->containerIdentity, true, ready->containerHash});
        OST_LOG_OBJ(Log::copyHandler(), 2, "TIMER compress/encrypted %ls in %ld [ms]", source, waited.elapsed());
        return {true, u"Encrypted " + fileNameOf(source) + u" successfully"};
      }
      OST_LOG_OBJ(Log::copyHandler(), 2, "container made ahead no longer current: %ls", source);
    }
  }

  // The copy makes its own container.
  const std::u16string tempf = genTempPath(destination);
  OST_LOG_OBJ(Log::copyHandler(), 2, "tempf = %ls", tempf);
  cleanup.paths.push_back(tempf);
  Stopwatch timer(sleeper());
  ZeroingText archPass;
  std::string wrapped;
  try {
    unsigned char wrapIv[kWrapIvLength];
    generateArchivePassword(archPass, wrapIv);
    OST_LOG_OBJ(Log::copyHandler(), 2, "archPass len = %d", static_cast<int>(archPass.size()));
    OST_LOG_OBJ(Log::copyHandler(), 2, "TIMER generated random key in %ld [ms]", timer.elapsed());
    wrapped = encryptArchivePassword(archPass.str(), key.str(), wrapIv);
  } catch (const std::exception& e) {
    // No random bytes or no cipher: no container is written, the pair tries again later.
    OST_LOG_OBJ(Log::copyHandler(), 0, "no archive password for %ls: %s", source, e.what());
    return {false, u""};
  }
  if (wrapped.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Unabled to encrypt archive password.");
    return {false, u""};
  }
  // The metadata member comes from memory, with the attributes a new metadata file would give it.
  const std::optional<uint32_t> metaAttributes = newMetaFileAttributes();
  if (!metaAttributes) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't save metadata file in %ls", privateTempFolder());
    return {false, u""};
  }

  // What the source is before it is read: a file that changes while the container is made
  // would leave a container of neither version, recorded as the newer one. The entry itself:
  // a link put under the name is no readable file.
  const std::optional<SourceIdentity> before = SourceIdentity::ofEntry(source);
  if (!before) return {false, u"it is no longer a readable file"};
  if (unchangedContainer(before->mtimeSec)) return {true, kIgnoreText};

  // An Office document its application holds open is read through a copy of its own.
  std::u16string from = source;
  if (!canOpenForReadWrite(source) && isOfficeExtension(source)) {
    const std::u16string officeTemp = genTempPath(source) + u"_msoffice_temp";
    cleanup.paths.push_back(officeTemp);
    std::error_code ec;
    fs::copy_file(native(source), native(officeTemp), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "Tried to copy locked Office file to temp and failed. Error code: %d, %ls",
                  ec.value(), source);
      return {false, u""};
    }
    from = officeTemp;
    OST_LOG_OBJ(Log::copyHandler(), 2, "Source is now a 'temp' copy: %ls", from);
  }

  timer.restart();
  // Written, brought to the disk and read back from it: the container takes its name only
  // when it gives back what was read and the source did not change meanwhile.
  CheckedContainer made = writeCheckedContainer(
      from, tempf, archPass.str().c_str(), kMetaMemberName, fileBytes(metaText(assetId, wrapped)), *metaAttributes,
      getCompressionFlag(), [&] {
        if (containerWritten) containerWritten(source, tempf);
      });
  OST_LOG_OBJ(Log::copyHandler(), 2, "TIMER compress/encrypted %ls in %ld [ms]", from, timer.elapsed());
  if (made.status != 0) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "zipenc_meta_text_w: %d, couldn't encrypt archive %ls", made.status, from);
    // A write that failed is the temp folder's, where the container is made: said with it.
    // Out of descriptors, no file could be opened at all: no folder is to blame.
    if (const std::string why = writeFailureText(made.status); !why.empty()) {
      if (isOpenFilesLimit(lastContainerError())) return {false, u"the container could not be made: " + ostp::fromNative(why)};
      return {false, u"the container could not be written in " + tempf.substr(0, tempf.rfind(u'/')) + u": " +
                         ostp::fromNative(why)};
    }
    return {false, u"the container could not be written (status " + ostp::fromNative(std::to_string(made.status)) + u")"};
  }
  const std::optional<SourceIdentity> after = SourceIdentity::ofEntry(source);
  if (!after || !(*after == *before)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "%ls changed while it was copied", source);
    return {false, u"it changed while it was copied"};
  }
  if (!made.mismatch.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Container of %ls failed its check: %ls", source, made.mismatch);
    return {false, made.mismatch};
  }
  // The container is on the disk: it takes its place as it is. The state file that will
  // record it waits for its folder entry. A name that was free takes it only if it still is;
  // one that was taken, only if it still holds what was there.
  const int fromMode = made.container ? static_cast<int>(made.container->mode) : -1;
  PlaceKnown free = placeKnown(fromMode);
  free.targetMode = -1;
  if (!decidedOver && placeFinishedIfFree(tempf, dest, NameSync::BeforeStateWrite, free)) {
    cleanup.done(tempf);
  } else {
    // The status taken before the container was written is old by now.
    if (!targetAsDecided(true)) return {false, kTargetChangedText};
    if (containerPlacing) containerPlacing(dest);
    std::optional<bool> moved = true;
    if (!decidedOver) moved = placeFinished(tempf, dest, NameSync::BeforeStateWrite, placeKnown(fromMode));
    else moved = placeFinishedOver(tempf, dest, NameSync::BeforeStateWrite, placeKnown(fromMode), stillDecided);
    if (!placedOver(moved.has_value())) return {false, kTargetChangedText};
    if (*moved) cleanup.done(tempf);
  }
  // The writer read the whole source (the source itself, not a copy of it): its hash goes
  // to the record, and the container's as it was read back.
  if (from == source && made.sourceSize == static_cast<uint64_t>(before->size))
    rememberHash(KnownHash{source, *before, false, made.sourceHash});
  if (made.container) rememberHash(KnownHash{dest, *made.container, true, made.containerHash});
  return {true, u"Encrypted " + fileNameOf(source) + u" successfully"};
}

std::optional<uint32_t> CryptoSyncCopyHandler::newMetaFileAttributes() {
  {
    std::lock_guard<std::mutex> lock(metaAttributesMutex_);
    if (metaAttributes_) return metaAttributes_;
  }
  const std::u16string metaf = privateTempFolder() + u"/" + kMetaMemberName;
  std::lock_guard<std::mutex> lock(metaAttributesMutex_);
  if (metaAttributes_) return metaAttributes_;
  // Written once: its attributes serve every member the handler makes.
  writeFile(metaf, "{}");
  ostp::AttributeData written;
  const bool ok = ostp::getAttributeData(metaf, &written);
  ::unlink(ostp::toNative(metaf).c_str());
  if (ok) metaAttributes_ = written.attributes;
  return metaAttributes_;
}

bool CryptoSyncCopyHandler::prepareEncrypt(const std::u16string& source, const std::u16string& destination,
                                           const std::u16string& target, int compress, int64_t maxSourceBytes,
                                           PreparedCopy& out) {
  if (endsWithNoCase(source, kSuffix)) return false;
  // The pair's lock test, made here for the copy: a file held open by its user is left to
  // its copy, which tests it again and reports it. The descriptor of the test reads the
  // source, and what it found is the source before it was read.
  struct ::stat st {};
  struct Source {
    int fd;
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  } opened{openForReadIfUnlocked(source, &st, false)};
  if (opened.fd < 0) return false;
  const std::optional<SourceIdentity> before = SourceIdentity::ofStatus(st);
  // A large file waits for its copy: the window's containers must not fill the disk.
  if (!before || before->size > maxSourceBytes) return false;
  out.lockTested = true;
  {
    // A key the host still has to give is asked for by the copy itself.
    std::lock_guard<std::mutex> lock(mutex);
    // Taken first: a change while the asset is looked up makes the answer stale.
    out.assetGeneration = assetGeneration_.load();
    out.assetId = getAssetForPath(source);
    if (out.assetId.empty()) return false;
    getPassword(out.assetId, out.key);
  }
  if (out.key.empty()) return false;
  ZeroingText archPass;
  unsigned char wrapIv[kWrapIvLength];
  generateArchivePassword(archPass, wrapIv);
  const std::string wrapped = encryptArchivePassword(archPass.str(), out.key.str(), wrapIv);
  if (wrapped.empty()) return false;
  // The metadata member is added from memory as the metadata file would add it.
  const std::optional<uint32_t> metaAttributes = newMetaFileAttributes();
  if (!metaAttributes) return false;
  // The container is made where it will live: without a name in the destination's folder
  // (the same file system as its name, which it takes with one link). A folder the pair has
  // not made yet: in the outside folder, from where it is linked into it the same way. The
  // worker's own folder serves where the file system makes no files without a name.
  const size_t slash = destination.rfind(u'/');
  if (slash != std::u16string::npos) {
    const std::u16string folder = destination.substr(0, slash);
    const bool knownMissing = !outsideFolder.empty() && missingFolders().has(folder);
    int fd = -1;
    int err = ENOENT;
    if (!knownMissing) {
      fd = openUnnamedIn(folder);
      err = errno;
    }
    if (fd < 0 && err == ENOENT && !outsideFolder.empty()) {
      if (!knownMissing) missingFolders().add(folder);
      fd = openUnnamedIn(outsideFolder);
    }
    out.unnamed = HeldFd(fd);
  }
  // The path the container is reached by on the way (its descriptor's, while it has no name).
  const std::u16string written =
      out.unnamed.get() >= 0 ? u"/proc/self/fd/" + ostp::fromNative(std::to_string(out.unnamed.get())) : target;
  // The scan's hash of the source serves while the source is still the file the scan read.
  const std::optional<std::string> scanned = scannedHash(*before);
  // The container is written, brought to the disk and read back from it in one go: it is
  // never offered unless it gives back what was read (the copy makes and checks its own).
  CheckedContainer made = writeCheckedContainer(
      source, target, archPass.str().c_str(), kMetaMemberName, fileBytes(metaText(out.assetId, wrapped)),
      *metaAttributes, compress,
      [&] {
        if (containerWritten) containerWritten(source, written);
      },
      opened.fd, out.unnamed.get(), scanned ? &*scanned : nullptr);
  if (made.status != 0) return false;
  if (!made.mismatch.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Container made ahead for %ls failed its check: %ls", source, made.mismatch);
    return false;
  }
  // No second status of the source here: whoever takes the container compares the source as
  // it is then with what it was before it was read, and any change since (while it was read
  // included) moves its change time; a source changed meanwhile gets a container of its own.
  // The container takes the source's time (whole seconds) while it has no name, as the pair
  // would set it once it has one: the pair need not set it again.
  if (out.unnamed.get() >= 0) {
    if (ostp::setModifiedTime(out.unnamed.get(), {static_cast<time_t>(before->mtimeSec), 0}) == 0) {
      out.stampedSec = before->mtimeSec;
      if (made.container) {
        made.container->mtimeSec = before->mtimeSec;
        made.container->mtimeNsec = 0;
      }
    }
  }
  out.identity = *before;
  out.compress = compress;
  // The hashes the copy's record needs, taken on the way so that the copy reads neither file
  // again: the source's as the writer read it, the container's as it was read back.
  if (made.sourceSize == static_cast<uint64_t>(before->size)) out.sourceHash = std::move(made.sourceHash);
  out.containerHash = std::move(made.containerHash);
  out.containerIdentity = made.container;
  return true;
}

}  // namespace Ostrel
