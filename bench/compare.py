#!/usr/bin/python3
"""Speed of every module beside a peer, in one run on one machine, single-threaded
unless a row says otherwise.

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
- the whole extraction at the defaults of a 512 x 512 and a 1024 x 1024 photograph
  and a 4000 x 3000 image tiled from the sample photographs: keyextract at 'Threads'
  1 and at all threads (the native engine; the toolbox .m at one thread where that
  is what keyextract is) against OpenCV's SIFT detectAndCompute at
  cv2.setNumThreads(1) and at its default, each measured in a process of its own
  with that process's peak memory; and keyextract at 'FirstOctave' 0 (the image
  itself instead of the defaults' doubled image), one thread;
- the peak memory of keyextract at the defaults on generated 12, 50 and 200
  megapixel images (--only=memory), each run under ulimit -v (KEYSIFT_BENCH_VMEM_GB,
  8 by default), where a call that would not fit is refused with what it needs.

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


def tiled_image(rows, cols):
    """A large photograph-like image assembled from the sample photographs: tiles of
    coffee.png and chelsea.png at their own resolution, flipped in turn so that no
    two neighbours repeat, cut to rows x cols."""
    photos = [cv2.imread(os.path.join(ROOT, "data", n)) for n in ("coffee.png", "chelsea.png")]
    h = min(p.shape[0] for p in photos)
    photos = [cv2.resize(p, (round(p.shape[1] * h / p.shape[0]), h), interpolation=cv2.INTER_AREA)
              for p in photos]
    bands = []
    for r in range(-(-rows // h)):
        band, k = [], r
        while sum(t.shape[1] for t in band) < cols:
            t = photos[k % 2]
            band.append(cv2.flip(t, (k // 2) % 2) if (k + r) % 3 else t)
            k += 1
        bands.append(np.hstack(band)[:, :cols])
    return np.vstack(bands)[:rows]


def measure(cmd):
    """Runs CMD in a process of its own; returns its output lines and its peak
    resident memory in MB (the child's own getrusage, through wait4)."""
    with tempfile.TemporaryFile(mode="w+") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise RuntimeError("%s failed (%d)" % (" ".join(cmd[:2]), p.returncode))
        out.seek(0)
        return out.read().splitlines(), usage.ru_maxrss / 1024


# prints "run WALL_MS COUNT THREADS CPU_MS" (medians of the calls; CPU: the process's)
OPENCV_RUN = """
import statistics, sys, time
import cv2
path, threads, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if threads > 0:
    cv2.setNumThreads(threads)
grey = cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2GRAY)
sift = cv2.SIFT_create()
t, c = [], []
for r in range(repeats):
    s, p = time.perf_counter(), time.process_time()
    kp, d = sift.detectAndCompute(grey, None)
    t.append(1000 * (time.perf_counter() - s))
    c.append(1000 * (time.process_time() - p))
print("run %.3f %d %d %.3f" % (statistics.median(t) if t else 0, len(kp) if t else 0, cv2.getNumThreads(),
                               statistics.median(c) if c else 0))
"""


def octave_command(expr):
    # the built modules ahead of the toolbox, so that the native keyextract is
    # the one called wherever a toolbox .m of that name is still on the path
    return ["octave-cli", "--no-gui", "--norc", "--quiet", "--eval",
            "addpath('%s'); addpath('%s'); %s" % (os.path.join(ROOT, "toolbox"), os.path.join(BUILD, "mex"), expr)]


def keyextract_run(path, options, repeats):
    """Octave: the median ms of REPEATS extractions of the image at PATH and the frames."""
    expr = ("I = imread('%s'); t = []; f = zeros(4, 0); for r = 1:%d, tic; f = keyextract(I%s); "
            "t(end+1) = toc; end; if isempty(t), t = 0; end; "
            "printf('run %%.3f %%d\\n', 1000 * median(t), columns(f));" % (path, repeats, options))
    lines, mb = measure(octave_command(expr))
    ms, frames = [l.split()[1:3] for l in lines if l.startswith("run")][0]
    return float(ms), int(frames), mb


def opencv_run(path, threads, repeats):
    lines, mb = measure(["/usr/bin/python3", "-c", OPENCV_RUN, path, str(threads), str(repeats)])
    ms, count, used = [l.split()[1:4] for l in lines if l.startswith("run")][0]
    return float(ms), int(count), int(used), mb


def keyextract_threads():
    """Whether keyextract takes 'Threads' (the native engine), and which file it is."""
    lines = subprocess.run(octave_command(
        "try, keyextract(zeros(16), 'Threads', 1); ok = 1; catch, ok = 0; end; "
        "printf('threads %d %s\\n', ok, which('keyextract'));"),
        check=True, capture_output=True, text=True).stdout.splitlines()
    w = [l.split(None, 2) for l in lines if l.startswith("threads")][0]
    return w[1] == "1", w[2] if len(w) > 2 else "?"


def keyextract_part(tmp, quick):
    print("\n## whole extraction at the defaults: keyextract against OpenCV SIFT detectAndCompute")
    native, where = keyextract_threads()
    cores = len(os.sched_getaffinity(0))
    print("keyextract: %s; this process may run on %d cores. Each figure: the median ms of several "
          "runs in a process of its own, with that process's peak resident memory (MB; the idle row "
          "is the process that only reads the image)." % (where, cores))
    w = (10, 24, 9, 9, 10, 10)
    row(("image", "run", "ms", "count", "peak MB", "ms / peer"), w)
    sizes = [(512, 512), (1024, 1024), (3000, 4000)]
    for rows_, cols in sizes:
        big = rows_ * cols > 4e6
        repeats = 3 if quick or big else 7
        img = test_image(rows_) if rows_ == cols else tiled_image(rows_, cols)
        path = os.path.join(tmp, "extract%dx%d.png" % (cols, rows_))
        cv2.imwrite(path, img)
        name = "%dx%d" % (cols, rows_)
        peer1 = opencv_run(path, 1, repeats)
        peer = opencv_run(path, 0, repeats)
        ours = []
        if native:
            ours.append(("keyextract, 1 thread", keyextract_run(path, ", 'Threads', 1", repeats), peer1))
            ours.append(("keyextract, all threads", keyextract_run(path, "", repeats), peer))
            # what the doubled first octave of the defaults costs
            ours.append(("FirstOctave 0, 1 thread",
                         keyextract_run(path, ", 'Threads', 1, 'FirstOctave', 0", repeats), peer1))
        else:
            ours.append(("keyextract (.m), 1 thread", keyextract_run(path, "", repeats), peer1))
        idle_oct = keyextract_run(path, "", 0)[2]
        idle_cv = opencv_run(path, 1, 0)[3]
        for label, (ms, frames, mb), ref in ours:
            row((name, label, "%.1f" % ms, frames, "%.0f" % mb, "%.2f" % (ms / ref[0])), w)
        row((name, "OpenCV, 1 thread", "%.1f" % peer1[0], peer1[1], "%.0f" % peer1[3], ""), w)
        row((name, "OpenCV, %d threads" % peer[2], "%.1f" % peer[0], peer[1], "%.0f" % peer[3], ""), w)
        row((name, "idle: Octave / Python", "", "", "%.0f / %.0f" % (idle_oct, idle_cv), ""), w)


MEMORY_RUN = r"""
args = argv(); addpath(args{5}); addpath(args{6});
rows = str2double(args{1}); cols = str2double(args{2}); run = str2double(args{3});
A = imread(fullfile(args{4}, 'coffee.png'));
T = [A, fliplr(A); flipud(A), rot90(A, 2)];
J = repmat(T, ceil(rows / size(T, 1)), ceil(cols / size(T, 2)));
J = J(1:rows, 1:cols, :);
clear A T;
if run
  try
    tic; [f, d, info] = keyextract(J); t = toc;
    m = NaN; if isfield(info, 'memory'), m = info.memory; end
    printf('run %.3f %d %.0f\n', 1000 * t, columns(f), m);
  catch e
    printf('refused %s\n', e.message);
  end
end
"""


def memory_part(tmp, quick):
    """Peak memory of keyextract at the defaults on large generated images (coffee.png
    tiled with flips), each in a process of its own under ulimit -v (GB:
    KEYSIFT_BENCH_VMEM_GB, 8 by default), so that a call that would not fit is
    refused instead of taking the machine's memory."""
    vmem = float(os.environ.get("KEYSIFT_BENCH_VMEM_GB", "8"))
    print("\n## peak memory at the defaults, all threads, under ulimit -v %.0f GB: keyextract's info.memory "
          "and the process's peak less that of one that only builds the image (MB)" % vmem)
    script = os.path.join(tmp, "memory_run.m")
    with open(script, "w") as f:
        f.write(MEMORY_RUN)
    w = (14, 10, 9, 12, 14, 40)
    row(("image", "ms", "frames", "info MB", "process MB", "note"), w)
    sizes = [(3000, 4000, "12 MP"), (6124, 8165, "50 MP"), (12500, 16000, "200 MP")]
    for rows_, cols, name in sizes[:2] if quick else sizes:
        def one(run):
            cmd = ["bash", "-c", "ulimit -v %d; exec octave-cli --no-gui --norc --quiet '%s' %d %d %d '%s' '%s' '%s'" % (
                int(vmem * 1024 * 1024), script, rows_, cols, run, os.path.join(ROOT, "data"),
                os.path.join(ROOT, "toolbox"), os.path.join(BUILD, "mex"))]
            return measure(cmd)
        lines, mb = one(1)
        _, idle = one(0)
        got = [l for l in lines if l.startswith("run") or l.startswith("refused")]
        if got and got[0].startswith("run"):
            ms, frames, info = got[0].split()[1:4]
            row((name, "%.0f" % float(ms), frames, "%.0f" % (float(info) / 1e6), "%.0f" % (mb - idle), ""), w)
        else:
            note = got[0][:200] if got else "failed"
            row((name, "", "", "", "%.0f" % (mb - idle), note), w)


def main():
    global BUILD
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    only = [a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--only=")]
    parts = {"gaussblur": gaussblur_part, "keypair": keypair_part, "stages": stages_part,
             "keyextract": keyextract_part, "memory": memory_part}
    BUILD = os.path.abspath(args[0] if args else os.path.join(ROOT, "build-bench"))
    print("keysift speed, one thread unless a row says otherwise, OpenCV %s; build %s" % (cv2.__version__, BUILD))
    with tempfile.TemporaryDirectory() as tmp:
        for name, part in parts.items():
            if not only or name in only[0]:
                part(tmp, quick)


if __name__ == "__main__":
    main()
