/* ke_detect.cpp - the extrema of the DoG and their refinement, tile by tile.
 *
 * The DoG is never held whole: the octave's interior is cut into tiles of rows and
 * columns, and each tile, on a thread of its own, gets the differences of its
 * levels (with a halo of KEYFIT_REACH pixels) into that thread's scratch while it
 * is in cache, its maxima and minima in one pass (peakfind's pf_block_extrema, read
 * in place: no negated copy), and each candidate refined there (keyfit's core on
 * the tile's strides, with a virtual origin, so that every position is the
 * octave's own and every bit that of the whole DoG). The candidates keep their
 * octave indices (64-bit); the survivors are put back in the order of those
 * indices, maxima then minima, which is the pipeline's order. A plateau of equal
 * samples gives its first sample in linear order (peakfind.h states the rule).
 * Also the contrast of the frames for 'MaxFeatures', from the levels.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"
#include "keyfit.h"
#include "peakfind.h"

int64_t ke_block_base(int M, int N, int x0, int l) { return (int64_t)M * x0 + (int64_t)M * N * l + 1; }

void ke_index_frame(int64_t index, int M, int N, int smin, double *xys)
{
  const int64_t i = index - 1, MN = (int64_t)M * N;
  xys[0] = (double)((i / M) % N);
  xys[1] = (double)(i % M);
  xys[2] = (double)(i / MN + smin);
}

namespace ke {

/* Rows and columns of a tile's interior (its halo comes on top). */
enum { TILE_ROWS = 256, TILE_COLS = 64 };

double tile_doubles(int M, int N, int L)
{
  return (double)(L - 1) * std::min(M, TILE_ROWS + 2 * KEYFIT_REACH) * std::min(N, TILE_COLS + 2 * KEYFIT_REACH);
}

namespace {

/* A candidate of a tile: its octave index and, when it survived keyfit, where to. */
struct Candidate {
  int64_t index;
  bool kept;
  double q[3];
};

struct TileFound {
  std::vector<Candidate> maxima, minima;
};

/* The lists of one search, released on every path. */
struct Lists {
  pf_list maxima{}, minima{};
  ~Lists()
  {
    std::free(maxima.start);
    std::free(minima.start);
  }
};

} // namespace

std::vector<double> detect_extrema(const Octave &g, double pre, double threshold, double r, int threads,
                                   std::vector<Scratch<double>> &scratch, size_t *nmax, size_t *nmin)
{
  const int M = g.M, N = g.N, LD = g.L - 1, H = KEYFIT_REACH;
  std::vector<double> Q;
  *nmax = *nmin = 0;
  if (M < 3 || N < 3 || LD < 3) return Q;
  const int row_tiles = (M - 2 + TILE_ROWS - 1) / TILE_ROWS, col_tiles = (N - 2 + TILE_COLS - 1) / TILE_COLS;
  const int tiles = row_tiles * col_tiles;
  std::vector<TileFound> found((size_t)tiles);
  const peak_allocator alloc = {plain_alloc, plain_grow, plain_free};
  parallel_for(tiles, threads, [&](int t) {
    /* the tile's interior [r0, r1) x [c0, c1), within 1 .. M-2 x 1 .. N-2, and the
     * samples it holds, [ys, ye) x [xs, xe) */
    const int r0 = 1 + (t % row_tiles) * TILE_ROWS, r1 = std::min(M - 1, r0 + TILE_ROWS);
    const int c0 = 1 + (t / row_tiles) * TILE_COLS, c1 = std::min(N - 1, c0 + TILE_COLS);
    const int ys = std::max(0, r0 - H), ye = std::min(M, r1 + H);
    const int xs = std::max(0, c0 - H), xe = std::min(N, c1 + H);
    const ptrdiff_t h = ye - ys, w = xe - xs, so = h * w;
    double *D = scratch[(size_t)thread_index()].get((size_t)(so * LD));
    for (int l = 0; l < LD; ++l) /* the differences of the levels, as the whole DoG has them */
      for (int x = xs; x < xe; ++x) {
        const double *a = g.level(l) + ys + (size_t)M * x, *b = a + g.MN();
        double *d = D + h * (x - xs) + so * l;
        for (ptrdiff_t i = 0; i < h; ++i) d[i] = b[i] - a[i];
      }
    const double *origin = D - ys - h * xs; /* sample (y, x, l) at origin[y + h x + so l] */
    TileFound &f = found[(size_t)t];
    for (int l = 1; l <= LD - 2; ++l) {
      const pf_block blk = {D + (r0 - 1 - ys) + h * (c0 - 1 - xs) + so * (l - 1), r1 - r0 + 2, c1 - c0 + 2, 3, h, so, 0};
      Lists lists;
      pf_block_extrema(&blk, pre, &alloc, &lists.maxima, &lists.minima);
      for (int kind = 0; kind < 2; ++kind) {
        const pf_list &list = kind == 0 ? lists.maxima : lists.minima;
        std::vector<Candidate> &to = kind == 0 ? f.maxima : f.minima;
        for (size_t k = 0; k < list.count; ++k) {
          const long long off = list.start[k] % so; /* in the block's middle level */
          const int y = r0 - 1 + (int)(off % h), x = c0 - 1 + (int)(off / h);
          Candidate c;
          c.index = ke_block_base(M, N, x, l) + y;
          double p[3];
          ke_index_frame(c.index, M, N, SMIN, p);
          c.kept = refine_keypoints_strided(c.q, p, 1, origin, M, N, LD, SMIN, threshold, r, h, so) == 1;
          to.push_back(c);
        }
      }
    }
  });
  /* the survivors in the order of their indices: maxima, then minima */
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<const Candidate *> all;
    for (const TileFound &f : found)
      for (const Candidate &c : kind == 0 ? f.maxima : f.minima) all.push_back(&c);
    *(kind == 0 ? nmax : nmin) = all.size();
    std::sort(all.begin(), all.end(), [](const Candidate *a, const Candidate *b) { return a->index < b->index; });
    for (const Candidate *c : all)
      if (c->kept) Q.insert(Q.end(), c->q, c->q + 3);
  }
  return Q;
}

