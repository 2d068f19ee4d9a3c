#include "copy/cryptosynccopyhandler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/durability.h"
#include "foundation/log.h"
#include "copy/placefile.h"
#include "foundation/md5.h"
#include "foundation/pathinfo.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"
#include "ostplatform/writeprobe.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int kDecryptPressureLimitMs = 500;
constexpr unsigned kMaxPrepareThreads = 24;
constexpr long kDecryptPressurePauseMs = 5;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr char16_t kNoStatusText[] = u"!IGNORE!";
constexpr char kPrivatePrefix[] = "ostrel-";
constexpr char kHiddenPrivatePrefix[] = ".ostrel-new-";
// A folder still under its hidden name this long after its last change was never finished.
constexpr time_t kAbandonedHiddenSeconds = 3600;

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

// A folder we made for ourselves: a real folder (not a link), ours, closed to everyone else.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

void PressureTrigger::init(int limitMs, bool fireBelow, int64_t nowMs) {
  limit = limitMs;
  below = fireBelow;
  start = nowMs;
}

bool PressureTrigger::fired(int64_t nowMs) {
  const int64_t elapsed = nowMs - start;
  start = nowMs;
  return below ? elapsed < limit : elapsed > limit;
}

CryptoSyncCopyHandler::CryptoSyncCopyHandler() : sleeper_(defaultSleeper()) {
  keyNotFoundCallbackSet = false;
  compressionFlag = 0;
  lastQuarantineUpdate = static_cast<int64_t>(std::time(nullptr));
  fneEnabled = false;
  softDelete = true;
  decryptPressure.init(kDecryptPressureLimitMs, true, sleeper_->steadyMs());
  // The workers spend most of their time waiting for their containers' fsyncs, and the disk
  // finishes more of those at once the more are asked for: six per processor, at least 4 and
  // at most 24 (measured on 8 processors, the run held to two of them: 48 made a first sync of
  // 10,000 small files about 18% faster than 12, and 12 had been 12-34% faster than 4; 24 was
  // as fast as 48 within the noise, and each worker keeps its own work areas: the peak memory
  // of a first sync of 100,000 files was 110 MB with 48, 103 MB with 24).
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  int threads = static_cast<int>(std::clamp(6 * processors, 4u, kMaxPrepareThreads));
  if (const char* setting = std::getenv("OST_PREPARE_THREADS"); setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end != nullptr && *end == '\0' && n >= 0 && n <= 64) threads = static_cast<int>(n);
  }
  setPrepareThreads(threads);
}

CryptoSyncCopyHandler::~CryptoSyncCopyHandler() {
  // The workers use the keys and the temp folder: they go first.
  preparer_.reset();
  wipeKeys();
  removePrivateTemp();
}

void CryptoSyncCopyHandler::setSleeper(std::shared_ptr<Sleeper> s) {
  sleeper_ = s ? std::move(s) : defaultSleeper();
  // The trigger measures from its previous test, which must be a reading of the same clock.
  decryptPressure.start = sleeper_->steadyMs();
}

