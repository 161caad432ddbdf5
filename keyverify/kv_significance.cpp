/* kv_significance.cpp - whether a model's support is more than chance explains.
 *
 * Unrelated matches give models too, whose inliers are a minimal sample plus the
 * matches that fall near the model by chance. With p the chance of one match doing
 * so (kv_chance: from the threshold and the spread and clustering of the matched
 * points of image 2), a model is kept as found when fewer than KV_SIGNIFICANCE
 * models as well supported are expected among the hypotheses the search drew
 * (kv_required_drawn: a binomial tail times the number of hypotheses drawn, never more than all the minimal samples could give),
 * else it is weak. Matches and inliers are counted in distinct points
 * (kv_point_ids: the fewer of the distinct points of image 1 and of image 2), so
 * that copies and many matches to one point count once, and p comes from the
 * distinct points of image 2. Logarithms by kv_log, so that the answer is the same
 * on every machine.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ks_rng.h"
#include "kv_internal.h"

/* ---- significance ------------------------------------------------------ */

double kv_log(double x)
{
  if (x == 0) return -KV_INF;
  if (!(x > 0)) return std::nan("");
  if (x == KV_INF) return KV_INF;
  int e;
  double f = std::frexp(x, &e); /* exact: x = f 2^e, f in [0.5, 1) */
  if (f < 0.70710678118654752) {
    f = 2 * f;
    e = e - 1;
  }
  /* ln f = 2 atanh(z), z = (f - 1) / (f + 1), |z| < 0.1716: 13 terms of the series */
  const double z = (f - 1) / (f + 1), z2 = z * z;
  double sum = 0;
  for (int k = 25; k >= 1; k -= 2) sum = sum * z2 + 1.0 / k;
  return e * 0.69314718055994531 + 2 * z * sum;
}

/* The least k with exp(lnh) P[Binomial(n - s, p) >= k - s] <= alpha (the tail
 * bounded by its first term over 1 - r), or n + 1 when there is none. */
static int required_for(double lnh, int n, int s, double p, double alpha)
{
  const int m = n - s;
  if (m <= 0 || !(p < 1)) return n + 1;
  const double limit = kv_log(alpha) - lnh;
  if (!(p > 0)) return 0 <= limit ? s : s + 1; /* tail 1 at j = 0, then 0 */
  const double lq = kv_log(1 - p), odds = p / (1 - p);
  double lterm = m * lq; /* log P[X = j], j = 0 */
  for (int j = 0; j <= m; ++j) {
    const double r = (double)(m - j) / (j + 1) * odds; /* P[X = j + 1] / P[X = j] */
    if (r < 1 && lterm - kv_log(1 - r) <= limit) return s + j;
    if (j < m) lterm = lterm + kv_log(r);
  }
  return n + 1;
}

/* log(solutions C(n, s)) */
static double log_all_samples(int n, int s, int solutions)
{
  double lnh = kv_log((double)solutions);
  for (int i = 0; i < s; ++i) lnh = lnh + (kv_log((double)(n - i)) - kv_log((double)(i + 1)));
  return lnh;
}

int kv_required(int n, int s, int solutions, double p, double alpha)
{
  if (n - s <= 0) return n + 1;
  return required_for(log_all_samples(n, s, solutions), n, s, p, alpha);
}

int kv_required_drawn(int n, int s, double hypotheses, double p, double alpha)
{
  if (n - s <= 0) return n + 1;
  const double all = log_all_samples(n, s, s == 7 ? 3 : 1);
  const double drawn = kv_log(hypotheses > 1 ? hypotheses : 1);
  return required_for(drawn < all ? drawn : all, n, s, p, alpha);
}

/* The share of the n (n - 1) ordered pairs of n sorted items that fall together:
 * same(a, b) tells whether items a and b (positions in the order) do. */
template <class Same> static double together_share(int n, Same same)
{
  uint64_t pairs = 0;
  for (int a = 0; a < n;) {
    int b = a + 1;
    while (b < n && same(a, b)) ++b;
    pairs += (uint64_t)(b - a) * (uint64_t)(b - a - 1);
    a = b;
  }
  return (double)pairs / ((double)n * (double)(n - 1));
}

/* The value at rank k (0-based) of the n doubles v (reordered). */
static double ranked(double *v, int n, int k)
{
  std::nth_element(v, v + k, v + n);
  return v[k];
}

/* The share of the n (n - 1) ordered pairs of the n values v that fall in one
 * bin floor((v - low) * scale), bins 0 ... nbins - 1: counted in counts (room for
 * 4 n) when there are no more bins than that, else by sorting the bins in v. */
static double bin_share(double *v, int n, double low, double scale, double nbins, int *counts)
{
  if (nbins <= 4.0 * n) {
    const int m = (int)nbins;
    for (int b = 0; b < m; ++b) counts[b] = 0;
    for (int k = 0; k < n; ++k) ++counts[(int)((v[k] - low) * scale)]; /* >= 0: truncation is floor */
    uint64_t pairs = 0;
    for (int b = 0; b < m; ++b)
      if (counts[b] > 1) pairs += (uint64_t)counts[b] * (uint64_t)(counts[b] - 1);
    return (double)pairs / ((double)n * (double)(n - 1));
  }
  for (int k = 0; k < n; ++k) v[k] = std::floor((v[k] - low) * scale);
  std::sort(v, v + n);
  return together_share(n, [v](int a, int b) { return v[a] == v[b]; });
}

