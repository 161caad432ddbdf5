/* gaussblur.cpp - separable Gaussian smoothing of a 2-D image with edge continuation.
 *
 *   J = gaussblur(I, S)
 *
 * I is an M x N real double image, S the standard deviation in pixels. J has the
 * size of I. S <= 0.01 (or NaN) returns I unchanged.
 *
 * How: the kernel g0 has 2W+1 taps, W = ceil(4 S), normalised by its ascending
 * sum. J is the vertical pass (along each column, the row index clamped into
 * 0..M-1) followed by the horizontal pass over its result (along each row, the
 * column index clamped into 0..N-1); every output is the sum of its taps in
 * ascending order, so results are reproducible to the bit. econvolve is one such
 * pass written transposed (the building block of the plain two-pass smoothing).
 * gaussian_smooth, gaussian_smooth_rows and gaussian_smooth_region (any rectangle of
 * J from an image held in a buffer with its own column stride, for the engine's
 * tiles) run both passes along columns, vectorised across rows, strip by strip, with
 * no transpose (see "The region" below). Speed comes from computing independent
 * outputs at once in vector lanes (2 with SSE2, 4 with AVX2, 8 with AVX-512F, chosen
 * at run time, every width the same bits), never from reordering a sum.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "mex.h"
#include "mexsize.h"
#include "gaussblur.h"

/* The interior is computed in tiles of COL_BLOCK columns by the lanes of a vector
 * of doubles (rows). The tile's outputs are independent sums held in as many
 * lanes, so the adds of one sum never wait on another's, and each tile row is
 * stored as COL_BLOCK adjacent doubles of the transposed output. Each lane's sum
 * still runs over the taps in ascending order, so every vector width gives the
 * same bits. Two widths: 2 lanes (SSE2, every x86-64, and other targets) and
 * 4 lanes (AVX2, chosen at run time). */
enum { COL_BLOCK = 8 };
typedef double v2_t __attribute__((vector_size(2 * sizeof(double))));
typedef double v4_t __attribute__((vector_size(4 * sizeof(double))));

#define ALWAYS_INLINE inline __attribute__((always_inline))

static ALWAYS_INLINE int clamp_index(long p, int M) { return p < 0 ? 0 : (p > M - 1 ? M - 1 : (int)p); }

/* One output with edge continuation: taps in ascending order. */
static ALWAYS_INLINE double edge_tap_sum(const double *col, int M, int j, const double *filter_pt, int W)
{
  double acc = 0.0;
  for (int t = -W; t <= W; ++t) acc += filter_pt[W + t] * col[clamp_index((long)j + t, M)];
  return acc;
}

/* The pass over part of a source: columns i_begin..i_end-1 of src_pt (columns of
 * length M, column i at src_pt + M i), rows j_begin..j_end-1 of them; the output
 * of row j of column i goes to dst_pt[(i - i_begin) + dst_stride (j - j_begin)].
 * With the whole source and dst_stride N this is econvolve; gaussian_smooth runs
 * it strip by strip. */
struct pass_t {
  double *dst_pt;
  long dst_stride;
  const double *src_pt;
  int M;
  const double *filter_pt;
  int W;
};

/* Outputs of rows j..j+LANES-1 of columns i..i+COL_BLOCK-1 (relative to the part's
 * first row and column), all of whose taps fall inside the column. */
template <class V>
static ALWAYS_INLINE void interior_tile(const pass_t &p, int i_begin, int j_begin, int i, int j)
{
  enum { LANES = sizeof(V) / sizeof(double) };
  V acc[COL_BLOCK];
  for (int c = 0; c < COL_BLOCK; ++c) acc[c] = V{};
  const double *base = p.src_pt + (long)p.M * i + (j - p.W);
  for (int k = 0; k <= 2 * p.W; ++k) {
    const double fk = p.filter_pt[k];
    for (int c = 0; c < COL_BLOCK; ++c) {
      V x; /* the lanes' samples, from any address */
      __builtin_memcpy(&x, base + (long)p.M * c + k, sizeof x);
      acc[c] += fk * x;
    }
  }
  for (int u = 0; u < LANES; ++u) {
    double *d = p.dst_pt + (i - i_begin) + p.dst_stride * (j + u - j_begin);
    for (int c = 0; c < COL_BLOCK; ++c) d[c] = acc[c][u];
  }
}

