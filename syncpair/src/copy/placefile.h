#pragma once
// Putting a file into a pair folder so that its name only ever names a whole file: the bytes
// go to an unnamed file in the target's own folder (a hidden named one where the file system
// has no unnamed files), reach the disk, and only then take the name. A crash part-way leaves
// the old file (or nothing) under the name, never half a file.
#include <string>
#include <system_error>

namespace Ostrel {

// Copies from over to, replacing whatever file is there. The copy keeps from's modification
// time and, when to existed, to's permission bits. Raises the file-system error; on failure
// to is untouched. The parent folder of to must exist.
void placeCopy(const std::u16string& from, const std::u16string& to);

// As placeCopy, but never replaces anything: false, with nothing written, when to is taken
// (by a file, a folder or a link).
bool placeCopyNew(const std::u16string& from, const std::u16string& to);

// Renames from to to in one step when nothing lies at to; a taken name (file, folder or
// link) is an error (EEXIST), as is a target on another file system. ec holds the error.
void renameNoReplace(const std::u16string& from, const std::u16string& to, std::error_code& ec);

// The two files hold the same bytes: equal sizes and equal content throughout. A missing or
// unreadable file gives false.
bool sameContent(const std::u16string& a, const std::u16string& b);

}  // namespace Ostrel
