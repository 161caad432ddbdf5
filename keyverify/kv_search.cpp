/* kv_search.cpp - keyverify's search: samples, scores, the best model.
 *
 * How (kv_verify): matches with a non-finite coordinate are set aside. The rest are
 * normalised once per image for the minimal solvers (kv_solvers.cpp). Each model is
 * scored in pixels by the truncated quadratic cost sum(min(e^2, t^2)) (a sample
 * stops being scored as soon as its cost passes the best one). A new best model
 * with enough support is refined at once by least squares on its inliers, up to
 * three times while the cost falls, and the number of samples needed for the
 * confidence is updated from its inlier ratio. The best model is finally refitted
 * on its inliers (kv_refine.cpp), the inliers re-evaluated, and the refit repeated
 * until the inliers stay the same; a homography is then refined on its bounded
 * loss and its inliers re-evaluated again. The significance of the support
 * (kv_significance.cpp) decides between KV_OK and KV_WEAK.
 *
 * The samples come from the seeded generator of common/ks_rng.h: the same input
 * gives the same bits on every machine. No memory is taken inside the core.
 */
#include <cmath>
#include <cstring>

#include "ks_rng.h"
#include "kv_internal.h"

enum { KV_BLOCK = 64 };

/* Truncated cost of T over the m points; KV_INF as soon as it exceeds bound
 * (checked after each block of points). */
static double score(int model, const double *T, const double *x1, const double *x2, int m, double t2,
                    double bound, int *count)
{
  double cost = 0, e2[KV_BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < m; k0 += KV_BLOCK) {
    const int nb = m - k0 < KV_BLOCK ? m - k0 : KV_BLOCK;
    kv_residual_block(model, T, x1, x2, k0, nb, e2);
    for (int k = 0; k < nb; ++k) {
      if (e2[k] <= t2) {
        cost = cost + e2[k];
        ++c;
      } else {
        cost = cost + t2;
      }
    }
    if (cost > bound) return KV_INF;
  }
  *count = c;
  return cost;
}

/* Indices of the points within t2 of T; their number. */
static int collect_inliers(int model, const double *T, const double *x1, const double *x2, int m, double t2,
                           int *idx)
{
  double e2[KV_BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < m; k0 += KV_BLOCK) {
    const int nb = m - k0 < KV_BLOCK ? m - k0 : KV_BLOCK;
    kv_residual_block(model, T, x1, x2, k0, nb, e2);
    for (int k = 0; k < nb; ++k)
      if (e2[k] <= t2) idx[c++] = k0 + k;
  }
  return c;
}

/* ---- the search ------------------------------------------------------- */

int kv_sample_size(int model)
{
  static const int s[4] = {2, 3, 4, 7};
  return model >= 0 && model < 4 ? s[model] : 0;
}

int kv_min_support(int model) { return 2 * kv_sample_size(model); }

size_t kv_workspace_doubles(int n) { return (size_t)8 * (size_t)(n > 0 ? n : 1); }
size_t kv_workspace_ints(int n) { return (size_t)5 * (size_t)(n > 0 ? n : 1); }

/* r^k by squaring, in a fixed order. */
static double power(double r, int k)
{
  double result = 1;
  while (k > 0) {
    if (k & 1) result = result * r;
    r = r * r;
    k >>= 1;
  }
  return result;
}

