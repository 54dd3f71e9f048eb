#!/usr/bin/env python3
"""How batchsep separates 48 kHz recordings whose upper band holds no signal: the speech mixtures of
bench/dereverb_rooms.py (simulated rooms of RT60 0.3 and 0.6 s, 2.1 and 5 cm; the measured office,
3 to 9 cm) made three ways, median SIR improvement against the full images and SDR improvement
against the early images (direct path + 50 ms) at microphone 1, BSS Eval as mir_eval computes it.

  /usr/bin/python3 bench/empty_band.py BUILD [--jobs N] [--work DIR] --kind KIND SETTING ...

KIND is one of
  resampled   the 16 kHz mixtures resampled to 48 kHz (scipy's polyphase filter) and stored in 16 bits
              with triangular dither, as a resampling tool stores them: above 8 kHz each microphone's
              dither alone; scored against the images resampled alike
  as-made     the mixtures made at 48 kHz (dereverb_rooms.py --rate 48000): the sentences resampled to
              48 kHz in 16 bits, so holding nothing above 11 kHz but their own rounding, through
              mixgen's rooms; the office's responses resampled from 16 kHz, so holding nothing above
              8 kHz
  noise=DB    those with independent white noise at each microphone, DB below the mixture's power
              (a microphone's and converter's own noise: -70 for a quiet recording)
SETTING is a batchsep command line (e.g. "-alg ilrma --solve-perm-doa"); each is one row.
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dereverb_rooms as dr  # noqa: E402

GROUPS = ("sim 0.3", "sim 0.6", "office")


def prepare(kind, work, item):
    """The mixture of `kind` for one item: (group, spacing, name, full images, early images)."""
    group, spacing, name, (full, first, _) = item
    rate, x = scipy.io.wavfile.read(os.path.join(work, name + ".wav"))
    x = x.T.astype(np.float64)
    rng = np.random.default_rng(sum(map(ord, name)))
    if kind == "resampled":
        up = lambda v: scipy.signal.resample_poly(v, 3, 1, axis=-1)  # noqa: E731
        y = up(x) * 32768.0 + rng.uniform(-1, 1, (2, 3 * x.shape[1])) + rng.uniform(-1, 1, (2, 3 * x.shape[1]))
        out = f"rs48_{name}"
        scipy.io.wavfile.write(os.path.join(work, out + ".wav"), 48000,
                               np.clip(np.round(y), -32768, 32767).T.astype(np.int16))
        return group, spacing, out, up(full), up(first)
    if kind.startswith("noise="):
        db = float(kind[6:])
        y = x + rng.standard_normal(x.shape) * np.sqrt(np.mean(x ** 2) * 10 ** (db / 10))
        out = f"n{-db:g}_{name}"
        scipy.io.wavfile.write(os.path.join(work, out + ".wav"), rate, y.T.astype(np.float32))
        return group, spacing, out, full, first
    return group, spacing, name, full, first


def score(build, work, setting, mixture):
    group, spacing, name, full, first = mixture
    dr.set_rate(48000)
    est, _ = dr.separate(build, work, setting, name, spacing)
    rate, x = scipy.io.wavfile.read(os.path.join(work, name + ".wav"))
    mic1 = x[:, 0].astype(np.float64)
    out = []
    for ref in (full, first):
        sdr0, sir0 = dr.bss(ref, np.stack([mic1, mic1]))
        sdr, sir = dr.bss(ref, est)
        out.append((float(np.mean(sir - sir0)), float(np.mean(sdr - sdr0))))
    return group, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--kind", required=True)
    args, settings = ap.parse_known_args()
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="empty-band-")
    os.makedirs(work, exist_ok=True)
    dr.set_rate(16000 if args.kind == "resampled" else 48000)
    items = dr.mixtures(build, work, [0.3, 0.6])
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        mixtures = list(pool.map(prepare, [args.kind] * len(items), [work] * len(items), items))
    print(f"{args.kind}: median improvement in dB at microphone 1, SIR against the full images / SDR against"
          " the early images")
    print(f"{'setting':<44}" + "".join(f" {g:>13}" for g in GROUPS + ("all",)))
    for setting in settings:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(score, [build] * len(mixtures), [work] * len(mixtures),
                                    [setting] * len(mixtures), mixtures))
        row = f"{setting:<44}"
        for g in GROUPS + ("all",):
            r = [x[1] for x in results if g in ("all", x[0])]
            row += f" {np.median([a[0][0] for a in r]):6.1f} /{np.median([a[1][1] for a in r]):5.1f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
