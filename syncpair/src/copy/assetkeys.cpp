// The table of asset keys: keys delivered by the host (share and non-share), the default
// asset, which asset encrypts a plain path, and the host's callback for missing keys.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"

namespace Ostrel {

namespace {

// Puts one slash between the parts, whichever of them brings it: "/in/" and "/team", or "/in" and
// "team", both give "/in/team".
std::u16string joinPath(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool aSlash = a.back() == u'/';
  const bool bSlash = b.front() == u'/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + u"/" + b;
}

}  // namespace

// Overwrites each key before the map is cleared, since clearing only frees the memory. It takes no
// lock: clearAssets calls it with the mutex already held, and a std::mutex must not be locked
// twice by one thread.
void CryptoSyncCopyHandler::wipeKeys() {
  assetsChanged();
  for (auto& entry : assetIdToKey) cleanseString(entry.second);
  assetIdToKey.clear();
}

// Stores the key under "assetId:seq". With a sharePath the id also joins the list of that share's
// root; without one it may become the default asset. An empty key stores nothing.
void CryptoSyncCopyHandler::setAssetKey(const std::string& assetId, int32_t seq, const std::string& key,
                                        const std::u16string& sharePath) {
  std::unique_lock<std::mutex> lock(mutex);
  assetsChanged();
  OST_LOG_OBJ(Log::copyHandler(), 1, "asset ID: %s:%s", assetId, std::to_string(seq));
  if (key.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "You gave me an empty password.");
    return;
  }
  const std::string idText = assetId + ":" + std::to_string(seq);
  std::u16string shareRoot;
  if (!sharePath.empty()) {
    const std::u16string npath = PathInfo(sharePath).absPath();
    OST_LOG_OBJ(Log::copyHandler(), 2, "npath: %ls", npath);
    std::u16string rel = PathInfo::slashForm(sharePath);
    // With the folders "/in" and "/out", "/out/team" is cut to the part below "/out", which gives
    // "/in/team" and "/out/team" further down. A path in neither folder is taken as relative
    // already.
    if (isInsideFolder(npath)) rel = pathReplacePrefix(npath, insideFolder, u"");
    if (isOutsideFolder(npath)) rel = pathReplacePrefix(npath, outsideFolder, u"");
    OST_LOG_OBJ(Log::copyHandler(), 2, "path after replace: %ls", rel);
    const std::u16string insidePath = joinPath(insideFolder, rel);
    const std::u16string outsidePath = joinPath(outsideFolder, rel);
    if (!ostp::exists(outsidePath)) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "path doesn't exist, but setting asset path anyway - %ls", outsidePath);
    }
    OST_LOG_OBJ(Log::copyHandler(), 2, "insidePath: %ls", insidePath);
    shareRoot = PathInfo::slashForm(insidePath);
    auto it = assetPathToId.find(shareRoot);
    if (it == assetPathToId.end()) {
      assetPathToId[shareRoot] = {idText};
      OST_LOG_OBJ(Log::copyHandler(), 1, "added %s", idText);
    } else if (std::find(it->second.begin(), it->second.end(), idText) != it->second.end()) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "assetID/seq already known, not adding: %s", idText);
    } else {
      // The order counts: getAssetForPath takes the last id of the list. After "A:1" and "A:2" it
      // picks "A:2", and delivering "A:1" again does not move it to the end.
      it->second.push_back(idText);
      OST_LOG_OBJ(Log::copyHandler(), 1, "added %s", idText);
    }
  } else if (!defaultAsset.empty() && defaultAsset != idText) {
    // The whole text is compared, so with the default "A:1" a share-less "A:2" comes here too. Its
    // key is still stored below, where getPassword finds it.
    OST_LOG_OBJ(Log::copyHandler(), 1,
                "This is a non-share asset that does not match default asset. Storing for use, but not "
                "updating default. %s",
                idText);
  } else {
    auto held = seqToAssetId.find(seq);
    if (held != seqToAssetId.end()) {
      OST_LOG_OBJ(Log::copyHandler(), 1,
                  "We have this sequence already, but setting it to the values you just passed. Existing "
                  "sequence: %d => %s",
                  seq, held->second);
    }
    seqToAssetId[seq] = assetId;
    const int32_t h = getHighestSeq(seq);
    OST_LOG_OBJ(Log::copyHandler(), 1, "Highest sequence currently: %d", h);
    defaultAsset = assetId + ":" + std::to_string(h);
    OST_LOG_OBJ(Log::copyHandler(), 1, "Default asset is: %s", defaultAsset);
  }
  std::string& stored = assetIdToKey[idText];
  // For a known id the old key is overwritten before the new one is encoded into its place; for a
  // new id the text is still empty.
  cleanseString(stored);
  xorEncodeKey(key, stored);
  lock.unlock();
  // The folder becomes a share only now that the host named it one.
  if (!shareRoot.empty()) registerShareRoot(shareRoot);
}

