#!/usr/bin/python3
"""The peer figures for bench_keypair: a brute-force matcher with the L2 norm and
k = 2 nearest neighbours (OpenCV's BFMatcher(NORM_L2).knnMatch, single-threaded),
on descriptor sets like bench_keypair's: 128 elements, L2 uniform in 0..120, every
other L1 column a copy of an L2 column moved by at most 3 per element.

    /usr/bin/python3 bench/bench_keypair_opencv.py [BUILD/bench_keypair]

With the path of bench_keypair it runs that first, so that both tables come from
the same run on the same machine; when BUILD/mex/keypair.mex is there too, it also
times the module through Octave (octave-cli) on exactly the sets OpenCV gets, in
every class, and prints each beside OpenCV's float32 figure. Needs Debian's
python3-opencv and python3-numpy (and octave for the Octave column).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

SIZES = ((2000, 7), (5000, 5))
CLASSES = (("double", np.float64), ("single", np.float32), ("int8", np.int8), ("uint8", np.uint8))


def sets(k, nd, dtype):
    rng = np.random.default_rng(42)
    l2 = rng.integers(0, 121, (k, nd))
    l1 = rng.integers(0, 121, (k, nd))
    src = rng.integers(0, k, k)
    noise = rng.integers(-3, 4, (k, nd))
    copies = np.maximum(l2[src] + noise, 0)
    l1[0::2] = copies[0::2]
    # One descriptor per row, as the matcher expects.
    return l1.astype(dtype), l2.astype(dtype)


def median_ms(repeats, fn):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def octave_ms(mex_dir, tmp):
    """keypair through Octave on the sets above: {(name, k): median ms}. A set of
    k rows of 128 in row-major order is, byte for byte, the 128 x k column-major
    matrix the module takes."""
    lines = ["addpath('%s');" % mex_dir]
    for k, repeats in SIZES:
        for name, dtype in CLASSES:
            l1, l2 = sets(k, 128, dtype)
            f1, f2 = (os.path.join(tmp, "%s_%d_%d.bin" % (name, k, i)) for i in (1, 2))
            l1.tofile(f1)
            l2.tofile(f2)
            lines.append(
                "f = fopen('%s'); L1 = fread(f, [128, %d], '%s=>%s'); fclose(f);"
                " f = fopen('%s'); L2 = fread(f, [128, %d], '%s=>%s'); fclose(f);"
                " [M, D] = keypair(L1, L2); t = zeros(1, %d);"
                " for r = 1:%d, tic; [M, D] = keypair(L1, L2); t(r) = toc; end;"
                " printf('octave %s %d %%.3f %%d\\n', 1000 * median(t), columns(M));"
                % (f1, k, name, name, f2, k, name, name, repeats, repeats, name, k))
    out = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", " ".join(lines)],
                         capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 5 and p[0] == "octave":
            result[(p[1], int(p[2]))] = (float(p[3]), int(p[4]))
    return result


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else None
    if bench:
        subprocess.run([bench], check=True)
        print()
    cv2.setNumThreads(1)
    matcher = cv2.BFMatcher(cv2.NORM_L2)
    print("%-34s %10s %12s" % ("OpenCV %s knnMatch k=2, 1 thread" % cv2.__version__, "median ms", "Mpairs/s"))
    f32 = {}
    for k, repeats in SIZES:
        for name, dtype in (("float32", np.float32), ("uint8", np.uint8)):
            l1, l2 = sets(k, 128, dtype)
            ms = median_ms(repeats, lambda: matcher.knnMatch(l1, l2, k=2))
            if name == "float32":
                f32[k] = ms
            label = "%s %dx%d ND=128" % (name, k, k)
            print("%-34s %10.2f %12.1f" % (label, ms, k * k / ms / 1e3))

    mex_dir = os.path.join(os.path.dirname(os.path.abspath(bench)), "mex") if bench else None
    if mex_dir and os.path.exists(os.path.join(mex_dir, "keypair.mex")):
        with tempfile.TemporaryDirectory() as tmp:
            oct_ms = octave_ms(mex_dir, tmp)
        print()
        print("%-34s %10s %9s %12s %10s" % ("keypair through Octave", "median ms", "matches", "OpenCV f32", "ratio"))
        for k, _ in SIZES:
            for name, _ in CLASSES:
                if (name, k) in oct_ms:
                    ms, count = oct_ms[(name, k)]
                    print("%-34s %10.2f %9d %12.2f %10.2f" % ("%s %dx%d ND=128" % (name, k, k), ms, count, f32[k],
                                                             ms / f32[k]))


if __name__ == "__main__":
    main()
