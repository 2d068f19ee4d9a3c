#pragma once
// Small file helpers of the sync pair: the link resolver that turns a link into its target
// in the engine's path form, attribute helpers for rename id files, a wide C string copy and
// the shared-read open test behind the lock test.
#include <cstdint>
#include <string>

struct stat;

namespace Ostrel {

// Result codes of the link resolver.
struct ResolveCodes {
  const int notReparsePoint;  // exists, no link: no target
  const int symbolicLink;     // a symbolic link: target written
  const int mountPoint;       // a junction or mount point (never met on this platform)
  const int emptyPath;
  const int unused2;
  const int exception;        // a standard exception while resolving
  const int unused4;
  const int unused5;
  const int unused6;
  const int failed;           // the path could not be examined or read as a link
  ResolveCodes()
      : notReparsePoint(0), symbolicLink(1), mountPoint(2), emptyPath(-1), unused2(-2), exception(-3),
        unused4(-4), unused5(-5), unused6(-6), failed(-7) {}
};

// The raw target of a link (written only for codes 1 and 2).
int win_resolve_sym_or_junc(const std::u16string& path, std::u16string& target);
// The target in normalised absolute form; -1 for an empty path, -3 on a standard exception.
int resolve_sym_or_junc(const std::u16string& path, std::u16string& target);

// Rename id files are dot files, hidden by their name already: nothing to set here.
void setFileHidden(std::u16string path);
void setFileNormal(std::u16string path);

// A new zero-terminated copy of the text; the caller frees it with delete[].
char16_t* newWideCString(const std::u16string& text);

// False for a path longer than 260 characters (generic form) and for any file that cannot
// be opened for reading while sharing reads only: missing, no access, or held for writing.
bool canOpenForRead(const std::u16string& path);
// Why an open for reading failed (err: the Win32 error it left) when that is a failure of its
// own: no descriptor or memory left, an I/O error. Empty for the answers that have their own
// handling: a lock another program holds, a file that is gone, one that may not be read, a
// path too long.
std::u16string openFailureText(uint32_t err);
// canOpenForRead that keeps what it opened: a descriptor open for reading (the caller closes
// it with ::close; *st gets its status) when the answer is true, -1 when it is false. With
// followLink false, -1 for a symbolic link too.
int openForReadIfUnlocked(const std::u16string& path, struct ::stat* st, bool followLink = true);

}  // namespace Ostrel
