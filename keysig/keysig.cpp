/* keysig.cpp - gradient-histogram descriptors of the oriented frames of one octave.
 *
 *   D = keysig(G, P, SIGMA0, S, SMIN, name, value, ...)   P is 4 x K: x, y, s, theta
 *   D = keysig(G, P, SIGMA0, name, value, ...)            P is 3 x K: x, y, theta
 *
 * G is the M x N x L Gaussian octave whose level SMIN sits at third index 0 (the
 * second form reads only the first level), SIGMA0 the smoothing of level 0 and S
 * the levels per octave. Options, names in any letter case: 'Magnif' (3, the side
 * of a spatial bin in units of the frame's sigma), 'NumSpatialBins' (4, even),
 * 'NumOrientBins' (8). D is a double matrix of NumSpatialBins^2 * NumOrientBins
 * rows (128 by default), one column per frame; entry t + NBO*i + NBO*NBP*j is
 * orientation bin t of cell (i, j) of the frame's rotated grid. A frame outside
 * the octave gets a zero column.
 *
 * How: the gradient of a pixel is its modulus and angle in one float buffer of two
 * planes (moduli, then angles, buffer_size floats apart). compute_polar_gradient
 * fills it for every interior pixel of the levels in use, and compute_descriptors
 * reads it. The kernels in vector lanes (ks_lanes.h) are compiled for 4, 8 and 16
 * floats a vector (SSE2, AVX2, AVX-512F) and one width is chosen at run time;
 * every width gives the same bits. Gradients are taken a vector of pixels of a column at a time: the
 * differences, square roots and the arc tangent in vector lanes, the latter by the
 * C library's own steps for atan2f (checked against it at first use; the lanes
 * that leave its main path, and every lane when the check fails, call atan2f). The gateway does not fill it beforehand: compute_descriptors_on_demand
 * first marks, in the modulus plane, every frame's square of samples NOT_COMPUTED
 * (a negative modulus, which no gradient has), then describes the frames in order
 * and computes an entry (as compute_polar_gradient would) when a column of a frame
 * first reaches it: each pixel at most once per call, and only in the rows of
 * some frame's columns that can reach its grid. A frame visits the columns of the
 * square of samples that can reach its rotated NBP x NBP grid, each narrowed to
 * the rows that can, and takes the rows of a column in vector lanes, up to 64 at a
 * time, each step for all of them before the next: the entries still to compute;
 * the rotated offsets, cells, orientation and window argument; the exponentials;
 * the weights and target entries; then the additions, one sample after the other,
 * into a copy of the block with a ring of cells around its grid that takes the
 * additions to cells off it, so that no addition tests or branches: the samples
 * that reach a cell are listed first. The
 * block is then normalised, clamped at 0.2 and normalised again. Everything is
 * single precision in the fixed order of operations: lanes only compute
 * independent samples, every sum runs in visiting order, and samples that reach
 * no cell add nothing to the block, which leaves every sum as it is. The
 * gateway makes two allocations (gradient buffer, zeroed descriptors) and widens
 * to double only in the output.
 *
 * Windows (ks_describe_window, for callers that hold a band or tile of a level):
 * the arrays are a window's, whose pixel (0, 0) is pixel (y0, x0) of the level;
 * frames keep the level's coordinates, and every position and offset is reckoned
 * in the level's pixels, only the addressing and the clipping in the window's, so
 * that a window holding a frame's samples gives the whole level's bits. The
 * gateway's calls are windows at (0, 0).
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"
#include "ks_target.h"
#include "keysig.h"

/* The full circle of every angle formula: a decimal just below 2 pi. */
static const double TWOPI = 6.28318530717958;

/* Beyond 2^27 in magnitude a step of TWOPI no longer changes a float. */
static const float FAST_MOD_MAX = 134217728.0f;
/* Above this magnitude fast_mod takes its steps a binade at a time. */
static const float FAST_MOD_JUMP = 1024.0f;

/* Many steps of TWOPI toward zero at once, from |th| > FAST_MOD_JUMP. While th and
 * th -/+ TWOPI both stay in th's binade every step rounds to the same increment of
 * its grid (true of every binade up to 2^27), so n steps add n times the first
 * one, exactly. When not even one more step stays inside, one plain step. */
static float fast_mod_jump(float th)
{
  const double mag = std::fabs((double)th);
  int e = 0;
  std::frexp(mag, &e);
  const double lo = std::ldexp(1.0, e - 1); /* bottom of th's binade */
  const float next = th < 0 ? (float)(th + TWOPI) : (float)(th - TWOPI);
  const double inc = std::fabs((double)next - (double)th);
  const double n = std::floor((mag - TWOPI - lo) / inc); /* one fewer than fit, to be safe */
  if (!(n >= 1.0)) return next;
  return (float)(th < 0 ? (double)th + n * inc : (double)th - n * inc);
}

/* The accumulation calls the file-local forms below, which the compiler may inline
 * (a module built position-independent keeps exported functions out of line);
 * fast_mod and fast_floor export them. */

