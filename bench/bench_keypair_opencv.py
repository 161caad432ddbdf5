#!/usr/bin/python3
"""The peer figures for bench_keypair: a brute-force matcher with the L2 norm and
k = 2 nearest neighbours (OpenCV's BFMatcher(NORM_L2).knnMatch, single-threaded),
on descriptor sets like bench_keypair's: 128 elements, L2 uniform in 0..120, every
other L1 column a copy of an L2 column moved by at most 3 per element.

    /usr/bin/python3 bench/bench_keypair_opencv.py [BUILD/bench_keypair]

With the path of bench_keypair it runs that first, so that both tables come from
the same run on the same machine. Needs Debian's python3-opencv and python3-numpy.
"""
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np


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


def main():
    if len(sys.argv) > 1:
        subprocess.run([sys.argv[1]], check=True)
        print()
    cv2.setNumThreads(1)
    matcher = cv2.BFMatcher(cv2.NORM_L2)
    print("%-34s %10s %12s" % ("OpenCV %s knnMatch k=2, 1 thread" % cv2.__version__, "median ms", "Mpairs/s"))
    for k, repeats in ((2000, 7), (5000, 5)):
        for name, dtype in (("float32", np.float32), ("uint8", np.uint8)):
            l1, l2 = sets(k, 128, dtype)
            ms = median_ms(repeats, lambda: matcher.knnMatch(l1, l2, k=2))
            label = "%s %dx%d ND=128" % (name, k, k)
            print("%-34s %10.2f %12.1f" % (label, ms, k * k / ms / 1e3))


if __name__ == "__main__":
    main()
