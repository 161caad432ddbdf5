#!/usr/bin/env bash
# scenes.sh OUTDIR [CACHE [SET]] - more kinds of scene for the quality benchmark,
# taken from the sample images that Debian packages ship.
#
# The sample photographs of data/ are an espresso cup and a cat. Defaults chosen
# on them alone may not carry over to what users photograph, so this adds:
#   gravel     textured ground              (python3-skimage: gravel.png)
#   grass      textured ground, finer       (python3-skimage: grass.png)
#   astronaut  a face, a portrait           (python3-skimage: astronaut.png)
#   page       printed text, a scanned page (python3-skimage: page.png)
#   booktext   printed text, photographed   (opencv-doc: imageTextN.png)
#   street     a street of houses           (opencv-doc: leuvenA.jpg)
#   walkers    people on a campus street    (opencv-doc: the first frame of vtest.avi)
#   city       a busy city from the air     (opencv-doc: aero1.jpg)
# SET heldout gives instead images that no default was chosen or checked on, to
# judge a choice made on the others:
#   camera     a photographer on a lawn     (python3-skimage: camera.png)
#   brick      a brick wall                 (python3-skimage: brick.png)
#   rocket     a rocket on its pad          (python3-skimage: rocket.jpg)
#   graf       a painted wall seen from two viewpoints about 40 degrees apart,
#              with the homography between them (opencv-doc: graf1.png,
#              graf3.png, H1to3p.xml): a real change of viewpoint, written as
#              OUTDIR/graf1.png, OUTDIR/graf3.png and OUTDIR/graf1-graf3.txt and
#              printed as a line "--pair graf1 graf3 TXT" for make_pairs.py.
# The packages are fetched with apt-get download into CACHE (OUTDIR/debs by
# default) and only these image files are unpacked from them; nothing is
# installed. Each scene is written as OUTDIR/NAME.png (RGB, as shipped), and the
# paths are printed, one a line, for make_pairs.py.
set -euo pipefail
out=$1
cache=${2:-$out/debs}
set=${3:-main}
mkdir -p "$out" "$cache"
cache=$(cd "$cache" && pwd)

skimage=usr/lib/python3/dist-packages/skimage/data
opencv=usr/share/doc/opencv-doc/examples/data
fetch() {  # fetch PACKAGE FILE... : FILE (a path in the package) unpacked under CACHE/PACKAGE
  local pkg=$1; shift
  local missing=0
  for f in "$@"; do [ -f "$cache/$pkg/$f" ] || missing=1; done
  [ $missing = 1 ] || return 0
  if ! ls "$cache"/"$pkg"_*.deb >/dev/null 2>&1; then
    (cd "$cache" && apt-get download -qq "$pkg" 2>/dev/null) || {
      apt-get update -qq >/dev/null 2>&1 || true
      (cd "$cache" && apt-get download -qq "$pkg")
    }
  fi
  mkdir -p "$cache/$pkg"
  dpkg-deb --fsys-tarfile "$(ls "$cache"/"$pkg"_*.deb | head -1)" \
    | tar -x -C "$cache/$pkg" $(printf './%s ' "$@")
}
if [ "$set" = heldout ]; then
  fetch python3-skimage $skimage/camera.png $skimage/brick.png $skimage/rocket.jpg >&2
  fetch opencv-doc $opencv/graf1.png $opencv/graf3.png $opencv/H1to3p.xml >&2
else
  fetch python3-skimage $skimage/gravel.png $skimage/grass.png $skimage/astronaut.png $skimage/page.png >&2
  fetch opencv-doc $opencv/imageTextN.png $opencv/leuvenA.jpg $opencv/vtest.avi $opencv/aero1.jpg >&2
fi

# (libpng's notes on the colour profiles some of these files carry are left out)
/usr/bin/python3 - "$out" "$cache" "$set" 2> >(grep -v "^libpng warning" >&2) <<'PY'
import os
import sys

import cv2
import numpy as np

out, cache, which = sys.argv[1], sys.argv[2], sys.argv[3]
sk = os.path.join(cache, "python3-skimage/usr/lib/python3/dist-packages/skimage/data")
cv = os.path.join(cache, "opencv-doc/usr/share/doc/opencv-doc/examples/data")
if which == "heldout":
    scenes = [("camera", sk, "camera.png"), ("brick", sk, "brick.png"), ("rocket", sk, "rocket.jpg"),
              ("graf1", cv, "graf1.png"), ("graf3", cv, "graf3.png")]
else:
    scenes = [("gravel", sk, "gravel.png"), ("grass", sk, "grass.png"),
              ("astronaut", sk, "astronaut.png"), ("page", sk, "page.png"),
              ("booktext", cv, "imageTextN.png"), ("street", cv, "leuvenA.jpg"),
              ("walkers", cv, "vtest.avi"), ("city", cv, "aero1.jpg")]
for name, folder, file in scenes:
    path = os.path.join(folder, file)
    if file.endswith(".avi"):
        ok, img = cv2.VideoCapture(path).read()
    else:
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        ok = img is not None
    if not ok:
        sys.exit("scenes.sh: cannot read %s" % path)
    target = os.path.join(out, name + ".png")
    cv2.imwrite(target, img)
    if not name.startswith("graf"):
        print(target)
if which == "heldout":
    # the nine numbers between <data> and </data>
    with open(os.path.join(cv, "H1to3p.xml")) as f:
        text = f.read()
    data = text[text.find("<data>") + 6:text.find("</data>")].split()
    if len(data) != 9:
        sys.exit("scenes.sh: cannot read the homography of H1to3p.xml")
    H = np.array([float(v) for v in data]).reshape(3, 3)
    target = os.path.join(out, "graf1-graf3.txt")
    np.savetxt(target, H, fmt="%.17g")
    print("--pair %s %s %s" % (os.path.join(out, "graf1.png"), os.path.join(out, "graf3.png"), target))
PY
