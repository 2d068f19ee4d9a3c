// libFuzzer target for the method-98 coder.
//
// The first byte steers the run: its low nibble is the model order - 2, bit 4 the restoration
// method, bits 5-6 the model memory (1 to 4 MB, small so that the model fills up and restarts
// or cuts back often), bit 7 the mode. Decode mode feeds the rest to the decoder, which must
// end with a result and never crash, hang or touch memory it does not own. Round-trip mode codes
// the rest and decodes it again: it must come back unchanged, and the same bytes with the last
// one cut off must report the input as too short.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/PpmdModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOutputCap = 1 << 22;

class In : public PpmdByteIn {
 public:
  In(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int readByte() override { return pos_ < size_ ? data_[pos_++] : -1; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Out : public PpmdByteOut {
 public:
  void writeByte(uint8_t value) override {
    if (bytes.size() < kOutputCap) bytes.push_back(value);
  }
  Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned steer = data[0];
  const unsigned order = (steer & 0x0F) % (PpmdMaxOrder - PpmdMinOrder + 1) + PpmdMinOrder;
  const unsigned restoration = (steer >> 4) & 1;
  const uint32_t memoryMB = ((steer >> 5) & 3) + 1;
  // The blocks are kept across runs: the model starts afresh in them every time.
  static PpmdAllocator* blocks[4] = {};
  PpmdAllocator*& allocator = blocks[memoryMB - 1];
  if (allocator == nullptr) allocator = ppmdAllocatorCreate(memoryMB);
  if (allocator == nullptr) return 0;
  if ((steer & 0x80) == 0) {
    In in(data + 1, size - 1);
    Out out;
    (void)ppmdDecode(allocator, in, out, order, restoration);
  } else {
    In plain(data + 1, size - 1);
    Out packed;
    ppmdEncode(allocator, packed, plain, order, restoration);
    In back(packed.bytes.data(), packed.bytes.size());
    Out unpacked;
    if (ppmdDecode(allocator, back, unpacked, order, restoration) != PpmdDecodeResult::Ok) std::abort();
    if (unpacked.bytes != Bytes(data + 1, data + size)) std::abort();
    In cut(packed.bytes.data(), packed.bytes.size() - 1);
    Out partial;
    if (ppmdDecode(allocator, cut, partial, order, restoration) != PpmdDecodeResult::TooShort) std::abort();
  }
  return 0;
}
