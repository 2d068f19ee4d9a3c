// Fuzz target of the LHA reader: the first byte picks the road. Even: header after header of the
// rest as the directory read takes them, each member with an expandable method decoded over its
// window. Odd: the rest is the data of an -lh4- to -lh7- member of 64 KiB. Nothing may reach
// outside its buffers; damaged tables end with an exception.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStream.h"
#include "codec/LhaDecoder.h"
#include "formats/LhaArchiveItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0xFFFFFFFFu) return 0;
  const uint8_t mode = data[0];
  MxPtr<MxStream> stream = mxCreateMemoryStream(const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1));
  try {
    if (mode & 1) {
      LhaDecoder decoder;
      decoder.decode(static_cast<char>('4' + (mode >> 1) % 4), 0x10000, stream.get(), nullptr);
      return 0;
    }
    for (int i = 0; i < 64; ++i) {
      MxPtr<LhaArchiveItem> item = createLhaArchiveItem();
      if (!item->readHeader(stream.get())) break;
      MxString path;
      item->getPath(path, nullptr, true);
      const uint64_t packed = item->getCompressedSize();
      if (packed > size) break;
      const char* id = item->getMethodId();
      // Every size is decoded: the decoder must stop where the compressed data end, whatever
      // the header declares.
      if (std::strncmp(id, "-lh", 3) == 0 && id[3] >= '4' && id[3] <= '7') {
        const uint64_t next = stream->tell() + packed;
        MxPtr<MxStream> window = mxCreateSubStream(stream.get(), packed);
        LhaDecoder decoder;
        try {
          decoder.decode(id[3], item->getSize(), window.get(), nullptr);
        } catch (const MxException&) {
        }
        stream->seek(static_cast<int64_t>(next), MxSeek::Begin, MxSeek::CurrentDisk);
      } else {
        stream->seek(static_cast<int64_t>(packed), MxSeek::Current, MxSeek::CurrentDisk);
      }
    }
  } catch (const MxException&) {
  }
  return 0;
}