/* The stepping loops of mod_twopi for th from -TWOPI to 2 TWOPI, written as
 * selections so that a loop of them runs in vector lanes. There they take at most
 * one step up and one down: a step up from just below 0 can land on the float just
 * above TWOPI, which one step down brings to about 1.7e-7; a step down from th
 * lands on that float only for th above TWOPI + 6.28318524 (the midpoint below
 * it), and no float lies between there and 2 TWOPI (the largest float below 2 TWOPI
 * is 12.56637001). */
static inline int near_twopi(float th) { return (th >= -TWOPI) & (th <= 2 * TWOPI); }

static inline float mod_twopi_near(float th)
{
  const float up = (float)(th + TWOPI);
  th = th < 0 ? up : th;
  const float down = (float)(th - TWOPI);
  return th > TWOPI ? down : th;
}

/* th brought into [0, TWOPI) by steps of TWOPI, each rounded to float. A NaN, an
 * infinity or a value too large to step takes a floating-point remainder first
 * (NaN and infinities come out as NaN). */
static inline float mod_twopi(float th)
{
  if (near_twopi(th)) return mod_twopi_near(th);
  if (!(std::fabs(th) <= FAST_MOD_MAX)) th = (float)std::fmod((double)th, TWOPI);
  while (std::fabs(th) > FAST_MOD_JUMP) th = fast_mod_jump(th);
  while (th < 0) th = (float)(th + TWOPI);
  while (th > TWOPI) th = (float)(th - TWOPI);
  return th;
}

/* Floor of a float; a negative integer x gives x - 1. x must be finite and its floor
 * must fit an int: callers test that first. */
static inline int floor_to_int(float x)
{
  return (int)(x - ((x >= 0) ? 0.0f : 1.0f));
}

float fast_mod(float th) { return mod_twopi(th); }

int fast_floor(float x) { return floor_to_int(x); }

/* Modulus and angle of the interior pixel at G_pt (columns xo apart): central
 * differences in double, stored as floats, then the single-precision square root
 * and arc tangent. Every gradient entry of the module is formed here or, for LANES
 * pixels of a column at once, by polar_lanes with the same bits. */
static inline void polar_pixel(const double *G_pt, ptrdiff_t xo, float *mod_pt, float *angle_pt)
{
  const float Dx = (float)(0.5 * (G_pt[xo] - G_pt[-xo]));
  const float Dy = (float)(0.5 * (G_pt[1] - G_pt[-1]));
  *mod_pt = sqrtf(Dx * Dx + Dy * Dy);
  *angle_pt = atan2f(Dy, Dx);
}


/* Divides the range by its Euclidean norm plus FLT_EPSILON; zeros stay zeros. */
void normalize_histogram(float *L_begin, float *L_end)
{
  float norm = 0.0f;
  for (float *L_iterator = L_begin; L_iterator != L_end; ++L_iterator) norm += *L_iterator * *L_iterator;
  norm = sqrtf(norm);
  for (float *L_iterator = L_begin; L_iterator != L_end; ++L_iterator) *L_iterator /= (norm + FLT_EPSILON);
}

/* floor(v + 0.5) - lo in *out when it lies in [0, count - 1]; 0 when it does not (NaN
 * included), so that no value outside the int range is ever converted. */
static int round_index(float v, int lo, int count, int *out)
{
  const double r = std::floor(v + 0.5) - lo;
  if (!(r >= 0 && r <= count - 1.0)) return 0;
  *out = (int)r;
  return 1;
}

/* Half-width of the square of samples. A window that is not finite or negative visits
 * no sample (-1); a larger one than cap would be clipped to the interior anyway. */
static int window_half_width(float SBP, int NBP, int cap)
{
  const double W = std::floor(std::sqrt(2.0) * SBP * (NBP + 1) * 0.5 + 0.5);
  if (!std::isfinite(W) || W < 0) return -1;
  return W > cap ? cap : (int)W;
}

/* Columns of the square read ahead, in both planes and, for the gradients computed
 * on demand, in the octave: a frame's square lies anywhere in arrays much larger
 * than the caches, and its columns are M entries apart. */
enum { PREFETCH_AHEAD = 2 };

static inline void prefetch_column(const float *col_pt, int lo, int hi, int buffer_size)
{
#if defined(__GNUC__)
  for (int k = lo; k < hi; k += 16) {
    __builtin_prefetch(col_pt + k);
    __builtin_prefetch(col_pt + k + buffer_size);
  }
  __builtin_prefetch(col_pt + hi);
  __builtin_prefetch(col_pt + hi + buffer_size);
#else
  (void)col_pt, (void)lo, (void)hi, (void)buffer_size;
#endif
}

static inline void prefetch_octave(const double *col_pt, int lo, int hi)
{
#if defined(__GNUC__)
  for (int k = lo; k < hi; k += 8) __builtin_prefetch(col_pt + k);
  __builtin_prefetch(col_pt + hi);
#else
  (void)col_pt, (void)lo, (void)hi;
#endif
}

/* A modulus that no gradient has: the entry is not computed yet. A computed modulus
 * is +0, positive or NaN, never below zero. */
static const float NOT_COMPUTED = -1.0f;

/* The largest float below TWOPI: a float exceeds TWOPI exactly when it exceeds this
 * (a comparison in float lanes would otherwise round TWOPI up to 6.2831855). */
static const float TWOPI_BELOW = 0x1.921fb4p+2f;


