/* keyangle.cpp - dominant gradient orientations of the keypoints of one octave.
 *
 *   Q = keyangle(P, SSO, S, SMIN, SIGMA0)
 *
 * P is 3 x K (x, y, s per column: 0-based column, row, level number), SSO the
 * M x N x L Gaussian octave whose level index 0 holds level number SMIN, S the
 * levels per octave, SIGMA0 the smoothing of level 0. Q is 4 x NL: one column
 * (x, y, s, theta) per dominant orientation, in input order and, within one
 * keypoint, in bin order.
 *
 * How: per keypoint, on the level nearest to s, the gradients of the pixels of the
 * disc of squared radius W^2 + 0.5 around (x, y) are summed into 36 direction bins,
 * weighted by their modulus and a Gaussian window of 1.5 sigma; six in-place
 * passes of a three-cell ring mean smooth the bins; every strict local maximum
 * above 0.8 of the largest bin gives one frame, its angle refined by a parabola.
 * A keypoint whose rounded position or level falls outside the octave prints a
 * "Dropping" notice and gives nothing.
 *
 * Speed, with every sum in the contract's order: the window is clipped once per
 * keypoint and, per column, to the rows inside the disc, so no pixel outside the
 * disc costs more than its distance test; a zero gradient (it adds nothing) costs
 * no exponential; and the direction bin of a gradient comes from a polynomial
 * arctangent whenever that lands clear of a bin edge, the exact arctangent being
 * taken only within 1/1024 of a bin of an edge, where the two could differ.
 *
 * The core takes its allocator and its notice sink as function pointers (the host's
 * mxMalloc, mxRealloc and mexPrintf in the module), so it runs without the host.
 */
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

typedef void *(*alloc_fn)(size_t bytes);
typedef void *(*realloc_fn)(void *block, size_t bytes);
typedef void (*notice_fn)(const char *line);

static const double win_factor = 1.5;          /* window sigma per level sigma */
static const double full_circle = 6.28318530717958;
static const double peak_fraction = 0.8;
static const double disc_margin = 0.5;
enum { NBINS = 36, NPASSES = 6 };
/* Two strict local maxima of a ring are never adjacent: at most half the bins. */
enum { MAX_PEAKS = NBINS / 2 };
/* The largest W whose int square W*W fits an int. */
enum { MAX_W = 46340 };

/* (int)v when v truncates to an int; INT_MIN (the value an x86 conversion gives for
 * NaN and out-of-range values) otherwise, which every range test rejects. */
static inline int truncate_to_int(double v) { return double_fits_int(v) ? (int)v : INT_MIN; }

/* The direction bin of a gradient, by the contract's formula:
 * (int)(36 fmod(atan2(Dy, Dx) + 2pi, 2pi) / 2pi). The argument of fmod lies in
 * [2pi - pi, 2pi + pi], where fmod is v or v - 2pi, both exact. -1 for a direction
 * that is not a number, which has no bin. */
static inline int exact_bin(double Dx, double Dy)
{
  double theta = std::atan2(Dy, Dx) + full_circle;
  theta = theta < full_circle ? theta : theta - full_circle;
  if (theta != theta) return -1;
  return (int)(NBINS * theta / full_circle);
}

/* atan(z) for 0 <= z <= 1, within 5e-7: a least-squares fit in z^2. */
static inline double atan_unit(double z)
{
  const double u = z * z;
  double p = 0.007825482945514358;
  p = p * u - 0.036898629246264414;
  p = p * u + 0.08374155654506636;
  p = p * u - 0.1348040560754349;
  p = p * u + 0.19879872155709583;
  p = p * u - 0.33326374521881724;
  p = p * u + 0.9999993278352407;
  return z * p;
}

/* Bins within this fraction of a bin from an edge take the exact arctangent: the
 * polynomial's error (under 3e-6 bins) and the formula's roundings (under 1e-13
 * bins) are far below it. */
static const double edge_margin = 1.0 / 1024.0;

/* The exact_bin of a finite, non-zero gradient, from the polynomial arctangent
 * when its bin position is clear of an edge. */
static inline int direction_bin(double Dx, double Dy)
{
  const double ax = std::fabs(Dx), ay = std::fabs(Dy);
  const double half_pi = 1.5707963267948966, pi = 3.141592653589793;
  double a = ay <= ax ? atan_unit(ay / ax) : half_pi - atan_unit(ax / ay);
  if (Dx < 0) a = pi - a;
  if (Dy < 0) a = -a;
  double t = (NBINS / full_circle) * a;
  if (t < 0) t += NBINS;
  const double k = std::floor(t);
  const double frac = t - k;
  if (frac < edge_margin || frac > 1.0 - edge_margin) return exact_bin(Dx, Dy);
  return (int)k;
}

