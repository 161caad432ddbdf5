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

/* Rows computed together in the interior loop, and columns whose transposed
 * outputs are stored side by side. */
enum { ROW_LANES = 8, COL_BLOCK = 4 };

static inline int clamp_index(int p, int M) { return p < 0 ? 0 : (p > M - 1 ? M - 1 : p); }

/* One output with edge continuation: taps in ascending order. */
static inline double edge_tap_sum(const double *col, int M, int j, const double *filter_pt, int W)
{
  double acc = 0.0;
  for (int t = -W; t <= W; ++t) acc += filter_pt[W + t] * col[clamp_index(j + t, M)];
  return acc;
}

/* ROW_LANES consecutive outputs j..j+ROW_LANES-1 whose taps all fall inside the
 * column: independent sums, each in ascending tap order. */
static inline void interior_tap_sums(const double *col, int j, const double *filter_pt, int W,
                                     double *acc)
{
  const double *base = col + j - W;
  for (int u = 0; u < ROW_LANES; ++u) acc[u] = 0.0;
  for (int k = 0; k <= 2 * W; ++k) {
    const double fk = filter_pt[k];
    const double *x = base + k;
    for (int u = 0; u < ROW_LANES; ++u) acc[u] += fk * x[u];
  }
}

/* Filters columns i0..i0+nc-1 and stores them transposed. */
static void econvolve_columns(double *dst_pt, const double *src_pt, int M, int N, int i0, int nc,
                              const double *filter_pt, int W)
{
  /* Rows j with W <= j and j + W <= M - 1 need no clamping. */
  const int lo = W < M ? W : M;
  const int hi = M - W > lo ? M - W : lo;
  int j = 0;
  for (; j < lo; ++j)
    for (int c = 0; c < nc; ++c)
      dst_pt[(i0 + c) + (long)N * j] = edge_tap_sum(src_pt + (long)M * (i0 + c), M, j, filter_pt, W);
  for (; j + ROW_LANES <= hi; j += ROW_LANES) {
    double acc[COL_BLOCK][ROW_LANES];
    for (int c = 0; c < nc; ++c) interior_tap_sums(src_pt + (long)M * (i0 + c), j, filter_pt, W, acc[c]);
    for (int u = 0; u < ROW_LANES; ++u)
      for (int c = 0; c < nc; ++c) dst_pt[(i0 + c) + (long)N * (j + u)] = acc[c][u];
  }
  for (; j < M; ++j)
    for (int c = 0; c < nc; ++c)
      dst_pt[(i0 + c) + (long)N * j] = edge_tap_sum(src_pt + (long)M * (i0 + c), M, j, filter_pt, W);
}

void econvolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W)
{
  for (int i = 0; i < N; i += COL_BLOCK) {
    const int nc = N - i < COL_BLOCK ? N - i : COL_BLOCK;
    econvolve_columns(dst_pt, src_pt, M, N, i, nc, filter_pt, W);
  }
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
