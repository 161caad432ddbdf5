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
 * disc costs more than its distance test; the samples are gathered into batches of
 * 256, column after column, and each batch runs in vector lanes (2, 4 or 8 doubles,
 * chosen at run time among the instances of ka_lanes.h), each lane doing one
 * sample's double operations: the direction bin from a polynomial arctangent
 * whenever that lands clear of a bin edge (the exact arctangent is taken only
 * within 1/1024 of a bin of an edge, where the two could differ), the modulus
 * (a square root) and the window's argument -r^2 / (2 sigmaw^2) (a division); the
 * window's exponentials four at a time with the C library's bits (common/ks_exp.h);
 * then the sums, sample after sample. The window's columns are prefetched ahead,
 * and the smoothing passes read a copy of the bins, so their means are
 * independent.
 *
 * The core takes its allocator and its notice sink as function pointers (the host's
 * mxMalloc, mxRealloc and mexPrintf in the module), so it runs without the host.
 * It reads the octave through a column and a level stride (compute_orientations_strided;
 * compute_orientations passes the array's own), touching only each keypoint's window
 * and the pixel around it (keyangle_reach), so a tile of the octave held in a buffer
 * of its own gives the same frames as the whole octave.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"
#include "ks_exp.h"
#include "ks_target.h"
#include "keyangle.h"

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

/* ---- the histogram at each vector width ------------------------------------- */

#define KA_NAMESPACE ka_v2
#define KA_LANES 2
#include "ka_lanes.h"
#undef KA_NAMESPACE
#undef KA_LANES

#if defined(__x86_64__) && defined(__GNUC__)
#define KA_WIDE_LANES 1
KS_TARGET_PUSH("avx2")
#define KA_NAMESPACE ka_v4
#define KA_LANES 4
#include "ka_lanes.h"
#undef KA_NAMESPACE
#undef KA_LANES
KS_TARGET_POP

KS_TARGET_PUSH("avx512f")
#define KA_NAMESPACE ka_v8
#define KA_LANES 8
#include "ka_lanes.h"
#undef KA_NAMESPACE
#undef KA_LANES
KS_TARGET_POP
#else
#define KA_WIDE_LANES 0
#endif

/* The width lanes asks for (doubles a vector): the widest of 2, 4, 8 not above it
 * and the processor's widest; 0 asks for the widest (with the samples in batches,
 * 8 took 0.82x the time of 4 on the processor of the measurements). */
static int lanes_in_use(int lanes)
{
#if KA_WIDE_LANES
  static const int widest = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
#else
  const int widest = 2;
#endif
  const int want = lanes <= 0 ? 8 : lanes;
  if (want >= widest) return widest;
  return want >= 8 ? 8 : want >= 4 ? 4 : 2;
}

/* strided_histogram with the kernels of the given width (lanes_in_use). */
static void strided_histogram(int width, double *H_pt, const double *level_pt, int M, int N, ptrdiff_t xo, double x,
                              double y, int xi, int yi, double sigmaw, int W)
{
#if KA_WIDE_LANES
  if (width == 8) return ka_v8::strided_histogram(H_pt, level_pt, M, N, xo, x, y, xi, yi, sigmaw, W);
  if (width == 4) return ka_v4::strided_histogram(H_pt, level_pt, M, N, xo, x, y, xi, yi, sigmaw, W);
#endif
  (void)width;
  ka_v2::strided_histogram(H_pt, level_pt, M, N, xo, x, y, xi, yi, sigmaw, W);
}

void orientation_histogram(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                           int yi, double sigmaw, int W)
{
  orientation_histogram_lanes(H_pt, level_pt, M, N, x, y, xi, yi, sigmaw, W, 0);
}

void orientation_histogram_lanes(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                                 int yi, double sigmaw, int W, int lanes)
{
  strided_histogram(lanes_in_use(lanes), H_pt, level_pt, M, N, M, x, y, xi, yi, sigmaw, W);
}

/* Six in-place passes of the three-bin ring mean. */
void smooth_histogram(double *H_pt)
{
  /* Each pass reads the bins as they were before it (ring[i] is bin i-1), except
   * that bin 35 takes bin 0 as this pass already replaced it. The 35 other means
   * are then independent of one another. */
  double ring[NBINS + 1];
  for (int iter = 0; iter < NPASSES; ++iter) {
    ring[0] = H_pt[NBINS - 1];
    std::memcpy(ring + 1, H_pt, sizeof(double) * NBINS);
    for (int i = 0; i < NBINS - 1; ++i) H_pt[i] = (ring[i] + ring[i + 1] + ring[i + 2]) / 3.0;
    H_pt[NBINS - 1] = (ring[NBINS - 1] + ring[NBINS] + H_pt[0]) / 3.0;
  }
}

/* The angles of the strict local maxima above 0.8 of the largest bin, refined by a
 * parabola, into th_pt (room for MAX_PEAKS) in bin order; returns their count. */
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

/* The window of level number s: its sigma, sigmaw = 1.5 sigma0 2^(s/S), and
 * floor(3 sigmaw), the half-width before its conversion to an int. */
static inline double window_sigma(double s, int S, double sigma0)
{
  return (sigma0 * win_factor) * std::pow(2.0, s / S);
}

int keyangle_reach(double s, int S, double sigma0)
{
  const double sigmaw = window_sigma(s, S, sigma0);
  const double wext = std::floor(3.0 * sigmaw);
  return window_is_usable(S, sigma0, sigmaw, wext) ? (int)wext + 1 : 0;
}

double *compute_orientations(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                             int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                             int *NL)
{
  return compute_orientations_strided(P_pt, K, G_pt, M, N, L, S, smin, sigma0, alloc, grow, notice, NL, M,
                                      (ptrdiff_t)M * N);
}

/* The oriented frames of the K columns of P_pt on the M x N x L octave whose sample
 * (y, x, l) lies at G_pt[y + xo x + so l], four doubles each in a buffer from alloc
 * (grown by grow), their count in *NL; notices for keypoints outside go to the sink.
 * The caller frees the buffer. */
double *compute_orientations_strided(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                                     int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                                     int *NL, ptrdiff_t xo, ptrdiff_t so)
{
  const size_t step = 4 * (size_t)(K / 16 > 1 ? K / 16 : 1);
  size_t buffer_size = 4 * (size_t)(K > 0 ? K : 0);
  double *buffer_start = (double *)alloc(sizeof(double) * buffer_size);
  double *buffer_iterator = buffer_start;
  double *buffer_end = buffer_start + buffer_size;
  double H_pt[NBINS];
  const int width = lanes_in_use(0);
  double th_pt[MAX_PEAKS];

  for (int p = 0; p < K; ++p) {
    const double x = P_pt[3 * (ptrdiff_t)p];
    const double y = P_pt[3 * (ptrdiff_t)p + 1];
    const double s = P_pt[3 * (ptrdiff_t)p + 2];
    const int xi = truncate_to_int(x + 0.5);
    const int yi = truncate_to_int(y + 0.5);
    /* The level index in 64 bits: beyond the int range it is outside like NaN. */
    const double s_round = s + 0.5;
    const long long si_wide = double_fits_int(s_round) ? (long long)(int)s_round - smin : (long long)INT_MIN;
    const int si = si_wide >= INT_MIN && si_wide <= INT_MAX ? (int)si_wide : INT_MIN;
    const double sigmaw = window_sigma(s, S, sigma0);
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

    strided_histogram(width, H_pt, G_pt + so * si, M, N, xo, x, y, xi, yi, sigmaw, W);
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
  if (nin != 5) mexErrMsgIdAndTxt("keysift:keyangle:nargin", "Exactly five input arguments required.");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keyangle:nargout", "Too many output arguments.");
  if (!uIsRealScalar(in[2])) mexErrMsgIdAndTxt("keysift:keyangle:badS", "S should be a real scalar");
  if (!uIsRealScalar(in[3])) mexErrMsgIdAndTxt("keysift:keyangle:badSmin", "SMIN should be a real scalar");
  if (!uIsRealScalar(in[4])) mexErrMsgIdAndTxt("keysift:keyangle:badSigma0", "SIGMA0 should be a real scalar");
  if (!uIsRealMatrix(in[0], 3, -1)) mexErrMsgIdAndTxt("keysift:keyangle:badP", "P should be a 3xK real matrix");
  if (mxGetNumberOfDimensions(in[1]) != 3)
    mexErrMsgIdAndTxt("keysift:keyangle:badSSO", "SSO must be a three dimensional array");
  if (!is_real_double(in[1])) mexErrMsgIdAndTxt("keysift:keyangle:badSSO", "SSO must be a real double array");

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
  if (!size_to_int(mxGetN(in[0]), &K))
    mexErrMsgIdAndTxt("keysift:keyangle:tooLarge", "P is too large: its number of columns must fit in a 32-bit int.");
  const auto *host_dims = mxGetDimensions(in[1]);
  int dims[3], count = 0;
  if (!dims_to_int(host_dims, 3, dims, &count))
    mexErrMsgIdAndTxt("keysift:keyangle:tooLarge",
                      "SSO is too large: its number of elements must fit in a 32-bit int.");

  int NL = 0;
  double *buffer_start = compute_orientations(mxGetPr(in[0]), K, mxGetPr(in[1]), dims[0], dims[1], dims[2], S,
                                              smin, sigma0, mxMalloc, mxRealloc, host_notice, &NL);
  out[0] = mxCreateDoubleMatrix(4, NL, mxREAL);
  if (NL > 0) std::memcpy(mxGetPr(out[0]), buffer_start, sizeof(double) * 4 * (size_t)NL);
  mxFree(buffer_start);
}
