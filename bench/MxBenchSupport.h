// What the toolkit's codec benchmarks share: the corpus read once, and zlib as the yardstick,
// one raw-deflate stream per direction reused from item to item.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mxbench {

using Bytes = std::vector<uint8_t>;

// Holds each regular file whole in memory, leaving out the .md files. Directory order is
// unspecified, so sorting by name gives the benchmarks the same order on each run.
struct Corpus {
    std::vector<std::pair<std::string, Bytes>> files;
    Corpus() {
        for (const auto& e : std::filesystem::directory_iterator(OST_CORPUS_DIR)) {
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            std::ifstream f(e.path(), std::ios::binary);
            files.emplace_back(e.path().filename().string(), Bytes(std::istreambuf_iterator<char>(f), {}));
        }
        std::sort(files.begin(), files.end());
    }
};
// Reads the folder at the first call; later callers share that one copy.
inline const Corpus& corpus() {
    static const Corpus c;
    return c;
}

class Zlib {
public:
    explicit Zlib(int level) {
        // Negative window bits select raw deflate with a 32 KiB window and no header or checksum,
        // so both directions must use -15.
        if (deflateInit2(&d_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
            inflateInit2(&i_, -15) != Z_OK)
            throw std::runtime_error("zlib init");
    }
    ~Zlib() {
        deflateEnd(&d_);
        inflateEnd(&i_);
    }
    // zlib's internal state points back to its z_stream, and a copy would end the same state
    // twice.
    Zlib(const Zlib&) = delete;
    Zlib& operator=(const Zlib&) = delete;
    // The caller sizes out beforehand for the worst case: everything goes through one Z_FINISH
    // call, and too little room throws. The return value is the number of bytes used; out keeps
    // its size.
    size_t compress(const Bytes& in, Bytes& out) {
        // Reset keeps the allocated state and the level, so items do not pay for the set-up again.
        deflateReset(&d_);
        d_.next_in = const_cast<Bytef*>(in.data());
        d_.avail_in = static_cast<uInt>(in.size());
        d_.next_out = out.data();
        d_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&d_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate");
        return d_.total_out;
    }
    // As with compress, out must already have room for the whole expanded item.
    size_t expand(const uint8_t* in, size_t n, Bytes& out) {
        inflateReset(&i_);
        i_.next_in = const_cast<Bytef*>(in);
        i_.avail_in = static_cast<uInt>(n);
        i_.next_out = out.data();
        i_.avail_out = static_cast<uInt>(out.size());
        if (inflate(&i_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib inflate");
        return i_.total_out;
    }

private:
    z_stream d_{};
    z_stream i_{};
};

}  // namespace mxbench
