/* km_match.cpp - the host-free engine of keymatch_core: exact matching on threads
 * with integer kernels, and an approximate forest of randomized k-d trees.
 * keymatch.h is its manual; keymatch.cpp its gateway. Sections of this file:
 *
 *   threads       km_parallel: parts taken in turn by up to `threads` threads of
 *                 the pool (common/ks_pool.h)
 *   integers      km_nearest_integer: squared distances |a|^2 + |b|^2 - 2 a.b in
 *                 32-bit integers, exact in any order. The set searched (B) is
 *                 repacked once so that one vector holds 4 bytes (AVX-512 VNNI,
 *                 vpdpbusd: unsigned by signed bytes) or 2 16-bit elements (AVX2,
 *                 vpmaddwd) of each of 16 or 8 columns, the queries (A) as 32-bit
 *                 words to broadcast. A tile of 4 queries by 64 (VNNI) or 16 (AVX2)
 *                 columns accumulates in registers; each query keeps, per vector
 *                 lane, the nearest and second-nearest it has seen (columns of a
 *                 lane in increasing order, strict comparison: the first among
 *                 equals), merged across lanes at the end. Queries run in chunks
 *                 (one task each) over blocks of B that stay in the cache. The
 *                 plain path sums (a - b)^2 pair by pair. The unsigned-by-signed
 *                 product takes B shifted by 128 for uint8 (A for int8); the shift
 *                 is a constant per column or per query, added back exactly.
 *   floats        double and single: keypair's core (keypair.h) on chunks of L1,
 *                 the order of every sum the one keypair fixes.
 *   forest        km_forest_build / km_forest_nearest: each tree shuffles the
 *                 columns, then splits a node at the mean of one of the 5
 *                 dimensions of largest variance (over the node's first 100
 *                 columns, a sample of them), picked by the seeded generator
 *                 (common/ks_rng.h); leaves of at most 4 columns, whatever the
 *                 duplicates (equal values are split by position). A query
 *                 descends every tree, keeps the branches
 *                 not taken in one queue ordered by (bound, order of insertion),
 *                 and compares the columns of the leaves it reaches until `checks`
 *                 were compared, each column once, with its exact distance.
 *   matching      km_match: the nearest of each query, the ratio test, and for
 *                 'Unique' the nearest of each matched column of L2 among L1.
 */
#include "keymatch.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

#include "ks_rng.h"

#include "ks_limits.h"
#include "ks_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#define KM_X86 1
#include <immintrin.h>
#endif

/* ---- threads ------------------------------------------------------------------ */

/* body(i) for i = 0 .. n-1 on up to `threads` threads of the pool (this one
 * included), each taking the next part when it finishes one. An exception in a
 * body stops the rest and is rethrown once every thread is done. */
template <class F> static void km_parallel(int n, int threads, const F &body) { ks_parallel_for(n, threads, body); }

int km_default_threads()
{
  const int n = ks_default_threads();
  return n > KM_MAX_THREADS ? KM_MAX_THREADS : n;
}

