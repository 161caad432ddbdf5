/* ke_detect.cpp - the extrema of the DoG and their refinement.
 *
 * Maxima: one part per DoG level and block of columns, peakfind's block search
 * (pf_block_extrema) on each in place, the parts' maxima concatenated in the order
 * of their linear indices. A plateau of equal samples gives its first sample in
 * linear order (peakfind.h states the rule). The minima are the maxima of the DoG
 * negated in place. Refinement: keyfit's core on chunks of
 * candidates, the survivors concatenated in input order (each candidate is refined
 * on its own). Also the contrast of the frames for 'MaxFeatures'.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"
#include "keyfit.h"
#include "peakfind.h"

int64_t ke_block_base(int M, int N, int x0, int l) { return (int64_t)M * x0 + (int64_t)M * N * l + 1; }

void ke_index_frame(int64_t index, int M, int N, int smin, double *xys)
{
  const int64_t i = index - 1, MN = (int64_t)M * N;
  xys[0] = (double)((i / M) % N);
  xys[1] = (double)(i % M);
  xys[2] = (double)(i / MN + smin);
}

namespace ke {

std::vector<int64_t> dog_maxima(const Octave &g, int held_first, int l_first, int l_last, double pre, int threads)
{
  const int M = g.M, N = g.N, LD = g.L - 1;
  std::vector<int64_t> out;
  if (M < 3 || N < 3 || LD < 3 || l_last < l_first) return out;
  const int nl = l_last - l_first + 1;
  /* part (level l, columns [c0, c1) of the interior 1 .. N-2), searched in place */
  const int inner = N - 2;
  const int blocks = threads <= 1 ? 1 : std::max(1, std::min((inner + 63) / 64, (8 * threads + nl - 1) / nl));
  const int parts = nl * blocks;
  std::vector<pf_list> found((size_t)parts, pf_list{});
  struct Release { /* the parts' lists, on every path */
    std::vector<pf_list> &f;
    ~Release()
    {
      for (pf_list &p : f) std::free(p.start);
    }
  } release{found};
  const peak_allocator alloc = {plain_alloc, plain_grow, plain_free};
  parallel_for(parts, threads, [&](int p) {
    const int l = l_first + p / blocks, b = p % blocks;
    int c0 = 0, c1 = 0;
    ke_split(inner, blocks, 1, b, &c0, &c1);
    if (c0 == c1) return;
    /* interior columns [c0 + 1, c1 + 1): the block starts a column before, at level l - 1 */
    const pf_block blk = {g.dog(l - 1 - held_first) + (ptrdiff_t)M * c0, M, c1 - c0 + 2, 3, M, (ptrdiff_t)g.MN(),
                          ke_block_base(M, N, c0, l - 1)};
    pf_block_extrema(&blk, pre, &alloc, &found[(size_t)p], nullptr);
  });
  size_t total = 0;
  for (auto &f : found) total += f.count;
  out.reserve(total);
  for (auto &f : found)
    for (size_t k = 0; k < f.count; ++k) out.push_back((int64_t)f.start[k]);
  return out;
}

std::vector<double> index_to_frames(const std::vector<int64_t> &idx, int M, int N)
{
  std::vector<double> P(3 * idx.size());
  for (size_t k = 0; k < idx.size(); ++k) ke_index_frame(idx[k], M, N, SMIN, &P[3 * k]);
  return P;
}

/* keyfit(P, D, smin, threshold, r): the survivors in input order. */
std::vector<double> refine(const std::vector<double> &P, const Octave &g, const double *D, double threshold,
                                  double r, int threads)
{
  const int K = (int)(P.size() / 3);
  std::vector<double> out;
  if (K == 0) return out;
  const int parts = chunk_count((size_t)K, threads, 64);
  std::vector<std::vector<double>> part((size_t)parts);
  parallel_for(parts, threads, [&](int p) {
    int k0 = 0, k1 = 0;
    ke_split(K, parts, 1, p, &k0, &k1);
    std::vector<double> &buf = part[(size_t)p];
    buf.resize(3 * (size_t)(k1 - k0));
    const int n = refine_keypoints(buf.data(), P.data() + 3 * (size_t)k0, k1 - k0, D, g.M, g.N, g.L - 1,
                                   SMIN, threshold, r);
    buf.resize(3 * (size_t)n);
  });
  for (auto &b : part) out.insert(out.end(), b.begin(), b.end());
  return out;
}