/* Rows of the output filled per sweep across the columns: the transposed writes of
 * one sweep stay within SWEEP output rows, so they keep to a few pages. */
enum { SWEEP = 64 };

template <class V>
static ALWAYS_INLINE void econvolve_part_lanes(const pass_t &p, int i_begin, int i_end, int j_begin, int j_end)
{
  enum { ROW_LANES = sizeof(V) / sizeof(double) };
  const int M = p.M, W = p.W;
  /* Rows j with W <= j and j + W <= M - 1 need no clamping; tiles cover
   * [t_begin, t_end) in whole blocks of ROW_LANES, and whole blocks of COL_BLOCK
   * columns from i_begin. */
  const int lo = W < M ? W : M;
  const int hi = M - W > lo ? M - W : lo;
  /* A part that ends before the interior begins (a strip of rows when W is wider
   * than the strip) has no tile: t_begin stays within the part. */
  int t_begin = j_begin > lo ? j_begin : lo;
  if (t_begin > j_end) t_begin = j_end;
  int t_end = j_end < hi ? j_end : hi;
  if (t_end < t_begin) t_end = t_begin;
  t_end = t_begin + (t_end - t_begin) / ROW_LANES * ROW_LANES;
  const int tiled_end = i_begin + (i_end - i_begin) / COL_BLOCK * COL_BLOCK;

  for (int j0 = t_begin; j0 < t_end; j0 += SWEEP) {
    const int j1 = t_end - j0 > SWEEP ? j0 + SWEEP : t_end;
    for (int i = i_begin; i < tiled_end; i += COL_BLOCK)
      for (int j = j0; j < j1; j += ROW_LANES) interior_tile<V>(p, i_begin, j_begin, i, j);
  }
  /* What the tiles left: rows outside [t_begin, t_end), and every row of the last
   * columns. */
  for (int i = i_begin; i < i_end; ++i) {
    const double *col = p.src_pt + (long)M * i;
    double *d = p.dst_pt + (i - i_begin) - p.dst_stride * j_begin;
    const bool tiled = i < tiled_end;
    for (int j = j_begin; j < (tiled ? t_begin : j_end); ++j) d[p.dst_stride * j] = edge_tap_sum(col, M, j, p.filter_pt, W);
    for (int j = tiled ? t_end : j_end; j < j_end; ++j) d[p.dst_stride * j] = edge_tap_sum(col, M, j, p.filter_pt, W);
  }
}

/* The part pass on 2-lane and on 4-lane vectors; econvolve_part picks one. Both
 * give the same bits (the tests run each). */
static void econvolve_part_v2(const pass_t &p, int i_begin, int i_end, int j_begin, int j_end)
{
  econvolve_part_lanes<v2_t>(p, i_begin, i_end, j_begin, j_end);
}

#if defined(__x86_64__) || defined(__i386__)
#define HAVE_V4 1
__attribute__((target("avx2"))) static void econvolve_part_v4(const pass_t &p, int i_begin, int i_end, int j_begin,
                                                        int j_end)
{
  econvolve_part_lanes<v4_t>(p, i_begin, i_end, j_begin, j_end);
}
#endif

/* The kernel with the given lane count, or with 0 the widest this processor runs. */
static void econvolve_part(const pass_t &p, int i_begin, int i_end, int j_begin, int j_end, int lanes)
{
#ifdef HAVE_V4
  if (lanes != 2 && __builtin_cpu_supports("avx2")) {
    econvolve_part_v4(p, i_begin, i_end, j_begin, j_end);
    return;
  }
#endif
  econvolve_part_v2(p, i_begin, i_end, j_begin, j_end);
}

/* econvolve with a chosen lane count (tests run each). */
void econvolve_lanes(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W,
                     int lanes)
{
  const pass_t p = {dst_pt, N, src_pt, M, filter_pt, W};
  econvolve_part(p, 0, N, 0, M, lanes);
}

void econvolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W)
{
  econvolve_lanes(dst_pt, src_pt, M, N, filter_pt, W, 0);
}

void convolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W)
{
  for (int i = 0; i < N; ++i) {
    const double *col = src_pt + (long)M * i;
    for (int j = 0; j < M; ++j) {
      double acc = 0.0;
      for (int t = -W; t <= W; ++t)
        if (j + t >= 0 && j + t <= M - 1) acc += filter_pt[W + t] * col[j + t];
      dst_pt[i + (long)N * j] = acc;
    }
  }
}

