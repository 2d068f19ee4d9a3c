// The method-10 ("implode") stream format: two header bytes (literal mode, dictionary bits), then
// items each led by a flag bit (0 literal, 1 match), ended by the match length 519. Every value
// is sent least significant bit first, with fixed prefix codes for lengths, distances and (in
// text mode) literals. Shared by the engine's resumable coders and the callback coders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::implode {

constexpr int kMinMatch = 2;
constexpr int kMaxMatch = 516;    // the longest match an encoder sends
constexpr int kEndLength = 519;   // the length value that ends the data
constexpr int kStep = 4096;       // input is coded in steps of this many bytes
constexpr int kMaxDictionary = 4096;
// What veskExplodeInit asks of the record's alloc callback is at most this many bytes, both
// allocations together, each rounded up to 16 bytes.
constexpr size_t kExplodeStateBound = 20 * 1024;

struct LengthCode {
    uint16_t first;  // first length of the entry
    uint8_t extra;   // extra bits after the code
    uint8_t bits;    // code bits
    uint8_t code;
};
extern const LengthCode kLengthCodes[16];
extern const uint8_t kDistanceBits[64];
extern const uint8_t kDistanceCodes[64];
extern const uint8_t kTextLengths[256];
extern const uint16_t kTextCodes[256];

// Entry of kLengthCodes for a length of 2 to 519.
int lengthEntry(int length);
// Dictionary bits (4, 5, 6) of a dictionary size of 1024, 2048 or 4096.
inline int dictionaryBits(int size) { return size == 1024 ? 4 : size == 2048 ? 5 : 6; }

// A prefix-code decode table: 256 entries on the low 8 bits of the input, then sub-tables for
// the longer codes.
struct DecodeEntry {
    uint16_t value;
    uint8_t bits;  // code bits (root entry of a long code: 8)
    uint8_t sub;   // bits of the sub-table an entry links to, 0 for a symbol
};
constexpr size_t kRootEntries = 256;
constexpr size_t kLengthTableSize = kRootEntries;
constexpr size_t kDistanceTableSize = kRootEntries;
constexpr size_t kTextTableSize = 512;

void buildDecodeTable(const uint8_t* lengths, const uint16_t* codes, int count, DecodeEntry* table);

struct DecodeTables {
    DecodeEntry length[kLengthTableSize];
    DecodeEntry distance[kDistanceTableSize];
    DecodeEntry text[kTextTableSize];
};
// The fixed tables, built once.
const DecodeTables& decodeTables();

// Decodes one code from the low bits of hold; gives the bits used, or 0 when more than the bits
// available would be needed.
inline int decodeSymbol(const DecodeEntry* table, uint64_t hold, int bits, int& value) {
    DecodeEntry e = table[hold & 0xFF];
    int used = e.bits;
    if (e.sub != 0) {
        const DecodeEntry s = table[e.value + ((hold >> 8) & ((1u << e.sub) - 1))];
        used = 8 + s.bits;
        e = s;
    }
    if (used > bits) return 0;
    value = e.value;
    return used;
}

// Bits leave least significant first into a byte buffer.
struct BitSink {
    uint8_t* out;
    size_t pos;
    uint32_t acc;
    int bits;
    void put(uint32_t value, int count) {
        acc |= value << bits;
        bits += count;
        while (bits >= 8) {
            out[pos++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    void flushByte() {
        if (bits > 0) {
            out[pos++] = static_cast<uint8_t>(acc);
            acc = 0;
            bits = 0;
        }
    }
};

// The encoder: the parse of a step and the coding of its literals and matches. Drivers feed it
// input, ask it to code when a step is full (or at the finish), and take the coded bytes from
// out[0, sink.pos).
struct ImplodeCore {
    // The dictionary and the waiting look-ahead kept from the last step, then a new step.
    static constexpr int kWindowSize = kMaxDictionary + kMaxMatch + kStep;
    // Largest output of one coding run (every position a 14-bit literal, the header, the end
    // code and a byte of padding), plus what a driver may keep waiting in front of it.
    static constexpr size_t kOutSize = (kWindowSize * 14) / 8 + 16 + 2048;

    int literalMode;
    int dictSize;
    int dictBits;
    bool headerSent;
    // Window: [0, pos) coded, [pos, end) waiting. Positions below indexed are in the pair index.
    int pos;
    int end;
    int stepStart;  // where the bytes of the step being gathered begin
    int indexed;
    bool haveCarried;
    int carriedLength;
    int carriedDistance;
    BitSink sink;
    uint16_t head[4 * 255 + 5 * 255 + 1];  // latest position + 1 per pair value
    uint16_t previous[kWindowSize];         // earlier position + 1 with the same pair value
    uint8_t window[kWindowSize + 8];
    uint8_t out[kOutSize];

    // dictionarySize other than 1024, 2048, 4096 is taken as 1024. Queues the two header bytes.
    void start(int mode, int dictionarySize);
    // Copies up to n bytes into the window; answers how many were taken.
    size_t fill(const uint8_t* data, size_t n);
    bool stepFull() const { return end - stepStart == kStep; }
    // Codes every waiting position but the last kMaxMatch (all of them when finishing), then
    // keeps the history the next step needs.
    void code(bool finishing);
    // The end code and the padded last byte.
    void finish();

private:
    void insertUpTo(int limit);
    void findMatch(int p, int available, int& length, int& distance);
    void putLiteral(uint8_t b);
    void putMatch(int length, int distance);
    void slide();
};

}  // namespace vesk::implode
