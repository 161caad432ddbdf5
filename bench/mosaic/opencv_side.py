#!/usr/bin/env python3
"""opencv_side.py VIEWDIR OUT.png - OpenCV's stitcher (cv2.Stitcher, PANORAMA mode, its
defaults) on the views listed in VIEWDIR/views.txt, as a black box: prints one line
'opencv SECONDS ROWS COLS STATUS', the time of stitch() alone (the images read before)."""
import os
import sys
import time

import cv2

d, out = sys.argv[1], sys.argv[2]
names = open(os.path.join(d, "views.txt")).read().split()
imgs = [cv2.imread(os.path.join(d, n), cv2.IMREAD_COLOR) for n in names]
st = cv2.Stitcher_create(cv2.Stitcher_PANORAMA)
t = time.perf_counter()
status, pano = st.stitch(imgs)
t = time.perf_counter() - t
if status == cv2.Stitcher_OK:
    cv2.imwrite(out, pano)
    print("opencv %.3f %d %d ok" % (t, pano.shape[0], pano.shape[1]))
else:
    print("opencv %.3f 0 0 failed(%d)" % (t, status))
