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
 * no exponential; the direction bin of a gradient comes from a polynomial
 * arctangent, four rows at a time in vector lanes, whenever that lands clear of a
 * bin edge, the exact arctangent being taken only within 1/1024 of a bin of an
 * edge, where the two could differ; the moduli (square roots) and the window's
 * arguments -r^2 / (2 sigmaw^2) (divisions) are taken in the same lanes, each lane
 * doing one row's double operations; the window's columns are prefetched ahead; and
 * the smoothing passes read a copy of the bins, so their means are independent.
 * What remains is mostly the exponential of the window, one per sample.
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

/* Gradients are taken LANES rows at a time: the differences, the polynomial
 * arctangent and its bin are independent per row, so they run in vector lanes with
 * selects instead of branches, whose outcome (octant, sign) is random on real
 * images. The weights and sums then go row by row in the contract's order. Four
 * lanes where the target has 256-bit vectors, else two (wider vectors would be
 * taken apart through memory). */
#if defined(__AVX__)
enum { LANES = 4 };
#else
enum { LANES = 2 };
#endif
enum { CHUNK = 64 };
typedef double lanes_t __attribute__((vector_size(LANES * sizeof(double))));
typedef long long lane_mask_t __attribute__((vector_size(LANES * sizeof(long long))));
typedef int int_lanes_t __attribute__((vector_size(LANES * sizeof(int))));

/* What the window adds per row: the column's squared distance dx2 from the
 * keypoint, its row y, 2 sigmaw^2, and the first row Y0 of the lanes. */
struct Window {
  double dx2, y, den;
  int Y0;
};

static inline lanes_t sqrt_lanes(lanes_t v)
{
#if defined(__AVX__)
  return (lanes_t)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
  return (lanes_t)_mm_sqrt_pd((__m128d)v);
#else
  for (int k = 0; k < LANES; ++k) v[k] = std::sqrt(v[k]);
  return v;
#endif
}

/* Bins within this fraction of a bin from an edge take the exact arctangent: the
 * polynomial's error (under 3e-6 bins) and the formula's roundings (under 1e-13
 * bins) are far below it. */
static const double edge_margin = 1.0 / 1024.0;

/* For LANES rows: Dx = 0.5 (right - left), Dy = 0.5 (down - up), and the
 * exact_bin of each from a polynomial arctangent, or -1 where the bin position is
 * within edge_margin of an edge or is not a number (a zero gradient): those take
 * exact_bin. Vectors stay inside this function (none crosses a call). */
static inline void lane_group(double *Dx_pt, double *Dy_pt, int *bin_pt, double *mod_pt, double *arg_pt,
                              const double *right_pt, const double *left_pt, const double *down_pt,
                              const double *up_pt, const Window &win)
{
  const double half_pi = 1.5707963267948966, pi = 3.141592653589793, nbins = NBINS;
  lanes_t r, l, d, u;
  std::memcpy(&r, right_pt, sizeof r);
  std::memcpy(&l, left_pt, sizeof l);
  std::memcpy(&d, down_pt, sizeof d);
  std::memcpy(&u, up_pt, sizeof u);
  const lanes_t Dx = 0.5 * (r - l), Dy = 0.5 * (d - u);
  const lanes_t zero = {};
  const lanes_t ax = Dx < zero ? -Dx : Dx, ay = Dy < zero ? -Dy : Dy;
  const lane_mask_t steep = ay > ax;
  /* atan(z), 0 <= z <= 1, within 5e-7: a least-squares fit in z^2 */
  const lanes_t z = (steep ? ax : ay) / (steep ? ay : ax);
  const lanes_t z2 = z * z;
  lanes_t p = z2 * 0.007825482945514358 - 0.036898629246264414;
  p = p * z2 + 0.08374155654506636;
  p = p * z2 - 0.1348040560754349;
  p = p * z2 + 0.19879872155709583;
  p = p * z2 - 0.33326374521881724;
  p = p * z2 + 0.9999993278352407;
  lanes_t a = z * p;
  a = steep ? half_pi - a : a;
  a = Dx < zero ? pi - a : a;
  a = Dy < zero ? -a : a;
  lanes_t t = (nbins / full_circle) * a;
  t = t < zero ? t + nbins : t;
  const lane_mask_t in_range = (t >= zero) & (t < nbins);
  t = in_range ? t : zero; /* only finite values in range are converted */
  const int_lanes_t k = __builtin_convertvector(t, int_lanes_t);
  const lanes_t frac = t - __builtin_convertvector(k, lanes_t);
  const lane_mask_t clear = in_range & (frac >= edge_margin) & (frac <= 1.0 - edge_margin);
  const int_lanes_t use = __builtin_convertvector(clear, int_lanes_t);
  const int_lanes_t bins = use ? k : -1;
  std::memcpy(Dx_pt, &Dx, sizeof Dx);
  std::memcpy(Dy_pt, &Dy, sizeof Dy);
  std::memcpy(bin_pt, &bins, sizeof bins);
  /* mod = sqrt(Dx^2 + Dy^2) and the window's argument -r^2 / den, r^2 = dx2 + dy^2
   * with dy = Y - y: the same double operations as one row at a time. */
  lanes_t rows = {};
  for (int k = 0; k < LANES; ++k) rows[k] = win.Y0 + k;
  const lanes_t dy = rows - win.y;
  const lanes_t r2 = win.dx2 + dy * dy;
  const lanes_t arg = -r2 / win.den;
  const lanes_t mod = sqrt_lanes(Dx * Dx + Dy * Dy);
  std::memcpy(mod_pt, &mod, sizeof mod);
  std::memcpy(arg_pt, &arg, sizeof arg);
}

