// CRC-32 against zlib's crc32 on the same buffers, and what a buffered stream costs over
// reading the file stream directly, in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxStream.h"
#include "core/Crc32.h"
#include "core/FileStream.h"
#include "ostplatform/utf.h"

namespace {

// The first call fills 1 MiB from a generator with the fixed seed 1, so both CRC benchmarks, in
// this run and the next, work on the same bytes. Later calls return the same vector.
const std::vector<uint8_t>& randomData() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937 random(1);
    std::vector<uint8_t> v(1 << 20);
    for (uint8_t& b : v) b = static_cast<uint8_t>(random());
    return v;
  }();
  return data;
}

void BM_Crc32Ours(benchmark::State& state) {
  const auto& data = randomData();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  // The result of one pass is the start value of the next, so each call depends on the one before
  // it.
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32Buffer(crc, data.data() + 1, n);  // unaligned on purpose
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Crc32Zlib(benchmark::State& state) {
  const auto& data = randomData();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, data.data() + 1, n);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The sizes must stay below 1 << 20: the pass starts at offset 1, so the largest, 1,048,575 bytes,
// ends exactly at the end of the buffer.
BENCHMARK(BM_Crc32Ours)->Arg(64)->Arg(4096)->Arg(1 << 16)->Arg((1 << 20) - 1);
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(4096)->Arg(1 << 16)->Arg((1 << 20) - 1);

// The corpus file read to its end in reads of range(0) bytes: straight from the file stream,
// or through a 64 KB buffered stream.
std::u16string corpusFile() { return ostp::fromNative(std::string(OST_CORPUS_DIR "/lcet10.txt")); }

// Ends at the first read that returns 0. Short reads are fine, since the sum takes what was
// returned, not what was asked for.
uint64_t drain(MxStream* s, uint32_t chunk) {
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  while (uint32_t got = s->read(buf.data(), chunk)) total += got;
  return total;
}

MxPtr<MxStream> openCorpus() {
  return openFileStream(corpusFile().c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                        MxFileAccess::OpenExisting, nullptr, nullptr, 0);
}

void BM_FileReadRaw(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Opened again in each iteration, because drain leaves the stream at its end. The open is
    // therefore part of the time, here and in the buffered run alike.
    MxPtr<MxStream> file = openCorpus();
    bytes += drain(file.get(), chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FileReadBuffered(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  uint64_t bytes = 0;
  for (auto _ : state) {
    MxPtr<MxStream> file = openCorpus();
    // Declared after the file, so it is destroyed before the stream it reads from.
    MxPtr<MxStream> buffered = mxCreateBufferedStream(file.get(), 65536);
    bytes += drain(buffered.get(), chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_FileReadRaw)->Arg(512)->Arg(65536);
// One-byte reads are timed only here. 65536 equals the buffer size, and 512 and 65536 pair with
// the raw runs above.
BENCHMARK(BM_FileReadBuffered)->Arg(1)->Arg(512)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
