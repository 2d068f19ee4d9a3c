// Fuzz target of the cabinet layer: the input is a cabinet file, served from memory through the
// layer's callbacks. It is tested, listed, and every file is written to a sink that counts what
// it takes. Next cabinets are never found. Nothing may reach outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ostplatform/cabinet.h"

namespace {

const uint8_t* input = nullptr;
size_t inputSize = 0;
// Handle 1..7: readers of the input at their own positions; 100: the sink.
int64_t positions[8];
bool used[8];
constexpr ostp::FdiHandle kSink = 100;
uint64_t sunk = 0;

void* fuzzAlloc(uint32_t size) { return std::calloc(1, size); }
void fuzzFree(void* p) { std::free(p); }

ostp::FdiHandle fuzzOpen(const char* path, int flags, int) {
  if ((flags & 3) != 0 || std::strcmp(path, "in.cab") != 0) return -1;
  for (int h = 1; h < 8; ++h)
    if (!used[h]) {
      used[h] = true;
      positions[h] = 0;
      return h;
    }
  return -1;
}

int32_t fuzzRead(ostp::FdiHandle h, void* buffer, uint32_t count) {
  if (h < 1 || h >= 8 || !used[h]) return -1;
  const int64_t left = static_cast<int64_t>(inputSize) - positions[h];
  const uint32_t n = left <= 0 ? 0 : (count < left ? count : static_cast<uint32_t>(left));
  if (n) std::memcpy(buffer, input + positions[h], n);
  positions[h] += n;
  return static_cast<int32_t>(n);
}

int32_t fuzzWrite(ostp::FdiHandle h, const void*, uint32_t count) {
  if (h != kSink) return -1;
  sunk += count;
  return static_cast<int32_t>(count);
}

int fuzzClose(ostp::FdiHandle h) {
  if (h >= 1 && h < 8) used[h] = false;
  return 0;
}

int32_t fuzzSeek(ostp::FdiHandle h, int32_t offset, int origin) {
  if (h < 1 || h >= 8 || !used[h]) return -1;
  int64_t base = origin == 0 ? 0 : origin == 1 ? positions[h] : static_cast<int64_t>(inputSize);
  if (base + offset < 0) return -1;
  positions[h] = base + offset;
  return static_cast<int32_t>(positions[h]);
}

intptr_t notifyList(int, ostp::FdiNotification*) { return 0; }

intptr_t notifyAll(int type, ostp::FdiNotification* n) {
  if (type == ostp::FdiNotify::CopyFile) return n->size < (64 << 20) ? kSink : 0;
  if (type == ostp::FdiNotify::CloseFileInfo) return 1;
  if (type == ostp::FdiNotify::NextCabinet) return -1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input = data;
  inputSize = size;
  std::memset(used, 0, sizeof used);
  sunk = 0;
  ostp::FdiErrorRecord error;
  ostp::FdiContext* context = ostp::fdiCreate({fuzzAlloc, fuzzFree, fuzzOpen, fuzzRead, fuzzWrite, fuzzClose, fuzzSeek}, &error);
  if (!context) return 0;
  const ostp::FdiHandle h = fuzzOpen("in.cab", 0, 0);
  ostp::FdiCabinetInfo info;
  const bool cabinet = ostp::fdiIsCabinet(context, h, &info);
  fuzzClose(h);
  if (cabinet) {
    ostp::fdiCopy(context, "in.cab", "", &notifyList, nullptr);
    ostp::fdiCopy(context, "in.cab", "", &notifyAll, nullptr);
  }
  ostp::fdiDestroy(context);
  return 0;
}
