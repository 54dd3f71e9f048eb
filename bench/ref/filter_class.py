#!/usr/bin/python3
"""What the joint methods' filter can reach in bench/dereverb_rooms.py's long rooms with the truth
known, beside what its criterion reaches with the truth as its source model.

The filter is ilrma-t's, in every bin of 128 ms frames a 64 ms hop apart: an output
y(t) = w^H x(t) + sum_l g_l^H x(t - D - l), l = 0 .. L-1, of both microphones' spectra.

  lsq D L [half]   w and g by least squares against each source's early image at microphone 1
                   (the sources' spectra known): the best of that form in the squared error. With
                   "half", fitted on the first half of each mixture's frames and scored on the
                   second, so that the fit cannot follow the speech it is scored on.
  var KIND L [fe]  the joint update (IP of w on the Schur complement, the taps in closed form, 20
                   rounds from the null beams) with each source's variance given as the power of
                   its KIND image (early or full) at microphone 1, floored at a tenth of each bin's
                   mean: ilrma-t's criterion with its source model replaced by the truth's. With
                   "fe", bench/ref/wpe_ilrma.py's WPE in front, as batchsep's front end would be.

  /usr/bin/python3 bench/ref/filter_class.py BUILD_DIR [--work DIR] [--jobs N] ROW ...

ROW is one quoted row, e.g. "lsq 1 3 half" or "var early 3 fe". Each prints the median SIR / SDR
improvement against the full images | the early images at RT60 0.3 s, pooled over 0.45-0.8 s and
in the office, as bench/dereverb_rooms.py scores them (rows with "half": over the second halves).
"""
import argparse
import concurrent.futures
import os
import tempfile
import sys

import numpy as np
import scipy.io.wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import dereverb_rooms as rooms  # noqa: E402
import wpe_ilrma  # noqa: E402

N_FFT, HOP = 2048, 1024


def stacked(X, delay, taps):
    """[channel x (taps + 1)][bin][frame]: x(t), then x(t - delay - l) for l = 0 .. taps-1."""
    M, F, T = X.shape
    rows = [X]
    for l in range(taps):
        s = delay + l
        past = np.zeros_like(X)
        past[:, :, s:] = X[:, :, :T - s]
        rows.append(past)
    return np.concatenate(rows).transpose(1, 0, 2)  # [bin][entry][frame]


def least_squares(X, target, delay, taps, fit):
    """The filter of the form minimising sum over frames `fit` of |target - y|^2, applied to all."""
    Z = stacked(X, delay, taps)
    Zf = Z[:, :, fit]
    R = np.einsum("fpt,fqt->fpq", Zf, Zf.conj())
    P = R.shape[1]
    R += (1e-6 * np.trace(R, axis1=1, axis2=2).real / P + 1e-20)[:, None, None] * np.eye(P)
    g = np.linalg.solve(R, np.einsum("fpt,ft->fp", Zf, target[:, fit].conj()))
    return np.einsum("fp,fpt->ft", g.conj(), Z)


def joint(X, r, delay, taps, W, rounds=20):
    """ilrma-t's update of w and the taps with the variances r [source][bin][frame] fixed; the
    outputs at microphone 1 by projection back."""
    M, F, T = X.shape
    Z = stacked(X, delay, taps)
    P = Z.shape[1]
    V = []
    for k in range(M):
        v = np.einsum("fpt,fqt->fpq", Z / r[k][:, None, :], Z.conj()) / T
        v += (1e-9 * np.trace(v, axis1=1, axis2=2).real / P)[:, None, None] * np.eye(P)
        V.append(v)
    S, Q = [], []
    for k in range(M):
        q = np.linalg.solve(V[k][:, M:, M:], V[k][:, M:, :M])  # Vbb^-1 Vbw
        Q.append(q)
        S.append(V[k][:, :M, :M] - V[k][:, :M, M:] @ q)
    W = W.copy()  # rows w_k^H
    for _ in range(rounds):
        for k in range(M):
            e = np.zeros((F, M, 1))
            e[:, k] = 1
            w = np.linalg.solve(W @ S[k], e)[:, :, 0]
            w /= np.sqrt(np.einsum("fi,fij,fj->f", w.conj(), S[k], w).real)[:, None]
            W[:, k, :] = w.conj()
    A = np.linalg.inv(W)
    Y = np.zeros((M, F, T), complex)
    for k in range(M):
        w = W[:, k, :].conj()
        p = np.concatenate([w, -np.einsum("fij,fj->fi", Q[k], w)], axis=1)
        Y[k] = A[:, 0, k][:, None] * np.einsum("fp,fpt->ft", p.conj(), Z)
    return Y


