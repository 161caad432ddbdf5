/* keymosaic.cpp - the warp of keymosaic: one image onto a rectangle of the mosaic.
 *
 *   [V, W] = keymosaic_core(I, G, BOX, FOCAL, THREADS)
 *   Y = keymosaic_core('reduce', X, THREADS)
 *   Y = keymosaic_core('expand', X, THREADS)
 *   [P, MASK] = keymosaic_core('feather', V, W, TILES, CANVAS, THREADS)
 *   [P, MASK] = keymosaic_core('multiband', V, W, TILES, CANVAS, BANDS, THREADS)
 *
 * The native core behind toolbox/keymosaic.m, which registers the images, calls this
 * once per image (and rectangle), then evens the exposures and blends. I is the
 * image, rows x cols x channels, real single, double, uint8 or uint16 (integers
 * read as single(I) / intmax); G the 3 x 3 matrix from the
 * mosaic's surface to I's 1-based coordinates; BOX = [u0 v0 width height] the
 * rectangle, output pixel (r, c) (1-based) at mosaic coordinates (u0 + c - 1,
 * v0 + r - 1); FOCAL 0 for the plane of the reference view, or the focal length in
 * pixels of a cylinder (keymosaic.h says how a point of either is formed); THREADS
 * the number of threads, 0 for the cores this process may use (ks_default_threads). V is height x width x channels single, the image read by bilinear
 * interpolation, NaN outside it; W is height x width single, the feather weight.
 * 'reduce' and 'expand' are the steps of a Laplacian pyramid on a single array X
 * (keymosaic.h: kmo_reduce, kmo_expand), for the multi-band blend. 'feather' and
 * 'multiband' blend tiles onto a CANVAS = [rows cols channels] mosaic P (single),
 * MASK (uint8) 1 where a tile covers the pixel (keymosaic.h: kmo_feather,
 * kmo_multiband): tile i, TILES(i, :) = [r0 c0 rows cols] or [r0 c0 rows cols gain]
 * (its values scaled by the gain, in single, as they are read), has its pixel (1, 1) at
 * canvas pixel (r0, c0); V holds the tiles' values (rows x cols x channels each,
 * NaN outside the image) and W their weights (rows x cols), a column each, one
 * tile after another; or V and W are the first tile's arrays and V and W of each
 * further tile follow THREADS, as they are.
 *
 * The map of a pixel is computed from its own coordinates (no increments carried
 * along a row), so a pixel's bits do not depend on where a thread's part starts.
 */
#include "keymosaic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cfloat>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ks_limits.h"
#include "ks_pool.h"
#include "ks_refusal.h"
#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

void kmo_surface_point(double u, double v, double focal, double p[3])
{
  if (focal > 0) {
    const double t = u / focal;
    p[0] = std::sin(t);
    p[1] = v / focal;
    p[2] = std::cos(t);
  } else {
    p[0] = u;
    p[1] = v;
    p[2] = 1;
  }
}

namespace {

/* The left sample of the pair that interpolates at t in [1, n] (0-based), and the
 * share of the right one. */
inline void cell_of(double t, int n, int *i0, double *frac)
{
  if (n < 2) {
    *i0 = 0;
    *frac = 0;
    return;
  }
  int i = (int)std::floor(t) - 1;
  if (i > n - 2) i = n - 2;
  *i0 = i;
  *frac = t - 1 - i;
}

/* A sample as the interpolation reads it (keymosaic.h: integers scaled in single). */
inline double sample_value(float v) { return v; }
inline double sample_value(double v) { return v; }
/* (float)u / 255 for every u, looked up rather than divided at each sample */
struct ByteScale {
  float v[256];
  ByteScale()
  {
    for (int u = 0; u < 256; ++u) v[u] = (float)u / 255.0f;
  }
};
const ByteScale byte_scale;
inline double sample_value(unsigned char v) { return byte_scale.v[v]; }
inline double sample_value(unsigned short v) { return (float)v / 65535.0f; }

template <class T>
void warp_columns(const T *src, const KmoImage *img, const double *G, double focal, const KmoBox *box, int c_begin,
                  int c_end, float *values, float *weights)
{
  const int rows = img->rows, cols = img->cols, ch = img->channels;
  const size_t plane_in = (size_t)rows * (size_t)cols;
  const size_t plane_out = (size_t)box->out_rows * (size_t)box->out_cols;
  const double half_x = cols / 2.0, half_y = rows / 2.0;
  for (int c = c_begin; c < c_end; ++c) {
    const double u = box->u0 + c;
    /* the point's u-part is the column's: on the cylinder sin and cos once a column */
    double p[3];
    kmo_surface_point(u, box->v0, focal, p);
    for (int r = 0; r < box->out_rows; ++r) {
      const size_t o = (size_t)c * (size_t)box->out_rows + (size_t)r;
      p[1] = focal > 0 ? (box->v0 + r) / focal : box->v0 + r;
      const double qz = G[6] * p[0] + G[7] * p[1] + G[8] * p[2];
      double x = NAN, y = NAN;
      if (qz > 0) {
        x = (G[0] * p[0] + G[1] * p[1] + G[2] * p[2]) / qz;
        y = (G[3] * p[0] + G[4] * p[1] + G[5] * p[2]) / qz;
      }
      if (!(x >= 1 && x <= cols && y >= 1 && y <= rows)) {
        for (int k = 0; k < ch; ++k) values[o + (size_t)k * plane_out] = NAN;
        weights[o] = 0;
        continue;
      }
      int x0, y0;
      double fx, fy;
      cell_of(x, cols, &x0, &fx);
      cell_of(y, rows, &y0, &fy);
      const size_t a = (size_t)x0 * (size_t)rows + (size_t)y0;
      const size_t dx = cols > 1 ? (size_t)rows : 0, dy = rows > 1 ? 1 : 0;
      for (int k = 0; k < ch; ++k) {
        const T *s = src + (size_t)k * plane_in + a;
        const double top = (1 - fx) * sample_value(s[0]) + fx * sample_value(s[dx]);
        const double bottom = (1 - fx) * sample_value(s[dy]) + fx * sample_value(s[dx + dy]);
        values[o + (size_t)k * plane_out] = (float)((1 - fy) * top + fy * bottom);
      }
      const double wx = std::min(x - 0.5, cols + 0.5 - x) / half_x;
      const double wy = std::min(y - 0.5, rows + 0.5 - y) / half_y;
      weights[o] = (float)(wx * wy);
    }
  }
}

}  // namespace

