// The callback deflate compressor at level 9 (the containers' setting) and the callback inflater
// against zlib, file by file over the corpus, with the work areas reused across items: speed,
// compressed sizes and the ratios ours/zlib; and items per second for 2 KiB items.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "MxBenchSupport.h"
#include "codec/CompressStream.h"
#include "codec/DeflateCb.h"
#include "codec/InflateCb.h"

namespace {

using mxbench::Bytes;
constexpr int kLevel = 9;

using mxbench::corpus;

// The callback coders over one work area each, reused from item to item.
class Ours {
 public:
  // Both work areas are allocated once per object, so a benchmark that keeps its coder outside the
  // timed loop doesn't time these allocations.
  Ours() : deflateWork_(codecWorkSize(8)), inflateWork_(codecWorkSize(0x8008)) {}
  // Returns the number of bytes written and leaves the size of out as it is. The sink only counts
  // and has no limit of its own, so out must be large enough beforehand; see room().
  size_t compress(const Bytes& in, Bytes& out) {
    Sink sink{out.data(), 0};
    deflateCbStart(put, deflateWork_.data(), &sink, kLevel, true);
    deflateCbWrite(deflateWork_.data(), in.data(), static_cast<uint32_t>(in.size()));
    deflateCbFinish(deflateWork_.data());
    return sink.n;
  }
  size_t expand(const uint8_t* in, size_t n, Bytes& out) {
    Source source{in, n, out.data(), 0};
    // A nonzero result becomes an exception, so a failed decode can't pass as a fast one. The
    // Source serves both callbacks: take advances its input side, give its output side.
    if (inflateCb(take, give, inflateWork_.data(), &source, true) != 0) throw std::runtime_error("inflate");
    return source.produced;
  }

 private:
  struct Sink {
    uint8_t* out;
    size_t n;
  };
  struct Source {
    const uint8_t* in;
    size_t left;
    uint8_t* out;
    size_t produced;
  };
  static void put(const uint8_t* bytes, uint32_t count, void* context) {
    auto* s = static_cast<Sink*>(context);
    std::memcpy(s->out + s->n, bytes, count);
    s->n += count;
  }
  // Hands over at most size bytes, and returns 0 once the input is used up. With 100 bytes left
  // and a size of 64, the calls return 64, 36 and then 0.
  static uint32_t take(uint8_t* buffer, uint32_t size, void* context) {
    auto* s = static_cast<Source*>(context);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, s->left));
    std::memcpy(buffer, s->in, n);
    s->in += n;
    s->left -= n;
    return n;
  }
  static void give(const uint8_t* bytes, uint32_t count, void* context) {
    auto* s = static_cast<Source*>(context);
    std::memcpy(s->out + s->produced, bytes, count);
    s->produced += count;
  }
  Bytes deflateWork_;
  Bytes inflateWork_;
};

// zlib at the same level.
class Zlib : public mxbench::Zlib {
 public:
  Zlib() : mxbench::Zlib(kLevel) {}
};

// Output space for data that may grow when compressed: an eighth more plus 1024 bytes. For 2048
// bytes of input that gives 2048 + 256 + 1024 = 3328.
Bytes room(const Bytes& data) { return Bytes(data.size() + data.size() / 8 + 1024); }

