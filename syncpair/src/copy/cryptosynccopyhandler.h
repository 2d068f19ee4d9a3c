#pragma once
// The engine's copy handler: the one object through which a sync pair copies, names,
// deletes and skips files. A copy from the plain (inside) side encrypts into a container
// on the encrypted (outside) side; a copy from anywhere else decrypts. Between calls it
// holds what the pipeline needs: the folder roles, the asset keys, the name-encryption
// switch, the quarantine folder, the ignore filter and the host's key callback.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "copy/containerseam.h"
#include "copy/preparedcopies.h"
#include "copy/zeroingtext.h"
#include "foundation/skiprules.h"
#include "foundation/cryptohelper.h"
#include "foundation/ignorefilter.h"
#include "foundation/sleeper.h"
#include "ostsyncpair.h"
#include "state/isynccopyhandler.h"
#include "state/statelist.h"

namespace Ostrel {

// Fires when the time between two tests is below (or, with below false, above) the limit.
// The caller hands in the clock reading, so the trigger holds no clock of its own.
struct PressureTrigger {
  int limit = 0;       // milliseconds
  bool below = true;
  int64_t start = 0;   // clock reading (ms) of the previous test

  void init(int limitMs, bool fireBelow, int64_t nowMs);
  bool fired(int64_t nowMs);
};

// The share key file that marks a share folder on the encrypted side.
inline constexpr char16_t kShareKeyFileName[] = u".ostrel.akf";
// The container member that carries the wrapped archive passwords.
inline constexpr char16_t kMetaMemberName[] = u"__OSTASSET_.json";
// Characters of an archive password: 32 random bytes in standard Base64.
inline constexpr size_t kArchivePasswordLength = 44;
// Longest path the lock test opens: the system's own path limit.
inline constexpr size_t kMaxOpenPath = kPlatformPathLimit;

class CryptoSyncCopyHandler : public ISyncCopyHandler {
 public:
  // Receives a notification for the pair's list ("ERROR", message, more).
  using Notifier = std::function<void(const std::u16string& type, const std::u16string& message,
                                      const std::u16string& more)>;

  CryptoSyncCopyHandler();
  ~CryptoSyncCopyHandler() override;
  CryptoSyncCopyHandler(const CryptoSyncCopyHandler&) = delete;
  CryptoSyncCopyHandler& operator=(const CryptoSyncCopyHandler&) = delete;

  // The nine operations the pair calls.
  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override;
  std::pair<bool, std::u16string> copyFileKnown(const std::u16string& source, const std::u16string& destination,
                                                const std::u16string& landing,
                                                const std::optional<ostp::FileStatus>* landingSeen) override;
  bool copyDir(const std::u16string& source, const std::u16string& destination) override;
  std::vector<std::u16string> conflictCopy(std::u16string& fromPath, std::u16string& toPath) override;
  std::u16string handleName(std::u16string path) override;
  std::u16string handleFileName(std::u16string path) override;
  void deleteStatus(bool deleted, std::u16string path) override;
  bool mayRename(std::u16string from, std::u16string to) override;
  bool ignore(std::u16string path) override;
  bool ignore(std::u16string path, const ostp::FileStatus& own) override;
  std::optional<bool> ignoredQuietly(const std::u16string& path, const ostp::FileStatus& own) override;
  std::u16string skippedReason(const std::u16string& path) override;
  std::pair<bool, bool> doDelete(std::u16string path) override;
  // Encrypting copies are made ahead on the preparing workers (when there are any).
  void copiesAhead(std::vector<std::pair<std::u16string, std::u16string>> copies) override;
  void copiesDone() override;
  // The container's content decrypted and compared with the plain file as it streams by.
  int compareContent(const std::u16string& container, const std::u16string& plain) override;
  // The hashes of the last encrypting copy: its source's, and the container's when it was
  // made ahead.
  std::optional<KnownHash> takeKnownHash(const std::u16string& path) override;
  // Kept until the pass's copies are done (copiesDone), for the containers made ahead.
  void sourceHashed(const SourceIdentity& identity, const std::u16string& hash) override;
  void knownHashesExchanged(const std::u16string& a, const std::u16string& b) override;
  // The time of the container the last encrypting copy placed, when it was made ahead.
  std::optional<int64_t> placedTime(const std::u16string& path) override;
  // An outside file that moveInside took inside.
  bool movedSourceAway(const std::u16string& source) override;
  // Takes the copy made ahead for source and destination (the copy that follows uses it).
  bool sourceTestedAhead(const std::u16string& source, const std::u16string& destination) override;
  bool sourceTestedAhead(const std::u16string& source, const std::u16string& destination,
                         std::optional<SourceIdentity>& seen) override;

