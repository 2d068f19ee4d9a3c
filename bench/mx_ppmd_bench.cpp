// The method-98 coder (order 6, 16 MB: 7-Zip's defaults for a mid level) over the whole corpus
// as one item, compressing and expanding, beside 7-Zip doing the same item in the same run (its
// wall time includes starting the process and writing or testing the archive, so it is an
// upper bound). Counters: bytes per second of plain data and the compressed size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MxBenchSupport.h"
#include "codec/PpmdModel.h"

namespace {

using mxbench::Bytes;
// Both values go to our coder and into 7-Zip's command line, so changing them here keeps the two
// sides comparable.
constexpr unsigned kOrder = 6;
constexpr uint32_t kMemoryMB = 16;

// Joins the corpus files on the first call and returns the same buffer from then on, so references
// to it stay valid while the benchmarks run.
const Bytes& item() {
  static const Bytes all = [] {
    Bytes b;
    for (const auto& f : mxbench::corpus().files) b.insert(b.end(), f.second.begin(), f.second.end());
    return b;
  }();
  return all;
}

// Keeps only a reference, so the buffer must outlive the reader. At the end pos_ stays put, and
// further reads answer -1 again.
class In : public PpmdByteIn {
 public:
  explicit In(const Bytes& b) : b_(b) {}
  int readByte() override { return pos_ < b_.size() ? b_[pos_++] : -1; }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
};

class Out : public PpmdByteOut {
 public:
  void writeByte(uint8_t v) override { bytes.push_back(v); }
  Bytes bytes;
};

// Makes the input for the expansion benchmark. Order, memory size and restart method match those
// given to ppmdDecode, because a PPMd decoder must rebuild the encoder's model step by step.
Bytes packed() {
  PpmdAllocator* a = ppmdAllocatorCreate(kMemoryMB);
  In in(item());
  Out out;
  ppmdEncode(a, out, in, kOrder, PpmdRestart);
  ppmdAllocatorFree(a);
  return out.bytes;
}

void BM_PpmdCompress(benchmark::State& state) {
  // One allocator serves all iterations, which keeps creating it out of the measured time.
  PpmdAllocator* a = ppmdAllocatorCreate(kMemoryMB);
  size_t size = 0;
  for (auto _ : state) {
    In in(item());
    Out out;
    out.bytes.reserve(item().size());
    ppmdEncode(a, out, in, kOrder, PpmdRestart);
    size = out.bytes.size();
  }
  ppmdAllocatorFree(a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item().size()));
  state.counters["packed"] = static_cast<double>(size);
}

void BM_PpmdExpand(benchmark::State& state) {
  const Bytes p = packed();
  PpmdAllocator* a = ppmdAllocatorCreate(kMemoryMB);
  for (auto _ : state) {
    In in(p);
    Out out;
    out.bytes.reserve(item().size());
    if (ppmdDecode(a, in, out, kOrder, PpmdRestart) != PpmdDecodeResult::Ok || out.bytes.size() != item().size())
      state.SkipWithError("decode failed");
  }
  ppmdAllocatorFree(a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item().size()));
}

// 7-Zip on the same item, timed by the wall clock around the command.
struct SevenZip {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "mx_ppmd_bench";
  bool ready = false;
  SevenZip() {
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0) return;
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command can read it.
    std::ofstream(dir / "item", std::ios::binary)
        .write(reinterpret_cast<const char*>(item().data()), static_cast<std::streamsize>(item().size()));
    ready = true;
  }
  ~SevenZip() {
    std::error_code ec;
    // File system errors go into ec instead of being thrown from a destructor, and a folder that
    // was never made is not an error.
    std::filesystem::remove_all(dir, ec);
  }
  std::string compressCommand() const {
    // "7zz a" updates an archive that exists, so the old one is removed first and each run does
    // the full work.
    return "cd " + dir.string() + " && rm -f t.zip && 7zz a -tzip -mx=5 -mm=PPMd:o=" + std::to_string(kOrder) +
           ":mem=" + std::to_string(kMemoryMB) + "m t.zip item >/dev/null";
  }
  std::string testCommand() const { return "cd " + dir.string() + " && 7zz t t.zip >/dev/null"; }
};

const SevenZip& sevenZip() {
  static const SevenZip z;
  return z;
}

void timeCommand(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item().size()));
}

void BM_SevenZipPpmdCompress(benchmark::State& state) {
  const SevenZip& z = sevenZip();
  if (!z.ready) return state.SkipWithError("7zz is not installed");
  timeCommand(state, z.compressCommand());
}

void BM_SevenZipPpmdTest(benchmark::State& state) {
  const SevenZip& z = sevenZip();
  if (!z.ready) return state.SkipWithError("7zz is not installed");
  // The archive is made here, untimed, so this benchmark also works when a filter leaves the
  // compressing one out.
  if (std::system(z.compressCommand().c_str()) != 0) return state.SkipWithError("7zz failed");
  timeCommand(state, z.testCommand());
}

}  // namespace

BENCHMARK(BM_PpmdCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PpmdExpand)->Unit(benchmark::kMillisecond);
// The work happens in a child process, so the time set by timeCommand is used instead of this
// process's CPU time.
BENCHMARK(BM_SevenZipPpmdCompress)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SevenZipPpmdTest)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
