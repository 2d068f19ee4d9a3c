// Helpers for the engine's tests: driving the coders with any split of input and output, real
// tools as oracles, and a walker that lists the blocks and symbols of a deflate stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/VeskStream.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

// A record with calloc/free callbacks.
VeskStreamState makeRecord();

// Compresses in one go or with input and output handed over inChunk / outChunk bytes at a time
// (0 = everything at once).
Bytes compress(const Bytes& data, int level, bool deflate64 = false, size_t inChunk = 0, size_t outChunk = 0);

struct Inflated {
    int result = 0;        // last result (1 at a clean end)
    Bytes out;
    uint32_t availIn = 0;  // availIn after the end: bytes after the compressed data
    uint64_t totalIn = 0;
};
Inflated inflate(const Bytes& data, bool deflate64 = false, size_t inChunk = 0, size_t outChunk = 0);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
std::vector<std::string> corpusFiles();  // full paths, sorted
Bytes randomBytes(size_t n, uint32_t seed);

// A fresh folder under /tmp, removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a command through the shell; its exit status.
int run(const std::string& command);
bool haveTool(const std::string& name);

uint32_t crc32(const Bytes& data);

// What a deflate stream is made of, as an independent simple decoder sees it.
struct BlockInfo {
    int type;  // 0 stored, 1 fixed, 2 dynamic
    bool last;
    int hlit = 0;
    int hdist = 0;
    std::vector<uint8_t> codeLengthSymbols;  // the code-length symbols of a dynamic header
    std::vector<uint8_t> litLenLengths;      // HLIT lengths
    std::vector<uint8_t> distLengths;        // HDIST lengths
    size_t literals = 0;
    size_t matches = 0;
    int minLength = 0;
    int maxLength = 0;
    uint32_t maxDistance = 0;
    int maxLengthThreeDistM1 = -1;  // the farthest length-3 match (distance - 1), -1 for none
    size_t entryBytes = 0;          // what the block took in the compressor's entry buffer
};
struct StreamInfo {
    bool ok = false;
    std::vector<BlockInfo> blocks;
    Bytes out;
    size_t bitsUsed = 0;   // up to the end of the last block
    uint32_t padding = 0;  // the bits after the last block in its last byte
};
StreamInfo walkStream(const Bytes& data, bool deflate64);

// Builds a bit stream least significant bit first, as deflate and the implode formats store it.
struct BitPacker {
    Bytes bytes;
    int used = 0;
    BitPacker& put(unsigned value, int count);
    // A Huffman code goes most significant bit first.
    BitPacker& code(unsigned value, int length);
    // Symbols of deflate's fixed literal/length code.
    BitPacker& fixed(int sym);
    BitPacker& fixedHeader(bool last = true) { return put(last, 1).put(1, 2); }
};

// The raw data of the first member of a ZIP file (its method in *method).
Bytes zipFirstMember(const Bytes& zip, int* method);
// A one-member ZIP holding packed data of the given method, for real tools to check.
Bytes zipOneMember(const std::string& name, const Bytes& plain, const Bytes& packed, int method, int flags = 0);

}  // namespace vesk::test