int km_isa(int isa)
{
#ifdef KM_X86
  const bool any = isa == KM_ISA_BEST;
  if ((any || isa >= KM_ISA_VNNI) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
    return KM_ISA_VNNI;
  if ((any || isa >= KM_ISA_AVX2) && __builtin_cpu_supports("avx2")) return KM_ISA_AVX2;
#else
  (void)isa;
#endif
  return KM_ISA_PLAIN;
}

bool km_ratio_pass(double best, double second, float thresh)
{
  if (best == 0) return true;
  const float limit = thresh * (float)best;
  return limit <= (float)second;
}

/* ---- integers ----------------------------------------------------------------- */

/* keypair's starting value of the best and second-best distance: 2^31 - 1 where
 * every distance fits a 32-bit int (ND <= KM_INT32_ND); for longer descriptors,
 * whose exact sums keypair takes in 64 bits, beyond every distance (km_none). */
static const int32_t KM_NONE = 2147483647;
/* The key of a padding column: beyond every real key (|key| < 2^30 for ND <= KM_PACK_ND). */
static const int32_t KM_PAD_KEY = 0x40000000;
/* Longest descriptors the packed kernels take: every key stays below 2^30
 * (8192 * (65025 + 65280) < 2^30 ... the bound on |nb - 2 a.b| and its shifts). */
enum { KM_PACK_ND = 8192 };
/* Longest integer descriptor whose distance fits a 32-bit int (33025 * 255^2). */
enum { KM_INT32_ND = 33025 };
static int64_t km_none(int ND)
{
  return ND <= KM_INT32_ND ? (int64_t)KM_NONE : INT64_MAX;
}
/* Columns of B per padded unit (a VNNI tile: 4 vectors of 16; an AVX2 tile is 16). */
enum { KM_UNIT = 64 };
/* Queries per tile, and columns of B per cache block. */
enum { KM_TILE_Q = 4, KM_BLOCK_COLS = 1024 };

/* Element k of column j of an integer set, as an int. */
static inline int int_at(int cls, const void *X, int ND, int j, int k)
{
  const size_t at = (size_t)j * (size_t)ND + (size_t)k;
  return cls == KM_UINT8 ? (int)((const uint8_t *)X)[at] : (int)((const int8_t *)X)[at];
}

/* The plain path: (a - b)^2 summed pair by pair, nearest and second kept in
 * increasing column order. A is the accumulator type, int32_t or (beyond
 * KM_INT32_ND) int64_t, whose largest value starts the search as keypair starts it. */
template <class T, class A>
static void nearest_plain(const T *A_pt, int q0, int q1, const T *B_pt, int N, int ND, int64_t *best,
                          int64_t *second, int *idx)
{
  for (int q = q0; q < q1; ++q) {
    const T *a = A_pt + (size_t)q * (size_t)ND;
    A b1 = std::numeric_limits<A>::max(), b2 = b1;
    int k = -1;
    for (int j = 0; j < N; ++j) {
      const T *b = B_pt + (size_t)j * (size_t)ND;
      A acc = 0;
      for (int e = 0; e < ND; ++e) {
        const A d = (A)a[e] - (A)b[e];
        acc += d * d;
      }
      if (acc < b1) {
        b2 = b1;
        b1 = acc;
        k = j;
      } else if (acc < b2) {
        b2 = acc;
      }
    }
    best[q] = (int64_t)b1;
    second[q] = (int64_t)b2;
    idx[q] = k;
  }
}

/* One set repacked for a packed kernel. VNNI: column j's bytes 4w..4w+3 at
 * B[((t * W + w) * 4 + c) * 64 + l * 4], t = j / 64, c = (j % 64) / 16, l = j % 16,
 * W = ND / 4 rounded up; AVX2: 16-bit elements 2w, 2w+1 at
 * B16[((t * W + w) * 2 + c) * 16 + l * 2], t = j / 16, c = (j % 16) / 8, l = j % 8,
 * W = ND / 2 rounded up. Queries: W 32-bit words each. Padding is zero. */
struct Packed {
  int W = 0;
  std::vector<int8_t> B;
  std::vector<int16_t> B16;
  std::vector<int32_t> cb; /* per column of B (padded ones KM_PAD_KEY) */
  std::vector<uint32_t> A; /* per query, W words */
  std::vector<int32_t> ca; /* per query */
};

/* |x|^2 and the sum of a column. */
static void column_sums(int cls, const void *X, int ND, int j, int32_t *sq, int32_t *sum)
{
  int32_t s = 0, t = 0;
  for (int k = 0; k < ND; ++k) {
    const int v = int_at(cls, X, ND, j, k);
    s += v * v;
    t += v;
  }
  *sq = s;
  *sum = t;
}

static void pack_vnni(int cls, const void *A, int Q, int Qpad, const void *B, int N, int Npad, int ND, int threads,
                      Packed *p)
{
  const int W = (ND + 3) / 4;
  p->W = W;
  p->B.assign((size_t)Npad * W * 4, 0);
  p->cb.assign((size_t)Npad, KM_PAD_KEY);
  p->A.assign((size_t)Qpad * W, 0);
  p->ca.assign((size_t)Qpad, 0);
  /* uint8: B's bytes shifted to signed, b - 128; int8: A's to unsigned, a + 128. */
  const bool shift_b = cls == KM_UINT8;
  km_parallel((N + KM_UNIT - 1) / KM_UNIT, threads, [&](int t) {
    for (int j = t * KM_UNIT; j < std::min(N, (t + 1) * KM_UNIT); ++j) {
      const int c = (j % 64) / 16, l = j % 16;
      for (int k = 0; k < ND; ++k) {
        const int v = int_at(cls, B, ND, j, k);
        p->B[(((size_t)t * W + k / 4) * 4 + c) * 64 + l * 4 + k % 4] = (int8_t)(shift_b ? v - 128 : v);
      }
      int32_t sq, sum;
      column_sums(cls, B, ND, j, &sq, &sum);
      p->cb[j] = shift_b ? sq : sq + 256 * sum;
    }
  });
  km_parallel((Q + 255) / 256, threads, [&](int t) {
    for (int q = t * 256; q < std::min(Q, (t + 1) * 256); ++q) {
      uint8_t *words = (uint8_t *)(p->A.data() + (size_t)q * W);
      for (int k = 0; k < ND; ++k) {
        const int v = int_at(cls, A, ND, q, k);
        words[k] = (uint8_t)(shift_b ? v : v + 128);
      }
      int32_t sq, sum;
      column_sums(cls, A, ND, q, &sq, &sum);
      p->ca[q] = shift_b ? sq - 256 * sum : sq;
    }
  });
}

static void pack_avx2(int cls, const void *A, int Q, int Qpad, const void *B, int N, int Npad, int ND, int threads,
                      Packed *p)
{
  const int W = (ND + 1) / 2;
  p->W = W;
  p->B16.assign((size_t)Npad * W * 2, 0);
  p->cb.assign((size_t)Npad, KM_PAD_KEY);
  p->A.assign((size_t)Qpad * W, 0);
  p->ca.assign((size_t)Qpad, 0);
  km_parallel((N + KM_UNIT - 1) / KM_UNIT, threads, [&](int u) {
    for (int j = u * KM_UNIT; j < std::min(N, (u + 1) * KM_UNIT); ++j) {
      const int t = j / 16, c = (j % 16) / 8, l = j % 8;
      for (int k = 0; k < ND; ++k)
        p->B16[(((size_t)t * W + k / 2) * 2 + c) * 16 + l * 2 + k % 2] = (int16_t)int_at(cls, B, ND, j, k);
      int32_t sq, sum;
      column_sums(cls, B, ND, j, &sq, &sum);
      p->cb[j] = sq;
    }
  });
  km_parallel((Q + 255) / 256, threads, [&](int t) {
    for (int q = t * 256; q < std::min(Q, (t + 1) * 256); ++q) {
      int16_t *halves = (int16_t *)(p->A.data() + (size_t)q * W);
      for (int k = 0; k < ND; ++k) halves[k] = (int16_t)int_at(cls, A, ND, q, k);
      int32_t sq, sum;
      column_sums(cls, A, ND, q, &sq, &sum);
      p->ca[q] = sq;
    }
  });
}

/* The per-lane state of one query: LANES keys of the nearest, LANES of the second,
 * LANES column indices. */
template <int LANES> struct LaneState {
  int32_t best[LANES], second[LANES], idx[LANES];
};

#ifdef KM_X86
/* GCC 12's own AVX-512 min and max read an undefined source it never uses. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KM_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define KM_AVX2_TARGET __attribute__((target("avx2")))

/* 4 queries (words A, stride W) against the 64 columns of tile B (starting at
 * column j0, keys cb): the keys cb - 2 a.b folded into the queries' lane states. */
KM_VNNI_TARGET static void tile_vnni(const uint32_t *A, int W, const int8_t *B, const int32_t *cb, int j0,
                                     LaneState<16> *st)
{
  __m512i acc[KM_TILE_Q][4];
  for (int r = 0; r < KM_TILE_Q; ++r)
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_si512();
  for (int w = 0; w < W; ++w) {
    const int8_t *b = B + (size_t)w * 256;
    const __m512i b0 = _mm512_loadu_si512((const void *)b), b1 = _mm512_loadu_si512((const void *)(b + 64)),
                  b2 = _mm512_loadu_si512((const void *)(b + 128)), b3 = _mm512_loadu_si512((const void *)(b + 192));
    for (int r = 0; r < KM_TILE_Q; ++r) {
      const __m512i a = _mm512_set1_epi32((int)A[(size_t)r * W + w]);
      acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], a, b0);
      acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], a, b1);
      acc[r][2] = _mm512_dpbusd_epi32(acc[r][2], a, b2);
      acc[r][3] = _mm512_dpbusd_epi32(acc[r][3], a, b3);
    }
  }
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int r = 0; r < KM_TILE_Q; ++r) {
    __m512i best = _mm512_loadu_si512((const void *)st[r].best);
    __m512i second = _mm512_loadu_si512((const void *)st[r].second);
    __m512i idx = _mm512_loadu_si512((const void *)st[r].idx);
    for (int c = 0; c < 4; ++c) {
      const __m512i key = _mm512_sub_epi32(_mm512_loadu_si512((const void *)(cb + 16 * c)),
                                           _mm512_add_epi32(acc[r][c], acc[r][c]));
      const __mmask16 nearer = _mm512_cmplt_epi32_mask(key, best);
      second = _mm512_min_epi32(second, _mm512_max_epi32(key, best));
      best = _mm512_min_epi32(best, key);
      idx = _mm512_mask_mov_epi32(idx, nearer, _mm512_add_epi32(iota, _mm512_set1_epi32(j0 + 16 * c)));
    }
    _mm512_storeu_si512((void *)st[r].best, best);
    _mm512_storeu_si512((void *)st[r].second, second);
    _mm512_storeu_si512((void *)st[r].idx, idx);
  }
}

