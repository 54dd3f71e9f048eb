// What the FDICA tests share: both programs' constant records, spectra and matrices to learn on,
// and exact matching of a dying program's standard error.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "fdica_constants.h"
#include "mathtool.h"
#include "types.h"

namespace fdica_test {

// The values and texts of batchsep's and livesep's records, byte for byte.
inline const FDICA_CONSTANTS kBatch = {
    1.0, 1, 1e-6,
    "Error in initial matrix: it may be FFT size is different from the initial matrix\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix\n", "batchsep"};
inline const FDICA_CONSTANTS kLive = {
    0.999999999999, 0, 1e-12,
    "Error in initial matrix: it may be FFT size is different from the initial matrix(too short)\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix(too long)\n", "livesep"};

// A death-test pattern that matches exactly this text and nothing else.
inline std::string exactly(const std::string& text) {
  std::string re = "^";
  for (char ch : text) {
    if (std::strchr(".[]{}()\\*+?|^$", ch)) re += '\\';
    re += ch;
  }
  return re + "$";
}

inline bool same_bits(COMPLEX a, COMPLEX b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline C3D make_3d(int P, int Q, int R) {
  C3D c;
  init_3d(c, P, Q, R);
  return c;
}

// Complex Laplacian-like samples: super-Gaussian, as speech is in the short-time spectrum.
inline COMPLEX laplace(std::mt19937& rng) {
  std::exponential_distribution<double> mag(1.0);
  std::uniform_real_distribution<double> ph(-3.14159265358979, 3.14159265358979);
  return c_mul_c(c_exp(ph(rng)), mag(rng));
}

// Spectra [channel][frame][bin] of two independent sources mixed by a different complex 2 x 2
// matrix in every bin; mix[f] is bin f's mixing matrix [microphone][source].
inline C3D mixed_spectra(int N, int T, unsigned seed, C3D* mix = nullptr) {
  std::mt19937 rng(seed);
  C3D X = make_3d(2, T, N);
  C3D A = make_3d(N, 2, 2);
  for (int f = 0; f < N; ++f) {
    A[f][0][0] = c_one();
    A[f][1][1] = c_one();
    A[f][0][1] = c_mul_c(c_exp(0.3 * f + 1.0), 0.6);
    A[f][1][0] = c_mul_c(c_exp(-0.7 * f - 0.5), 0.5);
  }
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < N; ++f) {
      const COMPLEX s0 = laplace(rng), s1 = laplace(rng);
      for (int m = 0; m < 2; ++m) X[m][t][f] = c_add(c_mul(A[f][m][0], s0), c_mul(A[f][m][1], s1));
    }
  if (mix) *mix = A;
  return X;
}

}  // namespace fdica_test
