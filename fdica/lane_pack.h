// Four doubles as one lane pack: one AVX register inside a function compiled for AVX2, two SSE2
// halves (Pair) elsewhere. Both do the same IEEE operations lane by lane (the build does not
// contract to fused multiply-add, and the AVX2 paths do not enable FMA), so a kernel written once
// over Q gives the same bits on either path. Everything here is inlined into file-local kernels,
// so the ABI of passing 32-byte vectors without AVX (which GCC warns about) never reaches a call
// boundary.
#pragma once

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

#define VELORA_INLINE inline __attribute__((always_inline))

typedef double v2 __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));

// Four lanes as two SSE2 halves (GCC would split a v4 itself, but it turns the comparisons into
// scalar code).
struct Pair {
  v2 lo, hi;
};
VELORA_INLINE Pair operator+(Pair a, Pair b) { return {a.lo + b.lo, a.hi + b.hi}; }
VELORA_INLINE Pair operator-(Pair a, Pair b) { return {a.lo - b.lo, a.hi - b.hi}; }
VELORA_INLINE Pair operator*(Pair a, Pair b) { return {a.lo * b.lo, a.hi * b.hi}; }
VELORA_INLINE Pair operator/(Pair a, Pair b) { return {a.lo / b.lo, a.hi / b.hi}; }
VELORA_INLINE Pair& operator+=(Pair& a, Pair b) { return a = a + b; }

template <class Q> Q splat(double a);
template <> VELORA_INLINE v4 splat<v4>(double a) { return v4{a, a, a, a}; }
template <> VELORA_INLINE Pair splat<Pair>(double a) { return Pair{v2{a, a}, v2{a, a}}; }

// Unaligned loads and stores of four doubles.
template <class Q> Q load(const double* p);
template <> VELORA_INLINE v4 load<v4>(const double* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <> VELORA_INLINE Pair load<Pair>(const double* p) {
  Pair v;
  std::memcpy(&v.lo, p, sizeof v.lo);
  std::memcpy(&v.hi, p + 2, sizeof v.hi);
  return v;
}
VELORA_INLINE void store(double* p, const v4& v) { std::memcpy(p, &v, sizeof v); }
VELORA_INLINE void store(double* p, Pair v) {
  std::memcpy(p, &v.lo, sizeof v.lo);
  std::memcpy(p + 2, &v.hi, sizeof v.hi);
}

VELORA_INLINE double lane(const v4& v, int j) { return v[j]; }
VELORA_INLINE double lane(Pair v, int j) { return j < 2 ? v.lo[j] : v.hi[j - 2]; }