/* ---- the window's exponential in lanes ------------------------------------------

   expf of the C library, four samples at a time, where it takes its main path
   (|x| below 2^(0x42b - 0x3f7) ~ 88, not NaN): x N / ln 2 = k + r rounded by a
   shift, 2^(k/N) from a table of N = 32 and the shift, a cubic in r, all in double
   with the library's fused multiply-adds, then rounded to float. The library takes
   these steps, fused, when the processor has FMA and AVX2 (and unfused otherwise),
   so the lanes run only then (eight at a time with AVX-512F), and only after they
   gave expf's bits on probes of the whole main range at first use; they were checked equal to expf on every
   float (tests/test_keysig.cpp, KEYSIFT_EXHAUSTIVE=1). Other lanes call expf. */

#if defined(__x86_64__) && defined(__GNUC__)
static const unsigned long long exp2_table[32] = {
    0x3ff0000000000000ULL, 0x3fefd9b0d3158574ULL, 0x3fefb5586cf9890fULL, 0x3fef9301d0125b51ULL,
    0x3fef72b83c7d517bULL, 0x3fef54873168b9aaULL, 0x3fef387a6e756238ULL, 0x3fef1e9df51fdee1ULL,
    0x3fef06fe0a31b715ULL, 0x3feef1a7373aa9cbULL, 0x3feedea64c123422ULL, 0x3feece086061892dULL,
    0x3feebfdad5362a27ULL, 0x3feeb42b569d4f82ULL, 0x3feeab07dd485429ULL, 0x3feea47eb03a5585ULL,
    0x3feea09e667f3bcdULL, 0x3fee9f75e8ec5f74ULL, 0x3feea11473eb0187ULL, 0x3feea589994cce13ULL,
    0x3feeace5422aa0dbULL, 0x3feeb737b0cdc5e5ULL, 0x3feec49182a3f090ULL, 0x3feed503b23e255dULL,
    0x3feee89f995ad3adULL, 0x3feeff76f2fb5e47ULL, 0x3fef199bdd85529cULL, 0x3fef3720dcef9069ULL,
    0x3fef5818dcfba487ULL, 0x3fef7c97337b9b5fULL, 0x3fefa4afa2a490daULL, 0x3fefd0765b6e4540ULL};

/* expf of v[0 .. n) in place, n a multiple of 4. */
__attribute__((target("avx2,fma"))) static void expf_fma_lanes(float *v, int n)
{
  const __m256d invln2n = _mm256_set1_pd(0x1.71547652b82fep+5), shift = _mm256_set1_pd(0x1.8p+52);
  const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-20), c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-13);
  const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-6), one = _mm256_set1_pd(1.0);
  for (int j = 0; j < n; j += 4) {
    const __m128 x = _mm_loadu_ps(v + j);
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d kd_shifted = _mm256_fmadd_pd(invln2n, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd_shifted);
    const __m256d kd = _mm256_sub_pd(kd_shifted, shift);
    const __m256d r = _mm256_fmsub_pd(invln2n, xd, kd);
    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m256i t = _mm256_add_epi64(_mm256_i64gather_epi64((const long long *)exp2_table, index, 8),
                                       _mm256_slli_epi64(ki, 47));
    const __m256d z = _mm256_fmadd_pd(c0, r, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(c2, r, one);
    y = _mm256_fmadd_pd(z, r2, y);
    y = _mm256_mul_pd(y, _mm256_castsi256_pd(t));
    const __m128 e = _mm256_cvtpd_ps(y);
    /* the top 12 bits less the sign above 0x42a: |x| >= 88, infinities and NaN */
    const __m128i top = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(x), 20), _mm_set1_epi32(0x7ff));
    const int off_path = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(top, _mm_set1_epi32(0x42a))));
    float xs[4];
    _mm_storeu_ps(xs, x);
    _mm_storeu_ps(v + j, e);
    if (off_path)
      for (int k = 0; k < 4; ++k)
        if (off_path >> k & 1) v[j + k] = expf(xs[k]);
  }
}

/* The same steps eight at a time in AVX-512F (which has FMA), the table read by
 * permutes instead of a gather; n a multiple of 8. */
