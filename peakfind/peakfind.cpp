/* peakfind.cpp - strict local maxima of a real array of any number of dimensions.
 *
 *   SEL = peakfind(F)
 *   SEL = peakfind(F, THRESHOLD)
 *   SEL = peakfind(F, THRESHOLD, P)
 *
 * SEL is a 1 x K row of the 1-based linear indices, in increasing order, of the
 * elements of F that are at least THRESHOLD (default -Inf) and strictly greater
 * than every neighbour of the 3 x 3 x ... x 3 block spanned by the first P
 * dimensions (default: all of them). Elements on the border of those P
 * dimensions are never considered. A row or column vector with P omitted is
 * searched as a one-dimensional signal.
 *
 * How: the 3^P - 1 neighbours are linear offsets, built once by counting the
 * displacements like an odometer. The scan walks a position through the
 * interior in memory order together with the multi-index midx: runs along the
 * first dimension are contiguous, and at the end of a run the counters carry,
 * the position skipping the two border elements of every neighbourhood
 * dimension it wraps. Within a run, the threshold and the neighbours at +-1 and
 * +-M are tested for a chunk of elements without branches, two or (with AVX2,
 * chosen at run time) four elements per compare; only the few that pass meet
 * the whole table, in table order, stopping at the first neighbour not beaten.
 * Comparisons are IEEE, so a NaN is never a maximum nor beaten by one. The
 * maxima go to one block grown by whole M*N steps.
 *
 * pf_block_extrema (not used by the gateway) serves callers that search a
 * difference-of-Gaussians octave a band or a level at a time: it reads a strided
 * 3-D block in place and finds its maxima and its minima in one pass, with a tie
 * rule decided within each 3 x 3 x 3 neighbourhood (a sample must beat the
 * neighbours earlier in linear order and at least equal the later ones), so that a
 * plateau of equal samples, such as the two samples either side of a symmetric
 * blob's centre, gives its first sample instead of nothing. peakfind.h states the
 * rule and the block's layout.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#define PEAKFIND_X86 1
#include <immintrin.h>
#endif

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"
#include "peakfind.h"

/* Growable list of 1-based indices. */
struct MaximaList {
  int *maxima_start;
  int *maxima_iterator;
  int *maxima_end;
  size_t maxima_size; /* capacity in entries */
  size_t step;        /* M*N entries per growth */
  void *(*grow)(void *block, size_t bytes);
};

static int *int_block(const peak_allocator *a, size_t n) { return (int *)a->alloc(sizeof(int) * (n ? n : 1)); }

/* Appends one index, growing the block by another step when it is full. */
static inline void append_maximum(MaximaList *list, int index1)
{
  if (list->maxima_iterator == list->maxima_end) {
    const size_t used = (size_t)(list->maxima_iterator - list->maxima_start);
    list->maxima_size += list->step;
    list->maxima_start = (int *)list->grow(list->maxima_start, sizeof(int) * list->maxima_size);
    list->maxima_iterator = list->maxima_start + used;
    list->maxima_end = list->maxima_start + list->maxima_size;
  }
  *list->maxima_iterator++ = index1;
}

/* The 3^pdims - 1 non-zero offsets sum_d delta_d * offsets[d], delta in {-1, 0, 1},
 * counted with delta_0 turning fastest from all -1. Returns the count. */
static int build_neighbors(int *neighbors, int *delta, const int *offsets, int pdims)
{
  int n = 0;
  for (int d = 0; d < pdims; ++d) delta[d] = -1;
  for (;;) {
    int off = 0;
    for (int d = 0; d < pdims; ++d) off += delta[d] * offsets[d];
    if (off != 0) neighbors[n++] = off;
    int d = 0;
    while (d < pdims && delta[d] == 1) delta[d++] = -1;
    if (d == pdims) return n;
    delta[d]++;
  }
}

/* v beats every neighbour; stops at the first that it does not beat. */
static inline int beats_neighbors(const double *pt, const int *neighbors, int nneighbors)
{
  const double v = *pt;
  for (int k = 0; k < nneighbors; ++k)
    if (!(v > pt[neighbors[k]])) return 0;
  return 1;
}

