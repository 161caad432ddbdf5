#!/usr/bin/python3
"""make_pairs.py OUTDIR IMAGE... - the image pairs of the quality benchmark.

For every IMAGE (converted to grey) writes OUTDIR/NAME.png and, for each
transformation below, OUTDIR/NAME-TAG.png and OUTDIR/NAME-TAG.txt: the 3 x 3
homography from NAME.png to NAME-TAG.png in 0-based pixel coordinates (pixel
centres at integers, x the column, y the row). All images are 8-bit grey PNG, so
that every detector reads exactly the same pixels. Warps are done with bilinear
interpolation on a canvas that holds the whole warped image (outside: black);
a scale below 1 is preceded by the Gaussian smoothing that keeps the smaller
grid free of aliasing.

An argument "--pair A B HFILE" (one argument, as scenes.sh prints it) adds a
real pair instead: A and B, two photographs of one plane, and HFILE, the 3 x 3
homography from A to B, written as OUTDIR/NAME.png, OUTDIR/NAME-NAMEB.png and
OUTDIR/NAME-NAMEB.txt.
"""
import os
import sys

import cv2
import numpy as np

PAIRS = [
    ("rot30", "rotation 30 deg", dict(angle=30.0, scale=1.0)),
    ("scale0.7", "scale 0.7", dict(angle=0.0, scale=0.7)),
    ("rot45-scale1.3", "rotation 45 deg, scale 1.3", dict(angle=45.0, scale=1.3)),
    ("blur1.5", "Gaussian blur 1.5", dict(blur=1.5)),
    ("noise0.03", "additive noise 0.03", dict(noise=0.03)),
    ("jpeg60", "JPEG quality 60", dict(jpeg=60)),
]


def similarity(grey, angle, scale):
    h, w = grey.shape
    a = np.deg2rad(angle)
    A = scale * np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    corners = A @ np.array([[0, w - 1, 0, w - 1], [0, 0, h - 1, h - 1]], dtype=np.float64)
    lo, hi = corners.min(axis=1), corners.max(axis=1)
    H = np.eye(3)
    H[:2, :2] = A
    H[:2, 2] = -lo
    size = (int(np.floor(hi[0] - lo[0])) + 1, int(np.floor(hi[1] - lo[1])) + 1)
    src = grey.astype(np.float32)
    if scale < 1:
        src = cv2.GaussianBlur(src, (0, 0), 0.5 * np.sqrt(1 / scale ** 2 - 1))
    out = cv2.warpAffine(src, H[:2], size, flags=cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return np.clip(np.round(out), 0, 255).astype(np.uint8), H


def transform(grey, change, rng):
    if "angle" in change:
        return similarity(grey, change["angle"], change["scale"])
    H = np.eye(3)
    if "blur" in change:
        out = cv2.GaussianBlur(grey.astype(np.float32), (0, 0), change["blur"])
        return np.clip(np.round(out), 0, 255).astype(np.uint8), H
    if "noise" in change:
        out = grey.astype(np.float64) / 255 + rng.normal(0, change["noise"], grey.shape)
        return np.clip(np.round(255 * out), 0, 255).astype(np.uint8), H
    ok, buf = cv2.imencode(".jpg", grey, [cv2.IMWRITE_JPEG_QUALITY, change["jpeg"]])
    assert ok
    return cv2.imdecode(buf, cv2.IMREAD_GRAYSCALE), H


def read_grey(path):
    return cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2GRAY)


def real_pair(outdir, listing, a, b, hfile):
    name = os.path.splitext(os.path.basename(a))[0]
    tag = os.path.splitext(os.path.basename(b))[0]
    cv2.imwrite(os.path.join(outdir, name + ".png"), read_grey(a))
    cv2.imwrite(os.path.join(outdir, "%s-%s.png" % (name, tag)), read_grey(b))
    np.savetxt(os.path.join(outdir, "%s-%s.txt" % (name, tag)), np.loadtxt(hfile), fmt="%.17g")
    listing.write("%s %s-%s real change of viewpoint\n" % (name, name, tag))


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    rng = np.random.default_rng(20240601)
    with open(os.path.join(outdir, "pairs.txt"), "w") as listing:
        for path in sys.argv[2:]:
            if path.startswith("--pair "):
                real_pair(outdir, listing, *path.split()[1:4])
                continue
            name = os.path.splitext(os.path.basename(path))[0]
            grey = read_grey(path)
            cv2.imwrite(os.path.join(outdir, name + ".png"), grey)
            for tag, label, change in PAIRS:
                out, H = transform(grey, change, rng)
                cv2.imwrite(os.path.join(outdir, "%s-%s.png" % (name, tag)), out)
                np.savetxt(os.path.join(outdir, "%s-%s.txt" % (name, tag)), H, fmt="%.17g")
                listing.write("%s %s-%s %s\n" % (name, name, tag, label))


if __name__ == "__main__":
    main()