void kmo_warp(const KmoImage *img, const double G[9], double focal, const KmoBox *box, int threads, float *values,
              float *weights)
{
  const int n = box->out_cols;
  if (n <= 0 || box->out_rows <= 0) return;
  /* columns in contiguous parts, about four a thread so that uneven parts even out,
   * on common/'s pool */
  const int parts = std::max(1, std::min(n, 4 * std::max(1, threads)));
  auto run = [&](int part) {
    const int b = (int)((int64_t)n * part / parts), e = (int)((int64_t)n * (part + 1) / parts);
    if (img->data32)
      warp_columns(img->data32, img, G, focal, box, b, e, values, weights);
    else if (img->data64)
      warp_columns(img->data64, img, G, focal, box, b, e, values, weights);
    else if (img->data8)
      warp_columns(img->data8, img, G, focal, box, b, e, values, weights);
    else
      warp_columns(img->data16, img, G, focal, box, b, e, values, weights);
  };
  ks_parallel_for(parts, threads, run);
}

/* ---- pyramids ----------------------------------------------------------------- */

namespace {

inline int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

/* One axis of a step over `lines` lines of n samples each: sample k of line l is
 * src[l * ls + k * ks]; m outputs a line, written to dst[l * ld + j * kd]. */
struct Axis {
  int n, m;
  size_t ls, ks, ld, kd;
};

/* Output j of a line, its taps clamped into the line. */
inline float reduce_clamped(const float *src, const Axis &a, int j)
{
  const int c = 2 * j;
  return 0.0625f * src[clamp_index(c - 2, a.n) * a.ks] + 0.25f * src[clamp_index(c - 1, a.n) * a.ks] +
         0.375f * src[c * a.ks] + 0.25f * src[clamp_index(c + 1, a.n) * a.ks] +
         0.0625f * src[clamp_index(c + 2, a.n) * a.ks];
}

void reduce_line(const float *src, const Axis &a, float *dst)
{
  /* outputs 1 ... jb - 1 have their five taps inside the line: the same sums, unclamped */
  const int jb = std::max(1, std::min(a.m, (a.n - 3) / 2 + 1));
  const ptrdiff_t k1 = (ptrdiff_t)a.ks, k2 = 2 * k1;
  dst[0] = reduce_clamped(src, a, 0);
  for (int j = 1; j < jb; ++j) {
    const float *t = src + (size_t)(2 * j) * a.ks;
    dst[j * a.kd] = 0.0625f * t[-k2] + 0.25f * t[-k1] + 0.375f * t[0] + 0.25f * t[k1] + 0.0625f * t[k2];
  }
  for (int j = jb; j < a.m; ++j) dst[j * a.kd] = reduce_clamped(src, a, j);
}

void expand_line(const float *src, const Axis &a, float *dst)
{
  for (int i = 0; i < a.n; ++i) {
    const float x0 = src[clamp_index(i - 1, a.n) * a.ks], x1 = src[i * a.ks], x2 = src[clamp_index(i + 1, a.n) * a.ks];
    dst[(size_t)(2 * i) * a.kd] = (x0 + 6.0f * x1 + x2) / 8.0f;
    dst[(size_t)(2 * i + 1) * a.kd] = (x1 + x2) / 2.0f;
  }
}

/* Runs `line` over `lines` lines of axis a, in parts on the pool. */
template <class Line> void run_lines(const float *src, const Axis &a, int lines, int threads, float *dst, Line line)
{
  const int parts = std::max(1, std::min(lines, 8 * std::max(1, threads)));
  ks_parallel_for(parts, threads, [&](int part) {
    const int b = (int)((int64_t)lines * part / parts), e = (int)((int64_t)lines * (part + 1) / parts);
    for (int l = b; l < e; ++l) line(src + (size_t)l * a.ls, a, dst + (size_t)l * a.ld);
  });
}

/* Along the rows, column by column (contiguous in memory): output column j of a
 * channel combines whole columns of T (rows m1 each, cols of them) as `line` combines
 * samples; ch channels, in parts on the pool. */
void reduce_columns(const float *T, int m1, int cols, int m2, int j, float *y)
{
  const float *c0 = T + (size_t)clamp_index(2 * j - 2, cols) * m1, *c1 = T + (size_t)clamp_index(2 * j - 1, cols) * m1;
  const float *c2 = T + (size_t)(2 * j) * m1, *c3 = T + (size_t)clamp_index(2 * j + 1, cols) * m1;
  const float *c4 = T + (size_t)clamp_index(2 * j + 2, cols) * m1;
  (void)m2;
  for (int i = 0; i < m1; ++i)
    y[i] = 0.0625f * c0[i] + 0.25f * c1[i] + 0.375f * c2[i] + 0.25f * c3[i] + 0.0625f * c4[i];
}

void expand_columns(const float *T, int m1, int cols, int m2, int j, float *y)
{
  /* output columns 2i and 2i + 1 (0-based) from input column i */
  const int i = j / 2;
  const float *a = T + (size_t)clamp_index(i - 1, cols) * m1, *b = T + (size_t)i * m1;
  const float *d = T + (size_t)clamp_index(i + 1, cols) * m1;
  (void)m2;
  if (j % 2 == 0)
    for (int r = 0; r < m1; ++r) y[r] = (a[r] + 6.0f * b[r] + d[r]) / 8.0f;
  else
    for (int r = 0; r < m1; ++r) y[r] = (b[r] + d[r]) / 2.0f;
}

/* A separable step: down the columns of each channel into T (m1 x cols x channels),
 * then along the rows, a column of Y (m1 x m2 x channels) at a time. */
template <class Line, class Columns>
void separable(const float *X, int rows, int cols, int channels, int m1, int m2, int threads, float *Y, Line line,
               Columns columns, std::vector<float> &T)
{
  T.resize((size_t)m1 * cols * channels);
  /* columns: line l = (channel, column), its samples contiguous */
  Axis down{rows, m1, (size_t)rows, 1, (size_t)m1, 1};
  run_lines(X, down, cols * channels, threads, T.data(), line);
  const int n = m2 * channels;
  const int parts = std::max(1, std::min(n, 8 * std::max(1, threads)));
  ks_parallel_for(parts, threads, [&](int part) {
    const int b = (int)((int64_t)n * part / parts), e = (int)((int64_t)n * (part + 1) / parts);
    for (int q = b; q < e; ++q) {
      const int k = q / m2, j = q % m2;
      columns(T.data() + (size_t)k * m1 * cols, m1, cols, m2, j, Y + ((size_t)k * m2 + j) * m1);
    }
  });
}

}  // namespace

