/* keyimagepairs.cpp - image retrieval for the pairs of a collection: a vocabulary
 * tree learnt from its own descriptors, tf-idf scores through an inverted file.
 *
 *   [C, T] = keyimagepairs_core('train', X, SEED, THREADS)
 *   W      = keyimagepairs_core('words', C, T, X, THREADS)
 *   [P, NB, S] = keyimagepairs_core('rank', T, W, COUNTS, K, THREADS)
 *   P      = keyimagepairs_core('sequential', N, K)
 *
 * The native core behind toolbox/keyimagepairs.m, which reads the descriptors,
 * turns them into uint8 and calls these in turn. X is a uint8 matrix, one
 * descriptor per column; THREADS the number of threads, 0 for the cores this
 * process may use (common/ks_limits.h). 'train' returns the tree: C the
 * centres (DIM x nodes,
 * double, entries 0 ... 255; column 1, the root's, zero), T the 2 x nodes table of
 * each node's first child (1-based; 0 for a leaf) and number of children. 'words'
 * gives the leaf (1-based node) of each column of X, C given as uint8 or double.
 * 'rank' takes the leaves W of all images one after the other, COUNTS (1 x N) the
 * number of them that belong to each image, and returns P, the 2 x NP pairs
 * (1-based, i < j, ordered by i then j) of each image and its K most similar ones,
 * NB (K x N) each image's neighbours, best first (0 where there are fewer than
 * K others), and S (K x N) their scores (0 there). 'sequential' returns the pairs of each image of N with the next K.
 *
 * Sections: the kernel (exact squared distances, plain and AVX2); threads; k-means
 * of one node; the tree; words; scores and neighbours; the gateway.
 *
 * Determinism: distances are integers and the centres are rounded means of integer
 * sums, so neither the order of the sums nor the split of the work among threads
 * changes a bit; the k-means++ seeding of node j draws from the seeded generator
 * (common/ks_rng.h) started at a state made from the seed and j. The scores are double sums taken in
 * one fixed order (the query's nodes ascending, each inverted list in image order)
 * by one thread per query.
 */
#include "keyimagepairs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>

#include "ks_limits.h"
#include "ks_pool.h"
#include "ks_refusal.h"
#include "ks_rng.h"
#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

/* ---- the kernel ------------------------------------------------------------ */

#define KI_INLINE inline __attribute__((always_inline))

static KI_INLINE uint32_t distance2_loop(const uint8_t *a, const uint8_t *b, int dim)
{
  uint32_t s = 0;
  for (int k = 0; k < dim; ++k) {
    const int d = (int)a[k] - (int)b[k];
    s += (uint32_t)(d * d);
  }
  return s;
}

/* The squared distances of x to the m centres C (dim x m) into d[m]. */
static void distances_plain(const uint8_t *x, const uint8_t *C, int m, int dim, uint32_t *d)
{
  for (int c = 0; c < m; ++c) d[c] = distance2_loop(x, C + (size_t)dim * c, dim);
}

#if defined(__x86_64__) || defined(__i386__)
#define KI_HAVE_AVX2 1
#include <immintrin.h>

/* 16 entries at a time widened to 16 bits, their differences squared and summed
 * in pairs into 32-bit lanes (vpmaddwd), the tail by the plain loop: the same
 * integer as distance2_loop. */
__attribute__((target("avx2"))) static KI_INLINE uint32_t distance2_avx2(const uint8_t *a, const uint8_t *b, int dim)
{
  __m256i acc = _mm256_setzero_si256();
  int k = 0;
  for (; k + 16 <= dim; k += 16) {
    const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(a + k)));
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(b + k)));
    const __m256i d = _mm256_sub_epi16(x, y);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return (uint32_t)_mm_cvtsi128_si32(s) + distance2_loop(a + k, b + k, dim - k);
}

__attribute__((target("avx2"))) static void distances_avx2(const uint8_t *x, const uint8_t *C, int m, int dim,
                                                           uint32_t *d)
{
  for (int c = 0; c < m; ++c) d[c] = distance2_avx2(x, C + (size_t)dim * c, dim);
}
#endif

static std::atomic<int> g_plain{0};

void ki_set_kernel(int plain) { g_plain.store(plain ? 1 : 0); }

