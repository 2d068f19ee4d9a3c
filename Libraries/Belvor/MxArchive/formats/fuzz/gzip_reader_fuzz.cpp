// Fuzz target of the gzip reader: header fields, deflate data, trailers and the members that
// follow the first.
#include "formats/GZipExtractArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"gzip reader fuzz");
  return fuzzsupport::runOne<GZipExtractArchive>(shared, &createGZipExtractArchive, data, size);
}
