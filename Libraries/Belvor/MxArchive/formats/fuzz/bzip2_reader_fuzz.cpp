// Fuzz target of the bzip2 reader: one or several bzip2 streams in a row.
#include "formats/BZip2ExtractArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"bzip2 reader fuzz");
  return fuzzsupport::runOne<BZip2ExtractArchive>(shared, &createBZip2ExtractArchive, data, size);
}