/* The first and last row of [lo, hi] inside the disc r^2 < lim around row y, for a
 * column at squared distance dx2. r^2 = dx2 + (Y - y)^2 rounds monotonically in
 * |Y - y|, so the rows inside form one run and only rows outside are tested past. */
static inline void clip_to_disc(int *lo, int *hi, double dx2, double y, double lim)
{
  while (*lo <= *hi) {
    const double dy = *lo - y;
    if (!(dx2 + dy * dy >= lim)) break;
    ++*lo;
  }
  while (*hi >= *lo) {
    const double dy = *hi - y;
    if (!(dx2 + dy * dy >= lim)) break;
    --*hi;
  }
}

void orientation_histogram(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                           int yi, double sigmaw, int W)
{
  for (int b = 0; b < NBINS; ++b) H_pt[b] = 0.0;
  if (W < 0) return;
  const int xs_begin = -W > 1 - xi ? -W : 1 - xi;
  const int xs_end = W < N - 2 - xi ? W : N - 2 - xi;
  const int ys_begin = -W > 1 - yi ? -W : 1 - yi;
  const int ys_end = W < M - 2 - yi ? W : M - 2 - yi;
  const double lim = (double)((long long)W * W) + disc_margin;
  const double den = 2.0 * (sigmaw * sigmaw);
  /* With den > 0 every window weight is finite, so a zero gradient adds +0. */
  const int zero_adds_nothing = den > 0;

  for (int xs = xs_begin; xs <= xs_end; ++xs) {
    const int X = xi + xs;
    const double dx = X - x;
    const double dx2 = dx * dx;
    int Y = yi + ys_begin, Y_last = yi + ys_end;
    clip_to_disc(&Y, &Y_last, dx2, y, lim);
    const double *col_pt = level_pt + (ptrdiff_t)M * X;
    const double *right_pt = col_pt + M;
    const double *left_pt = col_pt - M;
    for (; Y <= Y_last; ++Y) {
      const double Dx = 0.5 * (right_pt[Y] - left_pt[Y]);
      const double Dy = 0.5 * (col_pt[Y + 1] - col_pt[Y - 1]);
      const double mod = std::sqrt(Dx * Dx + Dy * Dy);
      if (mod == 0 && zero_adds_nothing) continue;
      const double dy = Y - y;
      const double r2 = dx2 + dy * dy;
      const double win = std::exp(-r2 / den);
      const int bin = mod > 0 && mod <= 1.7976931348623157e308 ? direction_bin(Dx, Dy) : exact_bin(Dx, Dy);
      if (bin < 0) continue; /* no direction: the sample has no bin to go to */
      H_pt[bin] += win * mod;
    }
  }
}

void smooth_histogram(double *H_pt)
{
  for (int iter = 0; iter < NPASSES; ++iter) {
    double prev = H_pt[NBINS - 1];
    for (int i = 0; i < NBINS; ++i) {
      /* Bin 35's right neighbour is bin 0 as this pass already replaced it. */
      const double newh = (prev + H_pt[i] + H_pt[(i + 1) % NBINS]) / 3.0;
      prev = H_pt[i];
      H_pt[i] = newh;
    }
  }
}

int histogram_peaks(const double *H_pt, double *th_pt)
{
  double maxh = H_pt[0];
  for (int i = 1; i < NBINS; ++i)
    if (H_pt[i] > maxh) maxh = H_pt[i];
  const double floor_h = peak_fraction * maxh;

  int npeaks = 0;
  for (int i = 0; i < NBINS; ++i) {
    const double h0 = H_pt[i];
    const double hm = H_pt[(i + NBINS - 1) % NBINS];
    const double hp = H_pt[(i + 1) % NBINS];
    if (!(h0 > floor_h && h0 > hm && h0 > hp)) continue;
    const double di = -0.5 * (hp - hm) / (hp + hm - 2 * h0);
    th_pt[npeaks++] = full_circle * (i + di + 0.5) / NBINS;
  }
  return npeaks;
}

/* Whether the window of a keypoint inside the octave can be built: a non-zero S, a
 * positive SIGMA0 and sigmaw, and a half-width whose square fits an int. */
static int window_is_usable(int S, double sigma0, double sigmaw, double wext)
{
  return S != 0 && sigma0 > 0 && sigmaw > 0 && wext <= MAX_W;
}

