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
 * the runs of rows of a column, their steps and additions; a frame's samples. No include guard: each inclusion is another instance. */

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
   checked against atan2f at every call's first use (polar_lanes_are_exact). A zero
   x or y takes the values of the axes; other lanes outside that path are marked
   and take atan2f itself. */

static inline float_lanes float_bits(int_lanes v) { return (float_lanes)v; }

/* Bit k set where lane k of mask m is set (all ones). */
static inline unsigned lane_bits(int_lanes m)
{
#if KS_LANES == 16
  return (unsigned)_mm512_cmplt_epi32_mask((__m512i)m, _mm512_setzero_si512());
#elif KS_LANES == 8
  return (unsigned)_mm256_movemask_ps((__m256)m);
#elif defined(__SSE2__)
  return (unsigned)_mm_movemask_ps((__m128)m);
#else
  unsigned bits = 0;
  for (int k = 0; k < LANES; ++k) bits |= (unsigned)(m[k] & 1) << k;
  return bits;
#endif
}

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
  /* a zero y with x not NaN, and a zero x with y neither zero nor NaN: the values
   * the C standard gives, 0 or pi and pi / 2 with the signs, which the library
   * returns rounded to float */
  const int_lanes zero_y = (iy == 0) & (ix <= 0x7f800000), zero_x = (ix == 0) & (iy > 0) & (iy <= 0x7f800000);
  *slow = ~(main_path | zero_y | zero_x);
  const int_lanes zero = {};
  /* off the path the quotient may be anything; 1 keeps the lanes quiet */
  const float_lanes z = atan_lanes(main_path ? q : float_bits(zero + 0x3f800000));
  const float pi = 0x1.921fb6p+1f, pi_lo = -0x1.777a5cp-24f, half_pi = 0x1.921fb6p+0f;
  const int_lanes negative_x = hx < 0, negative_y = hy < 0;
  const float_lanes left = negative_y ? (z - pi_lo) - pi : pi - (z - pi_lo);
  const float_lanes right = negative_y ? float_bits((int_lanes)z ^ (int)0x80000000) : z;
  const float_lanes fzero = {};
  const float_lanes on_y_axis = float_bits((int_lanes)(fzero + half_pi) | (hy & (int)0x80000000));
  const float_lanes on_x_axis = negative_x ? float_bits((int_lanes)(fzero + pi) | (hy & (int)0x80000000)) : y;
  return zero_y ? on_x_axis : zero_x ? on_y_axis : negative_x ? left : right;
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
  if (lane_bits(slow))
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
  /* the axes: signed zeros against zeros, finite and infinite values */
  const float inf = __builtin_inff();
  static const float axis[] = {0.0f, -0.0f, 2.0f, -2.0f, 0x1p-149f, -0x1p-149f, 0x1.fffffep+127f, -3.5f};
  const float ends[] = {0.0f, -0.0f, inf, -inf};
  for (float v : axis)
    for (float w : ends) {
      const float pairs[2][2] = {{v, w}, {w, v}}; /* (y, x) */
      for (const auto &yx : pairs) {
        float_lanes yl = {}, xl = {};
        yl[0] = yx[0];
        xl[0] = yx[1];
        xl += 1.0f; /* lanes past the first off the axes */
        xl[0] = yx[1];
        int_lanes slow;
        const float_lanes al = atan2f_lanes(yl, xl, &slow);
        const float want = atan2f(yx[0], yx[1]);
        if (slow[0]) continue; /* left to atan2f */
        const float got = al[0];
        if (std::memcmp(&got, &want, sizeof want) != 0) return 0;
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
 * inside the margin). The floor and ceiling of the bounds keep a row's step |b| more:
 * a row left out lies |b| beyond the margin, which also covers the rounding of offsets
 * that cancel in a (each of them below |b| then). */
static void narrow_rows(double a, double b, double inv_b, double R, int *lo, int *hi)
{
  const double slack = R + 1e-3 * (R + std::fabs(a) + std::fabs(b) * (std::fabs((double)*lo) + std::fabs((double)*hi)));
  if (b == 0) {
    if (!(std::fabs(a) < slack)) *hi = *lo - 1;
    return;
  }
  const double t1 = (-slack - a) * inv_b, t2 = (slack - a) * inv_b;
  const double from = std::floor(t1 < t2 ? t1 : t2), to = std::ceil(t1 < t2 ? t2 : t1);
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

/* Lanes of mod_twopi_near, and a mask of the lanes that need the general steps:
 * those outside -TWOPI .. 2 TWOPI (NaN included), and those whose step up lands
 * above TWOPI and take a step down after it. The other lanes take one step at most,
 * so both steps are taken from th side by side. */
static inline float_lanes mod_twopi_lanes(float_lanes th, int_lanes *general)
{
  const float_lanes up = add_rounded(th, TWOPI), down = add_rounded(th, -TWOPI);
  *general = ~((th >= -TWOPI_BELOW) & (th <= 2 * TWOPI_BELOW)) | ((th < 0) & (up > TWOPI_BELOW));
  return th < 0 ? up : th > TWOPI_BELOW ? down : th;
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

/* A column's rows are taken RUN at a time, each step over the whole run before the
 * next, so that the steps of its groups of LANES rows overlap. For row j of the
 * run (group j / LANES, lane j % LANES): the rotated offsets, the cell (binx, biny),
 * the modulus, the orientation in bins, the window argument and then weight, the
 * eight weights in the order of the additions and the orientation bins t0, t1, and
 * with the ring block the entries at0, at1 of t0 and t1 in cell (binx, biny) of
 * it. mask[g]: bit k for the rows of group g whose sample reaches a cell; the other
 * rows hold values never used. */
enum { RUN = 64, RUN_GROUPS = RUN / LANES };

typedef struct {
  float nx[RUN], ny[RUN], mod[RUN], nt[RUN], win[RUN];
  float weight[8][RUN];
  int binx[RUN], biny[RUN], t0[RUN], t1[RUN], at0[RUN], at1[RUN];
  unsigned mask[RUN_GROUPS];
} row_run;

/* The gradient of the rows dyi0 .. dyi0 + n - 1 of one column whose entry is still
 * NOT_COMPUTED, from the octave's column G_col_pt: LANES rows at once where they all
 * lie in the window's interior (room rows from dyi0 on), else one by one. The rows
 * lie in the frame's square, so every pixel read is inside the window, and every
 * entry written is marked. */
static void compute_rows(const float *col_pt, const double *G_col_pt, int buffer_size, int M, int dyi0, int n,
                         int room)
{
  float *e = (float *)col_pt + dyi0; /* the caller's buffer, given writable with G */
  const double *G_pt = G_col_pt + dyi0;
  const float_lanes zero = {};
  int_lanes row;
  for (int k = 0; k < LANES; ++k) row[k] = k;
  int j = 0;
  if (polar_lanes_are_exact())
    for (; j < n && room - j >= LANES; j += LANES) {
      const int_lanes need = (row < n - j) & (load_lanes(e + j) < zero);
      if (!lane_bits(need)) continue;
      float m[LANES], a[LANES];
      polar_lanes(G_pt + j, M, m, a);
      /* the other lanes keep what they held */
      store_lanes(e + j, need ? load_lanes(m) : load_lanes(e + j));
      store_lanes(e + j + buffer_size, need ? load_lanes(a) : load_lanes(e + j + buffer_size));
    }
  for (; j < n; ++j)
    if (e[j] < 0) polar_pixel(G_pt + j, M, e + j, e + j + buffer_size);
}

/* The modulus and angle of LANES rows from entry_pt (a column of the modulus plane),
 * of which the first n are the group's and the first room lie in the window's
 * interior rows; lanes from n on hold no row of the group. */
static inline void read_gradient(const float *entry_pt, int buffer_size, int n, int room, float_lanes *mod,
                                 float_lanes *angle)
{
  if (room >= LANES) {
    *mod = load_lanes(entry_pt);
    *angle = load_lanes(entry_pt + buffer_size);
    return;
  }
  float m[LANES] = {}, a[LANES] = {};
  for (int k = 0; k < n; ++k) {
    m[k] = entry_pt[k];
    a[k] = entry_pt[k + buffer_size];
  }
  *mod = load_lanes(m);
  *angle = load_lanes(a);
}

/* First step of group g of a run, the rows dyi0 .. dyi0 + n - 1 (0 < n <= LANES)
 * of one column, room of them in the window's interior: the rotated offsets, the
 * cells, which samples reach one (r->mask[g]), their modulus, orientation in bins
 * and window argument. col_pt is the modulus of row offset 0 of the column; yi the
 * level's row of offset 0, cdx and sdx the column's parts of the rotated offsets. */
static void group_offsets(const float *col_pt, int buffer_size, int yi, int dyi0, int n, int room, float y,
                          float cdx, float sdx, float st0, float ct0, float SBP, float theta0, int NBP, int NBO,
                          float winv, row_run *r, int g)
{
  const int half = NBP / 2, at = g * LANES;
  /* |nx| or |ny| at least this far puts both neighbouring cells off the grid. */
  const float reach = (float)half + 2.0f;
  int_lanes row;
  for (int k = 0; k < LANES; ++k) row[k] = k;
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
  const int_lanes keep = near & (binx >= -half - 1) & (binx < half) & (biny >= -half - 1) & (biny < half);
  const unsigned mask = lane_bits(keep);
  r->mask[g] = mask;
  if (!mask) return;
  float_lanes mod, angle;
  read_gradient(col_pt + dyi0, buffer_size, n, room, &mod, &angle);
  angle = keep ? angle : zero; /* other lanes may hold anything */

  int_lanes general;
  const float_lanes theta = mod_twopi_lanes(theta0 - angle, &general);
  float_lanes nt = __builtin_convertvector(__builtin_convertvector((float)NBO * theta, double_lanes) / TWOPI,
                                           float_lanes);
  const unsigned general_mask = mask & lane_bits(general);
  if (general_mask) /* a NaN angle, a hand-made buffer, a large theta0 or two steps */
    for (int k = 0; k < LANES; ++k)
      if (general_mask >> k & 1) nt[k] = NBO * mod_twopi(theta0 - angle[k]) / TWOPI;
  const float wsigma = NBP / 2;
  const float wden = 2 * wsigma * wsigma;
  store_lanes(r->nx + at, nx);
  store_lanes(r->ny + at, ny);
  store_lanes(r->mod + at, mod);
  store_lanes(r->nt + at, nt);
  /* dividing by a power of two is multiplying by its inverse, exactly */
  const float_lanes arg = winv != 0 ? -(nx * nx + ny * ny) * winv : -(nx * nx + ny * ny) / wden;
  store_lanes(r->win + at, keep ? arg : zero);
  store_int_lanes(r->binx + at, binx);
  store_int_lanes(r->biny + at, biny);
}

/* Second step of group g, after the exponentials: the weights and the entries. The
 * weight is formed as mod * win, then the x factor, the y factor and the
 * orientation factor, each step in float; |1 - 1 - r| is |r|. */
static void group_weights(int NBP, int NBO, int ring, row_run *r, int g)
{
  const int half = NBP / 2, at = g * LANES;
  int_lanes row;
  for (int k = 0; k < LANES; ++k) row[k] = k;
  const float_lanes zero = {};
  const int_lanes izero = {};
  const int_lanes keep = (izero + (int)r->mask[g]) >> row & 1;
  const float_lanes nx = load_lanes(r->nx + at), ny = load_lanes(r->ny + at), nt = load_lanes(r->nt + at);
  const int_lanes binx = load_int_lanes(r->binx + at), biny = load_int_lanes(r->biny + at);
  /* nt >= 0, where the floor is the truncation. A NaN angle (the octave held a NaN)
   * keeps bin 0; its weight is NaN anyway. */
  const int_lanes bint = __builtin_convertvector(keep & (nt == nt) ? nt : zero, int_lanes);
  /* nx - (binx + 0.5) formed in double and rounded is the float difference. */
  const float_lanes rbinx = nx - (__builtin_convertvector(binx, float_lanes) + 0.5f);
  const float_lanes rbiny = ny - (__builtin_convertvector(biny, float_lanes) + 0.5f);
  const float_lanes rbint = nt - __builtin_convertvector(bint, float_lanes);
  const int_lanes t0 = bint < NBO ? bint : bint - NBO; /* (bint + dbint) mod NBO, no division */
  const int_lanes t1 = t0 + 1 < NBO ? t0 + 1 : izero;
  const float_lanes mw = load_lanes(r->mod + at) * load_lanes(r->win + at);
  const float_lanes wx0 = mw * abs_lanes(1.0f - rbinx), wx1 = mw * abs_lanes(rbinx);
  const float_lanes fy0 = abs_lanes(1.0f - rbiny), fy1 = abs_lanes(rbiny);
  const float_lanes ft0 = abs_lanes(1.0f - rbint), ft1 = abs_lanes(rbint);
  const float_lanes w00 = wx0 * fy0, w01 = wx0 * fy1, w10 = wx1 * fy0, w11 = wx1 * fy1;
  store_lanes(r->weight[0] + at, w00 * ft0);
  store_lanes(r->weight[1] + at, w00 * ft1);
  store_lanes(r->weight[2] + at, w01 * ft0);
  store_lanes(r->weight[3] + at, w01 * ft1);
  store_lanes(r->weight[4] + at, w10 * ft0);
  store_lanes(r->weight[5] + at, w10 * ft1);
  store_lanes(r->weight[6] + at, w11 * ft0);
  store_lanes(r->weight[7] + at, w11 * ft1);
  store_int_lanes(r->t0 + at, t0);
  store_int_lanes(r->t1 + at, t1);
  if (ring) {
    const int_lanes cell = ((binx + (half + 1)) + (NBP + 2) * (biny + (half + 1))) * NBO;
    store_int_lanes(r->at0 + at, cell + t0);
    store_int_lanes(r->at1 + at, cell + t1);
  }
}

/* The additions of the run's samples (rows list[0 .. count)), one sample after the
 * other in row order, each in the order dbinx, dbiny, dbint, into the ring block:
 * X = NBO and Y = (NBP + 2) NBO entries to the next cell in x and in y. */
static inline void add_run_ring(const row_run *r, const int *list, int count, int X, int Y, float *ring_pt)
{
  const int XY = X + Y;
  for (int i = 0; i < count; ++i) {
    const int j = list[i];
    float *a = ring_pt + r->at0[j], *b = ring_pt + r->at1[j];
    a[0] += r->weight[0][j];
    b[0] += r->weight[1][j];
    a[Y] += r->weight[2][j];
    b[Y] += r->weight[3][j];
    a[X] += r->weight[4][j];
    b[X] += r->weight[5][j];
    a[XY] += r->weight[6][j];
    b[XY] += r->weight[7][j];
  }
}

/* The same additions into the block itself (too large for a ring block on the
 * stack), those to cells off the grid dropped. */
static void add_run_block(const row_run *r, const int *list, int count, int NBP, int NBO, float *block_pt)
{
  const int half = NBP / 2;
  for (int i = 0; i < count; ++i) {
    const int j = list[i];
    for (int e = 0; e < 8; ++e) {
      const int bx = r->binx[j] + (e >> 2), by = r->biny[j] + (e >> 1 & 1);
      if (bx < -half || bx >= half || by < -half || by >= half) continue;
      const int at = (bx + half) * NBO + (by + half) * NBO * NBP;
      block_pt[at + (e & 1 ? r->t1[j] : r->t0[j])] += r->weight[e][j];
    }
  }
}

/* The frame's samples: (dxi, dyi) over the square of half-width W around (xi, yi),
 * clipped to the interior, dxi outer, dyi inner. grad_pt is the modulus of pixel
 * (yi, xi) on the frame's level. With G_pt (the same pixel of the octave) the
 * entries still NOT_COMPUTED in the rows of a column that may reach the grid are
 * computed first and stored for later frames; without, the buffer is complete and
 * only read. xi, yi, M and N are those of the window the arrays hold, whose pixel
 * (0, 0) is pixel (y0, x0) of the level; x, y and every offset from them are
 * reckoned in the level's pixels. */
static void accumulate_frame(const float *grad_pt, const double *G_pt, int buffer_size, int M, int N, int xi,
                             int yi, int x0, int y0, int W, float x, float y, float theta0, float SBP, int NBP,
                             int NBO, float *block_pt)
{
  const float st0 = sinf(theta0), ct0 = cosf(theta0);
  const double inv_st0 = 1.0 / st0, inv_ct0 = 1.0 / ct0; /* infinite for a zero, which narrow_rows tests first */
  const int half = NBP / 2;
  const int dx_lo = -W > 1 - xi ? -W : 1 - xi, dx_hi = W < N - 2 - xi ? W : N - 2 - xi;
  const int dy_lo = -W > 1 - yi ? -W : 1 - yi, dy_hi = W < M - 2 - yi ? W : M - 2 - yi;
  /* The sums run in a copy of the block with a ring of cells around its grid, which
   * takes the additions to cells off the grid, so that every addition is to an
   * entry at a fixed step from the sample's first. */
  const int side = NBP + 2;
  const int ring = (long long)side * side * NBO <= PAD_BINS;
  float ring_pt[PAD_BINS];
  if (ring) {
    std::memset(ring_pt, 0, sizeof(float) * side * side * NBO);
    for (int j = 0; j < NBP; ++j)
      std::memcpy(ring_pt + ((j + 1) * side + 1) * NBO, block_pt + j * NBP * NBO, sizeof(float) * NBP * NBO);
  }
  /* the window's divisor 2 (NBP / 2)^2: its inverse when that is a power of two */
  const float wsigma = NBP / 2, wden = 2 * wsigma * wsigma;
  int wexp = 0;
  const float winv = std::frexp(wden, &wexp) == 0.5f && wexp > -125 && wexp < 126 ? 1.0f / wden : 0.0f;
  row_run r;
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
    const float cdx = ct0 * dx, sdx = -st0 * dx;
    for (int run0 = row_lo; run0 <= row_hi; run0 += RUN) {
      const int rows = row_hi - run0 + 1 < RUN ? row_hi - run0 + 1 : RUN;
      const int groups = (rows + LANES - 1) / LANES;
      if (G_pt) compute_rows(col_pt, G_col_pt, buffer_size, M, run0, rows, M - 1 - (yi + run0));
      unsigned any = 0;
      for (int g = 0; g < groups; ++g) {
        const int dyi0 = run0 + g * LANES, n = rows - g * LANES < LANES ? rows - g * LANES : LANES;
        group_offsets(col_pt, buffer_size, y0 + yi, dyi0, n, M - 1 - (yi + dyi0), y, cdx, sdx, st0, ct0, SBP,
                      theta0, NBP, NBO, winv, &r, g);
        any |= r.mask[g];
      }
      if (!any) continue;
      window_weights(r.win, groups * LANES);
      /* the rows whose sample reaches a cell, in order: no branch on the samples */
      int list[RUN], count = 0;
      for (int g = 0; g < groups; ++g) {
        if (!r.mask[g]) continue;
        group_weights(NBP, NBO, ring, &r, g);
        for (int k = 0; k < LANES; ++k) {
          list[count] = g * LANES + k;
          count += r.mask[g] >> k & 1;
        }
      }
      if (ring)
        add_run_ring(&r, list, count, NBO, side * NBO, ring_pt);
      else
        add_run_block(&r, list, count, NBP, NBO, block_pt);
    }
  }
  if (ring)
    for (int j = 0; j < NBP; ++j)
      std::memcpy(block_pt + j * NBP * NBO, ring_pt + ((j + 1) * side + 1) * NBO, sizeof(float) * NBP * NBO);
}

} // namespace KS_NAMESPACE
