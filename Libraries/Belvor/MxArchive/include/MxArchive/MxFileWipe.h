#pragma once
// Secure wipe: files are overwritten before they are deleted. Kinds: 0 delete only, 1 one
// pass of one pseudo-random byte value, 2 seven passes (0x00 three times, 0xFF three times,
// 0xF6), 3 three passes (0x00, 0xFF, one pseudo-random byte value). Files that cannot be
// overwritten in place (encrypted, compressed or sparse) go to the wipe service. Each step is
// reported to the listeners of the context's archive context; an answer of 4 cancels.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"

class MxStream;

// Operation codes of the wipe notifications.
inline constexpr int32_t MX_OP_WIPE_FILE = 7;
inline constexpr int32_t MX_OP_WIPE_FOLDER = 24;

namespace MxWipeStatus {
inline constexpr uint32_t ChannelFailed = 320;  // the service cannot be used or answered wrongly
inline constexpr uint32_t NotInstalled = 321;
inline constexpr uint32_t NotRunning = 322;
// An event of a file wipe: the file lies on a file system that writes every change to new
// blocks (copy-on-write) or shares its blocks with another file, so the passes did not reach
// the old content; or the file has another name (a hard link), whose content is not
// overwritten. The name given is deleted all the same.
inline constexpr uint32_t NotInPlace = 323;
}  // namespace MxWipeStatus

// Wipes a file, or a folder with everything below it (a link goes as a link, never followed).
// context: an object answering the archive-context class id, or null; sender and item are
// handed to every notification. False when the path does not exist or the wipe failed.
// A null path throws 104.
MX_EXPORT bool mxFileWipe(MxObject* context, MxObject* sender, MxObject* item,
                          const char16_t* path, uint32_t kind);
// Overwrites the whole content of the stream in place; name labels the notifications. A null
// stream throws 104.
MX_EXPORT bool mxFileWipeStream(MxObject* context, MxObject* sender, MxObject* item,
                                const char16_t* name, MxStream* stream, uint32_t kind);