static bool use_avx2()
{
#ifdef KI_HAVE_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have && !g_plain.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

static void distances(const uint8_t *x, const uint8_t *C, int m, int dim, uint32_t *d, bool wide)
{
#ifdef KI_HAVE_AVX2
  if (wide) {
    distances_avx2(x, C, m, dim, d);
    return;
  }
#endif
  (void)wide;
  distances_plain(x, C, m, dim, d);
}

static uint32_t distance2(const uint8_t *a, const uint8_t *b, int dim, bool wide)
{
  uint32_t d;
  distances(a, b, 1, dim, &d, wide);
  return d;
}

/* The nearest of the m centres C (dim x m) to x, ties to the lower index; its
 * squared distance in *d2. */
static int nearest(const uint8_t *x, const uint8_t *C, int m, int dim, uint32_t *d2, bool wide)
{
  enum { BLOCK = 16 };
  uint32_t d[BLOCK];
  int best = 0;
  uint32_t bd = UINT32_MAX;
  for (int c0 = 0; c0 < m; c0 += BLOCK) {
    const int b = std::min((int)BLOCK, m - c0);
    distances(x, C + (size_t)dim * c0, b, dim, d, wide);
    for (int t = 0; t < b; ++t)
      if (d[t] < bd) {
        bd = d[t];
        best = c0 + t;
      }
  }
  *d2 = bd;
  return best;
}

uint32_t ki_distance2(const uint8_t *a, const uint8_t *b, int dim) { return distance2(a, b, dim, use_avx2()); }

/* ---- threads ------------------------------------------------------------------ */

/* Runs fn(part) for part = 0 ... parts - 1 on up to `threads` threads of the pool
 * (common/ks_pool.h; the caller's among them), each taking the next part not yet
 * taken. The first exception thrown is rethrown after every thread has finished. */
template <class F> static void run_parts(int parts, int threads, const F &fn) { ks_parallel_for(parts, threads, fn); }

/* Points per part of a pass over the descriptors of one node. */
enum { CHUNK = 2048 };

/* ---- k-means of one node -------------------------------------------------------- */

/* The descriptors of a node: columns idx[0 ... m-1] of X. */
struct NodePoints {
  const uint8_t *X;
  int dim;
  const int *idx;
  int m;
  const uint8_t *col(int i) const { return X + (size_t)dim * idx[i]; }
};

/* k-means++ seeding: up to KI_BRANCH distinct descriptors of the node into C
 * (dim x KI_BRANCH); returns how many (fewer when the node has fewer distinct ones). */
static int seed_centres(const NodePoints &p, uint64_t *state, int threads, bool wide, uint8_t *C)
{
  const int dim = p.dim, m = p.m, parts = (m + CHUNK - 1) / CHUNK;
  std::vector<uint32_t> d2(m);
  std::vector<uint64_t> part_sum(parts);
  int chosen = ks_rng_below(state, m);
  std::memcpy(C, p.col(chosen), dim);
  int k = 1;
  for (;; ++k) {
    const uint8_t *c = C + (size_t)dim * (k - 1);
    run_parts(parts, threads, [&](int part) {
      const int b = part * CHUNK, e = std::min(m, b + CHUNK);
      uint64_t s = 0;
      for (int i = b; i < e; ++i) {
        const uint32_t d = distance2(p.col(i), c, dim, wide);
        if (k == 1 || d < d2[i]) d2[i] = d;
        s += d2[i];
      }
      part_sum[part] = s;
    });
    if (k == KI_BRANCH) break;
    uint64_t total = 0;
    for (int q = 0; q < parts; ++q) total += part_sum[q];
    if (total == 0) break; /* every descriptor equals a centre */
    /* the descriptor where the running sum of d2 passes a draw below the total */
    uint64_t r = ks_rng_below64(state, total);
    int q = 0;
    while (r >= part_sum[q]) r -= part_sum[q++];
    int i = q * CHUNK;
    while (r >= d2[i]) r -= d2[i++];
    std::memcpy(C + (size_t)dim * k, p.col(i), dim);
  }
  return k;
}

/* Assigns every descriptor of the node to its nearest of the k centres into label;
 * with sums (k x dim per part, int64) also sums each centre's descriptors per part.
 * Returns the number of labels that changed. */
static int64_t assign(const NodePoints &p, const uint8_t *C, int k, int threads, bool wide, int *label,
                      std::vector<int64_t> *sums, std::vector<int> *counts)
{
  const int dim = p.dim, m = p.m, parts = (m + CHUNK - 1) / CHUNK;
  std::vector<int64_t> changed(parts);
  if (sums) {
    sums->assign((size_t)parts * k * dim, 0);
    counts->assign((size_t)parts * k, 0);
  }
  run_parts(parts, threads, [&](int part) {
    const int b = part * CHUNK, e = std::min(m, b + CHUNK);
    int64_t *s = sums ? sums->data() + (size_t)part * k * dim : nullptr;
    int *n = sums ? counts->data() + (size_t)part * k : nullptr;
    int64_t ch = 0;
    for (int i = b; i < e; ++i) {
      uint32_t d;
      const int c = nearest(p.col(i), C, k, dim, &d, wide);
      ch += c != label[i];
      label[i] = c;
      if (s) {
        const uint8_t *x = p.col(i);
        int64_t *sc = s + (size_t)dim * c;
        for (int t = 0; t < dim; ++t) sc[t] += x[t];
        n[c] += 1;
      }
    }
    changed[part] = ch;
  });
  int64_t total = 0;
  for (int64_t c : changed) total += c;
  return total;
}

/* The k-means of one node: its k centres into C, each descriptor's nearest centre
 * (ties to the lower index) into label. */
static int node_kmeans(const NodePoints &p, uint64_t *state, int threads, bool wide, uint8_t *C, int *label)
{
  const int dim = p.dim, m = p.m;
  const int k = seed_centres(p, state, threads, wide, C);
  std::fill(label, label + m, -1);
  std::vector<int64_t> sums;
  std::vector<int> counts;
  for (int it = 0;; ++it) {
    const bool last = it == KI_ITERATIONS;
    const int64_t changed = assign(p, C, k, threads, wide, label, last ? nullptr : &sums, &counts);
    if (last || (it > 0 && changed == 0)) break;
    const int parts = (int)(counts.size() / k);
    for (int c = 0; c < k; ++c) {
      int64_t n = 0;
      for (int q = 0; q < parts; ++q) n += counts[(size_t)q * k + c];
      if (n == 0) continue; /* an empty centre stays where it is */
      for (int t = 0; t < dim; ++t) {
        int64_t s = 0;
        for (int q = 0; q < parts; ++q) s += sums[((size_t)q * k + c) * dim + t];
        C[(size_t)dim * c + t] = (uint8_t)((2 * s + n) / (2 * n)); /* the mean, rounded half up */
      }
    }
  }
  return k;
}

/* ---- the tree ----------------------------------------------------------------------- */

/* A node being built: its descriptors are order[begin ... end - 1]. */
struct Build {
  int begin, end, depth;
};

/* The result of splitting one node: its children's centres and sizes, the node's
 * descriptors reordered child by child (stable). */
struct Split {
  int k = 0;
  std::vector<uint8_t> C;
  std::vector<int> size;
};

static uint64_t node_seed(uint64_t seed, int node)
{
  uint64_t s = seed ^ (0xD1B54A32D192ED03ULL * (uint64_t)(node + 1));
  ks_rng_next(&s);
  return s;
}

static void split_node(const uint8_t *X, int dim, int *order, const Build &b, uint64_t seed, int threads, bool wide,
                       Split *out)
{
  const int m = b.end - b.begin;
  NodePoints p{X, dim, order + b.begin, m};
  std::vector<uint8_t> C((size_t)dim * KI_BRANCH);
  std::vector<int> label(m);
  uint64_t state = seed;
  int k;
  if (m <= KI_SAMPLE) {
    k = node_kmeans(p, &state, threads, wide, C.data(), label.data());
  } else {
    /* the centres from a uniform sample (a partial shuffle), then every descriptor
     * to its nearest */
    std::vector<int> pick(p.idx, p.idx + m);
    for (int i = 0; i < KI_SAMPLE; ++i) std::swap(pick[i], pick[i + ks_rng_below(&state, m - i)]);
    std::sort(pick.begin(), pick.begin() + KI_SAMPLE);
    NodePoints sample{X, dim, pick.data(), KI_SAMPLE};
    std::vector<int> sample_label(KI_SAMPLE);
    k = node_kmeans(sample, &state, threads, wide, C.data(), sample_label.data());
    std::fill(label.begin(), label.end(), -1);
    assign(p, C.data(), k, threads, wide, label.data(), nullptr, nullptr);
  }
  std::vector<int> size(k, 0);
  for (int i = 0; i < m; ++i) size[label[i]]++;
  /* the children that got a descriptor, in centre order */
  std::vector<int> slot(k, -1);
  out->k = 0;
  out->C.clear();
  out->size.clear();
  for (int c = 0; c < k; ++c)
    if (size[c] > 0) {
      slot[c] = out->k++;
      out->C.insert(out->C.end(), C.begin() + (size_t)dim * c, C.begin() + (size_t)dim * (c + 1));
      out->size.push_back(size[c]);
    }
  if (out->k < 2) { /* all the node's descriptors alike: it stays a leaf */
    out->k = 0;
    return;
  }
  std::vector<int> start(out->k + 1, 0);
  for (int c = 0; c < out->k; ++c) start[c + 1] = start[c] + out->size[c];
  std::vector<int> sorted(m);
  for (int i = 0; i < m; ++i) sorted[start[slot[label[i]]]++] = p.idx[i];
  std::memcpy(order + b.begin, sorted.data(), sizeof(int) * (size_t)m);
}

void ki_train(const uint8_t *X, int dim, int n, uint64_t seed, int threads, KiTree *tree)
{
  const bool wide = use_avx2();
  tree->dim = dim;
  tree->centres.assign((size_t)dim, 0);
  tree->first.assign(1, 0);
  tree->count.assign(1, 0);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::vector<Build> nodes(1, Build{0, n, 0});
  std::vector<int> level(1, 0);
  /* a node this large runs its passes on all threads; smaller ones run a thread each */
  const int64_t big = (int64_t)CHUNK * 4;
  while (!level.empty()) {
    std::vector<int> todo;
    for (int j : level)
      if (nodes[j].end - nodes[j].begin >= KI_MIN_SPLIT && nodes[j].depth < KI_MAX_DEPTH) todo.push_back(j);
    std::vector<Split> splits(todo.size());
    std::vector<int> small;
    for (size_t t = 0; t < todo.size(); ++t) {
      const Build &b = nodes[todo[t]];
      if (b.end - b.begin >= big)
        split_node(X, dim, order.data(), b, node_seed(seed, todo[t]), threads, wide, &splits[t]);
      else
        small.push_back((int)t);
    }
    run_parts((int)small.size(), threads, [&](int s) {
      const int t = small[s];
      split_node(X, dim, order.data(), nodes[todo[t]], node_seed(seed, todo[t]), 1, wide, &splits[t]);
    });
    /* the children, numbered in the order of their parents */
    std::vector<int> next;
    for (size_t t = 0; t < todo.size(); ++t) {
      const int j = todo[t];
      const Split &s = splits[t];
      if (s.k == 0) continue;
      const int first = (int)nodes.size();
      tree->first[j] = first;
      tree->count[j] = s.k;
      int begin = nodes[j].begin;
      for (int c = 0; c < s.k; ++c) {
        nodes.push_back(Build{begin, begin + s.size[c], nodes[j].depth + 1});
        begin += s.size[c];
        next.push_back(first + c);
      }
      tree->centres.insert(tree->centres.end(), s.C.begin(), s.C.end());
      tree->first.resize(nodes.size(), 0);
      tree->count.resize(nodes.size(), 0);
    }
    level.swap(next);
  }
  tree->nodes = (int)nodes.size();
}

int ki_tree_ok(const int *first, const int *count, int nodes)
{
  if (nodes < 1) return 0;
  std::vector<unsigned char> has_parent(nodes, 0);
  for (int j = 0; j < nodes; ++j) {
    if (count[j] < 0 || count[j] > nodes) return 0;
    if (count[j] == 0) continue;
    if (first[j] <= j || first[j] > nodes - count[j]) return 0;
    for (int c = first[j]; c < first[j] + count[j]; ++c) {
      if (has_parent[c]) return 0;
      has_parent[c] = 1;
    }
  }
  for (int j = 1; j < nodes; ++j)
    if (!has_parent[j]) return 0;
  return 1;
}

/* ---- words ---------------------------------------------------------------------------- */

void ki_words(const KiTree *tree, const uint8_t *X, int n, int threads, int *leaf)
{
  const bool wide = use_avx2();
  const int dim = tree->dim, parts = (n + 255) / 256;
  const uint8_t *C = tree->centres.data();
  const int *first = tree->first.data(), *count = tree->count.data();
  run_parts(parts, threads, [&](int part) {
    const int b = part * 256, e = std::min(n, b + 256);
    for (int i = b; i < e; ++i) {
      const uint8_t *x = X + (size_t)dim * i;
      int j = 0;
      while (count[j] > 0) {
        uint32_t d;
        j = first[j] + nearest(x, C + (size_t)dim * first[j], count[j], dim, &d, wide);
      }
      leaf[i] = j;
    }
  });
}

/* ---- scores and neighbours --------------------------------------------------------------- */

/* One image as a sparse vector over the nodes: node ascending, value. */
struct Entry {
  int node;
  double value;
};

void ki_rank(const int *first, const int *count, int nodes, const int *leaf, const int64_t *offset, int n, int k,
             int threads, int *neighbours, std::vector<int> *pairs, double *scores)
{
  pairs->clear();
  const int kk = std::min(k, n - 1);
  std::fill(neighbours, neighbours + (size_t)k * n, -1);
  if (scores) std::fill(scores, scores + (size_t)k * n, 0.0);
  if (kk <= 0) return;
  std::vector<int> parent(nodes, -1);
  for (int j = 0; j < nodes; ++j)
    for (int c = 0; c < count[j]; ++c) parent[first[j] + c] = j;

  /* each image's counts through every node but the root */
  std::vector<std::vector<Entry>> image(n);
  run_parts(n, threads, [&](int i) {
    std::vector<int> path;
    for (int64_t w = offset[i]; w < offset[i + 1]; ++w)
      for (int j = leaf[w]; j > 0; j = parent[j]) path.push_back(j);
    std::sort(path.begin(), path.end());
    std::vector<Entry> &v = image[i];
    for (size_t a = 0; a < path.size();) {
      size_t b = a;
      while (b < path.size() && path[b] == path[a]) ++b;
      v.push_back(Entry{path[a], (double)(b - a)});
      a = b;
    }
  });
  /* the weights: log(n / images through the node); 0 for a node every image has */
  std::vector<int> df(nodes, 0);
  for (int i = 0; i < n; ++i)
    for (const Entry &e : image[i]) df[e.node]++;
  std::vector<double> weight(nodes, 0.0);
  for (int j = 0; j < nodes; ++j)
    if (df[j] > 0) weight[j] = std::log((double)n / (double)df[j]);
  for (int i = 0; i < n; ++i) {
    std::vector<Entry> &v = image[i];
    double sum = 0;
    size_t kept = 0;
    for (const Entry &e : v)
      if (weight[e.node] > 0) {
        v[kept] = Entry{e.node, e.value * weight[e.node]};
        sum += v[kept++].value;
      }
    v.resize(kept);
    for (Entry &e : v) e.value /= sum;
  }
  /* the inverted file: for each node, the images through it, in image order */
  std::vector<int64_t> start(nodes + 1, 0);
  for (int i = 0; i < n; ++i)
    for (const Entry &e : image[i]) start[e.node + 1]++;
  for (int j = 0; j < nodes; ++j) start[j + 1] += start[j];
  std::vector<int> post_image(start[nodes]);
  std::vector<double> post_value(start[nodes]);
  {
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (int i = 0; i < n; ++i)
      for (const Entry &e : image[i]) {
        post_image[fill[e.node]] = i;
        post_value[fill[e.node]++] = e.value;
      }
  }
  /* each query's scores, in a fixed order, and its best kk */
  const int parts = std::min(n, std::max(1, threads) * 4);
  run_parts(parts, threads, [&](int part) {
    std::vector<double> score(n);
    std::vector<int> cand;
    const int b = (int)((int64_t)n * part / parts), e = (int)((int64_t)n * (part + 1) / parts);
    for (int q = b; q < e; ++q) {
      std::fill(score.begin(), score.end(), 0.0);
      for (const Entry &en : image[q])
        for (int64_t p = start[en.node]; p < start[en.node + 1]; ++p)
          score[post_image[p]] += std::min(en.value, post_value[p]);
      cand.clear();
      for (int d = 0; d < n; ++d)
        if (d != q) cand.push_back(d);
      auto better = [&](int x, int y) { return score[x] > score[y] || (score[x] == score[y] && x < y); };
      std::partial_sort(cand.begin(), cand.begin() + kk, cand.end(), better);
      for (int t = 0; t < kk; ++t) {
        neighbours[(size_t)k * q + t] = cand[t];
        if (scores) scores[(size_t)k * q + t] = score[cand[t]];
      }
    }
  });
  std::vector<uint64_t> keys;
  keys.reserve((size_t)n * kk);
  for (int q = 0; q < n; ++q)
    for (int t = 0; t < kk; ++t) {
      const uint64_t a = (uint64_t)q, d = (uint64_t)neighbours[(size_t)k * q + t];
      keys.push_back(a < d ? (a << 32 | d) : (d << 32 | a));
    }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  pairs->reserve(2 * keys.size());
  for (uint64_t key : keys) {
    pairs->push_back((int)(key >> 32));
    pairs->push_back((int)(key & 0xFFFFFFFFu));
  }
}

int64_t ki_sequential_count(int n, int k)
{
  const int64_t kk = std::min<int64_t>(k, std::max(n - 1, 0));
  return (int64_t)n * kk - kk * (kk + 1) / 2;
}

void ki_sequential(int n, int k, double *P)
{
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n && j - i <= k; ++j) {
      *P++ = i + 1.0;
      *P++ = j + 1.0;
    }
}