template <class Coder>
void compressBench(benchmark::State& state, const Bytes* data) {
  Coder coder;
  Bytes out = room(*data);
  // Every iteration compresses the same input, so the size kept from the last one stands for the
  // whole run.
  size_t n = 0;
  for (auto _ : state) {
    n = coder.compress(*data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["compressed"] = static_cast<double>(n);
}

// Both decoders expand the same stream (zlib's), so that only the decoders differ.
template <class Coder>
void expandBench(benchmark::State& state, const Bytes* data) {
  Coder coder;
  Bytes packed = room(*data);
  // Packed once, before timing starts. The count n must go along with the buffer, because packed
  // keeps its full room() size.
  const size_t n = Zlib().compress(*data, packed);
  Bytes out(data->size());
  for (auto _ : state) {
    coder.expand(packed.data(), n, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

template <class Coder>
void smallItems(benchmark::State& state) {
  // Cuts the first corpus file into at most 64 consecutive items of 2048 bytes and drops a shorter
  // tail. The file must hold at least one whole item, since items.size() is the divisor in the
  // loop below.
  const Bytes& text = corpus().files.front().second;
  std::vector<Bytes> items;
  for (size_t at = 0; at + 2048 <= text.size() && items.size() < 64; at += 2048)
    items.emplace_back(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at) + 2048);
  Coder coder;
  Bytes out(4096), back(2048);
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& item = items[i++ % items.size()];
    // One item counts as a full round trip: the coder expands its own output here, unlike in
    // expandBench, so the rate covers both directions.
    const size_t n = coder.compress(item, out);
    coder.expand(out.data(), n, back);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// What a sync container holds: text items of 1 to 9 KiB, each compressed alone (compression only).
template <class Coder>
void textItemsCompress(benchmark::State& state) {
  const Bytes& text = corpus().files.front().second;
  std::vector<Bytes> items;
  size_t at = 0;
  // The sizes follow a fixed sequence that looks irregular but is the same in every run, always
  // from 1024 to 9215. After 1024 comes 1024 + (7168 + 3001) % 8192 = 3001, then 8648.
  for (size_t n = 1024; items.size() < 64; n = 1024 + (n * 7 + 3001) % 8192) {
    // Starts again at the beginning of the text when the next item would run past its end, so a
    // short text still yields 64 items.
    if (at + n > text.size()) at = 0;
    items.emplace_back(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
    at += n;
  }
  Coder coder;
  // Well above the largest item of 9215 bytes, so one buffer serves them all.
  Bytes out(16384);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& item = items[i++ % items.size()];
    benchmark::DoNotOptimize(coder.compress(item, out));
    // Summed item by item because the sizes differ; iterations times one size would be wrong here.
    bytes += item.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Repeats one direction until at least 0.2 s have passed and returns the mean time per run. A slow
// coder still gets one full run, and a fast one is averaged over many. Setup, including the zlib
// packing, happens before the clock starts.
template <class Coder>
double secondsPerRun(const Bytes& data, bool expand) {
  Coder coder;
  Bytes packed = room(data), out(data.size());
  const size_t n = Zlib().compress(data, packed);
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    // Compressing overwrites packed, after which n no longer describes it. That does no harm
    // because expand stays the same for the whole call.
    if (expand)
      coder.expand(packed.data(), n, out);
    else
      coder.compress(data, packed);
    ++runs;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 0.2);
  return elapsed / runs;
}

void printSummary() {
  std::printf("\nlevel %d, callback coders vs zlib\n%-16s %10s %10s %8s %9s %9s %9s %9s %9s %9s\n", kLevel, "file",
              "ours", "zlib", "size", "c MB/s", "zlib c", "c ratio", "d MB/s", "zlib d", "d ratio");
  for (const auto& [name, data] : corpus().files) {
    Bytes packed = room(data);
    // The sizes come from separate untimed runs; secondsPerRun reports only time.
    const size_t ours = Ours().compress(data, packed);
    const size_t zl = Zlib().compress(data, packed);
    // Megabytes of uncompressed data, in units of 10^6 bytes, for both directions. In the speed
    // ratios a value above 1 means ours is faster; in the size column a value below 1 means ours
    // is smaller.
    const double mb = static_cast<double>(data.size()) / 1e6;
    const double oc = mb / secondsPerRun<Ours>(data, false);
    const double zc = mb / secondsPerRun<Zlib>(data, false);
    const double od = mb / secondsPerRun<Ours>(data, true);
    const double zd = mb / secondsPerRun<Zlib>(data, true);
    std::printf("%-16s %10zu %10zu %8.4f %9.1f %9.1f %9.2f %9.1f %9.1f %9.2f\n", name.c_str(), ours, zl,
                static_cast<double>(ours) / static_cast<double>(zl), oc, zc, oc / zc, od, zd, od / zd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks keep the address of each file's data and use it only when they run, so the
  // corpus entries must stay in place until then.
  for (const auto& [name, data] : corpus().files) {
    benchmark::RegisterBenchmark(("compress/ours/" + name).c_str(), compressBench<Ours>, &data);
    benchmark::RegisterBenchmark(("compress/zlib/" + name).c_str(), compressBench<Zlib>, &data);
    benchmark::RegisterBenchmark(("expand/ours/" + name).c_str(), expandBench<Ours>, &data);
    benchmark::RegisterBenchmark(("expand/zlib/" + name).c_str(), expandBench<Zlib>, &data);
  }
  benchmark::RegisterBenchmark("items2k/ours", smallItems<Ours>);
  benchmark::RegisterBenchmark("items2k/zlib", smallItems<Zlib>);
  benchmark::RegisterBenchmark("text1to9k/ours", textItemsCompress<Ours>);
  benchmark::RegisterBenchmark("text1to9k/zlib", textItemsCompress<Zlib>);
  // Initialize removes the flags it recognises from argv and lowers argc, so the arguments are
  // copied first for the filter check at the end.
  const int allArgs = argc;
  std::vector<std::string> args(argv, argv + argc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool filtered = false;
  // rfind from position 0 matches only at the start of an argument. With a filter given, the
  // summary is left out, as it would time the whole corpus again.
  for (int i = 1; i < allArgs; ++i) filtered |= args[i].rfind("--benchmark_filter", 0) == 0;
  if (!filtered) printSummary();
  return 0;
}