/* The largest s whose filter of 2 ceil(4 s) + 1 taps has an int size. */
static int halfwidth_fits(double s) { return 4.0 * s <= (double)((INT_MAX - 1) / 2); }

int gaussian_halfwidth(double s) { return s > 0.01 ? (int)std::ceil(4.0 * s) : -1; }

void gaussian_filter(double *g0_pt, double s, int W)
{
  double acc = 0.0;
  for (int k = 0; k <= 2 * W; ++k) {
    const double z = (double)(k - W);
    g0_pt[k] = std::exp(-(z * z) / (2.0 * s * s));
    acc += g0_pt[k];
  }
  for (int k = 0; k <= 2 * W; ++k) g0_pt[k] /= acc;
}

/* The region, along columns only. In column-major storage adjacent rows are
 * adjacent doubles, so both passes put consecutive rows of one column in the lanes:
 *   vertical    V(y, c) = sum_k g[k] I(clamp_M(y - W + k), c), lanes = rows y, each
 *               tap an unaligned load of I's column c shifted by k (only the first and
 *               last W rows of the image need the clamp; they read a copy of their
 *               samples continued beyond the column's ends);
 *   horizontal  J(y, x) = sum_k g[k] V(y, clamp_N(x - W + k)), lanes = rows y, each
 *               tap a whole column of V: the clamp picks the column, not the element.
 * Rows go strip by strip; within a strip the V columns live in a ring of
 * S = min(2W + 1, columns reached) slots (column c in slot c mod S), and column x of
 * J is summed as soon as V's column x + W is in: the ring stays in L1/L2 and I is
 * read once per strip. Each output is the ascending sum of its taps whatever the
 * strip, block or lane width, so every split and every width gives the same bits. */

/* Rows per strip of the region: the ring of 2W + 1 columns of a strip in about
 * 24 kB, so that it stays in L1 beside the column of I and of J being worked on
 * (600 x 600 tiles: 10-20 % faster than with 96 kB). */
static int region_strip_rows(int W)
{
  const long taps = 2L * W + 1;
  long rows = (24 * 1024 / 8) / taps;
  rows = rows / 16 * 16;
  return rows < 64 ? 64 : (rows > 1024 ? 1024 : (int)rows);
}

/* The scratch of a strip of at most strip_rows rows (a multiple of 16) over a
 * region reaching cols columns: the ring, its columns rounded up to whole 64-byte
 * lines, and room to start it on one. */
static size_t region_ring_doubles(int rows, int strip_rows, long cols, int W)
{
  if (rows <= 0 || cols <= 0) return 0;
  const long slots = 2L * W + 1 < cols ? 2L * W + 1 : cols;
  const long height = (rows + 7L) / 8 * 8;
  return (size_t)(height < strip_rows ? height : strip_rows) * (size_t)slots + 7;
}

size_t gaussian_region_scratch(int rows, int cols, int W)
{
  if (cols <= 0) return 0;
  return region_ring_doubles(rows, region_strip_rows(W), (long)cols + 2L * W, W);
}

/* The tap sources of a vertical pass: tap k of output r reads base[r + k]. */
struct shifted_taps {
  const double *base;
  ALWAYS_INLINE const double *operator()(int k) const { return base + k; }
};

/* The tap sources of a horizontal pass at column x: tap k of output r reads row r
 * of V's column clamp_N(x - W + k), found in the ring. Those columns are at most
 * S consecutive ones from c_first (in slot s_first), so one wrap finds the slot. */
struct ring_taps {
  const double *ring;
  ptrdiff_t stride;
  long c_lo; /* x - W */
  int N, S, c_first, s_first;
  ALWAYS_INLINE const double *operator()(int k) const
  {
    int slot = clamp_index(c_lo + k, N) - c_first + s_first;
    if (slot >= S) slot -= S;
    return ring + stride * slot;
  }
};

/* Outputs r .. r + B L - 1 (L lanes per vector, B vectors held at once so the
 * sums' adds overlap): dst[i] = sum over k in ascending order of g[k] src(k)[i]. */