/* The same with AVX2: 4 queries against the 16 columns of tile B. */
KM_AVX2_TARGET static void tile_avx2(const uint32_t *A, int W, const int16_t *B, const int32_t *cb, int j0,
                                     LaneState<8> *st)
{
  __m256i acc[KM_TILE_Q][2];
  for (int r = 0; r < KM_TILE_Q; ++r)
    for (int c = 0; c < 2; ++c) acc[r][c] = _mm256_setzero_si256();
  for (int w = 0; w < W; ++w) {
    const int16_t *b = B + (size_t)w * 32;
    const __m256i b0 = _mm256_loadu_si256((const __m256i *)b), b1 = _mm256_loadu_si256((const __m256i *)(b + 16));
    for (int r = 0; r < KM_TILE_Q; ++r) {
      const __m256i a = _mm256_set1_epi32((int)A[(size_t)r * W + w]);
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(a, b0));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(a, b1));
    }
  }
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int r = 0; r < KM_TILE_Q; ++r) {
    __m256i best = _mm256_loadu_si256((const __m256i *)st[r].best);
    __m256i second = _mm256_loadu_si256((const __m256i *)st[r].second);
    __m256i idx = _mm256_loadu_si256((const __m256i *)st[r].idx);
    for (int c = 0; c < 2; ++c) {
      const __m256i key = _mm256_sub_epi32(_mm256_loadu_si256((const __m256i *)(cb + 8 * c)),
                                           _mm256_add_epi32(acc[r][c], acc[r][c]));
      const __m256i nearer = _mm256_cmpgt_epi32(best, key);
      second = _mm256_min_epi32(second, _mm256_max_epi32(key, best));
      best = _mm256_min_epi32(best, key);
      idx = _mm256_blendv_epi8(idx, _mm256_add_epi32(iota, _mm256_set1_epi32(j0 + 8 * c)), nearer);
    }
    _mm256_storeu_si256((__m256i *)st[r].best, best);
    _mm256_storeu_si256((__m256i *)st[r].second, second);
    _mm256_storeu_si256((__m256i *)st[r].idx, idx);
  }
}
#pragma GCC diagnostic pop
#endif

/* The lanes of one query merged: the nearest is the smallest key (the lowest
 * column among equals), the second the smallest of the other lanes' nearest and
 * that lane's second; keys of padding columns count as none. */
template <int LANES>
static void merge_lanes(const LaneState<LANES> &s, int32_t ca, int64_t *best, int64_t *second, int *idx)
{
  int w = 0;
  for (int l = 1; l < LANES; ++l)
    if (s.best[l] < s.best[w] || (s.best[l] == s.best[w] && s.idx[l] < s.idx[w])) w = l;
  int32_t sec = s.second[w];
  for (int l = 0; l < LANES; ++l)
    if (l != w && s.best[l] < sec) sec = s.best[l];
  *best = (int64_t)s.best[w] + ca;
  *second = sec >= KM_PAD_KEY ? (int64_t)KM_NONE : (int64_t)sec + ca;
  *idx = s.idx[w];
}

/* Queries in chunks of QC (a multiple of KM_TILE_Q), one task each, every chunk
 * over every block of B. */
template <int LANES, class Tile>
static void nearest_packed(const Packed &p, int Q, int Npad, int threads, int tile_cols, const Tile &tile,
                           int64_t *best, int64_t *second, int *idx)
{
  int QC = (Q + 4 * threads - 1) / (4 * threads);
  QC = std::max(16, std::min(256, (QC + KM_TILE_Q - 1) / KM_TILE_Q * KM_TILE_Q));
  const int chunks = (Q + QC - 1) / QC;
  km_parallel(chunks, threads, [&](int c) {
    const int q0 = c * QC, q1 = std::min(Q, q0 + QC);
    const int nq = (q1 - q0 + KM_TILE_Q - 1) / KM_TILE_Q * KM_TILE_Q;
    std::vector<LaneState<LANES>> st((size_t)nq);
    for (auto &s : st)
      for (int l = 0; l < LANES; ++l) {
        s.best[l] = KM_NONE;
        s.second[l] = KM_NONE;
        s.idx[l] = -1;
      }
    for (int j0 = 0; j0 < Npad; j0 += KM_BLOCK_COLS) {
      const int j1 = std::min(Npad, j0 + KM_BLOCK_COLS);
      for (int r = 0; r < nq; r += KM_TILE_Q)
        for (int j = j0; j < j1; j += tile_cols)
          tile(p.A.data() + (size_t)(q0 + r) * p.W, j, &st[(size_t)r]);
    }
    for (int q = q0; q < q1; ++q) merge_lanes<LANES>(st[(size_t)(q - q0)], p.ca[q], best + q, second + q, idx + q);
  });
}

void km_nearest_integer(int cls, const void *A, int Q, const void *B, int N, int ND, int threads, int isa,
                        int64_t *best, int64_t *second, int *idx)
{
  if (Q <= 0) return;
  if (N <= 0) {
    for (int q = 0; q < Q; ++q) {
      best[q] = second[q] = km_none(ND);
      idx[q] = -1;
    }
    return;
  }
  isa = km_isa(isa);
  if (ND > KM_PACK_ND || ND == 0) isa = KM_ISA_PLAIN;
  if (isa == KM_ISA_PLAIN) {
    const int chunks = (Q + 31) / 32;
    km_parallel(chunks, threads, [&](int c) {
      const int q0 = c * 32, q1 = std::min(Q, q0 + 32);
      if (cls == KM_UINT8 && ND <= KM_INT32_ND)
        nearest_plain<uint8_t, int32_t>((const uint8_t *)A, q0, q1, (const uint8_t *)B, N, ND, best, second, idx);
      else if (cls == KM_UINT8)
        nearest_plain<uint8_t, int64_t>((const uint8_t *)A, q0, q1, (const uint8_t *)B, N, ND, best, second, idx);
      else if (ND <= KM_INT32_ND)
        nearest_plain<int8_t, int32_t>((const int8_t *)A, q0, q1, (const int8_t *)B, N, ND, best, second, idx);
      else
        nearest_plain<int8_t, int64_t>((const int8_t *)A, q0, q1, (const int8_t *)B, N, ND, best, second, idx);
    });
    return;
  }
#ifdef KM_X86
  const int Npad = (N + KM_UNIT - 1) / KM_UNIT * KM_UNIT;
  const int Qpad = (Q + 255) / 256 * 256;
  Packed p;
  if (isa == KM_ISA_VNNI) {
    pack_vnni(cls, A, Q, Qpad, B, N, Npad, ND, threads, &p);
    const int W = p.W;
    auto tile = [&](const uint32_t *Aq, int j, LaneState<16> *st) {
      tile_vnni(Aq, W, p.B.data() + (size_t)(j / 64) * W * 256, p.cb.data() + j, j, st);
    };
    nearest_packed<16>(p, Q, Npad, threads, 64, tile, best, second, idx);
  } else {
    pack_avx2(cls, A, Q, Qpad, B, N, Npad, ND, threads, &p);
    const int W = p.W;
    auto tile = [&](const uint32_t *Aq, int j, LaneState<8> *st) {
      tile_avx2(Aq, W, p.B16.data() + (size_t)(j / 16) * W * 32, p.cb.data() + j, j, st);
    };
    nearest_packed<8>(p, Q, Npad, threads, 16, tile, best, second, idx);
  }
#endif
}

