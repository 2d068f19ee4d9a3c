// The exported functions over one sync pair and its copy handler. A pair handle is a
// SyncPair that owns a CryptoSyncCopyHandler; each export converts its arguments, calls the
// pair or the handler and converts the result. Nothing thrown inside gets past an export.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "copy/singlefile.h"
#include "copy/zeroingtext.h"
#include "foundation/exportguard.h"
#include "foundation/log.h"
#include "foundation/textutil.h"
#include "ostsyncpair.h"
#include "state/synclinks.h"
#include "state/syncpair.h"
#include "watch/pathlist.h"

using Ostrel::CryptoSyncCopyHandler;
using Ostrel::guardedExport;
using Ostrel::nullArgument;
using Ostrel::PathList;
using Ostrel::SyncPair;

namespace {

// Codes of ostsync_resolve_symlink_or_junction that the export adds to the resolver's own.
constexpr int kTargetNotNull = -4;
constexpr int kNullPath = -5;
constexpr int kNoMemory = -6;

SyncPair* pairOf(void* handle) { return static_cast<SyncPair*>(handle); }

// The pair's own handler, installed by ostsync_init.
CryptoSyncCopyHandler& handlerOf(SyncPair* pair) {
  auto* handler = dynamic_cast<CryptoSyncCopyHandler*>(pair->syncCopyHandler);
  if (handler == nullptr) throw std::logic_error("pair without its copy handler");
  return *handler;
}

// Runs body(pair) unless the handle is null; every failure ends in the log.
template <typename F>
void onPair(const char* name, void* handle, F&& body) {
  if (nullArgument(name, handle, "pair")) return;
  guardedExport(name, [&] { body(pairOf(handle)); });
}

template <typename R, typename F>
R onPair(const char* name, void* handle, R failure, F&& body) {
  if (nullArgument(name, handle, "pair")) return failure;
  return guardedExport(name, failure, [&] { return body(pairOf(handle)); });
}

// A wide folder argument handed to a setter of the pair (and of the handler).
template <typename F>
void onPairText(const char* name, void* handle, const char16_t* text, F&& body) {
  if (nullArgument(name, text, "text")) return;
  onPair(name, handle, [&](SyncPair* pair) { body(pair, std::u16string(text)); });
}

// The body runs while no other driven step of the same pair runs (SyncPair::driveMutex).
template <typename F>
auto driven(F&& body) {
  return [body = std::forward<F>(body)](SyncPair* p, auto&&... rest) {
    std::lock_guard<std::recursive_mutex> drive(p->driveMutex);
    return body(p, std::forward<decltype(rest)>(rest)...);
  };
}

// The list's paths for a subset scan; the list itself is freed when release is set, also
// when the scan failed, so that a consumed list never leaks.
template <typename F>
void onList(const char* name, void* handle, void* list, bool release, F&& body) {
  if (nullArgument(name, list, "list")) return;
  auto* paths = static_cast<PathList*>(list);
  onPair(name, handle, [&](SyncPair* pair) { body(pair, std::vector<std::u16string>(*paths)); });
  if (release) delete paths;
}

}  // namespace