void CryptoSyncCopyHandler::removeAssetKey(const std::string& assetId, int32_t seq, const std::u16string& sharePath) {
  std::lock_guard<std::mutex> lock(mutex);
  assetsChanged();
  const std::string idText = assetId + ":" + std::to_string(seq);
  OST_LOG_OBJ(Log::copyHandler(), 1, "assetId with sequence = %s:%s", assetId, std::to_string(seq));
  if (!sharePath.empty()) {
    const std::u16string insidePath = PathInfo::slashForm(joinPath(insideFolder, sharePath));
    OST_LOG_OBJ(Log::copyHandler(), 2, "insidePath=%ls", insidePath);
    if (assetPathToId.erase(insidePath) != 0) {
      OST_LOG_OBJ(Log::copyHandler(), 2, "assetPathToId, assetId erased = %s", idText);
    }
  }
  auto key = assetIdToKey.find(idText);
  if (key != assetIdToKey.end()) {
    cleanseString(key->second);
    assetIdToKey.erase(key);
    OST_LOG_OBJ(Log::copyHandler(), 2, "assetIdToKey, assetId erased = %s", idText);
  }
  if (defaultAsset == idText) {
    const size_t erased = seqToAssetId.erase(seq);
    OST_LOG_OBJ(Log::copyHandler(), 1, "Found sequence %d and erased? %d", seq, static_cast<int>(erased));
    defaultAsset = assetId + ":" + std::to_string(getHighestSeq(seq));
    OST_LOG_OBJ(Log::copyHandler(), 1, "Default asset now: %s", defaultAsset);
  }
}

void CryptoSyncCopyHandler::clearAssets() {
  std::lock_guard<std::mutex> lock(mutex);
  assetsChanged();
  assetPathToId.clear();
  wipeKeys();
  OST_LOG_OBJ(Log::copyHandler(), 2, "Containers are now: %d %d", static_cast<int>(assetPathToId.size()),
              static_cast<int>(assetIdToKey.size()));
}

// Returns the "id:seq" text of a share root above path, else the default asset. The result is
// empty when no default is set, when a share has no id here, or on an exception.
std::string CryptoSyncCopyHandler::getAssetForPath(const std::u16string& path) {
  std::string candidate;
  try {
    // The "lies under" test does not depend on either text naming a folder: neither is asked.
    const std::u16string abs = PathInfo::slashForm(ostp::absolute(path));
    OST_LOG_OBJ(Log::copyHandler(), 2, "abs1=%ls", abs);
    const auto snapshot = assetPathToId;
    for (const auto& [root, ids] : snapshot) {
      const std::u16string a = PathInfo::slashForm(ostp::absolute(root));
      OST_LOG_OBJ(Log::copyHandler(), 2, "abs2=%ls", a);
      // Each match replaces the one before, so where share roots lie inside each other the one
      // visited last decides.
      if (!ids.empty() && pathStartsWith(abs, a)) {
        candidate = ids.back();
        OST_LOG_OBJ(Log::copyHandler(), 2, "assetId = %s", candidate);
      }
    }
    // A path in a share without a known id must not fall back to the default asset: the caller
    // gets an empty text instead.
    if (candidate.empty() && !isOrInOstrelShare(path)) {
      OST_LOG_OBJ(Log::copyHandler(), 2, "using me-to-me: %s", defaultAsset);
      return defaultAsset;
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "error: %s", e.what());
    return {};
  }
  return candidate;
}

