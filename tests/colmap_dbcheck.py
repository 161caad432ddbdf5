#!/usr/bin/env python3
"""colmap_dbcheck.py WHO DB FEATDIR MATCHES - what COLMAP's importers stored, against
the files they read: for every image NAME of FEATDIR/NAME.txt (KEYWRITE's feature
files) its keypoints (x and y as float32 of the written X, Y; the affine shape
[s cos t, -s sin t; s sin t, s cos t] from float32 s and t, within a few float32
steps) and descriptors (exactly) in the database DB, and the matches of the list
MATCHES (KEYWRITEMATCHES's, 0-based) exactly. Prints a line with the counts;
exit status 1 with the differences when there are some. WHO prefixes each line."""
import math, os, sqlite3, struct, sys
who, dbfile, featdir, matchfile = sys.argv[1:5]
db = sqlite3.connect(dbfile)
images = dict(db.execute("select image_id, name from images"))
ids = {name: i for i, name in images.items()}
want = sorted(n[:-4] for n in os.listdir(featdir) if n.endswith(".txt"))
if sorted(images.values()) != want:
    print("%s: FAILED: the database holds the images %s, the feature files are of %s"
          % (who, sorted(images.values()), want))
    sys.exit(1)
f32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
ulp32 = lambda v: 2.0 ** (math.frexp(abs(v))[1] - 24) if v else 2.0 ** -149

bad = []
maxdiff = {"xy": 0.0, "shape": 0.0}
total = 0
for image_id, name in sorted(images.items()):
    lines = open(os.path.join(featdir, name + ".txt")).read().split("\n")
    K, ND = map(int, lines[0].split())
    ours = [l.split() for l in lines[1:1 + K]]
    rows, cols, blob = db.execute("select rows, cols, data from keypoints where image_id = ?",
                                  (image_id,)).fetchone()
    kp = struct.unpack("<%df" % (rows * cols), blob)
    if rows != K or cols != 6:
        bad.append("%s: %d x %d keypoints in the database, %d written" % (name, rows, cols, K))
        continue
    drows, dcols, dblob = db.execute("select rows, cols, data from descriptors where image_id = ?",
                                     (image_id,)).fetchone()
    if (drows, dcols) != (K, ND) or list(dblob) != [int(v) for o in ours for v in o[4:]]:
        bad.append("%s: the descriptors differ" % name)
    for k, o in enumerate(ours):
        x, y, s, t = map(float, o[:4])
        got = kp[6 * k:6 * k + 6]
        # colmap keeps x, y, s and t as float32 and forms the shape from those
        s32, t32 = f32(s), f32(t)
        shape = (s32 * math.cos(t32), -s32 * math.sin(t32), s32 * math.sin(t32), s32 * math.cos(t32))
        dxy = max(abs(got[0] - x), abs(got[1] - y))
        dshape = max(abs(g - w) for g, w in zip(got[2:], shape))
        maxdiff["xy"] = max(maxdiff["xy"], dxy)
        maxdiff["shape"] = max(maxdiff["shape"], dshape)
        # float rounding: x and y to the nearest float32, the shape within a few
        # float32 steps of its size
        if got[0] != f32(x) or got[1] != f32(y) or dshape > 4 * ulp32(s):
            bad.append("%s frame %d: %s in the database, %s written" % (name, k, got, (x, y, s, t)))
    total += K

# Matches: our list against colmap's matches table (pair ids join the two image ids,
# the smaller first, with the columns swapped when our pair had the larger first).
ours = {}
block = None
for line in open(matchfile).read().split("\n"):
    if not line.strip():
        block = None
        continue
    a, b = line.split()
    if block is None:
        block = ours.setdefault((a, b), [])
    else:
        block.append((int(a), int(b)))
stored = {}
for pair_id, rows, cols, blob in db.execute("select pair_id, rows, cols, data from matches"):
    i2 = pair_id % 2147483647
    i1 = (pair_id - i2) // 2147483647
    m = struct.unpack("<%dI" % (rows * cols), blob or b"")
    stored[(images[i1], images[i2])] = [(m[2 * k], m[2 * k + 1]) for k in range(rows)]
nmatch = 0
for (a, b), m in ours.items():
    if ids[a] > ids[b]:
        a, b, m = b, a, [(j, i) for i, j in m]
    got = stored.get((a, b), [])
    if sorted(got) != sorted(m):
        bad.append("%s %s: %d matches in the database, %d written" % (a, b, len(got), len(m)))
    nmatch += len(m)
inliers = {}
for pair_id, rows in db.execute("select pair_id, rows from two_view_geometries"):
    i2 = pair_id % 2147483647
    inliers["%s-%s" % (images[(pair_id - i2) // 2147483647], images[i2])] = rows

print("%s: %d keypoints and their descriptors, %d matches in %d pairs read back; "
      "max |difference| from the written values: x, y %.3g px, shape %.3g (from float32 s, t); colmap's verified inliers %s"
      % (who, total, nmatch, len(ours), maxdiff["xy"], maxdiff["shape"],
         inliers if len(inliers) <= 6 else "in %d pairs" % len(inliers)))
if bad:
    print("%s: FAILED: %d differences:\n  %s" % (who, len(bad), "\n  ".join(bad[:20])))
    sys.exit(1)
print("%s: the database holds what the files say" % who)
