// The toolkit's deflate engine against zlib and libdeflate, file by file over the corpus, at
// levels 1, 6 and 9: compression and decompression speed, compressed sizes and the ratios
// ours/zlib and ours/libdeflate; items per second for 2 KiB items with the work areas reused
// between items; and level 9 on items of 1 to 16 KiB, each a stream of its own. libdeflate works
// on whole buffers only; ours and zlib are streams (ours resumable at any split of input and
// output), here given whole buffers too.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// libdeflate: one compressor per level and one decompressor, reused from item to item.
class Libdeflate {
public:
    explicit Libdeflate(int level)
        : c_(libdeflate_alloc_compressor(level)), d_(libdeflate_alloc_decompressor()) {
        if (!c_ || !d_) throw std::runtime_error("libdeflate init");
    }
    ~Libdeflate() {
        libdeflate_free_compressor(c_);
        libdeflate_free_decompressor(d_);
    }
    Libdeflate(const Libdeflate&) = delete;
    Libdeflate& operator=(const Libdeflate&) = delete;
    size_t compress(const Bytes& in, Bytes& out) {
        const size_t n = libdeflate_deflate_compress(c_, in.data(), in.size(), out.data(), out.size());
        if (n == 0) throw std::runtime_error("libdeflate compress");
        return n;
    }
    size_t expand(const uint8_t* in, size_t n, Bytes& out) {
        size_t got = 0;
        if (libdeflate_deflate_decompress(d_, in, n, out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS)
            throw std::runtime_error("libdeflate decompress");
        return got;
    }

private:
    libdeflate_compressor* c_;
    libdeflate_decompressor* d_;
};

struct Sizes {
    size_t ours = 0;
    size_t zlib = 0;
    size_t libdeflate = 0;
};
std::map<std::pair<std::string, int>, Sizes>& sizes() {
    static std::map<std::pair<std::string, int>, Sizes> m;
    return m;
}

template <class Coder>
void compressBench(benchmark::State& state, const Bytes* data, const std::string& file, int level, int engine) {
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
    (engine == 0 ? s.ours : engine == 1 ? s.zlib : s.libdeflate) = n;
    if (s.ours && s.zlib) state.counters["ours/zlib size"] = static_cast<double>(s.ours) / static_cast<double>(s.zlib);
    if (s.ours && s.libdeflate)
        state.counters["ours/libdeflate size"] = static_cast<double>(s.ours) / static_cast<double>(s.libdeflate);
}

// Every decoder expands the same stream (zlib's), so that only the decoders differ.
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

// Rough timings of the engines for the closing table (the per-benchmark figures above are the
// careful ones), in the thread's CPU time: the coders are single-threaded, and CPU time is less
// swayed than wall time by other load on a shared machine. Each engine's figure is its best of
// five runs of 0.05 s, the engines taking turns run by run, so that a spell of load on a shared
// machine falls on all of them alike.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds per call of work: the best of the rounds of each of the three engines, taking turns.
template <class Work>
std::array<double, 3> bestOfTurns(Work& ours, Work& zlib, Work& ld) {
    std::array<double, 3> best{1e9, 1e9, 1e9};
    Work* const engines[3] = {&ours, &zlib, &ld};
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < 3; ++k) {
            size_t calls = 0;
            const double start = threadSeconds();
            double elapsed = 0;
            do {
                calls += (*engines[k])();
                elapsed = threadSeconds() - start;
            } while (elapsed < 0.05);
            best[static_cast<size_t>(k)] = std::min(best[static_cast<size_t>(k)], elapsed / static_cast<double>(calls));
        }
    }
    return best;
}
using WorkFn = std::function<size_t()>;

// Compressing (or expanding zlib's stream of) one whole file: seconds per run of each engine.
std::array<double, 3> secondsPerRun(const Bytes& data, int level, bool expand) {
    Bytes packed(data.size() + data.size() / 8 + 1024), out(data.size());
    const size_t n = Zlib(level).compress(data, packed);
    Bytes scratch(packed.size());
    Ours ours(level);
    Zlib zl(level);
    Libdeflate ld(level);
    auto work = [&](auto& coder) -> WorkFn {
        return [&] {
            if (expand) coder.expand(packed.data(), n, out);
            else coder.compress(data, scratch);
            return size_t{1};
        };
    };
    WorkFn a = work(ours), b = work(zl), c = work(ld);
    return bestOfTurns(a, b, c);
}

