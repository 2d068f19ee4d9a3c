// Fuzz target of the BinHex reader: the marker line, the six-bit text, run-length coding, the
// header and the data fork with their CRCs.
#include "formats/BinHexExtractArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"binhex reader fuzz");
  return fuzzsupport::runOne<BinHexExtractArchive>(shared, &createBinHexExtractArchive, data, size);
}