bool CryptoSyncCopyHandler::getPassword(const std::string& assetIdText, ZeroingText& key) {
  const auto it = assetIdToKey.find(assetIdText);
  if (it == assetIdToKey.end()) return false;
  std::string plain;
  xorDecodeKey(it->second, plain);
  key.assign(std::move(plain));
  return true;
}

// Never returns less than floor: with sequences 1 and 4 held, floor 2 gives 4 and floor 6 gives 6.
// An empty table gives floor.
int32_t CryptoSyncCopyHandler::getHighestSeq(int32_t floor) const {
  int32_t h = floor;
  for (const auto& entry : seqToAssetId) h = std::max(h, entry.first);
  return h;
}

// Splits at the last colon, so an id may hold colons itself: "a:b:7" gives "a:b" here and "7" in
// getSeqString. Without a colon both return the whole text.
std::string CryptoSyncCopyHandler::getIdString(const std::string& assetIdText) {
  const size_t colon = assetIdText.rfind(':');
  return colon == std::string::npos ? assetIdText : assetIdText.substr(0, colon);
}

std::string CryptoSyncCopyHandler::getSeqString(const std::string& assetIdText) {
  const size_t colon = assetIdText.rfind(':');
  return colon == std::string::npos ? assetIdText : assetIdText.substr(colon + 1);
}

// Text that does not start with a number counts as sequence 0.
int32_t CryptoSyncCopyHandler::getSeqNumber(const std::string& assetIdText) {
  return std::atoi(getSeqString(assetIdText).c_str());
}

// A null callback unregisters the current one; requestKeyFromHost then returns false at once.
void CryptoSyncCopyHandler::cbRegisterKeyNotFound(KeyNotFoundCallback cb) {
  keyNotFoundCallback = cb;
  keyNotFoundCallbackSet = cb != nullptr;
}

// Asks the host for a missing key and stores the answer through setAssetKey. That method locks the
// mutex, so the caller must not hold it.
bool CryptoSyncCopyHandler::requestKeyFromHost(const std::string& assetIdText) {
  const KeyNotFoundCallback cb = keyNotFoundCallbackSet ? keyNotFoundCallback : nullptr;
  if (!cb) return false;
  std::string id = assetIdText;
  char* idPtr = id.data();
  char* key = nullptr;
  char* share = nullptr;
  // A result of 0 hands key and share over to this method, which frees them with std::free, so
  // they must come from malloc. Otherwise they stay the host's, and only the copies are used.
  const int owner = cb(&idPtr, static_cast<int>(id.size()), &key, &share);
  ZeroingText keyText;
  std::u16string sharePath;
  if (key) {
    const size_t n = std::strlen(key);
    keyText.assignCopy(key, n);
    // The host's text is ours to wipe only when it is handed over.
    if (owner == 0) OPENSSL_cleanse(key, n);
    if (share) utf8ToWide(share, sharePath);
  }
  // Noted before the free, after which the pointer may no longer be used.
  const bool gotKey = key != nullptr;
  if (owner == 0) {
    std::free(key);
    std::free(share);
  }
  if (!gotKey) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "no key from the host for %s", assetIdText);
    return false;
  }
  // Without a share text the key is stored as a non-share one. An empty key is stored nowhere and
  // reported as false.
  setAssetKey(getIdString(assetIdText), getSeqNumber(assetIdText), keyText.str(), sharePath);
  return !keyText.empty();
}

}  // namespace Ostrel