  // Worker threads that make containers ahead of the copies the pair announced. The default
  // is the environment's OST_PREPARE_THREADS, or else twice the processors (4 to 12);
  // 0 or 1: every container is made by the copy that asks for it. A source larger than
  // maxSourceBytes is always made by its copy.
  void setPrepareThreads(int threads, int64_t maxSourceBytes = CopyPreparer::kDefaultMaxSourceBytes);
  int prepareThreads() const { return preparer_ ? preparer_->workers() : 0; }
  // Waits until the workers made every container they may make ahead now.
  void settlePreparedCopies() {
    if (preparer_) preparer_->settle();
  }

  // The two directions of a copy. Same result contract as copyFile.
  virtual std::pair<bool, std::u16string> copyEncrypt(const std::u16string& source, const std::u16string& destination);
  virtual std::pair<bool, std::u16string> copyDecrypt(const std::u16string& source, const std::u16string& destination);
  // Brings a file of the outside folder to the same place inside, under newName (its own
  // name when empty), and removes it from the outside folder. Never replaces an inside file:
  // a taken name gives a conflict name ("<name>.<time>.ostrel_conflict") and a notification.
  // A file that is not under the outside folder stays where it is.
  void moveInside(const std::u16string& file, const std::u16string& newName);

  // interval times: an interruption point, then an interruptible pause of ms milliseconds.
  void sleepWithCheck(int interval, long ms);

  // Temp files: the private temp folder joined with the MD5 of the path's UTF-16LE units,
  // and the same name with "_meta" for the container's metadata file.
  std::u16string genTempPath(const std::u16string& path);
  std::u16string genTempMetaPath(const std::u16string& path);
  // The folder the temp names live in: a folder of our own (mode 0700) made inside
  // tempFolder on first use, removed with the handler. Raises std::runtime_error when no
  // temp folder is set and the file-system error when it cannot be made.
  std::u16string privateTempFolder();
  // Removes the private temp folders in tempFolder that no living handler holds (those runs
  // that were killed left behind); called when the temp folder is set. The number removed.
  int removeAbandonedPrivateTemps();

  int getCompressionFlag() const { return compressionFlag; }
  void setCompressionFlag(int flag) { compressionFlag = flag; }

  // Folder roles.
  void setInsideFolder(const std::u16string& folder);
  void setOutsideFolder(const std::u16string& folder);
  void setTempFolder(const std::u16string& folder);
  bool isInsideFolder(const std::u16string& path);
  bool isOutsideFolder(const std::u16string& path);
  bool isTempFolder(const std::u16string& path);
  // A hidden staging file of one of our writes (placefile.h): outside, one for a container;
  // inside, one whose name carries its boot. The scan never syncs these.
  bool isOwnStagingFile(const std::u16string& path);

  // Shares. A folder is a share root when its encrypted-side form holds the share key file
  // and the host registered it as a share (registerShareRoot, done where share keys are
  // delivered); a key file the host never named is reported once and otherwise ignored.
  bool isOstrelShare(std::u16string path);
  bool isOrInOstrelShare(std::u16string path);
  std::u16string findShareRoot(const std::u16string& path);
  // root: the share folder on either side, or relative to the pair roots.
  void registerShareRoot(const std::u16string& root);
  void unregisterShareRoot(const std::u16string& root);
  void setNotifier(Notifier n);

  // Appends "/" to a path naming an existing folder that lacks it (true when it did).
  bool trimFolderPath(std::u16string& path);
  std::u16string pathReplaceSlashes(const std::u16string& text);
  std::u16string pathSlashed(const std::u16string& path);