std::pair<bool, std::u16string> CryptoSyncCopyHandler::copyFile(const std::u16string& source,
                                                                const std::u16string& destination) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "copy [%ls] to [%ls]", source, destination);
  forgetKnownHashes();
  // A destination past the system's limits can be neither looked at nor made.
  if (exceedsPathLimit(destination)) {
    recordQuarantine(source, kQuarPathIssue, kQuarPathIssueMessage, u"");
    return {true, u"Quarantine, path too long: " + PathInfo::unprobed(destination).fileNameOf()};
  }
  // The destination's outside name, found here once for the encrypting copy as well.
  struct NameScope {
    std::optional<std::pair<std::u16string, std::u16string>>& slot;
    ~NameScope() { slot.reset(); }
  } nameScope{copyName_};
  // A copy made ahead that was taken for this copy and not used goes with it.
  struct TakenScope {
    CryptoSyncCopyHandler& self;
    ~TakenScope() { self.dropTaken(); }
  } takenScope{*this};
  // A name that cannot be mapped yet waits for its key: a container is only ever written
  // under a container name (never under the plain name, which the other side would take
  // for a plain file), and a name nobody can decrypt brings nothing to the plain side.
  if (isInsideFolder(source)) {
    if (isOutsideFolder(destination)) {
      const bool known = knownDestination_ && knownDestination_->first == destination;
      copyName_.emplace(destination, known ? knownDestination_->second : handleName(destination));
      if (!hasExtension(copyName_->second)) {
        OST_LOG_OBJ(Log::copyHandler(), 0, "No encrypted name for %ls yet, the copy waits", source);
        return {false, u""};
      }
    }
  } else if (isEncryptedName(source)) {
    std::u16string plain;
    if (!decryptFilename(source, plain)) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "The name of %ls cannot be decrypted, the copy waits", source);
      return {false, u""};
    }
  }
  // The destination's folder is made once for the copies of a list; a copy that does not
  // succeed forgets it, so that a folder removed meanwhile is made again.
  const fs::path parent = native(destination).parent_path();
  struct FolderScope {
    std::optional<std::set<std::string>>& made;
    const std::string& folder;
    bool copied = false;
    ~FolderScope() {
      if (!copied && made) made->erase(folder);
    }
  } folderScope{passFolders_, parent.native()};
  if (!parent.empty() && !(passFolders_ && passFolders_->count(parent.native()) != 0)) {
    makeFolders(parent.native());
    if (passFolders_) passFolders_->insert(parent.native());
  }

  std::string status = "{ST}";
  std::pair<bool, std::u16string> result;
  if (isInsideFolder(source)) {
    status += "\tencrypt";
    result = copyEncrypt(source, destination);
  } else {
    status += "\tdecrypt";
    result = copyDecrypt(source, destination);
    if (decryptPressure.fired(sleeper_->steadyMs())) {
      OST_LOG_OBJ(Log::copyHandler(), 2, "Decrypt pressure trigger fired");
      sleepWithCheck(1, kDecryptPressurePauseMs);
    }
  }
  if (result.first && !result.second.empty() && result.second != kNoStatusText) {
    OST_LOG_PLAIN(Log::copyHandler(), 1, "%s\t%ls", status, source);
  }
  folderScope.copied = result.first;
  return result;
}

std::pair<bool, std::u16string> CryptoSyncCopyHandler::copyFileKnown(const std::u16string& source,
                                                                    const std::u16string& destination,
                                                                    const std::u16string& landing,
                                                                    const std::optional<ostp::FileStatus>* landingSeen) {
  struct Reset {
    std::optional<std::pair<std::u16string, std::u16string>>& slot;
    std::atomic<std::thread::id>& thread;
    const std::optional<ostp::FileStatus>*& seen;
    ~Reset() {
      thread.store(std::thread::id());
      slot.reset();
      seen = nullptr;
    }
  } reset{knownDestination_, knownThread_, landingSeen_};
  knownDestination_.emplace(destination, landing);
  knownThread_.store(std::this_thread::get_id());
  landingSeen_ = landingSeen;
  return copyFile(source, destination);
}

std::optional<ostp::FileStatus> CryptoSyncCopyHandler::targetDecidedOver(const std::u16string& destination,
                                                                         const std::u16string& target) {
  if (landingSeen_ != nullptr && knownDestination_ && knownDestination_->first == destination &&
      knownDestination_->second == target)
    return *landingSeen_;
  return ostp::symlinkStatus(target);
}

bool CryptoSyncCopyHandler::sameEntry(const std::optional<ostp::FileStatus>& a,
                                      const std::optional<ostp::FileStatus>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->mtimeSec == b->mtimeSec && a->mtimeNsec == b->mtimeNsec && a->size == b->size &&
                a->inode == b->inode && a->device == b->device && a->isSymlink == b->isSymlink);
}

void CryptoSyncCopyHandler::setPrepareThreads(int threads, int64_t maxSourceBytes) {
  preparer_.reset();
  if (threads < 2) return;
  // The worker keeps to the size limit itself, from the status its lock test takes.
  preparer_ = std::make_unique<CopyPreparer>(
      threads, [this, maxSourceBytes](const std::u16string& source, const std::u16string& destination,
                                      const std::u16string& target, const std::u16string& /*scratch*/, int compress,
                                      PreparedCopy& out) {
        return prepareEncrypt(source, destination, target, compress, maxSourceBytes, out);
      },
      -1);
}

