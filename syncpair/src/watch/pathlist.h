#pragma once
// The list of wide paths behind the host's list handle: made empty by the host or filled
// from the folder watcher's changes, kept in insertion order, and handed to the subset scans,
// which take a copy and free it. The host owns a list until an export frees it.
#include <string>
#include <vector>

namespace Ostrel {

using PathList = std::vector<std::u16string>;

}  // namespace Ostrel
