// Fuzz target of the compress (.Z) reader as a whole: the header, the LZW data read through
// the reader's streams, and extraction into memory.
#include "formats/CompressLZWExtractArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"compress reader fuzz");
  return fuzzsupport::runOne<CompressLZWExtractArchive>(shared, &createCompressLZWExtractArchive, data, size);
}
