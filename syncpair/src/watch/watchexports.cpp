// The folder watcher's exported functions. A watcher handle is a FolderWatcher; the folder
// list that the watcher hands out is the same list the subset scans consume. Nothing thrown
// inside gets past an export.
#include "foundation/exportguard.h"
#include "ostsyncpair.h"
#include "state/synclinks.h"
#include "watch/folderwatcher.h"
#include "watch/pathlist.h"

using Ostrel::FolderWatcher;
using Ostrel::guardedExport;
using Ostrel::nullArgument;

namespace {

// Runs body(watcher) unless the handle is null.
template <typename F>
void onWatcher(const char* name, void* handle, F&& body) {
  // The null check stands outside the guarded call, so body can use its watcher without testing
  // it. With a null handle body does not run, and a caller that returns a value keeps its own
  // default.
  if (nullArgument(name, handle, "watcher")) return;
  guardedExport(name, [&] { body(static_cast<FolderWatcher*>(handle)); });
}

}  // namespace

extern "C" {

// The out slot is set to null before construction, so a constructor that throws leaves the host a
// null handle and not an old one.
OST_EXPORT void** ostsync_fw_init(void** watcher) {
  if (nullArgument("ostsync_fw_init", watcher, "out")) return watcher;
  *watcher = nullptr;
  return guardedExport("ostsync_fw_init", watcher, [&] {
    *watcher = new FolderWatcher();
    return watcher;
  });
}

OST_EXPORT void ostsync_fw_add_filter(void* watcher, const char16_t* path) {
  if (nullArgument("ostsync_fw_add_filter", path, "path")) return;
  onWatcher("ostsync_fw_add_filter", watcher, [path](FolderWatcher* w) {
    const std::u16string given(path);
    std::u16string target;
    // When the link lookup fills in no target, the path goes on as given. FolderWatcher::addFilter
    // then drops a path that does not exist.
    Ostrel::resolve_sym_or_junc(given, target);
    w->addFilter(target.empty() ? given : target);
  });
}

OST_EXPORT void ostsync_fw_register_cb(void* watcher, FolderWatchCallback callback) {
  onWatcher("ostsync_fw_register_cb", watcher, [callback](FolderWatcher* w) { w->registerCallback(callback); });
}

OST_EXPORT void ostsync_fw_startwatch(void* watcher) {
  // A root added after this call gets no thread until endWatch and another start, because
  // startWatch does nothing while started is set.
  onWatcher("ostsync_fw_startwatch", watcher, [](FolderWatcher* w) { w->startWatch(); });
}

OST_EXPORT int ostsync_fw_change_occurred(void* watcher) {
  int changed = 0;
  // Asking does not clear the flag; fetching the changes does. While a callback is registered,
  // paths go to it and the flag is not set.
  onWatcher("ostsync_fw_change_occurred", watcher, [&](FolderWatcher* w) { changed = w->changeOccurred() ? 1 : 0; });
  return changed;
}

OST_EXPORT void ostsync_fw_get_changes(void* watcher, void** list) {
  if (nullArgument("ostsync_fw_get_changes", list, "list")) return;
  *list = nullptr;
  // Fetching empties the watcher's record, so a second call returns only later changes. If
  // getChanges throws, the list stays null.
  onWatcher("ostsync_fw_get_changes", watcher,
            [list](FolderWatcher* w) { *list = new Ostrel::PathList(w->getChanges()); });
}

OST_EXPORT void ostsync_fw_endwatch(void* watcher, int join) {
  // With join zero the call signals and interrupts the threads but does not wait for them to end.
  onWatcher("ostsync_fw_endwatch", watcher, [join](FolderWatcher* w) { w->endWatch(join != 0); });
}

OST_EXPORT void ostsync_fw_delete(void* watcher) {
  if (watcher == nullptr) return;
  // The destructor stops and joins the watch threads, so this call can block until they have
  // ended.
  guardedExport("ostsync_fw_delete", [watcher] { delete static_cast<FolderWatcher*>(watcher); });
}

}  // extern "C"
