// The decrypting copy: a container of the outside folder back to its plain file inside, and
// what becomes of outside files that are no containers or cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "copy/containers.h"
#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/writeprobe.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

constexpr char16_t kSuffix[] = u".ostrel";
constexpr char16_t kDoubleSuffix[] = u".ostrel.ostrel";
constexpr char16_t kConflictSuffix[] = u".ostrel_conflict";
constexpr char16_t kIgnoreText[] = u"!IGNORE!";
constexpr char16_t kReplacedWhileReadText[] = u"it was replaced while it was read";
constexpr int kConflictNameTries = 1000;

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

std::u16string fileNameOf(const std::u16string& path) { return PathInfo::unprobed(path).fileNameOf(); }

std::u16string joinName(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

std::u16string parentOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return u".";
  return slash == 0 ? std::u16string(u"/") : path.substr(0, slash);
}

std::u16string decimal(int64_t v) { return ostp::fromNative(std::to_string(v)); }

// {first asset id} or {first asset id, archive password}: takes the asset id and (only from
// a list of exactly two) the password, and wipes the list.
void takeFromList(std::vector<std::string>& list, std::string& assetId, ZeroingText& pass) {
  if (!list.empty()) assetId = list[0];
  if (list.size() == 2) pass.assign(std::move(list[1]));
  for (std::string& s : list) cleanseString(s);
}

}  // namespace

void CryptoSyncCopyHandler::notify(const std::u16string& type, const std::u16string& message,
                                   const std::u16string& more) {
  observeNotification(type, message, more);
  Notifier n;
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    n = notifier_;
  }
  if (n) n(type, message, more);
}

bool CryptoSyncCopyHandler::noKeyOverLimit(const std::u16string& container) {
  const int32_t now = static_cast<int32_t>(utcSeconds());
  const auto it = decryptFailureTimes.find(container);
  if (it == decryptFailureTimes.end()) {
    decryptFailureTimes[container] = now;
    return false;
  }
  if (static_cast<int64_t>(now) - it->second > kNoKeyRetrySeconds) {
    decryptFailureTimes.erase(it);
    return true;
  }
  return false;
}

