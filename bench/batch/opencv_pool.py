#!/usr/bin/env python3
"""opencv_pool.py LIST OUTDIR WORKERS - the peer of scripts/batch.sh extract: a plain
process pool of WORKERS processes, one thread each, each image of LIST read as grey,
OpenCV's SIFT detectAndCompute on it, keypoints and descriptors saved to
OUTDIR/NAME.npz. Prints the seconds from the start of the pool to the last output,
and the features found. Needs Debian's python3-opencv."""
import os
import sys
import time
from multiprocessing import Pool

import cv2
import numpy as np

sift = None


def start():
    global sift
    cv2.setNumThreads(1)
    sift = cv2.SIFT_create()


def one(args):
    src, out = args
    img = cv2.imread(src, cv2.IMREAD_GRAYSCALE)
    if img is None:
        return 0
    kp, d = sift.detectAndCompute(img, None)
    frames = np.array([[k.pt[0], k.pt[1], k.size, k.angle] for k in kp], dtype=np.float64)
    np.savez(out, frames=frames, descrs=d if d is not None else np.zeros((0, 128), np.float32))
    return len(kp)


def main():
    listfile, outdir, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
    here = os.path.dirname(os.path.abspath(listfile))
    names = [n for n in open(listfile).read().split("\n") if n]
    os.makedirs(outdir, exist_ok=True)
    t0 = time.time()
    with Pool(workers, initializer=start) as pool:
        counts = pool.map(one, [(os.path.join(here, n), os.path.join(outdir, n + ".npz"))
                                for n in names], chunksize=1)
    print("%.3f %d" % (time.time() - t0, sum(counts)))


if __name__ == "__main__":
    main()