extern "C" {

OST_EXPORT void freeme(void* buffer) { std::free(buffer); }

// ---- life cycle

OST_EXPORT void** ostsync_init(void** out) {
  if (nullArgument("ostsync_init", out, "out")) return out;
  *out = nullptr;
  return guardedExport("ostsync_init", out, [&] {
    auto pair = std::make_unique<SyncPair>();
    auto* handler = new CryptoSyncCopyHandler();
    pair->setSyncCopyHandler(handler);
    // What the handler has to tell the host goes to the pair's notification list.
    SyncPair* target = pair.get();
    handler->setNotifier([target](const std::u16string& type, const std::u16string& message,
                                  const std::u16string& more) { target->addNotification(type, message, more); });
    *out = pair.release();
    return out;
  });
}

OST_EXPORT void ostsync_delete(void* pair) {
  if (pair == nullptr) return;
  guardedExport("ostsync_delete", [&] { delete pairOf(pair); });
}

OST_EXPORT int ostsync_ok(void* pair) {
  return onPair("ostsync_ok", pair, 0, [](SyncPair* p) { return p->ok ? 1 : 0; });
}

// ---- configuration

OST_EXPORT void ostsync_set_log_folder(void* pair, const char16_t* folder) {
  onPairText("ostsync_set_log_folder", pair, folder, [](SyncPair* p, const std::u16string& f) { p->setLogFolder(f); });
}

OST_EXPORT void ostsync_set_source_folder(void* pair, const char16_t* folder) {
  onPairText("ostsync_set_source_folder", pair, folder, [](SyncPair* p, const std::u16string& f) {
    p->setSourceFolder(f);
    handlerOf(p).setInsideFolder(f);
  });
}

OST_EXPORT void ostsync_set_dest_folder(void* pair, const char16_t* folder) {
  onPairText("ostsync_set_dest_folder", pair, folder, [](SyncPair* p, const std::u16string& f) {
    p->setDestFolder(f);
    handlerOf(p).setOutsideFolder(f);
  });
}

OST_EXPORT void ostsync_set_temp_folder(void* pair, const char16_t* folder) {
  onPairText("ostsync_set_temp_folder", pair, folder, [](SyncPair* p, const std::u16string& f) {
    p->setTempFolder(f);
    handlerOf(p).setTempFolder(f);
  });
}

OST_EXPORT void ostsync_set_state_path(void* pair, const char16_t* folder) {
  onPairText("ostsync_set_state_path", pair, folder, [](SyncPair* p, const std::u16string& f) { p->setStatePath(f); });
}

OST_EXPORT void ostsync_init_state(void* pair) {
  onPair("ostsync_init_state", pair, driven([](SyncPair* p) {
    p->initState();
    std::u16string state = p->getStatePath();
    // Without a state folder the quarantine folder would land in the file system's root.
    if (state.empty()) {
      Ostrel::logExportFailure("ostsync_init_state", "no state folder, no quarantine folder");
      return;
    }
    while (state.size() > 1 && state.back() == u'/') state.pop_back();
    handlerOf(p).setQuarFolder(state + u"/quar/");
  }));
}

OST_EXPORT void ostsync_set_FNE(void* pair, int on) {
  onPair("ostsync_set_FNE", pair, [on](SyncPair* p) { handlerOf(p).setFNE(on != 0); });
}

OST_EXPORT int ostsync_FNE_reset(void* pair, int mode, char16_t** out) {
  static const char* const name = "ostsync_FNE_reset";
  if (nullArgument(name, out, "out")) return 0;
  *out = nullptr;
  const int n = onPair(name, pair, -1, driven([&](SyncPair* p) {
    const std::u16string status = handlerOf(p).resetStateFNE(p->destStateList, mode == 1);
    // Written whatever the status: the list holds the names the files now carry.
    p->writeStateList(p->destStateList, p->destStateFile);
    return static_cast<int>(Ostrel::exportText(status, out));
  }));
  return n >= 0 ? n : Ostrel::exportEmptyText(out);
}

OST_EXPORT int ostsync_change_assetkey(void* pair, const char* assetId, int sequence, const char* key,
                                       const char* path) {
  static const char* const name = "ostsync_change_assetkey";
  if (assetId == nullptr || key == nullptr || path == nullptr) {
    Ostrel::logExportFailure(name, "null asset id, key or path");
    return -1;
  }
  Ostrel::ZeroingText keyCopy;
  keyCopy.assignCopy(key, std::char_traits<char>::length(key));
  return onPair(name, pair, -1, driven([&](SyncPair* p) {
    std::u16string folder;
    // A path that is not UTF-8 names no folder: the converter's error text is not one to walk.
    if (!Ostrel::utf8ToWide(path, folder)) {
      Ostrel::logExportFailure(name, "the path is not UTF-8");
      return -1;
    }
    CryptoSyncCopyHandler& handler = handlerOf(p);
    std::u16string error;
    std::vector<std::pair<std::u16string, std::u16string>> renamed;
    const int32_t r = handler.changeAssetKey(folder, assetId, sequence, keyCopy.str(), error, true, &renamed);
    if (!error.empty()) p->addNotification(u"ERROR", error, u"");
    if (renamed.empty()) return static_cast<int>(r);
    // Containers renamed to their plain names take their records along; left under the old
    // names, the next scan would see each as deleted and as new at once.
    p->moveStates(p->destStateList, renamed);
    // With name encryption on, the pair writes a file under its encrypted name (under the
    // asset it encrypts names with now): a container left under its plain name would get a
    // second one beside it with the next edit. The names are switched over here, as the host
    // does after switching name encryption on, but only when the pair's names are encrypted
    // under the new key itself: under the key being retired they would name containers that
    // the new key's holders cannot name. Otherwise they keep their plain names until the host
    // makes the new key the pair's own and switches the names over.
    bool namesUnderNewKey = false;
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      Ostrel::ZeroingText held;
      const std::string newId = std::string(assetId) + ":" + std::to_string(sequence);
      namesUnderNewKey = handler.defaultAsset == newId && handler.getPassword(newId, held);
    }
    if (handler.isFNE() && !namesUnderNewKey) {
      OST_LOG(Ostrel::Log::syncPair(), 0, "Names keep their plain form after the key change: the pair's names are "
                                          "not encrypted under the new key");
      p->addNotification(u"ERROR",
                         u"Containers keep their plain names after the key change until the new key is the pair's "
                         u"own and the names are switched over.",
                         u"");
    } else if (handler.isFNE()) {
      const std::u16string status = handler.resetStateFNE(p->destStateList, true);
      if (status != u"{\"status\":\"ok\"}") {
        OST_LOG(Ostrel::Log::syncPair(), 0, "Names after the key change: %ls", status);
        p->addNotification(u"ERROR", u"Some containers keep their plain names after the key change. Check log.", u"");
      }
    }
    p->writeStateList(p->destStateList, p->destStateFile);
    return static_cast<int>(r);
  }));
}

