/* ks_lanes.h - keysig's kernels in vector lanes, written once and compiled once per
 * instruction set. Included only by keysig.cpp, three times, each time inside its
 * own namespace KS_NAMESPACE with KS_LANES floats to a vector: 4 (SSE2, every
 * x86-64, and any other target), 8 (AVX2) and 16 (AVX-512F), the wider two under a
 * target pragma so that only these functions use those instructions; keysig.cpp
 * picks one at run time. Each lane does the operations of one sample (or pixel) of
 * the scalar loop, so every width gives the same float in every lane, and every
 * sum still runs one sample after the other: the widths give the same bits.
 *
 * Sections: the arc tangent and the gradient of a column; the orientation steps;
 * the batch of samples and its additions; the rows of a column and a frame's
 * samples. No include guard: each inclusion is another instance. */

namespace KS_NAMESPACE {

enum { LANES = KS_LANES };

typedef float float_lanes __attribute__((vector_size(KS_LANES * sizeof(float))));
typedef int int_lanes __attribute__((vector_size(KS_LANES * sizeof(int))));
typedef double double_lanes __attribute__((vector_size(KS_LANES * sizeof(double))));

/* ---- the arc tangent in lanes ---------------------------------------------------

   atan2f(y, x) of the C library, lane by lane, where the library takes its main
   path: x and y finite and non-zero, x not 1, their exponents at most 60 apart;
   then atan2f(y, x) = A(atanf(|y / x|)) with A, by quadrant m = 2 sign(x) +
   sign(y): z, -z, pi - (z - pi_lo) or (z - pi_lo) - pi, each step in float. And
   atanf(q) for 2^-29 <= q < 2^25 reduces q to t by one of five rational steps
   chosen by q's bits, evaluates two odd polynomials in t^2 and adds a table
   constant, each step in float. atan_lanes does the same operations in the same
   order with selects; it was checked equal to the library's atanf on every float
   of that range (tests/test_keysig.cpp, KEYSIFT_EXHAUSTIVE=1), and atan2f_lanes is
   checked against atan2f at every call's first use (polar_lanes_are_exact). Lanes
   outside that path are marked and take atan2f itself. */

static inline float_lanes float_bits(int_lanes v) { return (float_lanes)v; }

/* atanf(q) for q of bits in [0x31000000, 0x4c000000). */
static inline float_lanes atan_lanes(float_lanes q)
{
  const int_lanes iq = (int_lanes)q;
  const int_lanes zero = {};
  const float_lanes one = float_bits(zero + 0x3f800000);
  /* the reduction: id -1 below 7/16, 0 below 11/16, 1 below 19/16, 2 below 39/16, else 3 */
  const int_lanes small = iq < 0x3ee00000, id0 = (iq >= 0x3ee00000) & (iq < 0x3f300000);
  const int_lanes id1 = (iq >= 0x3f300000) & (iq < 0x3f980000), id2 = (iq >= 0x3f980000) & (iq < 0x401c0000);
  const float_lanes num = small ? q : id0 ? (q + q) - 1.0f : id1 ? q - 1.0f : id2 ? q - 1.5f : -one;
  const float_lanes den = small ? one : id0 ? q + 2.0f : id1 ? q + 1.0f : id2 ? q * 1.5f + 1.0f : q;
  const float_lanes t = num / den;
  const float_lanes z = t * t, w = z * z;
  const float_lanes s1 =
      z * (0x1.555556p-2f +
           w * (0x1.24924ap-3f + w * (0x1.745cdcp-4f + w * (0x1.10d66ap-4f + w * (0x1.97b4b2p-5f + w * 0x1.0ad3aep-6f)))));
  const float_lanes s2 =
      w * (-0x1.99999ap-3f + w * (-0x1.c71c70p-4f + w * (-0x1.3b0f2ap-4f + w * (-0x1.dde2d6p-5f + w * -0x1.2b4442p-5f))));
  const float_lanes r = t * (s1 + s2);
  const float_lanes hi = id0 ? 0x1.dac670p-2f : id1 ? 0x1.921fb4p-1f : id2 ? 0x1.f730bcp-1f : 0x1.921fb4p+0f;
  const float_lanes lo = id0 ? 0x1.586ed2p-28f : id1 ? 0x1.4442d0p-25f : id2 ? 0x1.281f68p-25f : 0x1.4442d0p-24f;
  return small ? t - r : hi - ((r - lo) - t);
}

/* atan2f(y, x) lane by lane; *slow marks the lanes off the main path, whose result
 * here is not atan2f's. */
static inline float_lanes atan2f_lanes(float_lanes y, float_lanes x, int_lanes *slow)
{
  const int_lanes hx = (int_lanes)x, hy = (int_lanes)y;
  const int_lanes ix = hx & 0x7fffffff, iy = hy & 0x7fffffff;
  const float_lanes q = float_bits((int_lanes)(y / x) & 0x7fffffff);
  const int_lanes iq = (int_lanes)q;
  const int_lanes k = (iy - ix) >> 23;
  const int_lanes main_path = (ix > 0) & (ix < 0x7f800000) & (iy > 0) & (iy < 0x7f800000) & (hx != 0x3f800000) &
                              (k >= -60) & (k <= 60) & (iq >= 0x31000000) & (iq < 0x4c000000);
  *slow = ~main_path;
  const int_lanes zero = {};
  /* off the path the quotient may be anything; 1 keeps the lanes quiet */
  const float_lanes z = atan_lanes(main_path ? q : float_bits(zero + 0x3f800000));
  const float pi = 0x1.921fb6p+1f, pi_lo = -0x1.777a5cp-24f;
  const int_lanes negative_x = hx < 0, negative_y = hy < 0;
  const float_lanes left = negative_y ? (z - pi_lo) - pi : pi - (z - pi_lo);
  const float_lanes right = negative_y ? float_bits((int_lanes)z ^ (int)0x80000000) : z;
  return negative_x ? left : right;
}

static inline float_lanes sqrt_lanes(float_lanes v)
{
#if KS_LANES == 16
  return (float_lanes)_mm512_mask_sqrt_ps((__m512)v, (__mmask16)0xffff, (__m512)v); /* no undefined source */
#elif KS_LANES == 8
  return (float_lanes)_mm256_sqrt_ps((__m256)v);
#elif defined(__SSE2__)
  return (float_lanes)_mm_sqrt_ps((__m128)v);
#else
  for (int k = 0; k < LANES; ++k) v[k] = sqrtf(v[k]);
  return v;
#endif
}

/* polar_pixel of the LANES pixels G_pt .. G_pt + LANES - 1 of one column, into
 * mod_pt[0 ..) and angle_pt[0 ..). */
static inline void polar_lanes(const double *G_pt, ptrdiff_t xo, float *mod_pt, float *angle_pt)
{
  double_lanes r, l, d, u; /* loaded here: no double vector crosses a call */
  std::memcpy(&r, G_pt + xo, sizeof r);
  std::memcpy(&l, G_pt - xo, sizeof l);
  std::memcpy(&d, G_pt + 1, sizeof d);
  std::memcpy(&u, G_pt - 1, sizeof u);
  const float_lanes Dx = __builtin_convertvector(0.5 * (r - l), float_lanes);
  const float_lanes Dy = __builtin_convertvector(0.5 * (d - u), float_lanes);
  const float_lanes mod = sqrt_lanes(Dx * Dx + Dy * Dy);
  int_lanes slow;
  float_lanes angle = atan2f_lanes(Dy, Dx, &slow);
  for (int k = 0; k < LANES; ++k)
    if (slow[k]) angle[k] = atan2f(Dy[k], Dx[k]);
  std::memcpy(mod_pt, &mod, sizeof mod);
  std::memcpy(angle_pt, &angle, sizeof angle);
}

/* Whether atan2f_lanes gives atan2f's bits on probes of every reduction step and
 * quadrant, among them arguments where the library's atanf is not the correctly
 * rounded value: a C library with another arc tangent fails it, and then every
 * angle takes atan2f. Computed once. */
static int probe_lanes()
{
  static const float quotients[] = {
      0x1p-29f, 0x1.0p-20f, 0x1.234568p-9f, 0.1f, 0x1.bffffep-2f, 0x1.cp-2f, 0.5f, 0x1.5ffffep-1f, 0x1.6p-1f, 0.9f,
      0x1.2ffffep+0f, 0x1.3p+0f, 2.0f, 0x1.37fffep+1f, 0x1.38p+1f, 3.0f, 100.0f, 0x1.fffffep+24f, 0x1.921fb6p+1f,
      /* the library's atanf is not the correctly rounded value on these */
      0x1.4f7476p-11f, 0x1.06801cp-9f, 0x1.01697ep-7f, 0x1.00a336p-5f, 0x1.00643ap-3f, 0x1.007034p-1f, 0x1.0060dap+1f,
      0x1.006082p+3f, 0x1.006264p+5f, 0x1.0064b2p+7f, 0x1.007396p+9f, 0x1.00be6ap+11f, 0x1.0077bp+13f, 0x1.01e162p+15f,
      0x1.15119ep+17f, 0x1.0ea936p+19f, 0x1.46cf46p+21f};
  const float signs[][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  float y[LANES], x[LANES];
  int n = 0;
  for (float q : quotients)
    for (const auto &sg : signs) {
      /* x = 2 (or -2): q = |y / x| exactly, and x is not 1 */
      x[n % LANES] = 2.0f * sg[0];
      y[n % LANES] = 2.0f * q * sg[1];
      if (++n % LANES) continue;
      float_lanes yl, xl;
      std::memcpy(&yl, y, sizeof yl);
      std::memcpy(&xl, x, sizeof xl);
      int_lanes slow;
      const float_lanes al = atan2f_lanes(yl, xl, &slow);
      float a[LANES];
      std::memcpy(a, &al, sizeof a);
      for (int k = 0; k < LANES; ++k) {
        const float want = atan2f(y[k], x[k]);
        if (slow[k] || std::memcmp(&a[k], &want, sizeof want) != 0) return 0;
      }
    }
  return 1;
}

static int polar_lanes_are_exact()
{
  static const int exact = probe_lanes();
  return exact;
}

/* Modulus and angle of the interior rows 1 .. M - 2 of one column (G_pt its row 0,
 * columns M apart; mod_pt and angle_pt the column's entries in the two planes). */
static void polar_column(const double *G_pt, int M, float *mod_pt, float *angle_pt)
{
  int y = 1;
  if (polar_lanes_are_exact())
    for (; y + LANES - 1 <= M - 2; y += LANES) polar_lanes(G_pt + y, M, mod_pt + y, angle_pt + y);
  for (; y <= M - 2; ++y) polar_pixel(G_pt + y, M, mod_pt + y, angle_pt + y);
}

/* Narrows [*lo, *hi] to the rows dyi where |a + b dyi| < R can hold, with a margin far
 * above the rounding of the per-sample test, which still decides every sample. inv_b
 * is 1 / b (taken once per frame; its rounding, and that of the products, lie far
 * inside the margin). */
static void narrow_rows(double a, double b, double inv_b, double R, int *lo, int *hi)
{
  const double slack = R + 1e-3 * (R + std::fabs(a) + std::fabs(b) * (std::fabs((double)*lo) + std::fabs((double)*hi)));
  if (b == 0) {
    if (!(std::fabs(a) < slack)) *hi = *lo - 1;
    return;
  }
  const double t1 = (-slack - a) * inv_b, t2 = (slack - a) * inv_b;
  const double from = std::floor(t1 < t2 ? t1 : t2) - 1, to = std::ceil(t1 < t2 ? t2 : t1) + 1;
  if (!(from <= *hi && to >= *lo)) { /* no row, or not a number */
    *hi = *lo - 1;
    return;
  }
  if (from > *lo) *lo = (int)from;
  if (to < *hi) *hi = (int)to;
}

/* The rows dyi of column dxi of a frame's square whose sample may reach a cell of the
 * grid (|nx| and |ny| below NBP / 2 + 0.5): [dy_lo, dy_hi] narrowed into [*lo, *hi].
 * nx and ny are offsets divided by SBP, which a negative SIGMA0 makes negative: the
 * reach in pixels is |SBP| cells. inv_st0, inv_ct0: 1 / st0 and 1 / ct0. */
static void sample_rows(int yi, float y, float dx, float st0, float ct0, double inv_st0, double inv_ct0, float SBP,
                        int half, int dy_lo, int dy_hi, int *lo, int *hi)
{
  const double oy = (double)yi - y, R = (half + 0.5) * std::fabs((double)SBP);
  *lo = dy_lo;
  *hi = dy_hi;
  narrow_rows((double)ct0 * dx + (double)st0 * oy, st0, inv_st0, R, lo, hi);
  narrow_rows(-(double)st0 * dx + (double)ct0 * oy, ct0, inv_ct0, R, lo, hi);
}

/* (float)(th + c) for a double c, lane by lane. */
static inline float_lanes add_rounded(float_lanes th, double c)
{
  return __builtin_convertvector(__builtin_convertvector(th, double_lanes) + c, float_lanes);
}

/* Lanes of mod_twopi_near, and a mask of the lanes outside -TWOPI .. 2 TWOPI (NaN
 * included) that need the general steps. */
static inline float_lanes mod_twopi_lanes(float_lanes th, int_lanes *far)
{
  *far = !((th >= -TWOPI_BELOW) & (th <= 2 * TWOPI_BELOW));
  th = th < 0 ? add_rounded(th, TWOPI) : th;
  return th > TWOPI_BELOW ? add_rounded(th, -TWOPI) : th;
}


static inline float_lanes load_lanes(const float *p)
{
  float_lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

static inline void store_lanes(float *p, float_lanes v) { __builtin_memcpy(p, &v, sizeof v); }
static inline void store_int_lanes(int *p, int_lanes v) { __builtin_memcpy(p, &v, sizeof v); }

static inline int_lanes load_int_lanes(const int *p)
{
  int_lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

/* fabsf lane by lane: the sign bit cleared. */
static inline float_lanes abs_lanes(float_lanes v) { return (float_lanes)((int_lanes)v & 0x7fffffff); }

/* Adds the batch's samples into the block at block_pt in their order, then empties
 * it. In lanes, for all CHUNK entries (entries past count hold values of earlier
 * samples, computed and never used): the orientation in bins and the window
 * argument; after the exponentials, the eight weights of each sample and the block
 * entries they go to (for a cell off the grid a sink: with sink_at >= 0 entry
 * sink_at + e of the block, whose eight entries from sink_at the caller discards,
 * else -1 and a local one). Then the additions, one sample after the other in the
 * order dbinx, dbiny, dbint. The weight is formed as mod * win, then the
 * x factor, the y factor and the orientation factor, each step in float; |1 - 1 -
 * r| is |r|. */
static void add_batch(sample_batch *b, float theta0, int NBP, int NBO, float *block_pt, int sink_at)
{
  const int half = NBP / 2;
  const float wsigma = NBP / 2;
  const float wden = 2 * wsigma * wsigma;
  const float NBOf = (float)NBO;
  int_lanes far_any = {};
  for (int j = 0; j < CHUNK; j += LANES) {
    int_lanes far;
    const float_lanes theta = mod_twopi_lanes(theta0 - load_lanes(b->angle + j), &far);
    far_any |= far;
    const float_lanes nt = __builtin_convertvector(__builtin_convertvector(NBOf * theta, double_lanes) / TWOPI,
                                                   float_lanes);
    const float_lanes nx = load_lanes(b->nx + j), ny = load_lanes(b->ny + j);
    store_lanes(b->nt + j, nt);
    store_lanes(b->win + j, -(nx * nx + ny * ny) / wden);
  }
  int far = 0;
  for (int k = 0; k < LANES; ++k) far |= far_any[k];
  if (far) /* a NaN angle, a hand-made buffer or a large theta0: the general steps */
    for (int j = 0; j < b->count; ++j) {
      const float th = theta0 - b->angle[j];
      if (!near_twopi(th)) b->nt[j] = NBO * mod_twopi(th) / TWOPI;
    }
  window_weights(b->win, b->count);

  const int binxo = NBO, binyo = NBO * NBP;
  const int centre = half * binyo + half * binxo;
  float weight[8][CHUNK];
  int entry[8][CHUNK];
  for (int j = 0; j < CHUNK; j += LANES) {
    const float_lanes nt = load_lanes(b->nt + j), nx = load_lanes(b->nx + j), ny = load_lanes(b->ny + j);
    const int_lanes binx = load_int_lanes(b->binx + j), biny = load_int_lanes(b->biny + j);
    /* nt >= 0, where the floor is the truncation. A NaN angle (the octave held a
     * NaN) keeps bin 0; its weight is NaN anyway. */
    const int_lanes zero = {};
    const int_lanes bint = __builtin_convertvector(nt == nt ? nt : 0.0f, int_lanes);
    /* nx - (binx + 0.5) formed in double and rounded is the float difference. */
    const float_lanes rbinx = nx - (__builtin_convertvector(binx, float_lanes) + 0.5f);
    const float_lanes rbiny = ny - (__builtin_convertvector(biny, float_lanes) + 0.5f);
    const float_lanes rbint = nt - __builtin_convertvector(bint, float_lanes);
    const int_lanes t0 = bint < NBO ? bint : bint - NBO; /* (bint + dbint) mod NBO, no division */
    const int_lanes t1 = t0 + 1 < NBO ? t0 + 1 : zero;
    const float_lanes mw = load_lanes(b->mod + j) * load_lanes(b->win + j);
    const float_lanes wx0 = mw * abs_lanes(1.0f - rbinx), wx1 = mw * abs_lanes(rbinx);
    const float_lanes fy0 = abs_lanes(1.0f - rbiny), fy1 = abs_lanes(rbiny);
    const float_lanes ft0 = abs_lanes(1.0f - rbint), ft1 = abs_lanes(rbint);
    const float_lanes w00 = wx0 * fy0, w01 = wx0 * fy1, w10 = wx1 * fy0, w11 = wx1 * fy1;
    store_lanes(weight[0] + j, w00 * ft0);
    store_lanes(weight[1] + j, w00 * ft1);
    store_lanes(weight[2] + j, w01 * ft0);
    store_lanes(weight[3] + j, w01 * ft1);
    store_lanes(weight[4] + j, w10 * ft0);
    store_lanes(weight[5] + j, w10 * ft1);
    store_lanes(weight[6] + j, w11 * ft0);
    store_lanes(weight[7] + j, w11 * ft1);
    const int_lanes x0 = binx >= -half, x1 = binx + 1 < half, y0 = biny >= -half, y1 = biny + 1 < half;
    const int_lanes at = centre + binx * binxo + biny * binyo;
    /* addition e to a cell off the grid: to sink e, at sink_at + e, or -1 without sinks */
    const int_lanes off = zero + (sink_at >= 0 ? sink_at : -1), step = zero + (sink_at >= 0 ? 1 : 0);
    store_int_lanes(entry[0] + j, x0 & y0 ? at + t0 : off);
    store_int_lanes(entry[1] + j, x0 & y0 ? at + t1 : off + step);
    store_int_lanes(entry[2] + j, x0 & y1 ? at + binyo + t0 : off + 2 * step);
    store_int_lanes(entry[3] + j, x0 & y1 ? at + binyo + t1 : off + 3 * step);
    store_int_lanes(entry[4] + j, x1 & y0 ? at + binxo + t0 : off + 4 * step);
    store_int_lanes(entry[5] + j, x1 & y0 ? at + binxo + t1 : off + 5 * step);
    store_int_lanes(entry[6] + j, x1 & y1 ? at + binxo + binyo + t0 : off + 6 * step);
    store_int_lanes(entry[7] + j, x1 & y1 ? at + binxo + binyo + t1 : off + 7 * step);
  }
  if (sink_at >= 0) { /* the block has its sinks: every entry is an index into it */
    for (int j = 0; j < b->count; ++j)
      for (int e = 0; e < 8; ++e) block_pt[entry[e][j]] += weight[e][j];
  } else {
    float sink[8] = {}; /* one per addition of a sample: no chain of additions through one sink */
    for (int j = 0; j < b->count; ++j)
      for (int e = 0; e < 8; ++e) *(entry[e][j] >= 0 ? block_pt + entry[e][j] : sink + e) += weight[e][j];
  }
  b->count = 0;
}

/* The gradient of the rows dyi0 + k (k < n) of one column with keep_a[k] whose
 * entry is still NOT_COMPUTED, from the octave's column G_col_pt: LANES rows at a
 * time where any of them needs it (the others' values are dropped), one by one in
 * a last partial group. The rows lie in the frame's square, so every pixel read is
 * inside the window. */
static void compute_kept(const float *col_pt, const double *G_col_pt, int buffer_size, int M, int dyi0, int n,
                         const int *keep_a)
{
  float *entry_pt = (float *)col_pt + dyi0; /* the caller's buffer, given writable with G */
  const double *G_pt = G_col_pt + dyi0;
  int k = 0;
  if (polar_lanes_are_exact())
    for (; k + LANES <= n; k += LANES) {
      int need = 0;
      for (int j = 0; j < LANES; ++j) need |= keep_a[k + j] & (entry_pt[k + j] < 0);
      if (!need) continue;
      float mod[LANES], angle[LANES];
      polar_lanes(G_pt + k, M, mod, angle);
      for (int j = 0; j < LANES; ++j)
        if (keep_a[k + j] && entry_pt[k + j] < 0) {
          entry_pt[k + j] = mod[j];
          entry_pt[k + j + buffer_size] = angle[j];
        }
    }
  for (; k < n; ++k)
    if (keep_a[k] && entry_pt[k] < 0) polar_pixel(G_pt + k, M, entry_pt + k, entry_pt + k + buffer_size);
}

/* Rows dyi0 .. dyi0 + n - 1 (n <= CHUNK) of one column of a frame's square: the
 * rotated offsets of CHUNK rows in lanes, then the samples that reach a cell join
 * the batch in order, with their gradient (computed here when still NOT_COMPUTED
 * and G_col_pt is given). col_pt is the modulus of row offset 0 of the column and
 * G_col_pt the same pixel of the octave. */
static void take_rows(const float *col_pt, const double *G_col_pt, int buffer_size, int M, int yi, int dyi0, int n,
                      float y, float dx, float st0, float ct0, float SBP, float theta0, int NBP, int NBO,
                      float *block_pt, int sink_at, sample_batch *b)
{
  const int half = NBP / 2;
  /* |nx| or |ny| at least this far puts both neighbouring cells off the grid. */
  const float reach = (float)half + 2.0f;
  const float cdx = ct0 * dx, sdx = -st0 * dx;
  float nx_a[CHUNK], ny_a[CHUNK];
  int binx_a[CHUNK], biny_a[CHUNK], keep_a[CHUNK];
  int_lanes row;
  for (int k = 0; k < LANES; ++k) row[k] = k;
  for (int k = 0; k < CHUNK; k += LANES, row += (int)LANES) {
    const float_lanes dy = __builtin_convertvector(yi + dyi0 + row, float_lanes) - y;
    const float_lanes nx = (cdx + st0 * dy) / SBP;
    const float_lanes ny = (sdx + ct0 * dy) / SBP;
    /* Not finite (SBP = 0) or too far out: the sample reaches no cell, and its
     * offsets are not converted. */
    const int_lanes near = (row < n) & (nx > -reach) & (nx < reach) & (ny > -reach) & (ny < reach);
    const float_lanes zero = {}, one = zero + 1.0f;
    const float_lanes bx = (near ? nx : zero) - 0.5f, by = (near ? ny : zero) - 0.5f;
    const int_lanes binx = __builtin_convertvector(bx - (bx >= 0 ? zero : one), int_lanes); /* floor_to_int */
    const int_lanes biny = __builtin_convertvector(by - (by >= 0 ? zero : one), int_lanes);
    store_lanes(nx_a + k, nx);
    store_lanes(ny_a + k, ny);
    store_int_lanes(binx_a + k, binx);
    store_int_lanes(biny_a + k, biny);
    store_int_lanes(keep_a + k, near & (binx >= -half - 1) & (binx < half) & (biny >= -half - 1) & (biny < half));
  }
  if (G_col_pt) compute_kept(col_pt, G_col_pt, buffer_size, M, dyi0, n, keep_a);
  for (int k = 0; k < n; ++k) {
    if (!keep_a[k]) continue;
    const int dyi = dyi0 + k;
    const int j = b->count++;
    b->nx[j] = nx_a[k];
    b->ny[j] = ny_a[k];
    b->binx[j] = binx_a[k];
    b->biny[j] = biny_a[k];
    b->mod[j] = col_pt[dyi];
    b->angle[j] = col_pt[dyi + buffer_size];
    if (b->count == CHUNK) add_batch(b, theta0, NBP, NBO, block_pt, sink_at);
  }
}

/* The frame's samples: (dxi, dyi) over the square of half-width W around (xi, yi),
 * clipped to the interior, dxi outer, dyi inner. grad_pt is the modulus of pixel
 * (yi, xi) on the frame's level. With G_pt (the same pixel of the octave) an entry
 * still NOT_COMPUTED is computed on its first read and stored for later frames;
 * without, the buffer is complete and only read. xi, yi, M and N are those of the
 * window the arrays hold, whose pixel (0, 0) is pixel (y0, x0) of the level; x, y
 * and every offset from them are reckoned in the level's pixels. */
static void accumulate_frame(const float *grad_pt, const double *G_pt, int buffer_size, int M, int N, int xi,
                             int yi, int x0, int y0, int W, float x, float y, float theta0, float SBP, int NBP,
                             int NBO, float *block_pt)
{
  const float st0 = sinf(theta0), ct0 = cosf(theta0);
  const double inv_st0 = 1.0 / st0, inv_ct0 = 1.0 / ct0; /* infinite for a zero, which narrow_rows tests first */
  const int half = NBP / 2;
  const int dx_lo = -W > 1 - xi ? -W : 1 - xi, dx_hi = W < N - 2 - xi ? W : N - 2 - xi;
  const int dy_lo = -W > 1 - yi ? -W : 1 - yi, dy_hi = W < M - 2 - yi ? W : M - 2 - yi;
  sample_batch batch = {}; /* entries past the count stay defined */
  /* The sums run in a copy of the block with eight sinks after it, which take the
   * additions to cells off the grid, so that every addition is to an index. */
  float local[LOCAL_BINS + 8];
  const int bino = NBO * NBP * NBP, sink_at = bino <= LOCAL_BINS ? bino : -1;
  float *acc_pt = sink_at >= 0 ? local : block_pt;
  if (sink_at >= 0) {
    __builtin_memcpy(local, block_pt, sizeof(float) * bino);
    for (int e = 0; e < 8; ++e) local[bino + e] = 0.0f;
  }
  for (int dxi = dx_lo; dxi <= dx_hi; ++dxi) {
    const ptrdiff_t col = (ptrdiff_t)dxi * M;
    const float *col_pt = grad_pt + col;
    const double *G_col_pt = G_pt ? G_pt + col : 0;
    const float dx = (x0 + xi + dxi) - x;
    const int ahead = dxi + PREFETCH_AHEAD <= dx_hi;
    if (ahead) prefetch_column(col_pt + (ptrdiff_t)PREFETCH_AHEAD * M, dy_lo, dy_hi, buffer_size);
    int row_lo = 0, row_hi = 0;
    sample_rows(y0 + yi, y, dx, st0, ct0, inv_st0, inv_ct0, SBP, half, dy_lo, dy_hi, &row_lo, &row_hi);
    /* the octave's column that the gradients of column dxi + PREFETCH_AHEAD first read */
    if (G_pt && ahead) prefetch_octave(G_col_pt + (ptrdiff_t)(PREFETCH_AHEAD + 1) * M, row_lo - 1, row_hi + 1);
    for (int dyi0 = row_lo; dyi0 <= row_hi; dyi0 += CHUNK) {
      const int n = row_hi - dyi0 + 1 < CHUNK ? row_hi - dyi0 + 1 : CHUNK;
      take_rows(col_pt, G_col_pt, buffer_size, M, y0 + yi, dyi0, n, y, dx, st0, ct0, SBP, theta0, NBP, NBO, acc_pt,
                sink_at, &batch);
    }
  }
  if (batch.count) add_batch(&batch, theta0, NBP, NBO, acc_pt, sink_at);
  if (sink_at >= 0) __builtin_memcpy(block_pt, local, sizeof(float) * bino);
}

} // namespace KS_NAMESPACE
