/* gaussblur.cpp - separable Gaussian smoothing of a 2-D image with edge continuation.
 *
 *   J = gaussblur(I, S)
 *
 * I is an M x N real double image, S the standard deviation in pixels. J has the
 * size of I. S <= 0.01 (or NaN) returns I unchanged.
 *
 * How: the kernel g0 has 2W+1 taps, W = ceil(4 S), normalised by its ascending
 * sum. econvolve filters every column and writes the result transposed; run
 * twice (vertical pass, then horizontal), the image comes back in its own layout
 * with each pass reading contiguously. Every output is a sum of taps in
 * ascending order, so results are reproducible to the bit; speed comes from
 * computing several independent outputs at once, never from reordering a sum.
 */
#include <climits>
#include <cmath>
#include <cstring>

#include "mex.h"
#include "mexsize.h"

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

static ALWAYS_INLINE int clamp_index(int p, int M) { return p < 0 ? 0 : (p > M - 1 ? M - 1 : p); }

/* One output with edge continuation: taps in ascending order. */
static ALWAYS_INLINE double edge_tap_sum(const double *col, int M, int j, const double *filter_pt, int W)
{
  double acc = 0.0;
  for (int t = -W; t <= W; ++t) acc += filter_pt[W + t] * col[clamp_index(j + t, M)];
  return acc;
}

/* Outputs of rows j..j+LANES-1 of columns i0..i0+COL_BLOCK-1, all of whose taps
 * fall inside the column. V is the vector type. */
template <class V>
static ALWAYS_INLINE void interior_tile(double *dst_pt, const double *src_pt, int M, int N, int i0, int j,
                                        const double *filter_pt, int W)
{
  enum { LANES = sizeof(V) / sizeof(double) };
  V acc[COL_BLOCK];
  for (int c = 0; c < COL_BLOCK; ++c) acc[c] = V{};
  const double *base = src_pt + (long)M * i0 + (j - W);
  for (int k = 0; k <= 2 * W; ++k) {
    const double fk = filter_pt[k];
    for (int c = 0; c < COL_BLOCK; ++c) {
      V x; /* the lanes' samples, from any address */
      __builtin_memcpy(&x, base + (long)M * c + k, sizeof x);
      acc[c] += fk * x;
    }
  }
  for (int u = 0; u < LANES; ++u) {
    double *d = dst_pt + i0 + (long)N * (j + u);
    for (int c = 0; c < COL_BLOCK; ++c) d[c] = acc[c][u];
  }
}

/* Rows of the output filled per sweep across the columns: the transposed writes of
 * one sweep stay within STRIP output rows, so they keep to a few pages. */
enum { STRIP = 64 };

template <class V>
static ALWAYS_INLINE void econvolve_lanes(double *dst_pt, const double *src_pt, int M, int N,
                                          const double *filter_pt, int W)
{
  enum { ROW_LANES = sizeof(V) / sizeof(double) };
  /* Rows j with W <= j and j + W <= M - 1 need no clamping; tiles cover
   * [lo, tiles_end) in whole blocks of ROW_LANES. */
  const int lo = W < M ? W : M;
  const int hi = M - W > lo ? M - W : lo;
  const int tiles_end = lo + (hi - lo) / ROW_LANES * ROW_LANES;
  const int full_cols = N / COL_BLOCK * COL_BLOCK;

  for (int j0 = lo; j0 < tiles_end; j0 += STRIP) {
    const int j1 = j0 + STRIP < tiles_end ? j0 + STRIP : tiles_end;
    for (int i = 0; i < full_cols; i += COL_BLOCK)
      for (int j = j0; j < j1; j += ROW_LANES) interior_tile<V>(dst_pt, src_pt, M, N, i, j, filter_pt, W);
  }
  /* Everything the tiles left: border rows, and every row of the last columns. */
  for (int i = 0; i < N; ++i) {
    const double *col = src_pt + (long)M * i;
    const int skip_lo = i < full_cols ? lo : M;
    for (int j = 0; j < skip_lo; ++j) dst_pt[i + (long)N * j] = edge_tap_sum(col, M, j, filter_pt, W);
    for (int j = i < full_cols ? tiles_end : M; j < M; ++j)
      dst_pt[i + (long)N * j] = edge_tap_sum(col, M, j, filter_pt, W);
  }
}

/* The pass on 2-lane and on 4-lane vectors; econvolve picks one. Both give the
 * same bits (the tests run each). */
void econvolve_v2(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W)
{
  econvolve_lanes<v2_t>(dst_pt, src_pt, M, N, filter_pt, W);
}

#if defined(__x86_64__) || defined(__i386__)
#define HAVE_V4 1
void econvolve_v4(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W);
__attribute__((target("avx2"))) void econvolve_v4(double *dst_pt, const double *src_pt, int M, int N,
                                                         const double *filter_pt, int W)
{
  econvolve_lanes<v4_t>(dst_pt, src_pt, M, N, filter_pt, W);
}
#endif

void econvolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W)
{
#ifdef HAVE_V4
  if (__builtin_cpu_supports("avx2")) {
    econvolve_v4(dst_pt, src_pt, M, N, filter_pt, W);
    return;
  }
#endif
  econvolve_v2(dst_pt, src_pt, M, N, filter_pt, W);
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

void gaussian_smooth(double *J_pt, const double *I_pt, int M, int N, double s)
{
  if (!(s > 0.01)) {
    if ((long)M * N > 0) std::memcpy(J_pt, I_pt, sizeof(double) * (size_t)M * (size_t)N);
    return;
  }
  const int W = (int)std::ceil(4.0 * s);
  double *g0 = (double *)mxMalloc(sizeof(double) * (size_t)(2 * W + 1));
  double acc = 0.0;
  for (int k = 0; k <= 2 * W; ++k) {
    const double z = (double)(k - W);
    g0[k] = std::exp(-(z * z) / (2.0 * s * s));
    acc += g0[k];
  }
  for (int k = 0; k <= 2 * W; ++k) g0[k] /= acc;

  double *buffer = (double *)mxMalloc(sizeof(double) * (size_t)M * (size_t)N);
  econvolve(buffer, I_pt, M, N, g0, W);
  econvolve(J_pt, buffer, N, M, g0, W);
  mxFree(buffer);
  mxFree(g0);
}

static int is_real_double(const mxArray *a) { return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a); }

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 2) mexErrMsgTxt("Exactly two input arguments required.");
  if (nout > 1) mexErrMsgTxt("Too many output arguments.");
  if (!is_real_double(in[0]) || !is_real_double(in[1])) mexErrMsgTxt("All arguments must be real.");
  if (mxGetNumberOfDimensions(in[0]) > 2 || mxGetNumberOfDimensions(in[1]) > 2)
    mexErrMsgTxt("I must be a two dimensional array and S a scalar.");
  if (mxGetM(in[1]) != 1 || mxGetN(in[1]) != 1) mexErrMsgTxt("S must be a scalar.\n");

  int M = 0, N = 0, count = 0;
  if (!size_to_int(mxGetM(in[0]), &M) || !size_to_int(mxGetN(in[0]), &N) || !mul_fits_int(M, N, &count))
    mexErrMsgTxt("I is too large: its number of elements must fit in a 32-bit int.");
  const double s = *mxGetPr(in[1]);
  if (s > 0.01 && !halfwidth_fits(s))
    mexErrMsgTxt("S is too large: the filter half-width ceil(4*S) must not exceed 1073741823.");

  out[0] = mxCreateDoubleMatrix(M, N, mxREAL);
  gaussian_smooth(mxGetPr(out[0]), mxGetPr(in[0]), M, N, s);
}
