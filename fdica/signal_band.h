// A band at the top of the spectrum that holds no signal, which the IVA methods leave out of their
// learning (batchsep's pipeline, livesep's online method).
#pragma once

// The last of bins 1 .. half above which every bin holds no signal: less than a millionth of the
// mean of power[1 .. half] (each bin's power, summed over frames and channels alike), when those
// bins are a quarter of them or more; otherwise half.
int signal_band_top(const double* power, int half);
