#pragma once
// Writing a whole buffer to a file descriptor, naming the file open at one, and making folders
// and names reach the disk.
#include <string>
#include <string_view>

namespace ostp {

// Writes every byte, going on after interrupted and short writes. False on the first error,
// with errno set.
bool writeAll(int fd, std::string_view data);

// Gives the file open at fd (one made without a name, or any other) the name path relative to
// the folder open at folder (or AT_FDCWD) as a new link, never over anything: 0, or the errno
// (EEXIST when the name is taken). The descriptor itself is named where the system lets this
// process do so, else its /proc/self/fd entry is followed.
int linkDescriptorAt(int fd, int folder, const char* path);

// Brings the folder's entries (the names made, renamed or removed in it) to the disk: 0, or
// the errno. A file system that cannot sync a folder (EINVAL) counts as done.
int syncFolder(const std::string& folder);

// Makes the folder and every missing folder above it (mode, as mkdir takes it), each synced
// into the folder that holds it before anything is made inside it, so a name later written
// there never lies in a folder the disk lost: 0 (made is set when the folder itself was
// missing), or the errno; EEXIST when a file that is not a folder holds one of the names.
int makeFoldersDurably(const std::string& path, unsigned mode, bool* made = nullptr);

}  // namespace ostp
