/*
 * Turns one block of buffered literals and matches into deflate or deflate64 bits, as a stored,
 * fixed or dynamic block. write picks the type: short blocks go out fixed, while for longer ones
 * planDynamic first builds the codes and counts the bits they would cost. The plan lives partly in
 * Dynamic and partly in the writer's member arrays, so it has to be written out before the next
 * block is planned. writeData then codes the entries with whichever tables were chosen, and the
 * caller's frequency counts are zeroed for the next block.
 */
#include "vesk/VeskBlockWriter.h"

namespace vesk {

namespace {

// The code tables that a decoder already knows, so a fixed block sends no lengths. The canonical
// codes follow from the lengths alone, which is why the lengths are filled in first.
struct FixedCodes {
    uint8_t litLen[kLitLenSymbols];
    uint16_t litCode[kLitLenSymbols];
    uint8_t distLen[kDistSymbols];
    uint16_t distCode[kDistSymbols];
    FixedCodes() {
        for (int i = 0; i < kLitLenSymbols; ++i) litLen[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (int i = 0; i < kDistSymbols; ++i) distLen[i] = 5;
        assignCanonicalCodes(kLitLenSymbols, litLen, litCode);
        assignCanonicalCodes(kDistSymbols, distLen, distCode);
    }
};
const FixedCodes kFixed;

// Symbol, extra bits and their value of each match length - 3 below 255 (the same in deflate and
// deflate64); 255 is length 258, symbol 285 without extra bits in deflate.
struct LengthCode {
    uint16_t symbol;
    uint8_t extraBits;
    uint8_t extraValue;
};
struct LengthCodes {
    LengthCode of[256];
    LengthCodes() {
        for (int len3 = 0; len3 < 256; ++len3) {
            const int sym = lengthSymbol(len3 + 3);
            const bool longest = len3 == 255;
            of[len3] = {static_cast<uint16_t>(sym), static_cast<uint8_t>(longest ? 0 : lengthExtraBits(sym, false)),
                        static_cast<uint8_t>(longest ? 0 : len3 + 3 - lengthBase(sym, false))};
        }
    }
};
const LengthCodes kLengthCodes;

}  // namespace

// Returns the number of symbols, which never exceeds count, so symbols and extras need room for
// count entries. Symbol 16 repeats the previous length 3 to 6 times, 17 stands for 3 to 10 zeros
// and 18 for 11 or more; their extras hold the repeat count less its minimum.
int BlockWriter::runLengthCode(const uint8_t* lengths, int count, uint8_t* symbols, uint8_t* extras) {
    int n = 0;
    auto emit = [&](int sym, int extra) {
        symbols[n] = static_cast<uint8_t>(sym);
        extras[n] = static_cast<uint8_t>(extra);
        ++n;
    };
    int i = 0;
    while (i < count) {
        const uint8_t v = lengths[i];
        int run = 1;
        while (i + run < count && lengths[i + run] == v) ++run;
        if (v == 0) {
            if (run < 3) {
                for (int k = 0; k < run; ++k) emit(0, 0);
            } else if (run <= 10) {
                emit(17, run - 3);
            } else {
                // The cap keeps the extra value within its 7 bits: 140 zeros become symbol 18 with
                // extra 126, then symbol 17 with extra 0.
                run = run > 137 ? 137 : run;  // the rest starts a run of its own
                emit(18, run - 11);
            }
            i += run;
        } else if (run < 4) {
            for (int k = 0; k < run; ++k) emit(v, 0);
            i += run;
        } else {
            // Symbol 16 can only repeat a length already sent, so the first one goes out plainly.
            // Ten equal lengths give v, then 16 with extra 3 for six more; the last three are too
            // few for a repeat and follow singly.
            emit(v, 0);
            int rest = run - 1;
            do {
                if (rest <= 6) {
                    emit(16, rest - 3);
                    rest = 0;
                } else {
                    emit(16, 3);
                    rest -= 6;
                }
            } while (rest > 3);
            i += run - rest;  // 1 to 3 left-over values start a new run
        }
    }
    return n;
}

// Needs the end-of-block count set beforehand, since hlit never drops below 257 and that symbol
// must get a code. Trailing unused symbols are cut from both lists, but at least one distance
// length is always sent.
void BlockWriter::planDynamic(const BlockInput& in, Dynamic& d) {
    d.hlit = 257;
    for (int s = kLitLenSymbols - 1; s >= 257; --s)
        if (in.litFreq[s] != 0) {
            d.hlit = s + 1;
            break;
        }
    d.hdist = 1;
    for (int s = kDistSymbols - 1; s >= 1; --s)
        if (in.distFreq[s] != 0) {
            d.hdist = s + 1;
            break;
        }
    uint8_t* litLen = lengths_;
    uint8_t* distLen = lengths_ + d.hlit;  // the two code-length lists form one sequence
    buildHuffmanLengths(in.litFreq, d.hlit, kMaxCodeLength, litLen, litCodes_, work_);
    buildHuffmanLengths(in.distFreq, d.hdist, kMaxCodeLength, distLen, distCodes_, work_);

    // A run may cross from the literal lengths into the distance lengths, as the decoder reads
    // them as one list.
    d.seqCount = runLengthCode(lengths_, d.hlit + d.hdist, seqSymbols_, seqExtras_);
    std::memset(clFreq_, 0, sizeof(clFreq_));
    for (int i = 0; i < d.seqCount; ++i) ++clFreq_[seqSymbols_[i]];
    buildHuffmanLengths(clFreq_, kCodeLenSymbols, kMaxCodeLenLength, clLengths_, clCodes_, work_);
    // The count is sent less 4 in 4 bits, so at least four lengths stay even when they are zero.
    int index = kCodeLenSymbols - 1;
    while (index > 3 && clLengths_[kCodeLengthOrder[index]] == 0) --index;
    d.clCount = index + 1;

    uint64_t header = 4 + 3 * uint64_t(d.clCount);
    for (int s = 0; s < kCodeLenSymbols; ++s) header += uint64_t{clFreq_[s]} * clLengths_[s];
    // Extra bits of the repeat symbols; these widths must match those used in write, or the
    // estimate drifts from the real size.
    header += 2 * uint64_t{clFreq_[16]} + 3 * uint64_t{clFreq_[17]} + 7 * uint64_t{clFreq_[18]};
    uint64_t data = 0;
    for (int s = 0; s < d.hlit; ++s)
        data += uint64_t{in.litFreq[s]} * (litLen[s] + (s < 257 ? 0 : lengthExtraBits(s, in.deflate64)));
    for (int s = 0; s < d.hdist; ++s)
        data += uint64_t{in.distFreq[s]} * (distLen[s] + distanceExtraBits(s));
    d.headerBits = header;
    d.dataBits = data;
}

BlockType BlockWriter::write(const BlockInput& in, BitWriter& bw) {
    const uint32_t n = in.literals + in.matchBytes;
    // The end marker occurs once per block but is not among the entries, so it is counted here,
    // before any code is built.
    in.litFreq[kEndOfBlock] = 1;
    uint32_t distTotal = 0;
    for (int s = 0; s < kDistSymbols; ++s) distTotal += in.distFreq[s];

    BlockType type;
    Dynamic d{};
    if (n < 300) {
        type = BlockType::Fixed;
    } else {
        planDynamic(in, d);
        // With enough matches, or at a low level, the size comparison is skipped. For 64000
        // literals, at least 2000 bytes must come from matches.
        if ((distTotal >= 2 && in.matchBytes >= in.literals / 32) || in.level <= 2) {
            type = BlockType::Dynamic;
        } else {
            // The 10 covers the two 5-bit counts that headerBits leaves out. For n = 1000, dynamic
            // wins up to 8255 bits; from 8256 on, 1032 is no longer below 1032 and stored is
            // chosen.
            uint64_t cost = d.headerBits + d.dataBits + 10;
            type = cost / 8 < uint64_t{n} + 32 ? BlockType::Dynamic : BlockType::Stored;
        }
        // A stored block copies its bytes from the window; should they no longer all be there,
        // or not fit its 16-bit length, code the block instead.
        if (type == BlockType::Stored && (n > 0xFFFF || n > in.rawAvailable)) type = BlockType::Dynamic;
    }

    bw.put(in.last ? 1 : 0, 1);
    switch (type) {
        case BlockType::Stored: {
            bw.put(0, 2);
            bw.alignToByte();
            // The length, then its complement as a check: n = 5 gives 0xFFFA0005.
            bw.put(n | (uint32_t{~n & 0xFFFF} << 16), 32);
            // This bypasses put and writes straight at pos, so the stream must be byte-aligned
            // with no bits pending.
            std::memcpy(bw.out + bw.pos, in.rawEnd - n, n);
            bw.pos += n;
            break;
        }
        case BlockType::Fixed:
            bw.put(1, 2);
            writeData(in, bw, kFixed.litLen, kFixed.litCode, kFixed.distLen, kFixed.distCode);
            break;
        case BlockType::Dynamic: {
            bw.put(2, 2);
            bw.put(static_cast<uint32_t>(d.hlit - 257), 5);
            bw.put(static_cast<uint32_t>(d.hdist - 1), 5);
            bw.put(static_cast<uint32_t>(d.clCount - 4), 4);
            for (int i = 0; i < d.clCount; ++i) bw.put(clLengths_[kCodeLengthOrder[i]], 3);
            for (int i = 0; i < d.seqCount; ++i) {
                int sym = seqSymbols_[i];
                bw.put(clCodes_[sym], clLengths_[sym]);
                if (sym == 16) bw.put(seqExtras_[i], 2);
                else if (sym == 17) bw.put(seqExtras_[i], 3);
                else if (sym == 18) bw.put(seqExtras_[i], 7);
            }
            writeData(in, bw, lengths_, litCodes_, lengths_ + d.hlit, distCodes_);
            break;
        }
    }
    // The next block counts from zero; this happens only now because planDynamic reads these
    // counts.
    std::memset(in.litFreq, 0, sizeof(uint32_t) * kLitLenSymbols);
    std::memset(in.distFreq, 0, sizeof(uint32_t) * kDistSymbols);
    return type;
}

void BlockWriter::writeData(const BlockInput& in, BitWriter& bw, const uint8_t* litLen,
                            const uint16_t* litCode, const uint8_t* distLen, const uint16_t* distCode) {
    // A length code and its extra bits go out in one piece (at most 15 + 5 bits; deflate64's
    // length 258 and beyond, at most 15 + 16 bits, is sent apart), and so do a distance code and
    // its extra bits (at most 15 + 14).
    // A local copy keeps the accumulator in registers: stores through out could alias it.
    BitWriter b = bw;
    const uint8_t* p = in.entries;
    const uint8_t* end = in.entries + in.entryEnd;
    while (p < end) {
        // Sixteen flags, highest bit first, precede their entries: a clear bit is a literal byte,
        // a set bit a match. The last group may be partial; its spare flags are ignored once p
        // reaches end.
        unsigned flags = load16le(p);
        p += 2;
        for (int bit = 15; bit >= 0 && p < end; --bit) {
            if (!(flags & (1u << bit))) {
                uint8_t lit = *p++;
                b.put(litCode[lit], litLen[lit]);
                continue;
            }
            unsigned len3 = *p++;
            // In deflate64 the byte 0xFF announces a 16-bit length - 3, sent whole as the extra
            // bits of symbol 285: length 300 is stored as 0xFF, then 297.
            if (len3 == 0xFF && in.deflate64) {
                len3 = load16le(p);
                p += 2;
                b.put(litCode[285], litLen[285]);
                b.put(len3, 16);
            } else {
                const LengthCode& lc = kLengthCodes.of[len3];
                // The code takes the low bits and the extra value sits above it. Length 14 is
                // symbol 266 with base 13, so with the fixed codes its 7-bit code is joined by a 1
                // in bit 7, 8 bits in all.
                b.put(litCode[lc.symbol] | (unsigned{lc.extraValue} << litLen[lc.symbol]),
                      litLen[lc.symbol] + lc.extraBits);
            }
            unsigned d = load16le(p);
            p += 2;
            const int dc = distanceCode(d);
            const int dextra = distanceExtraBits(dc);
            b.put(distCode[dc] | ((d - distanceBase(dc)) << distLen[dc]), distLen[dc] + dextra);
        }
    }
    b.put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
    // Hands position and pending bits back; without this the caller would go on from before the
    // block's data.
    bw = b;
}

}  // namespace vesk
