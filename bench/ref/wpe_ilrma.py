#!/usr/bin/python3
"""A plain cascade to compare batchsep's dereverberating methods with: offline WPE (weighted
prediction error, iterated with the current estimate's power as the variance), then ILRMA with
IP updates and projection back, both in numpy.

  /usr/bin/python3 bench/ref/wpe_ilrma.py MIX.wav OUT_PREFIX SPACING [--no-wpe]

MIX.wav holds the two microphones; OUT_PREFIX11.wav, OUT_PREFIX21.wav, OUT_PREFIX12.wav and
OUT_PREFIX22.wav are the images of source 1 and 2 at microphones 1 and 2 (float WAV, as long as
the input). Settings as in the issue that asked for it: WPE delay 3 frames, 10 taps, 512-point
frames, hop 128, 3 iterations; ILRMA 100 iterations, 4 bases, FFT 2048, hop 512, started as
batchsep starts it, from two null beams at +-45 degrees of microphones SPACING metres apart (from
the identity both outputs begin as the same mixture on a small array, and whole bands end up with
the sources exchanged).
"""
import sys

import numpy as np
import scipy.io.wavfile
import scipy.signal


def stft(x, n, hop):
    _, _, X = scipy.signal.stft(x, nperseg=n, noverlap=n - hop, window="hann", boundary="zeros", padded=True)
    return X  # [channel][bin][frame]


def istft(X, n, hop, length):
    _, x = scipy.signal.istft(X, nperseg=n, noverlap=n - hop, window="hann", boundary=True)
    return x[..., :length]


def wpe(X, delay=3, taps=10, iterations=3, eps=1e-10):
    """X [channel][bin][frame] -> dereverberated X of the same shape."""
    M, F, T = X.shape
    D = X.copy()
    for f in range(F):
        x = X[:, f, :]  # M x T
        # stacked delayed frames: (M taps) x T
        tilde = np.zeros((M * taps, T), dtype=complex)
        for l in range(taps):
            s = delay + l
            tilde[l * M:(l + 1) * M, s:] = x[:, :T - s]
        d = x
        for _ in range(iterations):
            lam = np.maximum(np.mean(np.abs(d) ** 2, axis=0), eps)
            R = (tilde / lam) @ tilde.conj().T
            P = (tilde / lam) @ x.conj().T
            G = np.linalg.solve(R + eps * np.eye(M * taps), P)
            d = x - G.conj().T @ tilde
        D[:, f, :] = d
    return D


def beams(F, n, rate, spacing, angle=45.0):
    """The inverse of the steering matrix of +angle and -angle in every bin (identity where singular)."""
    omega = 2 * np.pi * np.arange(F) * rate / n
    s = np.sin(np.radians(angle))
    mics = np.array([0.0, spacing])
    A = np.exp(1j * omega[:, None, None] * mics[None, :, None] * np.array([s, -s])[None, None, :] / 340.0)
    W = np.tile(np.eye(2, dtype=complex), (F, 1, 1))
    ok = np.abs(np.linalg.det(A)) > 1e-12
    W[ok] = np.linalg.inv(A[ok])
    return W


def ilrma(X, W, iterations=100, bases=4, seed=0):
    """X [channel][bin][frame], W the start [bin][output][input] -> W by ILRMA with IP updates."""
    M, F, T = X.shape
    rng = np.random.default_rng(seed)
    Xf = X.transpose(1, 0, 2)  # F x M x T
    W = W.copy()
    basis = rng.uniform(0.1, 1.0, (M, F, bases))
    act = rng.uniform(0.1, 1.0, (M, bases, T))
    eps = 1e-12
    for _ in range(iterations):
        Y = W @ Xf  # F x M x T
        P = np.maximum(np.abs(Y) ** 2, eps).transpose(1, 0, 2)  # M x F x T
        for k in range(M):
            R = np.maximum(basis[k] @ act[k], eps)
            basis[k] *= np.sqrt(((P[k] / R ** 2) @ act[k].T) / ((1 / R) @ act[k].T))
            basis[k] = np.maximum(basis[k], eps)
            R = np.maximum(basis[k] @ act[k], eps)
            act[k] *= np.sqrt((basis[k].T @ (P[k] / R ** 2)) / (basis[k].T @ (1 / R)))
            act[k] = np.maximum(act[k], eps)
            R = np.maximum(basis[k] @ act[k], eps)
            V = np.einsum("fit,fjt->fij", Xf / R[:, None, :], Xf.conj()) / T
            u = np.linalg.solve(W @ V, np.tile(np.eye(M)[:, k], (F, 1))[..., None])[..., 0]
            u /= np.sqrt(np.maximum(np.einsum("fi,fij,fj->f", u.conj(), V, u).real, eps))[:, None]
            W[:, k, :] = u.conj()
        # unit mean output power keeps the models and W at a steady scale
        Y = W @ Xf
        lam = np.sqrt(np.mean(np.abs(Y) ** 2, axis=(0, 2)))
        W /= lam[None, :, None]
        for k in range(M):
            basis[k] /= lam[k] ** 2
    return W


def images(X, W):
    """Projection back: the image of source k at microphone m, [k][m][bin][frame]."""
    A = np.linalg.inv(W)  # F x M(mic) x K(source)
    Y = W @ X.transpose(1, 0, 2)  # F x K x T
    return np.einsum("fmk,fkt->kmft", A, Y)


def main():
    mix_path, prefix = sys.argv[1], sys.argv[2]
    spacing = float(sys.argv[3])
    use_wpe = "--no-wpe" not in sys.argv[4:]
    rate, x = scipy.io.wavfile.read(mix_path)
    x = x.astype(np.float64).T[:2]
    n = x.shape[1]
    if use_wpe:
        X = stft(x, 512, 128)
        x = istft(wpe(X), 512, 128, n)
        if x.shape[1] < n:
            x = np.pad(x, ((0, 0), (0, n - x.shape[1])))
    X = stft(x, 2048, 512)
    W = ilrma(X, beams(X.shape[1], 2048, rate, spacing))
    img = images(X, W)
    for k in range(2):
        for m in range(2):
            y = istft(img[k, m], 2048, 512, n)
            y = np.pad(y, (0, max(0, n - y.shape[0])))
            scipy.io.wavfile.write(f"{prefix}{m + 1}{k + 1}.wav", rate, y.astype(np.float32))


if __name__ == "__main__":
    main()
