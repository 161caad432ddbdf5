/* keyfit.cpp - sub-pixel, sub-level refinement of keypoints of a difference-of-
 * Gaussians octave, dropping weak and edge-like ones.
 *
 *   Q = keyfit(P, G, SMIN)
 *   Q = keyfit(P, G, SMIN, THRESHOLD)
 *   Q = keyfit(P, G, SMIN, THRESHOLD, R)
 *
 * P is 3 x K: x (column), y (row), both 0-based, and the level number s of each
 * keypoint. G is the M x N x S octave whose level index 0 has level number SMIN.
 * Q is 3 x NL, the survivors in input order with real x, y and level number.
 * THRESHOLD (default 0.01) is the least interpolated |DoG| kept, R (default 10)
 * the edge threshold: the curvature score must stay below (R + 1)^2 / R.
 *
 * How: the coordinates are truncated to integers. At most five times, the
 * gradient and Hessian of the 3 x 3 x 3 neighbourhood are taken by central
 * differences and the quadratic fit solved by a pivoting 3 x 3 elimination;
 * when the fitted extremum lies more than 0.6 pixel off along x or y the
 * keypoint moves one pixel that way, never out of the interior. The level is
 * never moved. The last fit then decides: contrast, edge score, offset and
 * bounds. One buffer of 3 K doubles takes the survivors; nothing is allocated
 * per keypoint.
 */
#include <cmath>
#include <cstring>

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"
#include "keyfit.h"

enum { MAX_ITER = 5 };
/* a keypoint moves at most MAX_ITER - 1 pixels, and the derivatives read one more */
static_assert(KEYFIT_REACH == MAX_ITER - 1 + 1, "KEYFIT_REACH is the halo refine_keypoints_strided reads");

/* Below this pivot magnitude (1e-10 in single precision) the system is singular. */
static const double PIVOT_LIMIT = (double)1e-10f;

void solve_3x3(double *A, double *b)
{
  /* A(i, j) is A[i + 3 j]. */
  for (int j = 0; j < 3; ++j) {
    double maxa = 0.0, maxabsa = 0.0;
    int maxi = -1;
    for (int i = j; i < 3; ++i) {
      const double a = A[i + 3 * j];
      const double absa = a > 0 ? a : -a;
      if (absa > maxabsa) {
        maxa = a;
        maxabsa = absa;
        maxi = i;
      }
    }
    /* Also taken when every candidate is NaN: maxi stays -1. */
    if (maxabsa < PIVOT_LIMIT) {
      b[0] = b[1] = b[2] = 0.0;
      return;
    }
    for (int jj = j; jj < 3; ++jj) {
      const double tmp = A[maxi + 3 * jj];
      A[maxi + 3 * jj] = A[j + 3 * jj];
      A[j + 3 * jj] = tmp / maxa;
    }
    const double tmp = b[j];
    b[j] = b[maxi];
    b[maxi] = tmp;
    b[j] /= maxa;
    for (int ii = j + 1; ii < 3; ++ii) {
      const double f = A[ii + 3 * j];
      for (int jj = j; jj < 3; ++jj) A[ii + 3 * jj] = A[ii + 3 * jj] - f * A[j + 3 * jj];
      b[ii] = b[ii] - f * b[j];
    }
  }
  for (int i = 2; i > 0; --i)
    for (int ii = i - 1; ii >= 0; --ii) b[ii] = b[ii] - b[i] * A[ii + 3 * i];
}

/* Central differences at pt: gradient (x, y, s) and Hessian. */
struct Derivatives {
  double Dx, Dy, Ds, Dxx, Dyy, Dss, Dxy, Dxs, Dys;
};

