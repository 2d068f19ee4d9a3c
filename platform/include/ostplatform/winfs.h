#pragma once
// Path operations of the Windows file services as the toolkit's file system layer needs them:
// attributes, folders, deletes, moves that never replace, temporary names, folder listings,
// volume queries, security descriptors and the EFS entry. Paths as in winfile.h; failures
// answer false and leave a Win32 error number in lastError().
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostplatform/winfile.h"

namespace ostp {

// Attribute bits.
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kAttrTemporary = 0x100;
constexpr uint32_t kAttrReparsePoint = 0x400;
constexpr uint32_t kAttrCompressed = 0x800;
constexpr uint32_t kAttrNotContentIndexed = 0x2000;
constexpr uint32_t kAttrEncrypted = 0x4000;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Attributes are made from the mode: read-only when a file has no write bit, hidden for a
// name that starts with '.', folder, reparse point for a symbolic link (not followed).
// Hidden, system, archive and not-content-indexed as set by setAttributes are kept in the
// extended attribute "user.ostattr" where the volume has them.
uint32_t getAttributes(std::u16string_view path);  // kInvalidAttributes when missing
// Whether the path itself is a symbolic link (one status query, without the attributes or the
// error detail getAttributes works out; the last error is left as it was).
bool isSymbolicLink(std::u16string_view path);
// Whether a path names nothing, a folder (a link to one too) or anything else, from one status
// query (two for a link), reading no attributes; sets no error.
enum class PathKind { Missing, File, Folder };
PathKind pathKind(std::u16string_view path);
// What is at path itself, a link not followed (File: anything but a link or a folder); with
// its device and inode when asked for and it is there.
enum class EntryKind { Missing, Link, File, Folder };
EntryKind entryKind(std::u16string_view path, uint64_t* device = nullptr, uint64_t* inode = nullptr);
bool setAttributes(std::u16string_view path, uint32_t attributes);
// The permission bits of a regular file: those of unixMode (never set-user-id, set-group-id
// or sticky), or, for unixMode 0, the usual mode of a new file (0666 less the umask). Links
// and other kinds of file are left as they are.
bool setFilePermissions(std::u16string_view path, uint32_t unixMode);
// The permission bits of setFilePermissions and, when withAttributes, the attributes of
// setAttributes on an open regular file (the descriptor h), as for a file written under a
// temporary name before it takes its own: no path is looked up again. The read-only attribute
// takes the write bits away; a mode without write bits is kept as it is (setAttributes would
// give the owner one back). Other kinds of file are left as they are.
// newFile: the file was just made (a regular file, by this process) and holds no stored
// attributes, so the plain ones (archive alone) need not be stored and its kind and mode are
// not asked for. modeSet (with newFile): it was made with the permission bits it is to have
// (madeWithPermissions), which are not set again.
bool setOpenFilePermissions(int h, uint32_t unixMode, bool withAttributes, uint32_t attributes,
                            bool newFile = false, bool modeSet = false);
// The permission bits setFilePermissions and setOpenFilePermissions give a regular file.
uint32_t permissionsFor(uint32_t unixMode, bool readOnly);
// Whether a file made with the permission bits made has mode: the umask takes nothing from
// them. (A default access list of the folder can only take more away.)
bool madeWithPermissions(uint32_t made, uint32_t mode);
// The process's file-creation mask, read without changing it.
uint32_t currentUmask();

struct AttributeData {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;  // FILETIME
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
};
bool getAttributeData(std::u16string_view path, AttributeData* out);
// The same for the file open at fd (what it was opened on, links followed), whose name is
// the last part of path: one status query of the descriptor, no lookup of the path.
bool getAttributeDataOf(int fd, std::u16string_view path, AttributeData* out);

bool createDirectory(std::u16string_view path);
// A symbolic link given here is removed as a link, never followed.
bool removeDirectory(std::u16string_view path);
// Refuses a read-only file (5) and a folder (5), as on Windows.
bool deleteFile(std::u16string_view path);

// Never replaces an existing target (183). Across file systems it fails with 17 unless
// allowCopy is set; then a file or a whole tree is copied (links as links) and the source
// removed afterwards.
bool moveFile(std::u16string_view from, std::u16string_view to, bool allowCopy);
// Renames a file over an existing one in one step (the target is replaced atomically, or
// left as it was). Both must lie on one file system.
bool replaceFile(std::u16string_view from, std::u16string_view to);

// What a file's security descriptor carries here: its owner, group and access bits.
struct FileSecurity {
  uint32_t mode = 0;  // the permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
};
bool getFileSecurity(std::u16string_view path, FileSecurity* out);
// The access bits always; owner and group where the process may give them (a plain user
// keeps its own, which is not a failure).
bool setFileSecurity(std::u16string_view path, const FileSecurity& security);
// The same on an open file (the descriptor h), for a file not named yet.
bool setOpenFileSecurity(int h, const FileSecurity& security);

// A fresh name "<prefix><4 hex digits>.tmp" in the folder, created once with O_EXCL and mode
// 0600. With keepOpen the descriptor stays open for reading and writing without sharing and
// is returned in *handle; otherwise the empty file is left on disk and the handle closed.
bool createTempName(std::u16string_view folder, std::u16string_view prefix, std::u16string* out,
                    bool keepOpen, FileHandle* handle);
// A regular file without a name in the folder (O_TMPFILE), with the permission bits mode less
// the umask (0600 unless told otherwise), open for reading and writing: nobody else can open
// it, and it vanishes with its last descriptor until placeUnnamedFile gives it a name. The handle is a plain descriptor (no share mode is
// recorded: nobody can open the file meanwhile) that closeFile closes. Fails with 50 where the
// file system cannot make such a file (callers then use createTempName), with 3 when the folder
// is missing.
bool createUnnamedFile(std::u16string_view folder, FileHandle* handle, uint32_t mode = 0600);
// Gives a file of createUnnamedFile its name in one step, while the handle is still open. An
// existing target is replaced in one step (the file takes a fresh temporary name beside it
// first and is renamed over the target), as replaceFile does.
bool placeUnnamedFile(FileHandle h, std::u16string_view to);
// The system folder for temporary files, with a trailing '/': $TMPDIR, else /tmp/.
std::u16string tempPath();
std::u16string currentDirectory();
// Absolute form: '/'-separated, "." and ".." resolved textually, a trailing '/' kept.
std::u16string fullPathName(std::u16string_view path);

struct FindData : AttributeData {
  std::u16string name;
};
// The entries of a folder whose names match the last component of the pattern ("*" and "?",
// case-insensitive as Windows finds files; "*.*" matches every name), in the order of
// listFolder, without "." and "..". Symbolic links carry kAttrReparsePoint and are not
// followed, except that a link to a folder also carries kAttrDirectory. False with 2 when
// nothing matches, 3 when the folder is missing.
bool findFiles(std::u16string_view pattern, std::vector<FindData>* out);

// Volume queries: the volume that holds the path (its nearest existing ancestor).
bool diskFreeSpace(std::u16string_view path, uint64_t* freeToCaller, uint64_t* total,
                   uint64_t* totalFree);
constexpr uint32_t kDriveUnknown = 0, kDriveNoRootDir = 1, kDriveRemovable = 2,
                   kDriveFixed = 3, kDriveRemote = 4, kDriveCdrom = 5, kDriveRamdisk = 6;
uint32_t driveType(std::u16string_view path);
// A serial number that stays the same for one volume; the label is empty (no volume label
// store on Linux), and setting one fails with 50.
bool volumeInformation(std::u16string_view path, std::u16string* label, uint32_t* serial,
                       std::u16string* fileSystemName);
bool setVolumeLabel(std::u16string_view path, std::u16string_view label);

// A security descriptor as an opaque blob: owner, group and permission bits of the file.
bool getSecurityBlob(std::u16string_view path, std::vector<uint8_t>* blob);
// Applies the permission bits and, when they differ, owner and group; a blob that is not one
// of ours fails with 1338 (invalid security descriptor).
bool setSecurityBlob(std::u16string_view path, const std::vector<uint8_t>& blob);
// Answered as a volume without EFS answers: false with 50.
bool encryptFile(std::u16string_view path);

}  // namespace ostp