std::pair<bool, std::u16string> CryptoSyncCopyHandler::copyDecrypt(const std::u16string& source,
                                                                   const std::u16string& destination) {
  OST_LOG_OBJ(Log::copyHandler(), 1, "src = %ls", source);

  std::u16string dest = handleName(destination);
  if (endsWithNoCase(source, kDoubleSuffix)) {
    dest += kSuffix;
    OST_LOG_OBJ(Log::copyHandler(), 0, "Handling double extension: %ls", dest);
  }
  OST_LOG_OBJ(Log::copyHandler(), 1, "dest: %ls", dest);

  if (!ostp::exists(source)) return {false, u""};
  if (!hasExtension(source) && !ostp::isDirectory(source)) {
    // A plain file put into the outside folder: it belongs inside, from where it is encrypted.
    moveInside(source, u"");
    return {false, u""};
  }
  if (exceedsPathLimit(dest)) {
    recordQuarantine(source, kQuarPathIssue, kQuarPathIssueMessage, u"");
    return {true, u"Quarantine, path too long: " + fileNameOf(dest)};
  }
  std::u16string locked;
  if (ostp::exists(dest) && !canOpenForReadWrite(dest, &locked)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Destination file locked. %ls (%ls)", dest, locked);
    return {false, locked};
  }

  // The metadata and the content are read by name, one after the other, and another machine
  // may put a new container in place between the two: the password of the one read first
  // does not open the other. A container that is no longer the one first looked at is no
  // damaged one: it is read again in a later pass.
  const std::optional<ostp::FileStatus> sourceBefore = ostp::symlinkStatus(source);
  const auto replacedSince = [&] {
    if (sameEntry(sourceBefore, ostp::symlinkStatus(source))) return false;
    OST_LOG_OBJ(Log::copyHandler(), 1, "Replaced while it was read: %ls", source);
    return true;
  };

  std::string assetId;
  ZeroingText pass;
  {
    std::vector<std::string> list;
    {
      std::lock_guard<std::mutex> lock(mutex);
      list = getPasswordsForFile(source);
    }
    takeFromList(list, assetId, pass);
  }
  if (assetId.empty() && pass.empty()) {
    // A container whose metadata cannot be read at all (cut short, or no ZIP) never will be:
    // it is set aside like any damaged container, unless someone is still writing it.
    const int probe = zip_meta_probe_w(source.c_str(), kMetaMemberName);
    if (probe == kNoContainerFile) return {false, u""};
    if (probe != 0 && ostp::fileOpenForWriting(source) != ostp::WriteUse::InUse) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "No metadata in %ls (%d)", source, probe);
      return {false, quarantineDamaged(source, probe)};
    }
    return {false, u"No password found, and asset is blank."};
  }

  if (pass.empty() && keyNotFoundCallbackSet) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "key not found, going to callback");
    // The host's callback runs without the handler's lock: a host that hands its key over
    // through the key export from inside the callback would otherwise wait for itself.
    if (requestKeyFromHost(assetId)) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Got key from callback for %s", assetId);
      std::vector<std::string> list;
      {
        std::lock_guard<std::mutex> lock(mutex);
        list = getPasswordsForFile(source);
      }
      std::string again;
      takeFromList(list, again, pass);
    } else {
      OST_LOG_OBJ(Log::copyHandler(), 1, "no key found, can't decrypt at the moment");
    }
  }
  if (pass.empty()) {
    if (noKeyOverLimit(source)) {
      OST_LOG_OBJ(Log::copyHandler(), 1,
                  "Decryption failures have exceeded retry threshold for [%ls] Marking as 'resolved'.", source);
      std::u16string asset;
      utf8ToWide(assetId, asset);
      JsonBuilder more;
      more.jsonEntry(u"assetinfo") = asset;
      recordQuarantine(source, kQuarNoKey, kQuarNoKeyMessage, more.mapToJSON());
      return {true, u"Quarantine for " + fileNameOf(source)};
    }
    OST_LOG_OBJ(Log::copyHandler(), 0, "Password still empty after callback");
    return {false, u""};
  }
  // The key is there now: a later miss starts its wait afresh.
  decryptFailureTimes.erase(source);

  // The content goes straight into a file without a name beside its destination: plaintext
  // never lies in the temp folder, and a kill leaves none anywhere.
  const std::optional<ostp::FileStatus> destBefore = targetDecidedOver(destination, dest);
  // The container's record is the container as it was read: one another machine puts under
  // the name before the pair records this one (a conflict copy's container exchanged for the
  // other version, a new save) is then seen by the next pass and brought in too.
  const std::optional<SourceIdentity> read = SourceIdentity::ofEntry(source);
  std::string readHash;
  try {
    if (read) readHash = computeFileHash(source, static_cast<uint64_t>(read->size));
  } catch (const std::system_error&) {
    // Gone or unreadable: the decryption below says so, and the record is made as before.
  }
  const auto rememberRead = [&] {
    if (read) rememberHash(KnownHash{source, *read, false, readHash});
  };
  StagedFile staged(dest);
  ContentSum sum;
  int64_t modified = 0;
  const int r = zip_content_to_fd_w(source.c_str(), pass.str().c_str(), staged.fd(), sum, &modified);
  if (r == kNoContentMember) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "%ls: %ls", std::u16string(kQuarArchiveIssueMessage), source);
    OST_LOG_OBJ(Log::copyHandler(), 0, "Attempted to decrypt with asset %s", assetId);
    recordQuarantine(source, kQuarArchiveIssue, kQuarArchiveIssueMessage, u"");
    return {true, kQuarArchiveIssueMessage};
  }
  // Gone since it was listed, or a link under its name now (never read as what it points
  // to): nothing is written, the next pass finds what is there.
  if (r == kNoContainerFile) return {false, u""};
  if (r != 0) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "Couldn't decrypt archive %ls (%d)", source, r);
    // One still being written is read again later.
    if (ostp::fileOpenForWriting(source) == ostp::WriteUse::InUse) return {false, u"it is still being written"};
    if (replacedSince()) return {false, kReplacedWhileReadText};
    // A container whose content reads whole when nothing is written is no damaged one: the
    // writing here failed (a full disk, a file too large for this file system). It stays
    // outside and is tried again; setting it aside would take a sound container away.
    if (ContentSum check; zip_content_sum_w(source.c_str(), pass.str().c_str(), check) == 0) {
      const std::string why = writeFailureText(r);
      std::u16string reason = u"it could not be written to " + dest;
      reason += why.empty() ? u" (status " + decimal(r) + u")" : u": " + ostp::fromNative(why);
      OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't write %ls (%d)", dest, r);
      return {false, reason};
    }
    return {false, quarantineDamaged(source, r)};
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "destActual = %ls", dest);

  // Unchanged content: the whole content is compared, not a leading part of it.
  if (ostp::exists(dest) && ostp::lastWriteSeconds(dest) == ostp::lastWriteSeconds(source) && staged.sameAs(dest)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "Modified time and cleartext match. Not overwriting: %ls", dest);
    rememberRead();
    return {true, kIgnoreText};
  }

  // A file saved at the destination while the content was decrypted, or while it went to the
  // disk, is the user's newer work: it is not replaced, and the next pass sees both versions.
  const auto asDecided = [&](const std::u16string& there) { return sameEntry(destBefore, ostp::symlinkStatus(there)); };
  const auto ready = [&] {
    if (decryptedReady) decryptedReady(dest);
  };
  if (!staged.publishOver(modified, NameSync::BeforeStateWrite, !destBefore, asDecided, ready)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Changed while its new version was decrypted, kept: %ls", dest);
    return {false, kTargetChangedText};
  }
  ifQuarantinedClear(source);
  rememberRead();
  return {true, u"Decrypted " + fileNameOf(dest) + u" successfully"};
}

