#pragma once
// Reporting to an archive context's listeners from the ZIP writer: a missing context reports
// nothing; a listener's cancel becomes MxException 4 where the writer must stop.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxObject.h"

class ArchiveFolder;
class MxArchiveItem;

namespace zipwriter {

void notifyBeginOrCancel(MxArchiveContext* context, MxObject* archive, MxObject* item,
                         int32_t op, const char16_t* name, uint64_t total);
void notifyProgressOrCancel(MxArchiveContext* context, MxObject* archive, MxObject* item,
                            int32_t op, const char16_t* name, uint64_t done, uint64_t total);
// Answers the listeners' answer.
int32_t notifyEnd(MxArchiveContext* context, MxObject* archive, MxObject* item, int32_t op,
                  const char16_t* name, uint32_t status);
int32_t notifyEvent(MxArchiveContext* context, MxObject* archive, MxObject* item, int32_t op,
                    const char16_t* name, uint32_t status);

// The folder entries of path below folder, made where missing; the last one is answered.
MxArchiveItem* placeTreeFolder(ArchiveFolder* folder, const char16_t* path);

}  // namespace zipwriter
