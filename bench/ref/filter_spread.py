#!/usr/bin/python3
"""How far the projection-back filters of a filter file (2 x 2, FFT size 1024 unless given) reach:

  filter_spread.py W.dat [FFT_SIZE]

For source k the filter from input i to microphone m is column k of pinv(W[f]) times row k of
W[f] in every bin; its N-tap circular impulse response (the real response whose bins 0 .. N/2 these
are) holds, where the filter is short, nearly all its energy within N/4 taps of lag 0. The FIR
synthesis centres those N taps at N/2, so energy further out is a response that wraps round.
Prints, per source, the share of the filters' energy (summed over m and i) beyond N/4 taps either
way, and the largest share of any one filter.
"""
import sys

import numpy as np

n = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
v = np.fromfile(sys.argv[1], dtype='<f8').reshape(2, 2, n, 2)  # rows, columns, bins, re/im
W = (v[..., 0] + 1j * v[..., 1]).transpose(2, 0, 1)           # [bin][row][column]
half = n // 2
P = np.zeros((2, 2, 2, half + 1), dtype=complex)               # [source][microphone][input][bin]
for f in range(half + 1):
    A = np.linalg.pinv(W[f], rcond=0)
    for k in range(2):
        P[k, :, :, f] = np.outer(A[:, k], W[f][k, :])
h = np.fft.irfft(P, n=n, axis=-1)                              # lag 0 at tap 0, circular
lag = np.minimum(np.arange(n), n - np.arange(n))
outer = lag >= n // 4
for k in range(2):
    e = h[k] ** 2
    share = e[..., outer].sum() / e.sum()
    worst = (e[..., outer].sum(axis=-1) / e.sum(axis=-1)).max()
    print("source %d: %.1f %% of the energy beyond N/4 taps, one filter at most %.1f %%" %
          (k + 1, 100 * share, 100 * worst))
