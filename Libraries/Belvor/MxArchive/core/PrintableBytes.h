#pragma once
// Printable ASCII found sixteen bytes at a time, for the tests that judge text: of a run of
// sixteen, only the bytes this marks need a look of their own.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace MxPrintableBytes {

// Bit k is set when byte k of p[0..15] lies outside 0x20 to 0x7E. Compared as signed bytes,
// those above 0x7F fall below 0x20.
inline unsigned nonPrintableMask16(const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i printable =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20 - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7E + 1)));
    return ~static_cast<unsigned>(_mm_movemask_epi8(printable)) & 0xFFFFu;
}

}  // namespace MxPrintableBytes
#endif