/* The exact squared distance of two integer columns: 32-bit sums of at most
 * KM_INT32_ND terms, added in 64 bits. */
template <class T> static double integer_distance(const T *a, const T *b, int ND)
{
  int64_t acc = 0;
  for (int k0 = 0; k0 < ND; k0 += KM_INT32_ND) {
    const int k1 = std::min(ND, k0 + (int)KM_INT32_ND);
    int32_t part = 0;
    for (int k = k0; k < k1; ++k) {
      const int32_t d = (int32_t)a[k] - (int32_t)b[k];
      part += d * d;
    }
    acc += part;
  }
  return (double)acc;
}

double km_distance(const km_set &L1, int i, const km_set &L2, int j)
{
  const int ND = L1.ND;
  const size_t a0 = (size_t)i * (size_t)ND, b0 = (size_t)j * (size_t)ND;
  switch (L1.cls) {
    case KM_DOUBLE: {
      const double *a = (const double *)L1.data + a0, *b = (const double *)L2.data + b0;
      double acc = 0;
      for (int k = 0; k < ND; ++k) {
        const double d = a[k] - b[k];
        acc = acc + d * d;
      }
      return acc;
    }
    case KM_SINGLE: {
      const float *a = (const float *)L1.data + a0, *b = (const float *)L2.data + b0;
      float acc = 0;
      for (int k = 0; k < ND; ++k) {
        const float d = a[k] - b[k];
        acc = acc + d * d;
      }
      return (double)acc;
    }
    case KM_UINT8: return integer_distance((const uint8_t *)L1.data + a0, (const uint8_t *)L2.data + b0, ND);
    default: return integer_distance((const int8_t *)L1.data + a0, (const int8_t *)L2.data + b0, ND);
  }
}

/* ---- floats ------------------------------------------------------------------- */

/* keypair's width for an instruction set of this file. */
static int keypair_bits(int isa)
{
  switch (isa) {
    case KM_ISA_PLAIN: return 128;
    case KM_ISA_AVX2: return 256;
    case KM_ISA_VNNI: return 512;
    default: return 0;
  }
}

/* keypair's core on queries [k0, k0 + n) of L1 against all of L2. */
static Pair *keypair_chunk(Pair *out, const km_set &L1, int k0, int n, const km_set &L2, float thresh, int bits)
{
  const size_t off = (size_t)k0 * (size_t)L1.ND;
  if (L1.cls == KM_DOUBLE)
    return compare_mxDOUBLE_CLASS_bits(out, (const double *)L1.data + off, (const double *)L2.data, n, L2.K, L1.ND,
                                       thresh, bits);
  return compare_mxSINGLE_CLASS_bits(out, (const float *)L1.data + off, (const float *)L2.data, n, L2.K, L1.ND,
                                     thresh, bits);
}

/* keypair's matches of every column of L1 with thresh, in chunks on threads, in
 * order. */
static void keypair_threads(const km_set &L1, const km_set &L2, float thresh, int threads, int bits,
                            std::vector<Pair> *pairs)
{
  enum { CHUNK = 64 };
  const int chunks = (L1.K + CHUNK - 1) / CHUNK;
  std::vector<Pair> buf((size_t)L1.K);
  std::vector<int> count((size_t)chunks, 0);
  km_parallel(chunks, threads, [&](int c) {
    const int k0 = c * CHUNK, n = std::min(L1.K - k0, (int)CHUNK);
    Pair *start = buf.data() + k0;
    Pair *end = keypair_chunk(start, L1, k0, n, L2, thresh, bits);
    for (Pair *p = start; p != end; ++p) p->k1 += k0; /* the core counts from its first column */
    count[(size_t)c] = (int)(end - start);
  });
  pairs->clear();
  for (int c = 0; c < chunks; ++c)
    pairs->insert(pairs->end(), buf.begin() + (size_t)c * CHUNK, buf.begin() + (size_t)c * CHUNK + count[(size_t)c]);
}

/* ---- forest ------------------------------------------------------------------- */

enum { KM_LEAF = 4, KM_SAMPLE = 100, KM_TOP_DIMS = 5 };
/* Depth at which a tree's top, made first, hands its ranges to tasks of their own. */
enum { KM_TOP_DEPTH = 5 };

/* Element k of column j of a set, as a double. */
static inline double value_at(const km_set &X, int j, int k)
{
  const size_t at = (size_t)j * (size_t)X.ND + (size_t)k;
  switch (X.cls) {
    case KM_DOUBLE: return ((const double *)X.data)[at];
    case KM_SINGLE: return (double)((const float *)X.data)[at];
    case KM_UINT8: return (double)((const uint8_t *)X.data)[at];
    default: return (double)((const int8_t *)X.data)[at];
  }
}

/* The nodes of one tree or part of a tree, numbered from 0 in the order they are
 * made; a leaf's children are a range of leaf_index. */
struct Tree {
  std::vector<int> dim, child, leaf_index;
  std::vector<double> value;
};

/* A range of columns left for a task: node of the top, columns idx[lo, hi). */
struct Pending {
  int node, lo, hi;
};

/* The split of columns idx[0, n) of X (elements of type T): the dimension (one of
 * the KM_TOP_DIMS of largest variance over the first `sample` columns, the lowest
 * first among equals, picked by the generator) and its mean; false when every
 * sampled value is equal. Sums in double, in a fixed order. */
