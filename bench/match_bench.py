#!/usr/bin/python3
"""Matching two views of a 12 MP image: keymatch's methods beside keypair and OpenCV.

    /usr/bin/python3 bench/match_bench.py [BUILD_DIR] [--quick] [--keep=DIR]

The image is the 4000 x 3000 one bench/compare.py tiles from the sample photographs;
the second view is it turned by 15 degrees and scaled by 0.85 about its centre.
keyextract (defaults, 'DescriptorClass' 'uint8', all threads) gives the descriptors
of both; then, in one run on this machine, medians of repeated runs (keypair and
BFMatcher once, they take seconds):

- keypair(D1, D2, 1 / 0.8^2), the single-threaded module;
- keymatch 'exhaustive' at 'Threads' 1 and at all threads (the same matches as
  keypair, checked);
- keymatch 'approximate' at several 'Checks': time, recall (the share of the
  exhaustive matches found) and the share of its matches that are not exhaustive
  ones;
- OpenCV's BFMatcher(NORM_L2).knnMatch(k=2) and FlannBasedMatcher (4 trees, 32
  checks) on the same descriptors (float32, as they take them), with the same ratio
  test d1 <= 0.8 d2, at OpenCV's default threads.

Ratios are over FLANN's time (and over keypair's for one thread). --quick takes a
1500 x 2000 crop. --keep=DIR keeps the descriptors there (d1.u8, d2.u8, 128 x K
column-major uint8, K in sizes.txt) for bench/match_libraries.cpp. Needs Debian's
octave, python3-opencv, python3-numpy.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import tiled_image  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATIO = 0.8
CHECKS = (4, 8, 16, 32, 64, 128)

OCTAVE_SIDE = r"""
I1 = imread('%(v1)s'); I2 = imread('%(v2)s');
[f1, D1] = keyextract(I1, 'DescriptorClass', 'uint8');
[f2, D2] = keyextract(I2, 'DescriptorClass', 'uint8');
fid = fopen('%(dir)s/d1.u8', 'w'); fwrite(fid, D1, 'uint8'); fclose(fid);
fid = fopen('%(dir)s/d2.u8', 'w'); fwrite(fid, D2, 'uint8'); fclose(fid);
fid = fopen('%(dir)s/sizes.txt', 'w'); fprintf(fid, '%%d %%d\n', columns(D1), columns(D2)); fclose(fid);
printf('sets %%d %%d\n', columns(D1), columns(D2));
function [t, c] = timed(f, n)
  t = zeros(1, n); c = t;
  for r = 1:n, c0 = cputime; tic; f(); t(r) = toc; c(r) = cputime - c0; end
  t = median(t); c = median(c);
end
c0 = cputime; tic; [M0, d0] = keypair(D1, D2, 1 / %(ratio)g ^ 2); printf('keypair %%.4f %%d %%.4f\n', toc, columns(M0), cputime - c0);
fid = fopen('%(dir)s/m0.f64', 'w'); fwrite(fid, M0 - 1, 'double'); fclose(fid);
key0 = M0(1, :) * (columns(D2) + 1) + M0(2, :);
for t = [1 0]
  if t == 0, opts = {}; else, opts = {'Threads', t}; end
  [M, d] = keymatch(D1, D2, 'Ratio', %(ratio)g, opts{:});
  same = isequal(M, M0) && isequal(d, sqrt(d0));
  [s, c] = timed(@() keymatch(D1, D2, 'Ratio', %(ratio)g, opts{:}), %(reps)d);
  printf('exhaustive %%d %%.4f %%d %%d %%.4f\n', t, s, columns(M), same, c);
end
for c = [%(checks)s]
  M = keymatch(D1, D2, 'Ratio', %(ratio)g, 'Method', 'approximate', 'Checks', c);
  key = M(1, :) * (columns(D2) + 1) + M(2, :);
  [s, cpu] = timed(@() keymatch(D1, D2, 'Ratio', %(ratio)g, 'Method', 'approximate', 'Checks', c), %(reps)d);
  found = sum(ismember(key, key0));
  printf('approximate %%d %%.4f %%d %%d %%.4f\n', c, s, columns(M), found, cpu);
