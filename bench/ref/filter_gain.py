#!/usr/bin/python3
"""The largest projection-back filter gain of a filter file (2 x 2, FFT size 1024 unless given):

  filter_gain.py W.dat [FFT_SIZE]

For every bin 1 .. N/2 and source k, the filter is column k of pinv(W[f]) times row k of W[f];
prints the largest element magnitude over all of them (batchsep resets a bin above 32768).
"""
import sys

import numpy as np

n = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
v = np.fromfile(sys.argv[1], dtype='<f8').reshape(2, 2, n, 2)  # rows, columns, bins, re/im
W = (v[..., 0] + 1j * v[..., 1]).transpose(2, 0, 1)           # [bin][row][column]
gain = 0.0
for f in range(1, n // 2 + 1):
    A = np.linalg.pinv(W[f], rcond=0)
    for k in range(2):
        gain = max(gain, np.abs(np.outer(A[:, k], W[f][k, :])).max())
print("%.1f" % gain)
