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

}  // namespace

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
        pr[f] = std::sqrt(fr[f] * fr[f] + fi[f] * fi[f]);
    }
}