double kv_chance(int model, const double *x2, int n, double t, double *scratch, int *iscratch)
{
  if (n < 2) return 1;
  /* the box of the middle 90 % */
  const int lo = (n - 1) / 20, hi = n - 1 - lo;
  double box[4]; /* x lo, x hi, y lo, y hi */
  for (int j = 0; j < 2; ++j) {
    for (int k = 0; k < n; ++k) scratch[k] = x2[2 * k + j];
    box[2 * j] = ranked(scratch, n, lo);
    box[2 * j + 1] = ranked(scratch, n, hi);
  }
  const double w = box[1] - box[0], h = box[3] - box[2];
  const double pi = 3.14159265358979312;
  double even = 1;
  if (w > 0 && h > 0)
    even = model == KV_FUNDAMENTAL ? 2 * t * std::sqrt(1 / (w * w) + 1 / (h * h)) : pi * t * t * (1 / w) * (1 / h);
  double clustered = 0;
  if (model != KV_FUNDAMENTAL) {
    /* cells of side sqrt(pi) t from the points' least x and y; one bin number
     * per cell, column by column, where the cells are few enough to count */
    const double c = std::sqrt(pi) * t;
    double x0 = KV_INF, y0 = KV_INF, x1 = -KV_INF, y1 = -KV_INF;
    for (int k = 0; k < n; ++k) {
      const double x = x2[2 * k], y = x2[2 * k + 1]; /* finite: no library call */
      x0 = x < x0 ? x : x0;
      x1 = x > x1 ? x : x1;
      y0 = y < y0 ? y : y0;
      y1 = y > y1 ? y : y1;
    }
    const double nx = std::floor((x1 - x0) / c) + 1, ny = std::floor((y1 - y0) / c) + 1;
    if (nx * ny <= 4.0 * n) {
      for (int k = 0; k < n; ++k)
        scratch[k] = std::floor((x2[2 * k] - x0) / c) * ny + std::floor((x2[2 * k + 1] - y0) / c);
      clustered = bin_share(scratch, n, 0, 1, nx * ny, iscratch);
    } else {
      /* many cells: the points' cells as points (interleaved), those that share
       * one found by kv_point_ids, and counted */
      for (int k = 0; k < n; ++k) {
        scratch[2 * k] = std::floor((x2[2 * k] - x0) / c);
        scratch[2 * k + 1] = std::floor((x2[2 * k + 1] - y0) / c);
      }
      int *id = iscratch, *count = iscratch + 3 * (size_t)n;
      kv_point_ids(scratch, n, id, iscratch + n, 2 * n);
      for (int k = 0; k < n; ++k) count[k] = 0;
      for (int k = 0; k < n; ++k) ++count[id[k]];
      uint64_t pairs = 0;
      for (int k = 0; k < n; ++k) pairs += (uint64_t)count[k] * (uint64_t)(count[k] > 0 ? count[k] - 1 : 0);
      clustered = (double)pairs / ((double)n * (double)(n - 1));
    }
  } else {
    /* strips 2 t wide across the normals (cos a, sin a), a = 0, pi/32, ... */
    const double c1 = 0.99518472667219693, s1 = 0.098017140329560604; /* cos, sin of pi/32 */
    double u = 1, v = 0;
    for (int d = 0; d < 32; ++d) {
      double low = KV_INF, high = -KV_INF;
      for (int k = 0; k < n; ++k) {
        const double proj = u * x2[2 * k] + v * x2[2 * k + 1];
        scratch[k] = proj;
        low = proj < low ? proj : low;
        high = proj > high ? proj : high;
      }
      const double scale = 1 / (2 * t);
      const double nbins = std::floor((high - low) * scale) + 1;
      clustered = std::fmax(clustered, bin_share(scratch, n, low, scale, nbins, iscratch));
      const double u2 = u * c1 - v * s1, v2 = u * s1 + v * c1;
      u = u2;
      v = v2;
    }
  }
  const double p = std::fmax(even, clustered);
  return p < 1 ? p : 1;
}

/* The bits of a coordinate, -0 as 0. */
static uint64_t coordinate_bits(double v)
{
  v = v + 0.0;
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

void kv_point_ids(const double *X, int n, int *id, int *table, int cap)
{
  for (int j = 0; j < cap; ++j) table[j] = -1;
  for (int k = 0; k < n; ++k) {
    const double x = X[2 * k], y = X[2 * k + 1];
    uint64_t h = 0x6B657976657269ULL;
    h = ks_rng_next(&h) ^ coordinate_bits(x);
    h = ks_rng_next(&h) ^ coordinate_bits(y);
    int at = (int)(ks_rng_next(&h) % (uint64_t)cap);
    id[k] = k;
    for (; table[at] >= 0; at = at + 1 < cap ? at + 1 : 0) {
      const int i = table[at];
      if (X[2 * i] == x && X[2 * i + 1] == y) {
        id[k] = i;
        break;
      }
    }
    if (id[k] == k) table[at] = k;
  }
}
