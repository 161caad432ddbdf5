/* ka_lanes.h - keyangle's histogram of a window, its gradients in vector lanes,
 * written once and compiled once per instruction set. Included only by
 * keyangle.cpp, three times, each time in its own namespace KA_NAMESPACE with
 * KA_LANES doubles to a vector: 2 (SSE2, every x86-64, and any other target), 4
 * (AVX2) and 8 (AVX-512F), the wider two under a target pragma; keyangle.cpp picks
 * one at run time. Each lane does one row's double operations and the sums run row
 * by row in the contract's order, so every width gives the same bits. No include
 * guard: each inclusion is another instance. */

namespace KA_NAMESPACE {

/* Gradients are taken LANES rows at a time: the differences, the polynomial
 * arctangent and its bin are independent per row, so they run in vector lanes with
 * selects instead of branches, whose outcome (octant, sign) is random on real
 * images. The weights and sums then go row by row in the contract's order. */
enum { LANES = KA_LANES };
enum { CHUNK = 64 };
typedef double lanes_t __attribute__((vector_size(KA_LANES * sizeof(double))));
typedef long long lane_mask_t __attribute__((vector_size(KA_LANES * sizeof(long long))));
typedef int int_lanes_t __attribute__((vector_size(KA_LANES * sizeof(int))));

/* What the window adds per row: the column's squared distance dx2 from the
 * keypoint, its row y, 2 sigmaw^2, and the first row Y0 of the lanes. */
struct Window {
  double dx2, y, den;
  int Y0;
};

static inline lanes_t sqrt_lanes(lanes_t v)
{
#if KA_LANES == 8
  return (lanes_t)_mm512_mask_sqrt_pd((__m512d)v, (__mmask8)0xff, (__m512d)v); /* no undefined source */
#elif KA_LANES == 4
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

} // namespace KA_NAMESPACE
