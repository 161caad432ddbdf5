// octave_tile.h - a tile of a column-major M x N x L octave copied into a buffer of
// its own, for the tests and fuzzers of the strided cores.
//
//   OctaveTile t = copy_tile(G, M, N, c0, c1, r0, r1, l0, l1);
//   ... core_strided(..., t.origin, M, N, L, ..., t.xo, t.so) ...
//
// Columns c0..c1, rows r0..r1 and levels l0..l1 go into a buffer whose strides are
// larger than the tile's (each column's rows from offset 2), framed by NaN on every
// side within each level: a core that reads outside the tile gets NaN (other bits),
// and one that reads past the buffer makes an out-of-bounds access. origin is the
// virtual origin: sample (y, x, l) at origin[y + xo x + so l].
#ifndef KEYSIFT_TESTS_OCTAVE_TILE_H
#define KEYSIFT_TESTS_OCTAVE_TILE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

struct OctaveTile {
  std::vector<double> buf;
  ptrdiff_t xo = 0, so = 0;
  const double *origin = nullptr;
};

// An empty range (c1 < c0, r1 < r0 or l1 < l0) gives a buffer of NaN alone.
inline OctaveTile copy_tile(const double *G, int M, int N, int c0, int c1, int r0, int r1, int l0, int l1)
{
  OctaveTile t;
  const int rows = r1 >= r0 ? r1 - r0 + 1 : 0, cols = c1 >= c0 ? c1 - c0 + 1 : 0;
  const int levels = l1 >= l0 ? l1 - l0 + 1 : 0;
  t.xo = rows + 5;
  t.so = t.xo * (cols + 2) + 3;
  t.buf.assign((size_t)(t.so * (levels > 0 ? levels : 1)), NAN);
  for (int l = 0; l < levels; ++l)
    for (int X = 0; X < cols; ++X)
      for (int Y = 0; Y < rows; ++Y)
        t.buf[(size_t)((Y + 2) + t.xo * (X + 1) + t.so * l)] =
            G[(r0 + Y) + (size_t)M * (c0 + X) + (size_t)M * N * (l0 + l)];
  // The virtual origin lies outside the buffer; it is formed as an integer so that
  // no out-of-object pointer arithmetic happens here.
  const ptrdiff_t offset = 2 + t.xo - r0 - t.xo * c0 - t.so * l0;
  t.origin = (const double *)((uintptr_t)t.buf.data() + (uintptr_t)(offset * (ptrdiff_t)sizeof(double)));
  return t;
}

#endif
