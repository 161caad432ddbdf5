#!/usr/bin/python3
"""evaluate.py DIR METHOD... - the quality and speed table of the benchmark.

For each pair of DIR/pairs.txt and each METHOD (the prefix of the files that
opencv_side.py and keysift_side.m wrote) reports:
  keypoints    of the first and the second image (distinct positions and scales;
               a keypoint with several orientations counts once)
  matches      pairs that pass the ratio test (distance ratio 0.8 for every method)
  correct      matches whose first point, mapped by the known homography, lies
               within 3 px of the second point
  precision    correct / matches
  repeat.      repeatability of the detector: of the keypoints that lie in the part
               of the scene both images show, the share that has a keypoint in the
               other image within 3 px of its mapped position and within a factor
               1.5 of its mapped scale (units cancel, so every method keeps its own
               scale convention); min(repeated in 1, repeated in 2) over
               min(visible in 1, visible in 2)
  ms           the median time of one extraction of the pair's two images, averaged
Then two summaries, per scene and per change: correct matches and precision of
each method, and its correct matches over those of the first METHOD; and, where
the sides wrote them (METHOD-PAIR.matches-R), the curve over the distance ratios
R: correct matches and precision of every method summed over the pairs, and the
precision of the band, the matches that R adds to the ratio before it.
"""
import os
import sys

import numpy as np

TOL = 3.0
SCALE_TOL = 1.5


def load(path, cols):
    a = np.loadtxt(path, ndmin=2)
    return a.reshape(-1, cols)


def project(H, xy):
    p = H @ np.vstack([xy.T, np.ones(len(xy))])
    return (p[:2] / p[2]).T


def local_scale(H, xy):
    # sqrt of |det| of the homography's Jacobian at each point
    eps = 1e-3
    c = project(H, xy)
    dx = (project(H, xy + [eps, 0]) - c) / eps
    dy = (project(H, xy + [0, eps]) - c) / eps
    return np.sqrt(np.abs(dx[:, 0] * dy[:, 1] - dx[:, 1] * dy[:, 0]))


def inside(xy, shape):
    h, w = shape
    return (xy[:, 0] >= 0) & (xy[:, 0] <= w - 1) & (xy[:, 1] >= 0) & (xy[:, 1] <= h - 1)


def repeated(src, dst, H):
    """For each keypoint of src (x, y, scale), whether dst has one near its image by H."""
    p = project(H, src[:, :2])
    s = src[:, 2] * local_scale(H, src[:, :2])
    hit = np.zeros(len(src), dtype=bool)
    for k in range(0, len(src), 512):
        d2 = ((p[k:k + 512, None, :] - dst[None, :, :2]) ** 2).sum(axis=2)
        r = dst[None, :, 2] / s[k:k + 512, None]
        ok = (d2 <= TOL ** 2) & (r <= SCALE_TOL) & (r >= 1 / SCALE_TOL)
        hit[k:k + 512] = ok.any(axis=1)
    return hit


def png_shape(path):
    with open(path, "rb") as f:
        head = f.read(24)
    w = int.from_bytes(head[16:20], "big")
    h = int.from_bytes(head[20:24], "big")
    return h, w


def count_correct(H, kp1, kp2, m):
    if not len(m):
        return 0
    err = np.linalg.norm(project(H, kp1[m[:, 0], :2]) - kp2[m[:, 1], :2], axis=1)
    return int((err <= TOL).sum())


def evaluate(d, method, a, b):
    H = np.loadtxt(os.path.join(d, b + ".txt"))
    kp1 = load(os.path.join(d, "%s-%s.kp1" % (method, b)), 4)
    kp2 = load(os.path.join(d, "%s-%s.kp2" % (method, b)), 4)
    m = load(os.path.join(d, "%s-%s.matches" % (method, b)), 2).astype(int)
    shape1 = png_shape(os.path.join(d, a + ".png"))
    shape2 = png_shape(os.path.join(d, b + ".png"))
    correct = count_correct(H, kp1, kp2, m)
    u1 = np.unique(np.round(kp1[:, :3], 4), axis=0)
    u2 = np.unique(np.round(kp2[:, :3], 4), axis=0)
    # visible in both: mapped into the other image's frame, and (for rotations) not
    # in the black corners, which no point of the first image maps to
    v1 = u1[inside(project(H, u1[:, :2]), shape2)]
    v2 = u2[inside(project(np.linalg.inv(H), u2[:, :2]), shape1)]
    r1 = repeated(v1, v2, H).sum()
    r2 = repeated(v2, v1, np.linalg.inv(H)).sum()
    rep = min(r1, r2) / max(min(len(v1), len(v2)), 1)
    return dict(k1=len(u1), k2=len(u2), matches=len(m), correct=correct,
                precision=correct / max(len(m), 1), rep=rep)


