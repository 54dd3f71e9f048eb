#!/usr/bin/python3
"""A two-microphone mixture through measured impulse responses, with its true images.

    rir_mix.py DRY1 DRY2 RIR1 RIR2 CH_A,CH_B PREFIX [SECONDS]

DRY1, DRY2: the sources, 16-bit raw mono at the responses' rate; RIR1, RIR2: sound files whose
channels are the microphones' impulse responses for source 1 and source 2; CH_A,CH_B: the two
channels (from 1) that make the microphone pair. Writes, as mixgen does, PREFIX1.raw and
PREFIX2.raw (the mixture), PREFIXimg<m><s>.raw (source s at microphone m; mixture m = img m1 +
img m2 sample for sample), 16-bit little-endian: the sources brought to the same power, the whole
set scaled so that the largest sample of any file is at -6 dBFS. The length is that of the
shorter source (or SECONDS, if shorter).
"""
import sys

import numpy as np
import scipy.io.wavfile
import scipy.signal


def main():
    if len(sys.argv) not in (7, 8):
        sys.exit(__doc__)
    d1, d2, r1, r2, chans, prefix = sys.argv[1:7]
    a, b = (int(c) - 1 for c in chans.split(","))
    dry = [np.fromfile(p, dtype="<i2").astype(np.float64) for p in (d1, d2)]
    n = min(len(x) for x in dry)
    rates = set()
    rirs = []
    for p in (r1, r2):
        fs, h = scipy.io.wavfile.read(p)
        rates.add(fs)
        h = np.asarray(h, dtype=np.float64)
        rirs.append(h[:, [a, b]])
    if len(rates) != 1:
        sys.exit("rir_mix.py: the responses differ in rate")
    fs = rates.pop()
    if len(sys.argv) == 8:
        n = min(n, int(float(sys.argv[7]) * fs))
    dry = [x[:n] / np.sqrt(np.mean(x[:n] ** 2)) for x in dry]
    img = np.zeros((2, 2, n))  # [microphone][source][sample]
    for s in range(2):
        for m in range(2):
            img[m][s] = scipy.signal.fftconvolve(dry[s], rirs[s][:, m])[:n]
    mix = img.sum(axis=1)
    peak = max(np.abs(img).max(), np.abs(mix).max())
    q = np.trunc(img * (0.5 * 32767 / peak)).astype("<i2")
    for m in range(2):
        for s in range(2):
            q[m][s].tofile("%simg%d%d.raw" % (prefix, m + 1, s + 1))
        (q[m][0].astype(np.int32) + q[m][1]).astype("<i2").tofile("%s%d.raw" % (prefix, m + 1))


if __name__ == "__main__":
    main()
