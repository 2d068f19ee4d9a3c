#pragma once
// The steps of secure wipe (see MxFileWipe.h).
#include <cstdint>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxStream.h"

class ArchiveContext;

inline constexpr uint32_t kWipeBufferSize = 32768;

// A file (or a link, which is only removed) with the attributes already read.
bool wipeFile(MxObject* context, MxObject* sender, MxObject* item, const char16_t* path,
              uint32_t kind, uint32_t attributes);
// Everything below the folder, deepest first, then the folder (never a drive root).
bool wipeFolder(MxObject* context, MxObject* sender, MxObject* item, const char16_t* path,
                uint32_t kind);
// One pass of the buffer over size bytes from the start of the stream; false when a listener
// cancelled.
bool wipeStreamPass(ArchiveContext* context, MxObject* sender, MxObject* item,
                    const char16_t* name, MxStream* stream, uint64_t size, uint64_t doneBefore,
                    uint64_t total, const uint8_t* buffer, uint32_t bufferSize);
