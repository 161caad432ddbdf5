/* keymosaic.cpp - the warp of keymosaic: one image onto a rectangle of the mosaic.
 *
 *   [V, W] = keymosaic_core(I, G, BOX, FOCAL, THREADS)
 *   Y = keymosaic_core('reduce', X, THREADS)
 *   Y = keymosaic_core('expand', X, THREADS)
 *
 * The native core behind toolbox/keymosaic.m, which registers the images, calls this
 * once per image (and rectangle), then evens the exposures and blends. I is the
 * image, rows x cols x channels, real single or double; G the 3 x 3 matrix from the
 * mosaic's surface to I's 1-based coordinates; BOX = [u0 v0 width height] the
 * rectangle, output pixel (r, c) (1-based) at mosaic coordinates (u0 + c - 1,
 * v0 + r - 1); FOCAL 0 for the plane of the reference view, or the focal length in
 * pixels of a cylinder (keymosaic.h says how a point of either is formed); THREADS
 * the number of threads, 0 for the cores this process may use (ks_default_threads). V is height x width x channels single, the image read by bilinear
 * interpolation, NaN outside it; W is height x width single, the feather weight.
 * 'reduce' and 'expand' are the steps of a Laplacian pyramid on a single array X
 * (keymosaic.h: kmo_reduce, kmo_expand), for the multi-band blend.
 *
 * The map of a pixel is computed from its own coordinates (no increments carried
 * along a row), so a pixel's bits do not depend on where a thread's part starts.
 */
#include "keymosaic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ks_limits.h"
#include "ks_pool.h"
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
    for (int r = 0; r < box->out_rows; ++r) {
      const size_t o = (size_t)c * (size_t)box->out_rows + (size_t)r;
      double p[3];
      kmo_surface_point(u, box->v0 + r, focal, p);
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
        const double top = (1 - fx) * (double)s[0] + fx * (double)s[dx];
        const double bottom = (1 - fx) * (double)s[dy] + fx * (double)s[dx + dy];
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
    else
      warp_columns(img->data64, img, G, focal, box, b, e, values, weights);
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

void reduce_line(const float *src, const Axis &a, float *dst)
{
  for (int j = 0; j < a.m; ++j) {
    const int c = 2 * j;
    const float v = 0.0625f * src[clamp_index(c - 2, a.n) * a.ks] + 0.25f * src[clamp_index(c - 1, a.n) * a.ks] +
                    0.375f * src[c * a.ks] + 0.25f * src[clamp_index(c + 1, a.n) * a.ks] +
                    0.0625f * src[clamp_index(c + 2, a.n) * a.ks];
    dst[j * a.kd] = v;
  }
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
               Columns columns)
{
  std::vector<float> T((size_t)m1 * cols * channels);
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

void kmo_reduce(const float *X, int rows, int cols, int channels, int threads, float *Y)
{
  if (rows <= 0 || cols <= 0 || channels <= 0) return;
  separable(X, rows, cols, channels, (rows + 1) / 2, (cols + 1) / 2, threads, Y, reduce_line, reduce_columns);
}

void kmo_expand(const float *X, int rows, int cols, int channels, int threads, float *Y)
{
  if (rows <= 0 || cols <= 0 || channels <= 0) return;
  separable(X, rows, cols, channels, 2 * rows, 2 * cols, threads, Y, expand_line, expand_columns);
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

/* THREADS: 1 ... 1024, or 0 for the cores this process may use. */
static int threads_arg(const mxArray *a)
{
  if (!uIsRealScalar(a) || !(mxGetPr(a)[0] == 0 || ks_threads_ok(mxGetPr(a)[0])))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badThreads", "THREADS must be an integer from 0 to 1024");
  const int t = (int)mxGetPr(a)[0];
  return t > 0 ? t : std::min((int)KMO_MAX_THREADS, ks_default_threads());
}

/* Y = keymosaic_core('reduce' | 'expand', X, THREADS) */
static void pyramid_step(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 3) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin", "Three input arguments required: COMMAND, X, THREADS");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargout", "Too many output arguments");
  char cmd[8] = {0};
  const bool str = uIsString(in[0], -1) && mxGetString(in[0], cmd, sizeof cmd) == 0;
  const bool reduce = str && std::strcmp(cmd, "reduce") == 0, expand = str && std::strcmp(cmd, "expand") == 0;
  if (!reduce && !expand)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badCommand", "COMMAND must be 'reduce' or 'expand'");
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
  mwSize yd[3] = {(mwSize)m1, (mwSize)m2, (mwSize)ch};
  out[0] = mxCreateNumericArray(3, yd, mxSINGLE_CLASS, mxREAL);
  const float *x = (const float *)mxGetData(X);
  float *y = (float *)mxGetData(out[0]);
  if (reduce)
    kmo_reduce(x, rows, cols, ch, threads, y);
  else
    kmo_expand(x, rows, cols, ch, threads, y);
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin >= 1 && mxIsChar(in[0])) {
    pyramid_step(nout, out, nin, in);
    return;
  }
  if (nin != 5) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargin", "Five input arguments required: I, G, BOX, FOCAL, THREADS");
  if (nout > 2) mexErrMsgIdAndTxt("keysift:keymosaic_core:nargout", "Too many output arguments");
  const mxArray *I = in[0];
  const mxClassID cls = mxGetClassID(I);
  if ((cls != mxDOUBLE_CLASS && cls != mxSINGLE_CLASS) || mxIsComplex(I) || mxIsSparse(I) ||
      mxGetNumberOfDimensions(I) > 3)
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badI", "I must be a real single or double image, rows x cols x channels");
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
  else
    img.data64 = mxGetPr(I);
  double G[9];
  const double *g = mxGetPr(in[1]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G[3 * i + j] = g[i + 3 * j];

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