namespace {

/* kmo_reduce with the caller's scratch T (kept from call to call, its pages mapped) */
void reduce_into(const float *X, int rows, int cols, int channels, int threads, float *Y, std::vector<float> &T)
{
  if (rows <= 0 || cols <= 0 || channels <= 0) return;
  separable(X, rows, cols, channels, (rows + 1) / 2, (cols + 1) / 2, threads, Y, reduce_line, reduce_columns, T);
}

}  // namespace

void kmo_reduce(const float *X, int rows, int cols, int channels, int threads, float *Y)
{
  std::vector<float> T;
  reduce_into(X, rows, cols, channels, threads, Y, T);
}

void kmo_expand(const float *X, int rows, int cols, int channels, int threads, float *Y)
{
  if (rows <= 0 || cols <= 0 || channels <= 0) return;
  std::vector<float> T;
  separable(X, rows, cols, channels, 2 * rows, 2 * cols, threads, Y, expand_line, expand_columns, T);
}

/* ---- blends ------------------------------------------------------------------- */

namespace {

/* f(b, e) over contiguous parts [b, e) of 0 ... n-1 (columns), on the pool. */
template <class F> void by_columns(int n, int threads, const F &f)
{
  const int parts = std::max(1, std::min(n, 4 * std::max(1, threads)));
  ks_parallel_for(parts, threads, [&](int part) {
    f((int)((int64_t)n * part / parts), (int)((int64_t)n * (part + 1) / parts));
  });
}

/* The columns [b, e) of the canvas that tile t covers, in its own columns. */
inline bool tile_columns(const KmoTile &t, int b, int e, int *tb, int *te)
{
  *tb = std::max(b, t.c0) - t.c0;
  *te = std::min(e, t.c0 + t.cols) - t.c0;
  return t.rows > 0 && *tb < *te;
}

}  // namespace

void kmo_feather(const KmoTile *tiles, int n, int rows, int cols, int channels, int threads, float *P,
                 unsigned char *mask)
{
  const size_t plane = (size_t)rows * (size_t)cols;
  std::vector<float> den(plane);
  by_columns(cols, threads, [&](int b, int e) {
    for (int k = 0; k < channels; ++k)
      std::fill(P + k * plane + (size_t)b * rows, P + k * plane + (size_t)e * rows, 0.0f);
    std::fill(den.begin() + (size_t)b * rows, den.begin() + (size_t)e * rows, 0.0f);
    for (int i = 0; i < n; ++i) {
      const KmoTile &t = tiles[i];
      const size_t tplane = (size_t)t.rows * (size_t)t.cols;
      int cb, ce;
      if (!tile_columns(t, b, e, &cb, &ce)) continue;
      for (int c = cb; c < ce; ++c)
        for (int r = 0; r < t.rows; ++r) {
          const size_t s = (size_t)c * t.rows + r, o = (size_t)(t.c0 + c) * rows + (size_t)(t.r0 + r);
          const float w = t.W[s];
          for (int k = 0; k < channels; ++k) {
            float v = t.V[s + k * tplane] * t.gain;
            if (std::isnan(v)) v = 0;
            P[o + k * plane] = P[o + k * plane] + v * w;
          }
          den[o] = den[o] + w;
        }
    }
    for (size_t o = (size_t)b * rows; o < (size_t)e * rows; ++o) {
      const float d = std::max(den[o], FLT_MIN);
      mask[o] = den[o] > 0;
      for (int k = 0; k < channels; ++k) P[o + k * plane] = P[o + k * plane] / d;
    }
  });
}

