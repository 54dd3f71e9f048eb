#!/usr/bin/python3
"""A two-source mixture through measured impulse responses, with its true images, as 16-bit raw.

  rir_mixture.py SRC1.raw SRC2.raw RIR1.wav RIR2.wav CH1 CH2 OUTPREFIX

Source s (16-bit raw, 16 kHz) is convolved with channels CH1 and CH2 (counted from 1) of RIRs;
writes OUTPREFIX1.raw, OUTPREFIX2.raw (the microphones) and OUTPREFIXimg<m><s>.raw (the image of
source s at microphone m), cut to the shorter source and scaled together to a peak of 0.5.
"""
import sys

import numpy as np
from scipy.io import wavfile
from scipy.signal import fftconvolve

s = [np.fromfile(p, dtype='<i2').astype(np.float64) / 32768.0 for p in sys.argv[1:3]]
n = min(len(x) for x in s)
h = []
for p in sys.argv[3:5]:
    rate, x = wavfile.read(p)
    assert rate == 16000, p
    h.append(np.asarray(x, dtype=np.float64))
ch = [int(sys.argv[5]) - 1, int(sys.argv[6]) - 1]
out = sys.argv[7]
img = [[fftconvolve(s[k][:n], h[k][:, ch[m]])[:n] for k in range(2)] for m in range(2)]
scale = 0.5 / max(np.abs(img[m][0] + img[m][1]).max() for m in range(2))


def write(path, x):
    np.clip(np.round(x * scale * 32768.0), -32768, 32767).astype('<i2').tofile(path)


for m in range(2):
    write('%s%d.raw' % (out, m + 1), img[m][0] + img[m][1])
    for k in range(2):
        write('%simg%d%d.raw' % (out, m + 1, k + 1), img[m][k])
