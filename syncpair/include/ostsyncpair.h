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

// Every export catches whatever the engine raises: it logs the cause and answers its failure
// value (0 for a flag or a count, an empty text for a text result, nothing for the others).
// A null pair handle, list handle or text where one is needed is refused the same way.
//
// Texts: wide texts are zero-terminated UTF-16; "UTF-8" texts are converted to UTF-16;
// asset ids and keys are byte strings taken as they are. A text result is stored through the
// out pointer as a new buffer of n + 1 zero-filled units (n returned) and is released with
// freeme, never with another allocator.

// Releases a text buffer returned by an export; null does nothing.
OST_EXPORT void freeme(void* buffer);

// ---- Life cycle of a pair

// Creates a pair with its copy handler, stores its handle through pair and returns pair
// (null stored when it could not be made).
OST_EXPORT void** ostsync_init(void** pair);
// Destroys the pair and its copy handler; writes no state. Null does nothing.
OST_EXPORT void ostsync_delete(void* pair);
// 1 until a scan found a pair folder missing, then 0 for the rest of the pair's life.
OST_EXPORT int ostsync_ok(void* pair);

// ---- Configuration (the set-up phase, before ostsync_init_state)

// Logging into this folder ("log.properties" there, else "syncpair.log"); a missing folder
// changes nothing.
OST_EXPORT void ostsync_set_log_folder(void* pair, const char16_t* folder);
// The plain folder.
OST_EXPORT void ostsync_set_source_folder(void* pair, const char16_t* folder);
// The encrypted folder.
OST_EXPORT void ostsync_set_dest_folder(void* pair, const char16_t* folder);
OST_EXPORT void ostsync_set_temp_folder(void* pair, const char16_t* folder);
// The folder of the state files.
OST_EXPORT void ostsync_set_state_path(void* pair, const char16_t* folder);
// Loads both state files; the quarantine folder becomes "<state folder>/quar/" and is made
// when missing. Call after ostsync_set_state_path.
OST_EXPORT void ostsync_init_state(void* pair);
// Nonzero: file names on the encrypted side are encrypted (may be called during a cycle).
OST_EXPORT void ostsync_set_FNE(void* pair, int on);
// Gives every file of the destination state list the outside name the current name-encryption
// switch gives it: renamed on disk when mode is 1 (never over an existing file), otherwise
// only re-keyed to names already there; the list is then written to the destination state
// file. The status JSON through out ({"status":"ok"}, or "not_ok" with a "message"), freed
// with freeme; the result is its length. An empty text and 0 on failure.
OST_EXPORT int ostsync_FNE_reset(void* pair, int mode, char16_t** out);
// Rewrites the metadata of every container below path (UTF-8, on the encrypted side) to list
// the asset "<assetId>:<sequence>" alone, wrapped under key; containers under encrypted names
// take their plain names. The count of containers rewritten; -1 for a null argument, a
// missing folder or one on the plain side; -2 when a file-system error ended the walk (also
// posted as an "ERROR" notification).
OST_EXPORT int ostsync_change_assetkey(void* pair, const char* assetId, int sequence, const char* key,
                                       const char* path);
// Nonzero: containers are deflated at level 9; 0: stored.
OST_EXPORT void ostsync_set_compression_flag(void* pair, int flag);
// Nonzero: deleted files go to the trash.
OST_EXPORT void ostsync_set_soft_del(void* pair, int on);
OST_EXPORT void ostsync_cb_register_keynotfound(void* pair, KeyNotFoundCallback callback);
// Loads the user's ignore filter (JSON); a text that does not parse leaves the filter as it was.
OST_EXPORT void ostsync_init_ignore_filter_JSON(void* pair, const char16_t* json);
// Switches the user's ignore filter off until the next ostsync_init_ignore_filter_JSON.
OST_EXPORT void ostsync_disable_ignore_filter(void* pair);

// ---- Asset keys (may be called from another thread while a cycle runs)

// Stores the key of assetId:sequence; with a share path (null: none) for that share folder.
// The export's own copy of the key is overwritten with zeros afterwards.
OST_EXPORT void ostsync_set_assetkey(void* pair, const char* assetId, int sequence, const char* key,
                                     const char16_t* sharePath);
// sharePath is UTF-8 (null: none).
OST_EXPORT void ostsync_remove_assetkey(void* pair, const char* assetId, int sequence, const char* sharePath);
OST_EXPORT void ostsync_clear_assets(void* pair);