/* Q without the columns that equal an earlier one, in their order. */
void drop_repeated_columns(std::vector<double> &Q)
{
  const size_t K = Q.size() / 3;
  if (K < 2) return;
  std::vector<size_t> order(K);
  for (size_t k = 0; k < K; ++k) order[k] = k;
  auto less = [&](size_t a, size_t b) {
    for (int r = 0; r < 3; ++r) {
      const double x = Q[3 * a + r], y = Q[3 * b + r];
      if (x < y) return true;
      if (y < x) return false;
    }
    return false;
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<char> drop(K, 0);
  for (size_t j = 1; j < K; ++j) {
    const size_t a = order[j - 1], b = order[j];
    if (Q[3 * a] == Q[3 * b] && Q[3 * a + 1] == Q[3 * b + 1] && Q[3 * a + 2] == Q[3 * b + 2]) drop[b] = 1;
  }
  size_t w = 0;
  for (size_t k = 0; k < K; ++k)
    if (!drop[k]) {
      for (int r = 0; r < 3; ++r) Q[3 * w + r] = Q[3 * k + r];
      ++w;
    }
  Q.resize(3 * w);
}

std::vector<double> dog_contrast(const Octave &g, const std::vector<double> &P)
{
  const int K = (int)(P.size() / 4);
  const int M = g.M, N = g.N, L = g.L - 1;
  std::vector<double> c((size_t)K, 0.0);
  if (K == 0 || M < 3 || N < 3 || L < 3) return c;
  /* DoG sample k (level li at k / MN) as the differences make it */
  const double *G = g.gp;
  const long long xo = M, so = (long long)M * N;
  auto D = [&](long long k) { return G[k + so] - G[k]; };
  for (int j = 0; j < K; ++j) {
    const double *p = &P[4 * (size_t)j];
    const double xi = std::min(std::max(std::round(p[0]), 1.0), (double)(N - 2));
    const double yi = std::min(std::max(std::round(p[1]), 1.0), (double)(M - 2));
    const double li = std::min(std::max(std::round(p[2]) - SMIN, 1.0), (double)(L - 2));
    const long long k = (long long)yi + M * (long long)xi + so * (long long)li;
    const double d0 = D(k);
    const double dx = 0.5 * (D(k + xo) - D(k - xo));
    const double dy = 0.5 * (D(k + 1) - D(k - 1));
    const double ds = 0.5 * (D(k + so) - D(k - so));
    const double dxx = D(k + xo) + D(k - xo) - 2 * d0;
    const double dyy = D(k + 1) + D(k - 1) - 2 * d0;
    const double dss = D(k + so) + D(k - so) - 2 * d0;
    const double dxy = 0.25 * (D(k + xo + 1) + D(k - xo - 1) - D(k - xo + 1) - D(k + xo - 1));
    const double dxs = 0.25 * (D(k + xo + so) + D(k - xo - so) - D(k - xo + so) - D(k + xo - so));
    const double dys = 0.25 * (D(k + 1 + so) + D(k - 1 - so) - D(k + 1 - so) - D(k - 1 + so));
    const double ox = p[0] - xi, oy = p[1] - yi, os = p[2] - SMIN - li;
    c[(size_t)j] = std::fabs(d0 + dx * ox + dy * oy + ds * os +
                             0.5 * (dxx * (ox * ox) + dyy * (oy * oy) + dss * (os * os)) + dxy * ox * oy +
                             dxs * ox * os + dys * oy * os);
  }
  return c;
}

} // namespace ke