std::optional<KnownHash> CryptoSyncCopyHandler::takeKnownHash(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  for (auto it = knownHashes_.begin(); it != knownHashes_.end(); ++it) {
    if (it->path != path) continue;
    KnownHash known = std::move(*it);
    knownHashes_.erase(it);
    return known;
  }
  return std::nullopt;
}

void CryptoSyncCopyHandler::knownHashesExchanged(const std::u16string& a, const std::u16string& b) {
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  for (KnownHash& known : knownHashes_) {
    if (known.path == a) known.path = b;
    else if (known.path == b) known.path = a;
  }
}

void CryptoSyncCopyHandler::rememberHash(KnownHash known) {
  if (known.hash.empty()) return;
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  knownHashes_.push_back(std::move(known));
}

void CryptoSyncCopyHandler::forgetKnownHashes() {
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  knownHashes_.clear();
  placedTime_.reset();
}

bool CryptoSyncCopyHandler::movedSourceAway(const std::u16string& source) {
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  return movedInside_.erase(PathInfo::slashForm(ostp::absolute(source))) != 0;
}

std::optional<int64_t> CryptoSyncCopyHandler::placedTime(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(knownHashesMutex_);
  if (!placedTime_ || placedTime_->first != path) return std::nullopt;
  return placedTime_->second;
}

void CryptoSyncCopyHandler::copiesAhead(std::vector<std::pair<std::u16string, std::u16string>> copies) {
  // One reading of the umask serves the containers this list places, and one look the
  // copies of each folder.
  passFileMode_ = newFileMode();
  passFolders_.emplace();
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    passMarkers_.emplace();
    assetsChanged();
  }
  if (!preparer_) return;
  std::vector<std::pair<std::u16string, std::u16string>> encrypting = std::move(copies);
  std::erase_if(encrypting, [this](const std::pair<std::u16string, std::u16string>& copy) {
    return !isInsideFolder(copy.first) || !isOutsideFolder(copy.second);
  });
  // A single copy gains nothing from being made on another thread.
  if (encrypting.size() < 2) return;
  std::u16string temp;
  try {
    temp = privateTempFolder();
  } catch (const std::exception& e) {
    // Every copy makes its own container and reports what keeps it from it.
    OST_LOG_OBJ(Log::copyHandler(), 1, "no containers made ahead: %s", e.what());
    return;
  }
  try {
    preparer_->plan(std::move(encrypting), temp, getCompressionFlag());
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "no containers made ahead: %s", e.what());
  }
}

bool CryptoSyncCopyHandler::sourceTestedAhead(const std::u16string& source, const std::u16string& destination) {
  std::optional<SourceIdentity> seen;
  return sourceTestedAhead(source, destination, seen);
}

bool CryptoSyncCopyHandler::sourceTestedAhead(const std::u16string& source, const std::u16string& destination,
                                              std::optional<SourceIdentity>& seen) {
  seen.reset();
  dropTaken();
  if (!preparer_ || !isInsideFolder(source) || !isOutsideFolder(destination)) return false;
  std::unique_ptr<PreparedCopy> ready = preparer_->take(source, destination);
  if (!ready) return false;
  // The entry itself: a link put under the name is no source the container stands for.
  std::optional<SourceIdentity> now = SourceIdentity::ofEntry(source);
  const bool tested = ready->lockTested && now && *now == ready->identity;
  seen = now;
  taken_.emplace(TakenCopy{source, destination, std::move(ready), std::move(now)});
  return tested;
}

std::optional<CryptoSyncCopyHandler::TakenCopy> CryptoSyncCopyHandler::takeTaken(const std::u16string& source,
                                                                                 const std::u16string& destination) {
  if (!taken_ || taken_->source != source || taken_->destination != destination) return std::nullopt;
  std::optional<TakenCopy> out = std::move(taken_);
  taken_.reset();
  return out;
}

void CryptoSyncCopyHandler::dropTaken() {
  if (!taken_) return;
  if (taken_->copy) {
    std::error_code ec;
    fs::remove_all(native(taken_->copy->container), ec);
  }
  taken_.reset();
}

