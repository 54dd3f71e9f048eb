// Real singular value decomposition (1-based work arrays) and the Moore-Penrose pseudo-inverse.
#pragma once

#include "types.h"

// sqrt(a^2 + b^2) without destructive overflow or underflow.
double pythag(double a, double b);

// A real array addressed by nl ... nh; released with free_vector_svd.
double* vector_svd(long nl, long nh);
void free_vector_svd(double* v, long nl, long nh);

// a (1-based m x n) = U diag(w) V^T: U replaces a, w[1..n] >= 0 (unsorted), v gets V.
void svdcmp(RMatrix& a, int m, int n, RVector& w, RMatrix& v);

// B = pseudo-inverse of the square matrix A, keeping singular values > tol (absolute);
// returns the number kept (for the complex overload, twice the count of A's values).
int pinv(const CMatrix& A, CMatrix& B, double tol);
int pinv(const RMatrix& A, RMatrix& B, double tol);