/* Q without the columns that equal an earlier one, in their order. */
void drop_repeated_columns(std::vector<double> &Q)
{
  const size_t K = Q.size() / 3;
  if (K < 2) return;
  std::vector<size_t> order(K);
  for (size_t k = 0; k < K; ++k) order[k] = k;
  auto less = [&](size_t a, size_t b) {
    for (int r = 0; r < 3; ++r) {
      const double x = Q[3 * a + r], y = Q[3 * b + r];
      if (x < y) return true;
      if (y < x) return false;
    }
    return false;
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<char> drop(K, 0);
  for (size_t j = 1; j < K; ++j) {
    const size_t a = order[j - 1], b = order[j];
    if (Q[3 * a] == Q[3 * b] && Q[3 * a + 1] == Q[3 * b + 1] && Q[3 * a + 2] == Q[3 * b + 2]) drop[b] = 1;
  }
  size_t w = 0;
  for (size_t k = 0; k < K; ++k)
    if (!drop[k]) {
      for (int r = 0; r < 3; ++r) Q[3 * w + r] = Q[3 * k + r];
      ++w;
    }
  Q.resize(3 * w);
}

void negate(const Octave &g, int first, int n, int threads)
{
  const size_t count = g.MN() * n;
  const int parts = (int)std::min<size_t>((count + 65535) / 65536, 64 * (size_t)threads);
  parallel_for(parts, threads, [&](int p) {
    double *d = g.dog(first);
    const size_t i0 = count * p / parts, i1 = count * (p + 1) / parts;
    for (size_t i = i0; i < i1; ++i) d[i] = -d[i];
  });
}

void shift_window_down(const Octave &g, int threads)
{
  const size_t count = g.MN();
  const int parts = (int)std::min<size_t>((count + 65535) / 65536, 64 * (size_t)threads);
  for (int k = 0; k < 2; ++k) /* one after the other: the places overlap */
    parallel_for(parts, threads, [&](int p) {
      double *d = g.dog(k);
      const double *from = g.dog(k + 1);
      const size_t i0 = count * p / parts, i1 = count * (p + 1) / parts;
      for (size_t i = i0; i < i1; ++i) d[i] = -from[i];
    });
}

std::vector<double> dog_contrast(const Octave &g, const std::vector<double> &P)
{
  const int K = (int)(P.size() / 4);
  const int M = g.M, N = g.N, L = g.L - 1;
  std::vector<double> c((size_t)K, 0.0);
  if (K == 0 || M < 3 || N < 3 || L < 3) return c;
  const double *D = g.dp;
  const long long xo = M, so = (long long)M * N;
  for (int j = 0; j < K; ++j) {
    const double *p = &P[4 * (size_t)j];
    const double xi = std::min(std::max(std::round(p[0]), 1.0), (double)(N - 2));
    const double yi = std::min(std::max(std::round(p[1]), 1.0), (double)(M - 2));
    const double li = std::min(std::max(std::round(p[2]) - SMIN, 1.0), (double)(L - 2));
    const long long k = (long long)yi + M * (long long)xi + so * (long long)li;
    const double d0 = D[k];
    const double dx = 0.5 * (D[k + xo] - D[k - xo]);
    const double dy = 0.5 * (D[k + 1] - D[k - 1]);
    const double ds = 0.5 * (D[k + so] - D[k - so]);
    const double dxx = D[k + xo] + D[k - xo] - 2 * d0;
    const double dyy = D[k + 1] + D[k - 1] - 2 * d0;
    const double dss = D[k + so] + D[k - so] - 2 * d0;
    const double dxy = 0.25 * (D[k + xo + 1] + D[k - xo - 1] - D[k - xo + 1] - D[k + xo - 1]);
    const double dxs = 0.25 * (D[k + xo + so] + D[k - xo - so] - D[k - xo + so] - D[k + xo - so]);
    const double dys = 0.25 * (D[k + 1 + so] + D[k - 1 - so] - D[k + 1 - so] - D[k - 1 + so]);
    const double ox = p[0] - xi, oy = p[1] - yi, os = p[2] - SMIN - li;
    c[(size_t)j] = std::fabs(d0 + dx * ox + dy * oy + ds * os +
                             0.5 * (dxx * (ox * ox) + dyy * (oy * oy) + dss * (os * os)) + dxy * ox * oy +
                             dxs * ox * os + dys * oy * os);
  }
  return c;
}

} // namespace ke
