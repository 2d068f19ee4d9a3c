// One copy to the other side through the copy handler: lock tests, the notifications that
// tell the host what happened, and retries after file-system errors.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "foundation/textutil.h"
#include "state/synclinks.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

constexpr char16_t kIgnoreText[] = u"!IGNORE!";
// A source path this long is not retried: the other side cannot take it.
constexpr size_t kTooLongPath = kPlatformPathLimit;
constexpr int32_t kRetryPauseSeconds = 4;

std::u16string fullpathJson(const std::u16string& source, const std::u16string& reason = {}) {
  JsonMap more;
  more.jsonEntry(u"fullpath") = source;
  if (!reason.empty()) more.jsonEntry(u"reason") = reason;
  return more.mapToJSON();
}

// A regular file's status as its identity gives it.
ostp::FileStatus statusOf(const SourceIdentity& id) {
  ostp::FileStatus st;
  st.isRegular = true;
  st.size = static_cast<uint64_t>(id.size);
  st.mtimeSec = id.mtimeSec;
  st.mtimeNsec = static_cast<uint32_t>(id.mtimeNsec);
  st.mode = S_IFREG | id.mode;
  st.inode = static_cast<uint64_t>(id.inode);
  st.device = static_cast<uint64_t>(id.device);
  return st;
}

}  // namespace