template <class V, int B, class Taps>
static ALWAYS_INLINE void taps_block(double *dst, const Taps &src, const double *g, int taps, ptrdiff_t r)
{
  enum { L = sizeof(V) / sizeof(double) };
  V acc[B];
  for (int b = 0; b < B; ++b) acc[b] = V{};
  for (int k = 0; k < taps; ++k) {
    const double gk = g[k];
    const double *x = src(k) + r;
    for (int b = 0; b < B; ++b) {
      V xb; /* from any address */
      __builtin_memcpy(&xb, x + L * b, sizeof xb);
      acc[b] += gk * xb;
    }
  }
  for (int b = 0; b < B; ++b) __builtin_memcpy(dst + r + L * b, &acc[b], sizeof acc[b]);
}

/* Outputs 0 .. n - 1 in blocks of B vectors, the last block moved back to end at n
 * (it recomputes some outputs to the same bits); spans shorter than a block go to
 * half the block, spans shorter than one vector output by output. */
template <class V, int B, class Taps>
static ALWAYS_INLINE void taps_span(double *dst, const Taps &src, const double *g, int taps, ptrdiff_t n)
{
  enum { L = sizeof(V) / sizeof(double) };
  if (n >= (ptrdiff_t)B * L) {
    ptrdiff_t r = 0;
    for (; r + B * L <= n; r += B * L) taps_block<V, B>(dst, src, g, taps, r);
    if (r < n) taps_block<V, B>(dst, src, g, taps, n - B * L);
  } else if (B > 1) {
    taps_span<V, (B > 1 ? B / 2 : 1)>(dst, src, g, taps, n);
  } else {
    for (ptrdiff_t r = 0; r < n; ++r) {
      double acc = 0.0;
      for (int k = 0; k < taps; ++k) acc += g[k] * src(k)[r];
      dst[r] = acc;
    }
  }
}

/* Vectors held per block: 8 independent sums in flight cover the add latency. */
enum { REGION_BLOCK = 8 };

/* The region's arguments, the rows per strip (a multiple of 16) and the ring's
 * doubles (at least strip_rows S, or the region's rows S if fewer). */
struct region_t {
  double *J_pt;
  ptrdiff_t ldJ;
  const double *I_pt;
  ptrdiff_t ldI;
  int M, N;
  const double *g0_pt;
  int W, y0, y1, x0, x1;
  double *ring;
  size_t ring_doubles;
  int strip_rows;
};

/* The half-widths up to which the clamped rows are summed in vectors too, from a
 * copy of the column continued beyond its ends (at most W rows and 2W taps). */
enum { PADDED_W = 64 };

/* Outputs y_a .. y_b - 1 (at most W of them, each with a clamped tap) of V's column
 * col into v: the samples clamp_M(y_a - W) .. clamp_M(y_b - 1 + W) copied in order,
 * then the same products summed as for the other rows. */
template <class V>
static ALWAYS_INLINE void clamped_rows(double *v, const double *col, int M, const double *g, int W, int y_a, int y_b)
{
  if (y_b <= y_a) return;
  if (W > PADDED_W) {
    for (int y = y_a; y < y_b; ++y) v[y - y_a] = edge_tap_sum(col, M, y, g, W);
    return;
  }
  double padded[3 * PADDED_W];
  for (int i = 0; i < y_b - y_a + 2 * W; ++i) padded[i] = col[clamp_index((long)y_a - W + i, M)];
  const shifted_taps src = {padded};
  taps_span<V, REGION_BLOCK>(v, src, g, 2 * W + 1, y_b - y_a);
}

/* Rows ys .. ye - 1 of V's column c into v: rows W .. M - 1 - W straight from the
 * column, the first and last W rows of the image (the clamped ones) from a copy. */
template <class V>
static ALWAYS_INLINE void vertical_column(double *v, const region_t &p, int c, int ys, int ye)
{
  const double *col = p.I_pt + p.ldI * c;
  const int W = p.W, taps = 2 * W + 1;
  int ia = ys > W ? ys : W;
  if (ia > ye) ia = ye;
  int ib = (long)p.M - W < ye ? p.M - W : ye;
  if (ib < ia) ib = ia;
  clamped_rows<V>(v, col, p.M, p.g0_pt, W, ys, ia);
  if (ib > ia) {
    const shifted_taps src = {col + (ia - W)};
    taps_span<V, REGION_BLOCK>(v + (ia - ys), src, p.g0_pt, taps, ib - ia);
  }
  clamped_rows<V>(v + (ib - ys), col, p.M, p.g0_pt, W, ib, ye);
}

