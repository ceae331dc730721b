// Iterative radix-2 decimation-in-time transform, double precision, output in
// natural bin order, forward (negative exponent) and unscaled.
#pragma once

inline constexpr int kMaxLog2Points = 12;
inline constexpr int kChainTableLog2 = 5;  // the size whose twiddles are all constants

// pr/pi: the input sequence on entry; on return pr holds the magnitude of each
// bin and pi the twiddle sines. fr/fi: the transform itself on return.
// n = 2^k with 1 <= k <= kMaxLog2Points; the four arrays hold n entries each
// and do not overlap; the inputs are finite.
void fft(double* pr, double* pi, int n, int k, double* fr, double* fi);