// ---- Sync cycle (on the calling thread)

// One whole cycle: both scans, both directions of resolution, state written, cycle ended.
OST_EXPORT void ostsync_sync_cycle(void* pair);
// The steps of a cycle, in this order.
OST_EXPORT void ostsync_scan_src_changes(void* pair);
OST_EXPORT void ostsync_scan_dest_changes(void* pair);
OST_EXPORT void ostsync_sync_changes(void* pair);
OST_EXPORT void ostsync_write_state(void* pair);
OST_EXPORT void ostsync_sync_end(void* pair);
// Sleeps the pause before the next cycle, in interruptible steps of one second.
OST_EXPORT void ostsync_default_sleep(void* pair);
// The pause before the next cycle in seconds, without sleeping.
OST_EXPORT int ostsync_default_sleep_tell(void* pair);

// ---- Single file names (no pair)

// The encrypted name ("v)0,<sequence>,<...>.ostrel") of one plain file name (UTF-8, no folder
// part) under the key text, with the sequence text; returns its length in bytes. An empty
// text and 0 when the name is empty or not UTF-8, the sequence is not a number, or the
// cipher fails.
OST_EXPORT int fn_encrypt(const char* name, const char* key, const char* sequence, char** out);
// The plain name of an encrypted name under the key text, as UTF-8. Returns the name's length
// in UTF-16 units (equal to the byte count only for ASCII names). An empty text and 0 when
// the name cannot be decrypted to a safe plain name (wrong key, damage). Each UTF-16 unit of
// the name is encoded on its own: a character outside the Basic Multilingual Plane comes as
// its two surrogate halves of three bytes each (six bytes, as in CESU-8, not the four bytes of
// standard UTF-8; U+1F600 is ED A0 BD ED B8 80) and counts 2 in the result.
OST_EXPORT int fn_decrypt(const char* encryptedName, const char* key, char** out);

// ---- Single files (no pair)

// Encrypts the source file into a container at destination for the asset
// "<assetId>:<sequence>" under key, deflated when compress is nonzero, built in a work folder
// below tempFolder. 1 when written; 0 otherwise (same file, missing source, a failure), with
// the cause on standard error.
OST_EXPORT int single_encrypt(const char16_t* source, const char16_t* destination, const char16_t* tempFolder,
                              const char* assetId, int sequence, const char* key, int compress);
// Decrypts the container at source into the plain file destination (replaced when there)
// with the one asset key given. 1 when written; 0 otherwise (wrong key, same file, a locked
// destination, a damaged container).
OST_EXPORT int single_decrypt(const char16_t* source, const char16_t* destination, const char16_t* tempFolder,
                              const char* assetId, int sequence, const char* key);

// ---- Encrypted containers (no pair)
//
// A container is a ZIP file: the member "Content" (deflated at level 9, or stored, and
// AES-256 encrypted under the password) and the metadata member in the clear. Narrow paths
// are UTF-8, wide ones UTF-16; a password is a byte string up to its zero. Results: 0 done; a
// positive toolkit status (6 password refused, 11 no password, 1001 no archive of a known
// type, 104 a member name that would leave the folder); 2 any other failure, a null path
// included; 3 a member could not be written. A failure writes no container (an older one at
// the path stays) and leaves nothing in a target folder that was not there before.

// A container of the source file alone, stored under its path, deflated and encrypted.
OST_EXPORT int zipenc(const char* source, const char* archive, const char* password);
OST_EXPORT int zipenc_w(const char16_t* source, const char16_t* archive, const char* password);
// A container of "Content" (the source) and, when metaFile is not null, the metadata file
// under its own name; compress 0 stores both, any other value deflates them.
// zipenc_meta_w answers 3 when the container does not hold two members.
OST_EXPORT int zipenc_meta(const char* source, const char* archive, const char* password,
                           const char* metaFile, int compress);
OST_EXPORT int zipenc_meta_w(const char16_t* source, const char16_t* archive, const char* password,
                             const char16_t* metaFile, int compress);
// Extracts every member into the folder (replacing files of the same names).
OST_EXPORT int zipdec(const char* archive, const char* folder, const char* password);
// zipdec under a second name; the fourth argument is ignored.
OST_EXPORT int zipdec_meta(const char* archive, const char* folder, const char* password,
                           const char* ignored);
OST_EXPORT int zipdec_w(const char16_t* archive, const char16_t* folder, const char* password);
// As zipdec_w, then deletes the extracted metadata file folder/metaName (null: 2).
OST_EXPORT int zipdec_meta_w(const char16_t* archive, const char16_t* folder, const char* password,
                             const char16_t* metaName);