/* ---- what a command needs -------------------------------------------------------------------- */

/* The most nodes a tree of n descriptors can have: only a node of at least
 * KI_MIN_SPLIT descriptors is split, so depth d has at most min(10^d, n /
 * KI_MIN_SPLIT) split nodes, each with up to KI_BRANCH children. */
static double most_nodes(double n)
{
  double split = 0, level = 1;
  for (int d = 0; d < KI_MAX_DEPTH; ++d, level *= KI_BRANCH) split += std::min(level, std::floor(n / KI_MIN_SPLIT));
  return 1 + KI_BRANCH * split;
}

/* The buffers of one node's split of m descriptors: its labels, its reordering and
 * sample (4 bytes a descriptor each, with the distances), the k-means of the sample
 * (its labels and distances, the centres and the sums per part of CHUNK). */
static double split_bytes(double m, double dim)
{
  const double sample = std::min(m, (double)KI_SAMPLE), parts = std::ceil(sample / CHUNK) + 1;
  return 16 * m + 8 * sample + KI_BRANCH * dim * (2 + 8 * parts) + 4096;
}

double ki_train_need(int dim, int n, int threads)
{
  const double N = most_nodes(n), D = dim, T = std::max(1, threads);
  const double splits = std::min(std::floor((double)n / KI_MIN_SPLIT), N) + 1;
  /* the tree's centres and tables, the nodes being built and the lists of a level */
  const double tree = 2 * N * (D + 4 + 4 + sizeof(Build) + 4 + 4);
  const double level = 2 * splits * (sizeof(Split) + KI_BRANCH * (D + 4));
  /* a large node splits on every thread, the small ones (under 4 CHUNK) a thread each */
  const double work = 4.0 * n + split_bytes(n, D) + T * split_bytes(4.0 * CHUNK, D);
  const double outputs = 2 * 8 * N * (D + 2); /* C and T, and the host's copy */
  return tree + level + work + outputs + ks_pool_bytes(threads);
}