namespace {

/* Y = A / max(D, floor) (D broadcast over the channels) + E (if given), on
 * rows x cols x channels arrays. */
void normalise(const float *A, const float *D, float floor, const float *E, int rows, int cols, int channels,
               int threads, float *Y)
{
  const size_t plane = (size_t)rows * (size_t)cols;
  by_columns(cols, threads, [&](int b, int e) {
    for (size_t o = (size_t)b * rows; o < (size_t)e * rows; ++o) {
      const float d = std::max(D[o], floor);
      for (int k = 0; k < channels; ++k) {
        const size_t q = o + k * plane;
        Y[q] = E ? A[q] / d + E[q] : A[q] / d;
      }
    }
  });
}

/* The buffers of one tile's pyramids, kept from tile to tile (their pages stay mapped). */
struct TileWork {
  std::vector<float> G, M, w, S, S2, w2, Gn, M2, T, R;
};

/* A tile's share of one level of the blend: on the columns [cb, ce) of the tile's
 * region at that level (hl rows), C = (G - expand(Gn)) M in each channel and M
 * itself, to be added to the level's num and den; used: the columns where M is not
 * 0 throughout (the others add nothing: num is never -0, so adding L * 0 leaves it
 * as it is). */
struct TileLevel {
  int hl = 0, cb = 0, ce = 0;
  std::vector<float> C, m;
  std::vector<unsigned char> used;
};

/* The level's share from G and M (hl x wl, channels planes of G) and Gn ((hl / 2) x
 * (wl / 2)): the Laplacian level by the expansion down the columns first into T as
 * kmo_expand does, then each output column from T with the same float expressions
 * (Gn null: the coarsest level, L = G); T only on the columns the used ones read. */
void contribute_level(const float *G, const float *Gn, const float *M, int hl, int wl, int channels, int threads,
                      std::vector<float> &T, TileLevel &out)
{
  const size_t pl = (size_t)hl * (size_t)wl;
  const int h2 = hl / 2, w2 = wl / 2;
  out.hl = hl;
  out.used.assign((size_t)wl, 0);
  by_columns(wl, threads, [&](int b, int e) {
    for (int c = b; c < e; ++c) {
      const float *m = M + (size_t)c * hl;
      int r = 0;
      while (r < hl && m[r] == 0) ++r;
      out.used[(size_t)c] = r < hl;
    }
  });
  int cb = 0, ce = wl;
  while (cb < wl && !out.used[(size_t)cb]) ++cb;
  while (ce > cb && !out.used[(size_t)ce - 1]) --ce;
  out.cb = cb;
  out.ce = ce;
  if (cb >= ce) return;
  const size_t span = (size_t)(ce - cb) * hl;
  out.C.resize(span * channels);
  out.m.resize(span);
  if (Gn) {
    /* the columns of T that output columns cb ... ce - 1 read (expand_columns: i - 1 ... i + 1, i = c / 2) */
    const int tb = clamp_index(cb / 2 - 1, w2), te = clamp_index((ce - 1) / 2 + 1, w2) + 1;
    T.resize((size_t)hl * w2 * channels);
    const int lines = (te - tb) * channels;
    const int parts = std::max(1, std::min(lines, 8 * std::max(1, threads)));
    Axis down{h2, hl, (size_t)h2, 1, (size_t)hl, 1};
    ks_parallel_for(parts, threads, [&](int part) {
      const int b = (int)((int64_t)lines * part / parts), e = (int)((int64_t)lines * (part + 1) / parts);
      for (int q = b; q < e; ++q) {
        const int k = q / (te - tb), j = tb + q % (te - tb);
        const size_t line = (size_t)k * w2 + j;
        expand_line(Gn + line * h2, down, T.data() + line * hl);
      }
    });
  }
  by_columns(ce - cb, threads, [&](int b, int e) {
    std::vector<float> y(Gn ? (size_t)hl : 0);
    for (int c = cb + b; c < cb + e; ++c) {
      if (!out.used[(size_t)c]) continue;
      const float *m = M + (size_t)c * hl;
      for (int k = 0; k < channels; ++k) {
        const float *g = G + k * pl + (size_t)c * hl;
        float *o = out.C.data() + k * span + (size_t)(c - cb) * hl;
        if (Gn) {
          expand_columns(T.data() + (size_t)k * hl * w2, hl, w2, wl, c, y.data());
          for (int r = 0; r < hl; ++r) {
            const float l = g[r] - y[r];
            o[r] = l * m[r];
          }
        } else {
          for (int r = 0; r < hl; ++r) o[r] = g[r] * m[r];
        }
      }
      std::memcpy(out.m.data() + (size_t)(c - cb) * hl, m, (size_t)hl * sizeof(float));
    }
  });
}

/* One tile's share of every level (level l of the canvas: (prow >> l) x (pcol >> l)),
 * its region's first row and column (level 0) in R0 and C0. */
struct TileShare {
  int R0 = 0, C0 = 0;
  std::vector<TileLevel> levels;
};

void multiband_tile(const KmoTile &t, int index, const int *label, int rows, int prow, int pcol, int channels,
                    int bands, int threads, TileWork &work, TileShare &share)
{
  const int step = 1 << bands;
  /* the tile grown to whole blocks of the coarsest level, and by one block around */
  const int R0 = std::max(0, t.r0 / step - 1) * step, C0 = std::max(0, t.c0 / step - 1) * step;
  const int R1 = std::min(prow, ((t.r0 + t.rows + step - 1) / step + 1) * step);
  const int C1 = std::min(pcol, ((t.c0 + t.cols + step - 1) / step + 1) * step);
  const int hr = R1 - R0, wc = C1 - C0;
  const size_t plane = (size_t)hr * (size_t)wc, tplane = (size_t)t.rows * (size_t)t.cols;
  share.R0 = R0;
  share.C0 = C0;
  share.levels.resize((size_t)bands + 1);
  std::vector<float> &G = work.G, &M = work.M, &w = work.w, &S = work.S, &S2 = work.S2, &w2 = work.w2,
                     &Gn = work.Gn, &M2 = work.M2;
  /* the level-to-level swaps leave the larger buffers on either side */
  if (G.capacity() < Gn.capacity()) G.swap(Gn);
  if (S.capacity() < S2.capacity()) S.swap(S2);
  if (w.capacity() < w2.capacity()) w.swap(w2);
  if (M.capacity() < M2.capacity()) M.swap(M2);
  G.resize(plane * channels);
  M.resize(plane);
  w.resize(plane);
  /* the finest level: the tile's values (0 where NaN) on the grown region, its
   * coverage w (1 where the first channel is a number) and its ownership M */
  by_columns(wc, threads, [&](int b, int e) {
    /* the region's rows r0 ... r1 - 1 are the tile's rows; the others, and the
     * columns beside the tile, are 0 */
    const int r0 = t.r0 - R0, r1 = r0 + t.rows;
    for (int c = b; c < e; ++c) {
      const int tc = C0 + c - t.c0;
      const size_t o = (size_t)c * hr;
      const bool inside = tc >= 0 && tc < t.cols;
      const int a = inside ? r0 : hr, z = inside ? r1 : hr;
      for (int k = 0; k < channels; ++k) {
        float *g = G.data() + o + k * plane;
        std::fill(g, g + a, 0.0f);
        std::fill(g + z, g + hr, 0.0f);
        if (!inside) continue;
        const float *v = t.V + (size_t)tc * t.rows + k * tplane;
        for (int r = a; r < z; ++r) {
          const float x = v[r - r0] * t.gain;
          g[r] = std::isnan(x) ? 0.0f : x;
        }
      }
      float *wo = w.data() + o, *mo = M.data() + o;
      std::fill(wo, wo + a, 0.0f);
      std::fill(wo + z, wo + hr, 0.0f);
      std::fill(mo, mo + a, 0.0f);
      std::fill(mo + z, mo + hr, 0.0f);
      if (!inside) continue;
      const float *v0 = t.V + (size_t)tc * t.rows;
      const int *lab = label + (size_t)(C0 + c) * rows + R0;
      for (int r = a; r < z; ++r) {
        wo[r] = std::isnan(v0[r - r0]) ? 0.0f : 1.0f;
        mo[r] = lab[r] == index ? 1.0f : 0.0f;
      }
    }
  });
  /* the Gaussian pyramid by normalised convolution: sums of the image's pixels and
   * of its coverage reduced alike (at the finest level the sums are G itself), so
   * that no edge shows where the image ends */
  for (int l = 0; l <= bands; ++l) {
    const int hl = hr >> l, wl = wc >> l;
    const size_t pl = (size_t)hl * (size_t)wl;
    if (l < bands) {
      const size_t p2 = pl / 4;
      S2.resize(p2 * channels);
      w2.resize(p2);
      Gn.resize(p2 * channels);
      reduce_into(l == 0 ? G.data() : S.data(), hl, wl, channels, threads, S2.data(), work.R);
      reduce_into(w.data(), hl, wl, 1, threads, w2.data(), work.R);
      normalise(S2.data(), w2.data(), 1e-12f, nullptr, hl / 2, wl / 2, channels, threads, Gn.data());
      contribute_level(G.data(), Gn.data(), M.data(), hl, wl, channels, threads, work.T, share.levels[(size_t)l]);
      G.swap(Gn);
      S.swap(S2);
      w.swap(w2);
      M2.resize(pl / 4);
      reduce_into(M.data(), hl, wl, 1, threads, M2.data(), work.R);
      M.swap(M2);
    } else {
      contribute_level(G.data(), nullptr, M.data(), hl, wl, channels, threads, work.T, share.levels[(size_t)l]);
    }
  }
}

}  // namespace