template <class T>
static bool choose_split(const T *X, int ND, const int *idx, int n, int sample, uint64_t *state,
                         std::vector<double> &sum, std::vector<double> &sq, int *dim, double *value)
{
  const int m = std::min(n, sample);
  if constexpr (std::is_integral<T>::value) {
    /* exact in 64-bit integers (a whole range's squares may pass 2^31), then the
     * same doubles as the sums in double would be */
    std::vector<int64_t> isums(2 * (size_t)ND, 0);
    int64_t *__restrict isum = isums.data(), *__restrict isq = isums.data() + ND;
    for (int s = 0; s < m; ++s) {
      const T *__restrict x = X + (size_t)idx[s] * (size_t)ND;
      for (int k = 0; k < ND; ++k) {
        const int32_t v = (int32_t)x[k];
        isum[k] += v;
        isq[k] += v * v;
      }
    }
    for (int k = 0; k < ND; ++k) {
      sum[(size_t)k] = (double)isum[k];
      sq[(size_t)k] = (double)isq[k];
    }
  } else {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(sq.begin(), sq.end(), 0.0);
    for (int s = 0; s < m; ++s) {
      const T *x = X + (size_t)idx[s] * (size_t)ND;
      for (int k = 0; k < ND; ++k) {
        const double v = (double)x[k];
        sum[(size_t)k] += v;
        sq[(size_t)k] += v * v;
      }
    }
  }
  int top[KM_TOP_DIMS], ntop = 0;
  double var_top[KM_TOP_DIMS];
  for (int k = 0; k < ND; ++k) {
    const double var = sq[(size_t)k] - sum[(size_t)k] * sum[(size_t)k] / m; /* m times the variance */
    int at = ntop;
    while (at > 0 && var > var_top[at - 1]) --at;
    if (at >= KM_TOP_DIMS) continue;
    if (ntop < KM_TOP_DIMS) ++ntop;
    for (int i = ntop - 1; i > at; --i) {
      top[i] = top[i - 1];
      var_top[i] = var_top[i - 1];
    }
    top[at] = k;
    var_top[at] = var;
  }
  int live = 0;
  while (live < ntop && var_top[live] > 0) ++live;
  if (live == 0) return false;
  *dim = top[ks_rng_below(state, live)];
  *value = sum[(size_t)*dim] / m;
  return true;
}

/* Whether columns idx[0, n) of X are all bit for bit the first (copies: no
 * variance to split on, and a byte compare is cheaper than the sums). */
template <class T> static bool all_copies(const T *X, int ND, const int *idx, int n)
{
  const T *first = X + (size_t)idx[0] * (size_t)ND;
  for (int s = 1; s < n; ++s)
    if (std::memcmp(first, X + (size_t)idx[s] * (size_t)ND, (size_t)ND * sizeof(T)) != 0) return false;
  return true;
}

/* Columns idx[lo, hi) split at value v of dimension d: those at or below v first;
 * the end of them, or -1 where that leaves a side empty. */
template <class T> static int split_at(const T *X, int ND, int *idx, int lo, int hi, int d, double v)
{
  int a = lo, b = hi - 1;
  while (a <= b) {
    if ((double)X[(size_t)idx[a] * (size_t)ND + (size_t)d] <= v) {
      ++a;
    } else {
      std::swap(idx[a], idx[b]);
      --b;
    }
  }
  return a == lo || a == hi ? -1 : a;
}

/* The split where split_at leaves a side empty (equal values: duplicate columns):
 * idx[lo, hi) ordered below v, equal to v, above v, and the ties split by
 * position, at the place among them nearest the middle (the middle itself where
 * there is no tie to split), so that every side holds columns and no leaf grows
 * past KM_LEAF however many columns are equal. */
template <class T> static int split_ties(const T *X, int ND, int *idx, int lo, int hi, int d, double v)
{
  int a = lo, at = lo, b = hi; /* [lo, a) below, [a, at) equal, [b, hi) above */
  while (at < b) {
    const double x = (double)X[(size_t)idx[at] * (size_t)ND + (size_t)d];
    if (x < v)
      std::swap(idx[a++], idx[at++]);
    else if (x > v)
      std::swap(idx[at], idx[--b]);
    else
      ++at;
  }
  const int mid = lo + (hi - lo) / 2;
  const int split = std::min(std::max(mid, a), b);
  return split == lo || split == hi ? mid : split;
}

/* Grows a tree over idx[lo, hi) into t (its node 0 the root), drawing from state;
 * a node at depth stop (when stop >= 0) that would be split is left a leaf and
 * listed in pending. A range of more than KM_LEAF columns is always split (where
 * its sample's values are all equal, on the variance of the whole range, and
 * where the columns are all equal, by position), unless ND is 0 or its values
 * are not finite. */
template <class T>
static void grow(const T *X, int ND, int *idx, int lo, int hi, uint64_t state, int stop, Tree *t,
                 std::vector<Pending> *pending)
{
  std::vector<double> sum((size_t)ND), sq((size_t)ND);
  struct Range {
    int node, lo, hi, depth;
  };
  std::vector<Range> todo;
  auto add_node = [&]() {
    t->dim.push_back(-1);
    t->value.push_back(0);
    t->child.push_back(0);
    t->child.push_back(0);
    return (int)t->dim.size() - 1;
  };
  todo.push_back({add_node(), lo, hi, 0});
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    int d = -1, split = r.lo;
    double v = 0;
    const bool big = r.hi - r.lo > KM_LEAF;
    if (big && stop >= 0 && r.depth == stop) {
      pending->push_back({r.node, r.lo, r.hi});
      continue;
    }
    if (big && ND > 0) {
      const int n = r.hi - r.lo;
      if (choose_split(X, ND, idx + r.lo, n, (int)KM_SAMPLE, &state, sum, sq, &d, &v) ||
          (n > KM_SAMPLE && !all_copies(X, ND, idx + r.lo, n) &&
           choose_split(X, ND, idx + r.lo, n, n, &state, sum, sq, &d, &v))) {
        split = split_at(X, ND, idx, r.lo, r.hi, d, v);
      } else { /* every column of the range equal */
        d = 0;
        v = (double)X[(size_t)idx[r.lo] * (size_t)ND];
        split = -1;
      }
      /* a split needs a finite value: a range whose values are not finite (the core
       * is also called without the toolbox's checks) stays a leaf */
      if (!std::isfinite(v))
        d = -1;
      else if (split < 0)
        split = split_ties(X, ND, idx, r.lo, r.hi, d, v);
    }
    if (d < 0 || split == r.lo || split == r.hi) { /* a leaf */
      t->child[2 * (size_t)r.node] = (int)t->leaf_index.size();
      t->leaf_index.insert(t->leaf_index.end(), idx + r.lo, idx + r.hi);
      t->child[2 * (size_t)r.node + 1] = (int)t->leaf_index.size();
      continue;
    }
    const int left = add_node(), right = add_node();
    t->dim[(size_t)r.node] = d;
    t->value[(size_t)r.node] = v;
    t->child[2 * (size_t)r.node] = left;
    t->child[2 * (size_t)r.node + 1] = right;
    todo.push_back({right, split, r.hi, r.depth + 1});
    todo.push_back({left, r.lo, split, r.depth + 1});
  }
}

