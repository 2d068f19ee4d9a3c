// Fuzz target of the RAR layer: the input is written to a scratch file, which is opened, listed
// header by header and every member decoded (test mode: nothing is written). Volumes are never
// found. Nothing may reach outside its buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>

#include "ostplatform/rarlib.h"

// libarchive sizes some buffers from the headers: a request too large for the allocator fails
// (null), which libarchive reports, rather than ending the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

int refuse(uint32_t, intptr_t, intptr_t, intptr_t p2) { return p2 == ostp::RarVolumeAsk ? -1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A scratch file for this input alone, removed after it.
  char path[] = "/tmp/rar-fuzz-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ostp::RarOpenData open;
  open.archiveName = path;
  open.openMode = ostp::RarOpenMode::Extract;
  ostp::RarArchive* archive = done == size ? ostp::rarOpenArchive(&open) : nullptr;
  if (archive) {
    ostp::rarSetCallback(archive, &refuse, 0);
    ostp::RarHeader header;
    for (int i = 0; i < 256 && ostp::rarReadHeader(archive, &header) == 0; ++i) {
      const uint64_t unpacked = (uint64_t{header.unpSizeHigh} << 32) | header.unpSize;
      const int operation = unpacked <= (16u << 20) ? ostp::RarOperation::Test : ostp::RarOperation::Skip;
      if (ostp::rarProcessFile(archive, operation, nullptr) != 0) break;
    }
    ostp::rarCloseArchive(archive);
  }
  ::unlink(path);
  return 0;
}