__attribute__((target("avx512f"))) static void expf_avx512_lanes(float *v, int n)
{
  /* conversions and shifts as vector operations: the intrinsics leave an undefined
   * source, which the compiler warns of */
  typedef float float8 __attribute__((vector_size(32)));
  typedef double double8 __attribute__((vector_size(64)));
  typedef unsigned long long bits8 __attribute__((vector_size(64))); /* wrapping sums */
  const __m512d invln2n = _mm512_set1_pd(0x1.71547652b82fep+5), shift = _mm512_set1_pd(0x1.8p+52);
  const __m512d c0 = _mm512_set1_pd(0x1.c6af84b912394p-20), c1 = _mm512_set1_pd(0x1.ebfce50fac4f3p-13);
  const __m512d c2 = _mm512_set1_pd(0x1.62e42ff0c52d6p-6), one = _mm512_set1_pd(1.0);
  const __m512i table0 = _mm512_loadu_si512(exp2_table), table1 = _mm512_loadu_si512(exp2_table + 8);
  const __m512i table2 = _mm512_loadu_si512(exp2_table + 16), table3 = _mm512_loadu_si512(exp2_table + 24);
  for (int j = 0; j < n; j += 8) {
    float8 x;
    std::memcpy(&x, v + j, sizeof x);
    const __m512d xd = (__m512d)__builtin_convertvector(x, double8);
    const __m512d kd_shifted = _mm512_fmadd_pd(invln2n, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd_shifted);
    const __m512d kd = _mm512_sub_pd(kd_shifted, shift);
    const __m512d r = _mm512_fmsub_pd(invln2n, xd, kd);
    /* entry ki & 31: the low four bits pick one of 16 in each half, bit 4 the half */
    const __m512i low = _mm512_permutex2var_epi64(table0, ki, table1);
    const __m512i high = _mm512_permutex2var_epi64(table2, ki, table3);
    const __m512i entry = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), low, high);
    const __m512i t = (__m512i)((bits8)entry + ((bits8)ki << 47));
    const __m512d z = _mm512_fmadd_pd(c0, r, c1);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(c2, r, one);
    y = _mm512_fmadd_pd(z, r2, y);
    y = _mm512_mul_pd(y, _mm512_castsi512_pd(t));
    const float8 e = __builtin_convertvector((double8)y, float8);
    /* the top 12 bits less the sign above 0x42a: |x| >= 88, infinities and NaN */
    const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256((__m256)x), 20), _mm256_set1_epi32(0x7ff));
    const int off_path = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(0x42a))));
    std::memcpy(v + j, &e, sizeof e);
    if (off_path)
      for (int k = 0; k < 8; ++k)
        if (off_path >> k & 1) v[j + k] = expf(x[k]);
  }
}

/* Whether the given lanes give expf's bits on a grid of 4096 arguments over the
 * main range and the edges of the path. */
static int exp_lanes_match(void (*lanes)(float *, int))
{
  enum { NPROBES = 4096 + 8 };
  float x[NPROBES], e[NPROBES];
  for (int k = 0; k < 4096; ++k) x[k] = -103.0f + k * (191.0f / 4096) + k * 1e-5f;
  const float edges[8] = {0x1.fffffep+6f, -0x1.fffffep+6f, 0x1p+7f, -0x1p+7f, 0.0f, -0.0f, 1e-30f, -4.0f};
  for (int k = 0; k < 8; ++k) x[4096 + k] = edges[k];
  std::memcpy(e, x, sizeof e);
  lanes(e, NPROBES);
  for (int k = 0; k < NPROBES; ++k) {
    const float want = expf(x[k]);
    if (std::memcmp(&e[k], &want, sizeof want) != 0) return 0;
  }
  return 1;
}

/* 2 when the AVX-512F lanes give expf's bits (and the FMA and AVX2 ones do), 1
 * when only the FMA and AVX2 ones do, on a processor that runs them; else 0. */
static int probe_exp_lanes()
{
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !exp_lanes_match(expf_fma_lanes))
    return 0;
  return __builtin_cpu_supports("avx512f") && exp_lanes_match(expf_avx512_lanes) ? 2 : 1;
}
#else
static int probe_exp_lanes() { return 0; }
static void expf_fma_lanes(float *, int) {}
static void expf_avx512_lanes(float *, int) {}
#endif

static int exp_lanes_are_exact()
{
  static const int exact = probe_exp_lanes();
  return exact;
}

int ks_window_lanes(void) { return exp_lanes_are_exact() != 0; }

/* expf of v[0 .. n) in place; with the lanes, the entries up to the next multiple
 * of 4 too (the caller has room for them). */
static inline void window_weights(float *v, int n)
{
  const int exact = exp_lanes_are_exact();
  if (exact) {
    const int eights = exact == 2 ? n & ~7 : 0;
    if (eights) expf_avx512_lanes(v, eights);
    if (eights < n) expf_fma_lanes(v + eights, (n - eights + 3) & ~3);
    return;
  }
  for (int j = 0; j < n; ++j) v[j] = expf(v[j]);
}

void ks_window_weights(float *v, int n)
{
  const int whole = n & ~3;
  window_weights(v, whole);
  for (int j = whole; j < n; ++j) v[j] = expf(v[j]);
}

/* Blocks whose grid with a ring of cells around it, (NBP + 2)^2 NBO entries, holds
 * at most this many (the defaults' 288, and NBP 8 with NBO 16) are summed in such a
 * copy on the stack. */
enum { PAD_BINS = 2048 };

/* ---- the kernels at each vector width ---------------------------------------- */

#define KS_NAMESPACE ks_v4
#define KS_LANES 4
#include "ks_lanes.h"
#undef KS_NAMESPACE
#undef KS_LANES

#if defined(__x86_64__) && defined(__GNUC__)
#define KS_WIDE_LANES 1
KS_TARGET_PUSH("avx2")
#define KS_NAMESPACE ks_v8
#define KS_LANES 8
#include "ks_lanes.h"
#undef KS_NAMESPACE
#undef KS_LANES
KS_TARGET_POP

KS_TARGET_PUSH("avx512f")
#define KS_NAMESPACE ks_v16
#define KS_LANES 16
#include "ks_lanes.h"
#undef KS_NAMESPACE
#undef KS_LANES
KS_TARGET_POP
#else
#define KS_WIDE_LANES 0
#endif