std::u16string CryptoSyncCopyHandler::quarantineDamaged(const std::u16string& container, int status) {
  const std::u16string kept = quarName(fileNameOf(container));
  moveInside(container, kept);
  const std::u16string reason = u"the container cannot be read (damaged or cut short, status " + decimal(status) +
                                u"); it is kept inside as " + kept;
  JsonBuilder more;
  more.jsonEntry(u"kept_as") = kept;
  more.jsonEntry(u"status") = decimal(status);
  recordQuarantine(container, kQuarDamaged, reason, more.mapToJSON());
  return reason;
}

int CryptoSyncCopyHandler::compareContent(const std::u16string& container, const std::u16string& plain) {
  if (!isOutsideFolder(container) || !hasExtension(container) || !isInsideFolder(plain)) return -1;
  ZeroingText pass;
  {
    std::vector<std::string> list;
    {
      std::lock_guard<std::mutex> lock(mutex);
      list = getPasswordsForFile(container);
    }
    std::string assetId;
    takeFromList(list, assetId, pass);
  }
  if (pass.empty()) return -1;
  const int fd = ::open(ostp::toNative(plain).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  bool equal = false;
  const int r = zip_content_equals_w(container.c_str(), pass.str().c_str(), fd, equal);
  ::close(fd);
  // A container that cannot be read is left to the trial copy, which reacts to it.
  if (r != 0) return -1;
  return equal ? 1 : 0;
}

void CryptoSyncCopyHandler::moveInside(const std::u16string& file, const std::u16string& newName) {
  OST_LOG_OBJ(Log::copyHandler(), 1, "path: %ls", file);
  const std::u16string abs = PathInfo::slashForm(ostp::absolute(file));
  if (!isOutsideFolder(abs) || isInsideFolder(abs)) {
    // Re-rooting would name the file itself: copying it over itself and removing it loses it.
    OST_LOG_OBJ(Log::copyHandler(), 0, "not in the outside folder, left where it is: %ls", abs);
    return;
  }
  std::u16string pardir = parentOf(abs);
  trimFolderPath(pardir);
  OST_LOG_OBJ(Log::copyHandler(), 2, "pardir = %ls", pardir);
  const std::u16string parentInside = pathReplacePrefix(pardir, outsideFolder, insideFolder);
  OST_LOG_OBJ(Log::copyHandler(), 2, "Parent, inside: %ls", parentInside);
  const std::u16string name = newName.empty() ? fileNameOf(abs) : newName;

  // Anyone who can write to the outside folder could otherwise replace an inside file: a
  // taken name gets a conflict name and the user hears of it.
  std::u16string placed = joinName(parentInside, name);
  if (!placeCopyNew(abs, placed)) {
    placed.clear();
    int64_t stamp = utcSeconds();
    for (int tries = 0; tries < kConflictNameTries && placed.empty(); ++tries, ++stamp) {
      const std::u16string candidate = joinName(parentInside, name + u"." + decimal(stamp) + kConflictSuffix);
      if (placeCopyNew(abs, candidate)) placed = candidate;
    }
    if (!placed.empty()) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "%ls is taken inside, kept as %ls", name, placed);
      notify(u"SYNC",
             u"A file put into the outside folder was kept as " + fileNameOf(placed) + u": " + name +
                 u" is already inside",
             jsonObject({{u"fullpath", placed}}));
    }
  }
  if (placed.empty() || !ostp::exists(placed)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Moved failed: %ls", joinName(parentInside, name));
    return;
  }
  fs::remove(native(abs));
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  movedInside_.insert(abs);
}

}  // namespace Ostrel
