#!/usr/bin/python3
"""Speed of every module beside a peer, in one run on one machine, single-threaded.

    /usr/bin/python3 bench/compare.py [BUILD_DIR] [--quick] [--only=PART,...]

BUILD_DIR is a build with optimisation (scripts/run.sh bench makes build-bench with
-DKEYSIFT_NATIVE=ON). Prints one table per part, every figure a median of repeated
runs, and every pair of figures taken in this run:

- gaussblur on 1024 x 1024 and 2048 x 2048 doubles at S = 1.6 and 4.0: the core
  (harness), the module through Octave, OpenCV's GaussianBlur on the same float64
  image (kernel 2*ceil(4S)+1, replicated borders) and the arithmetic limit;
- keypair on 2000 x 2000 and 5000 x 5000 descriptors of 128 elements, single and
  uint8, through the harness and through Octave, against OpenCV's
  BFMatcher(NORM_L2).knnMatch(k=2) on the same data;
- peakfind, keyfit, keyangle, keysig on the octaves of a real 1024 x 1024 image
  through the harness and through Octave, with counts and ms per 1000 keypoints;
- keyextract of a 512 x 512 and a 1024 x 1024 image against OpenCV's SIFT
  detectAndCompute.

Ratios are ours over the peer's. Octave runs twice where its own memory handling
weighs: as a user starts it, and with GLIBC_TUNABLES=glibc.malloc.hugetlb=1, which
lets glibc back large arrays with transparent huge pages (numpy already asks for them
on its large arrays, so OpenCV's figures have that advantage in both columns).
Needs Debian's octave, python3-opencv, python3-numpy.
"""
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLASS_IDS = {np.dtype(np.float64): 6, np.dtype(np.float32): 7, np.dtype(np.int8): 8, np.dtype(np.uint8): 9}


def median_ms(repeats, fn):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def save_call(path, name, nout, args):
    """One module call in the format of bench/save_call.m (arrays column-major)."""
    with open(path, "wb") as f:
        f.write(b"KSCALL01")
        f.write(np.int32(len(name)).tobytes() + name.encode())
        f.write(np.array([nout, len(args)], np.int32).tobytes())
        for a in args:
            a = np.asarray(a)
            if a.ndim < 2:
                a = a.reshape(1, -1) if a.ndim == 1 else a.reshape(1, 1)
            f.write(np.array([CLASS_IDS[a.dtype], a.ndim], np.int32).tobytes())
            f.write(np.array(a.shape, np.int64).tobytes())
            f.write(np.asfortranarray(a).tobytes(order="F"))


HUGE_PAGES = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}


def octave(expr, env=None):
    cmd = ["octave-cli", "--no-gui", "--norc", "--quiet", "--eval",
           "addpath('%s'); addpath('%s'); addpath('%s'); %s" % (
               os.path.join(BUILD, "mex"), os.path.join(ROOT, "bench"), os.path.join(ROOT, "toolbox"), expr)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         env=dict(os.environ, **(env or {}))).stdout
    return out.splitlines()


def replay(files, repeats):
    out = subprocess.run([os.path.join(BUILD, "bench_replay"), "-r", str(repeats)] + files,
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[2]: float(line.split()[3]) for line in out.splitlines() if line.startswith("replay")}


def time_in_octave(files, repeats, env=None):
    lines = octave("time_calls(%d, %s);" % (repeats, ", ".join("'%s'" % f for f in files)), env)
    return {l.split()[2]: float(l.split()[3]) for l in lines if l.startswith("octave")}