/* The widest lanes this processor runs: 16 (AVX-512F), 8 (AVX2) or 4. */
static int widest_lanes()
{
#if KS_WIDE_LANES
  static const int widest = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
  return widest;
#else
  return 4;
#endif
}

/* The width a caller's lanes ask for: the widest of 4, 8, 16 not above lanes and
 * the processor's widest; 0 asks for the kernel's own choice, preferred. */
static int lanes_in_use(int lanes, int preferred)
{
  const int widest = widest_lanes();
  const int want = lanes <= 0 ? preferred : lanes;
  if (want >= widest) return widest;
  return want >= 16 ? 16 : want >= 8 ? 8 : 4;
}

/* The accumulation's own choice: 8. At 16 lanes (AVX-512F) it measured slower
 * (0.88x the speed on the processor of the measurements: its masks become mask
 * registers and back, and its vectors of 16 doubles are two), while the gradient's
 * plain arithmetic gains from them. */
enum { ACCUMULATION_LANES = 8, GRADIENT_LANES = 16 };

int ks_gradient_lanes(void)
{
#if KS_WIDE_LANES
  switch (widest_lanes()) {
  case 16: return ks_v16::polar_lanes_are_exact();
  case 8: return ks_v8::polar_lanes_are_exact();
  }
#endif
  return ks_v4::polar_lanes_are_exact();
}

void ks_polar_gradient_lanes(const double *G, int M, int N, int num_levels, float *buffer_pt, int buffer_size,
                             int lanes)
{
  if (M < 3 || N < 3) return;
  const ptrdiff_t so = (ptrdiff_t)M * N;
  const int width = lanes_in_use(lanes, GRADIENT_LANES);
  for (int l = 0; l < num_levels; ++l)
    for (int x = 1; x <= N - 2; ++x) {
      const ptrdiff_t c = so * l + (ptrdiff_t)M * x;
      float *mod_pt = buffer_pt + c, *angle_pt = buffer_pt + buffer_size + c;
#if KS_WIDE_LANES
      if (width == 16) {
        ks_v16::polar_column(G + c, M, mod_pt, angle_pt);
        continue;
      }
      if (width == 8) {
        ks_v8::polar_column(G + c, M, mod_pt, angle_pt);
        continue;
      }
#endif
      ks_v4::polar_column(G + c, M, mod_pt, angle_pt);
    }
}

/* Modulus and angle of every interior pixel of levels 0 .. num_levels - 1, into the
 * planes buffer_pt[0 ..) and buffer_pt[buffer_size ..). Border and spare entries are
 * not written. */
void compute_polar_gradient(const double *G, int M, int N, int num_levels, float *buffer_pt, int buffer_size)
{
  ks_polar_gradient_lanes(G, M, N, num_levels, buffer_pt, buffer_size, 0);
}

/* accumulate_frame of the kernels of the given width (lanes_in_use). */
static void accumulate_frame(int width, const float *grad_pt, const double *G_pt, int buffer_size, int M, int N,
                             int xi, int yi, int x0, int y0, int W, float x, float y, float theta0, float SBP,
                             int NBP, int NBO, float *block_pt)
{
#if KS_WIDE_LANES
  if (width == 16) {
    ks_v16::accumulate_frame(grad_pt, G_pt, buffer_size, M, N, xi, yi, x0, y0, W, x, y, theta0, SBP, NBP, NBO,
                             block_pt);
    return;
  }
  if (width == 8) {
    ks_v8::accumulate_frame(grad_pt, G_pt, buffer_size, M, N, xi, yi, x0, y0, W, x, y, theta0, SBP, NBP, NBO,
                            block_pt);
    return;
  }
#endif
  (void)width;
  ks_v4::accumulate_frame(grad_pt, G_pt, buffer_size, M, N, xi, yi, x0, y0, W, x, y, theta0, SBP, NBP, NBO,
                          block_pt);
}

/* Normalise, clamp at 0.2, normalise again. */
static void finish_block(float *block_pt, int bino)
{
  normalize_histogram(block_pt, block_pt + bino);
  for (int k = 0; k < bino; ++k)
    if (block_pt[k] > 0.2) block_pt[k] = 0.2f;
  normalize_histogram(block_pt, block_pt + bino);
}

/* Frame frame_pt rounded onto the window of M x N pixels whose pixel (0, 0) is pixel
 * (y0, x0) of the octave's levels: its position, orientation, bin side SBP, nearest
 * pixel of the window and level (xi, yi, si) and half-width W (-1: no sample). 0 when
 * the rounded position or level is outside the window and the frame is skipped. */
static int frame_setup(const double *frame_pt, int mode, int M, int N, int num_levels, int x0, int y0,
                       float sigma0, int S, int smin, int NBP, float magnif, float *x, float *y, float *theta0,
                       float *SBP, int *xi, int *yi, int *si, int *W)
{
  const int rows = mode == 0 ? 4 : 3;
  *x = (float)frame_pt[0];
  *y = (float)frame_pt[1];
  const float s = mode == 0 ? (float)frame_pt[2] : 0.0f;
  *theta0 = (float)frame_pt[rows - 1];
  *si = 0;
  if (!round_index(*x, x0, N, xi) || !round_index(*y, y0, M, yi)) return 0;
  if (mode == 0 && !round_index(s, smin, num_levels, si)) return 0;
  if (*si > num_levels - 1) return 0; /* single-level mode on an octave of no level */
  const float sigma = mode == 0 ? sigma0 * powf(2.0f, s / S) : sigma0;
  *SBP = magnif * sigma;
  *W = window_half_width(*SBP, NBP, M > N ? M : N);
  return 1;
}

