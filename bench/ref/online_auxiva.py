#!/usr/bin/python3
"""Online AuxIVA for two microphones, written plainly in numpy, as a reference for livesep -alg auxiva.

The frames are livesep's: a periodic Hann window of FFT/2 samples at the start of an FFT-long
frame, hop FFT/4. Per frame: the weight of each source is 1 / (norm of its outputs over all
bins) with the matrices in hand, each source's weighted covariance is updated with the
forgetting factor (a plain average while fewer frames than the forgetting's memory have been
seen), and each row is moved by one iterative projection (the auxiliary-function update). The
output is output 0's image at microphone 1 (projection back), resynthesised per bin with the
least-squares dual window and delayed by FFT/2 samples, on both channels of a 16-bit stream as
livesep writes it, so that sirscore -live -delay FFT/2 scores it the same way.

  online_auxiva.py MIX.raw OUT.raw [--ff 0.995] [--start beams|identity] [--spacing 0.021]
"""
import argparse

import numpy as np

p = argparse.ArgumentParser()
p.add_argument("mix")
p.add_argument("out")
p.add_argument("--ff", type=float, default=0.995)
p.add_argument("--start", choices=["beams", "identity"], default="beams")
p.add_argument("--spacing", type=float, default=0.021, help="metres between the microphones")
p.add_argument("--fs", type=int, default=16000)
p.add_argument("--fft", type=int, default=512)
a = p.parse_args()

N, L = a.fft, a.fft // 2
H = L // 2
x = np.fromfile(a.mix, dtype="<i2").reshape(-1, 2).astype(float) / 32767.0
n = np.arange(L)
win = np.zeros(N)
win[:L] = 0.5 - 0.5 * np.cos(2 * np.pi * n / L)
den = np.zeros(L)
for k in range(-(L // H), L // H + 1):
    idx = n + k * H
    ok = (idx >= 0) & (idx < L)
    den[ok] += win[idx[ok]] ** 2
dual = win[:L] / den

F = N // 2 + 1
freq = np.arange(F) * a.fs / N
W = np.tile(np.eye(2, dtype=complex), (F, 1, 1))
if a.start == "beams":
    s = np.sin(np.pi / 4)
    for f in range(1, F):
        w = 2 * np.pi * freq[f]
        A = np.array([[1, 1], [np.exp(1j * w * a.spacing * s / 340.0), np.exp(-1j * w * a.spacing * s / 340.0)]])
        W[f] = np.linalg.inv(A)
V = np.zeros((2, F, 2, 2), dtype=complex)
# livesep learns only from frames above its block power threshold's share of one frame
quiet = 50.0 / int(a.fs * 1.5 / (L * 0.5) - 1)


def learn(X, t):
    """One frame of the online update, t frames learned before it."""
    Y = np.einsum("fij,fj->fi", W, X)
    phi = 1.0 / np.maximum(np.sqrt(np.sum(np.abs(Y[1:]) ** 2, axis=0)), 1e-12)
    alpha = min(t / (t + 1.0), a.ff)
    outer = X[:, :, None] * X[:, None, :].conj()
    for k in range(2):
        V[k] = alpha * V[k] + (1 - alpha) * phi[k] * outer
    if t < 1:
        return
    for k in range(2):
        Vk = V[k, 1:] + 1e-6 * 0.5 * np.trace(V[k, 1:], axis1=1, axis2=2).real[:, None, None] * np.eye(2)
        e = np.zeros((F - 1, 2, 1), dtype=complex)
        e[:, k] = 1
        wk = np.linalg.solve(np.einsum("fij,fjk->fik", W[1:], Vk), e)[:, :, 0]
        norm = np.sqrt(np.abs(np.einsum("fi,fij,fj->f", wk.conj(), Vk, wk)))
        W[1:, k] = (wk / norm[:, None]).conj()


learned = 0
out = np.zeros(len(x) + N)
for t in range((len(x) - N) // H + 1):
    X = np.fft.rfft(win[:, None] * x[t * H:t * H + N], axis=0)  # [bin][mic]
    X[0] = 0
    if np.sum(np.abs(X[1:]) ** 2, axis=0).max() >= quiet:
        learn(X, learned)
        learned += 1
    Y = np.einsum("fij,fj->fi", W, X)
    A = np.linalg.inv(W[1:])
    img = np.zeros(F, dtype=complex)
    img[1:] = A[:, 0, 0] * Y[1:, 0]
    out[t * H + L:t * H + 2 * L] += np.fft.irfft(img, N)[:L] * dual
pcm = np.clip(np.round(out[:len(x)] * 32767), -32768, 32767).astype("<i2")
np.repeat(pcm[:, None], 2, axis=1).tofile(a.out)