namespace {

/* num += a tile's share, den += its ownership, on every level (by columns). */
void add_share(const TileShare &share, int prow, int pcol, int channels, int bands, int threads,
               std::vector<std::vector<float>> &num, std::vector<std::vector<float>> &den)
{
  for (int l = 0; l <= bands; ++l) {
    const TileLevel &tl = share.levels[(size_t)l];
    if (tl.cb >= tl.ce) continue;
    const int PR = prow >> l, PC = pcol >> l, rl = share.R0 >> l, cl = share.C0 >> l, hl = tl.hl;
    const size_t lplane = (size_t)PR * (size_t)PC, span = (size_t)(tl.ce - tl.cb) * hl;
    float *nl = num[(size_t)l].data(), *dl = den[(size_t)l].data();
    by_columns(tl.ce - tl.cb, threads, [&](int b, int e) {
      for (int c = tl.cb + b; c < tl.cb + e; ++c) {
        if (!tl.used[(size_t)c]) continue;
        const size_t at = (size_t)(c - tl.cb) * hl;
        for (int k = 0; k < channels; ++k) {
          const float *C = tl.C.data() + k * span + at;
          float *o = nl + k * lplane + (size_t)(cl + c) * PR + rl;
          for (int r = 0; r < hl; ++r) o[r] = o[r] + C[r];
        }
        const float *m = tl.m.data() + at;
        float *d = dl + (size_t)(cl + c) * PR + rl;
        for (int r = 0; r < hl; ++r) d[r] = d[r] + m[r];
      }
    });
  }
}

/* Out = num / max(den, 1e-8) + expand(Qc) on a level of hl x wl (Qc a level coarser),
 * the expansion down the columns first into T as kmo_expand does, then each output
 * column from T, with normalise's expression; only out's first out_rows rows and
 * out_cols columns (out is out_rows x out_cols x channels). */
void collapse_level(const float *Qc, int hl, int wl, int channels, const float *num, const float *den, int threads,
                    std::vector<float> &T, float *out, int out_rows, int out_cols)
{
  const int h2 = hl / 2, w2 = wl / 2;
  const size_t pl = (size_t)hl * (size_t)wl, oplane = (size_t)out_rows * (size_t)out_cols;
  T.resize((size_t)hl * w2 * channels);
  Axis down{h2, hl, (size_t)h2, 1, (size_t)hl, 1};
  run_lines(Qc, down, w2 * channels, threads, T.data(), expand_line);
  by_columns(out_cols, threads, [&](int b, int e) {
    std::vector<float> y((size_t)hl);
    for (int c = b; c < e; ++c)
      for (int k = 0; k < channels; ++k) {
        expand_columns(T.data() + (size_t)k * hl * w2, hl, w2, wl, c, y.data());
        const float *a = num + k * pl + (size_t)c * hl, *d = den + (size_t)c * hl;
        float *o = out + k * oplane + (size_t)c * out_rows;
        for (int r = 0; r < out_rows; ++r) o[r] = a[r] / std::max(d[r], 1e-8f) + y[r];
      }
  });
}

}  // namespace

void kmo_multiband(const KmoTile *tiles, int n, int rows, int cols, int channels, int bands, int threads, float *P,
                   unsigned char *mask)
{
  const size_t plane = (size_t)rows * (size_t)cols;
  /* each pixel belongs to the first tile of largest weight there */
  std::vector<float> best(plane, 0.0f);
  std::vector<int> label(plane, -1);
  by_columns(cols, threads, [&](int b, int e) {
    for (int i = 0; i < n; ++i) {
      const KmoTile &t = tiles[i];
      int cb, ce;
      if (!tile_columns(t, b, e, &cb, &ce)) continue;
      for (int c = cb; c < ce; ++c)
        for (int r = 0; r < t.rows; ++r) {
          const size_t o = (size_t)(t.c0 + c) * rows + (size_t)(t.r0 + r);
          const float w = t.W[(size_t)c * t.rows + r];
          if (w > best[o]) {
            best[o] = w;
            label[o] = i;
          }
        }
    }
    for (size_t o = (size_t)b * rows; o < (size_t)e * rows; ++o) mask[o] = best[o] > 0;
  });
  const int step = 1 << bands;
  const int prow = (rows + step - 1) / step * step, pcol = (cols + step - 1) / step * step;
  std::vector<std::vector<float>> num(bands + 1), den(bands + 1);
  for (int l = 0; l <= bands; ++l) {
    const size_t pl = (size_t)(prow >> l) * (size_t)(pcol >> l);
    num[l].assign(pl * channels, 0.0f);
    den[l].assign(pl, 0.0f);
  }
  /* the tiles' shares, several tiles at once on a thread each (as many as the
   * threads, within KMO_BLEND_WORK_BYTES of buffers), or one after another on all
   * the threads: each share has the same bits either way */
  std::vector<TileShare> shares((size_t)n);
  double largest = 0;
  for (int i = 0; i < n; ++i)
    largest = std::max(largest, ((double)tiles[i].rows + 2.0 * step) * ((double)tiles[i].cols + 2.0 * step));
  const double per_tile = largest * (3.5 * channels + 3.5) * sizeof(float);   /* its buffers and share */
  const int together = std::max(1, std::min({n, threads, (int)std::min(1e6, KMO_BLEND_WORK_BYTES / per_tile)}));
  /* tiles in `together` runs of consecutive ones, each run's buffers kept from tile to
   * tile (their pages stay mapped); one run: each share added as soon as it is made */
  const int inner = together == 1 ? threads : 1;
  TileShare one;
  ks_parallel_for(together, together, [&](int g) {
    TileWork work;
    const int b = (int)((int64_t)n * g / together), e = (int)((int64_t)n * (g + 1) / together);
    for (int i = b; i < e; ++i) {
      if (tiles[i].rows <= 0 || tiles[i].cols <= 0) continue;
      TileShare &share = together == 1 ? one : shares[(size_t)i];
      multiband_tile(tiles[i], i, label.data(), rows, prow, pcol, channels, bands, inner, work, share);
      if (together == 1) add_share(share, prow, pcol, channels, bands, threads, num, den);
    }
  });
  /* the shares added in the tiles' order */
  for (int i = 0; i < n && together > 1; ++i)
    if (!shares[(size_t)i].levels.empty()) add_share(shares[(size_t)i], prow, pcol, channels, bands, threads, num, den);
  shares.clear();
  shares.shrink_to_fit();
  /* collapse, coarsest first, the finest level straight into P */
  std::vector<float> Q, Qn, T;
  Q.resize(num[bands].size());
  normalise(num[bands].data(), den[bands].data(), 1e-8f, nullptr, prow >> bands, pcol >> bands, channels, threads,
            Q.data());
  if (bands == 0) {
    for (int k = 0; k < channels; ++k)
      for (int c = 0; c < cols; ++c)
        std::memcpy(P + k * plane + (size_t)c * rows, Q.data() + ((size_t)k * pcol + c) * prow,
                    (size_t)rows * sizeof(float));
    return;
  }
  for (int l = bands - 1; l >= 0; --l) {
    const int hl = prow >> l, wl = pcol >> l;
    num[l + 1].clear();
    num[l + 1].shrink_to_fit();
    if (l > 0) {
      Qn.resize(num[l].size());
      collapse_level(Q.data(), hl, wl, channels, num[l].data(), den[l].data(), threads, T, Qn.data(), hl, wl);
      Q.swap(Qn);
    } else {
      collapse_level(Q.data(), hl, wl, channels, num[l].data(), den[l].data(), threads, T, P, rows, cols);
    }
  }
}