def improvement(item, mic1, est, start=0):
    """Per reference (full, early): the mean SDR and SIR improvements of est over microphone 1."""
    _, _, _, (full, first, _) = item
    out = []
    for ref in (full, first):
        sdr, sir = rooms.bss(ref[:, start:], est[:, start:])
        base_sdr, base_sir = rooms.bss(ref[:, start:], np.stack([mic1[start:]] * 2))
        out.append((float(np.mean(sdr - base_sdr)), float(np.mean(sir - base_sir))))
    return out


def job(item, work, row):
    group, spacing, name, (full, first, _) = item
    mix = scipy.io.wavfile.read(os.path.join(work, name + ".wav"))[1].T.astype(np.float64)
    x = mix
    words = row.split()
    if words[0] == "var" and "fe" in words:
        x = wpe_ilrma.istft(wpe_ilrma.wpe(wpe_ilrma.stft(x, 512, 128)), 512, 128, x.shape[1])
    X = wpe_ilrma.stft(x, N_FFT, HOP)
    T = X.shape[2]
    spectra = lambda s: wpe_ilrma.stft(s, N_FFT, HOP)[:, :T]
    start = 0
    if words[0] == "lsq":
        delay, taps = int(words[1]), int(words[2])
        fit = np.arange(T // 2 if "half" in words else T)
        if "half" in words:
            start = (T // 2 + 2) * HOP  # past every frame the fit saw
        Y = np.stack([least_squares(X, spectra(first[k]), delay, taps, fit) for k in range(2)])
    else:
        images = first if words[1] == "early" else full
        r = np.stack([np.abs(spectra(images[k])) ** 2 for k in range(2)])
        r = np.maximum(r, 0.1 * r.mean(axis=2, keepdims=True)) + 1e-20
        W = wpe_ilrma.beams(X.shape[1], N_FFT, rooms.FS, spacing)
        Y = joint(X, r / r.mean(), 1, int(words[2]), W)
    est = np.stack([wpe_ilrma.istft(Y[k], N_FFT, HOP, x.shape[1]) for k in range(2)])
    return group, improvement(item, mix[0], est, start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--work")
    ap.add_argument("--jobs", type=int, default=3)
    args, rows = ap.parse_known_args()
    work = args.work or tempfile.mkdtemp(prefix="filter-class-")
    os.makedirs(work, exist_ok=True)
    items = rooms.mixtures(os.path.abspath(args.build), work, [0.3, 0.45, 0.6, 0.8])
    columns = {"sim 0.3": ("sim 0.3",), "0.45-0.8 pooled": ("sim 0.45", "sim 0.6", "sim 0.8"), "office": ("office",)}
    print("median improvement in dB at microphone 1, SIR / SDR, against the full images | the early images")
    print(f"{'row':<18}" + "".join(f" {c:>23}" for c in columns))
    for row in rows:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(job, items, [work] * len(items), [row] * len(items)))
        line = f"{row:<18}"
        for groups in columns.values():
            r = [x[1] for x in results if x[0] in groups]
            line += " " + "|".join(f"{np.median([x[i][1] for x in r]):5.1f}/{np.median([x[i][0] for x in r]):5.1f}"
                                   for i in (0, 1)).rjust(23)
        print(line, flush=True)


if __name__ == "__main__":
    main()
