// Fuzz target of the ZIP method decoders that have no target of their own: LZMA (14), unshrink
// (1), explode (6, with its dictionary and tree flags, and the engine's method 10), z/OS CMPSC
// (16) and WavPack (97). The first byte picks the decoder, the second its flags, the next two
// a declared size; the rest is the compressed data. Every decoder must end in data, the end or
// a toolkit failure, with its output held to a cap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStream.h"
#include "codec/LZMAExtractStream.h"
#include "codec/ShrunkExtractStream.h"
#include "codec/VeskExtractStream.h"
#include "codec/VeskImplodeExtractStream.h"
#include "codec/WavPackExtractStream.h"
#include "codec/ZOS_CMPSCExtractStream.h"
#include "core/fuzz/fuzz_sink.h"

using fuzzsupport::kOutputCap;
using fuzzsupport::Sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const uint8_t which = data[0] % 7;
  const uint8_t flags = data[1];
  const uint64_t declared = static_cast<uint64_t>(data[2]) | static_cast<uint64_t>(data[3]) << 8;
  std::vector<uint8_t> body(data + 4, data + size);
  if (body.empty()) body.push_back(0);
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(body.data(), static_cast<uint32_t>(body.size()));
    MxPtr<MxCompressStream> decoder;
    switch (which) {
      case 0: decoder = LZMAExtractStream::create(input.get(), declared); break;
      case 1: decoder = ShrunkExtractStream::create(input.get()); break;
      case 2: decoder = VeskImplodeExtractStream::create(input.get(), 6, flags & 0x6); break;
      case 3: decoder = VeskImplodeExtractStream::create(input.get(), 10, 0); break;
      case 4: decoder = VeskExtractStream::create(input.get(), 10, 32768); break;
      case 5: decoder = ZOS_CMPSCExtractStream::create(input.get(), declared); break;
      default: decoder = WavPackExtractStream::create(input.get(), declared); break;
    }
    if (!decoder) return 0;
    MxPtr<Sink> sink(new Sink);
    uint64_t read = 0, written = 0;
    decoder->copyTo(sink.get(), declared ? declared : kOutputCap, &read, &written);
  } catch (const MxException&) {
  }
  return 0;
}
