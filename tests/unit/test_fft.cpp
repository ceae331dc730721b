// The radix-2 transform against a naive discrete Fourier transform, and the
// inputs whose results are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

}  // namespace