double *compute_orientations(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                             int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                             int *NL)
{
  const size_t step = 4 * (size_t)(K / 16 > 1 ? K / 16 : 1);
  size_t buffer_size = 4 * (size_t)(K > 0 ? K : 0);
  double *buffer_start = (double *)alloc(sizeof(double) * buffer_size);
  double *buffer_iterator = buffer_start;
  double *buffer_end = buffer_start + buffer_size;
  const ptrdiff_t so = (ptrdiff_t)M * N;
  double H_pt[NBINS];
  double th_pt[MAX_PEAKS];

  for (int p = 0; p < K; ++p) {
    const double x = P_pt[3 * (ptrdiff_t)p];
    const double y = P_pt[3 * (ptrdiff_t)p + 1];
    const double s = P_pt[3 * (ptrdiff_t)p + 2];
    const int xi = truncate_to_int(x + 0.5);
    const int yi = truncate_to_int(y + 0.5);
    const int rs = truncate_to_int(s + 0.5);
    const long long si_wide = rs == INT_MIN ? (long long)INT_MIN : (long long)rs - smin;
    const int si = si_wide >= INT_MIN && si_wide <= INT_MAX ? (int)si_wide : INT_MIN;
    const double sigmaw = (sigma0 * win_factor) * std::pow(2.0, s / S);
    const double wext = std::floor(3.0 * sigmaw);
    const int W = truncate_to_int(wext);

    if (xi < 0 || xi > N - 1 || yi < 0 || yi > M - 1 || si < 0 || si > L - 1) {
      char line[160];
      std::snprintf(line, sizeof line, "Dropping %d: W %d x %d y %d si [%d,%d,%d,%d]\n", p, W, xi, yi, si, M,
                    N, L);
      notice(line);
      continue;
    }
    if (!window_is_usable(S, sigma0, sigmaw, wext)) continue;

    orientation_histogram(H_pt, G_pt + so * si, M, N, x, y, xi, yi, sigmaw, W);
    smooth_histogram(H_pt);
    const int npeaks = histogram_peaks(H_pt, th_pt);
    for (int k = 0; k < npeaks; ++k) {
      if (buffer_iterator == buffer_end) {
        const ptrdiff_t offset = buffer_iterator - buffer_start;
        buffer_size += step;
        buffer_start = (double *)grow(buffer_start, sizeof(double) * buffer_size);
        buffer_end = buffer_start + buffer_size;
        buffer_iterator = buffer_start + offset;
      }
      buffer_iterator[0] = x;
      buffer_iterator[1] = y;
      buffer_iterator[2] = s;
      buffer_iterator[3] = th_pt[k];
      buffer_iterator += 4;
    }
  }
  *NL = (int)((buffer_iterator - buffer_start) / 4);
  return buffer_start;
}

/* The host's console as the notice sink; the line is text, never a format. */
static void host_notice(const char *line) { mexPrintf("%s", line); }

static int is_real_double(const mxArray *a) { return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a); }

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 5) mexErrMsgTxt("Exactly five input arguments required.");
  if (nout > 1) mexErrMsgTxt("Too many output arguments.");
  if (!uIsRealScalar(in[2])) mexErrMsgTxt("S should be a real scalar");
  if (!uIsRealScalar(in[3])) mexErrMsgTxt("SMIN should be a real scalar");
  if (!uIsRealScalar(in[4])) mexErrMsgTxt("SIGMA0 should be a real scalar");
  if (!uIsRealMatrix(in[0], 3, -1)) mexErrMsgTxt("P should be a 3xK real matrix");
  if (mxGetNumberOfDimensions(in[1]) != 3) mexErrMsgTxt("SSO must be a three dimensional array");
  if (!is_real_double(in[1])) mexErrMsgTxt("SSO must be a real double array");

  /* An S with no int value acts as S = 0: no window can be built. */
  const double S_value = *mxGetPr(in[2]);
  const int S = double_fits_int(S_value) ? (int)S_value : 0;
  const int smin = truncate_to_int(*mxGetPr(in[3]));
  const double sigma0 = *mxGetPr(in[4]);

  if (mxGetN(in[0]) == 0) {
    out[0] = mxCreateDoubleMatrix(4, 0, mxREAL);
    return;
  }
  int K = 0;
  if (!size_to_int(mxGetN(in[0]), &K)) mexErrMsgTxt("P is too large: its number of columns must fit in a 32-bit int.");
  const auto *host_dims = mxGetDimensions(in[1]);
  int dims[3], count = 0;
  if (!dims_to_int(host_dims, 3, dims, &count))
    mexErrMsgTxt("SSO is too large: its number of elements must fit in a 32-bit int.");

  int NL = 0;
  double *buffer_start = compute_orientations(mxGetPr(in[0]), K, mxGetPr(in[1]), dims[0], dims[1], dims[2], S,
                                              smin, sigma0, mxMalloc, mxRealloc, host_notice, &NL);
  out[0] = mxCreateDoubleMatrix(4, NL, mxREAL);
  if (NL > 0) std::memcpy(mxGetPr(out[0]), buffer_start, sizeof(double) * 4 * (size_t)NL);
  mxFree(buffer_start);
}