// The closing table: sizes, then MB/s of ours, zlib and libdeflate with the ratios ours/zlib
// and ours/libdeflate, compressing (c) and decompressing (d, every decoder on zlib's stream).
// The three engines alternate file by file, so that a shared machine's load falls on all alike.
void printSummary() {
    std::printf("\n%-16s %5s %9s %9s %9s %7s %7s | %7s %7s %7s %6s %6s | %7s %7s %7s %6s %6s\n", "file", "level",
                "ours", "zlib", "ldeflate", "/zlib", "/ld", "c MB/s", "zlib", "ld", "/zlib", "/ld", "d MB/s", "zlib",
                "ld", "/zlib", "/ld");
    double logC[2] = {0, 0}, logD[2] = {0, 0};
    int rows = 0;
    for (const auto& [name, data] : corpus().files) {
        for (int level : {1, 6, 9}) {
            Bytes packed(data.size() + data.size() / 8 + 1024);
            size_t ours = Ours(level).compress(data, packed);
            size_t zl = Zlib(level).compress(data, packed);
            size_t ld = Libdeflate(level).compress(data, packed);
            double mb = static_cast<double>(data.size()) / 1e6;
            const std::array<double, 3> c = secondsPerRun(data, level, false);
            const std::array<double, 3> d = secondsPerRun(data, level, true);
            double oc = mb / c[0], zc = mb / c[1], lc = mb / c[2];
            double od = mb / d[0], zd = mb / d[1], lcd = mb / d[2];
            std::printf("%-16s %5d %9zu %9zu %9zu %7.4f %7.4f | %7.1f %7.1f %7.1f %6.2f %6.2f | %7.1f %7.1f %7.1f %6.2f "
                        "%6.2f\n",
                        name.c_str(), level, ours, zl, ld, static_cast<double>(ours) / static_cast<double>(zl),
                        static_cast<double>(ours) / static_cast<double>(ld), oc, zc, lc, oc / zc, oc / lc, od, zd, lcd,
                        od / zd, od / lcd);
            logC[0] += std::log(oc / zc);
            logC[1] += std::log(oc / lc);
            logD[0] += std::log(od / zd);
            logD[1] += std::log(od / lcd);
            ++rows;
        }
    }
    if (rows)
        std::printf("geometric means: compress ours/zlib %.2f, ours/libdeflate %.2f; decompress ours/zlib %.2f, "
                    "ours/libdeflate %.2f\n",
                    std::exp(logC[0] / rows), std::exp(logC[1] / rows), std::exp(logD[0] / rows),
                    std::exp(logD[1] / rows));
}

// Small items as the sync engine's containers hold them: pieces of 1 to 16 KiB cut from every
// corpus file at level 9, each a stream of its own on a reused coder, grouped by size. Per band:
// total compressed sizes, then microseconds per item of ours, zlib and libdeflate (thread CPU,
// best of three) with the speed ratios ours/zlib and ours/libdeflate (their time over ours, as
// in the table above: above 1 is faster), compressing and decompressing.
std::array<double, 3> microsPerItem(const std::vector<Bytes>& items, const std::vector<Bytes>& packed, int level,
                                    bool expand) {
    Bytes out(16384 + 16384 / 8 + 1024);
    Ours ours(level);
    Zlib zl(level);
    Libdeflate ld(level);
    auto work = [&](auto& coder) -> WorkFn {
        return [&] {
            for (size_t i = 0; i < items.size(); ++i) {
                if (expand) coder.expand(packed[i].data(), packed[i].size(), out);
                else coder.compress(items[i], out);
            }
            return items.size();
        };
    };
    WorkFn a = work(ours), b = work(zl), c = work(ld);
    std::array<double, 3> best = bestOfTurns(a, b, c);
    for (double& v : best) v *= 1e6;
    return best;
}

