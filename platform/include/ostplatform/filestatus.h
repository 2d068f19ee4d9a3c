#pragma once
// File status for wide (UTF-16) paths. "Not found" (ENOENT, ENOTDIR) is an answer; every
// other failure is raised as std::filesystem::filesystem_error carrying the errno.
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostp {

struct FileStatus {
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from symlinkStatus: the entry itself is a link
  uint64_t size = 0;
  int64_t mtimeSec = 0;     // seconds since 1970-01-01 UTC
  uint32_t mtimeNsec = 0;
  int64_t ctimeSec = 0;     // the last change of the entry itself: no writer sets it
  uint32_t ctimeNsec = 0;
  uint32_t mode = 0;        // st_mode bits
  uint64_t inode = 0;
  uint64_t device = 0;
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Status following links; empty when the path does not exist.
std::optional<FileStatus> status(std::u16string_view path);
// Status of the entry itself (links not followed); empty when it does not exist.
std::optional<FileStatus> symlinkStatus(std::u16string_view path);

// status (follow) or symlinkStatus of the entry name (as the folder holds it) in the folder
// open on folderFd; folder and wideName name the entry in a raised error.
std::optional<FileStatus> statusAt(int folderFd, const std::string& name, bool follow, std::u16string_view folder,
                                   std::u16string_view wideName);

bool exists(std::u16string_view path);        // follows links
bool isDirectory(std::u16string_view path);   // follows links; false when missing
bool isSymlink(std::u16string_view path);     // the entry itself; false when missing
// The target text of a symbolic link as stored; empty when the path is no link or cannot be
// read as one.
std::optional<std::u16string> readSymlink(std::u16string_view path);
// These raise the not-found error too, since a missing path has no size or time.
uint64_t fileSize(std::u16string_view path);
int64_t lastWriteSeconds(std::u16string_view path);
uint64_t lastWriteFileTime(std::u16string_view path);

// Set the modification time of the file open at fd, or at path (links followed), and keep
// its access time; 0, or -1 with errno set. The access time is given as it stands rather
// than left out: exFAT through FUSE sets the modification time to the present when the
// access time is left out.
int setModifiedTime(int fd, const struct timespec& modified);
int setModifiedTimeAt(const char* path, const struct timespec& modified);

uint64_t unixToFileTime(int64_t sec, uint32_t nsec = 0);
int64_t fileTimeToUnix(uint64_t fileTime);

// The process's current folder, and the absolute form of a path ("/" separators, no
// normalisation of "." or ".."; a relative path is appended to the current folder).
std::u16string currentFolder();
std::u16string absolute(std::u16string_view path);

// Raise the file-system error for errno err on path (op names the failing call).
[[noreturn]] void throwFsError(int err, std::u16string_view path, const char* op);

}  // namespace ostp
