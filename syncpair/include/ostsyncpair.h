#pragma once
// The engine's exported functions, for hosts that load libostsyncpair.so.
#define OST_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

// Asked by the engine for an asset key it does not hold. assetId points to a pointer to the
// zero-terminated asset id text ("<asset id>:<sequence>") of idLength bytes. The host sets
// *key to a zero-terminated key text (left null: no key) and may set *sharePath to the
// zero-terminated UTF-8 share folder the key belongs to. Returning 0 hands both texts to the
// engine, which releases them with free(); any other value leaves them with the host.
typedef int (*KeyNotFoundCallback)(char** assetId, int idLength, char** key, char** sharePath);

// ---- Folder lists for the subset scans

// Stores a new empty list through list and returns list. The list is the host's until an
// export that consumes it frees it.
OST_EXPORT void** ostsync_vw_new(void** list);
// Appends a copy of the zero-terminated path.
OST_EXPORT void ostsync_vw_add(void* list, const char16_t* path);

// ---- Folder watcher

// Receives one changed path on a watcher thread, while the watcher's lock is held: it must
// return quickly and call no ostsync_fw_ function.
typedef void (*FolderWatchCallback)(const char16_t* path);

// Stores a new watcher through watcher and returns watcher.
OST_EXPORT void** ostsync_fw_init(void** watcher);
// Adds a folder tree to watch (a link is watched at its target); a missing path adds nothing.
OST_EXPORT void ostsync_fw_add_filter(void* watcher, const char16_t* path);
// Changed paths go to the callback instead of being collected; register before starting.
OST_EXPORT void ostsync_fw_register_cb(void* watcher, FolderWatchCallback callback);
// Starts one thread per folder tree; changes made after it returns are seen. Does nothing
// when started already.
OST_EXPORT void ostsync_fw_startwatch(void* watcher);
// 1 when a path was collected since the last ostsync_fw_get_changes, else 0.
OST_EXPORT int ostsync_fw_change_occurred(void* watcher);
// Takes the collected paths and stores, through list, a new list of the folders that need a
// new look: a changed file's folder, a changed folder and its parent, a deleted path's parent,
// a whole watched tree as its root.
OST_EXPORT void ostsync_fw_get_changes(void* watcher, void** list);
// Stops every watcher thread; with join != 0 waits until they have ended.
OST_EXPORT void ostsync_fw_endwatch(void* watcher, int join);
// Stops and joins the threads, then frees the watcher. A null watcher is ignored.
OST_EXPORT void ostsync_fw_delete(void* watcher);

#ifdef __cplusplus
}
#endif
