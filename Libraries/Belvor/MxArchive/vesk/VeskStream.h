// The in-house compression engine: one stream record shared by every resumable coder.
//
// A coder never blocks, throws or performs I/O. Each call works until it needs more input or
// more output room, remembers exactly where it stopped and returns; the next call continues
// there, so input and output may be split at any byte without changing the result.
#pragma once

#include <cstdint>

extern "C" {

typedef void* (*VeskAllocFunc)(void* opaque, uint32_t count, uint32_t size);
typedef void (*VeskFreeFunc)(void* opaque, void* address);

struct VeskStreamState {
    const uint8_t* nextIn;  // next input byte; advanced by the coder
    uint32_t availIn;       // input bytes available at nextIn
    uint64_t totalIn;       // input bytes consumed since the coder was created
    uint8_t* nextOut;       // where the next output byte goes
    uint32_t availOut;      // output room at nextOut
    uint64_t totalOut;      // output bytes produced
    const char* message;    // never set by a coder; cleared by the decoder's init
    void* internal;         // the coder's own state
    VeskAllocFunc alloc;    // count * size zero-filled bytes, or null
    VeskFreeFunc free;
    void* opaque;           // handed unchanged to alloc and free
};

enum VeskFlush { VESK_NO_FLUSH = 0, VESK_FINISH = 2 };

enum VeskResult {
    VESK_OK = 0,
    VESK_STREAM_END = 1,
    VESK_ERR_RECORD = -1,         // record (or nextIn) null
    VESK_ERR_NO_STATE = -2,       // no internal state
    VESK_ERR_ALLOC = -3,          // callbacks missing (or no memory, compressors)
    VESK_ERR_NO_MEMORY = -10,     // an allocation of the decoder failed
    VESK_ERR_RESUME_POINT = -20,  // the saved resume point is corrupt
    VESK_ERR_DATA = -29,          // bad compressed data
    VESK_ERR_BLOCK_TYPE = -30,    // block type 3
    VESK_ERR_TRUNCATED = -31,     // compressed data ended early
};

// Deflate (deflateMode 1) and deflate64 (deflateMode 0) compressor, levels 1..9.
int veskDeflateInit(VeskStreamState* s, int level, int deflateMode);
int veskDeflate(VeskStreamState* s, int flush);
int veskDeflateEnd(VeskStreamState* s);
// Starts a new stream on the allocations the record already holds, with the same level and
// mode, so that many small items do not pay for large work areas each time.
int veskDeflateReset(VeskStreamState* s);

// Raw deflate (deflateMode 1) and deflate64 (deflateMode 0) decoder.
int veskInflateInit(VeskStreamState* s, int deflateMode);
int veskInflate(VeskStreamState* s, int flush);
int veskInflateEnd(VeskStreamState* s);
// Zeroes the counters and starts a new stream on the same allocations.
int veskInflateReset(VeskStreamState* s);

// Method-10 compressor: literalMode 0 binary, 1 text; dictionarySize 1024, 2048 or 4096 (others
// are taken as 1024). Init reuses allocations that the record already holds.
int veskImplodeInit(VeskStreamState* s, int literalMode, int dictionarySize);
// flush 0 waits for more input; flush 2 codes the rest, the end code and the padded last byte.
int veskImplode(VeskStreamState* s, int flush);
int veskImplodeEnd(VeskStreamState* s);

// Method-10 decoder. Results besides the common ones: -27 dictionary bits not 4 to 6, -28
// literal mode not 0 or 1 (after either, calls give -2), -29 a match reaching before the output,
// -31 the data ended before the end code (with flush 2; no byte at all is an empty item).
int veskExplodeInit(VeskStreamState* s);
int veskExplode(VeskStreamState* s, int flush);
int veskExplodeEnd(VeskStreamState* s);

}  // extern "C"
