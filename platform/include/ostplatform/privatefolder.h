#pragma once
// Private working folders for files that a library writes by name: made with mode 0700 so that
// nobody else can place a file or a link inside, and removed with whatever is left in them.
#include <string>
#include <string_view>

namespace ostp {

// A new folder (mode 0700) inside parent; an empty parent means the system's temporary folder.
// Answers its path with a trailing '/', or an empty text when none could be made (errno set).
std::u16string makePrivateFolder(std::u16string_view parent);
// Removes the files directly inside the folder (links themselves, never their targets) and the
// folder. Sub-folders are left alone.
void removePrivateFolder(std::u16string_view folder);

}  // namespace ostp
