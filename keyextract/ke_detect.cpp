/* ke_detect.cpp - the extrema of the DoG and their refinement, in a tile.
 *
 * The DoG is never held whole: a tile cuts the part of the octave it searches
 * into blocks of rows and columns, and each block gets the differences of its
 * levels (with a halo of KEYFIT_REACH pixels) into the thread's scratch while it
 * is in cache, its maxima and minima in one pass (peakfind's pf_block_extrema,
 * read in place: no negated copy), and each candidate refined there (keyfit's core
 * on the block's strides, with a virtual origin, so that every position is the
 * octave's own and every bit that of the whole DoG). A tile searches its core and
 * the margin from which a refined keypoint can still round into the core, and
 * keeps the keypoints that do: a keypoint belongs to the tile of its position, so
 * that repeats (equal keypoints from several candidates) meet in one tile. The
 * candidates keep their octave indices (64-bit); a tile's keypoints come in the
 * order of those indices, maxima then minima, the pipeline's order. A plateau of
 * equal samples gives its first sample in linear order (peakfind.h states the
 * rule). Also the contrast of the frames for 'MaxFeatures', from the levels.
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

/* Rows and columns of a block's interior (its halo comes on top). */
enum { BLOCK_ROWS = 256, BLOCK_COLS = 64 };

/* How far a candidate's refined position may lie from it: keyfit's moves
 * (KEYFIT_REACH - 1) and a final offset below 1.5, rounded. */
enum { DRIFT = KEYFIT_REACH + 1 };

int detect_reach() { return DRIFT + KEYFIT_REACH + 1; }

double detect_scratch_doubles(int L) { return (double)(L - 1) * (BLOCK_ROWS + 2 * KEYFIT_REACH) * (BLOCK_COLS + 2 * KEYFIT_REACH); }

namespace {

/* The lists of one search, released on every path. */
struct Lists {
  pf_list maxima{}, minima{};
  ~Lists()
  {
    plain_free(maxima.start);
    plain_free(minima.start);
  }
};

bool in_core(const Tile &t, double x, double y)
{
  const double xi = nearest_pixel(x, t.N), yi = nearest_pixel(y, t.M);
  return xi >= t.c0 && xi < t.c1 && yi >= t.r0 && yi < t.r1;
}

} // namespace

