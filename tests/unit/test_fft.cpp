// The radix-2 transform against a naive discrete Fourier transform, and the
// inputs whose results are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fft.h"

namespace {

// The transform builds its twiddles from this decimal constant, 1.2e-9 below
// 2 pi; the twiddle sines it leaves behind follow it.
constexpr long double kAngle = 6.283185306L;
constexpr long double kTwoPi = 6.283185307179586476925286766559L;

struct Spectrum {
    std::vector<long double> re, im;
};

Spectrum reference_dft(const std::vector<double>& xr, const std::vector<double>& xi) {
    const size_t n = xr.size();
    Spectrum s{std::vector<long double>(n), std::vector<long double>(n)};
    for (size_t f = 0; f < n; ++f) {
        long double re = 0, im = 0;
        for (size_t t = 0; t < n; ++t) {
            const long double a = -kTwoPi * static_cast<long double>((f * t) % n) / static_cast<long double>(n);
            re += xr[t] * std::cos(a) - xi[t] * std::sin(a);
            im += xr[t] * std::sin(a) + xi[t] * std::cos(a);
        }
        s.re[f] = re;
        s.im[f] = im;
    }
    return s;
}

struct Result {
    std::vector<double> pr, pi, fr, fi;
};

Result run(std::vector<double> xr, std::vector<double> xi, int k) {
    const size_t n = xr.size();
    Result r{std::move(xr), std::move(xi), std::vector<double>(n, -7.0), std::vector<double>(n, -7.0)};
    fft(r.pr.data(), r.pi.data(), static_cast<int>(n), k, r.fr.data(), r.fi.data());
    return r;
}

// Deterministic pseudo-random samples in 0..4095, like conversion counts.
std::vector<double> counts(size_t n, uint32_t seed) {
    std::vector<double> v(n);
    for (auto& e : v) {
        seed = seed * 1664525u + 1013904223u;
        e = static_cast<double>((seed >> 12) % 4096);
    }
    return v;
}

TEST(Transform, MatchesANaiveReferenceForEverySizeUpTo64) {
    for (int k = 1; k <= 6; ++k) {
        const size_t n = size_t{1} << k;
        for (uint32_t seed : {1u, 77u, 4096u}) {
            SCOPED_TRACE("n " + std::to_string(n) + " seed " + std::to_string(seed));
            const std::vector<double> xr = counts(n, seed);
            const std::vector<double> xi = seed == 77u ? counts(n, seed + 1) : std::vector<double>(n, 0.0);
            long double scale = 0;
            for (size_t t = 0; t < n; ++t) {
                scale += std::fabs(xr[t]) + std::fabs(xi[t]);
            }
            // The constant's shortfall turns the twiddles by up to 1e-9 rad, which
            // leaves errors near 2e-10 of the input's sum; a wrong twiddle or
            // butterfly would be off by a good fraction of it.
            const double tol = static_cast<double>(scale) * 1e-9;

            const Spectrum ref = reference_dft(xr, xi);
            const Result r = run(xr, xi, k);
            for (size_t f = 0; f < n; ++f) {
                EXPECT_NEAR(r.fr[f], static_cast<double>(ref.re[f]), tol) << "bin " << f;
                EXPECT_NEAR(r.fi[f], static_cast<double>(ref.im[f]), tol) << "bin " << f;
                const long double mag = std::sqrt(ref.re[f] * ref.re[f] + ref.im[f] * ref.im[f]);
                EXPECT_NEAR(r.pr[f], static_cast<double>(mag), tol) << "bin " << f;
                // The input's imaginary array ends as the twiddle sines.
                const long double w = -std::sin(kAngle * static_cast<long double>(f) / static_cast<long double>(n));
                EXPECT_NEAR(r.pi[f], static_cast<double>(w), 1e-14) << "entry " << f;
            }
            EXPECT_EQ(r.pi[0], 0.0);
        }
    }
}

TEST(Transform, RealInputGivesSymmetricMagnitudes) {
    const std::vector<double> x = counts(32, 9);
    double scale = 0;
    for (double e : x) {
        scale += e;
    }
    const Result r = run(x, std::vector<double>(32, 0.0), 5);
    // Not to rounding only: the twiddles' angle shortfall breaks the mirror
    // by a few 1e-10 of the input's sum.
    for (int f = 1; f < 32; ++f) {
        EXPECT_NEAR(r.pr[f], r.pr[32 - f], scale * 1e-9) << f;
    }
    EXPECT_NEAR(r.pi[8], -1.0, 1e-12);
}

TEST(Transform, ConstantInputLeavesExactZerosOutsideBinZero) {
    for (double c : {1.0, 2048.0, 4095.0}) {
        for (int k : {1, 3, 5}) {
            const size_t n = size_t{1} << k;
            const Result r = run(std::vector<double>(n, c), std::vector<double>(n, 0.0), k);
            EXPECT_EQ(r.fr[0], c * static_cast<double>(n));
            EXPECT_EQ(r.fi[0], 0.0);
            EXPECT_EQ(r.pr[0], c * static_cast<double>(n));
            for (size_t f = 1; f < n; ++f) {
                EXPECT_EQ(r.fr[f], 0.0) << "n " << n << " bin " << f;
                EXPECT_EQ(r.fi[f], 0.0) << "n " << n << " bin " << f;
                EXPECT_EQ(r.pr[f], 0.0) << "n " << n << " bin " << f;
            }
        }
    }
}

TEST(Transform, ImpulseGivesOneInEveryBin) {
    std::vector<double> x(32, 0.0);
    x[0] = 1.0;
    const Result r = run(x, std::vector<double>(32, 0.0), 5);
    for (int f = 0; f < 32; ++f) {
        EXPECT_EQ(r.fr[f], 1.0) << f;
        EXPECT_EQ(r.fi[f], 0.0) << f;
        EXPECT_EQ(r.pr[f], 1.0) << f;
    }
}

TEST(Transform, TwoPointsAreSumAndDifference) {
    const Result r = run({3.0, 5.0}, {1.0, -2.0}, 1);
    EXPECT_EQ(r.fr[0], 8.0);
    EXPECT_EQ(r.fr[1], -2.0);
    EXPECT_EQ(r.fi[0], -1.0);
    EXPECT_EQ(r.fi[1], 3.0);
    EXPECT_EQ(r.pr[0], std::sqrt(65.0));
    EXPECT_EQ(r.pr[1], std::sqrt(13.0));
    EXPECT_EQ(r.pi[0], 0.0);
    EXPECT_EQ(r.pi[1], -std::sin(6.283185306 / 2));
}

TEST(Transform, CosineOfIntegerFrequencyPeaksInItsTwoBins) {
    for (int f0 = 1; f0 < 16; ++f0) {
        std::vector<double> x(32);
        for (int t = 0; t < 32; ++t) {
            x[t] = 100.0 * std::cos(2 * M_PI * f0 * t / 32);
        }
        const Result r = run(x, std::vector<double>(32, 0.0), 5);
        for (int f = 0; f < 32; ++f) {
            const double expected = (f == f0 || f == 32 - f0) ? 1600.0 : 0.0;
            EXPECT_NEAR(r.pr[f], expected, 1e-4) << "f0 " << f0 << " bin " << f;
        }
    }
}

// The transform in its plain form: twiddles from the library's cos and sin
// at run time, every butterfly in double arithmetic, every magnitude.
void reference_fft(double* pr, double* pi, int n, int k, double* fr, double* fi) {
    // 1. Bit-reversed copy into the working spectrum.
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
    }

