// A copy of a large block between user buffers that costs the same wherever the two lie.
//
// The C library copies large blocks with a string instruction, which on some processors runs
// many times slower when source and destination lie at nearly the same offset in their pages --
// as equal large heap blocks allocated one after the other do. Blocks from 2 KiB up are copied
// here in steps of 64 bytes, all loads of a step before its stores; smaller ones by memcpy.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace MAVO {

inline void copy_bytes(void* to, const void* from, size_t n)
{
    char* d = static_cast<char*>(to);
    const char* s = static_cast<const char*>(from);
#if defined(__SSE2__)
    if (n >= 2048) {
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), e);
        }
    }
#endif
    if (n)
        std::memcpy(d, s, n);
}

}  // namespace MAVO
