// Every allocation through operator new in the fdica test program is counted (allocations.cpp
// replaces the global operator new), so that a test can tell whether a method allocates per
// iteration.
#pragma once

long allocations_so_far();
