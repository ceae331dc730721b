// Iterative radix-2 decimation-in-time transform, double precision, output in
// natural bin order, forward (negative exponent) and unscaled.
#pragma once

inline constexpr int kMaxLog2Points = 12;
inline constexpr int kChainTableLog2 = 5;  // the size whose twiddles are all constants

// pr/pi: the input sequence on entry; on return pr holds the magnitude of each
// bin and pi the twiddle sines. fr/fi: the transform itself on return.
// n = 2^k with 1 <= k <= kMaxLog2Points; the four arrays hold n entries each
// and do not overlap; the inputs are finite.
inline void fft(double* pr, double* pi, int n, int k, double* fr, double* fi);

// The same with the magnitudes of bins from..to-1 only (a square root each);
// pr keeps the twiddle cosines at the other bins.
void fft_bins(double* pr, double* pi, int n, int k, double* fr, double* fi, int from, int to);

inline void fft(double* pr, double* pi, int n, int k, double* fr, double* fi) { fft_bins(pr, pi, n, k, fr, fi, 0, n); }
