#!/usr/bin/python3
"""BSS Eval SDR and SIR (mir_eval) of channel 0 of a livesep output stream on [FROM, TO) seconds.

  segment_sdr.py PREFIX OUT FROM TO [DELAY]

The references are mixgen's images of both sources at microphone 1 (PREFIXimg11.raw,
PREFIXimg12.raw), the estimates the output delayed by DELAY samples (256, livesep's) and the rest
of microphone 1's signal; the output is scored against the source it matches best. Prints
"SDR SIR" in dB.
"""
import sys

import mir_eval
import numpy as np

prefix, out, start, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
delay = int(sys.argv[5]) if len(sys.argv) > 5 else 256
fs = 16000
img = [np.fromfile(prefix + "img1%d.raw" % s, dtype="<i2").astype(float) for s in (1, 2)]
y = np.fromfile(out, dtype="<i2").reshape(-1, 2)[:, 0].astype(float)[delay:]
a, b = int(start * fs), min(int(end * fs), len(img[0]), len(y))
ref = np.array([img[0][a:b], img[1][a:b]])
est0 = y[a:b]
est = np.array([est0, ref.sum(axis=0) - est0])
sdr, sir, sar, perm = mir_eval.separation.bss_eval_sources(ref, est)
j = int(np.where(perm == 0)[0][0])
print("%.2f %.2f" % (sdr[j], sir[j]))
