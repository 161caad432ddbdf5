#!/usr/bin/python3
"""verify_opencv.py DIR [REPEAT] [--time-only] - findHomography beside keyverify on the same matches.

For each pair of DIR/pairs.txt reads keysift's frames and matches
(DIR/keysift-PAIR.kp1, .kp2, .matches, 0-based) and keyverify's model and inliers
(DIR/keyverify-PAIR.H, .inliers, written by verify_side.m), runs
cv2.findHomography(src, dst, cv2.RANSAC, 3) on the same matches REPEAT times (a
black box, one thread, its defaults otherwise) and prints per pair and method:
  matches   the matches both methods get
  true      matches within 3 px of the known transformation (by its transfer error)
  correct   inliers within 3 px of the known transformation
  wrong     inliers beyond 3 px of it
  corners   mean and largest distance between the image corners mapped by the
            fitted and by the known transformation, px (the summary counts a
            largest error within 0.00005 px of the peer's as no larger)
  us        the median time of one call, microseconds (keyverify: through Octave,
            argument checks included; OpenCV: through its Python binding), over
            every call of every round that DIR/keyverify-times.txt and
            DIR/opencv-times.txt hold (a line per pair and round: the pair, then
            the seconds of each call)
With --time-only it only times findHomography, REPEAT calls per pair, and adds
the round's lines to DIR/opencv-times.txt.
"""
import os
import sys
import time

import cv2
import numpy as np

TOL = 3.0


def load(path, cols):
    return np.loadtxt(path, ndmin=2).reshape(-1, cols)


def project(H, xy):
    p = H @ np.vstack([xy.T, np.ones(len(xy))])
    return (p[:2] / p[2]).T


def png_shape(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return int.from_bytes(head[20:24], "big"), int.from_bytes(head[16:20], "big")


def judge(H, inl, Ht, src, dst, shape):
    err = np.linalg.norm(project(Ht, src) - dst, axis=1)
    good = err < TOL
    correct = int((inl & good).sum())
    wrong = int((inl & ~good).sum())
    h, w = shape
    c = np.array([[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]], dtype=np.float64)
    if H is None or not np.all(np.isfinite(H)):
        return int(good.sum()), correct, wrong, float("nan"), float("nan")
    e = np.linalg.norm(project(H, c) - project(Ht, c), axis=1)
    return int(good.sum()), correct, wrong, float(e.mean()), float(e.max())


def matches_of(d, b):
    kp1 = load(os.path.join(d, "keysift-%s.kp1" % b), 4)
    kp2 = load(os.path.join(d, "keysift-%s.kp2" % b), 4)
    m = load(os.path.join(d, "keysift-%s.matches" % b), 2).astype(int)
    return m, kp1[m[:, 0], :2].astype(np.float64), kp2[m[:, 1], :2].astype(np.float64)


def time_round(d, pairs, repeat):
    with open(os.path.join(d, "opencv-times.txt"), "a") as out:
        for a, b, label in pairs:
            m, src, dst = matches_of(d, b)
            times = []
            for _ in range(repeat):
                t = time.perf_counter()
                cv2.findHomography(src, dst, cv2.RANSAC, 3)
                times.append(time.perf_counter() - t)
            out.write(b + "".join(" %.9f" % t for t in times) + "\n")


def median_times(path):
    t = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            t.setdefault(w[0], []).extend(float(x) for x in w[1:])
    return {n: float(np.median(v)) for n, v in t.items()}


def main():
    d = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] != "--time-only" else 50
    cv2.setNumThreads(1)
    with open(os.path.join(d, "pairs.txt")) as f:
        pairs = [line.split(None, 2) for line in f if line.strip()]
    if "--time-only" in sys.argv:
        time_round(d, pairs, repeat)
        return
    if not os.path.exists(os.path.join(d, "opencv-times.txt")):
        time_round(d, pairs, repeat)
    kv_times = median_times(os.path.join(d, "keyverify-times.txt"))
    cv_times = median_times(os.path.join(d, "opencv-times.txt"))
    print("| pair | method | matches | true | correct inliers | wrong inliers | corner error mean / max px | us per call |")
    print("|---|---|---|---|---|---|---|---|")
    tot = {m: [0, 0, 0.0, 0] for m in ("keyverify", "opencv")}
    wins = dict(correct=0, wrong=0, corners=0, time=0)
    for a, b, label in pairs:
        Ht = np.loadtxt(os.path.join(d, b + ".txt"))
        m, src, dst = matches_of(d, b)
        shape = png_shape(os.path.join(d, a + ".png"))

        Hc, mask = cv2.findHomography(src, dst, cv2.RANSAC, 3)
        cv_inl = mask.ravel().astype(bool) if mask is not None else np.zeros(len(m), bool)
        cv_res = judge(Hc, cv_inl, Ht, src, dst, shape) + (1e6 * cv_times[b],)

        Hk = np.loadtxt(os.path.join(d, "keyverify-%s.H" % b))
        kv_inl = np.loadtxt(os.path.join(d, "keyverify-%s.inliers" % b), ndmin=1).astype(bool)
        kv_res = judge(Hk, kv_inl, Ht, src, dst, shape) + (1e6 * kv_times[b],)

        for name, r in (("keyverify", kv_res), ("opencv", cv_res)):
            true, correct, wrong, cmean, cmax, us = r
            print("| %s: %s | %s | %d | %d | %d | %d | %.4f / %.4f | %.0f |" % (
                a, label.strip(), name, len(m), true, correct, wrong, cmean, cmax, us))
            t = tot[name]
            t[0] += correct
            t[1] += wrong
            t[2] += us
            t[3] += 1
        wins["correct"] += kv_res[1] >= cv_res[1]
        wins["wrong"] += kv_res[2] <= cv_res[2]
        wins["corners"] += kv_res[4] <= cv_res[4] + 5e-5  # equal at the printed precision
        wins["time"] += kv_res[5] <= cv_res[5]
    for name, t in tot.items():
        print("| all %d pairs | %s | | | %d | %d | | %.0f (mean) |" % (len(pairs), name, t[0], t[1], t[2] / max(t[3], 1)))
    print()
    print("keyverify against OpenCV, pairs out of %d: as many correct inliers or more %d, no more wrong "
          "inliers %d, largest corner error no larger %d, no more time %d" % (
              len(pairs), wins["correct"], wins["wrong"], wins["corners"], wins["time"]))


if __name__ == "__main__":
    main()