double ki_words_need(int dim, int nodes, int n, int threads)
{
  /* the centres as uint8 and the tree's tables; the leaves, and W with its copy */
  return (double)nodes * (dim + 4 + 4 + 1) + 4.0 * n + 2 * 8.0 * n + ks_pool_bytes(threads);
}

int ki_tree_depth(const int *first, const int *count, int nodes)
{
  std::vector<int> depth(nodes, 0);
  int most = 0;
  for (int j = 0; j < nodes; ++j) /* children come after their parent */
    for (int c = first[j]; c < first[j] + count[j]; ++c) most = std::max(most, depth[c] = depth[j] + 1);
  return most;
}

double ki_rank_need(int nodes, int depth, int words, const double *counts, int n, int k, int nout, int threads)
{
  const double N = nodes, kk = std::max(0, std::min(k, n - 1)), busy = std::min(std::max(1, threads), std::max(1, n));
  /* each image's entries: the nodes on the paths of its leaves, and its path list
   * (depth a leaf); the largest image's list on each busy thread */
  double entries = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    const double m = counts[i] > 0 ? std::min(counts[i], (double)words) : 0;
    entries += std::min(depth * m, N - 1);
    largest = std::max(largest, m);
  }
  const double tree = N * (4 + 4 + 1 + 4 + 4 + 8 + 8 + 8); /* first, count, their check, parent, df, weight, start, fill */
  const double leaves = 4.0 * words + 8.0 * (n + 1);
  const double images = 24.0 * n + 2 * sizeof(Entry) * entries + 12 * entries; /* and the inverted file */
  const double paths = std::min(busy * largest, (double)words) * depth * 4 * 2;
  const double scores = busy * (8.0 * n + 2 * 4.0 * n); /* a thread's scores and candidates */
  const double lists = kk * n * (4 + 8 + 8 + 8);         /* NB, S, the keys and the pairs */
  const double outputs = 2 * 8 * kk * n * (2 + (nout > 1) + (nout > 2));
  return tree + leaves + images + paths + scores + lists + outputs + ks_pool_bytes(threads);
}