/* ---- what a command needs ----------------------------------------------------- */

double kmo_warp_need(int out_rows, int out_cols, int channels, int threads)
{
  const double plane = (double)out_rows * out_cols;
  return 2 * 4 * plane * (channels + 1) + ks_pool_bytes(threads); /* V and W, and the host's copy */
}

double kmo_step_need(int reduce, int rows, int cols, int channels, int threads)
{
  const double m1 = reduce ? (rows + 1) / 2 : 2.0 * rows, m2 = reduce ? (cols + 1) / 2 : 2.0 * cols;
  /* the pass down the columns, then Y with the host's copy */
  return 4 * m1 * cols * channels + 2 * 4 * m1 * m2 * channels + ks_pool_bytes(threads);
}

double kmo_blend_need(int multiband, const KmoTile *tiles, int n, int rows, int cols, int channels, int bands,
                      int threads)
{
  const double plane = (double)rows * cols, ch = channels;
  /* P and MASK with the host's copies, the mask and the weights' sums (feather) or
   * the largest weights and their tiles (multiband) */
  double need = 2 * 4 * plane * ch + 3 * plane + 8 * plane + n * sizeof(KmoTile) + ks_pool_bytes(threads);
  if (!multiband) return need;
  const int step = 1 << bands;
  const double prow = std::ceil((double)rows / step) * step, pcol = std::ceil((double)cols / step) * step;
  /* each tile's region, as multiband_tile grows it, and its share of the levels */
  double region = 0, shares = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    const KmoTile &t = tiles[i];
    largest = std::max(largest, ((double)t.rows + 2.0 * step) * ((double)t.cols + 2.0 * step));
    if (t.rows <= 0 || t.cols <= 0) continue;
    const double r0 = std::max(0, t.r0 / step - 1) * (double)step, c0 = std::max(0, t.c0 / step - 1) * (double)step;
    const double r1 = std::min(prow, (std::floor((t.r0 + t.rows + step - 1.0) / step) + 1) * step);
    const double c1 = std::min(pcol, (std::floor((t.c0 + t.cols + step - 1.0) / step) + 1) * step);
    const double a = (r1 - r0) * (c1 - c0);
    region = std::max(region, a);
    shares += 4.0 / 3 * a * 4 * (ch + 1) + 4.0 / 3 * (c1 - c0); /* values, weights, columns used */
  }
  /* the tiles made at once, as kmo_multiband counts them: each with its buffers (ten,
   * at twice their largest), and every share kept until they are added; one at a
   * time, one share */
  const double per_tile = largest * (3.5 * ch + 3.5) * sizeof(float);
  const double together = std::max(1.0, std::min({(double)n, (double)threads, std::min(1e6, KMO_BLEND_WORK_BYTES / per_tile)}));
  const double work = together * 2 * region * 4 * (6 * ch + 4);
  if (together == 1) shares = 4.0 / 3 * region * 4 * (ch + 1) + 4.0 / 3 * pcol;
  /* the levels' sums (a third more than the finest), the collapse's two levels and
   * its pass down the columns, at twice their length */
  const double levels = 4.0 / 3 * prow * pcol * 4 * (ch + 1);
  const double collapse = 2 * 4 * prow * pcol * ch * 2.5;
  return need + levels + work + shares + collapse;
}

/* ---- the gateway ------------------------------------------------------------- */

namespace {

bool all_finite(const double *v, size_t n)
{
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

}  // namespace

/* The words of each command's memory messages. */
static const ks_memory_call warp_words = {"the warp", "for this image and box", "a smaller 'MaxPixels' needs less"};
static const ks_memory_call step_words = {"the pyramid step", "for this array", "a smaller array needs less"};
static const ks_memory_call blend_words = {"the blend", "for this canvas and these tiles",
                                           "a smaller 'MaxPixels', or 'Blend' 'feather', needs less"};

/* A command refused when its need exceeds the room (common/ks_refusal.h). */
static void refuse_beyond_room(ks_need *need, double bytes, const ks_memory_call &call)
{
  ks_refuse_beyond_room("keysift:keymosaic_core:outOfMemory", need, bytes, call);
}

/* THREADS: 1 ... 1024, or 0 for the cores this process may use. */
static int threads_arg(const mxArray *a)
{
  if (!uIsRealScalar(a) || !(mxGetPr(a)[0] == 0 || ks_threads_ok(mxGetPr(a)[0])))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badThreads", "THREADS must be an integer from 0 to 1024");
  const int t = (int)mxGetPr(a)[0];
  return t > 0 ? t : std::min((int)KMO_MAX_THREADS, ks_default_threads());
}

/* Y = keymosaic_core('reduce' | 'expand', X, THREADS) */
static void pyramid_step(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin != 3) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin", "Three input arguments required: COMMAND, X, THREADS");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargout", "Too many output arguments");
  char cmd[8] = {0};
  const bool str = uIsString(in[0], -1) && mxGetString(in[0], cmd, sizeof cmd) == 0;
  const bool reduce = str && std::strcmp(cmd, "reduce") == 0, expand = str && std::strcmp(cmd, "expand") == 0;
  if (!reduce && !expand)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badCommand", "COMMAND must be 'reduce', 'expand', 'feather' or 'multiband'");
  const mxArray *X = in[1];
  if (mxGetClassID(X) != mxSINGLE_CLASS || mxIsComplex(X) || mxIsSparse(X) || mxGetNumberOfDimensions(X) > 3)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badX", "X must be a real single array, rows x cols x channels");
  const mwSize *d = mxGetDimensions(X);
  int rows = 0, cols = 0, ch = 0;
  if (!size_to_int(d[0], &rows) || !size_to_int(d[1], &cols) ||
      !size_to_int(mxGetNumberOfDimensions(X) > 2 ? d[2] : 1, &ch) ||
      (expand && 4.0 * rows * cols * ch > (double)INT_MAX))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:tooLarge", "X is too large: the result must hold fewer than 2^31 elements");
  const int threads = threads_arg(in[2]);
  const int m1 = reduce ? (rows + 1) / 2 : 2 * rows, m2 = reduce ? (cols + 1) / 2 : 2 * cols;
  refuse_beyond_room(need, kmo_step_need(reduce, rows, cols, ch, threads), step_words);
  mwSize yd[3] = {(mwSize)m1, (mwSize)m2, (mwSize)ch};
  out[0] = mxCreateNumericArray(3, yd, mxSINGLE_CLASS, mxREAL);
  const float *x = (const float *)mxGetData(X);
  float *y = (float *)mxGetData(out[0]);
  if (reduce)
    kmo_reduce(x, rows, cols, ch, threads, y);
  else
    kmo_expand(x, rows, cols, ch, threads, y);
}