std::vector<Found> detect_tile(const Tile &t, double pre, double threshold, double r, TileScratch &s, size_t *nmax,
                               size_t *nmin)
{
  const int M = t.M, N = t.N, LD = t.L - 1, H = KEYFIT_REACH;
  std::vector<Found> kept[2];
  *nmax = *nmin = 0;
  if (M < 3 || N < 3 || LD < 3) return {};
  /* the searched part: the core and the drift around it, within 1 .. M-2 x 1 .. N-2 */
  const int sr0 = std::max(1, t.r0 - DRIFT), sr1 = std::min(M - 1, t.r1 + DRIFT);
  const int sc0 = std::max(1, t.c0 - DRIFT), sc1 = std::min(N - 1, t.c1 + DRIFT);
  if (sr0 >= sr1 || sc0 >= sc1) return {};
  const int row_blocks = (sr1 - sr0 + BLOCK_ROWS - 1) / BLOCK_ROWS, col_blocks = (sc1 - sc0 + BLOCK_COLS - 1) / BLOCK_COLS;
  const peak_allocator alloc = {plain_alloc, plain_grow, plain_free};
  const double *G = t.origin();
  const ptrdiff_t gx = t.h, gs = t.so();
  for (int bk = 0; bk < row_blocks * col_blocks; ++bk) {
    /* the block's interior [r0, r1) x [c0, c1) and the samples it holds, [ys, ye) x [xs, xe) */
    const int r0 = sr0 + (bk % row_blocks) * BLOCK_ROWS, r1 = std::min(sr1, r0 + BLOCK_ROWS);
    const int c0 = sc0 + (bk / row_blocks) * BLOCK_COLS, c1 = std::min(sc1, c0 + BLOCK_COLS);
    const int ys = std::max(0, r0 - H), ye = std::min(M, r1 + H);
    const int xs = std::max(0, c0 - H), xe = std::min(N, c1 + H);
    const ptrdiff_t h = ye - ys, w = xe - xs, so = h * w;
    double *D = s.dog.get((size_t)(so * LD));
    for (int l = 0; l < LD; ++l) /* the differences of the levels, as the whole DoG has them */
      for (int x = xs; x < xe; ++x) {
        const double *a = G + ys + gx * x + gs * l, *b = a + gs;
        double *d = D + h * (x - xs) + so * l;
        for (ptrdiff_t i = 0; i < h; ++i) d[i] = b[i] - a[i];
      }
    /* sample (y, x, l) of the DoG at origin[y + h x + so l] */
    const double *origin = (const double *)((uintptr_t)D - sizeof(double) * ((uintptr_t)ys + (uintptr_t)h * xs));
    for (int l = 1; l <= LD - 2; ++l) {
      const pf_block blk = {D + (r0 - 1 - ys) + h * (c0 - 1 - xs) + so * (l - 1), r1 - r0 + 2, c1 - c0 + 2, 3, h, so, 0};
      Lists lists;
      pf_block_extrema(&blk, pre, &alloc, &lists.maxima, &lists.minima);
      for (int kind = 0; kind < 2; ++kind) {
        const pf_list &list = kind == 0 ? lists.maxima : lists.minima;
        for (size_t k = 0; k < list.count; ++k) {
          const long long off = list.start[k] % so; /* in the block's middle level */
          const int y = r0 - 1 + (int)(off % h), x = c0 - 1 + (int)(off / h);
          if (y >= t.r0 && y < t.r1 && x >= t.c0 && x < t.c1) ++*(kind == 0 ? nmax : nmin);
          Found f;
          f.kind = kind;
          f.index = ke_block_base(M, N, x, l) + y;
          double p[3];
          ke_index_frame(f.index, M, N, SMIN, p);
          if (refine_keypoints_strided(f.q, p, 1, origin, M, N, LD, SMIN, threshold, r, h, so) == 1 &&
              in_core(t, f.q[0], f.q[1]))
            kept[kind].push_back(f);
        }
      }
    }
  }
  /* maxima, then minima, each in the order of their indices; a keypoint equal to an
     earlier one dropped */
  std::vector<Found> out;
  for (int kind = 0; kind < 2; ++kind) {
    std::sort(kept[kind].begin(), kept[kind].end(), [](const Found &a, const Found &b) { return a.index < b.index; });
    out.insert(out.end(), kept[kind].begin(), kept[kind].end());
  }
  std::vector<double> Q(3 * out.size());
  for (size_t k = 0; k < out.size(); ++k) std::memcpy(&Q[3 * k], out[k].q, sizeof out[k].q);
  std::vector<char> drop;
  repeated_columns(Q, &drop);
  size_t n = 0;
  for (size_t k = 0; k < out.size(); ++k)
    if (!drop[k]) out[n++] = out[k];
  out.resize(n);
  return out;
}

/* drop[k] = 1 where column k of Q (3 x K) equals an earlier one. */
void repeated_columns(const std::vector<double> &Q, std::vector<char> *drop)
{
  const size_t K = Q.size() / 3;
  drop->assign(K, 0);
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
  for (size_t j = 1; j < K; ++j) {
    const size_t a = order[j - 1], b = order[j];
    if (Q[3 * a] == Q[3 * b] && Q[3 * a + 1] == Q[3 * b + 1] && Q[3 * a + 2] == Q[3 * b + 2]) (*drop)[b] = 1;
  }
}

std::vector<double> dog_contrast(const Tile &t, const std::vector<double> &P)
{
  const int K = (int)(P.size() / 4);
  const int M = t.M, N = t.N, L = t.L - 1;
  std::vector<double> c((size_t)K, 0.0);
  if (K == 0 || M < 3 || N < 3 || L < 3) return c;
  /* DoG sample k (y + xo x + so l) as the differences make it */
  const double *G = t.origin();
  const long long xo = t.h, so = t.so();
  auto D = [&](long long k) { return G[k + so] - G[k]; };
  for (int j = 0; j < K; ++j) {
    const double *p = &P[4 * (size_t)j];
    const double xi = std::min(std::max(std::round(p[0]), 1.0), (double)(N - 2));
    const double yi = std::min(std::max(std::round(p[1]), 1.0), (double)(M - 2));
    const double li = std::min(std::max(std::round(p[2]) - SMIN, 1.0), (double)(L - 2));
    const long long k = (long long)yi + xo * (long long)xi + so * (long long)li;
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
