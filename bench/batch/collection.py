#!/usr/bin/env python3
"""collection.py OUTDIR COUNT - a collection of COUNT photographs of 0.1 to 4 megapixels
for the batch benches, made from the sample photographs (data/*.png): crops, quarter
turns and mirror images, scaled so that the pixel counts spread evenly on a log scale
from 0.1 to 4 MP, written in turn as PNG, JPEG (quality 90) and grey PGM, the same files
on every run. Writes OUTDIR/list.txt, one name a line. Needs Debian's python3-opencv."""
import os
import sys
from multiprocessing import Pool

import cv2

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def make(args):
    outdir, i, count = args
    photo = cv2.imread(os.path.join(ROOT, "data", ("coffee.png", "chelsea.png")[i % 2]))
    h, w = photo.shape[:2]
    ch, cw = min(h, 200 + (37 * i) % 200), min(w, 260 + (53 * i) % 340)
    r0, c0 = (29 * i) % (h - ch + 1), (41 * i) % (w - cw + 1)
    img = photo[r0:r0 + ch, c0:c0 + cw]
    if i % 4:
        img = cv2.rotate(img, (cv2.ROTATE_90_CLOCKWISE, cv2.ROTATE_180,
                               cv2.ROTATE_90_COUNTERCLOCKWISE)[i % 4 - 1])
    if i % 3 == 0:
        img = cv2.flip(img, 1)
    mp = 0.1 * 40 ** (((i * 0.6180339887) % 1.0))   # 0.1 ... 4 MP, spread on a log scale
    s = (mp * 1e6 / (img.shape[0] * img.shape[1])) ** 0.5
    img = cv2.resize(img, (max(16, round(s * img.shape[1])), max(16, round(s * img.shape[0]))),
                     interpolation=cv2.INTER_LINEAR if s > 1 else cv2.INTER_AREA)
    kind = ("png", "jpg", "pgm")[i % 3]
    name = "img%06d.%s" % (i, kind)
    if kind == "pgm":
        img = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    cv2.imwrite(os.path.join(outdir, name), img, [cv2.IMWRITE_JPEG_QUALITY, 90])
    return name, img.shape[0] * img.shape[1]


def main():
    outdir, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(outdir, exist_ok=True)
    cv2.setNumThreads(1)
    with Pool(os.cpu_count()) as pool:
        made = pool.map(make, [(outdir, i, count) for i in range(1, count + 1)])
    with open(os.path.join(outdir, "list.txt"), "w") as f:
        f.write("".join(n + "\n" for n, _ in made))
    print("collection: %d images, %.2f megapixels on average, %.1f in all"
          % (count, sum(p for _, p in made) / count / 1e6, sum(p for _, p in made) / 1e6))


if __name__ == "__main__":
    main()