OST_EXPORT void ostsync_set_compression_flag(void* pair, int flag) {
  onPair("ostsync_set_compression_flag", pair, [flag](SyncPair* p) { handlerOf(p).setCompressionFlag(flag); });
}

OST_EXPORT void ostsync_set_soft_del(void* pair, int on) {
  onPair("ostsync_set_soft_del", pair, [on](SyncPair* p) { handlerOf(p).softDelete = on != 0; });
}

OST_EXPORT void ostsync_init_ignore_filter_JSON(void* pair, const char16_t* json) {
  onPairText("ostsync_init_ignore_filter_JSON", pair, json,
             [](SyncPair* p, const std::u16string& j) { handlerOf(p).initIgnoreFilterJSON(j); });
}

OST_EXPORT void ostsync_disable_ignore_filter(void* pair) {
  onPair("ostsync_disable_ignore_filter", pair, [](SyncPair* p) { handlerOf(p).disableIgnoreFilter(); });
}

OST_EXPORT void ostsync_cb_register_keynotfound(void* pair, KeyNotFoundCallback callback) {
  onPair("ostsync_cb_register_keynotfound", pair, [callback](SyncPair* p) { handlerOf(p).cbRegisterKeyNotFound(callback); });
}

// ---- asset keys

OST_EXPORT void ostsync_set_assetkey(void* pair, const char* assetId, int sequence, const char* key,
                                     const char16_t* sharePath) {
  static const char* const name = "ostsync_set_assetkey";
  if (nullArgument(name, assetId, "asset id") || nullArgument(name, key, "key")) return;
  onPair(name, pair, [&](SyncPair* p) {
    Ostrel::ZeroingText keyCopy;  // zeroed on every way out
    keyCopy.assignCopy(key, std::char_traits<char>::length(key));
    handlerOf(p).setAssetKey(assetId, sequence, keyCopy.str(), sharePath != nullptr ? sharePath : u"");
  });
}

