#pragma once
// Putting a file into a pair folder so that its name only ever names a whole file: the bytes
// go to an unnamed file in the target's own folder (a hidden named one where the file system
// has no unnamed files), reach the disk, and only then take the name. A crash part-way leaves
// the old file (or nothing) under the name, never half a file.
#include <string>
#include <system_error>

namespace Ostrel {

// When the new name itself (the entry in to's folder) reaches the disk: before the call
// returns, or before the next state file is written (foundation/durability.h). Either way the
// bytes are on the disk before they take the name.
enum class NameSync { Now, BeforeStateWrite };

// Copies from over to, replacing whatever file is there. The copy keeps from's modification
// time and, when to existed, to's permission bits. Raises the file-system error; on failure
// to is untouched. The parent folder of to must exist.
void placeCopy(const std::u16string& from, const std::u16string& to, NameSync sync = NameSync::Now);

// As placeCopy for a from whose bytes its writer already brought to the disk (a temp file
// nobody else uses): on the same file system from itself takes the name, so its bytes are
// neither copied nor synced again, and from is gone; on another, it is copied as placeCopy
// does (from stays). The result has the same bytes, time and permission bits either way.
void placeFinished(const std::u16string& from, const std::u16string& to, NameSync sync);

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