    // 2. Twiddle table W^i, W = e^(-i 2pi / n), over the input arrays.
    pr[0] = 1.0;
    pi[0] = 0.0;
    const double p0 = 6.283185306 / n;
    pr[1] = std::cos(p0);
    pi[1] = -std::sin(p0);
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

    // 3. First stage: length-2 butterflies need no twiddle.
    for (int it = 0; it < n - 1; it += 2) {
        const double vr = fr[it];
        const double vi = fi[it];
        fr[it] = vr + fr[it + 1];
        fi[it] = vi + fi[it + 1];
        fr[it + 1] = vr - fr[it + 1];
        fi[it + 1] = vi - fi[it + 1];
    }

    // 4. Remaining k - 1 stages.
    int m = n / 2;
    int nv = 2;
    for (int l0 = k - 2; l0 >= 0; --l0) {
        m = m / 2;
        nv = 2 * nv;
        const int h = nv / 2;
        for (int it = 0; it <= (m - 1) * nv; it += nv) {
            for (int j = 0; j < h; ++j) {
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

    // 5. Magnitudes.
    for (int f = 0; f < n; ++f) {
        pr[f] = std::sqrt(fr[f] * fr[f] + fi[f] * fi[f]);
    }
}

// Random blocks of every size: conversion counts and trace rows as the
// spectrum view passes them (imaginary part zero), arbitrary doubles in the
// real part or in both, and signed zeros. All four arrays agree bit for bit with the plain form.
TEST(Transform, RandomBlocksGiveTheBitsOfThePlainForm) {
    std::mt19937 rng(3);
    for (int k = 1; k <= 6; ++k) {
        const int n = 1 << k;
        for (int round = 0; round < 200; ++round) {
            std::vector<double> pr(n), pi(n), fr(n, -7.0), fi(n, -7.0);
            for (int i = 0; i < n; ++i) {
                const double arbitrary = std::ldexp(static_cast<double>(rng()) - 2147483648.0, -static_cast<int>(rng() % 40));
                switch (round % 6) {
                    case 0: pr[i] = static_cast<double>(rng() % 4096); break;
                    case 1: pr[i] = static_cast<double>(rng() % 256); break;
                    case 2: pr[i] = static_cast<double>(rng() % 4) * 1000.0; break;
                    case 3: pr[i] = arbitrary; break;
                    case 4:
                        // Signed zeros, where a known product's sign decides the result.
                        pr[i] = rng() % 8 != 0 ? (rng() % 2 ? -0.0 : 0.0) : static_cast<double>(rng() % 5) - 2.0;
                        pi[i] = rng() % 2 ? -0.0 : 0.0;
                        break;
                    default:
                        pr[i] = arbitrary;
                        pi[i] = std::ldexp(static_cast<double>(rng()) - 2147483648.0, -static_cast<int>(rng() % 40));
                }
            }
            std::vector<double> rpr = pr, rpi = pi, rfr = fr, rfi = fi;
            const std::vector<double> bpr = pr, bpi = pi;
            reference_fft(rpr.data(), rpi.data(), n, k, rfr.data(), rfi.data());
            fft(pr.data(), pi.data(), n, k, fr.data(), fi.data());
            const size_t bytes = sizeof(double) * static_cast<size_t>(n);
            ASSERT_EQ(std::memcmp(pr.data(), rpr.data(), bytes), 0) << "magnitudes, n " << n << " round " << round;
            ASSERT_EQ(std::memcmp(pi.data(), rpi.data(), bytes), 0) << "twiddle sines, n " << n << " round " << round;
            ASSERT_EQ(std::memcmp(fr.data(), rfr.data(), bytes), 0) << "real parts, n " << n << " round " << round;
            ASSERT_EQ(std::memcmp(fi.data(), rfi.data(), bytes), 0) << "imaginary parts, n " << n << " round " << round;
            // Magnitudes of some bins only: those bins, and the same transform.
            const int from = static_cast<int>(rng() % static_cast<uint32_t>(n));
            const int to = from + static_cast<int>(rng() % static_cast<uint32_t>(n - from + 1));
            std::vector<double> br = bpr, bi = bpi, bfr(n, -7.0), bfi(n, -7.0);
            fft_bins(br.data(), bi.data(), n, k, bfr.data(), bfi.data(), from, to);
            ASSERT_EQ(std::memcmp(br.data() + from, rpr.data() + from, sizeof(double) * static_cast<size_t>(to - from)), 0)
                << "bins " << from << ".." << to << ", n " << n << " round " << round;
            ASSERT_EQ(std::memcmp(bfr.data(), rfr.data(), bytes), 0) << "real parts of a partial run, n " << n;
            ASSERT_EQ(std::memcmp(bfi.data(), rfi.data(), bytes), 0) << "imaginary parts of a partial run, n " << n;
        }
    }
}

}  // namespace
