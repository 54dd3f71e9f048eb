// Headerless filter file: 16-byte complex entries, rows outermost, then columns, then bins.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// Writes W [bin][row][column]; prints "Cannot write filter to %s\n" and ends the program with
// status 1 when the file cannot be created, written or closed.
void output_filter(const char* path, const C3D& W);

// Fills the already sized W from the file; any error prints the program's message and ends the
// program with status 1. Errors: the file cannot be opened or read ("Cannot load initial matrix
// file: %s\n"), is too short or too long, holds a value that is not finite or beyond 1e150, or
// every learned bin (1 .. N/2) is zero or below 1e-150 (one line beginning with k.program).
void load_init_matrix(const char* path, C3D& W, const FDICA_CONSTANTS& k);

// Identity matrices in every bin, the shape taken from W.
void load_init_matrix_identity(C3D& W);
