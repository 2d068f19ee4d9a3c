#pragma once
// Writing a whole buffer to a file descriptor, and naming the file open at one.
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

}  // namespace ostp
