// The toolkit's deflate engine against zlib, file by file over the corpus, at levels 1, 6 and 9:
// compression and decompression speed, compressed sizes and the ratios ours/zlib; and items per
// second for 2 KiB items with the work areas reused between items.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MxBenchSupport.h"
#include "vesk/VeskStream.h"

namespace {

void* zeroAlloc(void*, uint32_t count, uint32_t size) { return std::calloc(count, size); }
void release(void*, void* p) { std::free(p); }

using mxbench::Bytes;
using mxbench::corpus;
using mxbench::Zlib;

// One engine stream per direction, reused from item to item.
class Ours {
public:
    Ours(int level) {
        d_ = record();
        i_ = record();
        if (veskDeflateInit(&d_, level, 1) != VESK_OK || veskInflateInit(&i_, 1) != VESK_OK)
            throw std::runtime_error("init");
    }
    ~Ours() {
        veskDeflateEnd(&d_);
        veskInflateEnd(&i_);
    }
    size_t compress(const Bytes& in, Bytes& out) {
        veskDeflateReset(&d_);
        d_.nextIn = in.data();
        d_.availIn = static_cast<uint32_t>(in.size());
        d_.nextOut = out.data();
        d_.availOut = static_cast<uint32_t>(out.size());
        if (veskDeflate(&d_, VESK_FINISH) != VESK_STREAM_END) throw std::runtime_error("deflate");
        return d_.totalOut;
    }
    size_t expand(const uint8_t* in, size_t n, Bytes& out) {
        veskInflateReset(&i_);
        i_.nextIn = in;
        i_.availIn = static_cast<uint32_t>(n);
        i_.nextOut = out.data();
        i_.availOut = static_cast<uint32_t>(out.size());
        if (veskInflate(&i_, VESK_FINISH) != VESK_STREAM_END) throw std::runtime_error("inflate");
        return i_.totalOut;
    }

private:
    static VeskStreamState record() {
        VeskStreamState s{};
        s.alloc = zeroAlloc;
        s.free = release;
        return s;
    }
    VeskStreamState d_{};
    VeskStreamState i_{};
};

struct Sizes {
    size_t ours = 0;
    size_t zlib = 0;
};
std::map<std::pair<std::string, int>, Sizes>& sizes() {
    static std::map<std::pair<std::string, int>, Sizes> m;
    return m;
}

template <class Coder>
void compressBench(benchmark::State& state, const Bytes* data, const std::string& file, int level, bool ours) {
    Coder coder(level);
    Bytes out(data->size() + data->size() / 8 + 1024);
    size_t n = 0;
    for (auto _ : state) {
        n = coder.compress(*data, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
    state.counters["compressed"] = static_cast<double>(n);
    Sizes& s = sizes()[{file, level}];
    (ours ? s.ours : s.zlib) = n;
    if (s.ours && s.zlib) state.counters["ours/zlib size"] = static_cast<double>(s.ours) / static_cast<double>(s.zlib);
}

// Both decoders expand the same stream (zlib's), so that only the decoders differ.
template <class Coder>
void expandBench(benchmark::State& state, const Bytes* data, int level) {
    Coder coder(level);
    Bytes packed(data->size() + data->size() / 8 + 1024);
    size_t n = Zlib(level).compress(*data, packed);
    Bytes out(data->size());
    for (auto _ : state) {
        coder.expand(packed.data(), n, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

template <class Coder>
void smallItems(benchmark::State& state, int level) {
    const Bytes& text = corpus().files.front().second;
    std::vector<Bytes> items;
    for (size_t at = 0; at + 2048 <= text.size() && items.size() < 64; at += 2048)
        items.emplace_back(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at) + 2048);
    Coder coder(level);
    Bytes out(4096), back(2048);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes& item = items[i++ % items.size()];
        size_t n = coder.compress(item, out);
        coder.expand(out.data(), n, back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Rough timings of both engines for the closing table (the per-benchmark figures above are the
// careful ones).
template <class Coder>
double secondsPerRun(const Bytes& data, int level, bool expand) {
    Coder coder(level);
    Bytes packed(data.size() + data.size() / 8 + 1024), out(data.size());
    size_t n = Zlib(level).compress(data, packed);
    int runs = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        if (expand) coder.expand(packed.data(), n, out);
        else coder.compress(data, packed);
        ++runs;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.2);
    return elapsed / runs;
}

void printSummary() {
    std::printf("\n%-16s %5s %10s %10s %8s %9s %9s %9s %9s %9s %9s\n", "file", "level", "ours", "zlib",
                "size", "c MB/s", "zlib c", "c ratio", "d MB/s", "zlib d", "d ratio");
    for (const auto& [name, data] : corpus().files) {
        for (int level : {1, 6, 9}) {
            Bytes packed(data.size() + data.size() / 8 + 1024);
            size_t ours = Ours(level).compress(data, packed);
            size_t zl = Zlib(level).compress(data, packed);
            double mb = static_cast<double>(data.size()) / 1e6;
            double oc = mb / secondsPerRun<Ours>(data, level, false);
            double zc = mb / secondsPerRun<Zlib>(data, level, false);
            double od = mb / secondsPerRun<Ours>(data, level, true);
            double zd = mb / secondsPerRun<Zlib>(data, level, true);
            std::printf("%-16s %5d %10zu %10zu %8.4f %9.1f %9.1f %9.2f %9.1f %9.1f %9.2f\n", name.c_str(), level,
                        ours, zl, static_cast<double>(ours) / static_cast<double>(zl), oc, zc, oc / zc, od, zd,
                        od / zd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, data] : corpus().files) {
        for (int level : {1, 6, 9}) {
            const std::string tag = name + "/L" + std::to_string(level);
            benchmark::RegisterBenchmark(("compress/ours/" + tag).c_str(), compressBench<Ours>, &data, name, level, true);
            benchmark::RegisterBenchmark(("compress/zlib/" + tag).c_str(), compressBench<Zlib>, &data, name, level, false);
            benchmark::RegisterBenchmark(("expand/ours/" + tag).c_str(), expandBench<Ours>, &data, level);
            benchmark::RegisterBenchmark(("expand/zlib/" + tag).c_str(), expandBench<Zlib>, &data, level);
        }
    }
    for (int level : {1, 6, 9}) {
        benchmark::RegisterBenchmark(("items2k/ours/L" + std::to_string(level)).c_str(), smallItems<Ours>, level);
        benchmark::RegisterBenchmark(("items2k/zlib/L" + std::to_string(level)).c_str(), smallItems<Zlib>, level);
    }
    const int allArgs = argc;
    std::vector<std::string> args(argv, argv + argc);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The closing table of ratios, unless only some benchmarks were asked for.
    bool filtered = false;
    for (int i = 1; i < allArgs; ++i) filtered |= args[i].rfind("--benchmark_filter", 0) == 0;
    if (!filtered) printSummary();
    return 0;
}