  // Archive passwords and the metadata member.
  // A new password of 32 random bytes in Base64 (44 characters) in out. Raises
  // std::runtime_error, leaving out empty, when no random bytes can be drawn. Given wrapIv,
  // the same draw also fills its kWrapIvLength bytes: the IV to wrap this password with.
  static constexpr int kWrapIvLength = CryptoHelper::kIvLength;
  void generateArchivePassword(ZeroingText& out, unsigned char* wrapIv = nullptr);
  // The password wrapped under the key: hex of a random IV (wrapIv's bytes when given) and the
  // AES-256-CBC cipher text (128 characters for a 44-character password); empty when no
  // block came back. Cipher exceptions are logged and passed on.
  std::string encryptArchivePassword(const std::string& archPass, const std::string& key,
                                     const unsigned char* wrapIv = nullptr);
  // The metadata text of one asset written at encryption: {"assets":[{"<id>":"<wrapped>"}]}.
  void writeMetaFile(const std::u16string& path, const std::string& assetIdText, const std::string& wrapped);
  static std::string metaText(const std::string& assetIdText, const std::string& wrapped);
  // Creates or truncates the file and writes the text, each line end as CR LF.
  void writeFile(const std::u16string& path, const std::string& text);
  // The bytes writeFile puts on the disk for text (each line end as CR LF).
  static std::string fileBytes(const std::string& text);
  // The container's metadata member parsed into tree; tree is left as it was on any failure.
  void getZipMetaJSON(const std::u16string& container, Json::Value& tree);
  // {first asset id} or {first asset id, archive password} when a known key unwraps a
  // well-formed password; empty for a member without assets or with a blank asset id.
  // The caller holds `mutex` and zeros the password element after use.
  std::vector<std::string> getPasswordFromMeta(const Json::Value& tree);
  std::vector<std::string> getPasswordsForFile(const std::u16string& container);
  // Wraps the container's archive password under each given asset key (asset id text to
  // key text) and rewrites the metadata member: added after the existing elements, or in
  // their place with replace. False, with the container untouched, when the password cannot
  // be obtained, a key cannot wrap it, no asset would remain, or the update fails.
  bool insertAssetsIntoOstrel(const std::u16string& container, const std::map<std::string, std::string>& assets,
                              bool replace);

  // Asset keys.
  void setAssetKey(const std::string& assetId, int32_t seq, const std::string& key, const std::u16string& sharePath);
  void removeAssetKey(const std::string& assetId, int32_t seq, const std::u16string& sharePath);
  void clearAssets();
  // The asset id text that encrypts the plain path; the caller holds `mutex`.
  std::string getAssetForPath(const std::u16string& path);
  // The key of an asset id text; the caller holds `mutex`.
  bool getPassword(const std::string& assetIdText, ZeroingText& key);
  int32_t getHighestSeq(int32_t floor) const;
  static std::string getIdString(const std::string& assetIdText);
  static std::string getSeqString(const std::string& assetIdText);
  static int32_t getSeqNumber(const std::string& assetIdText);
  // A null callback counts as none.
  void cbRegisterKeyNotFound(KeyNotFoundCallback cb);
  // Asks the host's callback for the key of the asset id text and stores what it gives with
  // setAssetKey. Must be called without `mutex`. True when a key was stored.
  bool requestKeyFromHost(const std::string& assetIdText);

  // File-name encryption. The two name operations take `mutex` for their key lookups, so
  // no caller may hold it. out gets the file name of p encrypted (or decrypted); on every
  // failure it gets the file name of p unchanged and the result is false. An encrypted name
  // passed to encryptFilename and a plain name passed to decryptFilename give true.
  bool encryptFilename(const std::u16string& p, std::u16string& out);
  bool decryptFilename(const std::u16string& p, std::u16string& out);
  // The file name of p parses as an encrypted name (isEncryptedFileName).
  bool isEncryptedName(const std::u16string& p);
  void setFNE(bool on);
  bool isFNE();

