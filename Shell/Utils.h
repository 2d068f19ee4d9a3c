#pragma once
// The small utilities of the extension: the data folder, one sub-folder at a time, the test
// for an encrypted file name, and the error box.
#include <cstddef>
#include <string>

#include "ostplatform/msgbox.h"

namespace ostshell {

// Paths live in buffers of this many characters, the terminating zero included.
constexpr size_t kMaxPath = 260;

// Reads environment variable name, an absolute path, into buffer (kMaxPath characters). False
// when it is missing, empty, relative, not valid UTF-8 or does not fit; the buffer is then left
// empty.
bool ReadEnvironment(const char* name, char16_t* buffer);

// "<LocalAppData>/Ostrel/Data" into folder, creating both folders: 1, or 0 on failure.
int GetDataDir(char16_t* folder);
// Appends the first subLength characters of sub to path (a buffer of size characters) and
// creates that folder: 1 when it exists afterwards, else 0.
int CreateSubDir(char16_t* path, size_t size, const char16_t* sub, size_t subLength, int log);
// True for a name that ends in ".ostrel" (any case) after at least one other character.
bool IsEncryptedFile(const char16_t* path);
// Shows text in an error box owned by window (may be null); the box's result, or the
// formatting error when the text is too long for the box.
int ShowError(ostp::WindowHandle window, const char16_t* text);

// The kind of a path for a selection's type mask: 4 for a folder (or a path that cannot be
// queried), 1 for an encrypted file, 2 for any other file.
int PathTypeBit(const std::u16string& path);

}  // namespace ostshell