OST_EXPORT void ostsync_remove_assetkey(void* pair, const char* assetId, int sequence, const char* sharePath) {
  static const char* const name = "ostsync_remove_assetkey";
  if (nullArgument(name, assetId, "asset id")) return;
  onPair(name, pair, [&](SyncPair* p) {
    std::u16string share;
    if (sharePath != nullptr) Ostrel::utf8ToWide(sharePath, share);
    handlerOf(p).removeAssetKey(assetId, sequence, share);
  });
}

OST_EXPORT void ostsync_clear_assets(void* pair) {
  onPair("ostsync_clear_assets", pair, [](SyncPair* p) { handlerOf(p).clearAssets(); });
}

// ---- sync cycle

OST_EXPORT void ostsync_sync_cycle(void* pair) {
  onPair("ostsync_sync_cycle", pair, driven([](SyncPair* p) { p->syncCycle(); }));
}

OST_EXPORT void ostsync_scan_src_changes(void* pair) {
  onPair("ostsync_scan_src_changes", pair, driven([](SyncPair* p) { p->scanSrcChanges(); }));
}

OST_EXPORT void ostsync_scan_dest_changes(void* pair) {
  onPair("ostsync_scan_dest_changes", pair, driven([](SyncPair* p) { p->scanDestChanges(); }));
}

OST_EXPORT void ostsync_sync_changes(void* pair) {
  onPair("ostsync_sync_changes", pair, driven([](SyncPair* p) { p->syncChanges(); }));
}

OST_EXPORT void ostsync_write_state(void* pair) {
  onPair("ostsync_write_state", pair, driven([](SyncPair* p) { p->writeState(); }));
}

OST_EXPORT void ostsync_sync_end(void* pair) {
  onPair("ostsync_sync_end", pair, driven([](SyncPair* p) { p->syncEnd(); }));
}

OST_EXPORT void ostsync_default_sleep(void* pair) {
  onPair("ostsync_default_sleep", pair, [](SyncPair* p) {
    int32_t seconds = 0;
    p->defaultSleep(seconds);
    p->sleepWithCheck(seconds, 1000);
  });
}

OST_EXPORT int ostsync_default_sleep_tell(void* pair) {
  return onPair("ostsync_default_sleep_tell", pair, 0, [](SyncPair* p) {
    int32_t seconds = 0;
    p->defaultSleep(seconds);
    return static_cast<int>(seconds);
  });
}

// ---- subset scans

OST_EXPORT void ostsync_sub_scan(void* pair, void* list) {
  onList("ostsync_sub_scan", pair, list, true,
         driven([](SyncPair* p, std::vector<std::u16string> folders) { p->subScanForChanges(std::move(folders)); }));
}

OST_EXPORT void ostsync_sub_scan_updates(void* pair, void* list, int release) {
  onList("ostsync_sub_scan_updates", pair, list, release == 1,
         driven([](SyncPair* p, std::vector<std::u16string> folders) { p->subScanForUpdates(std::move(folders)); }));
}

OST_EXPORT void ostsync_sub_scan_deletes(void* pair, void* list, int release) {
  onList("ostsync_sub_scan_deletes", pair, list, release == 1,
         driven([](SyncPair* p, std::vector<std::u16string> folders) { p->subScanForDeletes(std::move(folders)); }));
}

OST_EXPORT void ostsync_sub_resolve(void* pair) {
  onPair("ostsync_sub_resolve", pair, driven([](SyncPair* p) { p->subResolve(); }));
}

OST_EXPORT void ostsync_sub_scan_resolve(void* pair, void* list) {
  onList("ostsync_sub_scan_resolve", pair, list, true, driven([](SyncPair* p, std::vector<std::u16string> folders) {
    p->subScanForChanges(std::move(folders));
    p->sleepWithCheck(1, 250);
    p->subResolve();
  }));
}

// ---- state records

OST_EXPORT int ostsync_state_insert_record(void* pair, const char16_t* path) {
  if (nullArgument("ostsync_state_insert_record", path, "path")) return 0;
  return onPair("ostsync_state_insert_record", pair, 0,
                driven([path](SyncPair* p) { return p->stateInsertRecord(path) ? 1 : 0; }));
}

