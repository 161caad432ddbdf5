#!/usr/bin/python3
"""opencv_side.py DIR [REPEAT] - OpenCV's SIFT on the pairs that make_pairs.py wrote.

Used as a black box through its Python API, single-threaded, with its default
parameters. For each pair of DIR/pairs.txt writes DIR/opencv-PAIR.kp1, .kp2 (one
keypoint a line: x y size angle, 0-based pixel coordinates) and .matches (0-based
index pairs that pass the ratio test; .matches-R at each ratio R of RATIOS, for
the curve of evaluate.py), and DIR/opencv-times.txt: the median time of one
extraction (detection and description) of each image over REPEAT runs.
"""
import os
import sys
import time

import cv2
import numpy as np

RATIO = 0.8
RATIOS = [0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9]


def extract(sift, img, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        kp, d = sift.detectAndCompute(img, None)
        times.append(time.perf_counter() - t)
    return kp, d, float(np.median(times))


def main():
    d = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cv2.setNumThreads(1)
    sift = cv2.SIFT_create()
    matcher = cv2.BFMatcher(cv2.NORM_L2)
    cache = {}
    with open(os.path.join(d, "pairs.txt")) as f:
        pairs = [line.split()[:2] for line in f if line.strip()]
    with open(os.path.join(d, "opencv-times.txt"), "w") as times:
        for a, b in pairs:
            for n in (a, b):
                if n not in cache:
                    img = cv2.imread(os.path.join(d, n + ".png"), cv2.IMREAD_GRAYSCALE)
                    cache[n] = extract(sift, img, repeat)
                    times.write("%s %.6f\n" % (n, cache[n][2]))
            kp1, d1, _ = cache[a]
            kp2, d2, _ = cache[b]
            for ext, kp in (("kp1", kp1), ("kp2", kp2)):
                rows = np.array([[k.pt[0], k.pt[1], k.size, k.angle] for k in kp]).reshape(-1, 4)
                np.savetxt(os.path.join(d, "opencv-%s.%s" % (b, ext)), rows, fmt="%.6f")
            knn = []
            if d1 is not None and d2 is not None and len(d2) >= 2:
                knn = [m for m in matcher.knnMatch(d1, d2, k=2) if len(m) == 2]
            for ratio, suffix in [(RATIO, "")] + [(r, "-%.2f" % r) for r in RATIOS]:
                good = [(m[0].queryIdx, m[0].trainIdx) for m in knn if m[0].distance <= ratio * m[1].distance]
                np.savetxt(os.path.join(d, "opencv-%s.matches%s" % (b, suffix)),
                           np.array(good, dtype=np.int64).reshape(-1, 2), fmt="%d")


if __name__ == "__main__":
    main()
