// Fuzz target of the RAR layer: the input is written to a scratch file, which is opened, listed
// header by header and every member decoded (test mode: nothing is written). Volumes are never
// found. Nothing may reach outside its buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostplatform/rarlib.h"

namespace {

int refuse(uint32_t, intptr_t, intptr_t, intptr_t p2) { return p2 == ostp::RarVolumeAsk ? -1 : 0; }

void removeScratch();

const std::string& scratch() {
  static const std::string path = [] {
    char name[] = "/tmp/rar-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    std::atexit(removeScratch);
    return std::string(name);
  }();
  return path;
}

void removeScratch() { ::unlink(scratch().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ostp::RarOpenData open;
  open.archiveName = path.c_str();
  open.openMode = ostp::RarOpenMode::Extract;
  ostp::RarArchive* archive = ostp::rarOpenArchive(&open);
  if (!archive) return 0;
  ostp::rarSetCallback(archive, &refuse, 0);
  ostp::RarHeader header;
  for (int i = 0; i < 256 && ostp::rarReadHeader(archive, &header) == 0; ++i) {
    const uint64_t unpacked = (uint64_t{header.unpSizeHigh} << 32) | header.unpSize;
    const int operation = unpacked <= (16u << 20) ? ostp::RarOperation::Test : ostp::RarOperation::Skip;
    if (ostp::rarProcessFile(archive, operation, nullptr) != 0) break;
  }
  ostp::rarCloseArchive(archive);
  return 0;
}
