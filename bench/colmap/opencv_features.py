#!/usr/bin/env python3
"""opencv_features.py LIST OUTDIR - OpenCV's SIFT (Debian's python3-opencv, its
defaults, as a black box) on every image of LIST, written as feature files
OUTDIR/NAME.txt in keywrite's format (X Y SCALE ORIENTATION D_1 ... D_128, the
image's corner at (0, 0): X = pt.x + 0.5, since OpenCV puts the first pixel's
centre at 0; SCALE = size / 2; ORIENTATION in radians; descriptors rounded to
integers), for run.sh to turn into a batch's features."""
import math, os, sys
import cv2

listfile, out = sys.argv[1:3]
folder = os.path.dirname(os.path.abspath(listfile))
sift = cv2.SIFT_create()
for name in open(listfile).read().split("\n"):
    if not name.strip():
        continue
    img = cv2.imread(os.path.join(folder, name), cv2.IMREAD_GRAYSCALE)
    kp, d = sift.detectAndCompute(img, None)
    os.makedirs(os.path.dirname(os.path.join(out, name)) or out, exist_ok=True)
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write("%d 128\n" % len(kp))
        for k, row in zip(kp, d):
            f.write("%.17g %.17g %.17g %.17g " % (k.pt[0] + 0.5, k.pt[1] + 0.5, k.size / 2,
                                                   math.radians(k.angle)))
            f.write(" ".join(str(int(round(v))) for v in row) + "\n")
    print("%s: %d features" % (name, len(kp)))
