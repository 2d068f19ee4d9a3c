#pragma once
// Open files the way the toolkit expects of the Windows file services: access and share modes,
// the five creation dispositions, sharing violations between open files (also between
// processes), delete on close, write-through, pipes and character devices.
//
// Paths may be given in the toolkit's prepared form: a leading "\\?\" is dropped and every
// '\' becomes '/' at this boundary, so a name holding '\' cannot be reached through here.
// Failures answer false (or kInvalidHandle) and leave a Win32 error number in lastError(),
// which is per thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace ostp {

using FileHandle = int;
constexpr FileHandle kInvalidHandle = -1;

// Access rights.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
// Share modes.
constexpr uint32_t kShareRead = 0x1;
constexpr uint32_t kShareWrite = 0x2;
constexpr uint32_t kShareDelete = 0x4;
// Creation dispositions.
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;
// Flags given with the attributes of a new file.
constexpr uint32_t kFlagWriteThrough = 0x80000000u;
constexpr uint32_t kFlagDeleteOnClose = 0x04000000u;
constexpr uint32_t kFlagBackupSemantics = 0x02000000u;  // needed to open a folder

enum class FileType { Unknown, Disk, Char, Pipe };

uint32_t lastError();
void setLastError(uint32_t err);

// The native (UTF-8, '/'-separated) form of a toolkit path.
std::string nativePath(std::u16string_view path);

// Opens a file, folder, device or pipe name ("\\server\pipe\name", see winpipe.h).
// flagsAndAttributes: attribute bits for a created file (read-only 0x1 creates it without
// write permission; this handle may still write) plus the kFlag bits above.
// An existing file without any write permission bit counts as read-only: opening it for
// writing is refused with 5 even for root, as on Windows.
// On success lastError() is 183 when CREATE_ALWAYS or OPEN_ALWAYS met an existing file.
FileHandle openFile(std::u16string_view path, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flagsAndAttributes);
// Whether openFile(path, access, share, kOpenExisting, 0) would succeed now, without opening
// a handle that others could see: the file exists, is no folder, this process may open it so,
// and no open handle's share mode (nor a lasting exclusive flock) refuses it. A pipe name is
// answered by opening it. The answer may be out of date as soon as it is given.
bool canOpenExisting(std::u16string_view path, uint32_t access, uint32_t share);
// canOpenExisting(path, kGenericRead, share) that keeps what it opened: when the answer is
// yes, a plain descriptor open for reading (and, in *st when given, its status), which no
// other open has to respect and the caller closes with ::close; kInvalidHandle with
// lastError() set when it is no. A pipe name is refused with 5. For a reader that asks
// before it reads and should not open the file twice. With followLink false, a symbolic
// link under the name is not opened (kInvalidHandle), whatever it points to.
int openExistingForRead(std::u16string_view path, uint32_t share, struct stat* st = nullptr, bool followLink = true);
// Closes the handle, releasing its share locks; deletes the file when it was opened with
// kFlagDeleteOnClose. A descriptor opened elsewhere may be closed here too.
bool closeFile(FileHandle h);

// One read of up to n bytes (fewer from a pipe); 0 bytes at the end of the data, and a pipe
// whose writer went away ends the data.
bool readFile(FileHandle h, void* buf, uint32_t n, uint32_t* done);
// One read of up to n bytes at offset of a file, leaving the handle's position alone.
bool readFileAt(FileHandle h, void* buf, uint32_t n, uint64_t offset, uint32_t* done);
// Writes all n bytes; on a full disk answers false with 112 and what was stored in *done.
bool writeFile(FileHandle h, const void* buf, uint32_t n, uint32_t* done);
// writeFile for a caller that knows whether h is a socket (sockets are written without the
// broken-pipe signal), so the call asks the system only to write.
bool writeFileKnown(FileHandle h, const void* buf, uint32_t n, uint32_t* done, bool socket);
// origin 0 begin, 1 current, 2 end; answers the new position.
bool seekFile(FileHandle h, int64_t offset, int origin, uint64_t* newPos);
bool setEndOfFile(FileHandle h);
bool flushFile(FileHandle h);
// socket, when given, tells whether the pipe is a socket.
FileType fileType(FileHandle h, bool* socket = nullptr);
// fileType of a handle openFile has just given, from what the open learnt (no system call).
FileType openedFileType(FileHandle h, bool* socket = nullptr);

struct FileInfo {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;  // FILETIME: 100 ns since 1601 (birth time, else change time)
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint64_t fileIndex = 0;  // inode
  uint32_t volumeSerial = 0;
  uint32_t links = 0;
};
bool fileInfo(FileHandle h, FileInfo* out);
// Any null time is left as it is; creation times cannot be set on Linux and are ignored.
bool setFileTimes(FileHandle h, const uint64_t* creation, const uint64_t* lastAccess,
                  const uint64_t* lastWrite);
// Answered as a volume without NTFS compression answers: false with 50.
bool setCompression(FileHandle h, uint16_t format);

// Test hook: after this many more bytes, writes to regular files fail as on a full disk
// (-1 switches it off). For tests of disk-full handling without a full volume.
void injectDiskFullAfter(int64_t bytes);

}  // namespace ostp
