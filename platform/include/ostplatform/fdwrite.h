#pragma once
// Writing a whole buffer to a file descriptor.
#include <string_view>

namespace ostp {

// Writes every byte, going on after interrupted and short writes. False on the first error,
// with errno set.
bool writeAll(int fd, std::string_view data);

}  // namespace ostp