/* Dx, Dy, the lane_group bins, moduli and window arguments of the n <= CHUNK rows
 * Y0 .. Y0+n-1 of the column col_pt (its neighbours at -xo and +xo). A last partial
 * group is copied in element by element, so nothing past row Y0+n-1 (and its
 * neighbour below) is read. */
static void gradient_run(double *Dx_pt, double *Dy_pt, int *bin_pt, double *mod_pt, double *arg_pt,
                         const double *col_pt, ptrdiff_t xo, int Y0, int n, Window win)
{
  const double *right_pt = col_pt + xo + Y0, *left_pt = col_pt - xo + Y0;
  const double *down_pt = col_pt + Y0 + 1, *up_pt = col_pt + Y0 - 1;
  int j = 0;
  for (; j + LANES <= n; j += LANES) {
    win.Y0 = Y0 + j;
    lane_group(Dx_pt + j, Dy_pt + j, bin_pt + j, mod_pt + j, arg_pt + j, right_pt + j, left_pt + j, down_pt + j,
               up_pt + j, win);
  }
  if (j < n) {
    double r[LANES] = {0}, l[LANES] = {0}, d[LANES] = {0}, u[LANES] = {0};
    for (int k = 0; k < n - j; ++k) {
      r[k] = right_pt[j + k];
      l[k] = left_pt[j + k];
      d[k] = down_pt[j + k];
      u[k] = up_pt[j + k];
    }
    double Dx[LANES], Dy[LANES], mod[LANES], arg[LANES];
    int bins[LANES];
    win.Y0 = Y0 + j;
    lane_group(Dx, Dy, bins, mod, arg, r, l, d, u, win);
    for (int k = 0; k < n - j; ++k) {
      Dx_pt[j + k] = Dx[k];
      Dy_pt[j + k] = Dy[k];
      bin_pt[j + k] = bins[k];
      mod_pt[j + k] = mod[k];
      arg_pt[j + k] = arg[k];
    }
  }
}

/* Columns of the window fetched ahead of their turn (see orientation_histogram). */
enum { PREFETCH_AHEAD = 4 };

/* Asks for the cache lines of rows first .. last of one column. */
static inline void prefetch_rows(const double *col_pt, int first, int last)
{
  for (int Y = first; Y <= last; Y += 8) __builtin_prefetch(col_pt + Y);
  __builtin_prefetch(col_pt + last);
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

/* The 36 bins of the window of (x, y) on one M x N level whose sample (Y, X) lies at
 * level_pt[Y + xo X]: every pixel one clear of the edges within the square of
 * half-side W around (xi, yi) and the disc r^2 < W^2 + 0.5 around (x, y) adds
 * exp(-r^2 / (2 sigmaw^2)) times its gradient modulus to the bin of its direction.
 * Only the window's samples and the pixel around them are read, prefetches
 * included. Requires 0 <= xi <= N-1, 0 <= yi <= M-1. */
static void strided_histogram(double *H_pt, const double *level_pt, int M, int N, ptrdiff_t xo, double x,
                              double y, int xi, int yi, double sigmaw, int W)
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
  if (xs_begin > xs_end || ys_begin > ys_end) return;

  /* The window's columns lie a whole level column apart, each usually on pages of
   * its own, which no hardware prefetcher follows: each is fetched PREFETCH_AHEAD
   * columns before its turn, the first ones before the loop. */
  const int row_first = yi + ys_begin - 1, row_last = yi + ys_end + 1;
  const int col_last = xi + xs_end + 1;
  for (int X = xi + xs_begin - 1; X < xi + xs_begin - 1 + PREFETCH_AHEAD && X <= col_last; ++X)
    prefetch_rows(level_pt + xo * X, row_first, row_last);

  double Dx_pt[CHUNK], Dy_pt[CHUNK], mod_pt[CHUNK], arg_pt[CHUNK];
  int bin_pt[CHUNK];
  for (int xs = xs_begin; xs <= xs_end; ++xs) {
    const int X = xi + xs;
    const int X_ahead = X - 1 + PREFETCH_AHEAD;
    if (X_ahead <= col_last) prefetch_rows(level_pt + xo * X_ahead, row_first, row_last);
    const double dx = X - x;
    const double dx2 = dx * dx;
    int Y_first = yi + ys_begin, Y_last = yi + ys_end;
    clip_to_disc(&Y_first, &Y_last, dx2, y, lim);
    const double *col_pt = level_pt + xo * X;
    for (int Y0 = Y_first; Y0 <= Y_last; Y0 += CHUNK) {
      const int n = Y_last - Y0 + 1 < CHUNK ? Y_last - Y0 + 1 : CHUNK;
      gradient_run(Dx_pt, Dy_pt, bin_pt, mod_pt, arg_pt, col_pt, xo, Y0, n, Window{dx2, y, den, Y0});
      for (int j = 0; j < n; ++j) {
        const double Dx = Dx_pt[j], Dy = Dy_pt[j];
        const double mod = mod_pt[j];
        if (mod == 0 && zero_adds_nothing) continue;
        const double win = std::exp(arg_pt[j]);
        /* The polynomial is trusted only for a finite, non-zero gradient. */
        const int fast = mod > 0 && mod <= DBL_MAX ? bin_pt[j] : -1;
        const int bin = fast >= 0 ? fast : exact_bin(Dx, Dy);
        if (bin < 0) continue; /* no direction: the sample has no bin to go to */
        H_pt[bin] += win * mod;
      }
    }
  }
}

void orientation_histogram(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                           int yi, double sigmaw, int W)
{
  strided_histogram(H_pt, level_pt, M, N, M, x, y, xi, yi, sigmaw, W);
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

    strided_histogram(H_pt, G_pt + so * si, M, N, xo, x, y, xi, yi, sigmaw, W);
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