/* [P, MASK] = keymosaic_core('feather', V, W, TILES, CANVAS, THREADS)
 * [P, MASK] = keymosaic_core('multiband', V, W, TILES, CANVAS, BANDS, THREADS)
 * V and W hold every tile one after another, or the first tile's arrays with V and
 * W of each further tile following THREADS (V2, W2, V3, W3, ...: no copy of them). */
static void blend_step(bool multiband, int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  const int fixed = multiband ? 7 : 6;
  if (multiband && (nin < fixed || (nin - fixed) % 2 != 0))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin",
                      "Seven input arguments required: COMMAND, V, W, TILES, CANVAS, BANDS, THREADS");
  if (!multiband && (nin < fixed || (nin - fixed) % 2 != 0))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin", "Six input arguments required: COMMAND, V, W, TILES, CANVAS, THREADS");
  if (nout > 2) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargout", "Too many output arguments");
  const mxArray *C = in[4];
  if (!uIsRealMatrix(C, 1, 3) || !all_finite(mxGetPr(C), 3))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badCanvas", "CANVAS must be [rows cols channels], positive integers");
  const double *cv = mxGetPr(C);
  for (int k = 0; k < 3; ++k)
    if (!(cv[k] >= 1 && cv[k] <= INT_MAX && cv[k] == std::floor(cv[k])))
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badCanvas", "CANVAS must be [rows cols channels], positive integers");
  const int rows = (int)cv[0], cols = (int)cv[1], ch = (int)cv[2];
  int bands = 0;
  if (multiband) {
    const mxArray *B = in[5];
    if (!uIsRealScalar(B) || !(mxGetPr(B)[0] >= 0 && mxGetPr(B)[0] <= 16) || mxGetPr(B)[0] != std::floor(mxGetPr(B)[0]))
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badBands", "BANDS must be an integer from 0 to 16");
    bands = (int)mxGetPr(B)[0];
  }
  /* the padded canvas of the finest level, and its levels above, must fit */
  const double step = std::ldexp(1.0, bands);
  const double padded = std::ceil(rows / step) * step * std::ceil(cols / step) * step;
  if (padded * ch > (double)INT_MAX)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:tooLarge", "CANVAS is too large: the mosaic must hold fewer than 2^31 elements");
  const int threads = threads_arg(in[fixed - 1]);
  const mxArray *V = in[1], *W = in[2], *T = in[3];
  for (int a = 1; a < nin; a = a == 2 ? fixed : a + 1)
    if (mxGetClassID(in[a]) != mxSINGLE_CLASS || mxIsComplex(in[a]) || mxIsSparse(in[a]))
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles", "V and W must be real single arrays");
  const char *tiles_message =
      "TILES must be n x 4 or n x 5, each tile's [first row, first column, rows, cols] on the canvas and a gain";
  int n = -1;
  if (mxGetClassID(T) != mxDOUBLE_CLASS || !size_to_int(mxGetM(T), &n)) n = -1;
  const int tcols = n >= 0 && uIsRealMatrix(T, n, 5) ? 5 : 4;
  if (n < 0 || !uIsRealMatrix(T, n, tcols) || !all_finite(mxGetPr(T), (size_t)n * tcols))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles", "%s", tiles_message);
  std::vector<KmoTile> tiles((size_t)n);
  const double *td = mxGetPr(T);
  const double nv = (double)mxGetM(V) * (double)mxGetN(V), nw = (double)mxGetM(W) * (double)mxGetN(W);
  double used = 0;
  for (int i = 0; i < n; ++i) {
    const double r0 = td[i], c0 = td[i + n], h = td[i + 2 * n], w = td[i + 3 * n];
    if (!(r0 >= 1 && c0 >= 1 && h >= 0 && w >= 0 && r0 == std::floor(r0) && c0 == std::floor(c0) &&
          h == std::floor(h) && w == std::floor(w) && r0 - 1 + h <= rows && c0 - 1 + w <= cols))
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles", "%s", tiles_message);
    KmoTile &t = tiles[(size_t)i];
    t.r0 = (int)r0 - 1;
    t.c0 = (int)c0 - 1;
    t.rows = (int)h;
    t.cols = (int)w;
    if (tcols == 5) t.gain = (float)td[i + 4 * n];
    used += h * w;
  }
  if (nin == fixed) {
    if (nv != used * ch || nw != used || mxGetNumberOfDimensions(V) > 2 || mxGetNumberOfDimensions(W) > 2)
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles",
                        "V and W must hold the tiles' values and weights, one tile after another");
    const float *v = (const float *)mxGetData(V), *w = (const float *)mxGetData(W);
    for (KmoTile &t : tiles) {
      t.V = v;
      t.W = w;
      v += (size_t)t.rows * (size_t)t.cols * (size_t)ch;
      w += (size_t)t.rows * (size_t)t.cols;
    }
  } else {
    if (nin != fixed + 2 * (n - 1))
      mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles", "V and W must be given for each tile, after THREADS");
    for (int i = 0; i < n; ++i) {
      KmoTile &t = tiles[(size_t)i];
      const mxArray *vi = i == 0 ? V : in[fixed + 2 * (i - 1)], *wi = i == 0 ? W : in[fixed + 2 * (i - 1) + 1];
      const double plane = (double)t.rows * (double)t.cols;
      if ((double)mxGetM(vi) * (double)mxGetN(vi) != plane * ch || (double)mxGetM(wi) * (double)mxGetN(wi) != plane)
        mexErrMsgIdAndTxt("keysift:keymosaic_core:badTiles",
                          "V and W must hold the tiles' values and weights, one tile after another");
      t.V = (const float *)mxGetData(vi);
      t.W = (const float *)mxGetData(wi);
    }
  }
  refuse_beyond_room(need, kmo_blend_need(multiband, tiles.data(), n, rows, cols, ch, bands, threads), blend_words);
  mwSize pd[3] = {(mwSize)rows, (mwSize)cols, (mwSize)ch};
  out[0] = mxCreateNumericArray(3, pd, mxSINGLE_CLASS, mxREAL);
  std::vector<unsigned char> mask((size_t)rows * (size_t)cols);
  float *P = (float *)mxGetData(out[0]);
  if (multiband)
    kmo_multiband(tiles.data(), n, rows, cols, ch, bands, threads, P, mask.data());
  else
    kmo_feather(tiles.data(), n, rows, cols, ch, threads, P, mask.data());
  if (nout > 1) {
    out[1] = mxCreateNumericMatrix((mwSize)rows, (mwSize)cols, mxUINT8_CLASS, mxREAL);
    std::memcpy(mxGetData(out[1]), mask.data(), mask.size());
  }
}

