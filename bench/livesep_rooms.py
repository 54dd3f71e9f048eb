#!/usr/bin/python3
"""How livesep's online method separates speech in long rooms, against the full images and against
the early images (direct path and the 50 ms after it): bench/dereverb_rooms.py's mixtures (mixgen's
rooms at RT60 0.3 to 0.8 s, microphones 2.1 and 5 cm apart; the measured office), each played
through the virtual sound device as livesep's tests do (ICA mode from the first hop,
--solve-perm-doa, as fast as it runs: the same output as real time), its output channel 0 scored
on the last 6 s (BSS Eval as mir_eval computes it, against the source it matches best, the rest of
microphone 1 as the second estimate) as an improvement over microphone 1 on the same stretch.

  /usr/bin/python3 bench/livesep_rooms.py BUILD_DIR [--jobs N] [--work DIR] [--rt60 R,...]
      [--dist M] [SETTING ...]

A SETTING is one word of livesep options (quoted); without any, "-alg auxiva -wpe 0" (no
prediction), "-alg auxiva" (the default: the prediction, out of a dry room) and "-alg auxiva -dry 0"
(the prediction in every room). Prints, per room and pooled over RT60 0.45 to 0.8 s, the median
SIR / SDR improvement against the full images | against the early images.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

import mir_eval
import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dereverb_rooms as rooms  # noqa: E402

DELAY = 256  # livesep's latency at its defaults, samples
LAST = 6.0   # seconds scored, at the end of each mixture


def play(build, work, setting, name, spacing):
    """livesep's output channel 0 for mixture NAME, aligned with the input."""
    wav = os.path.join(work, name + ".wav")
    raw = os.path.join(work, name + "_mix.raw")
    if not os.path.exists(raw):
        x = scipy.io.wavfile.read(wav)[1].astype(np.float64)
        np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2").tofile(raw)
    out = os.path.join(work, f"live_{abs(hash(setting))}_{name}.raw")
    env = dict(os.environ, LD_PRELOAD=os.path.join(build, "tools", "vdsp", "libvdsp.so"), VDSP_IN=raw,
               VDSP_OUT=out, VDSP_SPEED="0")
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 640x480x24"] if not os.environ.get("DISPLAY") else []
    cmd += [os.path.join(build, "livesep", "livesep"), "--solve-perm-doa", "-q", "-m1", "0", "-m2", str(spacing)]
    subprocess.run(cmd + setting.split(), input=b"1", env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    y = np.fromfile(out, dtype="<i2").reshape(-1, 2)[:, 0].astype(np.float64)[DELAY:] / 32767.0
    os.remove(out)
    return y


def score(ref, mic1, y):
    """SIR and SDR improvement of y over microphone 1, against the source y matches best."""
    n = min(ref.shape[1], len(y))
    a = n - int(LAST * rooms.FS)
    r, m, e = ref[:, a:n], mic1[a:n], y[a:n]
    sdr, sir, _, perm = mir_eval.separation.bss_eval_sources(r, np.stack([e, m - e]))
    j = int(np.where(perm == 0)[0][0])
    sdr0, sir0, _, _ = mir_eval.separation.bss_eval_sources(r, np.stack([m, m]))
    return sir[j] - sir0[j], sdr[j] - sdr0[j]


def job(build, work, setting, item):
    group, spacing, name, (full, first, _) = item
    mic1 = scipy.io.wavfile.read(os.path.join(work, name + ".wav"))[1][:, 0].astype(np.float64)
    y = play(build, work, setting, name, spacing)
    return group, [score(ref, mic1, y) for ref in (full, first)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work")
    ap.add_argument("--rt60", default="0.3,0.45,0.6,0.8")
    ap.add_argument("--dist", type=float)
    args, settings = ap.parse_known_args()
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="livesep-rooms-")
    os.makedirs(work, exist_ok=True)
    items = rooms.mixtures(build, work, [float(r) for r in args.rt60.split(",")], args.dist)
    groups = sorted({i[0] for i in items}, key=lambda g: (g == "office", g))
    long_rooms = [g for g in groups if g.startswith("sim ") and float(g[4:]) >= 0.45]
    columns = groups + (["sim 0.45-0.8"] if long_rooms else [])
    print("median improvement in dB at microphone 1 over the last 6 s, SIR / SDR, against the full images |"
          " the early images (direct + 50 ms)")
    print(f"{'setting':<40}" + "".join(f" {g:>23}" for g in columns))
    for setting in settings or ["-alg auxiva -wpe 0", "-alg auxiva", "-alg auxiva -dry 0"]:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(job, *zip(*[(build, work, setting, i) for i in items])))
        row = f"{setting:<40}"
        for g in columns:
            r = [x[1] for x in results if x[0] == g or (g == "sim 0.45-0.8" and x[0] in long_rooms)]
            med = [np.median([x[k][q] for x in r]) for k in (0, 1) for q in (0, 1)]
            row += f" {med[0]:5.1f}/{med[1]:5.1f}|{med[2]:5.1f}/{med[3]:5.1f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