int kv_needed_iterations(double w, int s, double confidence, int cap)
{
  const double limit = 1 - confidence;
  /* confidence 1 (or so near it that the limit is 0) asks for every sample: fail^k
   * would underflow to 0 and seem to meet it */
  if (!(limit > 0) || !(w > 0)) return cap;
  if (w >= 1) return 1;
  const double fail = 1 - power(w, s); /* a sample holding an outlier */
  if (!(fail < 1)) return cap;
  if (!(power(fail, cap) <= limit)) return cap;
  /* the smallest k with fail^k <= limit */
  int lo = 1, hi = cap;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (power(fail, mid) <= limit) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/* Scales T so that T[8] = 1 where that is far from a division by zero, else to
 * unit Frobenius norm. */
static void normalise_model(double *T)
{
  double big = 0, sum = 0;
  for (int j = 0; j < 9; ++j) {
    big = std::fmax(big, std::fabs(T[j]));
    sum = sum + T[j] * T[j];
  }
  const double d = std::fabs(T[8]) > 1e-10 * big ? T[8] : std::sqrt(sum);
  if (d != 0)
    for (int j = 0; j < 9; ++j) T[j] = T[j] / d;
}

void kv_verify(const double *x1, const double *x2, int n, const KvOptions *opt, double *work, int *iwork,
               unsigned char *inlier, KvResult *res)
{
  const int model = opt->model;
  const int s = kv_sample_size(model), support = kv_min_support(model);
  std::memset(res, 0, sizeof *res);
  for (int k = 0; k < n; ++k) inlier[k] = 0;

  /* usable matches, packed: pixels X1, X2, normalised P, Q */
  double *X1 = work, *X2 = work + 2 * (size_t)n, *P = work + 4 * (size_t)n, *Q = work + 6 * (size_t)n;
  int *valid = iwork, *idx = iwork + n, *fresh = iwork + 2 * (size_t)n;
  int nv = 0;
  for (int k = 0; k < n; ++k) {
    const double *a = x1 + 2 * k, *b = x2 + 2 * k;
    if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) continue;
    X1[2 * nv] = a[0];
    X1[2 * nv + 1] = a[1];
    X2[2 * nv] = b[0];
    X2[2 * nv + 1] = b[1];
    valid[nv++] = k;
  }
  res->nvalid = nv;
  if (nv < s) {
    res->status = KV_TOO_FEW;
    return;
  }
  res->status = KV_NO_MODEL;
  KvNorm n1, n2;
  if (nv < support || !kv_make_robust_norm(X1, nv, P, &n1) || !kv_make_robust_norm(X2, nv, P, &n2)) return;
  for (int k = 0; k < nv; ++k) {
    P[2 * k] = n1.s * (X1[2 * k] - n1.cx);
    P[2 * k + 1] = n1.s * (X1[2 * k + 1] - n1.cy);
    Q[2 * k] = n2.s * (X2[2 * k] - n2.cx);
    Q[2 * k + 1] = n2.s * (X2[2 * k + 1] - n2.cy);
  }

  const double t2 = opt->max_distance * opt->max_distance;
  uint64_t state = opt->seed ^ 0x6B657976657269ULL;
  double best[9] = {0}, best_cost = KV_INF;
  int best_count = 0, needed = opt->max_iterations, it = 0;
  while (it < needed) {
    ++it;
    int pick[7];
    for (int j = 0; j < s; ++j) {
      int r, dup;
      do { /* distinct matches */
        r = ks_rng_below(&state, nv);
        dup = 0;
        for (int i = 0; i < j; ++i) dup |= pick[i] == r;
      } while (dup);
      pick[j] = r;
    }
    double SP[14], SQ[14];
    for (int j = 0; j < s; ++j) {
      SP[2 * j] = P[2 * pick[j]];
      SP[2 * j + 1] = P[2 * pick[j] + 1];
      SQ[2 * j] = Q[2 * pick[j]];
      SQ[2 * j + 1] = Q[2 * pick[j] + 1];
    }
    double Tn[3][9];
    int nm = 0;
    switch (model) {
      case KV_SIMILARITY: nm = kv_repeated(SP, 2) || kv_repeated(SQ, 2) ? 0 : kv_solve_similarity(SP, SQ, Tn[0]); break;
      case KV_AFFINE: nm = kv_solve_affine(SP, SQ, Tn[0]); break;
      case KV_HOMOGRAPHY: nm = kv_solve_homography(SP, SQ, Tn[0]); break;
      default: nm = kv_solve_fundamental(SP, SQ, Tn); break;
    }
    int improved = 0;
    for (int c = 0; c < nm; ++c) {
      double T[9];
      kv_denormalise(model, n1, n2, Tn[c], T);
      int count = 0;
      const double cost = score(model, T, X1, X2, nv, t2, best_cost, &count);
      if (cost < best_cost) {
        best_cost = cost;
        best_count = count;
        std::memcpy(best, T, sizeof T);
        improved = 1;
      }
    }
    if (!improved || best_count < support) continue;
    /* local optimisation: least squares on the inliers while the cost falls */
    for (int round = 0; round < 3; ++round) {
      const int m = collect_inliers(model, best, X1, X2, nv, t2, idx);
      double T[9];
      if (!kv_fit_model(model, X1, X2, idx, m, 0, 0, T)) break;
      int count = 0;
      const double cost = score(model, T, X1, X2, nv, t2, best_cost, &count);
      if (!(cost < best_cost)) break;
      best_cost = cost;
      best_count = count;
      std::memcpy(best, T, sizeof T);
    }
    const int want = kv_needed_iterations((double)best_count / nv, s, opt->confidence, opt->max_iterations);
    needed = want > it ? want : it;
  }
  res->iterations = it;
  if (best_count < support) return;

  /* the final refit: linear least squares repeated while the inliers change,
   * then the refined fit (homography), kv_repeated while its inliers change */
  int m = collect_inliers(model, best, X1, X2, nv, t2, idx);
  /* the loss's scale: a third of the inlier threshold */
  const double scale = opt->max_distance / 3;
  for (int round = 0, refine = 0; round < 12; ++round) {
    double T[9];
    if (!kv_fit_model(model, X1, X2, idx, m, refine ? scale : 0, best, T)) break;
    /* the new inliers, and whether they are the old ones */
    const int count = collect_inliers(model, T, X1, X2, nv, t2, fresh);
    if (count < support) break;
    const int same = count == m && std::memcmp(fresh, idx, sizeof(int) * (size_t)m) == 0;
    std::memcpy(best, T, sizeof T);
    std::memcpy(idx, fresh, sizeof(int) * (size_t)count);
    m = count;
    if (same || round >= 6) {
      if (refine || model != KV_HOMOGRAPHY) break;
      refine = 1;
    }
  }
  double sum = 0;
  for (int j = 0; j < m; ++j) {
    const int k = idx[j];
    sum = sum + std::sqrt(kv_residual_one(model, best, X1 + 2 * k, X2 + 2 * k));
    inlier[valid[k]] = 1;
  }
  normalise_model(best);
  std::memcpy(res->T, best, sizeof best);
  res->ninliers = m;
  res->residual = m > 0 ? sum / m : 0;

  /* significance, over the distinct correspondences (several frames of one point,
   * as orientations give them, matched to several of another count once): their
   * points of image 2 packed into P, the chance p from them */
  int kd = 0;
  const int nd = kv_distinct_matches(X1, X2, nv, inlier, valid, idx, 2 * nv, P, &kd); /* idx and fresh */
  res->chance = kv_chance(model, P, nd, opt->max_distance, Q, idx);
  res->required = kv_required(nd, s, model == KV_FUNDAMENTAL ? 3 : 1, res->chance, KV_SIGNIFICANCE);
  res->ndistinct = nd;
  res->kdistinct = kd;
  res->status = kd >= res->required ? KV_OK : KV_WEAK;
}
