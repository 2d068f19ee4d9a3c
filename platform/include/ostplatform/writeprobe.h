#pragma once
// Whether a file is held open for writing by anyone at all. The share modes of winfile.h are
// seen only between opens that go through openFile; this probe also sees a program that
// opened the file with plain open(2), through the kernel's lease rules: a read lease cannot
// be placed on a file that some open file description holds for writing.
#include <string_view>

namespace ostp {

enum class WriteUse {
  Idle,     // nobody holds it open for writing
  InUse,    // some process (this one included) holds it open for writing
  Unknown,  // cannot tell: missing, not a regular file, not ours to lease, no lease support
};

WriteUse fileOpenForWriting(std::u16string_view path);

}  // namespace ostp
