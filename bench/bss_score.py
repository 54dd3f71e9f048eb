#!/usr/bin/python3
"""BSS Eval scores of two-source separations, as improvements over the unprocessed mixture.

Reads one job per line on standard input:
    IMG_PREFIX SEP_PREFIX DELAY [LABEL]
IMG_PREFIX names the true images IMG_PREFIXimg11.raw, IMG_PREFIXimg12.raw (sources 1 and 2 at
microphone 1) and the mixture IMG_PREFIX1.raw; SEP_PREFIX names the separated images at
microphone 1, SEP_PREFIX11.raw and SEP_PREFIX12.raw, whose sample DELAY + n belongs to input
sample n (a .wav of the same stem is read where no .raw exists). All 16-bit mono.
Prints per job and source: LABEL source SIR_improvement SDR_improvement SIR_out SDR_out (dB),
the metrics of mir_eval's bss_eval_sources (best permutation of the outputs), each improvement
against the mixture at microphone 1 taken as the estimate of both sources.
"""
import os
import sys
from multiprocessing import Pool

import numpy as np
import mir_eval


def read(path):
    if not os.path.exists(path) and path.endswith(".raw"):
        import scipy.io.wavfile
        _, x = scipy.io.wavfile.read(path[:-4] + ".wav")
        return x.astype(np.float64) / 32768.0
    return np.fromfile(path, dtype="<i2").astype(np.float64) / 32768.0


def score(job):
    parts = job.split()
    img, sep, delay = parts[0], parts[1], int(parts[2])
    label = parts[3] if len(parts) > 3 else sep
    refs = [read(img + "img1%d.raw" % s) for s in (1, 2)]
    mix = read(img + "1.raw")
    ests = [read(sep + "1%d.raw" % s)[delay:] for s in (1, 2)]
    n = min(len(mix), *(len(r) for r in refs), *(len(e) for e in ests))
    refs = np.array([r[:n] for r in refs])
    ests = np.array([e[:n] for e in ests])
    mixes = np.array([mix[:n], mix[:n]])
    sdr0, sir0, _, _ = mir_eval.separation.bss_eval_sources(refs, mixes, compute_permutation=False)
    sdr, sir, _, _ = mir_eval.separation.bss_eval_sources(refs, ests, compute_permutation=True)
    return ["%s %d %.2f %.2f %.2f %.2f" % (label, s + 1, sir[s] - sir0[s], sdr[s] - sdr0[s], sir[s], sdr[s])
            for s in range(2)]


def main():
    # Jobs are scored as they arrive, while the separations of later ones still run.
    jobs = (l for l in iter(sys.stdin.readline, "") if l.strip())
    workers = int(os.environ.get("BSS_WORKERS", "4"))
    with Pool(workers) as pool:
        for lines in pool.imap(score, jobs):
            print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
