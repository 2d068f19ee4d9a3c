#include "zip/ZipReopen.h"

MxPtr<MxObject> openWrittenZip(MxObject*, MxArchiveContext*, MxStream* stream,
                               MxArchiveOptions*) {
  // The ZIP reader is not part of the toolkit yet: the reopened stream is closed and nothing
  // is handed out.
  if (stream) stream->close();
  return nullptr;
}