/* Asks for rows a .. b - 1 (clamped into 0..M-1) of a column of I while the one
 * before is summed: a new column of a large image is a new stream the hardware
 * prefetcher would only pick up after some misses (a 6000 x 8000 level: 25 % faster). */
static ALWAYS_INLINE void prefetch_rows(const double *col, long a, long b, int M)
{
  if (a < 0) a = 0;
  if (b > M) b = M;
  for (long y = a; y < b; y += 8) __builtin_prefetch(col + y, 0, 3);
}

template <class V> static ALWAYS_INLINE void region_lanes(const region_t &p)
{
  const int W = p.W, N = p.N, taps = 2 * W + 1;
  const int c_begin = p.x0 - W > 0 ? p.x0 - W : 0;
  const int c_end = (long)p.x1 + W < N ? p.x1 + W : N;
  const int S = (long)taps < (long)c_end - c_begin ? taps : c_end - c_begin;
  /* Strips of equal height (a multiple of 16 rows, at most strip_rows). */
  const long strips = ((long)p.y1 - p.y0 + p.strip_rows - 1) / p.strip_rows;
  int step = (int)(((long)p.y1 - p.y0 + strips - 1) / strips);
  step = (step + 15) / 16 * 16;
  if (step > p.strip_rows) step = p.strip_rows;
  for (int ys = p.y0; ys < p.y1; ys += step) {
    const int ye = p.y1 - ys > step ? ys + step : p.y1;
    const ptrdiff_t h = ye - ys;
    /* Ring columns on 64-byte lines when the scratch has the room (whole-vector
     * loads of the horizontal pass then never straddle two lines). */
    ptrdiff_t hs = (h + 7) / 8 * 8;
    double *ring = (double *)(((uintptr_t)p.ring + 63) & ~(uintptr_t)63);
    if ((size_t)hs * S + 7 > p.ring_doubles) {
      hs = h;
      ring = p.ring;
    }
    int next = c_begin, next_slot = 0; /* the next V column to compute, its slot */
    for (int x = p.x0; x < p.x1; ++x) {
      const int last = (long)x + W < N - 1 ? x + W : N - 1;
      for (; next <= last; ++next) {
        if (next + 1 < c_end) prefetch_rows(p.I_pt + p.ldI * (next + 1), ys - W, ye + W, p.M);
        vertical_column<V>(ring + hs * next_slot, p, next, ys, ye);
        if (++next_slot == S) next_slot = 0;
      }
      const int c_first = x - W > 0 ? x - W : 0;
      /* c_first's slot: next - 1 sits in next_slot - 1. */
      int s_first = next_slot - (next - c_first);
      if (s_first < 0) s_first += S;
      const ring_taps src = {ring, hs, (long)x - W, N, S, c_first, s_first};

      taps_span<V, REGION_BLOCK>(p.J_pt + p.ldJ * (x - p.x0) + (ys - p.y0), src, p.g0_pt, taps, h);
    }
  }
}

static void region_v2(const region_t &p) { region_lanes<v2_t>(p); }

#if defined(__x86_64__) || defined(__i386__)
typedef double v8_t __attribute__((vector_size(8 * sizeof(double))));
__attribute__((target("avx2"))) static void region_v4(const region_t &p) { region_lanes<v4_t>(p); }
__attribute__((target("avx512f"))) static void region_v8(const region_t &p) { region_lanes<v8_t>(p); }
#endif

/* The region with the widest vectors the processor runs, at most lanes wide
 * (0: no limit); 2 lanes on any processor. */
static void smooth_region(const region_t &p, int lanes)
{
  if (p.y1 <= p.y0 || p.x1 <= p.x0) return;
#if defined(__x86_64__) || defined(__i386__)
  if ((lanes == 0 || lanes >= 8) && __builtin_cpu_supports("avx512f")) {
    region_v8(p);
    return;
  }
  if ((lanes == 0 || lanes >= 4) && __builtin_cpu_supports("avx2")) {
    region_v4(p);
    return;
  }
#endif
  region_v2(p);
}