OST_EXPORT int ostsync_state_remove_record(void* pair, const char16_t* path) {
  if (nullArgument("ostsync_state_remove_record", path, "path")) return 0;
  return onPair("ostsync_state_remove_record", pair, 0,
                driven([path](SyncPair* p) { return p->stateRemoveRecord(path) ? 1 : 0; }));
}

// ---- notifications

OST_EXPORT int ostsync_get_notifications_JSON(void* pair, char16_t** json) {
  static const char* const name = "ostsync_get_notifications_JSON";
  if (nullArgument(name, json, "out")) return 0;
  *json = nullptr;
  const int n = onPair(name, pair, -1, [json](SyncPair* p) {
    // Written straight into the buffer handed out: a long list is never held twice over.
    return Ostrel::exportTextOf(p->notificationsJSONLength(), [p](char16_t* out) {
      p->writeNotificationsJSON([&out](std::u16string_view piece) {
        std::copy(piece.begin(), piece.end(), out);
        out += piece.size();
      });
    }, json);
  });
  return n >= 0 ? n : Ostrel::exportEmptyText(json);
}

OST_EXPORT void ostsync_clear_notifications(void* pair) {
  onPair("ostsync_clear_notifications", pair, [](SyncPair* p) { p->clearNotifications(); });
}

// ---- quarantine

OST_EXPORT int ostsync_quarantine_get_JSON(void* pair, char16_t** json) {
  static const char* const name = "ostsync_quarantine_get_JSON";
  if (nullArgument(name, json, "out")) return 0;
  *json = nullptr;
  const int n =
      onPair(name, pair, -1, [json](SyncPair* p) { return Ostrel::exportText(handlerOf(p).getQuarantineAsJSON(), json); });
  return n >= 0 ? n : Ostrel::exportEmptyText(json);
}

OST_EXPORT int ostsync_quarantine_clear_rec(void* pair, const char16_t* recordFile) {
  if (nullArgument("ostsync_quarantine_clear_rec", recordFile, "record file")) return 0;
  return onPair("ostsync_quarantine_clear_rec", pair, 0,
                [recordFile](SyncPair* p) { return handlerOf(p).clearQuarantineRecord(recordFile) ? 1 : 0; });
}

OST_EXPORT int ostsync_quarantine_get_last_update(void* pair) {
  return onPair("ostsync_quarantine_get_last_update", pair, 0, [](SyncPair* p) { return handlerOf(p).getLastUpdate(); });
}

// ---- files

OST_EXPORT int ostsync_remove_all_files(void* pair, const char* folder, char** out) {
  static const char* const name = "ostsync_remove_all_files";
  if (nullArgument(name, out, "out")) return 0;
  *out = nullptr;
  if (folder == nullptr) return 0;
  const int n = onPair(name, pair, -1, [&](SyncPair* p) {
    std::u16string wide;
    // A folder name that is not UTF-8 names no folder: the converter's error text must not
    // be removed in its place.
    if (!Ostrel::utf8ToWide(folder, wide)) {
      Ostrel::logExportFailure(name, "the folder is not UTF-8");
      return static_cast<int>(Ostrel::exportText(std::make_error_code(std::errc::invalid_argument).message(), out));
    }
    return static_cast<int>(Ostrel::exportText(handlerOf(p).removeAllFiles(wide), out));
  });
  return n >= 0 ? n : Ostrel::exportEmptyText(out);
}

// ---- links

OST_EXPORT int ostsync_resolve_symlink_or_junction(void* /*unused*/, const char16_t* path, char16_t** target,
                                                   int* length) {
  static const char* const name = "ostsync_resolve_symlink_or_junction";
  const Ostrel::ResolveCodes codes;
  if (target == nullptr || *target != nullptr) return kTargetNotNull;
  if (path == nullptr) return kNullPath;
  return guardedExport(name, codes.exception, [&] {
    std::u16string resolved;
    const int code = Ostrel::resolve_sym_or_junc(path, resolved);
    if (code < 1) return code;
    const int32_t n = Ostrel::exportText(resolved, target);
    if (*target == nullptr) return kNoMemory;
    if (length != nullptr) *length = n;
    return code;
  });
}