/* Every frame's descriptor, the gradient read from buffer_pt, or with G computed
 * there on first use (see compute_descriptors_on_demand). */
static void describe_frames(const double *G, const float *buffer_pt, int buffer_size, int M, int N, int num_levels,
                            int x0, int y0, const double *P_pt, int K, int mode, float sigma0, int S, int smin,
                            int NBP, int NBO, float magnif, int lanes, float *descr_pt)
{
  const int width = lanes_in_use(lanes, ACCUMULATION_LANES);
  const int rows = mode == 0 ? 4 : 3;
  const int bino = NBO * NBP * NBP;
  for (int p = 0; p < K; ++p) {
    float x = 0, y = 0, theta0 = 0, SBP = 0;
    int xi = 0, yi = 0, si = 0, W = -1;
    if (!frame_setup(P_pt + (ptrdiff_t)rows * p, mode, M, N, num_levels, x0, y0, sigma0, S, smin, NBP, magnif, &x,
                     &y, &theta0, &SBP, &xi, &yi, &si, &W))
      continue;
    const ptrdiff_t at = yi + (ptrdiff_t)M * xi + (ptrdiff_t)M * N * si;
    float *block_pt = descr_pt + (ptrdiff_t)bino * p;
    if (W >= 0)
      accumulate_frame(width, buffer_pt + at, G ? G + at : 0, buffer_size, M, N, xi, yi, x0, y0, W, x, y, theta0, SBP, NBP,
                       NBO, block_pt);
    finish_block(block_pt, bino);
  }
}

/* One descriptor block of NBP*NBP*NBO floats per frame, added into the zero-filled
 * descr_pt, from the complete gradient buffer of compute_polar_gradient. mode 0: P
 * is 4 x K (x, y, s, theta); mode 1: 3 x K (x, y, theta) on level 0. A frame whose
 * rounded position or level is outside the octave is left alone, unnormalised. */
void compute_descriptors(const float *buffer_pt, int buffer_size, int M, int N, int num_levels, const double *P_pt,
                         int K, int mode, float sigma0, int S, int smin, int NBP, int NBO, float magnif,
                         float *descr_pt)
{
  describe_frames(0, buffer_pt, buffer_size, M, N, num_levels, 0, 0, P_pt, K, mode, sigma0, S, smin, NBP, NBO,
                  magnif, 0, descr_pt);
}

/* Marks NOT_COMPUTED, in the modulus plane, every entry that the accumulation of the
 * frames may read: each frame's square of samples, clipped to the interior. Nothing
 * else of the buffer is touched. */
static void mark_samples(float *buffer_pt, int M, int N, int num_levels, int x0, int y0, const double *P_pt, int K,
                         int mode, float sigma0, int S, int smin, int NBP, float magnif)
{
  const int rows = mode == 0 ? 4 : 3;
  for (int p = 0; p < K; ++p) {
    float x = 0, y = 0, theta0 = 0, SBP = 0;
    int xi = 0, yi = 0, si = 0, W = -1;
    if (!frame_setup(P_pt + (ptrdiff_t)rows * p, mode, M, N, num_levels, x0, y0, sigma0, S, smin, NBP, magnif, &x,
                     &y, &theta0, &SBP, &xi, &yi, &si, &W) ||
        W < 0)
      continue;
    float *grad_pt = buffer_pt + yi + (ptrdiff_t)M * xi + (ptrdiff_t)M * N * si;
    const int dx_lo = -W > 1 - xi ? -W : 1 - xi, dx_hi = W < N - 2 - xi ? W : N - 2 - xi;
    const int dy_lo = -W > 1 - yi ? -W : 1 - yi, dy_hi = W < M - 2 - yi ? W : M - 2 - yi;
    for (int dxi = dx_lo; dxi <= dx_hi; ++dxi) {
      float *col_pt = grad_pt + (ptrdiff_t)dxi * M;
      for (int dyi = dy_lo; dyi <= dy_hi; ++dyi) col_pt[dyi] = NOT_COMPUTED;
    }
  }
}

/* compute_descriptors straight from the octave G, the gradient computed only where a
 * sample that reaches the grid needs it, each pixel once: first the entries the
 * frames may read (their squares of samples) are marked NOT_COMPUTED, then the
 * frames are accumulated in order and an entry is computed (as
 * compute_polar_gradient computes it) on its first read. The descriptors are those
 * of compute_polar_gradient followed by compute_descriptors, to the bit. buffer_pt
 * is the uncleared gradient buffer; on return it holds the marks and the computed
 * entries, nothing else written. */
void compute_descriptors_on_demand(const double *G, float *buffer_pt, int buffer_size, int M, int N, int num_levels,
                                   const double *P_pt, int K, int mode, float sigma0, int S, int smin, int NBP,
                                   int NBO, float magnif, float *descr_pt)
{
  mark_samples(buffer_pt, M, N, num_levels, 0, 0, P_pt, K, mode, sigma0, S, smin, NBP, magnif);
  describe_frames(G, buffer_pt, buffer_size, M, N, num_levels, 0, 0, P_pt, K, mode, sigma0, S, smin, NBP, NBO,
                  magnif, 0, descr_pt);
}

