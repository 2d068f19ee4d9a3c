// Fuzz target of the TAR header reader: entry after entry of any input, as the directory read
// takes them (long names, PAX records, every numeric field), never outside its buffers.
#include <cstddef>
#include <cstdint>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStream.h"
#include "formats/TarArchiveItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFFFFFFu) return 0;
  try {
    MxPtr<MxStream> stream = mxCreateMemoryStream(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
    for (int i = 0; i < 64; ++i) {
      MxPtr<TarArchiveItem> item = createTarArchiveItem();
      if (!item->readHeader(stream.get())) break;
      MxString path;
      item->getPath(path, nullptr, true);
      const uint64_t skip = (item->getSize() + 511) / 512 * 512;
      if (skip > size) break;
      stream->seek(static_cast<int64_t>(skip), MxSeek::Current, MxSeek::CurrentDisk);
    }
  } catch (const MxException&) {
  }
  return 0;
}
