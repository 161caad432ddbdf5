/* ke_scalespace.cpp - the Gaussian octaves, tile by tile.
 *
 * An octave is never made whole. Its pixels are cut into square tiles, and a tile
 * makes each level on its core and a halo around it (OctavePlan::reach), in one
 * thread's buffers: level 0 from its base, made on the spot from the image
 * (doubled -o times with the pipeline's double_image, itself, or every 2^o-th
 * pixel: no copy of the whole image), or, after the first octave, levels 0 .. 2 copied
 * from the three levels the octave before left; each later level smoothed from the
 * one before with gaussblur's region core. A level's halo holds every tap of the
 * next level's smoothing and every sample the stages read around the core, and a
 * tap beyond the octave's edge is clamped at that edge as in the whole level: so
 * each sample has the bits of the whole octave, whatever the tile's size.
 * The tile then leaves every second pixel of its core on levels S .. S+2 for the
 * next octave, in a ring of columns: the next octave's tiles start as soon as the
 * columns they read are made, and the ring holds no more than they need.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gaussblur.h"
#include "ke_engine.h"

namespace ke {

double level_sigma(int l, int S)
{
  /* the pipeline's level index l+1 (1-based): sigma0 2^((smin + l + 1 - 2) / S) dk */
  const double dk = std::sqrt(std::pow(2.0, 2.0 / S) - 1);
  return SIGMA0 * std::pow(2.0, (double)(SMIN + l - 1) / S) * dk;
}

void plan_filter(OctavePlan &p, int l, double sigma)
{
  const int W = gaussian_halfwidth(sigma);
  p.W[(size_t)l] = W;
  p.g0[(size_t)l].assign(W < 0 ? 0 : 2 * (size_t)W + 1, 0.0);
  if (W >= 0) gaussian_filter(p.g0[(size_t)l].data(), sigma, W);
}

void plan_tiles(OctavePlan &p, int tile)
{
  p.tile = std::max(1, tile);
  p.row_tiles = (p.M + p.tile - 1) / p.tile;
  p.col_tiles = (p.N + p.tile - 1) / p.tile;
}

void plan_reach(OctavePlan &p, const std::vector<int> &need)
{
  const int cap = std::max(p.M, p.N); /* beyond it a halo holds the whole octave */
  p.reach.assign((size_t)p.L, 0);
  for (int l = p.L - 1; l >= 0; --l) {
    int r = need[(size_t)l];
    if (l + 1 < p.L && l + 1 >= p.first) r = std::max(r, p.reach[(size_t)l + 1] + std::max(p.W[(size_t)l + 1], 0));
    p.reach[(size_t)l] = std::min(r, cap);
  }
  p.base_reach = p.first == 1 ? std::min(p.reach[0] + std::max(p.W[0], 0), cap) : 0;
  p.halo = *std::max_element(p.reach.begin(), p.reach.end());
}

double nearest_pixel(double v, int n) { return std::min(std::max(std::floor(v + 0.5), 0.0), (double)(n - 1)); }

int owner_tile(const OctavePlan &p, double x, double y)
{
  return (int)(nearest_pixel(y, p.M) / p.tile) + p.row_tiles * (int)(nearest_pixel(x, p.N) / p.tile);
}

Tile tile_at(const OctavePlan &p, int k)
{
  Tile t;
  t.M = p.M;
  t.N = p.N;
  t.L = p.L;
  t.index = k;
  t.r0 = (k % p.row_tiles) * p.tile;
  t.r1 = std::min(p.M, t.r0 + p.tile);
  t.c0 = (k / p.row_tiles) * p.tile;
  t.c1 = std::min(p.N, t.c0 + p.tile);
  const int R = p.halo; /* the rectangle holds every level's reach */
  t.ys = std::max(0, t.r0 - R);
  t.xs = std::max(0, t.c0 - R);
  t.h = std::min(p.M, t.r1 + R) - t.ys; /* at most held_rows() */
  t.w = std::min(p.N, t.c1 + R) - t.xs;
  return t;
}