/* The generator's state for part p of tree t (p = 0: the top). */
static uint64_t part_state(uint64_t seed, int t, int p)
{
  uint64_t s = seed ^ 0x6B65796D61746368ULL;
  s ^= (uint64_t)(t + 1) * 0x9E3779B97F4A7C15ULL;
  ks_rng_next(&s);
  s ^= (uint64_t)p * 0xD1B54A32D192ED03ULL;
  ks_rng_next(&s);
  return s;
}

/* Appends the nodes of p to forest f: a tree's top (at < 0) at the end, node n at
 * the first new slot + n; a part below a top with its node 0 into slot `at` (a
 * range the top left) and node n at the first new slot + n - 1. Returns node 0's
 * slot. */
static int append_part(km_forest *f, const Tree &p, int at)
{
  const int base = (int)f->dim.size(), leaf0 = (int)f->leaf_index.size();
  const bool top = at < 0;
  auto slot_of = [&](int n) { return top ? base + n : (n == 0 ? at : base + n - 1); };
  const size_t nodes = (size_t)base + p.dim.size() - (top ? 0 : 1);
  f->dim.resize(nodes, -1);
  f->value.resize(nodes, 0.0);
  f->child.resize(2 * nodes, 0);
  for (size_t n = 0; n < p.dim.size(); ++n) {
    const size_t slot = (size_t)slot_of((int)n);
    f->dim[slot] = p.dim[n];
    f->value[slot] = p.value[n];
    const bool leaf = p.dim[n] < 0;
    f->child[2 * slot] = leaf ? p.child[2 * n] + leaf0 : slot_of(p.child[2 * n]);
    f->child[2 * slot + 1] = leaf ? p.child[2 * n + 1] + leaf0 : slot_of(p.child[2 * n + 1]);
  }
  f->leaf_index.insert(f->leaf_index.end(), p.leaf_index.begin(), p.leaf_index.end());
  return slot_of(0);
}

template <class T> static void build_forest(const T *X, const km_set &L2, int trees, uint64_t seed, int threads,
                                             km_forest *forest)
{
  const int ND = L2.ND, K = L2.K;
  /* each tree's own order of the columns, split in place */
  std::vector<std::vector<int>> idx((size_t)trees);
  std::vector<Tree> tops((size_t)trees);
  std::vector<std::vector<Pending>> pending((size_t)trees);
  km_parallel(trees, threads, [&](int t) {
    std::vector<int> &order = idx[(size_t)t];
    order.resize((size_t)K);
    for (int j = 0; j < K; ++j) order[(size_t)j] = j;
    /* shuffled, so that the first KM_SAMPLE columns of a range are a sample of it
     * (the columns of a set come in the order of their detection, by scale and
     * place) */
    uint64_t state = part_state(seed, t, 0);
    for (int j = K - 1; j > 0; --j) std::swap(order[(size_t)j], order[(size_t)ks_rng_below(&state, j + 1)]);
    grow(X, ND, order.data(), 0, K, state, KM_TOP_DEPTH, &tops[(size_t)t], &pending[(size_t)t]);
  });
  /* the ranges below the tops, one task each */
  std::vector<std::pair<int, int>> tasks;
  for (int t = 0; t < trees; ++t)
    for (size_t p = 0; p < pending[(size_t)t].size(); ++p) tasks.push_back({t, (int)p});
  std::vector<Tree> parts(tasks.size());
  km_parallel((int)tasks.size(), threads, [&](int i) {
    const int t = tasks[(size_t)i].first, p = tasks[(size_t)i].second;
    const Pending &r = pending[(size_t)t][(size_t)p];
    grow(X, ND, idx[(size_t)t].data(), r.lo, r.hi, part_state(seed, t, p + 1), -1, &parts[(size_t)i], nullptr);
  });
  km_forest &f = *forest;
  f = km_forest();
  f.trees = trees;
  f.K = K;
  f.ND = ND;
  size_t i = 0;
  for (int t = 0; t < trees; ++t) {
    const int root = append_part(&f, tops[(size_t)t], -1);
    f.root.push_back(root);
    /* the top's nodes sit at root, then root + 1 ... in its own order */
    for (const Pending &r : pending[(size_t)t]) append_part(&f, parts[i++], root + r.node);
  }
}

void km_forest_build(const km_set &L2, int trees, uint64_t seed, int threads, km_forest *forest)
{
  switch (L2.cls) {
    case KM_DOUBLE: build_forest((const double *)L2.data, L2, trees, seed, threads, forest); break;
    case KM_SINGLE: build_forest((const float *)L2.data, L2, trees, seed, threads, forest); break;
    case KM_UINT8: build_forest((const uint8_t *)L2.data, L2, trees, seed, threads, forest); break;
    default: build_forest((const int8_t *)L2.data, L2, trees, seed, threads, forest); break;
  }
}

bool km_forest_valid(const km_forest &f, int K, int ND)
{
  const size_t nodes = f.dim.size();
  if (f.trees < 1 || f.trees > KM_MAX_TREES || f.K != K || f.ND != ND || (int)f.root.size() != f.trees ||
      f.value.size() != nodes || f.child.size() != 2 * nodes || nodes > (size_t)INT32_MAX / 2)
    return false;
  for (int k : f.leaf_index)
    if (k < 0 || k >= K) return false;
  /* every node the root of one tree or the child of one node, children after
   * their parent: each descent ends, and no node is reached twice */
  std::vector<unsigned char> parents(nodes, 0);
  for (int r : f.root) {
    if (r < 0 || (size_t)r >= nodes || parents[(size_t)r]) return false;
    parents[(size_t)r] = 1;
  }
  for (size_t n = 0; n < nodes; ++n) {
    const int a = f.child[2 * n], b = f.child[2 * n + 1];
    if (f.dim[n] == -1) {
      if (a < 0 || b < a || (size_t)b > f.leaf_index.size()) return false;
    } else {
      /* children come after their parent, so that every descent ends */
      if (f.dim[n] < 0 || f.dim[n] >= ND || !std::isfinite(f.value[n]) || a <= (int)n || b <= (int)n ||
          (size_t)a >= nodes || (size_t)b >= nodes || a == b || parents[(size_t)a] || parents[(size_t)b])
        return false;
      parents[(size_t)a] = parents[(size_t)b] = 1;
    }
  }
  return true;
}

