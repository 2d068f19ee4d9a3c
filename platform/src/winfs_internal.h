#pragma once
// Shared between the file and path halves of the Windows file services.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostp::detail {

// Attributes of an entry from its stat, its last name component and (for files and folders)
// the bits kept in the extended attribute; fd or path reaches the extended attribute.
uint32_t attributesOf(const struct stat& st, std::string_view leafName, int fd,
                      const std::string& nativePath);
// Keeps hidden, system, archive, temporary and not-content-indexed where the volume can.
void storeExtraAttributes(int fd, const std::string& nativePath, uint32_t attributes);
uint64_t fileTimeOf(const struct timespec& ts);
uint32_t volumeSerialOf(uint64_t dev);
// 3 when the parent folder of the path is missing too, else 2.
uint32_t notFoundError(const std::string& nativePath);
std::string_view leafOf(std::string_view nativePath);
// Takes a descriptor this layer just opened into the handle table with its share mode, as
// openFile would have; on a sharing conflict the descriptor is closed and -1 answered (32).
int adoptDescriptor(int fd, const std::string& nativePath, uint32_t access, uint32_t share);
// The same for a file just created under a fresh name (O_EXCL): its modes are recorded
// without checking for other opens, which it cannot have had.
int adoptCreatedDescriptor(int fd, const std::string& nativePath, uint32_t access, uint32_t share);
// A regular file made without a name (O_TMPFILE): recorded as one, with no share mode (nobody
// can open it) and without asking the system what it is.
int adoptUnnamedDescriptor(int fd);
// Makes a file without a name (O_TMPFILE, permission bits mode less the umask) in the folder
// path relative to folder and adopts it; false (last error "not supported") where the system
// cannot make or later name one.
bool openUnnamedAt(int folder, const char* path, FileHandle* handle, uint32_t mode = 0600);

}  // namespace ostp::detail