void printSmallItems(int level) {
    struct Band {
        size_t from, to;
    };
    const Band bands[] = {{1024, 2048}, {2048, 4096}, {4096, 8192}, {8192, 16385}};
    std::printf("\n%-16s %5s %9s %9s %9s %7s %7s | %7s %7s %7s %6s %6s | %7s %7s %7s %6s %6s\n", "small items",
                "level", "ours", "zlib", "ldeflate", "/zlib", "/ld", "c us", "zlib", "ld", "/zlib", "/ld", "d us",
                "zlib", "ld", "/zlib", "/ld");
    uint32_t seed = 1;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (const Band& band : bands) {
        std::vector<Bytes> items;
        for (const auto& entry : corpus().files) {
            const Bytes& data = entry.second;
            for (int k = 0; k < 8; ++k) {
                const size_t size = band.from + next() % (band.to - band.from);
                const size_t at = next() % (data.size() - size);
                items.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
            }
        }
        Sizes total;
        std::vector<Bytes> packed;  // zlib's streams: every decoder expands the same ones
        {
            Ours ours(level);
            Zlib zl(level);
            Libdeflate ld(level);
            Bytes out(16384 + 16384 / 8 + 1024);
            for (const Bytes& item : items) {
                total.ours += ours.compress(item, out);
                total.libdeflate += ld.compress(item, out);
                const size_t n = zl.compress(item, out);
                total.zlib += n;
                packed.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
            }
        }
        const std::array<double, 3> c = microsPerItem(items, packed, level, false);
        const std::array<double, 3> d = microsPerItem(items, packed, level, true);
        const double oc = c[0], zc = c[1], lc = c[2];
        const double od = d[0], zd = d[1], ldd = d[2];
        char name[48];
        std::snprintf(name, sizeof name, "%zu-%zu KiB", band.from / 1024, band.to / 1024);
        std::printf("%-16s %5d %9zu %9zu %9zu %7.4f %7.4f | %7.1f %7.1f %7.1f %6.2f %6.2f | %7.1f %7.1f %7.1f %6.2f "
                    "%6.2f\n",
                    name, level, total.ours, total.zlib, total.libdeflate,
                    static_cast<double>(total.ours) / static_cast<double>(total.zlib),
                    static_cast<double>(total.ours) / static_cast<double>(total.libdeflate), oc, zc, lc, zc / oc,
                    lc / oc, od, zd, ldd, zd / od, ldd / od);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, data] : corpus().files) {
        for (int level : {1, 6, 9}) {
            const std::string tag = name + "/L" + std::to_string(level);
            benchmark::RegisterBenchmark(("compress/ours/" + tag).c_str(), compressBench<Ours>, &data, name, level, 0);
            benchmark::RegisterBenchmark(("compress/zlib/" + tag).c_str(), compressBench<Zlib>, &data, name, level, 1);
            benchmark::RegisterBenchmark(("expand/ours/" + tag).c_str(), expandBench<Ours>, &data, level);
            benchmark::RegisterBenchmark(("expand/zlib/" + tag).c_str(), expandBench<Zlib>, &data, level);
            benchmark::RegisterBenchmark(("compress/libdeflate/" + tag).c_str(), compressBench<Libdeflate>, &data, name,
                                         level, 2);
            benchmark::RegisterBenchmark(("expand/libdeflate/" + tag).c_str(), expandBench<Libdeflate>, &data, level);
        }
    }
    for (int level : {1, 6, 9}) {
        benchmark::RegisterBenchmark(("items2k/ours/L" + std::to_string(level)).c_str(), smallItems<Ours>, level);
        benchmark::RegisterBenchmark(("items2k/zlib/L" + std::to_string(level)).c_str(), smallItems<Zlib>, level);
        benchmark::RegisterBenchmark(("items2k/libdeflate/L" + std::to_string(level)).c_str(), smallItems<Libdeflate>,
                                     level);
    }
    // --summary: the closing table alone.
    if (argc == 2 && std::string(argv[1]) == "--summary") {
        printSummary();
        printSmallItems(9);
        return 0;
    }
    // --small [level]: the small items' table alone (level 9 unless given).
    if (argc >= 2 && std::string(argv[1]) == "--small") {
        printSmallItems(argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 9) : 9);
        return 0;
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
    if (!filtered) {
        printSummary();
        printSmallItems(9);
    }
    return 0;
}