/* A branch not taken: its bound, the order it was queued in, its node. */
struct Branch {
  double bound;
  long long order;
  int node;
};
static inline bool later(const Branch &a, const Branch &b)
{
  return a.bound > b.bound || (a.bound == b.bound && a.order > b.order);
}

/* A node as the search reads it, in one place: a split (dim >= 0) at value into
 * children a (at or below) and b, or a leaf of the columns leaf_index[a, b). */
struct Node {
  double value;
  int dim, a, b;
};

/* The search state of one task: a mark per column of L2 (the query that last
 * compared it), the queue and the query's values. */
struct Search {
  std::vector<int> mark;
  std::vector<Branch> queue;
  std::vector<double> q;
  double best, second;
  int bestk, compared;
  long long order;
};

/* Compares the unmarked columns of leaf node n with query i. */
static void visit_leaf(const Node &n, const int *leaf_index, const km_set &L2, const km_set &L1, int i, Search &s)
{
  /* the leaf's columns lie anywhere in L2: ask for all of them before the first sum */
  const size_t bytes = (size_t)L2.ND * (L2.cls == KM_DOUBLE ? 8 : L2.cls == KM_SINGLE ? 4 : 1);
  for (int at = n.a; at < n.b; ++at) {
    const char *col = (const char *)L2.data + (size_t)leaf_index[at] * bytes;
    for (size_t b = 0; b < bytes && b < 512; b += 64) __builtin_prefetch(col + b);
  }
  for (int at = n.a; at < n.b; ++at) {
    const int j = leaf_index[at];
    if (s.mark[(size_t)j] == i) continue;
    s.mark[(size_t)j] = i;
    ++s.compared;
    const double d = km_distance(L1, i, L2, j);
    if (d < s.best || (d == s.best && j < s.bestk)) {
      s.second = s.best;
      s.best = d;
      s.bestk = j;
    } else if (d < s.second) {
      s.second = d;
    }
  }
}

/* Descends from node n to a leaf, queueing the far side of every split. The
 * bound sums the squared distances to the splits passed on the far side; it
 * orders the queue and is not a bound on the distances in a branch (a dimension
 * split twice counts twice), so no branch is dropped for it: with checks of K or
 * more every column is compared. */
static int descend(const Node *nodes, int n, double bound, Search &s)
{
  while (nodes[n].dim >= 0) {
    const Node &x = nodes[n];
    const double diff = s.q[(size_t)x.dim] - x.value;
    s.queue.push_back({bound + diff * diff, s.order++, diff <= 0 ? x.b : x.a});
    std::push_heap(s.queue.begin(), s.queue.end(), later);
    n = diff <= 0 ? x.a : x.b;
  }
  return n;
}

void km_forest_nearest(const km_forest &f, const km_set &L2, const km_set &L1, int checks, int threads,
                       double *best, double *second, int *idx)
{
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Node> nodes(f.dim.size());
  for (size_t n = 0; n < nodes.size(); ++n) nodes[n] = Node{f.value[n], f.dim[n], f.child[2 * n], f.child[2 * n + 1]};
  enum { CHUNK = 256 };
  const int chunks = (L1.K + CHUNK - 1) / CHUNK;
  /* The queries taken in the order of the leaf they reach in the first tree, so
   * that queries run one after another read the same nodes and columns from the
   * cache; each query's result is its own, whatever the order. */
  std::vector<std::pair<int, int>> order((size_t)L1.K);
  km_parallel(chunks, threads, [&](int c) {
    for (int i = c * CHUNK; i < std::min(L1.K, (c + 1) * CHUNK); ++i) {
      int n = f.root[0];
      while (nodes[(size_t)n].dim >= 0)
        n = value_at(L1, i, nodes[(size_t)n].dim) - nodes[(size_t)n].value <= 0 ? nodes[(size_t)n].a : nodes[(size_t)n].b;
      order[(size_t)i] = {n, i};
    }
  });
  std::sort(order.begin(), order.end());
  km_parallel(chunks, threads, [&](int c) {
    Search s;
    s.mark.assign((size_t)L2.K, -1);
    s.q.resize((size_t)L1.ND);
    for (int at = c * CHUNK; at < std::min(L1.K, (c + 1) * CHUNK); ++at) {
      const int i = order[(size_t)at].second;
      for (int k = 0; k < L1.ND; ++k) s.q[(size_t)k] = value_at(L1, i, k);
      s.best = s.second = inf;
      s.bestk = -1;
      s.compared = 0;
      s.order = 0;
      s.queue.clear();
      for (int t = 0; t < f.trees; ++t)
        visit_leaf(nodes[(size_t)descend(nodes.data(), f.root[(size_t)t], 0.0, s)], f.leaf_index.data(), L2, L1, i, s);
      while (s.compared < checks && !s.queue.empty()) {
        std::pop_heap(s.queue.begin(), s.queue.end(), later);
        const Branch br = s.queue.back();
        s.queue.pop_back();
        visit_leaf(nodes[(size_t)descend(nodes.data(), br.node, br.bound, s)], f.leaf_index.data(), L2, L1, i, s);
      }
      best[i] = s.best;
      second[i] = s.second;
      idx[i] = s.bestk;
    }
  });
}

/* ---- matching ----------------------------------------------------------------- */

/* The columns of X listed in cols, as a set of their own (copied into buf). */
template <class T> static km_set gather_typed(const km_set &X, const std::vector<int> &cols, std::vector<char> *buf)
{
  const size_t ND = (size_t)X.ND;
  buf->resize(std::max((size_t)1, cols.size() * ND * sizeof(T)));
  T *out = (T *)buf->data();
  for (size_t c = 0; c < cols.size(); ++c)
    std::memcpy(out + c * ND, (const T *)X.data + (size_t)cols[c] * ND, ND * sizeof(T));
  return km_set{X.cls, buf->data(), X.ND, (int)cols.size()};
}

static km_set gather(const km_set &X, const std::vector<int> &cols, std::vector<char> *buf)
{
  switch (X.cls) {
    case KM_DOUBLE: return gather_typed<double>(X, cols, buf);
    case KM_SINGLE: return gather_typed<float>(X, cols, buf);
    case KM_UINT8: return gather_typed<uint8_t>(X, cols, buf);
    default: return gather_typed<int8_t>(X, cols, buf);
  }
}

