/*
 * Supports the engine's tests from both sides. compress() and inflate() run the real coders
 * through drive(), which splits input and output into pieces of a chosen size. walkStream()
 * decodes the same format with its own bit reader and code search, sharing nothing with the
 * engine, so its result can serve as a check. BitPacker builds streams by hand, and the ZIP
 * helpers wrap or unwrap raw data for exchange with external tools. Broken set-ups throw, while
 * inflate() and walkStream() report bad data in their results.
 */
#include "VeskTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace vesk::test {

namespace {
void* zalloc(void*, uint32_t count, uint32_t size) { return std::calloc(count, size); }
void zfree(void*, void* p) { std::free(p); }
}  // namespace

// Everything but the two callbacks starts as zero. The callbacks ignore their first argument, so
// no context has to be set.
VeskStreamState makeRecord() {
    VeskStreamState s{};
    s.alloc = zalloc;
    s.free = zfree;
    return s;
}

namespace {

// Hands data over in pieces and collects the output, until the coder returns anything but 0 or
// has been called to finish; its last result.
int drive(VeskStreamState& s, int (*code)(VeskStreamState*, int), const Bytes& data, size_t inChunk,
          size_t outChunk, Bytes& out) {
    Bytes buf(outChunk ? outChunk : 1 << 16);
    // data() of an empty vector may be null; this byte gives the coder a valid pointer even when
    // there is nothing to read.
    static const uint8_t none = 0;
    size_t fed = 0;
    for (;;) {
        // For 10 bytes and inChunk 4 the pieces are 4, 4 and 2, and the third goes in with
        // VESK_FINISH. Empty data finishes in the first round.
        size_t n = inChunk ? std::min(inChunk, data.size() - fed) : data.size() - fed;
        s.nextIn = n ? data.data() + fed : &none;
        s.availIn = static_cast<uint32_t>(n);
        const int flush = fed + n == data.size() ? VESK_FINISH : VESK_NO_FLUSH;
        int r;
        // A completely filled buffer may mean that more output is pending, so the coder is called
        // again with the same input until it leaves room.
        do {
            s.nextOut = buf.data();
            s.availOut = static_cast<uint32_t>(buf.size());
            r = code(&s, flush);
            out.insert(out.end(), buf.data(), s.nextOut);
        } while (r == VESK_OK && s.availOut == 0);
        if (r != VESK_OK || flush == VESK_FINISH) return r;
        // The coder stopped with output space to spare, so it must have consumed the whole piece.
        // Moving on otherwise would lose the rest of it.
        if (s.availIn != 0) throw std::runtime_error("the coder left input while asking for more");
        fed += n;
    }
}

}  // namespace

Bytes compress(const Bytes& data, int level, bool deflate64, size_t inChunk, size_t outChunk) {
    VeskStreamState s = makeRecord();
    // The last argument is 0 for Deflate64 and 1 for plain deflate; inflate() passes it the same
    // way.
    if (veskDeflateInit(&s, level, deflate64 ? 0 : 1) != VESK_OK) throw std::runtime_error("deflate init");
    Bytes out;
    int r = drive(s, veskDeflate, data, inChunk, outChunk, out);
    if (r != VESK_STREAM_END) throw std::runtime_error("deflate failed");
    // The coder's own totals must agree with what was really handed over and collected.
    if (s.totalOut != out.size() || s.totalIn != data.size()) throw std::runtime_error("counters");
    veskDeflateEnd(&s);
    return out;
}

// A decoding error does not throw: it comes back in result together with the output so far, so
// tests can feed damaged streams.
Inflated inflate(const Bytes& data, bool deflate64, size_t inChunk, size_t outChunk) {
    VeskStreamState s = makeRecord();
    if (veskInflateInit(&s, deflate64 ? 0 : 1) != VESK_OK) throw std::runtime_error("inflate init");
    Inflated res;
    res.result = drive(s, veskInflate, data, inChunk, outChunk, res.out);
    // Counts what is left of the last piece handed over. With a non-zero inChunk, later pieces
    // that were never fed are not included.
    res.availIn = s.availIn;
    res.totalIn = s.totalIn;
    if (res.result == VESK_STREAM_END && s.totalOut != res.out.size()) throw std::runtime_error("counters");
    veskInflateEnd(&s);
    return res;
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(OST_CORPUS_DIR))
        if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path().string());
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// The standard fixes the output of mt19937, so the same seed gives the same bytes everywhere, and
// a shorter result is a prefix of a longer one.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vesk_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}
TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

// The reflected CRC-32 that ZIP uses, one table lookup per byte, with the table built on the first
// call. Empty input gives 0.
uint32_t crc32(const Bytes& data) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ---- a deliberately plain decoder: one bit at a time, canonical codes searched linearly ----

namespace {

// Reads bits from the least significant end of each byte. Reading past the end returns 0 and sets
// overrun, which stays set, so a caller can test it after several reads.
struct BitReader {
    const Bytes& d;
    size_t bit = 0;
    bool overrun = false;
    unsigned get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            if (bit >= 8 * d.size()) {
                overrun = true;
                return 0;
            }
            v |= ((d[bit >> 3] >> (bit & 7)) & 1u) << i;
            ++bit;
        }
        return v;
    }
};