  // Name mapping. transformName: the outside form of a path whose last component is a plain
  // name (with or without ".ostrel"): the name with ".ostrel", or its encrypted name when
  // name encryption is on and the path is in no share (the plain name without a suffix when
  // no key is known; copyFile then refuses to write there). untransformName: the plain form
  // of a path whose last component is an outside name; an encrypted name that cannot be
  // decrypted is returned whole. hasExtension: the text ends with ".ostrel" in any case.
  std::u16string transformName(std::u16string path);
  std::u16string untransformName(std::u16string path);
  // handleName's answer for a path that is no folder and changes its name (outsideOnly: it
  // lies outside only).
  std::u16string mappedFileName(std::u16string path, bool outsideOnly);
  bool hasExtension(const std::u16string& p);
  // Seconds since 1970 (UTC) for conflict names; tests put a clock of their own here.
  std::function<int64_t()> utcSeconds = [] { return static_cast<int64_t>(std::time(nullptr)); };

  // Quarantine. Records live in quarFolder, one file per path named by the MD5 of its
  // slashed form; lastQuarantineUpdate changes with every record written or removed.
  // Makes the folder absolute and slashed, and creates it when missing.
  void setQuarFolder(const std::u16string& folder);
  std::u16string genQuarantineRecordPath(const std::u16string& path);
  // Writes or replaces the record of path; nothing when the quarantine folder is missing.
  // more, when given, is usually a JSON object.
  void recordQuarantine(const std::u16string& path, const std::u16string& errorId, const std::u16string& message,
                        const std::u16string& more);
  // "(Quarantine YYYYMMDDTHHMMSS) " (local time) before the name, unless it carries it.
  std::u16string quarName(const std::u16string& name);
  // {"quarantined":[...]}: one object per readable record; a damaged record is left out.
  std::u16string getQuarantineAsJSON();
  // Removes a record file named in the JSON; false for anything that is not a record file
  // of the quarantine folder. A record already gone counts as removed.
  bool clearQuarantineRecord(const std::u16string& recordFile);
  void ifQuarantinedClear(const std::u16string& path);
  void stampQuarantineUpdate();
  // The low 32 bits of lastQuarantineUpdate.
  int getLastUpdate();

  // Asset key change: rewrites the metadata member of every container below folder (on the
  // encrypted side) so that it lists the asset "<assetId>:<seq>" alone, its archive password
  // wrapped under key; each keeps its modification time. With untransformNames, a container
  // under an encrypted name also takes its plain name (never replacing a file). The count of
  // containers rewritten; -1 for a missing folder, one on the plain side, or an empty asset
  // id or key; -2 when a file-system error ended the walk (errorText then says where).
  // Holds `mutex` throughout. Each container renamed is appended to `renamed` (when given) as
  // {old path, new path}, also when the walk ends in an error after it, so the caller can
  // move the pair's records along once the lock is released.
  int32_t changeAssetKey(const std::u16string& folder, const std::string& assetId, int32_t seq,
                         const std::string& key, std::u16string& errorText, bool untransformNames,
                         std::vector<std::pair<std::u16string, std::u16string>>* renamed = nullptr);

  // Name-encryption switch-over: every file of the destination state list (outside paths)
  // takes the outside name the current switch gives it, renamed on disk with renameFiles
  // (never over an existing file), or, without, re-keyed to that name when a file of it is
  // already there. The list is replaced by the re-keyed one; the result is the JSON status
  // {"status":"ok"} or {"status":"not_ok","message":"..."}.
  std::u16string resetStateFNE(StateList& list, bool renameFiles);

  // The user's ignore filter, as UTF-16 JSON; a text that does not parse changes nothing.
  void initIgnoreFilterJSON(const std::u16string& json);
  void disableIgnoreFilter();

  // True when deleting path would take a pair root or a folder holding one: compared by
  // the item the path names on disk, in the volume's letter case rule.
  bool isPairRootOrAbove(const std::u16string& path);
  // Removes the folder with everything below it; the text of the outcome.
  std::string removeAllFiles(const std::u16string& folder);

  // Every pause and clock reading; null restores the production sleeper.
  void setSleeper(std::shared_ptr<Sleeper> s);
  Sleeper& sleeper() { return *sleeper_; }

