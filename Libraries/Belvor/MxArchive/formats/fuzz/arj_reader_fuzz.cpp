// Fuzz target of the ARJ reader: the first byte picks the road. Even: the rest is an archive,
// searched for its main header and read header after header, each item decoded. Odd: the rest
// is the data of one item of 64 KiB with method 1 to 4, behind a valid header made here.
// Nothing may reach outside its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStream.h"
#include "core/Crc32.h"
#include "formats/ArjArchiveItem.h"
#include "formats/ArjDecoder.h"

namespace {
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x7FFFFFFFu) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> input;
  if (mode & 1) {
    std::vector<uint8_t> basic = {30, 11, 1, 2, 0, static_cast<uint8_t>(1 + (mode >> 1) % 4), 0, 0};
    put32(basic, 0);
    put32(basic, static_cast<uint32_t>(size - 1));
    put32(basic, 0x10000);
    put32(basic, 0);
    put16(basic, 0);
    put16(basic, 0);
    put16(basic, 0);
    basic.push_back('f');
    basic.push_back(0);
    basic.push_back(0);
    for (int copy = 0; copy < 2; ++copy) {  // the main header, then the file header
      put16(input, 0xEA60);
      put16(input, static_cast<uint32_t>(basic.size()));
      input.insert(input.end(), basic.begin(), basic.end());
      put32(input, crc32Buffer(0, basic.data(), static_cast<uint32_t>(basic.size())));
      put16(input, 0);
    }
  }
  input.insert(input.end(), data + 1, data + size);
  MxPtr<MxStream> stream = mxCreateMemoryStream(input.data(), static_cast<uint32_t>(input.size()));
  try {
    ArjDecoder decoder;
    MxPtr<ArjArchiveItem> main = createArjArchiveItem();
    if (!main->readMainHeader(stream.get(), decoder)) return 0;
    for (int i = 0; i < 64; ++i) {
      MxPtr<ArjArchiveItem> item = createArjArchiveItem();
      if (!item->readLocalHeader(stream.get(), decoder)) break;
      // Every declared size is decoded: the decoder must stop where the compressed data end.
      const uint64_t next = stream->tell();
      ArjDecoder work;
      try {
        work.decodeItem(item.get(), stream.get(), nullptr, nullptr);
      } catch (const MxException&) {
      }
      stream->seek(static_cast<int64_t>(next), MxSeek::Begin, MxSeek::CurrentDisk);
    }
  } catch (const MxException&) {
  }
  return 0;
}
