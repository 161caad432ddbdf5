/* ka_lanes.h - keyangle's histogram of a window, its gradients in vector lanes,
 * written once and compiled once per instruction set. Included only by
 * keyangle.cpp, three times, each time in its own namespace KA_NAMESPACE with
 * KA_LANES doubles to a vector: 2 (SSE2, every x86-64, and any other target), 4
 * (AVX2) and 8 (AVX-512F), the wider two under a target pragma; keyangle.cpp picks
 * one at run time. Each lane does one sample's double operations and the sums run
 * sample after sample in the contract's order, so every width gives the same bits.
 * No include guard: each inclusion is another instance. */

namespace KA_NAMESPACE {

/* The window's samples are gathered column after column, in visiting order, into
 * a batch of flat arrays (the differences Dx, Dy and the offsets of each sample),
 * and each full batch runs in vector lanes in one long loop: the polynomial
 * arctangent and its bin are independent per sample, so they run with selects
 * instead of branches, whose outcome (octant, sign) is random on real images;
 * then the window's exponentials (ks_exp.h, exp's bits), then the sums sample
 * after sample in the contract's order. Short per-column loops would leave the
 * lanes' long chains of dependent steps to start over at every column. */
enum { LANES = KA_LANES };
enum { BATCH = 256 };
typedef double lanes_t __attribute__((vector_size(KA_LANES * sizeof(double))));
typedef long long lane_mask_t __attribute__((vector_size(KA_LANES * sizeof(long long))));
typedef int int_lanes_t __attribute__((vector_size(KA_LANES * sizeof(int))));

/* Up to BATCH samples: their differences, the squared column distance dx2 from
 * the keypoint and the row distance dy, each sample's own; then, from them, the
 * bins, moduli and window weights. Entries from count up to the next multiple of
 * LANES hold a defined filler. */
struct Batch {
  double Dx[BATCH], Dy[BATCH], dx2[BATCH], dy[BATCH];
  double mod[BATCH], win[BATCH];
  int bin[BATCH];
  int count;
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

static inline lanes_t load_lanes(const double *p)
{
  lanes_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/* Bins within this fraction of a bin from an edge take the exact arctangent: the
 * polynomial's error (under 3e-6 bins) and the formula's roundings (under 1e-13
 * bins) are far below it. */
static const double edge_margin = 1.0 / 1024.0;

/* For LANES samples from entry j of the batch: the exact_bin of (Dx, Dy) from a
 * polynomial arctangent, or -1 where the bin position is within edge_margin of an
 * edge or is not a number (a zero gradient): those take exact_bin; the modulus
 * sqrt(Dx^2 + Dy^2) and the window's argument -r^2 / den, r^2 = dx2 + dy^2: the
 * same double operations as one sample at a time. */
static inline void lane_group(Batch *b, int j, double den)
{
  const double half_pi = 1.5707963267948966, pi = 3.141592653589793, nbins = NBINS;
  const lanes_t Dx = load_lanes(b->Dx + j), Dy = load_lanes(b->Dy + j);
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
  std::memcpy(b->bin + j, &bins, sizeof bins);
  const lanes_t dy = load_lanes(b->dy + j);
  const lanes_t r2 = load_lanes(b->dx2 + j) + dy * dy;
  const lanes_t arg = -r2 / den;
  const lanes_t mod = sqrt_lanes(Dx * Dx + Dy * Dy);
  std::memcpy(b->mod + j, &mod, sizeof mod);
  std::memcpy(b->win + j, &arg, sizeof arg);
}

/* The batch's samples added to the bins in their order, and the batch emptied:
 * each exp(-r^2 / den) times its modulus to the bin of its direction. */
static void add_batch(Batch *b, double *H_pt, double den, int zero_adds_nothing)
{
  const int n = b->count;
  for (int j = n; j % LANES; ++j) b->Dx[j] = b->Dy[j] = b->dx2[j] = b->dy[j] = 1.0; /* filler */
  for (int j = 0; j < n; j += LANES) lane_group(b, j, den);
  ks_exp_doubles(b->win, n); /* the window weights, exp's bits */
  for (int j = 0; j < n; ++j) {
    const double mod = b->mod[j];
    if (mod == 0 && zero_adds_nothing) continue;
    /* The polynomial is trusted only for a finite, non-zero gradient. */
    const int fast = mod > 0 && mod <= DBL_MAX ? b->bin[j] : -1;
    const int bin = fast >= 0 ? fast : exact_bin(b->Dx[j], b->Dy[j]);
    if (bin < 0) continue; /* no direction: the sample has no bin to go to */
    H_pt[bin] += b->win[j] * mod;
  }
  b->count = 0;
}

/* Rows Y_first .. Y_last of the column col_pt (its neighbours at -xo and +xo) into
 * the batch, Dx = 0.5 (right - left), Dy = 0.5 (down - up), emptied into the bins
 * whenever it fills. */
static void take_column(Batch *b, double *H_pt, const double *col_pt, ptrdiff_t xo, int Y_first, int Y_last,
                        double dx2, double y, double den, int zero_adds_nothing)
{
  for (int Y0 = Y_first; Y0 <= Y_last;) {
    const int room = BATCH - b->count, left = Y_last - Y0 + 1, n = left < room ? left : room;
    const double *right_pt = col_pt + xo + Y0, *left_pt = col_pt - xo + Y0;
    const double *down_pt = col_pt + Y0 + 1, *up_pt = col_pt + Y0 - 1;
    double *Dx = b->Dx + b->count, *Dy = b->Dy + b->count, *cdx2 = b->dx2 + b->count, *cdy = b->dy + b->count;
    for (int k = 0; k < n; ++k) {
      Dx[k] = 0.5 * (right_pt[k] - left_pt[k]);
      Dy[k] = 0.5 * (down_pt[k] - up_pt[k]);
      cdx2[k] = dx2;
      cdy[k] = (double)(Y0 + k) - y;
    }
    b->count += n;
    Y0 += n;
    if (b->count == BATCH) add_batch(b, H_pt, den, zero_adds_nothing);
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

  Batch batch;
  batch.count = 0;
  for (int xs = xs_begin; xs <= xs_end; ++xs) {
    const int X = xi + xs;
    const int X_ahead = X - 1 + PREFETCH_AHEAD;
    if (X_ahead <= col_last) prefetch_rows(level_pt + xo * X_ahead, row_first, row_last);
    const double dx = X - x;
    const double dx2 = dx * dx;
    int Y_first = yi + ys_begin, Y_last = yi + ys_end;
    clip_to_disc(&Y_first, &Y_last, dx2, y, lim);
    take_column(&batch, H_pt, level_pt + xo * X, xo, Y_first, Y_last, dx2, y, den, zero_adds_nothing);
  }
  if (batch.count) add_batch(&batch, H_pt, den, zero_adds_nothing);
}

} // namespace KA_NAMESPACE