void CryptoSyncCopyHandler::sourceHashed(const SourceIdentity& identity, const std::u16string& hash) {
  ScannedHash entry{identity.fingerprint(), {}};
  if (hash.size() != 2 * sizeof entry.digest) return;
  const auto nibble = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < sizeof entry.digest; ++i) {
    const int high = nibble(hash[2 * i]), low = nibble(hash[2 * i + 1]);
    if (high < 0 || low < 0) return;
    entry.digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  std::lock_guard<std::mutex> lock(scannedMutex_);
  scannedSorted_ = scannedSorted_ && (scanned_.empty() || scanned_.back().fingerprint <= entry.fingerprint);
  scanned_.push_back(entry);
}

std::optional<std::string> CryptoSyncCopyHandler::scannedHash(const SourceIdentity& identity) {
  const uint64_t fingerprint = identity.fingerprint();
  std::lock_guard<std::mutex> lock(scannedMutex_);
  if (scanned_.empty()) return std::nullopt;
  const auto less = [](const ScannedHash& a, const ScannedHash& b) { return a.fingerprint < b.fingerprint; };
  if (!scannedSorted_) {
    std::sort(scanned_.begin(), scanned_.end(), less);
    scannedSorted_ = true;
  }
  const auto at = std::lower_bound(scanned_.begin(), scanned_.end(), ScannedHash{fingerprint, {}}, less);
  if (at == scanned_.end() || at->fingerprint != fingerprint) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * sizeof at->digest, '0');
  for (size_t i = 0; i < sizeof at->digest; ++i) {
    hex[2 * i] = kDigits[at->digest[i] >> 4];
    hex[2 * i + 1] = kDigits[at->digest[i] & 0x0F];
  }
  return hex;
}

void CryptoSyncCopyHandler::copiesDone() {
  {
    std::lock_guard<std::mutex> lock(scannedMutex_);
    std::vector<ScannedHash>().swap(scanned_);
    scannedSorted_ = true;
  }
  dropTaken();
  {
    std::lock_guard<std::mutex> lock(knownHashesMutex_);
    movedInside_.clear();
  }
  passFileMode_.reset();
  passFolders_.reset();
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    passMarkers_.reset();
    assetsChanged();
  }
  if (preparer_) preparer_->finish();
}

bool CryptoSyncCopyHandler::copyDir(const std::u16string& /*source*/, const std::u16string& destination) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "dest: %ls", destination);
  makeFolders(native(destination).native());
  return true;
}

void CryptoSyncCopyHandler::sleepWithCheck(int interval, long ms) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "interval=%d, ms=%lu", interval, ms);
  for (int i = 0; i < interval; ++i) {
    sleeper_->interruptionPoint();
    sleeper_->sleepMs(ms);
  }
}

std::u16string CryptoSyncCopyHandler::privateTempFolder() {
  if (tempFolder.empty()) throw std::runtime_error("Temp folder missing or unspecified");
  std::lock_guard<std::mutex> lock(sideMutex_);
  if (!privateTemp_.empty() && isPrivateFolder(ostp::toNative(privateTemp_))) return privateTemp_;
  if (privateTempLock_ >= 0) ::close(privateTempLock_);
  privateTempLock_ = -1;
  // The temp folder may be one that other users write to as well: our folder gets a name
  // nobody can take first and rights nobody else has. It is made under a hidden name, locked
  // for as long as this handler lives, and only then named: a folder under the visible name
  // that nobody holds locked is one a run left behind (see removeAbandonedPrivateTemps).
  const std::string base = ostp::toNative(removeTrailingSlash(tempFolder));
  std::string pattern = base + "/" + kHiddenPrivatePrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ostp::throwFsError(errno, tempFolder, "mkdtemp");
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    ostp::throwFsError(err, tempFolder, "lock");
  }
  const std::string named = base + "/" + kPrivatePrefix + pattern.substr(pattern.size() - 6);
  if (::rename(pattern.c_str(), named.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    ::rmdir(pattern.c_str());
    ostp::throwFsError(err, tempFolder, "rename");
  }
  privateTempLock_ = fd;
  privateTemp_ = ostp::fromNative(named);
  OST_LOG_OBJ(Log::copyHandler(), 2, "private temp folder: %ls", privateTemp_);
  return privateTemp_;
}