end
"""


def median_s(repeats, fn):
    """The median wall and CPU seconds of REPEATS calls, and the last result."""
    times, cpus = [], []
    out = None
    for _ in range(repeats):
        start, cpu = time.perf_counter(), time.process_time()
        out = fn()
        times.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(times), statistics.median(cpus), out


def ratio_matches(knn):
    return {(m.queryIdx, m.trainIdx) for pair in knn if len(pair) == 2
            for m, n in [pair] if m.distance <= RATIO * n.distance}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    keep = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--keep=")]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    tmp_obj = None
    if keep:
        work = os.path.abspath(keep[0])
        os.makedirs(work, exist_ok=True)
    else:
        tmp_obj = tempfile.TemporaryDirectory()
        work = tmp_obj.name
    rows, cols = (1500, 2000) if quick else (3000, 4000)
    img = tiled_image(rows, cols)
    turn = cv2.getRotationMatrix2D((cols / 2, rows / 2), 15, 0.85)
    view2 = cv2.warpAffine(img, turn, (cols, rows), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
    v1, v2 = os.path.join(work, "view1.png"), os.path.join(work, "view2.png")
    cv2.imwrite(v1, img)
    cv2.imwrite(v2, view2)
    reps = 3
    expr = OCTAVE_SIDE % {"v1": v1, "v2": v2, "dir": work, "ratio": RATIO, "reps": reps,
                          "checks": " ".join(str(c) for c in CHECKS)}
    script = os.path.join(work, "side.m")
    with open(script, "w") as f:
        f.write("1;\naddpath('%s'); addpath('%s');\n" % (os.path.join(ROOT, "toolbox"), os.path.join(build, "mex")))
        f.write(expr)
    out = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", script], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    lines = [l.split() for l in out]
    K1, K2 = [int(v) for v in next(l for l in lines if l[0] == "sets")[1:]]
    keypair_s, exact_count, keypair_cpu = [float(v) for v in next(l for l in lines if l[0] == "keypair")[1:]]
    exact_count = int(exact_count)

    d1 = np.fromfile(os.path.join(work, "d1.u8"), np.uint8).reshape(K1, 128).astype(np.float32)
    d2 = np.fromfile(os.path.join(work, "d2.u8"), np.uint8).reshape(K2, 128).astype(np.float32)
    bf = cv2.BFMatcher(cv2.NORM_L2)
    bf_s, bf_cpu, bf_knn = median_s(1, lambda: bf.knnMatch(d1, d2, k=2))
    flann = cv2.FlannBasedMatcher({"algorithm": 1, "trees": 4}, {"checks": 32})
    flann_s, flann_cpu, flann_knn = median_s(reps, lambda: flann.knnMatch(d1, d2, k=2))
    bf_m, flann_m = ratio_matches(bf_knn), ratio_matches(flann_knn)

    print("Two views of a %d x %d image: %d and %d uint8 descriptors, ratio %.2f; %d exhaustive matches."
          % (cols, rows, K1, K2, RATIO, exact_count))
    print("OpenCV at its default threads (%d); times are medians of %d runs (keypair, BFMatcher: 1).\n"
          % (cv2.getNumThreads(), reps))
    print("CPU: the process's CPU seconds over the same calls (all its threads), a figure that a busy")
    print("machine disturbs less than the wall time.\n")
    print("| matcher | time (s) | CPU (s) | matches | recall of exact | not exact | x FLANN | x FLANN CPU | x keypair |")
    print("|---|---|---|---|---|---|---|---|---|")

    def row(name, s, cpu, count, found):
        recall = "%.4f" % (found / exact_count) if exact_count else "-"
        wrong = "%.2f %%" % (100.0 * (count - found) / count) if count else "-"
        print("| %s | %.3f | %.3f | %d | %s | %s | %.3f | %.3f | %.3f |" % (
            name, s, cpu, count, recall, wrong, s / flann_s, cpu / flann_cpu, s / keypair_s))

    row("keypair (one thread)", keypair_s, keypair_cpu, exact_count, exact_count)
    for l in lines:
        if l[0] == "exhaustive":
            t, s, count, same, cpu = int(l[1]), float(l[2]), int(l[3]), l[4] == "1", float(l[5])
            row("keymatch exhaustive, %s%s" % ("1 thread" if t == 1 else "all threads",
                                               "" if same else " (DIFFERS from keypair)"), s, cpu, count,
                count if same else 0)
    for l in lines:
        if l[0] == "approximate":
            row("keymatch approximate, Checks %s" % l[1], float(l[2]), float(l[5]), int(l[3]), int(l[4]))
    m0 = np.fromfile(os.path.join(work, "m0.f64"), np.float64).reshape(-1, 2).astype(int)
    exact_set = {(int(a), int(b)) for a, b in m0}
    row("OpenCV BFMatcher knn", bf_s, bf_cpu, len(bf_m), len(bf_m & exact_set))
    row("OpenCV FlannBasedMatcher (4 trees, 32 checks)", flann_s, flann_cpu, len(flann_m), len(flann_m & exact_set))
    if tmp_obj:
        tmp_obj.cleanup()


if __name__ == "__main__":
    main()
