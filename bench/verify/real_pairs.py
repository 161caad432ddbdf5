#!/usr/bin/env python3
"""real_pairs.py OUTDIR COFFEE SCENE - the box pair of score.sh.

The cup and its saucer of COFFEE (data/coffee.png), cut out as the quadrilateral
x 80 ... 478, y 12 ... 390 (0-based pixels), seen by a known homography (about 0.65
of its size, at a slant) and pasted into SCENE (a cluttered photograph, the
rocket of bench/quality/scenes.sh's held-out set), with Gaussian noise of 2 grey
levels. Writes OUTDIR/box1.png (all of COFFEE), OUTDIR/box2.png (the scene),
OUTDIR/box-H.txt (the homography from image 1 to image 2 in 1-based pixels, as
keyextract's frames are) and OUTDIR/box-region.txt (the quadrilateral in image 1,
1-based, one corner a column), where the homography holds.
"""
import sys

import cv2
import numpy as np

out, coffee, scene = sys.argv[1:4]
I1 = cv2.imread(coffee)
bg = cv2.imread(scene)
quad = np.float32([[80, 12], [478, 12], [478, 390], [80, 390]])
dst = np.float32([[250, 80], [520, 120], [505, 360], [235, 330]])
H0 = cv2.getPerspectiveTransform(quad, dst)
warped = cv2.warpPerspective(I1, H0, (bg.shape[1], bg.shape[0]), flags=cv2.INTER_LINEAR)
inside = cv2.warpPerspective(np.full(I1.shape[:2], 255, np.uint8), H0, (bg.shape[1], bg.shape[0]))
inside = cv2.fillConvexPoly(np.zeros_like(inside), dst.astype(np.int32), 255) & inside
I2 = bg.copy()
I2[inside > 0] = warped[inside > 0]
rng = np.random.default_rng(1)
I2 = np.clip(I2.astype(np.float64) + rng.normal(0, 2, I2.shape), 0, 255).astype(np.uint8)
cv2.imwrite(f"{out}/box1.png", I1)
cv2.imwrite(f"{out}/box2.png", I2)
S = np.array([[1, 0, 1], [0, 1, 1], [0, 0, 1.0]])  # 1-based = 0-based + 1
H = S @ H0 @ np.linalg.inv(S)
np.savetxt(f"{out}/box-H.txt", H / H[2, 2])
np.savetxt(f"{out}/box-region.txt", (quad + 1).T)
