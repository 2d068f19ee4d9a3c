// File streams: sequential throughput through stream copies, and the cost of one open with
// its share-mode bookkeeping.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/FileStream.h"
#include "MxArchive/MxStream.h"
#include "ostplatform/utf.h"

namespace {

// Times copies between files, bare opens, and a copy between memory streams that shows the cost
// without a file system. The file benchmarks share one temporary folder, made on the first call
// here and kept in a static, so later calls return the same path. main deletes it after the
// benchmarks have finished.
std::string scratchFolder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/mx_bench_XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

void BM_FileStreamCopy(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(size, 0x5A);
  const std::u16string src = ostp::fromNative(scratchFolder() + "/src");
  const std::u16string dst = ostp::fromNative(scratchFolder() + "/dst");
  {
    // The inner scope releases this writer, opened with share mode 0, before the loop opens the
    // same file for reading.
    MxPtr<MxStream> out = openFileStream(src.c_str(), MxFileAccess::Write, 0,
                                         MxFileAccess::CreateAlways, nullptr, nullptr, 0);
    MxPtr<MxStream> mem = mxCreateMemoryStream(data.data(), size);
    mxStreamCopyTo(mem.get(), out.get(), size, nullptr, nullptr);
  }
  for (auto _ : state) {
    MxPtr<MxStream> in = openFileStream(src.c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                                        MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    MxPtr<MxStream> out = openFileStream(dst.c_str(), MxFileAccess::Write, 0,
                                         MxFileAccess::CreateAlways, nullptr, nullptr, 0);
    uint64_t written = 0;
    // The limit of 2^64 - 1 exceeds any file, so the copy stops at the end of the source.
    in->copyTo(out.get(), ~0ull, nullptr, &written);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FileStreamCopy)->Arg(1 << 20)->Arg(16 << 20);

void BM_FileStreamOpenClose(benchmark::State& state) {
  const std::u16string path = ostp::fromNative(scratchFolder() + "/open");
  // The returned stream is a temporary, gone at the end of the statement, so the loop finds an
  // existing, empty and closed file.
  openFileStream(path.c_str(), MxFileAccess::Write, 0, MxFileAccess::CreateAlways, nullptr,
                 nullptr, 0);
  for (auto _ : state) {
    MxPtr<MxStream> s = openFileStream(path.c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    // The stream is released at the end of each pass, so closing is timed along with opening.
    benchmark::DoNotOptimize(s.get());
  }
}
BENCHMARK(BM_FileStreamOpenClose);

void BM_MemoryStreamCopy(benchmark::State& state) {
  const uint32_t size = 16 << 20;
  std::vector<uint8_t> a(size, 1), b(size);
  for (auto _ : state) {
    // Both streams are made anew in each pass so that copying starts at position 0.
    MxPtr<MxStream> from = mxCreateMemoryStream(a.data(), size);
    MxPtr<MxStream> to = mxCreateMemoryStream(b.data(), size);
    mxStreamCopyTo(from.get(), to.get(), ~0ull, nullptr, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_MemoryStreamCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + scratchFolder() + "'").c_str());
  return 0;
}
