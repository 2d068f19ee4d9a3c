#pragma once
// Whole-file reads at the native boundary for the engine's own small files (state files,
// rename ids), raising std::system_error with the errno of what failed.
#include <cstddef>
#include <string>

namespace Ostrel {

// Reads the file at the native path; extraFlags are added to O_RDONLY (O_NOFOLLOW, say).
// With limit > 0 it stops once more than limit bytes are in hand.
std::string readNativeFile(const std::string& native, int extraFlags = 0, size_t limit = 0);

}  // namespace Ostrel
