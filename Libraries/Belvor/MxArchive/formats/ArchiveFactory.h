#pragma once
// The archive factory's own operations behind the exports of MxArchiveFactory.h: the table of
// formats (which reader and writer each type id makes, and the status of an unreadable
// directory), the stream under an archive file, and making a reader or writer on a stream.
// How a format joins the table is said beside the table in ArchiveFactory.cpp.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "archive/CreateArchive.h"
#include "archive/ExtractArchive.h"

struct ArchiveFormat {
  uint32_t type;
  // The status when the reader finds no archive of its format (readDirectory answers false).
  uint32_t directoryError;
  // Each gets the type id asked for (the TAR dialect, the text encoding); null: none yet.
  MxPtr<ExtractArchive> (*makeReader)(uint32_t type);
  MxPtr<CreateArchive> (*makeWriter)(uint32_t type);
};

// The row of an assigned type id, or null (13 "no format" has a row without maker functions).
const ArchiveFormat* findArchiveFormat(uint32_t type);

// The stream under an archive file: a ZIP volume set when the context holds a volume listener
// and the options or the drive ask for one, else a plain file. Creating a plain file gives a
// new temporary file beside path (CreateArchive::createTargetTemp: unnamed where it can be, else
// its path goes to tempPath) that the writer puts in place of path at its commit, and sets
// *replacesTarget; opening gives the file itself, read-only.
MxPtr<MxStream> openArchiveFileStream(MxArchiveOptions* options, MxArchiveContext* context,
                                      uint32_t type, bool create, const char16_t* path,
                                      const MxStat* stat, MxString& tempPath, bool* replacesTarget = nullptr);

// A writer of the type on the stream, created (and given the stat); on failure the writer has
// been aborted (what it wrote is deleted) and the exception passes on.
MxPtr<CreateArchive> createArchiveWriter(uint32_t type, MxObject* session,
                                         MxArchiveContext* context, MxStream* stream,
                                         const MxStat* stat, MxArchiveOptions* options);

// A reader of the type on the stream, its directory read unless the reader is sequential.
// readerFlags are added to the reader's flags before the directory is read (CaseSensitive:
// the tree keeps every item under its stored name, names differing only in case included).
MxPtr<ExtractArchive> createArchiveReader(uint32_t type, MxObject* session,
                                          MxArchiveContext* context, MxStream* stream,
                                          MxArchiveOptions* options, uint32_t readerFlags = 0);