static void gateway(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin >= 1 && mxIsChar(in[0])) {
    char cmd[16] = {0};
    if (uIsString(in[0], -1) && mxGetString(in[0], cmd, sizeof cmd) == 0 &&
        (std::strcmp(cmd, "feather") == 0 || std::strcmp(cmd, "multiband") == 0))
      blend_step(cmd[0] == 'm', nout, out, nin, in, need);
    else
      pyramid_step(nout, out, nin, in, need);
    return;
  }
  if (nin != 5) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin", "Five input arguments required: I, G, BOX, FOCAL, THREADS");
  if (nout > 2) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargout", "Too many output arguments");
  const mxArray *I = in[0];
  const mxClassID cls = mxGetClassID(I);
  if ((cls != mxDOUBLE_CLASS && cls != mxSINGLE_CLASS && cls != mxUINT8_CLASS && cls != mxUINT16_CLASS) ||
      mxIsComplex(I) || mxIsSparse(I) || mxGetNumberOfDimensions(I) > 3)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badI",
                      "I must be a real single, double, uint8 or uint16 image, rows x cols x channels");
  const mwSize *d = mxGetDimensions(I);
  const size_t nd = mxGetNumberOfDimensions(I);
  KmoImage img;
  if (!size_to_int(d[0], &img.rows) || !size_to_int(d[1], &img.cols) ||
      !size_to_int(nd > 2 ? d[2] : 1, &img.channels))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:tooLarge", "I is too large: its sizes must fit in a 32-bit int");
  if (!uIsRealMatrix(in[1], 3, 3) || !all_finite(mxGetPr(in[1]), 9))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badG", "G must be a finite real 3 x 3 matrix");
  if (!uIsRealMatrix(in[2], 1, 4) || !all_finite(mxGetPr(in[2]), 4))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badBox", "BOX must be [u0 v0 width height], finite");
  const double *b = mxGetPr(in[2]);
  if (!(b[2] >= 0 && b[3] >= 0 && b[2] <= INT_MAX && b[3] <= INT_MAX) || b[2] != std::floor(b[2]) ||
      b[3] != std::floor(b[3]))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badBox", "BOX's width and height must be integers from 0 to 2^31 - 1");
  if (!(std::fabs(b[0]) <= 1e15 && std::fabs(b[1]) <= 1e15))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badBox", "BOX's corner must lie within 1e15 of the origin");
  KmoBox box;
  box.u0 = b[0];
  box.v0 = b[1];
  box.out_cols = (int)b[2];
  box.out_rows = (int)b[3];
  const double planes = (double)box.out_rows * (double)box.out_cols;
  if (planes * std::max(1, img.channels) > (double)INT_MAX)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:tooLarge", "BOX is too large: the output must hold fewer than 2^31 elements");
  if (!uIsRealScalar(in[3]) || !(mxGetPr(in[3])[0] >= 0) || !std::isfinite(mxGetPr(in[3])[0]))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badFocal", "FOCAL must be 0 (the plane) or a positive finite focal length");
  const double focal = mxGetPr(in[3])[0];
  const int threads = threads_arg(in[4]);

  if (cls == mxSINGLE_CLASS)
    img.data32 = (const float *)mxGetData(I);
  else if (cls == mxDOUBLE_CLASS)
    img.data64 = mxGetPr(I);
  else if (cls == mxUINT8_CLASS)
    img.data8 = (const unsigned char *)mxGetData(I);
  else
    img.data16 = (const unsigned short *)mxGetData(I);
  double G[9];
  const double *g = mxGetPr(in[1]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G[3 * i + j] = g[i + 3 * j];

  refuse_beyond_room(need, kmo_warp_need(box.out_rows, box.out_cols, img.channels, threads), warp_words);
  mwSize vd[3] = {(mwSize)box.out_rows, (mwSize)box.out_cols, (mwSize)img.channels};
  out[0] = mxCreateNumericArray(3, vd, mxSINGLE_CLASS, mxREAL);
  mxArray *W = mxCreateNumericMatrix((mwSize)box.out_rows, (mwSize)box.out_cols, mxSINGLE_CLASS, mxREAL);
  float *values = (float *)mxGetData(out[0]), *weights = (float *)mxGetData(W);
  if (img.channels == 0 || img.rows == 0 || img.cols == 0) {
    /* nothing to read: every pixel is outside the image */
    const size_t n = (size_t)box.out_rows * (size_t)box.out_cols;
    for (size_t k = 0; k < n * (size_t)img.channels; ++k) values[k] = NAN;
    for (size_t k = 0; k < n; ++k) weights[k] = 0;
  } else {
    kmo_warp(&img, G, focal, &box, threads, values, weights);
  }
  if (nout > 1)
    out[1] = W;
  else
    mxDestroyArray(W);
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  ks_need need;
  try {
    gateway(nout, out, nin, in, &need);
  } catch (const std::bad_alloc &) { /* the command's buffers are released by now */
    ks_report_failure("keysift:keymosaic_core:outOfMemory", need);
  }
}
