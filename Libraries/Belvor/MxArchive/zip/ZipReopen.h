#pragma once
// After a commit: the finished archive, opened for reading over the reopened stream, as the
// commit hands it out (null while no reader can be made). The reader takes over the writer's
// signing state when one is given.
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class ZipDS;

MxPtr<MxObject> openWrittenZip(MxObject* session, MxArchiveContext* context, MxStream* stream,
                               MxArchiveOptions* options, const ZipDS* signing = nullptr);