/* One interior run along the first dimension. The neighbours at +-1 (and at
 * +-M when the second dimension is in the neighbourhood) are in the table, so
 * testing them first, without branches, for a chunk of elements at a time
 * leaves few candidates for the full comparison; the answer is the same. */
enum { CHUNK = 64 };

/* Index of the lowest set bit of a non-zero word. */
static inline int lowest_bit(uint64_t w)
{
#if defined(__GNUC__)
  return __builtin_ctzll(w);
#else
  int i = 0;
  while (!(w & 1)) {
    w >>= 1;
    ++i;
  }
  return i;
#endif
}

/* Bit i set when q[i] >= threshold and q[i] beats q[i - 1], q[i + 1] and, for
 * M > 0, q[i - M] and q[i + M]; i < n <= 64. Ordered compares: NaN fails. The
 * pre-test comes in two widths: the build's own (SSE2 on x86-64, two elements
 * per compare; scalar elsewhere) and four elements per compare, compiled for
 * AVX2 with BMI1 and BMI2 (whose bit scans serve the candidate loop) and chosen
 * at run time (scan_width). Each element's bit is the same at either width.
 * Eight lanes (AVX-512) measured no faster: the scan is bound by memory and by
 * the candidates' full comparisons, not by the compares. */
static inline uint64_t candidates_tail(const double *q, int i, int n, double threshold, int M, uint64_t mask)
{
  for (; i < n; ++i) {
    const double v = q[i];
    int c = (v >= threshold) & (v > q[i - 1]) & (v > q[i + 1]);
    if (M > 0) c &= (v > q[i - M]) & (v > q[i + M]);
    mask |= (uint64_t)c << i;
  }
  return mask;
}

static inline uint64_t candidates_128(const double *q, int n, double threshold, int M)
{
  uint64_t mask = 0;
  int i = 0;
#if defined(__SSE2__)
  const __m128d t = _mm_set1_pd(threshold);
  for (; i + 2 <= n; i += 2) {
    const __m128d v = _mm_loadu_pd(q + i);
    __m128d c = _mm_and_pd(_mm_cmpge_pd(v, t), _mm_cmpgt_pd(v, _mm_loadu_pd(q + i - 1)));
    c = _mm_and_pd(c, _mm_cmpgt_pd(v, _mm_loadu_pd(q + i + 1)));
    if (M > 0) {
      c = _mm_and_pd(c, _mm_cmpgt_pd(v, _mm_loadu_pd(q + i - M)));
      c = _mm_and_pd(c, _mm_cmpgt_pd(v, _mm_loadu_pd(q + i + M)));
    }
    mask |= (uint64_t)_mm_movemask_pd(c) << i;
  }
#endif
  return candidates_tail(q, i, n, threshold, M, mask);
}

#ifdef PEAKFIND_X86
__attribute__((target("avx2,bmi,bmi2"))) static inline uint64_t candidates_256(const double *q, int n,
                                                                               double threshold, int M)
{
  uint64_t mask = 0;
  int i = 0;
  const __m256d t = _mm256_set1_pd(threshold);
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(q + i);
    __m256d c = _mm256_and_pd(_mm256_cmp_pd(v, t, _CMP_GE_OQ),
                              _mm256_cmp_pd(v, _mm256_loadu_pd(q + i - 1), _CMP_GT_OQ));
    c = _mm256_and_pd(c, _mm256_cmp_pd(v, _mm256_loadu_pd(q + i + 1), _CMP_GT_OQ));
    if (M > 0) {
      c = _mm256_and_pd(c, _mm256_cmp_pd(v, _mm256_loadu_pd(q + i - M), _CMP_GT_OQ));
      c = _mm256_and_pd(c, _mm256_cmp_pd(v, _mm256_loadu_pd(q + i + M), _CMP_GT_OQ));
    }
    mask |= (uint64_t)_mm256_movemask_pd(c) << i;
  }
  return candidates_tail(q, i, n, threshold, M, mask);
}
#endif