// A canonical Huffman code given by its lengths alone: the index is the symbol, and 0 means
// unused. first is the lowest code of the current length. With lengths 1, 2, 2 and bits 1, 1, code
// is 1 at length 1, not below the count of 1; at length 2 code is 3 and first is 2, so k is 1 and
// the second symbol of that length, 2, is returned. -1 means no code matched.
struct Code {
    std::vector<uint8_t> lengths;
    int decode(BitReader& br) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>(br.get(1));
            int count = 0;
            for (uint8_t l : lengths) count += l == len;
            if (code - first < count) {
                int k = code - first;
                for (size_t s = 0; s < lengths.size(); ++s)
                    if (lengths[s] == len && k-- == 0) return static_cast<int>(s);
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
            if (br.overrun) return -1;
        }
        return -1;
    }
};

}  // namespace

// Every early return leaves ok false, with the output decoded so far and the blocks completed
// before the failure.
StreamInfo walkStream(const Bytes& data, bool deflate64) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    StreamInfo info;
    BitReader br{data};
    for (;;) {
        BlockInfo b{};
        b.last = br.get(1);
        b.type = static_cast<int>(br.get(2));
        Code lit, dist;
        if (b.type == 0) {
            // Stored data starts on a byte boundary: after a 3-bit header at bit 0, the position
            // moves to 8.
            br.bit = (br.bit + 7) & ~size_t{7};
            unsigned len = br.get(16), nlen = br.get(16);
            if ((len ^ 0xFFFF) != nlen) return info;
            for (unsigned i = 0; i < len; ++i) info.out.push_back(static_cast<uint8_t>(br.get(8)));
        } else if (b.type == 1 || b.type == 2) {
            if (b.type == 1) {
                lit.lengths.resize(288);
                // Symbols 286 and 287 never stand for data and are refused after decoding, but
                // they must be listed: the 9-bit codes are numbered after all 152 codes of 8 bits,
                // starting at (48 + 152) * 2 = 0x190.
                for (int i = 0; i < 288; ++i) lit.lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                dist.lengths.assign(32, 5);
            } else {
                b.hlit = static_cast<int>(br.get(5)) + 257;
                b.hdist = static_cast<int>(br.get(5)) + 1;
                int hclen = static_cast<int>(br.get(4)) + 4;
                Code cl;
                cl.lengths.assign(19, 0);
                for (int i = 0; i < hclen; ++i) cl.lengths[order[i]] = static_cast<uint8_t>(br.get(3));
                std::vector<uint8_t> lens;
                // Literal and distance lengths form one sequence, so a repeat may run across the
                // border between them. The split follows once the total is reached.
                while (static_cast<int>(lens.size()) < b.hlit + b.hdist) {
                    int sym = cl.decode(br);
                    if (sym < 0) return info;
                    b.codeLengthSymbols.push_back(static_cast<uint8_t>(sym));
                    if (sym < 16) {
                        lens.push_back(static_cast<uint8_t>(sym));
                    } else if (sym == 16) {
                        if (lens.empty()) return info;
                        // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come
                        // first. 17 and 18 below write 3 to 10 and 11 to 138 zeros.
                        lens.insert(lens.end(), 3 + br.get(2), lens.back());
                    } else {
                        lens.insert(lens.end(), sym == 17 ? 3 + br.get(3) : 11 + br.get(7), 0);
                    }
                }
                // A repeat can overshoot the announced total, which makes the header invalid.
                if (static_cast<int>(lens.size()) != b.hlit + b.hdist) return info;
                b.litLenLengths.assign(lens.begin(), lens.begin() + b.hlit);
                b.distLengths.assign(lens.begin() + b.hlit, lens.end());
                lit.lengths = b.litLenLengths;
                dist.lengths = b.distLengths;
            }
            for (;;) {
                int sym = lit.decode(br);
                if (sym < 0 || sym > 285) return info;
                if (sym < 256) {
                    info.out.push_back(static_cast<uint8_t>(sym));
                    ++b.literals;
                    ++b.entryBytes;
                    continue;
                }
                if (sym == 256) break;
                int length;
                if (sym < 265) {
                    length = sym - 254;
                } else if (sym < 285) {
                    // Four symbols share each number of extra bits. Symbol 266 has e = 1 and a
                    // base of ((1 + 4) << 1) + 3 = 13, so it covers 13 and 14.
                    int e = (sym - 261) / 4;
                    length = ((((sym - 257) & 3) + 4) << e) + 3 + static_cast<int>(br.get(e));
                } else {
                    // The formats differ here: plain deflate has the fixed length 258, Deflate64
                    // reads 16 extra bits for 3 to 65538.
                    length = deflate64 ? 3 + static_cast<int>(br.get(16)) : 258;
                }
                int dc = dist.decode(br);
                if (dc < 0) return info;
                // Code 5 has one extra bit and a base of (3 << 1) + 1 = 7, so it covers 7 and 8.
                // Code 31 reaches 65536.
                uint32_t d = dc < 4 ? static_cast<uint32_t>(dc) + 1
                                    : ((2u + (dc & 1)) << (dc / 2 - 1)) + 1 + br.get(dc / 2 - 1);
                if (d > info.out.size()) return info;
                // Copies byte by byte because a match may overlap its own output: distance 1 and
                // length 5 repeat the last byte five times.
                for (int i = 0; i < length; ++i) info.out.push_back(info.out[info.out.size() - d]);
                ++b.matches;
                b.minLength = b.matches == 1 ? length : std::min(b.minLength, length);
                b.maxLength = std::max(b.maxLength, length);
                b.maxDistance = std::max(b.maxDistance, d);
                if (length == 3) b.maxLengthThreeDistM1 = std::max(b.maxLengthThreeDistM1, static_cast<int>(d - 1));
                b.entryBytes += length - 3 < 255 ? 3 : deflate64 ? 5 : 3;
            }
        } else {
            return info;
        }
        if (br.overrun) return info;
        // Rounded up: 17 entries need two flag words, so 4 bytes.
        b.entryBytes += 2 * ((b.literals + b.matches + 15) / 16);  // a flag word per 16 entries
        info.blocks.push_back(b);
        if (b.last) break;
    }
    info.bitsUsed = br.bit;
    size_t endBit = (br.bit + 7) & ~size_t{7};
    info.padding = 0;
    for (size_t i = br.bit; i < endBit; ++i) info.padding |= ((data[i >> 3] >> (i & 7)) & 1u) << (i - br.bit);
    // The last block must end in the final byte of the data, so trailing bytes make ok false. With
    // 13 bits used, data must be 2 bytes long and padding holds the remaining 3 bits.
    info.ok = endBit / 8 == data.size();
    return info;
}

