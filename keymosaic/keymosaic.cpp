/* keymosaic.cpp - the warp of keymosaic: one image onto a rectangle of the mosaic.
 *
 *   [V, W] = keymosaic_core(I, G, BOX, FOCAL, THREADS)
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
 *
 * The map of a pixel is computed from its own coordinates (no increments carried
 * along a row), so a pixel's bits do not depend on where a thread's part starts.
 */
#include "keymosaic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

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

/* ---- the gateway ------------------------------------------------------------- */

namespace {

bool all_finite(const double *v, size_t n)
{
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

}  // namespace

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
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
  if (!uIsRealScalar(in[4]) || !(mxGetPr(in[4])[0] == 0 || ks_threads_ok(mxGetPr(in[4])[0])))
    mexErrMsgIdAndTxt("keysift:keymosaic_core:badThreads", "THREADS must be an integer from 0 to 1024");
  const int t = (int)mxGetPr(in[4])[0];
  const int threads = t > 0 ? t : std::min((int)KMO_MAX_THREADS, ks_default_threads());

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
