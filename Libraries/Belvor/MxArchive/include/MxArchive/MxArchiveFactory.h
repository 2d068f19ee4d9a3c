#pragma once
// The toolkit's front door for archives: detect the type of an archive file or stream, open a
// reader on it, create a writer for a new one, or open one for in-place update. Every function
// that makes an object puts it into its first argument (one reference for the caller) and
// throws MxException on failure (then out stays empty). Session, context, stream, options and
// stat are borrowed. Type ids are those of MxArchiveType.h (255: detect when opening).
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"

// Statuses of the factory.
namespace MxFactoryStatus {
inline constexpr uint32_t ReaderRefused = 200;     // the reader refused the stream
inline constexpr uint32_t UnknownType = 1001;      // no reader for the type, or nothing detected by path
inline constexpr uint32_t BadDirectory = 1009;     // the directory cannot be read; nothing detected on a stream
}  // namespace MxFactoryStatus

// The type by the extension of the path's last component only (255: none).
MX_EXPORT uint32_t mxDetectArchiveFileExt(const char16_t* path);
// The type by content, the extension choosing which test runs first; reads the stream when
// given, else the named file. Never throws: unreadable or unknown input is 255. detail, when
// given, receives the ZIP end-record details (MxDetectDetail in formats/FileFormat.h, 0 for
// anything but a ZIP whose end record was read).
MX_EXPORT uint32_t mxDetectArchiveFileEx(MxObject* session, const char16_t* path, MxStream* stream,
                                         uint32_t* detail);
MX_EXPORT uint32_t mxDetectArchiveFile(MxObject* session, const char16_t* path, MxStream* stream);

// The format writer itself on an open stream.
MX_EXPORT void mxCreateArchiveStream(MxPtr<MxCreateArchive>& out, MxObject* session,
                                     MxArchiveContext* context, MxStream* stream, uint32_t type,
                                     MxArchiveOptions* options);
// A writer on a new archive file, wrapped for adding files from disk. The archive is written
// beside path and takes its place at the commit: a refused or failed archive leaves a file
// already at path as it was.
MX_EXPORT void mxCreateArchiveFile(MxPtr<MxCreateArchiveFile>& out, MxObject* session,
                                   MxArchiveContext* context, const char16_t* path, uint32_t type,
                                   const MxStat* stat, MxArchiveOptions* options);
// The format reader itself on a stream; its directory is read unless the stream cannot seek
// or the options ask for sequential access.
MX_EXPORT void mxOpenArchiveStream(MxPtr<MxExtractArchive>& out, MxObject* session,
                                   MxArchiveContext* context, MxStream* stream, uint32_t type,
                                   MxArchiveOptions* options);
// A reader on an archive file, wrapped for extracting items to disk.
MX_EXPORT void mxOpenArchiveFile(MxPtr<MxExtractArchiveFile>& out, MxObject* session,
                                 MxArchiveContext* context, const char16_t* path, uint32_t type,
                                 MxArchiveOptions* options);
// An archive opened for in-place update: the archive file opened as by mxOpenArchiveFile and
// its items taken over by a delay archive (the type then comes from the reader). A null or
// empty path gives a delay archive of a new, empty archive of the type. A null session is 104.
MX_EXPORT void mxOpenDelayFile(MxPtr<MxDelayArchive>& out, MxObject* session,
                               MxArchiveContext* context, const char16_t* path, uint32_t type,
                               MxArchiveOptions* options);
// As mxOpenDelayFile over a stream opened as by mxOpenArchiveStream (null: a new archive).
MX_EXPORT void mxOpenDelayStream(MxPtr<MxDelayArchive>& out, MxObject* session,
                                 MxArchiveContext* context, MxStream* stream, uint32_t type,
                                 MxArchiveOptions* options);
