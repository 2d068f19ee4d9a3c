#pragma once
// Whether a file is held open for writing by anyone at all. The share modes of winfile.h are
// seen only between opens that go through openFile; this probe also sees a program that
// opened the file with plain open(2), through the kernel's lease rules: a read lease cannot
// be placed on a file that some open file description holds for writing.
#include <functional>
#include <string_view>

namespace ostp {

enum class WriteUse {
  Idle,     // nobody holds it open for writing
  InUse,    // some process (this one included) holds it open for writing
  Unknown,  // cannot tell: missing, not a regular file, not ours to lease, no lease support
};

WriteUse fileOpenForWriting(std::u16string_view path);

// Whether writing over a file's content reaches the blocks that hold that content now. A
// copy-on-write or log-structured file system puts every write into new blocks, and so does
// any file system for extents shared with another file (a reflink copy or a snapshot): the
// old content stays on the disk until those blocks are reused.
enum class OverwriteReach {
  SameBlocks,  // an overwrite replaces the content where it lies
  NewBlocks,   // an overwrite leaves the old blocks as they were
  Unknown,     // cannot tell (missing, no permission)
};

OverwriteReach overwriteReach(std::u16string_view path);
// True for a file system type (statfs f_type) that writes every change to new blocks.
bool fileSystemWritesElsewhere(unsigned long type);
// Tests put the answer of overwriteReach in place of the probe (an empty function restores
// it); returns the one replaced.
using OverwriteProbe = std::function<OverwriteReach(std::u16string_view path)>;
OverwriteProbe setOverwriteProbe(OverwriteProbe probe);

}  // namespace ostp
