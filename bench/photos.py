#!/usr/bin/python3
"""The whole extraction on everyday photographs of 0.3 to 1 megapixels, beside
OpenCV's SIFT, at one thread and at all threads.

    /usr/bin/python3 bench/photos.py [BUILD_DIR] [--rounds=N] [--repeats=N] [--cache=DIR]

The photographs are sample images that Debian packages ship (python3-skimage,
opencv-doc), fetched with apt-get download into the cache (build-bench/photos by
default) and unpacked there; nothing is installed. Each figure is measured in a
process of its own (keyextract in octave-cli, OpenCV's detectAndCompute in
python3 as compare.py runs it), REPEATS calls, the processes of one round interleaved
image by image, and the median over the rounds of each process's median is given.
At one thread the table gives the process's CPU time per call beside the wall
time: on a shared machine the CPU time is the steadier figure (time spent waiting
for a processor left out). At all threads only the wall time means anything, and
it is as good as the machine is idle: the load is printed with the table.
Ratios are ours over OpenCV's. Needs Debian's octave, python3-opencv, python3-numpy.
"""
import os
import statistics
import subprocess
import sys

import cv2

from compare import OPENCV_RUN

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (package, path in the package, name): photographs of 0.3 to 1 MP
SKIMAGE = "usr/lib/python3/dist-packages/skimage/data/"
OPENCV = "usr/share/doc/opencv-doc/examples/data/"
PHOTOS = [("python3-skimage", SKIMAGE + "motorcycle_left.png", "motorcycle"),
          ("python3-skimage", SKIMAGE + "hubble_deep_field.jpg", "deep field"),
          ("opencv-doc", OPENCV + "graf1.png", "graffiti"),
          ("opencv-doc", OPENCV + "leuvenA.jpg", "street"),
          ("opencv-doc", OPENCV + "building.jpg", "building"),
          ("opencv-doc", OPENCV + "board.jpg", "board"),
          ("opencv-doc", OPENCV + "aero1.jpg", "city")]

OCTAVE_RUN = (
    "addpath('%s'); addpath('%s'); I = imread('%s'); f = keyextract(I%s); c = []; w = []; "
    "for r = 1:%d, c0 = cputime; t0 = tic; f = keyextract(I%s); w(end+1) = toc(t0); c(end+1) = cputime - c0; end; "
    "printf('run %%.3f %%.3f %%d\\n', 1000 * median(c), 1000 * median(w), columns(f));")

def fetch(cache):
    """The photographs' paths in the cache, unpacked from their packages."""
    paths = []
    for pkg, member, name in PHOTOS:
        folder = os.path.join(cache, pkg)
        path = os.path.join(folder, member)
        if not os.path.exists(path):
            debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_") and f.endswith(".deb")]
            if not debs:
                subprocess.run(["apt-get", "download", "-qq", pkg], cwd=cache, check=True)
                debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_") and f.endswith(".deb")]
            os.makedirs(folder, exist_ok=True)
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(cache, debs[0])],
                                   stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", folder, "./" + member], stdin=tar.stdout, check=True)
            tar.wait()
        paths.append((name, path))
    return paths


def run(cmd):
    """CPU ms, wall ms and the count of one process's 'run' line."""
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    words = [l.split() for l in out.splitlines() if l.startswith("run")][0]
    return float(words[1]), float(words[2]), int(words[3])


def ours(build, path, threads, repeats):
    opt = ", 'Threads', 1" if threads == 1 else ""
    expr = OCTAVE_RUN % (os.path.join(ROOT, "toolbox"), os.path.join(build, "mex"), path, opt, repeats, opt)
    return run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", expr])


def peer(path, threads, repeats):
    """compare.py's OpenCV run: its CPU ms, wall ms and count."""
    out = subprocess.run(["/usr/bin/python3", "-c", OPENCV_RUN, path, str(threads), str(repeats)],
                         capture_output=True, text=True, check=True).stdout
    words = [l.split() for l in out.splitlines() if l.startswith("run")][0]
    return float(words[4]), float(words[1]), int(words[2])


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    rounds, repeats = int(opts.get("rounds", 2)), int(opts.get("repeats", 7))
    cache = os.path.abspath(opts.get("cache", os.path.join(ROOT, "build-bench", "photos")))
    os.makedirs(cache, exist_ok=True)
    photos = fetch(cache)
    load = [os.getloadavg()]
    res = {}
    for r in range(rounds):
        for name, path in photos:
            for threads in (1, 0):
                res.setdefault((name, "ours", threads), []).append(ours(build, path, threads, repeats))
                res.setdefault((name, "opencv", threads), []).append(peer(path, threads, repeats))
        load.append(os.getloadavg())
    print("keyextract (%s) against OpenCV %s SIFT, %d cores; load (1, 5, 15 min) at the start and after each "
          "round: %s" % (build, cv2.__version__, len(os.sched_getaffinity(0)),
                         ", ".join("%.0f %.0f %.0f" % l for l in load)))
    print("%-11s %5s | %-24s | %-24s | %-15s | %s" % ("photograph", "MP", "1 thread: ours cpu/wall",
                                                     "OpenCV cpu/wall", "all: ours/OpenCV", "ratios 1 (cpu), all"))
    r1, ra = [], []
    for name, path in photos:
        img = cv2.imread(path)
        mp = img.shape[0] * img.shape[1] / 1e6
        med = {k: [statistics.median(x[i] for x in res[(name, k[0], k[1])]) for i in range(3)]
               for k in [("ours", 1), ("opencv", 1), ("ours", 0), ("opencv", 0)]}
        o1, p1, oa, pa = med[("ours", 1)], med[("opencv", 1)], med[("ours", 0)], med[("opencv", 0)]
        r1.append(o1[0] / p1[0])
        ra.append(oa[1] / pa[1])
        print("%-11s %5.2f | %6.1f / %6.1f (%5d) | %6.1f / %6.1f (%5d) | %6.1f / %6.1f | %.2f, %.2f"
              % (name, mp, o1[0], o1[1], o1[2], p1[0], p1[1], p1[2], oa[1], pa[1], r1[-1], ra[-1]))
    print("median ratio: 1 thread %.2f (%.2f to %.2f), all threads %.2f (%.2f to %.2f)"
          % (statistics.median(r1), min(r1), max(r1), statistics.median(ra), min(ra), max(ra)))


if __name__ == "__main__":
    main()
