/*
 * Builds a reader over a finished archive in a fixed order: open, optional signing state, stream,
 * directory; failure of either of the last two steps gives null.
 */
#include "zip/ZipReopen.h"

#include "zip/ZipExtractArchive.h"

MxPtr<MxObject> openWrittenZip(MxObject* session, MxArchiveContext* context, MxStream* stream,
                               MxArchiveOptions* options, const ZipDS* signing) {
  if (!stream) return nullptr;
  MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
  reader->open(session, options, nullptr, nullptr);
  if (signing) reader->takeSignatureState(*signing);
  if (!reader->setStream(stream) || !reader->readDirectory(context)) return nullptr;
  return MxPtr<MxObject>(static_cast<MxExtractArchive*>(reader.get()));
}
