#pragma once
// After a commit: the finished archive, opened for reading over the reopened stream, as the
// commit hands it out (null while no reader can be made).
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

MxPtr<MxObject> openWrittenZip(MxObject* session, MxArchiveContext* context, MxStream* stream,
                               MxArchiveOptions* options);
