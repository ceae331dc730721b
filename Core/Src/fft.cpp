// Radix-2 transform: the twiddle factors are built in the caller's input
// arrays from one cos, one sin and a chain of complex products, each product
// formed with three real multiplications (the target has no FPU, so every
// multiplication saved is a software routine). The cos and sin of each size's
// angle are constants evaluated by the compiler, and for the spectrum view's
// size the whole chain is.
//
// Where an operand is known the arithmetic is left out when its result is
// known bit for bit (finite inputs): the first twiddle is exactly 1 + 0i, so
// its products are the operands themselves or a signed zero; with an input
// whose imaginary parts are all +0 (the spectrum view's), the first two stages
// keep them +0.
#include "fft.h"
#include "mul_wide.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {
// Slightly below 2 pi; the twiddle chain is built from this value.
constexpr double kTwoPi = 6.283185306;

// cos and sin of kTwoPi / 2^k, correctly rounded (as the library gives them).
struct Angle {
    double cos, sin;
};
constexpr Angle angle(int k) { return {__builtin_cos(kTwoPi / (1 << k)), __builtin_sin(kTwoPi / (1 << k))}; }
constexpr Angle kAngles[kMaxLog2Points + 1] = {
    angle(0), angle(1), angle(2), angle(3), angle(4), angle(5), angle(6),
    angle(7), angle(8), angle(9), angle(10), angle(11), angle(12),
};
// The 32-point values as the chip's library computes them at run time.
static_assert(kAngles[5].cos == 0x1.f6297cff859b7p-1 && kAngles[5].sin == 0x1.8f8b83c55c5d9p-3);

// The twiddle chain, step by step as at run time.
template <int N>
struct Chain {
    double re[N], im[N];
};
template <int K>
constexpr Chain<(1 << K)> make_chain() {
    constexpr int n = 1 << K;
    Chain<n> w{};
    w.re[0] = 1.0;
    w.im[0] = 0.0;
    w.re[1] = kAngles[K].cos;
    w.im[1] = -kAngles[K].sin;
    for (int i = 2; i < n; ++i) {
        const double a = w.re[i - 1];
        const double b = w.im[i - 1];
        const double c = w.re[1];
        const double d = w.im[1];
        const double p = a * c;
        const double q = b * d;
        const double s = (a + b) * (c + d);
        w.re[i] = p - q;
        w.im[i] = (s - p) - q;
    }
    return w;
}
constexpr Chain<(1 << kChainTableLog2)> kChain = make_chain<kChainTableLog2>();

constexpr uint64_t kMinusZero = 0x8000000000000000ull;

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// x - z for z = +0 or -0: x itself, except -0 - (-0) = +0.
double minus_zero(double x, bool z_negative) { return z_negative && bits_of(x) == kMinusZero ? 0.0 : x; }

// 1 / sqrt(U) in Q15 at the middle of each 1/128 wide interval of U in [1/4, 1)
// (rounded to nearest), indexed by the top seven bits of U's 32-bit fraction less 32.
constexpr uint16_t kReciprocalRoot[96] = {
    65030, 64052, 63117, 62222, 61363, 60540, 59748, 58987, 58254, 57548, 56867, 56210,
    55574, 54960, 54366, 53791, 53233, 52693, 52169, 51660, 51165, 50685, 50218, 49763,
    49321, 48890, 48470, 48061, 47663, 47273, 46894, 46523, 46161, 45807, 45462, 45124,
    44793, 44470, 44153, 43843, 43540, 43243, 42951, 42666, 42386, 42112, 41843, 41579,
    41320, 41065, 40816, 40571, 40330, 40093, 39861, 39632, 39408, 39187, 38970, 38756,
    38546, 38340, 38136, 37936, 37739, 37545, 37354, 37166, 36980, 36798, 36618, 36441,
    36266, 36093, 35924, 35756, 35591, 35428, 35267, 35109, 34953, 34798, 34646, 34496,
    34347, 34201, 34056, 33913, 33772, 33633, 33496, 33360, 33225, 33093, 32962, 32832,
};