def main():
    d = sys.argv[1]
    methods = sys.argv[2:]
    with open(os.path.join(d, "pairs.txt")) as f:
        pairs = [line.split(None, 2) for line in f if line.strip()]
    times = {}
    for method in methods:
        t = {}
        with open(os.path.join(d, method + "-times.txt")) as f:
            for line in f:
                n, s = line.split()
                t[n] = float(s)
        times[method] = t
    print("| pair | method | keypoints 1 / 2 | matches | correct | precision | repeatability | ms per extraction |")
    print("|---|---|---|---|---|---|---|---|")
    totals = {m: dict(correct=0, matches=0, ms=0.0, wins=0) for m in methods}
    results = {}
    for a, b, label in pairs:
        rows = {}
        for method in methods:
            r = evaluate(d, method, a, b)
            results[(method, b)] = r
            ms = 1000 * (times[method][a] + times[method][b]) / 2
            rows[method] = (r, ms)
            totals[method]["correct"] += r["correct"]
            totals[method]["matches"] += r["matches"]
            totals[method]["ms"] += ms
            print("| %s: %s | %s | %d / %d | %d | %d | %.1f %% | %.1f %% | %.1f |" % (
                a, label.strip(), method, r["k1"], r["k2"], r["matches"], r["correct"],
                100 * r["precision"], 100 * r["rep"], ms))
    n = len(pairs)
    for method in methods:
        t = totals[method]
        print("| all %d pairs | %s | | %d | %d | %.1f %% | | %.1f (mean) |" % (
            n, method, t["matches"], t["correct"], 100 * t["correct"] / max(t["matches"], 1),
            t["ms"] / max(n, 1)))
    summary(pairs, methods, results)
    curve(d, pairs, methods)


def summary(pairs, methods, results):
    """Correct matches and precision summed per scene and per change, each method
    beside the first (the reference: its correct matches are the 1.0x)."""
    ref = methods[0]
    groups = [("scene", lambda a, label: a), ("change", lambda a, label: label.strip())]
    for title, key in groups:
        order = []
        sums = {}
        for a, b, label in pairs:
            k = key(a, label)
            if k not in sums:
                order.append(k)
                sums[k] = {m: [0, 0] for m in methods}
            for m in methods:
                r = results[(m, b)]
                sums[k][m][0] += r["correct"]
                sums[k][m][1] += r["matches"]
        order.append("all")
        sums["all"] = {m: [sum(sums[k][m][0] for k in order[:-1]),
                           sum(sums[k][m][1] for k in order[:-1])] for m in methods}
        print()
        print("| %s | " % title + " | ".join("%s correct, precision" % m for m in methods)
              + "".join(" | %s / %s" % (m, ref) for m in methods[1:]) + " |")
        print("|---" * (1 + 2 * len(methods) - 1) + "|")
        for k in order:
            row = sums[k]
            cells = ["%d, %.1f %%" % (row[m][0], 100 * row[m][0] / max(row[m][1], 1)) for m in methods]
            cells += ["%.2fx" % (row[m][0] / max(row[ref][0], 1)) for m in methods[1:]]
            print("| %s | %s |" % (k, " | ".join(cells)))


def curve(d, pairs, methods):
    """Correct matches and precision over all pairs at each distance ratio."""
    ratios = sorted({f.rsplit("-", 1)[1] for f in os.listdir(d) if ".matches-" in f})
    have = [m for m in methods
            if all(os.path.exists(os.path.join(d, "%s-%s.matches-%s" % (m, b, r)))
                   for _, b, _ in pairs for r in ratios)]
    if not ratios or not have:
        return
    # the band of a ratio: the matches it adds to the ratio before, and the share
    # of them that is correct (where it falls below one half, an added match is
    # more often wrong than right)
    print()
    print("| ratio | " + " | ".join("%s correct, precision, band" % m for m in have) + " |")
    print("|---" * (1 + len(have)) + "|")
    frames = {}
    last = {}
    for r in ratios:
        cells = []
        for m in have:
            correct = matches = 0
            for _, b, _ in pairs:
                if (m, b) not in frames:
                    frames[(m, b)] = (np.loadtxt(os.path.join(d, b + ".txt")),
                                      load(os.path.join(d, "%s-%s.kp1" % (m, b)), 4),
                                      load(os.path.join(d, "%s-%s.kp2" % (m, b)), 4))
                H, kp1, kp2 = frames[(m, b)]
                mm = load(os.path.join(d, "%s-%s.matches-%s" % (m, b, r)), 2).astype(int)
                correct += count_correct(H, kp1, kp2, mm)
                matches += len(mm)
            band = ""
            if m in last and matches > last[m][1]:
                band = ", %.0f %%" % (100 * (correct - last[m][0]) / (matches - last[m][1]))
            last[m] = (correct, matches)
            cells.append("%d, %.1f %%%s" % (correct, 100 * correct / max(matches, 1), band))
        print("| %s | %s |" % (r, " | ".join(cells)))


if __name__ == "__main__":
    main()
