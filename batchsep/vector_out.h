// Text dumps of intermediate data, one "index value" line per element, for inspection while
// developing; the pipeline calls none of them.
#pragma once

#include "types.h"

// Each writes count lines for indices 0 .. count-1 to path (created or truncated); 0 on success,
// 1 when the file cannot be created, written or closed, or (for a list) count exceeds its
// length, in which case no file is made.
int vector_out(const RVector& data, const char* path, int count);  // "%d %g"
int vector_out(const CVector& data, const char* path, int count);  // "%d %g  %g" real, imaginary
int vector_out(const double* data, const char* path, int count);   // "%d %g"
int vector_out(const float* data, const char* path, int count);    // "%d %g"
int vector_out(const int* data, const char* path, int count);      // "%d %d"
int vector_out(const short* data, const char* path, int count);    // "%d %d"
int vector_out(const char* data, const char* path, int count);     // "%d %d", as signed numbers