// a * b / 2^31 for the iteration's fixed-point forms (the results fit 32 bits).
inline uint32_t mul_q31(uint32_t a, uint32_t b) {
    const Wide p = mul_wide(a, b);
    return (p.hi << 1) | (p.lo >> 31);
}

}  // namespace

double sqrt_rounded(double x) {
    const uint64_t ix = bits_of(x);
    const uint32_t field = static_cast<uint32_t>(ix >> 52);  // sign and biased exponent
    if (field - 1u >= 0x7FEu) {
        return std::sqrt(x);  // zero, subnormal, infinite, NaN or negative: rare, left to the library
    }
    // x = m * 2^E with m in [2^52, 2^54) and E even.
    uint64_t m = (ix & 0x000FFFFFFFFFFFFFull) | (1ull << 52);
    int E = static_cast<int>(field) - 1075;
    if ((E & 1) != 0) {
        m <<= 1;
        --E;
    }
    // With U = (m >> 22) / 2^32 in [1/4, 1): s ~ sqrt(U) in Q31 and r ~ 1 / sqrt(U) in
    // Q30 from the table, then two coupled Newton steps (each roughly squares the error).
    const uint32_t u = static_cast<uint32_t>(m >> 22);
    uint32_t r = static_cast<uint32_t>(kReciprocalRoot[(u >> 25) - 32]) << 15;
    uint32_t s = mul_q31(u, r);
    for (int step = 0; step < 2; ++step) {
        const uint32_t w = 0xC0000000u - mul_q31(s, r);  // 3 - s r in Q30
        r = mul_q31(r, w);
        s = mul_q31(s, w);
    }
    // a ~ sqrt(64 m) to a few units; q = a 2^23 + (64 m - a^2) 2^22 / a is one Newton step
    // towards floor(sqrt(m 2^52)), using 1 / a = r 2^-30.
    const uint32_t a = s >> 1;
    // a is within a few units of sqrt(64 m) (the steps leave r within about 2^-27 of
    // 1 / sqrt(U)), so 64 m - a^2 is a few times 2^31 in size and a 64th of it fits 32 bits
    // with room to spare; b is rounded towards zero.
    const int64_t residual = static_cast<int64_t>(m << 6) - static_cast<int64_t>(wide(mul_wide(a, a)));
    const int32_t t = static_cast<int32_t>(residual >> 6);
    const uint32_t b = mul_wide(t < 0 ? 0u - static_cast<uint32_t>(t) : static_cast<uint32_t>(t), r).hi;
    uint64_t q = (static_cast<uint64_t>(a) << 23);
    q = t < 0 ? q - b : q + b;
    // Exact from here: rem = m 2^52 - q^2 is small, so its value modulo 2^64 is the value
    // (q^2 modulo 2^64 from the low word's square and the cross product).
    const uint32_t q_lo = static_cast<uint32_t>(q);
    const uint32_t q_hi = static_cast<uint32_t>(q >> 32);
    const uint64_t square = wide(mul_wide(q_lo, q_lo)) + (static_cast<uint64_t>(2u * q_hi * q_lo) << 32);
    int64_t rem = static_cast<int64_t>((m << 52) - square);
    while (rem < 0) {
        --q;
        rem += static_cast<int64_t>(2 * q + 1);
    }
    while (rem > static_cast<int64_t>(2 * q)) {
        rem -= static_cast<int64_t>(2 * q + 1);
        ++q;
    }
    // q = floor(sqrt(m 2^52)) in [2^52, 2^53); the root is never q + 1/2 exactly, and it
    // lies above that when rem > q. A carry out of q moves into the exponent.
    if (rem > static_cast<int64_t>(q)) {
        ++q;
    }
    const uint64_t out = (static_cast<uint64_t>(E / 2 + 1048) << 52) + q;
    double y;
    std::memcpy(&y, &out, sizeof y);
    return y;
}