double ki_sequential_need(int n, int k) { return 2 * 16 * (double)ki_sequential_count(n, k); }

/* ---- the gateway ------------------------------------------------------------------------------ */

#ifndef KEYIMAGEPAIRS_CORE_ONLY

static const char *const USAGE =
    "The first argument must be 'train', 'words', 'rank' or 'sequential'";

static bool is_uint8_matrix(const mxArray *a)
{
  return mxGetClassID(a) == mxUINT8_CLASS && !mxIsComplex(a) && mxGetNumberOfDimensions(a) == 2;
}

/* An integer argument from lo to hi, or the error (id, msg). */
static int integer_arg(const mxArray *a, double lo, double hi, const char *id, const char *msg)
{
  if (!uIsRealScalar(a)) mexErrMsgIdAndTxt(id, "%s", msg);
  const double v = mxGetPr(a)[0];
  if (!(v >= lo && v <= hi) || v != std::floor(v)) mexErrMsgIdAndTxt(id, "%s", msg);
  return (int)v;
}

/* THREADS: 1 ... 1024, or 0 for the cores this process may use (common/ks_limits.h). */
static int threads_arg(const mxArray *a)
{
  const int t = integer_arg(a, 0, KI_MAX_THREADS, "keysift:keyimagepairs_core:badThreads",
                            "THREADS must be an integer from 0 to 1024");
  return t > 0 ? t : std::min((int)KI_MAX_THREADS, ks_default_threads());
}