// ---- single names

OST_EXPORT int fn_encrypt(const char* name, const char* key, const char* sequence, char** out) {
  static const char* const exportName = "fn_encrypt";
  if (nullArgument(exportName, out, "out")) return 0;
  *out = nullptr;
  if (nullArgument(exportName, name, "name") || nullArgument(exportName, key, "key") ||
      nullArgument(exportName, sequence, "sequence")) {
    return Ostrel::exportEmptyText(out);
  }
  const int n = guardedExport(exportName, -1, [&] {
    std::u16string wide;
    // A name that is not UTF-8 has no encrypted name: the converter's error text must not
    // be encrypted in its place.
    if (!Ostrel::utf8ToWide(name, wide)) {
      Ostrel::logExportFailure(exportName, "the name is not UTF-8");
      return -1;
    }
    Ostrel::ZeroingText keyCopy;
    keyCopy.assignCopy(key, std::char_traits<char>::length(key));
    return static_cast<int>(Ostrel::exportText(Ostrel::fnEncrypt(wide, keyCopy.str(), sequence), out));
  });
  return n >= 0 ? n : Ostrel::exportEmptyText(out);
}

OST_EXPORT int fn_decrypt(const char* encryptedName, const char* key, char** out) {
  static const char* const exportName = "fn_decrypt";
  if (nullArgument(exportName, out, "out")) return 0;
  *out = nullptr;
  if (nullArgument(exportName, encryptedName, "name") || nullArgument(exportName, key, "key")) {
    return Ostrel::exportEmptyText(out);
  }
  const int n = guardedExport(exportName, -1, [&] {
    Ostrel::ZeroingText keyCopy;
    keyCopy.assignCopy(key, std::char_traits<char>::length(key));
    const std::u16string plain = Ostrel::fnDecrypt(encryptedName, keyCopy.str());
    std::string utf8;
    if (!Ostrel::wideToUtf8(plain, utf8)) return -1;
    Ostrel::exportText(utf8, out);
    if (*out == nullptr) return -1;
    // The count is the name's length in UTF-16 units, not the buffer's bytes.
    return static_cast<int>(plain.size());
  });
  return n >= 0 ? n : Ostrel::exportEmptyText(out);
}

// ---- single files

OST_EXPORT int single_encrypt(const char16_t* source, const char16_t* destination, const char16_t* tempFolder,
                              const char* assetId, int sequence, const char* key, int compress) {
  static const char* const name = "single_encrypt";
  if (nullArgument(name, source, "source") || nullArgument(name, destination, "destination") ||
      nullArgument(name, tempFolder, "temp folder") || nullArgument(name, assetId, "asset id") ||
      nullArgument(name, key, "key")) {
    return 0;
  }
  return guardedExport(name, 0, [&] {
    Ostrel::ZeroingText keyCopy;
    keyCopy.assignCopy(key, std::char_traits<char>::length(key));
    return Ostrel::singleEncrypt(source, destination, tempFolder, assetId, sequence, keyCopy.str(), compress != 0) ? 1
                                                                                                                  : 0;
  });
}

OST_EXPORT int single_decrypt(const char16_t* source, const char16_t* destination, const char16_t* tempFolder,
                              const char* assetId, int sequence, const char* key) {
  static const char* const name = "single_decrypt";
  if (nullArgument(name, source, "source") || nullArgument(name, destination, "destination") ||
      nullArgument(name, tempFolder, "temp folder") || nullArgument(name, assetId, "asset id") ||
      nullArgument(name, key, "key")) {
    return 0;
  }
  return guardedExport(name, 0, [&] {
    Ostrel::ZeroingText keyCopy;
    keyCopy.assignCopy(key, std::char_traits<char>::length(key));
    return Ostrel::singleDecrypt(source, destination, tempFolder, assetId, sequence, keyCopy.str()) ? 1 : 0;
  });
}

}  // extern "C"