/* One run at a width: the pre-test per chunk, then the whole table for the few
 * candidates. Instantiated inside a function compiled for the width, so the
 * pre-test is inlined into the loop. */
template <int BITS>
static inline __attribute__((always_inline)) void scan_run_lanes(MaximaList *list, const double *pt, int run,
                                                                 const double *F_pt, double threshold, int M,
                                                                 const int *neighbors, int nneighbors)
{
  for (int i0 = 0; i0 < run; i0 += CHUNK) {
    const int n = run - i0 < CHUNK ? run - i0 : CHUNK;
    const double *q = pt + i0;
    uint64_t mask;
#ifdef PEAKFIND_X86
    if constexpr (BITS == 256)
      mask = candidates_256(q, n, threshold, M);
    else
#endif
      mask = candidates_128(q, n, threshold, M);
    for (; mask; mask &= mask - 1) {
      const int i = lowest_bit(mask);
      if (beats_neighbors(q + i, neighbors, nneighbors)) append_maximum(list, (int)(q + i - F_pt) + 1);
    }
  }
}

static void scan_run_128(MaximaList *list, const double *pt, int run, const double *F_pt, double threshold, int M,
                         const int *neighbors, int nneighbors)
{
  scan_run_lanes<128>(list, pt, run, F_pt, threshold, M, neighbors, nneighbors);
}

#ifdef PEAKFIND_X86
__attribute__((target("avx2,bmi,bmi2"))) static void scan_run_256(MaximaList *list, const double *pt, int run,
                                                                  const double *F_pt, double threshold, int M,
                                                                  const int *neighbors, int nneighbors)
{
  scan_run_lanes<256>(list, pt, run, F_pt, threshold, M, neighbors, nneighbors);
}
#endif

/* The width the pre-test runs with when asked for bits: 0 asks for the widest
 * this processor runs, any other value for at most that many bits; a width the
 * processor lacks gives way to the next narrower one, down to 128. */
