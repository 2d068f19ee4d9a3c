// The folder watcher's exported functions. A watcher handle is a FolderWatcher; the folder
// list that the watcher hands out is the same list the subset scans consume.
#include "ostsyncpair.h"
#include "state/synclinks.h"
#include "watch/folderwatcher.h"
#include "watch/pathlist.h"

using Ostrel::FolderWatcher;

namespace {
FolderWatcher* watcherOf(void* handle) { return static_cast<FolderWatcher*>(handle); }
}  // namespace

extern "C" {

OST_EXPORT void** ostsync_fw_init(void** watcher) {
  *watcher = new FolderWatcher();
  return watcher;
}

OST_EXPORT void ostsync_fw_add_filter(void* watcher, const char16_t* path) {
  const std::u16string given(path);
  std::u16string target;
  Ostrel::resolve_sym_or_junc(given, target);
  watcherOf(watcher)->addFilter(target.empty() ? given : target);
}

OST_EXPORT void ostsync_fw_register_cb(void* watcher, FolderWatchCallback callback) {
  watcherOf(watcher)->registerCallback(callback);
}

OST_EXPORT void ostsync_fw_startwatch(void* watcher) { watcherOf(watcher)->startWatch(); }

OST_EXPORT int ostsync_fw_change_occurred(void* watcher) { return watcherOf(watcher)->changeOccurred() ? 1 : 0; }

OST_EXPORT void ostsync_fw_get_changes(void* watcher, void** list) {
  *list = new Ostrel::PathList(watcherOf(watcher)->getChanges());
}

OST_EXPORT void ostsync_fw_endwatch(void* watcher, int join) { watcherOf(watcher)->endWatch(join != 0); }

OST_EXPORT void ostsync_fw_delete(void* watcher) { delete watcherOf(watcher); }

}  // extern "C"
