#!/usr/bin/python3
"""How batchsep separates speech in long rooms: median SIR and SDR improvements (BSS Eval as
mir_eval computes it, at microphone 1) over mixtures of espeak-ng speech,

  sim R: mixgen's room at RT60 R (0.3, 0.45, 0.6, 0.8 s), microphones 2.1 and 5 cm apart,
         sources at -40 and +30 degrees 1 m away, two pairs of talkers;
  office: the measured responses of ../shared/data/office-rirs, cut to their decay and in the
         pairs of loudspeaker positions of bench/office_rirs.sh (four), microphones 3, 6 and 9 cm
         apart, when that folder is there;

scored against the full images and against the early images (direct path and the 50 ms after
it), with the median wall time of each setting per 10 s of input. The speech is high-passed at
50 Hz before it is convolved (see speak()).

  /usr/bin/python3 bench/dereverb_rooms.py BUILD_DIR [--jobs N] [--work DIR] [--groups G,...]
      [--rt60 R,...] [--rate HZ] [SETTING ...]

--rt60 picks the simulated rooms (0 for free field, whose early images are the full ones), --dist
puts their sources that many metres away as point sources (near talkers: 0.4); --groups keeps the
named columns ("sim 0.6", "office"); --rate makes every mixture at that rate (16000 by default; the
office responses, stored at 16 kHz, are resampled to it and hold nothing above 8 kHz; the numpy
settings keep their frames' sample counts, and mir_eval its 512-tap filters, so figures compare
settings at one rate, not rates).

A SETTING is one word of batchsep options (quoted), "cascade" for bench/ref/wpe_ilrma.py,
"numpy-ilrma" for its ILRMA alone, or "true-images" for the sources' full images at microphone 1 as
the outputs (separation without fault and without dereverberation: what a method that only
separates can reach against the early images), "true-images-wpe1[=D]" for those images each
dereverberated by the cascade's WPE with its prediction D hops of 8 ms back (6 if not given), or
"true-images-wpe[=D]" for the same from each source's pair of images at the two microphones
(separation without fault, then dereverberation from one channel or from two);
without any, the rows of the README's table. mixgen makes the rooms' impulse responses (two
impulses as its sources); the speech is convolved with them here, so that the early images come
from the same responses cut 50 ms after their direct path.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

import warnings

import mir_eval
import numpy as np
import scipy.io.wavfile
import scipy.signal

warnings.simplefilter("ignore", scipy.io.wavfile.WavFileWarning)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "ref"))
import wpe_ilrma  # noqa: E402  the cascade's WPE, for the true-images-wpe settings
OFFICE = os.path.join(HERE, "..", "..", "shared", "data", "office-rirs")
FS = 16000
EARLY = int(0.05 * FS)
HIGH_PASS = scipy.signal.butter(4, 50.0, "highpass", fs=FS, output="sos")
TAG = ""  # in the work folder's file names at rates other than 16 kHz


def set_rate(rate):
    """Every mixture at `rate` Hz (in this process; the pools' workers call it too)."""
    global FS, EARLY, HIGH_PASS, TAG
    FS = rate
    EARLY = int(0.05 * FS)
    HIGH_PASS = scipy.signal.butter(4, 50.0, "highpass", fs=FS, output="sos")
    TAG = "" if rate == 16000 else f"_{rate}"


VOICES = [
    ("en-us", 150, "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a "
     "single step. Please call Stella and ask her to bring these things with her from the store."),
    ("en-gb+f3", 140, "She sells sea shells by the sea shore. The rain in Spain stays mainly in the plain. Six "
     "spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother."),
    ("en-us+f2", 155, "It was a bright cold day in April, and the clocks were striking thirteen. Winston Smith "
     "slipped quickly through the glass doors of Victory Mansions."),
    ("en-gb-scotland+m3", 145, "Call me Ishmael. Some years ago, never mind how long precisely, having little or "
     "no money in my purse, I thought I would sail about a little."),
]
DEFAULT_ROWS = [
    "-alg ilrma --solve-perm-doa",
    "-alg ilrma -it 100 --solve-perm-doa",
    "-alg ilrma -it 100 --solve-perm-doa -synth stft",
    "-alg auxiva --solve-perm-doa",
    "-alg auxiva --solve-perm-doa -wpe 0",
    "cascade",
    "-alg ilrma --solve-perm-doa -wpe 16",
    "-alg ilrma -it 5 -fft 2048 -wsize 2048 --solve-perm-doa -wpe 16",
    "-alg ilrma -it 100 -fft 2048 -wsize 2048 --solve-perm-doa -wpe 16",
    "-alg ilrma-t --solve-perm-doa",
    "-alg ilrma-t --solve-perm-doa -wpe 20",
    "-alg auxiva-t --solve-perm-doa",
    "-alg ilrma-t --solve-perm-doa -wpe 0",
    "-alg auxiva-t --solve-perm-doa -wpe 0",
]


def speak(work, i):
    voice, speed, text = VOICES[i]
    wav = os.path.join(work, f"talker{i}{TAG}.wav")
    if not os.path.exists(wav):
        raw = wav + ".espeak.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True)
        subprocess.run(["sox", "-q", "-D", "-G", raw, "-r", str(FS), "-b", "16", "-e", "signed", "-c", "1", wav],
                       check=True)
    rate, x = scipy.io.wavfile.read(wav)
    # espeak-ng's output sits about 40 dB below its level off zero, and the simulated rooms' responses
    # pass 0 Hz with a gain of over a hundred (every image source adds with the same sign): left in,
    # the offset and the lowest hertz would be a third to four fifths of a long room's mixture, which
    # no microphone records, and would dominate the mixtures' scores. Removed as a microphone's
    # high-pass would.
    return scipy.signal.sosfiltfilt(HIGH_PASS, x.astype(np.float64) / 32768.0)


def simulated_rirs(build, work, rt60, spacing, dist=None):
    """[source][mic] impulse responses of mixgen's room; with dist, of point sources that far away."""
    prefix = os.path.join(work, f"rir_{rt60}_{spacing}" + (f"_d{dist}" if dist else "") + TAG)
    imp = os.path.join(work, f"impulse{TAG}.raw")
    if not os.path.exists(imp):
        v = np.zeros(int(1.6 * FS), dtype="<i2")
        v[0] = 16384
        v.tofile(imp)
    if not os.path.exists(prefix + "img22.raw"):
        subprocess.run([os.path.join(build, "tools", "mixgen"), "-o", prefix, "-src1", imp, "-src2", imp, "-rt60",
                        str(rt60), "-m2", str(spacing), "-fs", str(FS)] +
                       (["-dist1", str(dist), "-dist2", str(dist)] if dist else []),
                       check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return [[np.fromfile(f"{prefix}img{m + 1}{s + 1}.raw", dtype="<i2").astype(np.float64) for m in range(2)]
            for s in range(2)]


def office_rirs(work, position, channels):
    rate, h = scipy.io.wavfile.read(os.path.join(work, f"rir{position}.wav"))
    # measured at 48 kHz and stored at 16 kHz: at other rates resampled, so holding nothing above 8 kHz
    g = np.gcd(FS, rate)
    return [scipy.signal.resample_poly(h[:, c].astype(np.float64), FS // g, rate // g) if FS != rate
            else h[:, c].astype(np.float64) for c in channels]


def office_pairs(work):
    """Cuts the office responses into WORK; the pairs of positions to mix."""
    helper = os.path.join(HERE, "office_rirs.sh")
    subprocess.run(["bash", helper, "cut", work], check=True)
    out = subprocess.run(["bash", helper, "pairs"], check=True, capture_output=True, text=True).stdout
    return [tuple(int(k) for k in line.split()) for line in out.splitlines()]


def early(h_pair):
    """Each response cut 50 ms after the earlier direct path of the pair."""
    peak = min(int(np.argmax(np.abs(h))) for h in h_pair)
    return [h[:peak + EARLY] for h in h_pair]


def make_mixture(work, name, dry, rirs):
    """Writes NAME.wav (float, two microphones); returns the full and the early images at microphone
    1 and the full images at microphone 2, each [source][sample]."""
    n = min(len(d) for d in dry)
    full = [[scipy.signal.fftconvolve(dry[s][:n], rirs[s][m])[:n] for m in range(2)] for s in range(2)]
    first = [scipy.signal.fftconvolve(dry[s][:n], early(rirs[s])[0])[:n] for s in range(2)]
    mix = np.stack([full[0][m] + full[1][m] for m in range(2)], axis=1)
    scale = 0.5 / np.max(np.abs(mix))
    scipy.io.wavfile.write(os.path.join(work, name + ".wav"), FS, (mix * scale).astype(np.float32))
    return (np.stack([full[0][0], full[1][0]]) * scale, np.stack(first) * scale,
            np.stack([full[0][1], full[1][1]]) * scale)


def mixtures(build, work, rooms, dist=None):
    talkers = [speak(work, i) for i in range(4)]
    pairs = [(0, 1), (2, 3)]
    out = []
    for rt60 in rooms:
        for spacing in (0.021, 0.05):
            rirs = simulated_rirs(build, work, rt60, spacing, dist)
            for p, (a, b) in enumerate(pairs):
                name = f"sim_{rt60}_{spacing}_{p}" + (f"_d{dist}" if dist else "") + TAG
                out.append((f"sim {rt60}", spacing, name, make_mixture(work, name, [talkers[a], talkers[b]], rirs)))
    if os.path.isdir(OFFICE):
        i = 0
        for s1, s2 in office_pairs(work):
            for c in (1, 2, 3):
                spacing = round(0.03 * c, 2)
                a, b = pairs[i % 2]
                i += 1
                rirs = [office_rirs(work, s1, (0, c)), office_rirs(work, s2, (0, c))]
                name = f"office_{s1}_{s2}_{c}{TAG}"
                out.append(("office", spacing, name, make_mixture(work, name, [talkers[a], talkers[b]], rirs)))
    else:
        print(f"skipping the measured rooms: {OFFICE} is absent", file=sys.stderr)
    return out


def bss(ref, est):
    n = min(ref.shape[1], est.shape[1])
    sdr, sir, _, _ = mir_eval.separation.bss_eval_sources(ref[:, :n], est[:, :n])
    return sdr, sir


def separate(build, work, setting, name, spacing):
    out = os.path.join(work, f"out_{abs(hash(setting))}_{name}_")
    mix = os.path.join(work, name + ".wav")
    t0 = time.monotonic()
    if setting in ("cascade", "numpy-ilrma"):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "ref", "wpe_ilrma.py"), mix, out, str(spacing)] +
                       (["--no-wpe"] if setting == "numpy-ilrma" else []), check=True)
    else:
        subprocess.run([os.path.join(build, "batchsep", "batchsep"), "-q", "-in", mix, "-m1", "0", "-m2",
                        str(spacing), "-float", "-out", out] + setting.split(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    est = np.stack([scipy.io.wavfile.read(f"{out}1{k}.wav")[1].astype(np.float64) for k in (1, 2)])
    for k in (1, 2):
        for m in (1, 2):
            os.remove(f"{out}{m}{k}.wav")
    return est, wall


def baseline(work, item):
    name, (full, first, _) = item[2], item[3]
    mic1 = scipy.io.wavfile.read(os.path.join(work, name + ".wav"))[1][:, 0].astype(np.float64)
    est = np.stack([mic1, mic1])
    return [bss(ref, est) for ref in (full, first)]


def true_images_wpe(full, full2, delay):
    """Each source's full images at microphone 1 dereverberated by the cascade's WPE with its
    prediction starting `delay` hops of 8 ms back: from that image alone, or with the source's image
    at microphone 2 beside it where full2 is given."""
    out = []
    for k in range(full.shape[0]):
        X = wpe_ilrma.stft(np.stack([full[k]] + ([full2[k]] if full2 is not None else [])), 512, 128)
        d = wpe_ilrma.istft(wpe_ilrma.wpe(X, delay=delay), 512, 128, full.shape[1])
        out.append(d[0])
    return np.stack(out)


def job(build, work, setting, item, baselines):
    group, spacing, name, (full, first, full2) = item
    if setting == "true-images":
        est, wall = full, 0.0
    elif setting.startswith("true-images-wpe"):
        # true-images-wpe[1][=D]; by default six hops, 48 ms: the cascade's three (24 ms) take the
        # end of the early images too
        delay = int(setting.split("=")[1]) if "=" in setting else 6
        one = setting.split("=")[0] == "true-images-wpe1"
        est, wall = true_images_wpe(full, None if one else full2, delay), 0.0
    else:
        est, wall = separate(build, work, setting, name, spacing)
    n = full.shape[1]
    result = []
    for ref, base in zip((full, first), baselines):
        sdr, sir = bss(ref, est)
        result.append((float(np.mean(sdr - base[0])), float(np.mean(sir - base[1]))))
    return group, result, wall * 10.0 * FS / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--groups", default="", help="comma-separated groups to keep (e.g. 'sim 0.6,office')")
    ap.add_argument("--dist", type=float, help="the simulated sources' distance in metres (point sources, as "
                    "mixgen -dist1/-dist2; 0.3 to 0.5 for near talkers); without it plane waves 1 m away")
    ap.add_argument("--rt60", default="0.3,0.45,0.6,0.8",
                    help="comma-separated RT60s of the simulated rooms, 0 for free field (0.3,0.45,0.6,0.8)")
    ap.add_argument("--rate", type=int, default=16000,
                    help="the mixtures' sample rate in Hz (16000); the office responses are resampled to it")
    args, settings = ap.parse_known_args()
    set_rate(args.rate)
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="dereverb-rooms-")
    os.makedirs(work, exist_ok=True)
    items = mixtures(build, work, [float(r) for r in args.rt60.split(",")], args.dist)
    if args.groups:
        keep = args.groups.split(",")
        items = [i for i in items if i[0] in keep]
    groups = sorted({i[0] for i in items}, key=lambda g: (g == "office", g))
    # the long rooms pooled: the figure the methods are chosen by
    long_rooms = [g for g in groups if g.startswith("sim ") and float(g[4:]) >= 0.45]
    columns = groups + (["sim 0.45-0.8"] if long_rooms else [])
    # the mixture at microphone 1 as both estimates: the starting point of every improvement
    with concurrent.futures.ProcessPoolExecutor(args.jobs, initializer=set_rate, initargs=(FS,)) as pool:
        futures = {i[2]: pool.submit(baseline, work, i) for i in items}
        baselines = {name: f.result() for name, f in futures.items()}
    print("median improvement in dB at microphone 1, SIR / SDR, against the full images | the early images"
          " (direct + 50 ms); wall s per 10 s")
    header = f"{'setting':<52}" + "".join(f" {g:>23}" for g in columns) + f" {'wall':>6}"
    print(header)
    for setting in settings or DEFAULT_ROWS:
        with concurrent.futures.ProcessPoolExecutor(args.jobs, initializer=set_rate, initargs=(FS,)) as pool:
            futures = [pool.submit(job, build, work, setting, item, baselines[item[2]]) for item in items]
            results = [f.result() for f in futures]
        row = f"{setting:<52}"
        for g in columns:
            r = [x[1] for x in results if x[0] == g or (g == "sim 0.45-0.8" and x[0] in long_rooms)]
            full_sir = np.median([x[0][1] for x in r])
            full_sdr = np.median([x[0][0] for x in r])
            early_sir = np.median([x[1][1] for x in r])
            early_sdr = np.median([x[1][0] for x in r])
            row += f" {full_sir:5.1f}/{full_sdr:5.1f}|{early_sir:5.1f}/{early_sdr:5.1f}"
        row += f" {np.median([x[2] for x in results]):6.2f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
