#!/usr/bin/env python3
"""synthetic.py BENCH_VERIFY [BEFORE] - keyverify beside OpenCV on problems with known models.

Writes the problems (homographies among random matches, unrelated matches, the
faults of a verifier) to a temporary file, runs BENCH_VERIFY (bench_verify.cpp,
keyverify's core) and BEFORE (the same program built from an earlier keyverify,
when given) on them, and cv2.findHomography with RANSAC and USAC_MAGSAC (Debian's
python3-opencv as a black box, one thread, threshold 3, confidence 0.999, the
same iteration cap) on the very same matches, and prints one table: per set of
problems the share found (status 'ok' and the image corners within 10 px of the
true model; for OpenCV a model within 10 px), the wrong answers ('ok' or a model
more than 10 px off at a corner; for sets without a model, any 'ok' or model)
and the median time of a call in ms. Never a test: timings depend on the load.
"""
import os, subprocess, sys, tempfile, time
import numpy as np
import cv2

W, Hh = 1000.0, 800.0
H0 = np.array([[0.8, 0.1, 40], [-0.05, 0.9, 25], [2e-4, -1e-4, 1]])
WALL = np.array([[0.62, 0.05, 120], [-0.2, 0.95, 40], [-4e-4, 1e-5, 1]])


def apply(H, x):
    p = np.c_[x, np.ones(len(x))] @ H.T
    return p[:, :2] / p[:, 2:]


def corners_off(T, H):
    c = np.array([[1, 1], [W, 1], [1, Hh], [W, Hh]])
    return np.max(np.hypot(*(apply(T, c) - apply(H, c)).T))


def homography_set(rng, n, share, H=H0, noise=1.0):
    x = np.c_[rng.uniform(1, W, n), rng.uniform(1, Hh, n)]
    u = apply(H, x)
    t = rng.uniform(0, 1, n) < share
    u[t] += noise * rng.standard_normal((t.sum(), 2))
    u[~t] = np.c_[rng.uniform(1, W, (~t).sum()), rng.uniform(1, Hh, (~t).sum())]
    # scores as distance ratios are: the true matches a little better on average
    score = np.where(t, rng.uniform(0.4, 0.9, n), rng.uniform(0.5, 1.0, n))
    return x, u, score, H


def unrelated(rng, n):
    x = np.c_[rng.uniform(1, W, n), rng.uniform(1, Hh, n)]
    u = np.c_[rng.uniform(1, W, n), rng.uniform(1, Hh, n)]
    return x, u, rng.uniform(0, 1, n), None


def rank_one(rng, n=400, to_one=40):
    x, u, s, _ = unrelated(rng, n)
    u[:to_one] = [500, 400]
    return x, u, s, None


def many_to_one(rng):
    x, u, s, _ = homography_set(rng, 260, 0, H0)
    t, v, _, _ = homography_set(rng, 60, 1, H0)
    x[:60], u[:60] = t, v
    u[60:160] = [300, 300]
    return x, u, s, H0


def copies(rng):
    t, v, _, _ = homography_set(rng, 5, 1, H0, 0)
    x0, u0, _, _ = unrelated(rng, 100)
    x = np.r_[np.tile(t, (20, 1)), x0]
    u = np.r_[np.tile(v, (20, 1)), u0]
    return x, u, np.zeros(len(x)), None


def wall(rng):
    x, u, s, _ = homography_set(rng, 919, 0, WALL)
    t, v, _, _ = homography_set(rng, 531, 1, WALL, 1.2)
    x[:531], u[:531] = t, v
    return x, u, s, WALL


