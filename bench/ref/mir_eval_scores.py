#!/usr/bin/python3
"""mir_eval's BSS Eval figures for the scorer's agreement test.

Reads 16-bit raw files, aligns them as sirscore does (separated sample t + delay belongs to image
sample t, image time from begin to the end of the images, missing samples zero) and prints one JSON
object: per reference source the output mir_eval assigns to it and its figures.
  mir_eval_scores.py IMGPREFIX SEPPREFIX MIC DELAY BEGIN {sources|images|frames WIN HOP}
"""
import json
import sys

import numpy as np
import mir_eval.separation as sep


def raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def cut(x, start, n):
    y = np.zeros(n)
    lo, hi = max(start, 0), min(start + n, len(x))
    if hi > lo:
        y[lo - start:hi - start] = x[lo:hi]
    return y


def main():
    img, sepp, mic, delay, begin, mode = sys.argv[1:7]
    mic, delay, begin = int(mic), int(delay), int(begin)
    mics = [mic, 3 - mic] if mode == "images" else [mic]
    imgs = [[raw(f"{img}img{m}{s}.raw") for m in mics] for s in (1, 2)]
    n = min(len(imgs[0][0]), len(imgs[1][0])) - begin
    ref = np.array([[cut(x, begin, n) for x in per_src] for per_src in imgs])
    est = np.array([[cut(raw(f"{sepp}{m}{o}.raw"), begin + delay, n) for m in mics] for o in (1, 2)])
    out = {}
    if mode == "images":
        sdr, isr, sir, sar, perm = sep.bss_eval_images(ref.transpose(0, 2, 1), est.transpose(0, 2, 1))
        out = {"sdr": sdr.tolist(), "isr": isr.tolist(), "sir": sir.tolist(), "sar": sar.tolist(),
               "perm": perm.tolist()}
    elif mode == "frames":
        win, hop = int(sys.argv[7]), int(sys.argv[8])
        sdr, sir, sar, perm = sep.bss_eval_sources(ref[:, 0], est[:, 0])
        # framewise with the whole signal's assignment, as sirscore keeps it
        ordered = est[perm, 0]
        fs, fi, fa, _ = sep.bss_eval_sources_framewise(ref[:, 0], ordered, window=win, hop=hop,
                                                        compute_permutation=False)
        out = {"perm": perm.tolist(), "frames": {"sdr": fs.T.tolist(), "sir": fi.T.tolist(), "sar": fa.T.tolist()}}
    else:
        sdr, sir, sar, perm = sep.bss_eval_sources(ref[:, 0], est[:, 0])
        out = {"sdr": sdr.tolist(), "sir": sir.tolist(), "sar": sar.tolist(), "perm": perm.tolist()}
    print(json.dumps(out))


main()
