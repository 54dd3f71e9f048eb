// The few constants and messages in which the two separators' copies of the FDICA steps differ.
// Each program defines its own record and hands it to the shared routines.
#pragma once

struct FDICA_CONSTANTS {
  double asin_limit;         // DOA: |x| above this is out of range (batchsep 1, livesep 0.999999999999)
  int doa_larger_first;      // DOA sort: 1 = output 0 holds the larger angle (batchsep), 0 = smaller (livesep)
  double pinv_tol;           // projection back: absolute pseudo-inverse tolerance (batchsep 1e-6, livesep 1e-12)
  const char* msg_too_short; // filter-file reader, file shorter than the matrices
  const char* msg_too_long;  // filter-file reader, file longer than the matrices
  const char* program;       // the name that begins the shared steps' own messages
};

// The name for a message; a record written before it had one gets a neutral name.
inline const char* program_name(const FDICA_CONSTANTS& k) { return k.program ? k.program : "velora"; }