  // Members, in the order the handler builds them.
  std::mutex mutex;
  // Moves on whenever what getAssetForPath and getPassword answer may change: an asset, a key
  // or a share set or removed, a root set, a list of copies begun or ended (the key files
  // looked at are remembered for one list). 0 is never a generation.
  std::atomic<uint64_t> assetGeneration_{1};
  void assetsChanged() { assetGeneration_.fetch_add(1); }
  int64_t lastQuarantineUpdate = 0;
  std::map<std::u16string, int32_t> decryptFailureTimes;
  // Read without the lock (every name mapping asks), set under it.
  std::atomic<bool> fneEnabled{false};
  bool softDelete = true;
  std::map<std::u16string, std::vector<std::string>> assetPathToId;
  std::map<std::string, std::string> assetIdToKey;
  std::map<int, std::string> seqToAssetId;
  std::string defaultAsset;
  bool keyNotFoundCallbackSet = false;
  KeyNotFoundCallback keyNotFoundCallback = nullptr;
  IgnoreFilter ignoreFilter;
  PressureTrigger decryptPressure;
  std::u16string insideFolder;
  std::u16string outsideFolder;
  std::u16string tempFolder;
  std::u16string quarFolder;
  int compressionFlag = 0;
  // Random bytes and ciphers; tests give it a random source of their own.
  CryptoHelper crypto;
  // Reading and rewriting of metadata members.
  ContainerAccess containers = defaultContainerAccess();
  // Tests: called with the source and the container the encrypting copy (or, on its thread,
  // a preparing worker) has just written, before the container is checked and placed. A
  // worker's container without a name is given by its descriptor's path (/proc/self/fd/N).
  std::function<void(const std::u16string& source, const std::u16string& container)> containerWritten;
  // Tests: called with the destination once a decrypted content is on the disk, just before
  // it takes the destination's name.
  std::function<void(const std::u16string& destination)> decryptedReady;
  // Tests: called with the destination just before a container takes the name of the one
  // the encrypting copy decided over.
  std::function<void(const std::u16string& destination)> containerPlacing;

 private:
  // isOstrelShare of a path given in its encrypted-side form.
  bool isOstrelShareAt(const std::u16string& encryptedSide);
  bool ignoreWith(std::u16string path, const ostp::FileStatus* own);

  void wipeKeys();
  void setRoot(std::u16string& member, const std::u16string& folder);
  bool isUnder(const std::u16string& path, const std::u16string& root);
  std::u16string encryptedSideForm(const std::u16string& path);
  // c holds the share key file and the host named it a share.
  bool isShareRootOnDisk(const std::u16string& c);
  std::u16string shareKey(const std::u16string& encryptedRoot);
  void removePrivateTemp();
  // Under none of the three roots (a path relative to the pair roots, for one).
  bool isSideless(const std::u16string& path);
  bool isOutsideOnly(const std::u16string& path);
  // An "ERROR" notification for a name that cannot be mapped, once per path.
  void reportNameOnce(const std::u16string& path, const std::u16string& message);
  // The outside twin of a plain file under its encrypted name, given its path under the
  // plain name in the outside folder (the plain name when no key is available: then false).
  bool encryptedTwin(const std::u16string& outsidePlainPath, std::u16string& twin);
  bool isQuarantineRecordFile(const std::u16string& recordFile);
  // Passes one notification to the notifier, when one is set.
  void notify(const std::u16string& type, const std::u16string& message, const std::u16string& more);
  // A container that cannot be opened: brought inside under its quarantine name (the inside
  // file it would have replaced then goes out again) with a "damaged" record; the reason.
  std::u16string quarantineDamaged(const std::u16string& container, int status);
  // The no-key record of a container: true when the container has waited for a key longer
  // than the retry limit (the entry is then erased); otherwise notes its first failure.
  bool noKeyOverLimit(const std::u16string& container);

  // decryptFilename and untransformName for a caller that already holds `mutex` (lockHeld),
  // or that does not.
  bool decryptFilenameWith(const std::u16string& p, std::u16string& out, bool lockHeld);
  std::u16string untransformNameWith(std::u16string path, bool lockHeld);

