// Fuzz target of the text-file reader: "begin" lines, uuencode and Base64 bodies (the first
// input byte picks the mode the reader starts in).
#include "formats/UUDecodeArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"text reader fuzz");
  const uint32_t mode = size ? data[0] & 3 : 1;
  return fuzzsupport::runOne<UUDecodeArchive>(shared, [mode] { return createUUDecodeArchive(mode); }, data, size);
}