namespace {

// Whether the folder a file lands in takes a new file of an ordinary name. Asked after a copy
// failed with an error that a refused name gives (EINVAL from FAT for a character it does not
// take, EPERM from some FUSE file systems, EILSEQ): then it was the name that was refused, not
// the folder.
bool folderTakesFiles(const std::u16string& landing) {
  try {
    const size_t slash = landing.rfind(u'/');
    if (slash == std::u16string::npos) return false;
    std::string probe = ostp::toNative(landing.substr(0, slash)) + "/.ostrel-name-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool SyncPair::doCopy(std::u16string srcFile, std::u16string destFile, int retries) {
  return doCopy(std::move(srcFile), std::move(destFile), retries, nullptr);
}

bool SyncPair::doCopy(std::u16string srcFile, std::u16string destFile, int retries, const CopyKnown* known) {
  OST_LOG_OBJ(Log::syncPair(), 3, "srcFile = %ls", srcFile);
  OST_LOG_OBJ(Log::syncPair(), 3, "destFile = %ls", destFile);
  targetKeptByCopy = false;
  const std::u16string source = PathInfo::slashForm(ostp::absolute(srcFile));
  const std::u16string destination = PathInfo::slashForm(ostp::absolute(destFile));

  // A file the resolution found (its first attempt) may be a copy the handler made ahead:
  // its test of the source looks at the source once, and that look serves here too.
  const bool office = isOfficeExtension(source);
  std::optional<bool> testedAhead;
  std::optional<SourceIdentity> seen;
  if (known != nullptr && known->destinationNoFolder && !office)
    testedAhead = syncCopyHandler->sourceTestedAhead(source, destination, seen);
  const std::optional<ostp::FileStatus> sourceStatus = seen ? statusOf(*seen) : ostp::status(source);
  if (!sourceStatus) {
    OST_LOG_OBJ(Log::syncPair(), 0, "File not found: %ls", source);
    return false;
  }
  const std::u16string name = plainNameOf(source);
  const bool sourceIsFolder = sourceStatus->isDirectory;
  // A file lands under the name it carries on the other side; a folder keeps its name (so
  // does a folder standing at the destination). One status query of each name answers.
  // A file's caller may know both already (for its first attempt).
  const bool knownFile = known != nullptr && !sourceIsFolder && known->destinationNoFolder;
  const std::optional<ostp::FileStatus> destinationStatus =
      knownFile ? std::optional<ostp::FileStatus>() : ostp::status(destination);
  const bool destinationIsFolder = destinationStatus && destinationStatus->isDirectory;
  const bool landingKnown = knownFile && !known->landingName.empty() && known->landingOf == destination;
  const std::u16string landing =
      sourceIsFolder || destinationIsFolder ? destination
      : landingKnown ? PathInfo::slashForm(known->landingName)
          : PathInfo::slashForm(syncCopyHandler->handleFileName(destination));
  // What the caller saw under the landing name when it decided, for every attempt.
  const std::optional<ostp::FileStatus>* landingSeen =
      known != nullptr && !known->landingName.empty() && known->landingOf == destination &&
              landing == PathInfo::slashForm(known->landingName)
          ? &known->landingSeen
          : nullptr;
  const std::optional<ostp::FileStatus> landingStatus = knownFile                 ? known->landing
                                                        : landing == destination ? destinationStatus
                                                                                 : ostp::status(landing);
  // A landing name past the system's limits is no folder (and cannot be asked about): the
  // copy handler says why the copy cannot be made.
  if (!exceedsPathLimit(landing) && landingStatus && landingStatus->isDirectory) {
    if (sourceIsFolder) {
      ++successfulEvents;
      return true;
    }
    // A file cannot reach a side where a folder holds its name: that is a failed copy the
    // user must hear of, not a success that leaves the file behind.
    OST_LOG_OBJ(Log::syncPair(), 0, "A folder is in the way of %ls", source);
    addNotification(u"ERROR", u"Could not copy " + name + u" (a folder of that name is in the way)",
                    fullpathJson(source));
    return false;
  }
  if (sourceIsFolder) {
    try {
      if (syncCopyHandler->copyDir(source, destination)) ++successfulEvents;
      return true;
    } catch (const std::system_error& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    } catch (const boost::system::system_error& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    }
    return false;
  }

  // Office documents stay open while they are edited; the handler reads them through a
  // copy of its own. A copy made ahead was tested when its source was read, and the source
  // has not changed since.
  std::u16string unopened;
  if (!office && !(testedAhead ? *testedAhead : syncCopyHandler->sourceTestedAhead(source, destination)) &&
      isNonFolderLocked(source, &unopened)) {
    // A lock passes, and a later pass copies the file; a failure of the open itself (no
    // descriptor left) is said, or the file would be left out of this pass unnoticed.
    if (!unopened.empty()) {
      reportUnopenable(source, unopened);
      return false;
    }
    OST_LOG_OBJ(Log::syncPair(), 0, "File locked: %ls", source);
    return false;
  }
  const std::u16string& target = landing;
  if (landingStatus) {
    setFileNormal(target);
    if (!landingStatus->isDirectory && isNonFolderLocked(target)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Destination file locked, open by user? %ls", target);
      // One this process may not read is no passing lock: the version waiting for it is
      // said, not left behind unnoticed.
      reportIfUnreadable(target);
      return false;
    }
  }
  setFileNormal(source);

  std::optional<std::string> fsError;
  int fsErrno = 0;
  try {
    // No folder stands at the destination (asked above): the handler is told where it lands.
    const std::pair<bool, std::u16string> result =
        syncCopyHandler->copyFileKnown(source, destination, landing, landingSeen);
    if (!result.first) {
      OST_LOG_OBJ(Log::syncPair(), 0, "copyHandler copy failed for %ls", source);
      targetKeptByCopy = result.second == kTargetChangedText;
      // The handler's reason, when it gives one, goes with the report as "reason" beside
      // "fullpath", where the host finds it.
      addNotification(u"ERROR", u"Could not copy " + name, fullpathJson(source, result.second));
      return false;
    }
    if (result.second.empty()) {
      addNotification(u"SYNC", u"Copied " + name + u" successfully.", fullpathJson(source));
    } else if (result.second != kIgnoreText) {
      addNotification(u"SYNC", result.second, fullpathJson(source));
    }
    ++successfulEvents;
    return true;
  } catch (const std::system_error& e) {
    fsError = e.what();
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
      fsErrno = e.code().value();
  } catch (const boost::system::system_error& e) {
    fsError = e.what();
    if (e.code().category() == boost::system::generic_category() ||
        e.code().category() == boost::system::system_category())
      fsErrno = e.code().value();
  }

  OST_LOG_OBJ(Log::syncPair(), 0, "%s", *fsError);
  if (source.size() >= kTooLongPath) {
    // The other side will never take this path: reported as a failure and not retried.
    addNotification(u"ERROR", u"Path too long: " + source, u"");
    return false;
  }
  // EPERM where a file already holds the name is no refused name: the file there may not be
  // replaced (made immutable, or another user's in a folder of fixed owners). Said as such at
  // once: waiting a few seconds does not change it, and the next pass tries again.
  const bool nameHeld = fsErrno == EPERM && ostp::symlinkStatus(landing).has_value();
  if (nameHeld) {
    std::u16string reason;
    utf8ToWide(*fsError, reason);
    addNotification(u"ERROR", u"Could not copy " + name + u" (the file there may not be replaced)",
                    fullpathJson(source, reason));
    return false;
  }
  if ((fsErrno == EINVAL || fsErrno == EILSEQ || fsErrno == EPERM) && folderTakesFiles(landing)) {
    // A name the file system there refuses (a character FAT does not take, bytes it cannot
    // store) in a folder that takes other names: no later attempt can succeed, and the user
    // must rename the file.
    std::u16string reason;
    utf8ToWide(*fsError, reason);
    addNotification(u"ERROR", u"Could not copy " + name + u" (the file system there refused the name)",
                    fullpathJson(source, reason));
    return false;
  }
  if (--retries >= 1) {
    sleep(kRetryPauseSeconds);
    // The next attempt looks at both names afresh, and still replaces only what the caller
    // decided over.
    if (landingSeen != nullptr) {
      CopyKnown decided;
      decided.landingOf = known->landingOf;
      decided.landingName = known->landingName;
      decided.landingSeen = known->landingSeen;
      return doCopy(std::move(srcFile), std::move(destFile), retries, &decided);
    }
    return doCopy(std::move(srcFile), std::move(destFile), retries);
  }
  OST_LOG_OBJ(Log::syncPair(), 0, "Out of retries");
  std::u16string reason;
  utf8ToWide(*fsError, reason);
  addNotification(u"ERROR", u"Could not copy " + name + u" (out of retries)", fullpathJson(source, reason));
  return false;
}

}  // namespace Ostrel