ks_params ks_default_params()
{
  ks_params p;
  p.mode = 0;
  p.sigma0 = 1.6f;
  p.S = 3;
  p.smin = 0;
  p.NBP = 4;
  p.NBO = 8;
  p.magnif = 3.0f;
  p.lanes = 0;
  return p;
}

void ks_describe_window(const ks_window *w, const ks_params *p, const double *P_pt, int K, float *descr_pt)
{
  if (w->G) mark_samples(w->buffer_pt, w->M, w->N, w->num_levels, w->x0, w->y0, P_pt, K, p->mode, p->sigma0, p->S,
                         p->smin, p->NBP, p->magnif);
  describe_frames(w->G, w->buffer_pt, w->buffer_size, w->M, w->N, w->num_levels, w->x0, w->y0, P_pt, K, p->mode,
                  p->sigma0, p->S, p->smin, p->NBP, p->NBO, p->magnif, p->lanes, descr_pt);
}

/* ---- gateway ----------------------------------------------------------------- */

static const char *const properties[] = {"Magnif", "NumSpatialBins", "NumOrientBins", 0};

/* Whole-name comparison with ASCII letters folded to lower case. */
static int same_name_folded(const char *a, const char *b)
{
  for (;; ++a, ++b) {
    const char ca = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
    const char cb = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
    if (ca != cb) return 0;
    if (!ca) return 1;
  }
}

/* Index of the option named str, 3 when there is none. */
static int find_property(const char *str)
{
  int k = 0;
  while (properties[k] && !same_name_folded(properties[k], str)) ++k;
  return k;
}

/* A bin count truncated toward zero into *out. NaN and values below the int range
 * become INT_MIN, which fails the positivity test. A value above it leaves *out
 * alone and gives 0: the caller refuses it after every listed check. */
static int bin_count(double v, int *out)
{
  if (v >= (double)INT_MAX + 1.0) return 0;
  *out = !(v > (double)INT_MIN - 1.0) ? INT_MIN : (int)v;
  return 1;
}

/* The scalar value of option input arg + 1, or the option's value error (id, msg)
 * when it is not a real scalar or the name is the last input. */
static double option_value(int nin, const mxArray *in[], int arg, const char *id, const char *msg)
{
  if (arg + 1 >= nin || !uIsRealScalar(in[arg + 1])) mexErrMsgIdAndTxt(id, "%s", msg);
  return *mxGetPr(in[arg + 1]);
}

/* The name of character row a into str: its first 79 characters, NUL-terminated.
 * Read from the characters themselves, since a host's mxGetString may copy nothing
 * at all into a buffer too short for the whole name. A character beyond ASCII
 * (mxChar is 16 bits on some hosts, a byte on others) becomes a byte that no
 * option name holds, so that its low byte cannot pose as a letter or as the end. */
static void option_name(const mxArray *a, char str[80])
{
  const long long n = (long long)mxGetN(a);
  const int len = n < 79 ? (int)n : 79;
  const mxChar *c = len > 0 ? mxGetChars(a) : 0;
  for (int k = 0; k < len; ++k) {
    const long v = (long)c[k];
    str[k] = v >= 0 && v <= 127 ? (char)v : (char)0xff;
  }
  str[len] = 0;
}

/* Reads the property-value pairs from position first on. Returns the message for
 * the first bin count beyond the int range, or null: that refusal is not one of the
 * listed checks and waits until they have all passed. */
static const char *read_options(int nin, const mxArray *in[], int first, float *magnif, int *NBP, int *NBO)
{
  const char *too_large = 0;
  char str[80];
  for (int arg = first; arg < nin; arg += 2) {
    if (!uIsString(in[arg], -1))
      mexErrMsgIdAndTxt("keysift:keysig:badOption", "The first argument in a property-value pair should be a string");
    option_name(in[arg], str);
    switch (find_property(str)) {
    case 0:
      *magnif = (float)option_value(nin, in, arg, "keysift:keysig:badMagnif", "'Magnif' should be a real scalar");
      if (*magnif <= 0) mexErrMsgIdAndTxt("keysift:keysig:badMagnif", "'Magnif' must be positive");
      break;
    case 1:
      if (!bin_count(option_value(nin, in, arg, "keysift:keysig:badNumSpatialBins",
                                  "'NumSpatialBins' should be real scalar"), NBP)) {
        if (!too_large) too_large = "'NumSpatialBins' is too large for a 32-bit int";
      } else if (*NBP < 1 || *NBP % 2 != 0) {
        mexErrMsgIdAndTxt("keysift:keysig:badNumSpatialBins", "'NumSpatialBins' must be positive and even");
      }
      break;
    case 2:
      if (!bin_count(option_value(nin, in, arg, "keysift:keysig:badNumOrientBins",
                                  "'NumOrientBins' should be a real scalar"), NBO)) {
        if (!too_large) too_large = "'NumOrientBins' is too large for a 32-bit int";
      } else if (*NBO < 1) {
        mexErrMsgIdAndTxt("keysift:keysig:badNumOrientBins", "'NumOrientlBins' must be positive");
      }
      break;
    default:
      mexErrMsgIdAndTxt("keysift:keysig:unknownOption", "Property unknown.");
    }
  }
  return too_large;
}