/* X: a uint8 matrix of descriptors; dim and n out. */
static const uint8_t *descriptors_arg(const mxArray *a, int *dim, int *n)
{
  if (!is_uint8_matrix(a))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badDescriptors",
                      "X must be a uint8 matrix, one descriptor per column");
  if (!size_to_int(mxGetM(a), dim) || !size_to_int(mxGetN(a), n))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:tooLarge", "X is too large: its sizes must fit in a 32-bit int");
  if (*n > 0 && (*dim < 1 || *dim > KI_MAX_DIM))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badDescriptors", "X must have 1 to 32768 rows");
  return (const uint8_t *)mxGetData(a);
}

/* T: the 2 x nodes table of first children (1-based, 0 for none) and counts. */
static int tree_table_arg(const mxArray *a, std::vector<int> *first, std::vector<int> *count)
{
  const char *msg = "T must be the 2 x nodes tree table that 'train' returned";
  int nodes = 0;
  if (!uIsRealMatrix(a, 2, -1) || !size_to_int(mxGetN(a), &nodes) || nodes < 1)
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badTree", "%s", msg);
  const double *t = mxGetPr(a);
  first->resize(nodes);
  count->resize(nodes);
  for (int j = 0; j < nodes; ++j) {
    const double f = t[2 * j], c = t[2 * j + 1];
    if (!(f >= 0 && f <= nodes && c >= 0 && c <= nodes) || f != std::floor(f) || c != std::floor(c) ||
        (c > 0) != (f > 0))
      mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badTree", "%s", msg);
    (*first)[j] = (int)f - 1;
    (*count)[j] = (int)c;
    if (c == 0) (*first)[j] = 0;
  }
  if (!ki_tree_ok(first->data(), count->data(), nodes))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badTree", "%s", msg);
  return nodes;
}

static mxArray *pairs_out(const std::vector<int> &pairs)
{
  int np = 0;
  if (!size_to_int(pairs.size() / 2, &np))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:tooLarge", "too many pairs: their number must fit in a 32-bit int");
  mxArray *P = mxCreateDoubleMatrix(2, np, mxREAL);
  double *p = mxGetPr(P);
  for (size_t t = 0; t < pairs.size(); ++t) p[t] = pairs[t] + 1.0;
  return P;
}