void fft_bins(double* pr, double* pi, int n, int k, double* fr, double* fi, int from, int to) {
    // 1. Bit-reversed copy into the working spectrum.
    bool real_input = true;  // every imaginary part +0
    for (int it = 0; it < n; ++it) {
        int m = it;
        int is = 0;
        for (int b = 0; b < k; ++b) {
            const int j = m / 2;
            is = 2 * is + (m - 2 * j);
            m = j;
        }
        fr[it] = pr[is];
        fi[it] = pi[is];
        real_input = real_input && bits_of(pi[is]) == 0;
    }

    // 2. Twiddle table W^i, W = e^(-i 2pi / n), over the input arrays.
    if (k == kChainTableLog2) {
        std::memcpy(pr, kChain.re, sizeof kChain.re);
        std::memcpy(pi, kChain.im, sizeof kChain.im);
    } else {
        pr[0] = 1.0;
        pi[0] = 0.0;
        pr[1] = kAngles[k].cos;
        pi[1] = -kAngles[k].sin;
        for (int i = 2; i < n; ++i) {
            const double a = pr[i - 1];
            const double b = pi[i - 1];
            const double c = pr[1];
            const double d = pi[1];
            const double p = a * c;
            const double q = b * d;
            const double s = (a + b) * (c + d);
            pr[i] = p - q;
            pi[i] = (s - p) - q;
        }
    }

    // 3. First stage: length-2 butterflies need no twiddle; +0 + +0 and
    // +0 - +0 are +0.
    for (int it = 0; it < n - 1; it += 2) {
        const double vr = fr[it];
        fr[it] = vr + fr[it + 1];
        fr[it + 1] = vr - fr[it + 1];
        if (!real_input) {
            const double vi = fi[it];
            fi[it] = vi + fi[it + 1];
            fi[it + 1] = vi - fi[it + 1];
        }
    }

    // 4. Remaining k - 1 stages.
    int m = n / 2;
    int nv = 2;
    for (int l0 = k - 2; l0 >= 0; --l0) {
        m = m / 2;
        nv = 2 * nv;
        const int h = nv / 2;
        for (int it = 0; it <= (m - 1) * nv; it += nv) {
            // j = 0, twiddle 1 + 0i: p = br, q = 0 * bi (a zero of bi's sign),
            // s = 1 * (br + bi).
            const double b0r = fr[it + h];
            const double b0i = fi[it + h];
            if (real_input && nv == 4) {
                // bi = +0: poddr = br, poddi = +0, and the imaginary parts stay +0.
                fr[it + h] = fr[it] - b0r;
                fr[it] = fr[it] + b0r;
            } else {
                const bool q_negative = (bits_of(b0i) & kMinusZero) != 0;
                const double poddr = minus_zero(b0r, q_negative);
                const double poddi = minus_zero((b0r + b0i) - b0r, q_negative);
                fr[it + h] = fr[it] - poddr;
                fi[it + h] = fi[it] - poddi;
                fr[it] = fr[it] + poddr;
                fi[it] = fi[it] + poddi;
            }
            for (int j = 1; j < h; ++j) {
                const double wr = pr[m * j];
                const double wi = pi[m * j];
                const double br = fr[it + j + h];
                const double bi = fi[it + j + h];
                const double p = wr * br;
                const double q = wi * bi;
                const double s = (wr + wi) * (br + bi);
                const double poddr = p - q;
                const double poddi = (s - p) - q;
                fr[it + j + h] = fr[it + j] - poddr;
                fi[it + j + h] = fi[it + j] - poddi;
                fr[it + j] = fr[it + j] + poddr;
                fi[it + j] = fi[it + j] + poddi;
            }
        }
    }

    // 5. Magnitudes of the bins asked for.
    for (int f = from; f < to; ++f) {
        pr[f] = sqrt_rounded(fr[f] * fr[f] + fi[f] * fi[f]);
    }
}