static inline Derivatives derivatives_at(const double *pt, ptrdiff_t xo, ptrdiff_t yo, ptrdiff_t so)
{
#define at(dx, dy, ds) pt[(dx) * xo + (dy) * yo + (ds) * so]
  Derivatives d;
  const double p0 = at(0, 0, 0);
  d.Dx = 0.5 * (at(+1, 0, 0) - at(-1, 0, 0));
  d.Dy = 0.5 * (at(0, +1, 0) - at(0, -1, 0));
  d.Ds = 0.5 * (at(0, 0, +1) - at(0, 0, -1));
  d.Dxx = at(+1, 0, 0) + at(-1, 0, 0) - 2.0 * p0;
  d.Dyy = at(0, +1, 0) + at(0, -1, 0) - 2.0 * p0;
  d.Dss = at(0, 0, +1) + at(0, 0, -1) - 2.0 * p0;
  d.Dxy = 0.25 * (at(+1, +1, 0) + at(-1, -1, 0) - at(-1, +1, 0) - at(+1, -1, 0));
  d.Dxs = 0.25 * (at(+1, 0, +1) + at(-1, 0, -1) - at(-1, 0, +1) - at(+1, 0, -1));
  d.Dys = 0.25 * (at(0, +1, +1) + at(0, -1, -1) - at(0, +1, -1) - at(0, -1, +1));
#undef at
  return d;
}

/* The offset b of the fitted extremum from the sample: A b = -gradient. */
static inline void fit_offset(const Derivatives &d, double *b)
{
  double A[9] = {d.Dxx, d.Dxy, d.Dxs, d.Dxy, d.Dyy, d.Dys, d.Dxs, d.Dys, d.Dss};
  b[0] = -d.Dx;
  b[1] = -d.Dy;
  b[2] = -d.Ds;
  solve_3x3(A, b);
}

/* One pixel toward the extremum when it lies beyond 0.6, kept inside 1..n-2. */
static inline int step_toward(double offset, int v, int n)
{
  return (offset > 0.6 && v < n - 2 ? 1 : 0) + (offset < -0.6 && v > 1 ? -1 : 0);
}

/* Integer coordinate from a real one, truncated; 0 when it is NaN, infinite or
 * beyond the int range. */
static inline int truncate_coordinate(double v, long long *out)
{
  if (!double_fits_int(v)) return 0;
  *out = (long long)v;
  return 1;
}

int refine_keypoints(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N,
                     int S, int smin, double threshold, double r)
{
  return refine_keypoints_strided(buffer_pt, P_pt, K, G_pt, M, N, S, smin, threshold, r, M, (ptrdiff_t)M * N);
}