double km_memory_need(const km_set &L1, const km_set &L2, const km_options &o)
{
  const double Q = L1.K, N = L2.K, ND = std::max(L1.ND, L2.ND);
  const double elem = L1.cls == KM_DOUBLE ? 8 : L1.cls == KM_SINGLE ? 4 : 1;
  /* the integer kernels' copies (16-bit elements at most, padded), or the gathered
   * columns of 'Unique''s second pass */
  const double copies = 2 * (N + 64) * ND * 2 + Q * ND * 4 + (o.unique ? (Q + N) * ND * elem : 0);
  const double per_query = (o.unique ? 2 : 1) * (Q + N) * (8 + 8 + 4 + sizeof(Pair) + 4 + 8);
  /* the forest: per tree a shuffled order of the columns and about one node per two
   * columns; each query's queue and marks */
  const double forest = o.method == KM_APPROXIMATE ? o.trees * N * (4 + 0.5 * (4 + 4 + 4 + 8) + 4) + N + 16 * Q : 0;
  const double pool = ks_pool_bytes(o.threads);
  const double host = 2 * Q * 4 * 8; /* M (2 rows), D and R: a row each */
  return copies + per_query + forest + pool + host;
}

int km_worth_threads(int cls, int Q, int N, int ND, int threads)
{
  const bool integer = cls == KM_INT8 || cls == KM_UINT8;
  const double grain = integer ? 67108864.0 : 16777216.0;
  const double worth = std::ceil((double)Q * (double)N * (double)ND / grain);
  return worth < (double)threads ? std::max(1, (int)worth) : threads;
}

/* The nearest column of B for each column of A with the exhaustive method (-1
 * where the distance is infinite), and the matches of A's columns that pass
 * thresh. Either output may be null. The nearest are keypair's matches with the
 * lowest single-precision THRESH, which every finite distance passes (0 would
 * fail a distance beyond single precision, 0 * Inf, as near 1e20 in double). */
static void exhaustive(const km_set &A, const km_set &B, float thresh, const km_options &given,
                       std::vector<Pair> *pairs, std::vector<int> *nearest)
{
  km_options o = given;
  if (o.fit_threads) o.threads = km_worth_threads(A.cls, A.K, B.K, A.ND, o.threads);
  if (A.cls == KM_DOUBLE || A.cls == KM_SINGLE) {
    const int bits = keypair_bits(o.isa);
    if (nearest) {
      std::vector<Pair> all;
      keypair_threads(A, B, -FLT_MAX, o.threads, bits, &all);
      nearest->assign((size_t)A.K, -1);
      for (const Pair &p : all)
        if (std::isfinite(p.score)) (*nearest)[(size_t)p.k1] = p.k2;
    }
    if (pairs) {
      keypair_threads(A, B, thresh, o.threads, bits, pairs);
      if (std::isinf(thresh)) {
        /* 1 / Ratio^2 beyond single precision: keypair's Inf * 0 fails a distance
         * of 0, which passes every Ratio */
        std::vector<Pair> zero, merged;
        keypair_threads(A, B, 0.0f, o.threads, bits, &zero);
        size_t a = 0;
        for (const Pair &z : zero) {
          while (a < pairs->size() && (*pairs)[a].k1 < z.k1) merged.push_back((*pairs)[a++]);
          if (a < pairs->size() && (*pairs)[a].k1 == z.k1) merged.push_back((*pairs)[a++]);
          else if (z.score == 0) merged.push_back(z);
        }
        merged.insert(merged.end(), pairs->begin() + (long)a, pairs->end());
        pairs->swap(merged);
      }
    }
    return;
  }
  std::vector<int64_t> best((size_t)A.K), second((size_t)A.K);
  std::vector<int> idx((size_t)A.K);
  km_nearest_integer(A.cls, A.data, A.K, B.data, B.K, A.ND, o.threads, o.isa, best.data(), second.data(),
                     idx.data());
  if (nearest) nearest->assign(idx.begin(), idx.end());
  if (pairs) {
    pairs->clear();
    for (int i = 0; i < A.K; ++i)
      if (idx[(size_t)i] >= 0 && km_ratio_pass((double)best[(size_t)i], (double)second[(size_t)i], thresh))
        pairs->push_back(Pair{i, idx[(size_t)i], (double)best[(size_t)i], (double)second[(size_t)i]});
  }
}

/* The same with the forest over B (built here when not given). */
static void approximate(const km_set &A, const km_set &B, const km_forest *given, float thresh, const km_options &o,
                        std::vector<Pair> *pairs, std::vector<int> *nearest)
{
  km_forest own;
  if (!given) {
    km_forest_build(B, o.trees, o.seed, o.threads, &own);
    given = &own;
  }
  std::vector<double> best((size_t)A.K), second((size_t)A.K);
  std::vector<int> idx((size_t)A.K);
  km_forest_nearest(*given, B, A, o.checks, o.threads, best.data(), second.data(), idx.data());
  /* no second column found: the exhaustive method's start value */
  if (A.cls == KM_INT8 || A.cls == KM_UINT8)
    for (double &v : second)
      if (std::isinf(v)) v = (double)km_none(A.ND);
  if (nearest) {
    /* as the exhaustive method takes them: any finite distance */
    nearest->assign((size_t)A.K, -1);
    for (int i = 0; i < A.K; ++i)
      if (idx[(size_t)i] >= 0 && std::isfinite(best[(size_t)i])) (*nearest)[(size_t)i] = idx[(size_t)i];
  }
  if (pairs) {
    pairs->clear();
    for (int i = 0; i < A.K; ++i)
      if (idx[(size_t)i] >= 0 && km_ratio_pass(best[(size_t)i], second[(size_t)i], thresh))
        pairs->push_back(Pair{i, idx[(size_t)i], best[(size_t)i], second[(size_t)i]});
  }
}

void km_match(const km_set &L1, const km_set &L2, const km_options &opt, std::vector<Pair> *pairs,
              const km_forest *forest2, const km_forest *forest1)
{
  pairs->clear();
  if (L1.K == 0 || L2.K == 0) return;
  const float thresh = (float)(1.0 / (opt.ratio * opt.ratio));
  const bool approx = opt.method == KM_APPROXIMATE;
  if (approx)
    approximate(L1, L2, forest2, thresh, opt, pairs, nullptr);
  else
    exhaustive(L1, L2, thresh, opt, pairs, nullptr);
  if (!opt.unique || pairs->empty()) return;

  /* the nearest column of L1 to each matched column of L2 */
  std::vector<int> cols;
  for (const Pair &p : *pairs) cols.push_back(p.k2);
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  std::vector<char> buf;
  const km_set J = gather(L2, cols, &buf);
  std::vector<int> back;
  if (approx)
    approximate(J, L1, forest1, 0.0f, opt, nullptr, &back);
  else
    exhaustive(J, L1, 0.0f, opt, nullptr, &back);
  size_t out = 0;
  for (const Pair &p : *pairs) {
    const size_t at = (size_t)(std::lower_bound(cols.begin(), cols.end(), p.k2) - cols.begin());
    if (back[at] == p.k1) (*pairs)[out++] = p;
  }
  pairs->resize(out);
}

