// Fuzz target of the compress (.Z) decoder: any input, read in small and large pieces, must
// end in decoded bytes, the end, or a failure, never outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/LzwDecoder.h"

namespace {
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint32_t readInput(uint8_t* buffer, uint32_t n, void* user) {
  auto* in = static_cast<Input*>(user);
  // Odd piece sizes, so that code groups are split across reads.
  uint32_t k = static_cast<uint32_t>(in->size - in->at);
  if (k > n) k = n;
  if (k > 5) k = 5;
  std::memcpy(buffer, in->data + in->at, k);
  in->at += k;
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  LzwDecoder decoder(readInput, &in, 0);
  uint8_t block[777];
  for (int i = 0; i < 100000; ++i) {
    const int32_t n = decoder.read(block, sizeof block);
    if (n <= 0) break;
  }
  return 0;
}