void CryptoSyncCopyHandler::removePrivateTemp() {
  std::lock_guard<std::mutex> lock(sideMutex_);
  if (!privateTemp_.empty()) {
    std::error_code ec;
    // remove_all removes links themselves, never what they point to.
    fs::remove_all(native(privateTemp_), ec);
    if (ec) OST_LOG_OBJ(Log::copyHandler(), 0, "could not remove %ls: %s", privateTemp_, ec.message());
    privateTemp_.clear();
  }
  if (privateTempLock_ >= 0) ::close(privateTempLock_);
  privateTempLock_ = -1;
}

int CryptoSyncCopyHandler::removeAbandonedPrivateTemps() {
  if (tempFolder.empty()) return 0;
  const std::string base = ostp::toNative(removeTrailingSlash(tempFolder));
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return 0;
  const time_t now = std::time(nullptr);
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const bool visible = name.size() == std::strlen(kPrivatePrefix) + 6 && name.rfind(kPrivatePrefix, 0) == 0;
    const bool hidden = name.size() == std::strlen(kHiddenPrivatePrefix) + 6 && name.rfind(kHiddenPrivatePrefix, 0) == 0;
    if (!visible && !hidden) continue;
    const std::string path = it->path().string();
    if (!isPrivateFolder(path)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held by a handler that lives (in this process or another): in use. A hidden one is
    // still being made unless it is old.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool old = ::fstat(fd, &st) == 0 && now - st.st_ctim.tv_sec > kAbandonedHiddenSeconds;
    if (free && (visible || old)) {
      std::error_code gone;
      fs::remove_all(path, gone);
      if (!gone) ++removed;
      OST_LOG_OBJ(Log::copyHandler(), 1, "removed a temp folder an earlier run left: %s", path);
    }
    ::close(fd);
  }
  return removed;
}

std::u16string CryptoSyncCopyHandler::genTempPath(const std::u16string& path) {
  return privateTempFolder() + u"/" + md5HexWide(path);
}

std::u16string CryptoSyncCopyHandler::genTempMetaPath(const std::u16string& path) {
  return genTempPath(path) + u"_meta";
}

namespace {

// The system's text for an error of the file layer's open.
std::u16string openErrorText(uint32_t err) {
  int code = 0;
  switch (err) {
    case ostp::kErrorAccessDenied: code = EACCES; break;
    case ostp::kErrorFileNotFound:
    case ostp::kErrorPathNotFound: code = ENOENT; break;
    case ostp::kErrorWriteProtect: code = EROFS; break;
    case ostp::kErrorSharingViolation:
    case ostp::kErrorLockViolation: return u"it is open in another program";
    case ostp::kErrorFilenameExcedRange: code = ENAMETOOLONG; break;
    case ostp::kErrorTooManyOpenFiles: code = EMFILE; break;
    default: return u"error " + ostp::fromNative(std::to_string(err));
  }
  return ostp::fromNative(std::strerror(code));
}

}  // namespace

bool canOpenForReadWrite(const std::u16string& path, std::u16string* why) {
  const auto refuse = [&](const std::u16string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  std::u16string a;
  try {
    a = PathInfo(path).absPath();
  } catch (const std::exception& e) {
    OST_LOG(Log::copyHandler(), 0, "%s", e.what());
    return refuse(u"the file there cannot be written: " + ostp::fromNative(e.what()));
  }
  if (a.size() > kMaxOpenPath) return refuse(u"the file there cannot be written: " + openErrorText(ostp::kErrorFilenameExcedRange));
  // A program that opened the file with plain open(2) takes no part in the share modes the
  // open below honours; the probe sees it.
  if (ostp::fileOpenForWriting(a) == ostp::WriteUse::InUse) {
    OST_LOG(Log::copyHandler(), 2, "in use for writing: %ls", a);
    return refuse(u"the file there is open for writing in another program");
  }
  const ostp::FileHandle h = ostp::openFile(a, ostp::kGenericRead | ostp::kGenericWrite, ostp::kShareRead,
                                            ostp::kOpenExisting, kAttributeNormal);
  if (h == ostp::kInvalidHandle) return refuse(u"the file there cannot be written: " + openErrorText(ostp::lastError()));
  ostp::closeFile(h);
  return true;
}

}  // namespace Ostrel
