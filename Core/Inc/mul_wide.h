// Long products for the core, which has a 32 x 32-bit multiply with a 32-bit
// result only.
#pragma once

#include <cstdint>

// The 64-bit product of two 32-bit numbers from four 16 x 16-bit products (the
// core has no long multiply; the library's 64 x 64-bit routine costs several times more).
struct Wide {
    uint32_t hi, lo;
};
inline Wide mul_wide(uint32_t a, uint32_t b) {
    const uint32_t al = a & 0xFFFFu, ah = a >> 16, bl = b & 0xFFFFu, bh = b >> 16;
    const uint32_t ll = al * bl;
    const uint32_t mid = al * bh + (ll >> 16);         // at most (2^16 - 1) 2^16
    const uint32_t mid2 = ah * bl + (mid & 0xFFFFu);  // likewise
    return {ah * bh + (mid >> 16) + (mid2 >> 16), (mid2 << 16) | (ll & 0xFFFFu)};
}
inline uint64_t wide(Wide w) { return (static_cast<uint64_t>(w.hi) << 32) | w.lo; }