namespace {

/* Rows [y0, y1) and columns [x0, x1): a rectangle of the octave. */
struct Rect {
  int y0, y1, x0, x1;
  int rows() const { return y1 - y0; }
  int cols() const { return x1 - x0; }
};

/* The tile's core and r pixels around it, within the octave. */
Rect around(const Tile &t, int r)
{
  return Rect{std::max(0, t.r0 - r), std::min(t.M, t.r1 + r), std::max(0, t.c0 - r), std::min(t.N, t.c1 + r)};
}

/* Rectangle b of the image at octave o (o <= 0: its size M_img 2^-o x N_img 2^-o;
 * o > 0: every 2^o-th pixel) into B (b.rows() x b.cols()): the image itself at
 * o = 0; below, the image doubled -o times with the pipeline's double_image (row
 * Y of a column interpolated from the column below it: c[Y/2] for an even Y, the
 * mean of c[Y/2] and c[Y/2 + 1] for an odd one, the last row repeating; column X
 * likewise from columns X/2 and X/2 + 1). tmp: scratch for the rectangle below. */
void image_rect(const ke_image &im, int o, const Rect &b, double *B, Scratch<double> &tmp)
{
  if (o == 0) {
    im.region(im.ctx, b.x0, b.x1, b.y0, b.y1, B);
    return;
  }
  if (o > 0) {
    const int step = 1 << o, span = (b.rows() - 1) * step + 1;
    double *col = tmp.get((size_t)span);
    for (int X = b.x0; X < b.x1; ++X) {
      im.region(im.ctx, X * step, X * step + 1, b.y0 * step, b.y0 * step + span, col);
      double *out = B + (size_t)b.rows() * (X - b.x0);
      for (int i = 0; i < b.rows(); ++i) out[i] = col[(size_t)i * step];
    }
    return;
  }
  const int Mi = (int)((long long)im.M << (-o - 1)), Ni = (int)((long long)im.N << (-o - 1)); /* the octave above */
  const Rect a{b.y0 / 2, std::min(Mi, (b.y1 - 1) / 2 + 2), b.x0 / 2, std::min(Ni, (b.x1 - 1) / 2 + 2)};
  const int hi = a.rows(), rows = b.rows();
  double *cols = tmp.get((size_t)hi * a.cols() + 2 * (size_t)rows);
  double *R0 = cols + (size_t)hi * a.cols(), *R1 = R0 + rows;
  if (o == -1) {
    im.region(im.ctx, a.x0, a.x1, a.y0, a.y1, cols);
  } else {
    Scratch<double> below(tmp.meter);
    image_rect(im, o + 1, a, cols, below);
  }
  /* column j above interpolated onto rows [y0, y1): row 2m from c[m], row 2m + 1 the
     mean of c[m] and c[m + 1] (c[m] itself on the last row above) */
  auto column = [&](int j, double *R) {
    const double *c = cols + (size_t)hi * (j - a.x0) - a.y0;
    double *r = R - b.y0;
    int Y = b.y0;
    if (Y % 2) {
      r[Y] = Y / 2 + 1 >= Mi ? c[Y / 2] : 0.5 * (c[Y / 2] + c[Y / 2 + 1]);
      ++Y;
    }
    const int pairs_end = std::min(b.y1 - 1, 2 * (Mi - 1)); /* even rows Y < pairs_end: Y + 1 has a row below */
    for (; Y < pairs_end; Y += 2) {
      const int m = Y / 2;
      r[Y] = c[m];
      r[Y + 1] = 0.5 * (c[m] + c[m + 1]);
    }
    for (; Y < b.y1; ++Y) r[Y] = Y % 2 == 0 || Y / 2 + 1 >= Mi ? c[Y / 2] : 0.5 * (c[Y / 2] + c[Y / 2 + 1]);
  };
  /* each column above interpolated once: R0 holds column j0, R1 column j0 + 1 */
  int j0 = -1, j1 = -1;
  for (int X = b.x0; X < b.x1; ++X) {
    const int j = X / 2;
    if (j0 != j) {
      if (j1 == j) {
        std::swap(R0, R1);
        std::swap(j0, j1);
      } else {
        column(j, R0);
        j0 = j;
      }
    }
    double *out = B + (size_t)rows * (X - b.x0);
    if (X % 2 == 0 || j + 1 >= Ni) {
      std::memcpy(out, R0, sizeof(double) * rows);
    } else {
      if (j1 != j + 1) {
        column(j + 1, R1);
        j1 = j + 1;
      }
      for (int i = 0; i < rows; ++i) out[i] = 0.5 * (R0[i] + R1[i]);
    }
  }
}

/* Level l of the tile on its rectangle `to`, smoothed by the plan's filter from the
 * image I of rectangle `from` (column stride from.rows()), which holds every tap. */
void smooth_level(Tile &t, int l, const OctavePlan &p, const double *I, const Rect &from, const Rect &to,
                  TileScratch &s)
{
  double *J = t.level(l) + (to.y0 - t.ys) + (ptrdiff_t)t.h * (to.x0 - t.xs);
  const int W = p.W[(size_t)l];
  const ptrdiff_t ldI = from.rows();
  if (W < 0) {
    for (int x = to.x0; x < to.x1; ++x)
      std::memcpy(J + (ptrdiff_t)t.h * (x - to.x0), I + (to.y0 - from.y0) + ldI * (x - from.x0),
                  sizeof(double) * to.rows());
    return;
  }
  double *scratch = s.smooth.get(gaussian_region_scratch(to.rows(), to.cols(), W));
  gaussian_smooth_region(J, t.h, I, ldI, from.rows(), from.cols(), p.g0[(size_t)l].data(), W, to.y0 - from.y0, to.y1 - from.y0,
                         to.x0 - from.x0, to.x1 - from.x0, scratch, 0);
}

} // namespace