/* The words of each command's memory messages. */
static const ks_memory_call train_words = {"the vocabulary tree", "for these descriptors",
                                           "fewer descriptors need less"};
static const ks_memory_call words_words = {"the words", "for these descriptors and this tree",
                                           "fewer descriptors a call need less"};
static const ks_memory_call rank_words = {"the ranking", "for these images and 'Neighbours'",
                                          "fewer images or fewer 'Neighbours' need less"};
static const ks_memory_call sequential_words = {"the list of pairs", "for this many images",
                                                "fewer images, or fewer 'Neighbours' of 'sequential' or "
                                                "'retrieval', need less"};

/* A command refused when its need exceeds the room (common/ks_refusal.h). */
static void refuse_beyond_room(ks_need *need, double bytes, const ks_memory_call &call)
{
  ks_refuse_beyond_room("keysift:keyimagepairs_core:outOfMemory", need, bytes, call);
}

/* The columns of a 2 x nodes table T, before it is read (0 when it is no such table). */
static int table_nodes(const mxArray *a)
{
  int nodes = 0;
  return uIsRealMatrix(a, 2, -1) && size_to_int(mxGetN(a), &nodes) ? nodes : 0;
}

static void train_call(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin != 4) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargin", "'train' takes X, SEED and THREADS");
  if (nout > 2) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargout", "Too many output arguments");
  int dim, n;
  const uint8_t *X = descriptors_arg(in[1], &dim, &n);
  if (!uIsRealScalar(in[2]) || !(mxGetPr(in[2])[0] >= 0 && mxGetPr(in[2])[0] <= 9007199254740992.0) ||
      mxGetPr(in[2])[0] != std::floor(mxGetPr(in[2])[0]))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badSeed", "SEED must be an integer from 0 to 2^53");
  const uint64_t seed = (uint64_t)mxGetPr(in[2])[0];
  const int threads = threads_arg(in[3]);
  if (dim < 1) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badDescriptors", "X must have 1 to 32768 rows");
  refuse_beyond_room(need, ki_train_need(dim, n, threads), train_words);
  KiTree tree;
  ki_train(X, dim, n, seed, threads, &tree);
  out[0] = mxCreateDoubleMatrix(dim, tree.nodes, mxREAL);
  double *c = mxGetPr(out[0]);
  for (size_t t = 0; t < tree.centres.size(); ++t) c[t] = tree.centres[t];
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(2, tree.nodes, mxREAL);
    double *t = mxGetPr(out[1]);
    for (int j = 0; j < tree.nodes; ++j) {
      t[2 * j] = tree.count[j] > 0 ? tree.first[j] + 1.0 : 0.0;
      t[2 * j + 1] = tree.count[j];
    }
  }
}

static void words_call(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin != 5) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargin", "'words' takes C, T, X and THREADS");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargout", "Too many output arguments");
  const mxArray *Ca = in[1];
  const bool c8 = is_uint8_matrix(Ca);
  if (!c8 && !uIsRealMatrix(Ca, -1, -1))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCentres",
                      "C must be the uint8 or double centres that 'train' returned");
  int cdim = 0, cn = 0, dim, n;
  const uint8_t *X = descriptors_arg(in[3], &dim, &n);
  const int threads = threads_arg(in[4]);
  if (size_to_int(mxGetM(Ca), &cdim) && size_to_int(mxGetN(Ca), &cn) && cdim <= KI_MAX_DIM)
    refuse_beyond_room(need, ki_words_need(cdim, std::max(cn, table_nodes(in[2])), n, threads), words_words);
  KiTree tree;
  tree.nodes = tree_table_arg(in[2], &tree.first, &tree.count);
  if (cn != tree.nodes || cdim < 1 || cdim > KI_MAX_DIM)
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCentres", "C must have a column for every node of T");
  if (n > 0 && dim != cdim)
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:sizeMismatch", "X and C must have the same number of rows");
  tree.dim = cdim;
  if (c8) {
    const uint8_t *c = (const uint8_t *)mxGetData(Ca);
    tree.centres.assign(c, c + (size_t)cdim * cn);
  } else {
    const double *c = mxGetPr(Ca);
    tree.centres.resize((size_t)cdim * cn);
    for (size_t t = 0; t < tree.centres.size(); ++t) {
      if (!(c[t] >= 0 && c[t] <= 255) || c[t] != std::floor(c[t]))
        mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCentres",
                          "C must be the uint8 or double centres that 'train' returned");
      tree.centres[t] = (uint8_t)c[t];
    }
  }
  std::vector<int> leaf(n);
  ki_words(&tree, X, n, threads, leaf.data());
  out[0] = mxCreateDoubleMatrix(1, n, mxREAL);
  double *w = mxGetPr(out[0]);
  for (int i = 0; i < n; ++i) w[i] = leaf[i] + 1.0;
}

