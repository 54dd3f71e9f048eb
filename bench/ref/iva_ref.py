#!/usr/bin/python3
"""Plain reference separations for two microphones: AuxIVA and ILRMA in numpy.

    iva_ref.py auxiva|ilrma ITERATIONS IN_PREFIX OUT_PREFIX [FFT [BASES]]

Reads IN_PREFIX1.raw and IN_PREFIX2.raw (16-bit mono, 16 kHz) and writes OUT_PREFIX<m><s>.raw,
the image of output s at microphone m, aligned with the input (sample n belongs to input sample
n) and as long as it. Short-time spectra with a periodic Hann window of FFT samples (1024) at half
overlap; the demixing matrices from the identity; the outputs projected back to the microphones
(column s of the inverse of W times output s) and resynthesised in the STFT domain by overlap-add
with the least-squares synthesis window.

AuxIVA: spherical Laplace source model (weights 1 / r_s(t), r_s the norm of output s over the
bins of frame t), every row by iterative projection (IP). ILRMA: each source's power spectrogram
as an Itakura-Saito NMF with BASES bases (4), multiplicative updates, then IP with the weights
1 / model; outputs and models normalised to unit power after every iteration.
"""
import sys

import numpy as np
import scipy.signal

EPS = 1e-12


def ip_update(W, Vs, s):
    """Row s of every bin's W [f][out][in] by iterative projection with covariances Vs [f][in][in]."""
    F, M, _ = W.shape
    e = np.zeros((F, M, 1), dtype=complex)
    e[:, s, 0] = 1.0
    w = np.linalg.solve(W @ Vs, e)[:, :, 0]  # (W V)^-1 e_s
    norm = np.sqrt(np.real(np.einsum("fi,fij,fj->f", w.conj(), Vs, w)))
    w = w / np.maximum(norm, EPS)[:, None]
    W[:, s, :] = w.conj()


def covariance(X, weights):
    """(1/T) sum_t weights[f, t] x x^H for X [f][t][in]."""
    return np.einsum("ft,fti,ftj->fij", weights, X, X.conj()) / X.shape[1]


def auxiva(X, iterations):
    F, T, M = X.shape
    W = np.tile(np.eye(M, dtype=complex), (F, 1, 1))
    for _ in range(iterations):
        for s in range(M):
            Y = np.einsum("fi,fti->ft", W[:, s, :], X)
            r = np.sqrt(np.sum(np.abs(Y) ** 2, axis=0))
            ip_update(W, covariance(X, np.tile(1.0 / np.maximum(r, EPS), (F, 1))), s)
    return W


def ilrma(X, iterations, bases, seed=1):
    F, T, M = X.shape
    rng = np.random.default_rng(seed)
    W = np.tile(np.eye(M, dtype=complex), (F, 1, 1))
    B = rng.uniform(0.1, 1.0, (M, F, bases))
    A = rng.uniform(0.1, 1.0, (M, bases, T))
    for _ in range(iterations):
        Y = np.einsum("fsi,fti->sft", W, X)
        P = np.maximum(np.abs(Y) ** 2, EPS)
        for s in range(M):
            R = np.maximum(B[s] @ A[s], EPS)
            B[s] *= np.sqrt(((P[s] / R ** 2) @ A[s].T) / np.maximum((1.0 / R) @ A[s].T, EPS))
            R = np.maximum(B[s] @ A[s], EPS)
            A[s] *= np.sqrt((B[s].T @ (P[s] / R ** 2)) / np.maximum(B[s].T @ (1.0 / R), EPS))
            R = np.maximum(B[s] @ A[s], EPS)
            ip_update(W, covariance(X, 1.0 / R), s)
        # Unit output power, the models scaled alike: leaves the objective unchanged.
        Y = np.einsum("fsi,fti->sft", W, X)
        lam = np.sqrt(np.mean(np.abs(Y) ** 2, axis=(1, 2)))
        for s in range(M):
            W[:, s, :] /= max(lam[s], EPS)
            B[s] /= max(lam[s], EPS) ** 2
    return W


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    method, iterations, inp, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    nfft = int(sys.argv[5]) if len(sys.argv) > 5 else 1024
    bases = int(sys.argv[6]) if len(sys.argv) > 6 else 4
    x = [np.fromfile("%s%d.raw" % (inp, m), dtype="<i2").astype(np.float64) / 32768.0 for m in (1, 2)]
    n = min(len(v) for v in x)
    x = np.array([v[:n] for v in x])
    stft = dict(fs=16000, window="hann", nperseg=nfft, noverlap=nfft // 2)
    _, _, Z = scipy.signal.stft(x, **stft)  # [mic][f][t]
    X = np.transpose(Z, (1, 2, 0))  # [f][t][mic]
    W = auxiva(X, iterations) if method == "auxiva" else ilrma(X, iterations, bases)
    A = np.linalg.inv(W)
    Y = np.einsum("fsi,fti->sft", W, X)
    for s in range(2):
        for m in range(2):
            img = A[:, m, s][:, None] * Y[s]
            _, y = scipy.signal.istft(img, **stft)
            y = np.clip(np.trunc(y[:n] * 32768.0), -32768, 32767).astype("<i2")
            y.tofile("%s%d%d.raw" % (out, m + 1, s + 1))


if __name__ == "__main__":
    main()