int refine_keypoints_strided(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N, int S,
                             int smin, double threshold, double r, ptrdiff_t xo, ptrdiff_t so)
{
  const ptrdiff_t yo = 1;
  const double edge_limit = (r + 1.0) * (r + 1.0) / r;
  double *buffer_iterator = buffer_pt;

  for (int k = 0; k < K; ++k) {
    long long x0, y0, s0;
    if (!truncate_coordinate(P_pt[3 * k], &x0) || !truncate_coordinate(P_pt[3 * k + 1], &y0) ||
        !truncate_coordinate(P_pt[3 * k + 2], &s0))
      continue;
    const long long l0 = s0 - smin;
    if (x0 < 1 || x0 > N - 2 || y0 < 1 || y0 > M - 2 || l0 < 1 || l0 > S - 2) continue;
    int x = (int)x0, y = (int)y0;
    const int l = (int)l0;

    Derivatives d;
    double b[3];
    const double *pt = G_pt;
    int dx = 0, dy = 0;
    for (int iter = 0; iter < MAX_ITER; ++iter) {
      x += dx;
      y += dy;
      pt = G_pt + (ptrdiff_t)y * yo + (ptrdiff_t)x * xo + (ptrdiff_t)l * so;
      d = derivatives_at(pt, xo, yo, so);
      fit_offset(d, b);
      dx = step_toward(b[0], x, N);
      dy = step_toward(b[1], y, M);
      if (dx == 0 && dy == 0) break;
    }

    const double val = *pt + 0.5 * (d.Dx * b[0] + d.Dy * b[1] + d.Ds * b[2]);
    const double trace = d.Dxx + d.Dyy;
    const double score = trace * trace / (d.Dxx * d.Dyy - d.Dxy * d.Dxy);
    const double xn = x + b[0], yn = y + b[1], sn = l + b[2];
    if (std::fabs(val) > threshold && score < edge_limit && score >= 0 && std::fabs(b[0]) < 1.5 &&
        std::fabs(b[1]) < 1.5 && std::fabs(b[2]) < 1.5 && xn >= 0 && xn <= N - 1 && yn >= 0 &&
        yn <= M - 1 && sn >= 0 && sn <= S - 1) {
      *buffer_iterator++ = xn;
      *buffer_iterator++ = yn;
      *buffer_iterator++ = sn + smin;
    }
  }
  return (int)((buffer_iterator - buffer_pt) / 3);
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  double threshold = 0.01, r = 10.0;

  if (nin < 3) mexErrMsgIdAndTxt("keysift:keyfit:nargin", "At least three input arguments required.");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keyfit:nargout", "Too many output arguments.");
  if (!uIsRealMatrix(in[0], 3, -1)) mexErrMsgIdAndTxt("keysift:keyfit:badP", "P must be a 3xK real matrix");
  if (!mxIsDouble(in[1]) || mxIsComplex(in[1]) || mxIsSparse(in[1]) || mxGetNumberOfDimensions(in[1]) != 3)
    mexErrMsgIdAndTxt("keysift:keyfit:badG", "G must be a three dimensional real array.");
  if (!uIsRealScalar(in[2])) mexErrMsgIdAndTxt("keysift:keyfit:badSmin", "SMIN must be a real scalar.");
  if (nin > 3) {
    if (!uIsRealScalar(in[3])) mexErrMsgIdAndTxt("keysift:keyfit:badThreshold", "THRESHOLD must be a real scalar.");
    threshold = *mxGetPr(in[3]);
  }
  if (nin > 4) {
    if (!uIsRealScalar(in[4])) mexErrMsgIdAndTxt("keysift:keyfit:badR", "R must be a real scalar.");
    r = *mxGetPr(in[4]);
  }

  const auto *host_dims = mxGetDimensions(in[1]);
  const double smin_value = *mxGetPr(in[2]);
  if ((long long)host_dims[0] < 3 || (long long)host_dims[1] < 3 || (long long)host_dims[2] < 3)
    mexErrMsgIdAndTxt("keysift:keyfit:badG", "All dimensions of DOG must be not less than 3.");
  int dims[3], count = 0;
  if (!dims_to_int(host_dims, 3, dims, &count))
    mexErrMsgIdAndTxt("keysift:keyfit:tooLarge", "G is too large: its number of elements must fit in a 32-bit int.");
  int K = 0, KP = 0;
  if (!size_to_int(mxGetN(in[0]), &K) || !mul_fits_int(3, K, &KP))
    mexErrMsgIdAndTxt("keysift:keyfit:tooLarge", "P is too large: its number of elements must fit in a 32-bit int.");

  if (K == 0) {
    out[0] = mxDuplicateArray(in[0]);
    return;
  }
  /* An SMIN with no int truncation puts every keypoint outside the octave. */
  if (!double_fits_int(smin_value)) {
    out[0] = mxCreateDoubleMatrix(3, 0, mxREAL);
    return;
  }
  const int smin = (int)smin_value;

  double *buffer = (double *)mxMalloc(sizeof(double) * (size_t)KP);
  const int NL = refine_keypoints(buffer, mxGetPr(in[0]), K, mxGetPr(in[1]), dims[0], dims[1], dims[2],
                                  smin, threshold, r);
  out[0] = mxCreateDoubleMatrix(3, NL, mxREAL);
  if (NL > 0) std::memcpy(mxGetPr(out[0]), buffer, sizeof(double) * 3 * (size_t)NL);
  mxFree(buffer);
}