/* The value of a real scalar truncated toward zero, refused (id, msg) when it does
 * not fit. */
static int scalar_to_int(const mxArray *a, const char *id, const char *msg)
{
  const double v = *mxGetPr(a);
  if (!double_fits_int(v)) mexErrMsgIdAndTxt(id, "%s", msg);
  return (int)v;
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin < 3) mexErrMsgIdAndTxt("keysift:keysig:nargin", "At least three arguments are required");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keysig:nargout", "Too many output arguments.");
  if (!uIsRealScalar(in[2])) mexErrMsgIdAndTxt("keysift:keysig:badSigma0", "SIGMA0 should be a real scalar");
  const mxArray *G_array = in[0];
  if (!mxIsDouble(G_array) || mxIsComplex(G_array) || mxIsSparse(G_array) || mxGetNumberOfDimensions(G_array) > 3)
    mexErrMsgIdAndTxt("keysift:keysig:badG", "G should be a real matrix or 3-D array");

  const float sigma0 = (float)*mxGetPr(in[2]);
  const auto *G_dims = mxGetDimensions(G_array);
  const long long M_host = (long long)G_dims[0], N_host = (long long)G_dims[1];
  const long long L_host = mxGetNumberOfDimensions(G_array) == 3 ? (long long)G_dims[2] : 1;
  const double *G_pt = mxGetPr(G_array);

  if (!uIsRealMatrix(in[1], -1, -1)) mexErrMsgIdAndTxt("keysift:keysig:badP", "P should be a real matrix");
  const double *P_pt = mxGetPr(in[1]);
  const long long K_host = (long long)mxGetN(in[1]);
  int mode = 0, S = 1, smin = 0, first_option = 3;
  long long levels_host = 1;
  if (mxGetM(in[1]) == 4) {
    if (nin < 5) mexErrMsgIdAndTxt("keysift:keysig:nargin", "Five arguments are required in standard mode");
    if (!uIsRealScalar(in[3])) mexErrMsgIdAndTxt("keysift:keysig:badS", "S should be a real scalar");
    if (!uIsRealScalar(in[4])) mexErrMsgIdAndTxt("keysift:keysig:badSmin", "SMIN should be a real scalar");
    levels_host = L_host;
    first_option = 5;
  } else if (mxGetM(in[1]) == 3) {
    mode = 1;
    levels_host = L_host > 0 ? 1 : 0; /* no level at all: nothing to read */
  } else {
    mexErrMsgIdAndTxt("keysift:keysig:badP", "P should be either a 3xK or a 4xK matrix.");
  }

  float magnif = 3.0f;
  int NBP = 4, NBO = 8;
  const char *bins_too_large = read_options(nin, in, first_option, &magnif, &NBP, &NBO);

  /* Values that pass the listed checks but no int holds, refused after all of them
   * so that the listed order holds: S, SMIN, then the bin counts. */
  if (mode == 0) {
    S = scalar_to_int(in[3], "keysift:keysig:badS", "S should be a number in the range of a 32-bit int");
    smin = scalar_to_int(in[4], "keysift:keysig:badSmin", "SMIN should be a number in the range of a 32-bit int");
  }
  if (bins_too_large) mexErrMsgIdAndTxt("keysift:keysig:tooLarge", "%s", bins_too_large);

  /* Sizes as ints; the gradient buffer, rounded up to a multiple of 128, must fit. */
  int M = 0, N = 0, num_levels = 0, MN = 0, count = 0, K = 0, cells = 0, bino = 0, total = 0;
  if (!size_to_int(M_host, &M) || !size_to_int(N_host, &N) || !size_to_int(levels_host, &num_levels) ||
      !mul_fits_int(M, N, &MN) || !mul_fits_int(MN, num_levels, &count) || count > INT_MAX - 127)
    mexErrMsgIdAndTxt("keysift:keysig:tooLarge",
                      "G is too large: the levels in use may hold at most 2147483520 elements");
  if (!size_to_int(K_host, &K) || !mul_fits_int(NBP, NBP, &cells) || !mul_fits_int(cells, NBO, &bino) ||
      !mul_fits_int(bino, K, &total))
    mexErrMsgIdAndTxt("keysift:keysig:tooLarge",
                      "The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int");
  const int buffer_size = (count + 127) & ~127;

  float *buffer_pt = (float *)mxMalloc(sizeof(float) * 2 * (size_t)buffer_size);
  float *descr_pt = (float *)mxCalloc((size_t)total, sizeof(float));
  compute_descriptors_on_demand(G_pt, buffer_pt, buffer_size, M, N, num_levels, P_pt, K, mode, sigma0, S, smin, NBP,
                                NBO, magnif, descr_pt);

  out[0] = mxCreateDoubleMatrix(bino, K, mxREAL);
  double *D_pt = mxGetPr(out[0]);
  for (int k = 0; k < total; ++k) D_pt[k] = (double)descr_pt[k];
  mxFree(descr_pt);
  mxFree(buffer_pt);
}