void tile_levels(Tile &t, const OctavePlan &p, TileScratch &s)
{
  t.buf = s.levels.get((size_t)t.so() * p.L);
  const Rect held{t.ys, t.ys + t.h, t.xs, t.xs + t.w};
  if (p.source == FROM_LEVELS) {
    for (int l = 0; l < p.first; ++l) {
      const Rect r = around(t, p.reach[(size_t)l]);
      const double *src = p.levels + (size_t)p.M * p.ring_cols * l;
      for (int x = r.x0; x < r.x1; ++x)
        std::memcpy(t.level(l) + (r.y0 - t.ys) + (ptrdiff_t)t.h * (x - t.xs),
                    src + r.y0 + (size_t)p.M * (x % p.ring_cols), sizeof(double) * r.rows());
    }
  } else {
    const Rect b = around(t, p.base_reach);
    double *B = s.base.get((size_t)b.rows() * b.cols());
    image_rect(*p.image, p.o, b, B, s.smooth);
    smooth_level(t, 0, p, B, b, around(t, p.reach[0]), s);
  }
  for (int l = p.first; l < p.L; ++l) smooth_level(t, l, p, t.level(l - 1), held, around(t, p.reach[(size_t)l]), s);
}

void subsample_tile(const Tile &t, const OctavePlan &p, const OctavePlan &next)
{
  const int Mn = next.M, C = next.ring_cols;
  const int ya = (t.r0 + 1) / 2 * 2, xa = (t.c0 + 1) / 2 * 2; /* the first even row and column of the core */
  for (int k = 0; k < 3; ++k) {
    const double *src = t.level(p.S + k);
    double *dst = next.levels + (size_t)Mn * C * k;
    for (int x = xa; x < t.c1; x += 2) {
      const double *a = src + (x - t.xs) * (ptrdiff_t)t.h;
      const double *from = a + (ya - t.ys);
      double *to = dst + (size_t)Mn * ((x / 2) % C) + ya / 2;
      const int n = (t.r1 - ya + 1) / 2;
      for (int i = 0; i < n; ++i) to[i] = from[2 * i];
    }
  }
}

} // namespace ke

void ke_split(int n, int parts, int block, int k, int *begin, int *end)
{
  if (parts < 1) parts = 1;
  if (block < 1) block = 1;
  const long long blocks = ((long long)n + block - 1) / block;
  const long long b0 = blocks * k / parts, b1 = blocks * (k + 1) / parts;
  long long r0 = b0 * block, r1 = b1 * block;
  if (r0 > n) r0 = n;
  if (r1 > n) r1 = n;
  *begin = (int)r0;
  *end = (int)r1;
}