void gaussian_smooth_region(double *J_pt, ptrdiff_t ldJ, const double *I_pt, ptrdiff_t ldI, int M, int N,
                            const double *g0_pt, int W, int y0, int y1, int x0, int x1,
                            double *scratch_pt, int lanes)
{
  const size_t ring_doubles = gaussian_region_scratch(y1 - y0, x1 - x0, W);
  const region_t p = {J_pt, ldJ, I_pt, ldI, M, N, g0_pt, W, y0, y1, x0, x1, scratch_pt, ring_doubles,
                      region_strip_rows(W)};
  smooth_region(p, lanes);
}

/* Rows j_begin .. j_end - 1 of J are the region of those rows and every column, in
 * strips as tall as the scratch of GAUSSBLUR_STRIP * N doubles holds (at least
 * GAUSSBLUR_STRIP rows, as the ring has at most N columns). */
void gaussian_smooth_rows(double *J_pt, const double *I_pt, int M, int N, const double *g0_pt, int W, int j_begin,
                          int j_end, double *strip_pt, int lanes)
{
  if (N <= 0) return;
  const long slots = 2L * W + 1 < N ? 2L * W + 1 : N;
  long rows = (long)GAUSSBLUR_STRIP * N / slots / 16 * 16;
  if (rows > region_strip_rows(W)) rows = region_strip_rows(W);
  if (rows < GAUSSBLUR_STRIP) rows = GAUSSBLUR_STRIP;
  const region_t p = {J_pt + j_begin, M, I_pt, M, M, N, g0_pt, W, j_begin, j_end, 0, N,
                      strip_pt, (size_t)GAUSSBLUR_STRIP * N, (int)rows};
  smooth_region(p, lanes);
}

/* gaussian_smooth with a chosen lane count (tests run each). */
void gaussian_smooth_lanes(double *J_pt, const double *I_pt, int M, int N, double s, int lanes)
{
  const int W = gaussian_halfwidth(s);
  if (W < 0) {
    if ((long)M * N > 0) std::memcpy(J_pt, I_pt, sizeof(double) * (size_t)M * (size_t)N);
    return;
  }
  double *g0 = (double *)mxMalloc(sizeof(double) * (size_t)(2 * W + 1));
  gaussian_filter(g0, s, W);
  const int strip_rows = region_strip_rows(W);
  const size_t ring_doubles = region_ring_doubles(M, strip_rows, N, W);
  double *ring = (double *)mxMalloc(sizeof(double) * ring_doubles);
  const region_t p = {J_pt, M, I_pt, M, M, N, g0, W, 0, M, 0, N, ring, ring_doubles, strip_rows};
  smooth_region(p, lanes);
  mxFree(ring);
  mxFree(g0);
}

void gaussian_smooth(double *J_pt, const double *I_pt, int M, int N, double s)
{
  gaussian_smooth_lanes(J_pt, I_pt, M, N, s, 0);
}

static int is_real_double(const mxArray *a) { return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a); }

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 2) mexErrMsgIdAndTxt("keysift:gaussblur:nargin", "Exactly two input arguments required.");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:gaussblur:nargout", "Too many output arguments.");
  if (!is_real_double(in[0]) || !is_real_double(in[1]))
    mexErrMsgIdAndTxt("keysift:gaussblur:notReal", "All arguments must be real.");
  if (mxGetNumberOfDimensions(in[0]) > 2 || mxGetNumberOfDimensions(in[1]) > 2)
    mexErrMsgIdAndTxt("keysift:gaussblur:badShape", "I must be a two dimensional array and S a scalar.");
  if (mxGetM(in[1]) != 1 || mxGetN(in[1]) != 1) mexErrMsgIdAndTxt("keysift:gaussblur:badS", "S must be a scalar.\n");

  int M = 0, N = 0, count = 0;
  if (!size_to_int(mxGetM(in[0]), &M) || !size_to_int(mxGetN(in[0]), &N) || !mul_fits_int(M, N, &count))
    mexErrMsgIdAndTxt("keysift:gaussblur:tooLarge", "I is too large: its number of elements must fit in a 32-bit int.");
  const double s = *mxGetPr(in[1]);
  if (s > 0.01 && !halfwidth_fits(s))
    mexErrMsgIdAndTxt("keysift:gaussblur:tooLarge",
                      "S is too large: the filter half-width ceil(4*S) must not exceed 1073741823.");

  out[0] = mxCreateDoubleMatrix(M, N, mxREAL);
  gaussian_smooth(mxGetPr(out[0]), mxGetPr(in[0]), M, N, s);
}