def row(cells, widths):
    print("  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(cells, widths))))


def gaussblur_part(tmp, quick):
    print("\n## gaussblur (ms; ratio = ours / OpenCV)")
    out = subprocess.run([os.path.join(BUILD, "bench_gaussblur")], check=True, capture_output=True,
                         text=True).stdout
    core, limit = {}, {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 6 and p[0][0].isdigit():
            key = (int(p[0].split("x")[0]), float(p[1].split("=")[1]))
            core[key], limit[key] = float(p[2]), float(p[4])
        if line.startswith("peak"):
            print(line)
    cv2.setNumThreads(1)
    w = (16, 9, 9, 9, 9, 9, 11, 13, 9)
    row(("case", "core", "Octave", "Oct+THP", "OpenCV", "limit", "core/peer", "Oct+THP/peer", "x limit"), w)
    for n in (1024, 2048):
        rng = np.random.default_rng(n)
        img = rng.random((n, n))
        files = []
        for s in (1.6, 4.0):
            f = os.path.join(tmp, "gaussblur_%d_%g.call" % (n, s))
            save_call(f, "gaussblur", 1, [img, np.float64(s)])
            files.append(f)
        oct_ms = time_in_octave(files, 5 if quick else 9)
        oct_thp = time_in_octave(files, 5 if quick else 9, HUGE_PAGES)
        for s, f in zip((1.6, 4.0), files):
            k = 2 * math.ceil(4 * s) + 1
            peer = median_ms(5 if quick else 9, lambda: cv2.GaussianBlur(img, (k, k), s, borderType=cv2.BORDER_REPLICATE))
            c = core[(n, s)]
            row(("%dx%d S=%.1f" % (n, n, s), "%.2f" % c, "%.2f" % oct_ms[f], "%.2f" % oct_thp[f], "%.2f" % peer,
                 "%.2f" % limit[(n, s)], "%.2f" % (c / peer), "%.2f" % (oct_thp[f] / peer),
                 "%.2f" % (c / limit[(n, s)])), w)


def descriptor_sets(k, nd=128):
    """L2 uniform in 0..120; every other L1 column a copy of an L2 column moved by at
    most 3 per element. Returned as ND x K (one descriptor per column)."""
    rng = np.random.default_rng(42)
    l2 = rng.integers(0, 121, (k, nd))
    l1 = rng.integers(0, 121, (k, nd))
    src = rng.integers(0, k, k)
    copies = np.maximum(l2[src] + rng.integers(-3, 4, (k, nd)), 0)
    l1[0::2] = copies[0::2]
    return l1, l2


def keypair_part(tmp, quick):
    print("\n## keypair, 128-element descriptors (ms; ratio = ours / OpenCV float32 BFMatcher knnMatch k=2)")
    cv2.setNumThreads(1)
    matcher = cv2.BFMatcher(cv2.NORM_L2)
    w = (22, 10, 9, 13, 13, 13, 13)
    row(("case", "harness", "Octave", "OpenCV f32", "OpenCV same", "harness/f32", "Octave/f32"), w)
    for k in ((2000,) if quick else (2000, 5000)):
        l1, l2 = descriptor_sets(k)
        f32 = median_ms(3 if quick else 5, lambda: matcher.knnMatch(l1.astype(np.float32), l2.astype(np.float32), k=2))
        for dtype, name in ((np.float32, "single"), (np.uint8, "uint8")):
            f = os.path.join(tmp, "keypair_%d_%s.call" % (k, name))
            save_call(f, "keypair", 2, [l1.T.astype(dtype), l2.T.astype(dtype)])
            harness = replay([f], 3 if quick else 5)[f]
            oct_ms = time_in_octave([f], 3 if quick else 5)[f]
            try:
                same = "%.1f" % median_ms(3 if quick else 5, lambda: matcher.knnMatch(l1.astype(dtype), l2.astype(dtype), k=2))
            except cv2.error:
                same = "n/a"
            row(("%dx%d %s" % (k, k, name), "%.1f" % harness, "%.1f" % oct_ms, "%.1f" % f32, same,
                 "%.2f" % (harness / f32), "%.2f" % (oct_ms / f32)), w)


def test_image(n):
    img = cv2.imread(os.path.join(ROOT, "data", "coffee.png"))
    img = cv2.resize(img, (n, n), interpolation=cv2.INTER_AREA)
    return img


def stages_part(tmp, quick):
    print("\n## stages on the octaves of a 1024 x 1024 photograph (ms)")
    path = os.path.join(tmp, "coffee1024.png")
    cv2.imwrite(path, test_image(1024))
    calls = os.path.join(tmp, "stages")
    os.makedirs(calls, exist_ok=True)
    lines = octave("stages('%s', '%s', %d);" % (path, calls, 3 if quick else 5))
    stages = [l.split() for l in lines if l.startswith("stage") and l.split()[1] != "gaussblur"]
    harness = replay([s[6] for s in stages], 3 if quick else 5)
    w = (16, 9, 9, 9, 9, 14, 14)
    row(("call", "in", "out", "harness", "Octave", "harness/1000", "Octave/1000"), w)
    for _, name, tag, n_in, n_out, oct_ms, f in stages:
        per = int(n_out)
        n_in = "-" if name == "peakfind" else n_in
        h = harness[f]
        row((tag, n_in, n_out, "%.2f" % h, "%.2f" % float(oct_ms),
             "%.2f" % (1000 * h / per) if per else "-", "%.2f" % (1000 * float(oct_ms) / per) if per else "-"), w)


def keyextract_part(tmp, quick):
    print("\n## whole extraction (ms; ratio = keyextract in Octave / OpenCV SIFT detectAndCompute)")
    cv2.setNumThreads(1)
    sift = cv2.SIFT_create()
    w = (10, 12, 12, 8, 12, 10, 8, 12)
    row(("image", "keyextract", "with THP", "frames", "OpenCV SIFT", "keypoints", "ratio", "THP ratio"), w)
    for n in (512, 1024):
        img = test_image(n)
        path = os.path.join(tmp, "coffee%d.png" % n)
        cv2.imwrite(path, img)
        grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        peer = median_ms(3 if quick else 5, lambda: sift.detectAndCompute(grey, None))
        count = len(sift.detectAndCompute(grey, None)[0])
        expr = ("I = imread('%s'); keyextract(I); t = []; for r = 1:%d, tic; f = keyextract(I); "
                "t(end+1) = toc; end; printf('keyextract %%.3f %%d\\n', 1000 * median(t), columns(f));"
                % (path, 3 if quick else 5))
        ours, frames = [l.split()[1:] for l in octave(expr) if l.startswith("keyextract")][0]
        thp = [l.split()[1] for l in octave(expr, HUGE_PAGES) if l.startswith("keyextract")][0]
        row(("%dx%d" % (n, n), "%.1f" % float(ours), "%.1f" % float(thp), frames, "%.1f" % peer, count,
             "%.2f" % (float(ours) / peer), "%.2f" % (float(thp) / peer)), w)


def main():
    global BUILD
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    only = [a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--only=")]
    parts = {"gaussblur": gaussblur_part, "keypair": keypair_part, "stages": stages_part,
             "keyextract": keyextract_part}
    BUILD = os.path.abspath(args[0] if args else os.path.join(ROOT, "build-bench"))
    print("keysift speed, one thread, OpenCV %s; build %s" % (cv2.__version__, BUILD))
    with tempfile.TemporaryDirectory() as tmp:
        for name, part in parts.items():
            if not only or name in only[0]:
                part(tmp, quick)


if __name__ == "__main__":
    main()