BitPacker& BitPacker::put(unsigned value, int count) {
    for (int i = 0; i < count; ++i) {
        // used counts the bits taken in the last byte; 0 means it is full or there is none yet, so
        // a new one is needed.
        if (used == 0) bytes.push_back(0);
        bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << used);
        used = (used + 1) & 7;
    }
    return *this;
}

BitPacker& BitPacker::code(unsigned value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u, 1);
    return *this;
}

// The ranges match the fixed lengths in walkStream(). Symbol 65 becomes 0x30 + 65 = 0x71 in 8
// bits; the end-of-block symbol 256 becomes 0 in 7 bits.
BitPacker& BitPacker::fixed(int sym) {
    if (sym < 144) return code(0x30 + sym, 8);
    if (sym < 256) return code(0x190 + sym - 144, 9);
    if (sym < 280) return code(sym - 256, 7);
    return code(0xC0 + sym - 280, 8);
}

Bytes zipFirstMember(const Bytes& zip, int* method) {
    // Little-endian reads through at(), so an offset beyond the archive throws instead of reading
    // outside it.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(zip.at(at) | (zip.at(at + 1) << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    // Sizes come from the central directory, as a local header may defer them.
    size_t eocd = zip.size() - 22;
    while (u32(eocd) != 0x06054B50) --eocd;
    size_t cd = u32(eocd + 16);
    if (u32(cd) != 0x02014B50) throw std::runtime_error("no central header");
    *method = static_cast<int>(u16(cd + 10));
    size_t compressed = u32(cd + 20);
    size_t local = u32(cd + 42);
    // The name and extra lengths come from the local header, since its extra field may differ in
    // size from the central one.
    size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    return Bytes(zip.begin() + static_cast<long>(data), zip.begin() + static_cast<long>(data + compressed));
}

Bytes zipOneMember(const std::string& name, const Bytes& plain, const Bytes& packed, int method, int flags) {
    Bytes z;
    auto p16 = [&](unsigned v) { z.push_back(static_cast<uint8_t>(v)); z.push_back(static_cast<uint8_t>(v >> 8)); };
    auto p32 = [&](uint32_t v) { p16(v & 0xFFFF); p16(v >> 16); };
    const uint32_t crc = crc32(plain);
    // The run of fields that local and central headers share in the same order. The checksum and
    // second size describe the unpacked data, so a tool can verify what it unpacks.
    auto common = [&]() {
        p16(21); p16(static_cast<unsigned>(flags)); p16(static_cast<unsigned>(method)); p16(0); p16(0x21);
        p32(crc); p32(static_cast<uint32_t>(packed.size())); p32(static_cast<uint32_t>(plain.size()));
        p16(static_cast<unsigned>(name.size())); p16(0);
    };
    p32(0x04034B50);
    common();
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), packed.begin(), packed.end());
    // Taken before the central header is written; the end record needs this offset, and the
    // directory's size is measured from it.
    const uint32_t cdAt = static_cast<uint32_t>(z.size());
    p32(0x02014B50);
    p16(0x0314);
    common();
    p16(0); p16(0); p16(0); p32(0); p32(0);  // comment, disk, attributes, local header at 0
    z.insert(z.end(), name.begin(), name.end());
    const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cdAt;
    p32(0x06054B50); p16(0); p16(0); p16(1); p16(1); p32(cdSize); p32(cdAt); p16(0);
    return z;
}

}  // namespace vesk::test