/* A real row (or empty matrix) and its length, or the error (id, msg). */
static int row_arg(const mxArray *a, const char *id, const char *msg)
{
  int n = 0;
  if (!uIsRealMatrix(a, -1, -1) || (mxGetM(a) > 1 && mxGetN(a) > 0) ||
      !size_to_int((size_t)mxGetM(a) * (size_t)mxGetN(a), &n))
    mexErrMsgIdAndTxt(id, "%s", msg);
  return n;
}

static void rank_call(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin != 6) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargin", "'rank' takes T, W, COUNTS, K and THREADS");
  if (nout > 3) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargout", "Too many output arguments");
  const char *wmsg = "W must be a real row of 1-based node indices of T";
  const char *cmsg = "COUNTS must be a real row of non-negative integers that add up to numel(W)";
  const int nw = row_arg(in[2], "keysift:keyimagepairs_core:badWords", wmsg);
  const int n = row_arg(in[3], "keysift:keyimagepairs_core:badCounts", cmsg);
  const int k = integer_arg(in[4], 1, 2147483647.0, "keysift:keyimagepairs_core:badK", "K must be a positive integer");
  const int threads = threads_arg(in[5]);
  const int kk = std::min(k, std::max(n - 1, 0));
  int kn;
  if (!mul_fits_int(kk, n, &kn))
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:tooLarge", "too many pairs: their number must fit in a 32-bit int");
  const double *c = mxGetPr(in[3]);
  /* the tree read first: its depth bounds each image's entries (its table is 8
     bytes a node, half of T's own) */
  std::vector<int> first, count;
  const int nodes = tree_table_arg(in[1], &first, &count);
  const int depth = ki_tree_depth(first.data(), count.data(), nodes);
  refuse_beyond_room(need, ki_rank_need(nodes, depth, nw, c, n, kk, nout, threads), rank_words);
  const double *w = mxGetPr(in[2]);
  std::vector<int> leaf(nw);
  for (int t = 0; t < nw; ++t) {
    if (!(w[t] >= 1 && w[t] <= nodes) || w[t] != std::floor(w[t]))
      mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badWords", "%s", wmsg);
    leaf[t] = (int)w[t] - 1;
  }
  std::vector<int64_t> offset(n + 1, 0);
  for (int i = 0; i < n; ++i) {
    if (!(c[i] >= 0 && c[i] <= nw) || c[i] != std::floor(c[i]))
      mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCounts", "%s", cmsg);
    offset[i + 1] = offset[i] + (int64_t)c[i];
    if (offset[i + 1] > nw) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCounts", "%s", cmsg);
  }
  if (offset[n] != nw) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCounts", "%s", cmsg);
  std::vector<int> nb((size_t)kk * n);
  std::vector<double> sc((size_t)kk * n);
  std::vector<int> pairs;
  ki_rank(first.data(), count.data(), nodes, leaf.data(), offset.data(), n, kk, threads, nb.data(), &pairs,
          sc.data());
  out[0] = pairs_out(pairs);
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(kk, n, mxREAL);
    double *o = mxGetPr(out[1]);
    for (size_t t = 0; t < nb.size(); ++t) o[t] = nb[t] + 1.0;
  }
  if (nout > 2) {
    out[2] = mxCreateDoubleMatrix(kk, n, mxREAL);
    if (!sc.empty()) std::memcpy(mxGetPr(out[2]), sc.data(), sc.size() * sizeof(double));
  }
}

static void sequential_call(int nout, mxArray *out[], int nin, const mxArray *in[], ks_need *need)
{
  if (nin != 3) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargin", "'sequential' takes N and K");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keyimagepairs_core:nargout", "Too many output arguments");
  const int n = integer_arg(in[1], 0, 2147483647.0, "keysift:keyimagepairs_core:badN",
                            "N must be a non-negative integer");
  const int k = integer_arg(in[2], 1, 2147483647.0, "keysift:keyimagepairs_core:badK", "K must be a positive integer");
  const int64_t np = ki_sequential_count(n, k);
  if (np > 2147483647)
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:tooLarge", "too many pairs: their number must fit in a 32-bit int");
  refuse_beyond_room(need, ki_sequential_need(n, k), sequential_words);
  out[0] = mxCreateDoubleMatrix(2, (int)np, mxREAL);
  ki_sequential(n, k, mxGetPr(out[0]));
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  char cmd[16];
  if (nin < 1 || !uIsString(in[0], -1) || mxGetString(in[0], cmd, sizeof cmd) != 0)
    mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCommand", "%s", USAGE);
  ks_need need;
  try {
    if (!std::strcmp(cmd, "train"))
      train_call(nout, out, nin, in, &need);
    else if (!std::strcmp(cmd, "words"))
      words_call(nout, out, nin, in, &need);
    else if (!std::strcmp(cmd, "rank"))
      rank_call(nout, out, nin, in, &need);
    else if (!std::strcmp(cmd, "sequential"))
      sequential_call(nout, out, nin, in, &need);
    else
      mexErrMsgIdAndTxt("keysift:keyimagepairs_core:badCommand", "%s", USAGE);
  } catch (const std::bad_alloc &) { /* the command's buffers are released by now */
    ks_report_failure("keysift:keyimagepairs_core:outOfMemory", need);
  }
}

#endif