int scan_width(int bits)
{
#ifdef PEAKFIND_X86
  if ((bits == 0 || bits >= 256) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2"))
    return 256;
#else
  (void)bits;
#endif
  return 128;
}

static void scan_run(MaximaList *list, const double *pt, int run, const double *F_pt, double threshold, int M,
                     const int *neighbors, int nneighbors, int width)
{
#ifdef PEAKFIND_X86
  if (width == 256) {
    scan_run_256(list, pt, run, F_pt, threshold, M, neighbors, nneighbors);
    return;
  }
#else
  (void)width;
#endif
  scan_run_128(list, pt, run, F_pt, threshold, M, neighbors, nneighbors);
}

/* Carries the counters of dimensions 1.. after a run along dimension 0 ended
 * with the position on the element after the run. Returns 0 when the scan is
 * over. The position is an index, not a pointer: the last carry may step past
 * the end of the array. */
static int carry(ptrdiff_t *pos, int *midx, const int *dims, const int *offsets, int ndims, int pdims)
{
  if (pdims > 0) *pos += 2; /* past this line's last border element and the next one's first */
  for (int d = 1; d < ndims; ++d) {
    midx[d]++;
    if (d < pdims) {
      if (midx[d] < dims[d] - 1) return 1;
      midx[d] = 1;
      *pos += 2 * (ptrdiff_t)offsets[d];
    } else {
      if (midx[d] < dims[d]) return 1;
      midx[d] = 0;
    }
  }
  return 0;
}

/* find_local_maxima with the pre-test at a chosen width and the given allocator. */
int *find_local_maxima_with(const double *F_pt, const int *dims_in, int ndims, double threshold, int pdims,
                            int *nmaxima, int bits, const peak_allocator *a)
{
  *nmaxima = 0;
  int *dims = int_block(a, (size_t)ndims);
  for (int d = 0; d < ndims; ++d) dims[d] = dims_in[d];

  /* A vector with P omitted is one signal along its longer side. */
  if (pdims < 0 && ndims == 2 && (dims[0] == 1 || dims[1] == 1)) {
    dims[0] = dims[0] > dims[1] ? dims[0] : dims[1];
    dims[1] = 1;
    pdims = 1;
  } else if (pdims < 0) {
    pdims = ndims;
  }
  if (pdims > ndims) {
    a->release(dims);
    *nmaxima = -1;
    return NULL;
  }

  /* Nothing to scan: no element, or no interior along a neighbourhood dimension. */
  int empty = 0;
  for (int d = 0; d < ndims; ++d) empty |= dims[d] == 0;
  for (int d = 0; d < pdims; ++d) empty |= dims[d] < 3;
  if (empty) {
    a->release(dims);
    return NULL;
  }

  int *offsets = int_block(a, (size_t)ndims);
  int *midx = int_block(a, (size_t)ndims);
  for (int d = 0; d < ndims; ++d) offsets[d] = d == 0 ? 1 : offsets[d - 1] * dims[d - 1];
  int nneighbors = 1;
  for (int d = 0; d < pdims; ++d) nneighbors *= 3;
  nneighbors -= 1;
  int *neighbors = int_block(a, (size_t)nneighbors);
  build_neighbors(neighbors, midx, offsets, pdims); /* midx serves as the odometer */

  const int M = ndims > 0 ? dims[0] : 1;
  const int N = ndims > 1 ? dims[1] : 1;
  MaximaList list;
  list.step = (size_t)M * (size_t)N;
  list.maxima_size = list.step;
  list.grow = a->grow;
  list.maxima_start = int_block(a, list.maxima_size);
  list.maxima_iterator = list.maxima_start;
  list.maxima_end = list.maxima_start + list.maxima_size;

  /* Start on subscript 1 of every neighbourhood dimension, 0 of the others. */
  ptrdiff_t pos = 0;
  for (int d = 0; d < ndims; ++d) {
    midx[d] = d < pdims ? 1 : 0;
    pos += d < pdims ? offsets[d] : 0;
  }
  const int first = pdims > 0 ? 1 : 0;
  const int run = ndims > 0 ? dims[0] - 2 * first : 1;
  const int width = scan_width(bits);
  for (;;) {
    const double *pt = F_pt + pos;
    if (pdims > 0)
      scan_run(&list, pt, run, F_pt, threshold, pdims > 1 ? offsets[1] : 0, neighbors, nneighbors, width);
    else
      for (int i = 0; i < run; ++i)
        if (pt[i] >= threshold) append_maximum(&list, (int)(pos + i) + 1);
    pos += run;
    if (!carry(&pos, midx, dims, offsets, ndims, pdims)) break;
  }

  *nmaxima = (int)(list.maxima_iterator - list.maxima_start);
  a->release(neighbors);
  a->release(midx);
  a->release(offsets);
  a->release(dims);
  return list.maxima_start;
}

/* ---- extrema of a strided block, plateaus included (pf_block_extrema) -------- */

/* Appends v, growing the caller's block by half again (at least 256 entries) when
 * it is full; the list is updated only once the new block is there. */
static inline void pf_append(struct pf_list *list, long long v, const peak_allocator *a)
{
  if (list->count == list->capacity) {
    const size_t more = list->capacity < 512 ? 256 : list->capacity / 2;
    const size_t bytes = sizeof(long long) * (list->capacity + more);
    long long *grown = (long long *)(list->start ? a->grow(list->start, bytes) : a->alloc(bytes));
    list->start = grown;
    list->capacity += more;
  }
  list->start[list->count++] = v;
}

/* The 26 neighbour offsets in increasing (dl, dx, dy) order: the first 13 are the
 * earlier neighbours, the last 13 the later ones. */
static void block_neighbors(ptrdiff_t *off, ptrdiff_t xo, ptrdiff_t so)
{
  int n = 0;
  for (int dl = -1; dl <= 1; ++dl)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        if (dl || dx || dy) off[n++] = dy + dx * xo + dl * so;
}

enum { EARLIER = 13, NEIGHBORS = 26, RUN_CHUNK = 64 };

/* v is a maximum: above the earlier neighbours, not below the later ones. */
static inline int is_block_maximum(const double *pt, const ptrdiff_t *off)
{
  const double v = *pt;
  for (int k = 0; k < EARLIER; ++k)
    if (!(v > pt[off[k]])) return 0;
  for (int k = EARLIER; k < NEIGHBORS; ++k)
    if (!(v >= pt[off[k]])) return 0;
  return 1;
}

static inline int is_block_minimum(const double *pt, const ptrdiff_t *off)
{
  const double v = *pt;
  for (int k = 0; k < EARLIER; ++k)
    if (!(v < pt[off[k]])) return 0;
  for (int k = EARLIER; k < NEIGHBORS; ++k)
    if (!(v <= pt[off[k]])) return 0;
  return 1;
}

/* The pre-test of a chunk of n <= 64 samples r[0 .. n-1] of a run: bit i of *hi when
 * r[i] may be a maximum (at least the threshold, above the earlier neighbours r[i-1]
 * and r[i-xo], not below the later r[i+1] and r[i+xo]), of *lo when it may be a
 * minimum (the mirror). Ordered compares: NaN fails. The plain loop, two lanes
 * (SSE2, x86-64's own) and four (AVX2, chosen at run time) give the same bits. */
static inline void extrema_tail(const double *r, int i, int n, ptrdiff_t xo, double t, double nt, uint64_t *hi,
                                uint64_t *lo)
{
  for (; i < n; ++i) {
    const double v = r[i], up = r[i - 1], down = r[i + 1], left = r[i - xo], right = r[i + xo];
    const int a = (v >= t) & (v > up) & (v >= down) & (v > left) & (v >= right);
    const int b = (v <= nt) & (v < up) & (v <= down) & (v < left) & (v <= right);
    *hi |= (uint64_t)a << i;
    *lo |= (uint64_t)b << i;
  }
}

static inline void extrema_128(const double *r, int n, ptrdiff_t xo, double t, double nt, uint64_t *hi,
                               uint64_t *lo)
{
  int i = 0;
#if defined(__SSE2__)
  const __m128d T = _mm_set1_pd(t), NT = _mm_set1_pd(nt);
  for (; i + 2 <= n; i += 2) {
    const __m128d v = _mm_loadu_pd(r + i), up = _mm_loadu_pd(r + i - 1), down = _mm_loadu_pd(r + i + 1);
    const __m128d left = _mm_loadu_pd(r + i - xo), right = _mm_loadu_pd(r + i + xo);
    __m128d a = _mm_and_pd(_mm_cmpge_pd(v, T), _mm_cmpgt_pd(v, up));
    a = _mm_and_pd(_mm_and_pd(a, _mm_cmpge_pd(v, down)), _mm_and_pd(_mm_cmpgt_pd(v, left), _mm_cmpge_pd(v, right)));
    __m128d b = _mm_and_pd(_mm_cmple_pd(v, NT), _mm_cmplt_pd(v, up));
    b = _mm_and_pd(_mm_and_pd(b, _mm_cmple_pd(v, down)), _mm_and_pd(_mm_cmplt_pd(v, left), _mm_cmple_pd(v, right)));
    *hi |= (uint64_t)_mm_movemask_pd(a) << i;
    *lo |= (uint64_t)_mm_movemask_pd(b) << i;
  }
#endif
  extrema_tail(r, i, n, xo, t, nt, hi, lo);
}

#ifdef PEAKFIND_X86
__attribute__((target("avx2,bmi,bmi2"))) static inline void extrema_256(const double *r, int n, ptrdiff_t xo,
                                                                        double t, double nt, uint64_t *hi,
                                                                        uint64_t *lo)
{
  int i = 0;
  const __m256d T = _mm256_set1_pd(t), NT = _mm256_set1_pd(nt);
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(r + i), up = _mm256_loadu_pd(r + i - 1), down = _mm256_loadu_pd(r + i + 1);
    const __m256d left = _mm256_loadu_pd(r + i - xo), right = _mm256_loadu_pd(r + i + xo);
    __m256d a = _mm256_and_pd(_mm256_cmp_pd(v, T, _CMP_GE_OQ), _mm256_cmp_pd(v, up, _CMP_GT_OQ));
    a = _mm256_and_pd(_mm256_and_pd(a, _mm256_cmp_pd(v, down, _CMP_GE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(v, left, _CMP_GT_OQ), _mm256_cmp_pd(v, right, _CMP_GE_OQ)));
    __m256d b = _mm256_and_pd(_mm256_cmp_pd(v, NT, _CMP_LE_OQ), _mm256_cmp_pd(v, up, _CMP_LT_OQ));
    b = _mm256_and_pd(_mm256_and_pd(b, _mm256_cmp_pd(v, down, _CMP_LE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(v, left, _CMP_LT_OQ), _mm256_cmp_pd(v, right, _CMP_LE_OQ)));
    *hi |= (uint64_t)_mm256_movemask_pd(a) << i;
    *lo |= (uint64_t)_mm256_movemask_pd(b) << i;
  }
  extrema_tail(r, i, n, xo, t, nt, hi, lo);
}
#endif

/* The interior of the block at a pre-test width, the candidates of each chunk
 * meeting all 26 neighbours in order. */
template <int BITS>
static inline __attribute__((always_inline)) void block_extrema_lanes(const struct pf_block *b, double t,
                                                                      const peak_allocator *a, struct pf_list *maxima,
                                                                      struct pf_list *minima, const ptrdiff_t *off)
{
  const int M = b->M, N = b->N, L = b->L;
  const ptrdiff_t xo = b->xo, so = b->so;
  const double nt = -t; /* minima: -v >= threshold */
  for (int l = 1; l <= L - 2; ++l)
    for (int x = 1; x <= N - 2; ++x) {
      const ptrdiff_t col = (ptrdiff_t)x * xo + (ptrdiff_t)l * so;
      for (int y0 = 1; y0 <= M - 2; y0 += RUN_CHUNK) {
        const int n = M - 1 - y0 < RUN_CHUNK ? M - 1 - y0 : RUN_CHUNK;
        const double *r = b->origin + col + y0;
        uint64_t hi = 0, lo = 0;
#ifdef PEAKFIND_X86
        if constexpr (BITS == 256)
          extrema_256(r, n, xo, t, nt, &hi, &lo);
        else
#endif
          extrema_128(r, n, xo, t, nt, &hi, &lo);
        if (!minima) lo = 0;
        /* in increasing order of the row, maxima and minima into their own lists */
        for (uint64_t m = hi; m; m &= m - 1) {
          const int i = lowest_bit(m);
          if (is_block_maximum(r + i, off)) pf_append(maxima, b->base + col + y0 + i, a);
        }
        for (uint64_t m = lo; m; m &= m - 1) {
          const int i = lowest_bit(m);
          if (is_block_minimum(r + i, off)) pf_append(minima, b->base + col + y0 + i, a);
        }
      }
    }
}

static void block_extrema_128(const struct pf_block *b, double t, const peak_allocator *a, struct pf_list *maxima,
                              struct pf_list *minima, const ptrdiff_t *off)
{
  block_extrema_lanes<128>(b, t, a, maxima, minima, off);
}

#ifdef PEAKFIND_X86
__attribute__((target("avx2,bmi,bmi2"))) static void block_extrema_256(const struct pf_block *b, double t,
                                                                       const peak_allocator *a,
                                                                       struct pf_list *maxima,
                                                                       struct pf_list *minima, const ptrdiff_t *off)
{
  block_extrema_lanes<256>(b, t, a, maxima, minima, off);
}
#endif

void pf_block_extrema_bits(const struct pf_block *b, double threshold, const peak_allocator *a,
                           struct pf_list *maxima, struct pf_list *minima, int bits)
{
  if (b->M < 3 || b->N < 3 || b->L < 3) return;
  ptrdiff_t off[NEIGHBORS];
  block_neighbors(off, b->xo, b->so);
#ifdef PEAKFIND_X86
  if (scan_width(bits) == 256) {
    block_extrema_256(b, threshold, a, maxima, minima, off);
    return;
  }
#endif
  block_extrema_128(b, threshold, a, maxima, minima, off);
}

void pf_block_extrema(const struct pf_block *b, double threshold, const peak_allocator *a, struct pf_list *maxima,
                      struct pf_list *minima)
{
  pf_block_extrema_bits(b, threshold, a, maxima, minima, 0);
}

static const peak_allocator host_allocator = {mxMalloc, mxRealloc, mxFree};

/* find_local_maxima with the pre-test at a chosen width (the tests run each). */
int *find_local_maxima_bits(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                            int *nmaxima, int bits)
{
  return find_local_maxima_with(F_pt, dims, ndims, threshold, pdims, nmaxima, bits, &host_allocator);
}

int *find_local_maxima(const double *F_pt, const int *dims, int ndims, double threshold, int pdims, int *nmaxima)
{
  return find_local_maxima_bits(F_pt, dims, ndims, threshold, pdims, nmaxima, 0);
}

static int is_real_array(const mxArray *a) { return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a); }

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  double threshold = -mxGetInf();
  int pdims = -1;

  if (nin < 1) mexErrMsgIdAndTxt("keysift:peakfind:nargin", "At least one input argument is required.");
  if (nin > 3) mexErrMsgIdAndTxt("keysift:peakfind:nargin", "At most three arguments are allowed.");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:peakfind:nargout", "Too many output arguments");
  if (!is_real_array(in[0])) mexErrMsgIdAndTxt("keysift:peakfind:badF", "Input must be real matrix.");
  if (nin >= 2) {
    if (!uIsRealScalar(in[1])) mexErrMsgIdAndTxt("keysift:peakfind:badThreshold", "THRESHOLD must be a real scalar.");
    threshold = *mxGetPr(in[1]);
  }
  if (nin >= 3) {
    if (!uIsRealScalar(in[2])) mexErrMsgIdAndTxt("keysift:peakfind:badP", "P must be a non-negative integer");
    /* Truncated toward zero. NaN is no non-negative integer, and a value whose
     * truncation is beyond INT_MAX exceeds any dimension count: both are refused
     * before the conversion. */
    const double p = *mxGetPr(in[2]);
    if (!(p > -1.0)) mexErrMsgIdAndTxt("keysift:peakfind:badP", "P must be a non-negative integer");
    if (!(p < (double)INT_MAX + 1.0))
      mexErrMsgIdAndTxt("keysift:peakfind:badP", "P must not be greater than the number of dimensions");
    pdims = (int)p;
  }

  int ndims = 0;
  if (!size_to_int(mxGetNumberOfDimensions(in[0]), &ndims))
    mexErrMsgIdAndTxt("keysift:peakfind:tooLarge", "F is too large: its number of elements must fit in a 32-bit int.");
  const auto *host_dims = mxGetDimensions(in[0]);
  int *dims = int_block(&host_allocator, (size_t)ndims);
  int fits = 1, has_zero = 0;
  for (int d = 0; d < ndims; ++d) {
    fits &= size_to_int(host_dims[d], &dims[d]);
    has_zero |= fits && dims[d] == 0;
  }
  int count = 1;
  for (int d = 0; d < ndims && fits && !has_zero; ++d) fits = mul_fits_int(count, dims[d], &count);
  if (!fits) {
    mxFree(dims);
    if (pdims > ndims)
      mexErrMsgIdAndTxt("keysift:peakfind:badP", "P must not be greater than the number of dimensions");
    mexErrMsgIdAndTxt("keysift:peakfind:tooLarge", "F is too large: its number of elements must fit in a 32-bit int.");
  }

  int K = 0;
  int *maxima_start = find_local_maxima(mxGetPr(in[0]), dims, ndims, threshold, pdims, &K);
  mxFree(dims);
  if (K < 0) mexErrMsgIdAndTxt("keysift:peakfind:badP", "P must not be greater than the number of dimensions");

  out[0] = mxCreateDoubleMatrix(1, K, mxREAL);
  double *sel_pt = mxGetPr(out[0]);
  for (int k = 0; k < K; ++k) sel_pt[k] = (double)maxima_start[k];
  if (maxima_start) mxFree(maxima_start);
}