// One member's bytes and a zero byte in a new block stored through *out (null unless the
// result is 0), released with freeme. The member is extracted into the folder (null: the
// current folder) and deleted again. Results: 0, -1 no member name, -2 no such member, -3
// any other failure (a null archive or out included), or a toolkit status. get_zip_meta
// detects the type (and prints "type: <n>" on standard output); get_zip_meta_w reads ZIP.
OST_EXPORT int get_zip_meta(const char* archive, const char* member, const char* folder, char** out);
OST_EXPORT int get_zip_meta_w(const char16_t* archive, const char16_t* member, const char16_t* folder,
                              char** out);
// Replaces the member named like the metadata file (or adds it), deflated and in the clear,
// and copies the other members as they are stored (no password). The old container stays
// whole until the new one replaces it, also when the process dies during the update.
OST_EXPORT int zip_update_meta_w(const char16_t* archive, const char16_t* metaFile);

// ---- Folder lists for the subset scans

// Stores a new empty list through list and returns list. The list is the host's until an
// export that consumes it frees it.
OST_EXPORT void** ostsync_vw_new(void** list);
// Appends a copy of the zero-terminated path.
OST_EXPORT void ostsync_vw_add(void* list, const char16_t* path);

// Scans the listed folders for changes, then frees the list.
OST_EXPORT void ostsync_sub_scan(void* pair, void* list);
// Scans the listed folders for updates only / deletions only; the list is freed only when
// release is 1, otherwise it stays the host's.
OST_EXPORT void ostsync_sub_scan_updates(void* pair, void* list, int release);
OST_EXPORT void ostsync_sub_scan_deletes(void* pair, void* list, int release);
// Rename detection, resolution and the end of the pass after the subset scans.
OST_EXPORT void ostsync_sub_resolve(void* pair);
// ostsync_sub_scan, a pause of 250 ms, ostsync_sub_resolve; the list is always freed.
OST_EXPORT void ostsync_sub_scan_resolve(void* pair, void* list);

// ---- State records: 1 done, 0 not

// Records the path's current state on its side and writes that side's state file.
OST_EXPORT int ostsync_state_insert_record(void* pair, const char16_t* path);
// Removes the path's record, and those under it, and writes that side's state file.
OST_EXPORT int ostsync_state_remove_record(void* pair, const char16_t* path);

// ---- Notifications

// {"notifications":[{"message":..,"more":..,"type":..},...]} ("more" only when not empty);
// the list is left as it is.
OST_EXPORT int ostsync_get_notifications_JSON(void* pair, char16_t** json);
OST_EXPORT void ostsync_clear_notifications(void* pair);

// ---- Quarantine

// {"quarantined":[{"record_file":..,"errorid":..,"message":..,"timestamp":..,
// "quarantine_path":..,"more":..},...]}, record files in name order ("more" only when the
// record has it: an object when it is one, else a string).
OST_EXPORT int ostsync_quarantine_get_JSON(void* pair, char16_t** json);
// Removes the record file named by a record_file value of the JSON: 1 removed or already gone,
// 0 when it could not be removed or names no record file of the quarantine folder.
OST_EXPORT int ostsync_quarantine_clear_rec(void* pair, const char16_t* recordFile);
// Time of the last change of the quarantine records (seconds since 1970 UTC, low 32 bits);
// may be called from another thread while a cycle runs.
OST_EXPORT int ostsync_quarantine_get_last_update(void* pair);

// ---- Files

// Removes the folder (UTF-8) with everything below it; *text receives the text of the
// outcome (the system's message for success when all went well). A null folder stores null
// and returns 0.
OST_EXPORT int ostsync_remove_all_files(void* pair, const char* folder, char** text);

// ---- Links

// The target of a symbolic link as an absolute "/"-separated path ("/" at the end for a
// folder). *target must be null on entry; it receives a new text of *length characters for
// results 1 and 2. Results: 2 junction or mount point, 1 symbolic link, 0 neither, -1 empty
// path, -3 failure while resolving, -4 target not pointing to a null pointer, -5 null path,
// -6 no memory for the result, -7 the path could not be examined (missing, unreadable) or
// is another kind of link. The first argument is not used.
OST_EXPORT int ostsync_resolve_symlink_or_junction(void* unused, const char16_t* path, char16_t** target,
                                                   int* length);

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