def sets():
    """(name, problems, iteration cap, scored, OpenCV's RANSAC too)"""
    out = []
    # homographies among random matches: (matches, share of inliers, problems,
    # iteration cap, with scores, with OpenCV's RANSAC, seed)
    for n, share, count, cap, scored, ransac, seed in [
            (1000, 0.2, 50, 10000, False, True, 200), (1000, 0.1, 50, 10000, False, True, 100),
            (1000, 0.07, 50, 10000, False, True, 70), (1000, 0.05, 50, 10000, False, True, 50),
            (1000, 0.05, 50, 1000000, False, False, 5), (5000, 0.1, 20, 10000, False, True, 500),
            (5000, 0.07, 20, 10000, False, True, 350), (1000, 0.05, 50, 10000, True, False, 7)]:
        rng = np.random.default_rng(seed)
        name = f"{n} matches, {share:.0%} inliers" + (", cap 1e6" if cap > 10000 else "") + \
            (", 'Score'" if scored else "")
        out.append((name, [homography_set(rng, n, share) for _ in range(count)], cap, scored, ransac))
    rng = np.random.default_rng(8)
    out.append(("400 unrelated matches", [unrelated(rng, 400) for _ in range(50)], 10000, False, True))
    rng = np.random.default_rng(9)
    out.append(("rank 1: 40 of 400 to one point", [rank_one(rng) for _ in range(20)], 10000, False, True))
    rng = np.random.default_rng(10)
    out.append(("5 matches 20 times, 100 random", [copies(rng) for _ in range(20)], 10000, False, True))
    rng = np.random.default_rng(11)
    out.append(("60 true, 100 to one point, 100 random", [many_to_one(rng) for _ in range(20)], 10000, False, True))
    rng = np.random.default_rng(12)
    out.append(("slanted wall, 919 matches, 531 true", [wall(rng) for _ in range(20)], 10000, False, True))
    for n in (100, 1000, 10000):
        rng = np.random.default_rng(13 + n)
        out.append((f"{n} matches, 90% inliers", [homography_set(rng, n, 0.9, noise=0.5) for _ in range(20)],
                    10000, False, True))
    return out


def write(path, all_sets):
    with open(path, "wb") as f:
        for _, problems, cap, scored, _ in all_sets:
            for seed, (x, u, s, _) in enumerate(problems):
                np.array([len(x), 2, cap, seed, int(scored)], np.int32).tofile(f)
                np.array([3.0]).tofile(f)
                x.astype(np.float64).tofile(f)
                u.astype(np.float64).tofile(f)
                s.astype(np.float64).tofile(f)


def run_core(binary, problems_file, count):
    out = problems_file + ".out"
    subprocess.run([binary, problems_file, out, "3"], check=True)
    r = np.fromfile(out, np.float64).reshape(count, 13)
    return [(int(v[0]), v[4:13].reshape(3, 3), v[3]) for v in r]


def tally(answers, problems, ok_of):
    found = wrong = 0
    for (status, T, _), (_, _, _, H) in zip(answers, problems):
        if not ok_of(status, T):
            continue
        if H is not None and corners_off(T, H) < 10:
            found += 1
        else:
            wrong += 1
    ms = np.median([a[2] for a in answers])
    return found, wrong, ms


def opencv(method, problems, cap, scored):
    answers = []
    for x, u, s, _ in problems:
        a = time.perf_counter()
        T, _ = cv2.findHomography(x, u, method, 3, maxIters=cap, confidence=0.999)
        answers.append((0 if T is not None else 2, T if T is not None else np.zeros((3, 3)),
                        1000 * (time.perf_counter() - a)))
    return answers


def main():
    cv2.setNumThreads(1)
    binaries = sys.argv[1:]
    all_sets = sets()
    fd, path = tempfile.mkstemp(suffix=".bin")
    os.close(fd)
    try:
        write(path, all_sets)
        count = sum(len(p) for _, p, _, _, _ in all_sets)
        cores = [run_core(b, path, count) for b in binaries]
    finally:
        os.unlink(path)
        if os.path.exists(path + ".out"):
            os.unlink(path + ".out")
    names = ["keyverify"] + (["before"] if len(binaries) > 1 else [])
    print("| problems | " + " | ".join(f"{n} found / wrong / ms" for n in names + ["RANSAC", "USAC_MAGSAC"]) + " |")
    print("|---|" + "---|" * (len(names) + 2))
    at = 0
    for name, problems, cap, scored, with_ransac in all_sets:
        cells = []
        for c in cores:
            answers = c[at:at + len(problems)]
            f, w, ms = tally(answers, problems, lambda st, T: st == 0)
            cells.append(f"{f} / {w} / {ms:.2f}")
        for method, use in ((cv2.RANSAC, with_ransac), (cv2.USAC_MAGSAC, True)):
            if not use:
                cells.append("-")
                continue
            f, w, ms = tally(opencv(method, problems, cap, scored), problems, lambda st, T: st == 0)
            cells.append(f"{f} / {w} / {ms:.2f}")
        at += len(problems)
        print(f"| {name} ({len(problems)}) | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
