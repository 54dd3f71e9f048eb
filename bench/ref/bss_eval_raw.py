#!/usr/bin/python3
"""BSS Eval (mir_eval) of batchsep's raw outputs against mixgen-style true images.

  bss_eval_raw.py IMGPREFIX SEPPREFIX [DELAY]

IMGPREFIX img11.raw and img12.raw are the images of sources 1 and 2 at microphone 1 (16-bit raw);
SEPPREFIX 11.raw and 12.raw the separated images at microphone 1, late by DELAY samples (512, half
batchsep's FFT size). Prints "SDR <mean> SIR <mean>" in dB, sources matched as mir_eval matches them.
"""
import sys

import mir_eval
import numpy as np


def raw(path):
    return np.fromfile(path, dtype='<i2').astype(np.float64) / 32768.0


img, sep = sys.argv[1], sys.argv[2]
delay = int(sys.argv[3]) if len(sys.argv) > 3 else 512
ref = [raw(img + 'img11.raw'), raw(img + 'img12.raw')]
est = [raw(sep + '11.raw')[delay:], raw(sep + '12.raw')[delay:]]
n = min(min(len(r) for r in ref), min(len(e) for e in est))
sdr, sir, _, _ = mir_eval.separation.bss_eval_sources(np.stack([r[:n] for r in ref]), np.stack([e[:n] for e in est]))
print("SDR %.1f SIR %.1f" % (sdr.mean(), sir.mean()))
