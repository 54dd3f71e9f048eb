// Radix-2 decimation-in-time FFT. n > 0: forward, e^(-2 pi i tk/N), unscaled; n < 0: inverse with 1/N.
#pragma once

#include "types.h"

enum {
  FFT_OK = 0,
  FFT_ERR_NO_MEMORY = 1,
  FFT_ERR_NO_POWEROF2 = 2,
};

// Transforms in[0 .. N-1] into out[0 .. N-1] (N = |n|, 1 or a power of two); in and out differ.
int fft(int n, const CVector& in, CVector& out);
// The same on split real and imaginary arrays.
int fft(int n, const double* in_real, const double* in_img, double* out_real, double* out_img);
// Along the rows (axis != 0) or the columns (axis == 0) of a matrix; always 0.
int fft2(int n, const CMatrix& in, CMatrix& out, int axis);
// Along index 0, 1 or (any other axis) 2 of a 3-D container; always 0.
int fft3(int n, const C3D& in, C3D& out, int axis);
