#pragma once
// What the formats beside ZIP share: the name of the one member of a compressed file, the
// stream a reader reads and the copy of an item's plain data.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "formats/FormatNames.h"

class ArchiveContext;
class ExtractArchive;

// The member name of a compressed file called archiveName (any folder part is dropped):
// "data" without a name; an extension from plainExtensions (any case) is removed, then a
// "[digits]" copy marker when stripNumber is set; one from tarExtensions likewise, then ".tar"
// is appended; any other extension or none gets ".out".
MxString memberNameFor(const char16_t* archiveName, std::initializer_list<const char16_t*> plainExtensions,
                       std::initializer_list<const char16_t*> tarExtensions, bool stripNumber);

// The stream that a reader's data come from: the one registered in the context for the
// reader, else its own stream (102 without one).
MxPtr<MxStream> readerSourceStream(MxObject* context, MxObject* reader, MxStream* own);

// Copies an item stream's plain bytes into output (null: read and drop them) through the
// line-ending translation its open flags ask for, and sets the item's size from the count
// when the item does not know it yet. The reader's size and total-output limits hold against
// the plain bytes. With declaredSize the copy is held to the item's size as well: a size over
// the size limit is refused before anything is copied (407), more data than the size stop the
// copy (406), fewer fail it (405). Answers the plain byte count.
uint64_t copyPlainItemData(ExtractArchive* reader, MxArchiveItem* item, MxStream* itemStream, MxStream* output,
                           bool declaredSize = false);

// The file name of an archive stream: a file stream's path, else the name its stat gives;
// empty when it has none.
MxString archiveStreamPath(MxStream* stream);

// A reader's directory listing (operation 10) with its notifications: notifyBegin (a cancel
// throws 4 before body runs), body, then notifyEnd with 0, or with the failure's status (109
// for a foreign exception) before the failure goes on. Answers what body answers. The
// context is the one given to readDirectory (none: no notifications).
bool runListing(MxObject* contextObject, MxObject* reader, const std::function<bool(ArchiveContext*)>& body);

// The archive's own stream, asked for with no item: answers false when item is given (out
// untouched); otherwise sets out to own (102 without one) and answers true. Only a raw open
// (flags 1) may ask for it (1 otherwise).
bool openWholeArchiveStream(MxPtr<MxStream>& out, MxArchiveItem* item, uint32_t openFlags, MxStream* own);

// Before a walk (enumerateItems) of a reader that reaches its items only through its directory
// (LHA, ARJ): when sequential access kept the directory from being read at open, it is read
// now from the start of the archive stream, so that the walk meets every item rather than
// none. A stream that cannot seek, or a directory that cannot be read, fails with status (the
// format's directory status).
void readDirectoryBeforeWalk(ExtractArchive* reader, MxObject* context, uint32_t status);

// The open flags an item stream was made with (0 for another stream or none).
uint32_t itemStreamOpenFlags(MxStream* itemStream);

// Copies the plain bytes of an item stream into output (null: read and drop them) through
// the line-ending translation its open flags ask for, held to the item's declared size and the
// reader's limits, then checks their count and checksum (hashAlgorithm, an MxHashAlg) against
// the item's size and CRC and reports the result (0, 405 short, 1002 on a mismatch) to the
// context with operation 18; a result other than 0 is then thrown. Answers the count.
uint64_t copyCheckedItemData(MxObject* contextObject, ExtractArchive* reader, MxArchiveItem* item,
                             MxStream* itemStream, MxStream* output, uint32_t hashAlgorithm);
