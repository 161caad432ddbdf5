#!/usr/bin/env python3
"""collection.py OUTDIR CACHE [VIEWS] - a shuffled collection of views of many scenes.

The scenes are photographs that Debian's python3-skimage and opencv-doc packages
ship (unpacked into CACHE by the bench's run.sh with apt-get download), one of
each subject: where a package holds two pictures of one scene (a stereo pair, two
frames of one sequence, an object and a scene that holds it) only one is taken.
Each scene gives VIEWS (5) views, each the scene turned by a random angle, scaled,
cropped to a random window, blurred and noised:
  turn     uniform in [-45, 45] degrees, and in a third of the views a further
           quarter or half turn
  scale    uniform in [0.6, 1.1]
  crop     a window of 65 to 90 % of the turned image's width and height, at a
           random place
  blur     a Gaussian of sigma uniform in [0, 1.5] pixels
  noise    Gaussian, sigma uniform in [0, 4] grey levels of 255
The views are written as OUTDIR/images/NNNN.png in a random order, with
OUTDIR/images/list.txt (their names, one a line, for keybatch) and
OUTDIR/truth.txt (a line per image: its name and its scene's name). The random
numbers come from numpy's generator seeded with 19, so every run makes the same
collection.
"""
import os
import sys

import cv2
import numpy as np

SK = "python3-skimage/usr/lib/python3/dist-packages/skimage/data"
CV = "opencv-doc/usr/share/doc/opencv-doc/examples"
SCENES = [
    (SK, f) for f in ["astronaut.png", "brick.png", "camera.png", "chelsea.png", "coffee.png", "coins.png",
                      "grass.png", "gravel.png", "hubble_deep_field.jpg", "ihc.png", "moon.png",
                      "motorcycle_left.png", "page.png", "retina.jpg", "rocket.jpg", "cell.png"]
] + [
    (CV, "data/" + f) for f in ["aero1.jpg", "aloeL.jpg", "apple.jpg", "baboon.jpg", "basketball1.png",
                                "board.jpg", "box_in_scene.png", "building.jpg", "butterfly.jpg", "cards.png",
                                "chicky_512.png", "ela_original.jpg", "fruits.jpg", "graf1.png", "home.jpg",
                                "imageTextN.png", "leuvenA.jpg", "messi5.jpg", "orange.jpg", "rubberwhale1.png",
                                "smarties.png", "squirrel_cls.jpg", "starry_night.jpg", "stuff.jpg", "sudoku.png",
                                "left01.jpg", "Blender_Suzanne1.jpg"]
] + [
    (CV, f) for f in ["text/scenetext01.jpg", "text/scenetext02.jpg", "text/scenetext03.jpg",
                      "text/scenetext04.jpg", "alphamat/input_images/plant.jpg", "fuzzy/input.png"]
]


def view(img, rng):
    h, w = img.shape[:2]
    angle = rng.uniform(-45, 45)
    if rng.uniform() < 1 / 3:
        angle += rng.choice([90, 180, 270])
    scale = rng.uniform(0.6, 1.1)
    # the whole turned and scaled image
    M = cv2.getRotationMatrix2D((w / 2, h / 2), angle, scale)
    c, s = abs(M[0, 0]), abs(M[0, 1])
    W, H = int(h * s + w * c), int(h * c + w * s)
    M[0, 2] += W / 2 - w / 2
    M[1, 2] += H / 2 - h / 2
    turned = cv2.warpAffine(img, M, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    cw, ch = int(W * rng.uniform(0.65, 0.9)), int(H * rng.uniform(0.65, 0.9))
    x0, y0 = int(rng.uniform(0, W - cw)), int(rng.uniform(0, H - ch))
    out = turned[y0:y0 + ch, x0:x0 + cw].astype(np.float64)
    sigma = rng.uniform(0, 1.5)
    if sigma > 0.2:
        out = cv2.GaussianBlur(out, (0, 0), sigma)
    out += rng.normal(0, rng.uniform(0, 4), out.shape)
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def main():
    out, cache = sys.argv[1], sys.argv[2]
    views = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rng = np.random.default_rng(19)
    images = []
    for folder, name in SCENES:
        path = os.path.join(cache, folder, name)
        img = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        if img is None:
            sys.exit("collection.py: cannot read %s" % path)
        scene = os.path.splitext(os.path.basename(name))[0]
        for v in range(views):
            images.append((scene, view(img, rng)))
    order = rng.permutation(len(images))
    os.makedirs(os.path.join(out, "images"), exist_ok=True)
    with open(os.path.join(out, "images", "list.txt"), "w") as lst, open(os.path.join(out, "truth.txt"), "w") as tr:
        for k, i in enumerate(order):
            name = "%04d.png" % (k + 1)
            cv2.imwrite(os.path.join(out, "images", name), images[i][1])
            lst.write(name + "\n")
            tr.write("%s\t%s\n" % (name, images[i][0]))
    print("collection.py: %d scenes, %d views each, %d images in %s" % (len(SCENES), views, len(images), out))


if __name__ == "__main__":
    main()