  // The attributes of a new metadata file in the private temp folder (written and measured
  // once per handler); none when it cannot be written.
  std::optional<uint32_t> newMetaFileAttributes();
  // Makes one container ahead (on a preparing worker): what copyEncrypt would write for the
  // source now, when the source is a plain file with a known key. It is made without a name
  // in destination's folder, or at target where it cannot be. A source larger than
  // maxSourceBytes is left to its copy.
  bool prepareEncrypt(const std::u16string& source, const std::u16string& destination, const std::u16string& target,
                      int compress, int64_t maxSourceBytes, PreparedCopy& out);

  // The hashes the last copy took on its way (see takeKnownHash); each copy starts afresh.
  void rememberHash(KnownHash known);
  void forgetKnownHashes();

  std::shared_ptr<Sleeper> sleeper_;
  std::unique_ptr<CopyPreparer> preparer_;
  // The outside name copyFile found for its destination (destination, name), for the
  // encrypting copy it calls; none outside copyFile.
  std::optional<std::pair<std::u16string, std::u16string>> copyName_;
  // During copyFileKnown: the destination the pair found to be no folder and its landing name,
  // for the thread of that copy alone (knownThread_: the preparing workers ask about shares
  // meanwhile and never look at it).
  std::optional<std::pair<std::u16string, std::u16string>> knownDestination_;
  // During copyFileKnown, when the pair told it: the entry under the landing name when the
  // pair decided on the copy (see ISyncCopyHandler::copyFileKnown).
  const std::optional<ostp::FileStatus>* landingSeen_ = nullptr;
  // The two entries are one and the same, as far as their status tells (both absent, or the
  // same kind, file, size and time).
  static bool sameEntry(const std::optional<ostp::FileStatus>& a, const std::optional<ostp::FileStatus>& b);
  // What a copy to destination may replace at target, its name there: the entry the pair saw
  // when it decided on the copy, or (when the pair did not say) the entry there now.
  std::optional<ostp::FileStatus> targetDecidedOver(const std::u16string& destination, const std::u16string& target);
  std::atomic<std::thread::id> knownThread_{};
  // A copy made ahead that sourceTestedAhead took for the copy that follows, with the
  // source's identity then; whatever that copy does not use goes at the end of copyFile.
  struct TakenCopy {
    std::u16string source;
    std::u16string destination;
    std::unique_ptr<PreparedCopy> copy;
    std::optional<SourceIdentity> now;
  };
  std::optional<TakenCopy> taken_;
  std::optional<TakenCopy> takeTaken(const std::u16string& source, const std::u16string& destination);
  void dropTaken();
  std::mutex knownHashesMutex_;
  std::vector<KnownHash> knownHashes_;
  // The hash the scan took of a file that was then the identity with this fingerprint, if any.
  std::optional<std::string> scannedHash(const SourceIdentity& identity);
  // The scan's hashes (sourceHashed) by the fingerprint of the file's identity then, 24 bytes
  // a file: sorted when first looked up (scannedSorted_), under scannedMutex_.
  struct ScannedHash {
    uint64_t fingerprint;
    uint8_t digest[16];
  };
  std::mutex scannedMutex_;
  std::vector<ScannedHash> scanned_;
  bool scannedSorted_ = true;
  // The container the last copy placed with the time it carried then (see placedTime).
  std::optional<std::pair<std::u16string, int64_t>> placedTime_;
  // The outside files moveInside took inside, until the pair asks (see movedSourceAway).
  std::set<std::u16string> movedInside_;
  // The permission bits of a new file, read once for the copies a pass announced (the
  // process's umask applied); none outside such a list.
  std::optional<uint32_t> passFileMode_;
  // The destination folders copyFile made (or found) for the copies of that list.
  std::optional<std::set<std::string>> passFolders_;
  // Guards the share registry and the private temp folder; taken alone, never while
  // calling out, so the share tests stay callable under `mutex`.
  std::mutex sideMutex_;
  // The attributes a metadata file written in the private temp folder gets: the inline copy
  // adds the metadata member from memory with them (see newMetaFileAttributes).
  std::mutex metaAttributesMutex_;
  std::optional<uint32_t> metaAttributes_;
  std::set<std::u16string> shareRoots_;
  // Whether each share key file asked about is there, kept from copiesAhead to copiesDone
  // (and forgotten when a share is registered or unregistered).
  std::optional<std::map<std::u16string, bool>> passMarkers_;
  std::set<std::u16string> reportedMarkers_;
  std::set<std::u16string> reportedNames_;
  Notifier notifier_;
  std::u16string privateTemp_;
  int privateTempLock_ = -1;  // the private temp folder, held locked while it is ours
};

// The bytes XORed with the repeated mask in a new calloc block of length + 1 bytes (the last
// one zero); the caller frees it.
unsigned char* xorMask(const unsigned char* bytes, size_t length, const unsigned char* mask, size_t maskLength);
// The form asset keys are kept in while the engine holds them: masked with keyMask, in hex.
void xorEncodeKey(const std::string& key, std::string& out);
void xorDecodeKey(const std::string& masked, std::string& out);
extern const unsigned char keyMask[32];
// The text as the body of a JSON string (RFC 8259); UTF-8 bytes pass unchanged.
std::string jsonEscapeUtf8(const std::string& text);

// Seconds a container may wait for its key before it is quarantined.
inline constexpr int32_t kNoKeyRetrySeconds = 90;
// Longest destination path a copy writes: the system's own path limit.
inline constexpr size_t kMaxDestinationPath = kPlatformPathLimit;

// Quarantine record ids with their messages, and the prefix of a quarantined copy's name.
inline constexpr char16_t kQuarPathIssue[] = u"path-issue";
inline constexpr char16_t kQuarPathIssueMessage[] = u"Path too long";
inline constexpr char16_t kQuarNoKey[] = u"no-key";
inline constexpr char16_t kQuarNoKeyMessage[] = u"No key to decrypt, over retry threshold";
inline constexpr char16_t kQuarArchiveIssue[] = u"archive-issue";
inline constexpr char16_t kQuarArchiveIssueMessage[] =
    u"Temp directory created but no content extracted (corrupt archive, or bad password?)";
inline constexpr char16_t kQuarDamaged[] = u"damaged";
inline constexpr char16_t kQuarantinePrefix[] = u"(Quarantine ";

// A record file's whole text (UTF-8); empty when the file does not exist.
std::u16string readRecordFile(const std::u16string& path);

// One quarantine record: the single line of its file, the fields separated by one TAB each in
// this order (UTF-8, no line end).
struct QuarantineRecord {
  std::u16string recordFile;  // the record file's own path, "/" separators
  std::u16string errorId;
  std::u16string message;
  std::u16string timestamp;  // seconds since 1970-01-01 UTC, decimal
  std::u16string path;       // the quarantined path, "/" separators
  std::u16string more;       // extra data, usually a JSON object
  bool hasMore = false;      // the line has the sixth field (written when more is not empty)

  std::u16string line() const;
  // The record that a record file's text holds; false for fewer than five fields (a damaged
  // record, or one being rewritten right now). More than six fields leave more out.
  static bool parse(const std::u16string& text, QuarantineRecord& out);
};
// Moves a file or folder to the recycle bin.
bool WinRecycleFile(const std::u16string& path);
// Sets the item's attributes to normal; the outcome is not reported.
void resetFileAttributes(const std::u16string& path);
// Removes the entries directly in folder whose last write is more than hours old.
void folderPurge(int hours, const std::u16string& folder);

// Text with the suffix appended unless it already ends with it.
std::u16string ensureSuffix(const std::u16string& text, const std::u16string& suffix);

// True when nobody else holds the file open for writing or without read sharing: a
// read/write open that shares only reading succeeds. A missing file, a path longer than
// kMaxOpenPath and a file held for writing by any process give false. why, when given,
// receives the reason of a false answer as the user reads it ("the file there cannot be
// written: Permission denied").
bool canOpenForReadWrite(const std::u16string& path, std::u16string* why = nullptr);

}  // namespace Ostrel
