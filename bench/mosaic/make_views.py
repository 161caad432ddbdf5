#!/usr/bin/env python3
"""make_views.py OUTDIR SCENE... - the views of a turning camera for the mosaic bench.

The scenes (photographs) are scaled to one height and set side by side into one
picture drawn on a cylinder around the camera (one pixel of it an angle of 1/F
radians, F the views' focal length). N views of W x H pixels (focal length F,
principal point at the centre) look at it from the cylinder's axis, turned by STEP
degrees one from the next and tilted by up to 2 degrees (bilinear, cv2.remap).
They are written as OUTDIR/view_KK.png in a shuffled order (a fixed seed), with
OUTDIR/views.txt listing them."""
import math
import os
import sys

import cv2
import numpy as np

N, W, H, F, STEP = 10, 1600, 1200, 1500.0, 14.0


def scene(paths, height, width):
    parts, total = [], 0
    while total < width:
        for p in paths:
            img = cv2.imread(p, cv2.IMREAD_COLOR)
            s = height / img.shape[0]
            img = cv2.resize(img, (max(1, round(img.shape[1] * s)), height), interpolation=cv2.INTER_CUBIC)
            parts.append(img)
            total += img.shape[1]
            if total >= width:
                break
    return np.concatenate(parts, axis=1)[:, :width]


def main():
    out, paths = sys.argv[1], sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    span = math.radians(STEP * (N - 1)) + 2 * math.atan(W / 2 / F) + 0.2
    tex_h = int(2 * F * 0.55)
    tex = scene(paths, tex_h, int(F * span))
    x, y = np.meshgrid(np.arange(1, W + 1, dtype=np.float64), np.arange(1, H + 1, dtype=np.float64))
    rays0 = np.stack([(x - (W + 1) / 2) / F, (y - (H + 1) / 2) / F, np.ones_like(x)])
    rng = np.random.default_rng(7)
    order = rng.permutation(N)
    names = []
    for k in range(N):
        yaw = math.radians(STEP * k) - (span - 0.2) / 2 + math.atan(W / 2 / F)
        tilt = math.radians(rng.uniform(-2, 2))
        Ry = np.array([[math.cos(yaw), 0, math.sin(yaw)], [0, 1, 0], [-math.sin(yaw), 0, math.cos(yaw)]])
        Rx = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
        r = np.tensordot(Ry @ Rx, rays0, axes=1)
        th = np.arctan2(r[0], r[2])
        hh = r[1] / np.hypot(r[0], r[2])
        u = (th + span / 2) * F
        v = hh * F + tex_h / 2
        view = cv2.remap(tex, u.astype(np.float32), v.astype(np.float32), cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_REFLECT)
        name = "view_%02d.png" % order[k]
        cv2.imwrite(os.path.join(out, name), view)
        names.append(name)
    with open(os.path.join(out, "views.txt"), "w") as f:
        f.write("\n".join(sorted(names)) + "\n")
    print("make_views: %d views of %d x %d, focal %g px, %g degrees apart, scene %d x %d" %
          (N, W, H, F, STEP, tex.shape[1], tex.shape[0]))


if __name__ == "__main__":
    main()
