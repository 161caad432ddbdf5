/* kv_search.cpp - keyverify's search: samples, scores, the best model.
 *
 * How (kv_verify), in stages:
 *   matches      those with a non-finite coordinate are set aside; the rest are put
 *                in a random order (the generator's, from the seed), normalised
 *                once per image for the minimal solvers (kv_solvers.cpp), and
 *                given their distinct points (kv_point_ids) and weights (one over
 *                the number of matches sharing a point: copies weigh as one).
 *   sampling     minimal samples, uniform, or with scores progressive: from a
 *                growing pool of the best-scored matches first (draw_sample).
 *   scoring      each model that is not degenerate (degenerate: a fold, a point
 *                at infinity, a local scale near zero or far below the other) is
 *                scored by the weighted truncated quadratic cost
 *                sum(w min(e^2, t^2)) in the random order, and dropped as soon as
 *                its cost passes the best one or, after a block of matches, its
 *                inliers fall so far below what the best model's inlier ratio
 *                gives that a model as good would do so with a chance of about
 *                1e-3 (the bail-out test): a bad model costs a few blocks.
 *   local        a new best model is optimised at once (local_optimisation):
 *                least squares on samples of its inliers and on all of them, each
 *                refitted at a threshold shrinking from 3 t to t; repeated while
 *                the support grows, so that a model can grow out of a part of the
 *                inliers.
 *   stopping     the samples needed for the confidence from the best model's
 *                inlier ratio (with scores, the largest among the best-scored).
 *   final        the best model refitted on its inliers (kv_refine.cpp) while they
 *                change, the fit of lowest cost kept; a homography then refined
 *                on its bounded loss, and that one returned.
 *   significance the support in distinct points against chance
 *                (kv_significance.cpp), over the hypotheses drawn; for the
 *                fundamental matrix, whether a homography explains its inliers;
 *                for the affine map and the homography, whether the inliers lie
 *                in a thin band or leave the model loose at their box's corners.
 *
 * The samples come from the seeded generator of common/ks_rng.h: the same input
 * gives the same bits on every machine. No memory is taken inside the core.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ks_rng.h"
#include "kv_internal.h"

enum { KV_BLOCK = 64 };

/* The bail-out test's margin in standard deviations: a model as good as the best
 * is dropped at one block with a chance of about 1e-3. */
static const double KV_BAIL_Z = 3.0;
/* A local scale of a map below this share of the other is a view at more than 84
 * degrees, where no descriptor matches: the map squeezes the image towards a line. */
static const double KV_MIN_ANISOTROPY = 0.1;
/* The thin band test: lines through pairs of the first KV_BAND_PAIRS inliers,
 * distances of the first KV_BAND_POINTS of them. */
enum { KV_BAND_PAIRS = 12, KV_BAND_POINTS = 64 };
/* Local optimisation: rounds while the support grows, samples of its inliers per
 * round and their size in minimal samples, the widest threshold in t and the
 * thresholds from it to t. */
enum { KV_LO_ROUNDS = 4, KV_LO_SAMPLES = 8, KV_LO_SAMPLE_FACTOR = 7, KV_LO_STEPS = 4, KV_LO_FIT_FACTOR = 30 };
static const double KV_LO_WIDEN = 3.0;
/* Minimal samples of a fundamental matrix's inliers tried for a homography that
 * explains them. */
enum { KV_PLANAR_SAMPLES = 200 };

/* ---- the search ------------------------------------------------------- */

int kv_sample_size(int model)
{
  static const int s[4] = {2, 3, 4, 7};
  return model >= 0 && model < 4 ? s[model] : 0;
}

int kv_min_support(int model) { return 2 * kv_sample_size(model); }

size_t kv_workspace_doubles(int n) { return (size_t)11 * (size_t)(n > 0 ? n : 1); }
size_t kv_workspace_ints(int n) { return (size_t)8 * (size_t)(n > 0 ? n : 1); }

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

/* ---- the search's state ---------------------------------------------------- */

/* Everything one call's search reads and keeps, over the usable matches in the
 * order they are scored (a random order, so that a bad model is told from its
 * first residuals). */
struct Search {
  int model, s, support, nv;
  const double *X1, *X2; /* pixels */
  const double *P, *Q;   /* normalised */
  const double *W;       /* each match's weight in the cost */
  double *scratch;       /* 2 nv doubles */
  const int *id1, *id2;  /* the first match with the same point of image 1, of image 2 */
  const int *rank;       /* matches by score, best first (null: no score) */
  int *mark1, *mark2;    /* stamps for counting distinct points */
  int tag;
  int *idx, *fresh;      /* lists of matches */
  unsigned char *flag;   /* 1 for the best model's inliers, by position */
  double t, t2;
  KvNorm n1, n2;
  uint64_t state;
  double hypotheses;
  double best[9], best_cost;
  int best_count; /* inliers of the best model, every copy counted */
};

/* The model's weighted truncated cost over the matches; KV_INF as soon as it
 * exceeds bound, or when, after a block of matches, fewer of them are inliers than
 * a model with inlier ratio w would have but for a chance of about 1e-3
 * (w > 0: the bail-out test; w = 0: none). *count: the inliers, copies counted;
 * idx: their positions (of a model not dropped). */
static double score(const Search &S, const double *T, double bound, double w, int *count, int *idx)
{
  double cost = 0, e2[KV_BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < S.nv; k0 += KV_BLOCK) {
    const int nb = S.nv - k0 < KV_BLOCK ? S.nv - k0 : KV_BLOCK;
    kv_residual_block(S.model, T, S.X1, S.X2, k0, nb, e2);
    for (int k = 0; k < nb; ++k) {
      if (e2[k] <= S.t2) {
        cost = cost + S.W[k0 + k] * e2[k];
        idx[c++] = k0 + k;
      } else {
        cost = cost + S.W[k0 + k] * S.t2;
      }
    }
    if (cost > bound) return KV_INF;
    if (w > 0) {
      const double j = k0 + nb, mean = j * w;
      if (c < mean - KV_BAIL_Z * std::sqrt(mean * (1 - w))) return KV_INF;
    }
  }
  *count = c;
  return cost;
}

/* Indices of the matches within t2 of T, at most cap of them (the first in the
 * random order: a random part of them); their number. */
static int collect_some(const Search &S, const double *T, double t2, int cap, int *idx)
{
  double e2[KV_BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < S.nv && c < cap; k0 += KV_BLOCK) {
    const int nb = S.nv - k0 < KV_BLOCK ? S.nv - k0 : KV_BLOCK;
    kv_residual_block(S.model, T, S.X1, S.X2, k0, nb, e2);
    for (int k = 0; k < nb && c < cap; ++k)
      if (e2[k] <= t2) idx[c++] = k0 + k;
  }
  return c;
}

/* Indices of all the matches within t2 of T; their number. */
static int collect_inliers(const Search &S, const double *T, double t2, int *idx)
{
  return collect_some(S, T, t2, S.nv, idx);
}

/* The m matches idx in distinct points: the fewer of their distinct points of
 * image 1 and of image 2. */
static int distinct_support(Search &S, const int *idx, int m)
{
  if (S.tag == 2147483647) {
    for (int k = 0; k < S.nv; ++k) S.mark1[k] = S.mark2[k] = 0;
    S.tag = 0;
  }
  const int tag = ++S.tag;
  int d1 = 0, d2 = 0;
  for (int j = 0; j < m; ++j) {
    const int a = S.id1[idx[j]], b = S.id2[idx[j]];
    if (S.mark1[a] != tag) {
      S.mark1[a] = tag;
      ++d1;
    }
    if (S.mark2[b] != tag) {
      S.mark2[b] = tag;
      ++d2;
    }
  }
  return d1 < d2 ? d1 : d2;
}

/* Whether the m points X[2 idx[j]] (m > 4) lie in a thin band, but for fewer
 * than need of them: for one of the lines through two of the first KV_BAND_PAIRS
 * points (the points are in random order), fewer than need of the m points lie
 * farther from it than KV_MIN_ANISOTROPY times the median distance along it of
 * the first KV_BAND_POINTS from their median. Along the band a map is fixed by
 * the points in it; away from it by the few beyond, which a model tuned to them
 * explains by chance (need: as many as chance does not explain). scratch holds
 * KV_BAND_POINTS doubles. */
static int thin_band(const double *X, const int *idx, int m, int need, double *scratch)
{
  const int k = m < KV_BAND_POINTS ? m : KV_BAND_POINTS, q = k < KV_BAND_PAIRS ? k : KV_BAND_PAIRS;
  double *along = scratch;
  /* the median distance along a line is at most the points' box's diagonal: a
   * line with too many of the first k points farther than a tenth of it (as a
   * share of the m) cannot be thin */
  double x0 = KV_INF, x1 = -KV_INF, y0 = KV_INF, y1 = -KV_INF;
  for (int j = 0; j < k; ++j) {
    x0 = std::fmin(x0, X[2 * idx[j]]);
    x1 = std::fmax(x1, X[2 * idx[j]]);
    y0 = std::fmin(y0, X[2 * idx[j] + 1]);
    y1 = std::fmax(y1, X[2 * idx[j] + 1]);
  }
  const double reach = KV_MIN_ANISOTROPY * std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));
  const double at_most = (double)need * k / m; /* of the first k */
  for (int a = 0; a < q; ++a)
    for (int b = a + 1; b < q; ++b) {
      const double *pa = X + 2 * idx[a], *pb = X + 2 * idx[b];
      double ux = pb[0] - pa[0], uy = pb[1] - pa[1];
      const double len = std::sqrt(ux * ux + uy * uy);
      if (!(len > 0)) continue;
      ux = ux / len;
      uy = uy / len;
      int far = 0;
      for (int j = 0; j < k && far < at_most; ++j) {
        const double x = X[2 * idx[j]] - pa[0], y = X[2 * idx[j] + 1] - pa[1];
        far += !(std::fabs(y * ux - x * uy) < reach);
      }
      if (far >= at_most) continue;
      for (int j = 0; j < k; ++j) along[j] = (X[2 * idx[j]] - pa[0]) * ux + (X[2 * idx[j] + 1] - pa[1]) * uy;
      std::nth_element(along, along + k / 2, along + k);
      const double mid = along[k / 2];
      for (int j = 0; j < k; ++j) along[j] = std::fabs(along[j] - mid);
      std::nth_element(along, along + k / 2, along + k);
      const double band = KV_MIN_ANISOTROPY * along[k / 2];
      far = 0;
      for (int j = 0; j < m && far < need; ++j) {
        const double x = X[2 * idx[j]] - pa[0], y = X[2 * idx[j] + 1] - pa[1];
        far += !(std::fabs(y * ux - x * uy) < band);
      }
      if (far < need) return 1;
    }
  return 0;
}

/* Whether the map T is degenerate over the box of the points of image 1 of the m
 * matches idx (or of the points themselves when m <= 4): a point of it sent to
 * infinity or the box folded (the homography's denominator changes sign), or, at
 * a corner, a local scale (singular value of the Jacobian) zero, not finite, or
 * below KV_MIN_ANISOTROPY times the other: the image of the box is then close to
 * a line or a point.
 * The fundamental matrix: only a non-finite entry. */
static int degenerate(const Search &S, const double *T, const int *idx, int m)
{
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 1;
  if (S.model == KV_FUNDAMENTAL) return 0;
  double c[8];
  int nc = 0;
  double x0 = KV_INF, x1 = -KV_INF, y0 = KV_INF, y1 = -KV_INF;
  for (int j = 0; j < m; ++j) {
    const double x = S.X1[2 * idx[j]], y = S.X1[2 * idx[j] + 1]; /* finite */
    x0 = x < x0 ? x : x0;
    x1 = x > x1 ? x : x1;
    y0 = y < y0 ? y : y0;
    y1 = y > y1 ? y : y1;
    if (m <= 4) {
      c[2 * nc] = x;
      c[2 * nc + 1] = y;
      ++nc;
    }
  }
  if (m > 4) {
    const double v[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    std::memcpy(c, v, sizeof v);
    nc = 4;
  }
  int sign = 0;
  for (int j = 0; j < nc; ++j) {
    const double x = c[2 * j], y = c[2 * j + 1];
    const double w = T[6] * x + T[7] * y + T[8];
    if (!(std::fabs(w) > 1e-300)) return 1;
    const int sw = w > 0 ? 1 : -1;
    if (sign == 0) sign = sw;
    else if (sw != sign) return 1;
    /* the Jacobian of (u, v) = (T0 x + T1 y + T2, T3 x + T4 y + T5) / w */
    const double u = (T[0] * x + T[1] * y + T[2]) / w, v = (T[3] * x + T[4] * y + T[5]) / w;
    const double a = (T[0] - u * T[6]) / w, b = (T[1] - u * T[7]) / w;
    const double d = (T[3] - v * T[6]) / w, e = (T[4] - v * T[7]) / w;
    const double f2 = a * a + b * b + d * d + e * e, det = std::fabs(a * e - b * d);
    const double big = std::sqrt((f2 + std::sqrt(std::fmax(0, f2 * f2 - 4 * det * det))) / 2);
    if (!(big > 0) || !std::isfinite(big)) return 1;
    const double small = det / big;
    if (!(small >= KV_MIN_ANISOTROPY * big)) return 1;
  }
  return 0;
}

/* Takes T as the best model when its cost is lower and it is not degenerate over
 * its count inliers idx (as score gives them); 1 when it was taken. */
static int offer(Search &S, const double *T, double cost, int count, const int *idx)
{
  if (!(cost < S.best_cost)) return 0;
  if (degenerate(S, T, idx, count)) return 0;
  S.best_cost = cost;
  S.best_count = count;
  std::memcpy(S.best, T, sizeof S.best);
  return 1;
}

/* The fewest matches a least-squares fit of the model takes. */
static int fit_minimum(int model) { return model == KV_FUNDAMENTAL ? 8 : kv_sample_size(model); }

/* The least-squares fit of the local optimisation on the m matches idx: a
 * homography's on the coordinates the search normalised once. */
static int local_fit(const Search &S, const int *idx, int m, double *T)
{
  if (S.model == KV_HOMOGRAPHY) return kv_fit_homography_normalised(S.P, S.Q, idx, m, S.n1, S.n2, T);
  return kv_fit_model(S.model, S.X1, S.X2, idx, m, 0, 0, T);
}

/* Least squares on the inliers of T at thresholds shrinking from KV_LO_WIDEN t
 * to t (KV_LO_STEPS of them), each fit on the inliers of the one before (a random
 * KV_LO_FIT_FACTOR minimal samples' worth of them at most: enough to place the
 * model well within the threshold); the last model is offered as the best. */
static int iterated_fit(Search &S, double *T)
{
  for (int step = 0; step < KV_LO_STEPS; ++step) {
    const double f = KV_LO_WIDEN - (KV_LO_WIDEN - 1) * step / (KV_LO_STEPS - 1);
    const int m = collect_some(S, T, (f * S.t) * (f * S.t), KV_LO_FIT_FACTOR * S.s, S.fresh);
    if (m < fit_minimum(S.model)) return 0;
    double U[9];
    if (!local_fit(S, S.fresh, m, U)) return 0;
    std::memcpy(T, U, sizeof U);
  }
  int count = 0;
  S.hypotheses = S.hypotheses + 1;
  const double cost = score(S, T, S.best_cost, 0, &count, S.fresh);
  return offer(S, T, cost, count, S.fresh);
}

/* Local optimisation of a new best model: samples of KV_LO_SAMPLE_FACTOR times a
 * minimal sample (at most half the inliers) drawn from its inliers, each fitted by
 * least squares and then by iterated_fit, and iterated_fit of all its inliers;
 * repeated from the best model while its support in distinct points grows. */
static void local_optimisation(Search &S)
{
  int m = collect_inliers(S, S.best, S.t2, S.idx);
  for (int round = 0; round < KV_LO_ROUNDS; ++round) {
    const int before = distinct_support(S, S.idx, m);
    if (m < fit_minimum(S.model)) return;
    int size = m / 2 < KV_LO_SAMPLE_FACTOR * S.s ? m / 2 : KV_LO_SAMPLE_FACTOR * S.s;
    if (size < fit_minimum(S.model)) size = fit_minimum(S.model);
    double T[9];
    std::memcpy(T, S.best, sizeof T);
    iterated_fit(S, T);
    for (int r = 0; r < KV_LO_SAMPLES && size < m; ++r) {
      /* a partial shuffle of the inliers: their first `size` are the sample */
      for (int j = 0; j < size; ++j) {
        const int i = j + ks_rng_below(&S.state, m - j);
        const int v = S.idx[j];
        S.idx[j] = S.idx[i];
        S.idx[i] = v;
      }
      int sample[KV_LO_SAMPLE_FACTOR * 7];
      std::memcpy(sample, S.idx, sizeof(int) * (size_t)size);
      if (!local_fit(S, sample, size, T)) continue;
      if (!iterated_fit(S, T) && 2 * m > S.nv) break;
    }
    m = collect_inliers(S, S.best, S.t2, S.idx);
    if (distinct_support(S, S.idx, m) <= before || 2 * m > S.nv) return;
  }
}

/* ---- sampling ------------------------------------------------------------------ */

/* Progressive sampling (when the matches have scores): samples come from the pool
 * of the n best-scored matches, n growing from a minimal sample so that the draws
 * until the pool holds every match are spread as uniform draws from each pool
 * would be expected to (pool n holding the samples that its n-th match makes
 * possible); a sample holds the pool's newest match and s - 1 others of the pool,
 * or, once the pool's draws are spent, s of the pool. The pool reaches every match
 * by the last sample the cap allows; from then on draws are uniform. */
struct Pool {
  int n;          /* the pool: the n best-scored matches */
  double Tn;      /* expected samples of the pool of n among the cap's */
  double Tn_draw; /* the draw at which the pool grows */
};

static void pool_start(Pool *pl, int s, int N, int cap)
{
  pl->n = s;
  double Tn = cap;
  for (int i = 0; i < s; ++i) Tn = Tn * (s - i) / (N - i);
  pl->Tn = Tn;
  pl->Tn_draw = 1;
}

/* Distinct positions of the sample of draw it (1-based) into pick. */
static void draw_sample(Search &S, Pool *pl, int it, int *pick)
{
  const int s = S.s;
  int from = S.nv, fixed = 0;
  if (S.rank && pl->n < S.nv) {
    if (it > pl->Tn_draw) {
      const double next = pl->Tn * (pl->n + 1) / (pl->n + 1 - s);
      pl->Tn_draw = pl->Tn_draw + std::ceil(next - pl->Tn);
      pl->Tn = next;
      ++pl->n;
    }
    from = pl->n;
    if (pl->Tn_draw >= it) { /* the pool's newest match and s - 1 before it */
      pick[0] = S.rank[pl->n - 1];
      fixed = 1;
      from = pl->n - 1;
    }
  }
  for (int j = fixed; j < s; ++j) {
    int r, dup;
    do { /* distinct matches */
      r = ks_rng_below(&S.state, from);
      if (S.rank && from < S.nv) r = S.rank[r];
      dup = 0;
      for (int i = 0; i < j; ++i) dup |= pick[i] == r;
    } while (dup);
    pick[j] = r;
  }
}

/* Samples the model needs: from the best model's inlier ratio over all matches,
 * and, with scores, from the largest ratio among the n best-scored matches over
 * every n where they hold at least twice a minimal sample of its inliers (most
 * samples come from the best-scored matches: a model that these explain well is
 * found soon). */
static int needed_samples(const Search &S, double confidence, int cap)
{
  double w = (double)S.best_count / S.nv;
  if (S.rank) {
    int c = 0;
    for (int r = 0; r < S.nv; ++r) {
      c += S.flag[S.rank[r]];
      if (c >= S.support && (double)c / (r + 1) > w) w = (double)c / (r + 1);
    }
  }
  return kv_needed_iterations(w, S.s, confidence, cap);
}

/* Marks the best model's inliers in S.flag. */
static void flag_best(Search &S)
{
  for (int k = 0; k < S.nv; ++k) S.flag[k] = 0;
  const int m = collect_inliers(S, S.best, S.t2, S.fresh);
  for (int j = 0; j < m; ++j) S.flag[S.fresh[j]] = 1;
}

/* The minimal models of the sample pick (normalised coordinates) in pixels into
 * T; their number. */
static int minimal_models(const Search &S, const int *pick, double (*T)[9])
{
  double SP[14], SQ[14];
  for (int j = 0; j < S.s; ++j) {
    SP[2 * j] = S.P[2 * pick[j]];
    SP[2 * j + 1] = S.P[2 * pick[j] + 1];
    SQ[2 * j] = S.Q[2 * pick[j]];
    SQ[2 * j + 1] = S.Q[2 * pick[j] + 1];
  }
  double Tn[3][9];
  int nm = 0;
  switch (S.model) {
    case KV_SIMILARITY: nm = kv_repeated(SP, 2) || kv_repeated(SQ, 2) ? 0 : kv_solve_similarity(SP, SQ, Tn[0]); break;
    case KV_AFFINE: nm = kv_solve_affine(SP, SQ, Tn[0]); break;
    case KV_HOMOGRAPHY: nm = kv_solve_homography(SP, SQ, Tn[0]); break;
    default: nm = kv_solve_fundamental(SP, SQ, Tn); break;
  }
  for (int c = 0; c < nm; ++c) kv_denormalise(S.model, S.n1, S.n2, Tn[c], T[c]);
  return nm;
}

/* The search: samples until the confidence is reached or the cap; each minimal
 * model scored (with the bail-out once a best model exists), and each new best
 * model locally optimised. Returns the samples drawn. */
static int search(Search &S, const KvOptions *opt)
{
  Pool pl;
  pool_start(&pl, S.s, S.nv, opt->max_iterations);
  int needed = opt->max_iterations, it = 0;
  while (it < needed) {
    ++it;
    int pick[7];
    draw_sample(S, &pl, it, pick);
    double T[3][9];
    const int nm = minimal_models(S, pick, T);
    int improved = 0;
    for (int c = 0; c < nm; ++c) {
      if (degenerate(S, T[c], pick, S.s)) continue;
      int count = 0;
      S.hypotheses = S.hypotheses + 1;
      const double w = S.best_count > S.s ? (double)S.best_count / S.nv : 0;
      const double cost = score(S, T[c], S.best_cost, w, &count, S.fresh);
      improved |= offer(S, T[c], cost, count, S.fresh);
    }
    if (improved) {
      if (S.best_count > S.s) local_optimisation(S);
      if (S.rank) flag_best(S);
      const int want = needed_samples(S, opt->confidence, opt->max_iterations);
      needed = want > it ? want : it;
    }
  }
  return it;
}

/* ---- the final fit ---------------------------------------------------------- */

/* The best model refitted on its inliers by linear least squares, repeated while
 * the inliers change, each fit kept only when its cost is lower and it is not
 * degenerate; then a homography is refined on the bounded loss of its inliers
 * (Levenberg-Marquardt), repeated while they change, and that model is the one
 * returned (its cost the one reported). Leaves the model's inliers in S.idx;
 * returns their number. */
static int final_fit(Search &S, const KvOptions *opt)
{
  int m = collect_inliers(S, S.best, S.t2, S.idx);
  double cur[9];
  std::memcpy(cur, S.best, sizeof cur);
  for (int round = 0; round < 7; ++round) {
    double T[9];
    if (!kv_fit_model(S.model, S.X1, S.X2, S.idx, m, 0, cur, T)) break;
    int count = 0;
    const double cost = score(S, T, KV_INF, 0, &count, S.fresh);
    if (count < S.support) break;
    const int same = count == m && std::memcmp(S.fresh, S.idx, sizeof(int) * (size_t)m) == 0;
    offer(S, T, cost, count, S.fresh);
    std::memcpy(cur, T, sizeof T);
    std::memcpy(S.idx, S.fresh, sizeof(int) * (size_t)count);
    m = count;
    if (same) break;
  }
  m = collect_inliers(S, S.best, S.t2, S.idx);
  if (S.model != KV_HOMOGRAPHY) return m;
  /* the loss's scale: a third of the inlier threshold */
  const double scale = opt->max_distance / 3;
  for (int round = 0; round < 7; ++round) {
    double T[9];
    if (!kv_fit_model(S.model, S.X1, S.X2, S.idx, m, scale, S.best, T)) break;
    int count = 0;
    const double cost = score(S, T, KV_INF, 0, &count, S.fresh);
    if (count < S.support || degenerate(S, T, S.fresh, count)) break;
    const int same = count == m && std::memcmp(S.fresh, S.idx, sizeof(int) * (size_t)m) == 0;
    S.best_cost = cost;
    S.best_count = count;
    std::memcpy(S.best, T, sizeof T);
    std::memcpy(S.idx, S.fresh, sizeof(int) * (size_t)count);
    m = count;
    if (same) break;
  }
  return m;
}

/* Whether a homography explains the m inliers idx of a fundamental matrix (a
 * plane, or a camera that only turned): the best of KV_PLANAR_SAMPLES minimal
 * samples of them, refitted twice by least squares on its own inliers among
 * them (within twice the threshold), leaves fewer of them (in distinct points) than chance explains for the
 * epipolar geometry beyond the plane (the two points that fix the epipole once
 * the homography is known: kv_required with s = 2 over the rest, at the chance
 * res->chance). */
static int planar(Search &S, const int *idx, int m, const KvResult *res)
{
  if (m < 8) return 0;
  /* the epipolar test sees one component of a match's error: a plane explains a
   * match whose transfer error is within twice the threshold */
  const double near2 = 4 * S.t2;
  int *own = S.fresh, best_k = 0;
  double H[9] = {0};
  for (int r = 0; r < KV_PLANAR_SAMPLES; ++r) {
    int pick[4];
    for (int j = 0; j < 4; ++j) {
      int dup;
      do {
        pick[j] = idx[ks_rng_below(&S.state, m)];
        dup = 0;
        for (int i = 0; i < j; ++i) dup |= pick[i] == pick[j];
      } while (dup);
    }
    double G[9]; /* the linear fit of four matches: their homography */
    if (!kv_fit_model(KV_HOMOGRAPHY, S.X1, S.X2, pick, 4, 0, 0, G)) continue;
    int k = 0;
    for (int j = 0; j < m; ++j) k += kv_residual_one(KV_HOMOGRAPHY, G, S.X1 + 2 * idx[j], S.X2 + 2 * idx[j]) <= near2;
    if (k > best_k) {
      best_k = k;
      std::memcpy(H, G, sizeof H);
    }
  }
  if (best_k < 4) return 0;
  int k = 0;
  for (int round = 0; round < 3; ++round) {
    k = 0;
    for (int j = 0; j < m; ++j)
      if (kv_residual_one(KV_HOMOGRAPHY, H, S.X1 + 2 * idx[j], S.X2 + 2 * idx[j]) <= near2) own[k++] = idx[j];
    if (round == 2 || k < 4 || !kv_fit_model(KV_HOMOGRAPHY, S.X1, S.X2, own, k, 0, 0, H)) break;
  }
  const int on = distinct_support(S, own, k), off = res->kdistinct - on;
  const int rest = res->ndistinct - on;
  return off < kv_required(rest, 2, 1, res->chance, KV_SIGNIFICANCE);
}

/* Whether the inliers idx of S.best leave it loose at the corners of their own
 * box in image 1: the mapped corners' spread (kv_corner_spread over the inliers
 * of distinct points of image 1) beyond the threshold t, so that the inliers do
 * not fix the model where they are to the accuracy at which they were counted.
 * pick holds m ints. */
static int partial(Search &S, const int *idx, int m, double t, int *pick)
{
  const int tag = ++S.tag;
  int k = 0;
  for (int j = 0; j < m; ++j) {
    const int a = S.id1[idx[j]];
    if (S.mark1[a] == tag) continue;
    S.mark1[a] = tag;
    pick[k++] = idx[j];
  }
  for (int j = 0; j < k; ++j) S.mark1[S.id1[pick[j]]] = 0;
  S.tag = 0;
  const double spread = kv_corner_spread(S.model, S.best, S.X1, S.X2, pick, k, t);
  return !(spread <= t);
}

/* The points beyond a thin band that fix a map away from it: a sample of s
 * matches holds at least two in the band, which fix the band's line, so its
 * other s - 2 fix the rest (and a sample of s points in all); the points beyond
 * must be more than chance explains for models of s - 2 matches over the rest,
 * with the hypotheses drawn. */
static int off_band_need(const KvResult *res, int s)
{
  const int need = kv_required_drawn(res->ndistinct, s - 2, res->hypotheses, res->chance, KV_SIGNIFICANCE);
  return need > s ? need : s;
}

/* ---- the driver ----------------------------------------------------------- */

/* Coordinates beyond these magnitudes are fitted scaled by a power of two (exact),
 * so that squares and sums of squares of pixel distances stay finite and normal. */
static const double kv_big_coordinate = 1.157920892373162e77;   /* 2^256 */
static const double kv_small_coordinate = 8.636168555094445e-78; /* 2^-256 */

/* The power of two that brings the typical magnitude of the nv usable matches'
 * coordinates (X1 and X2 packed) to about 1000 when most matches lie outside the
 * ordinary range (a few wild points do not count), else 1. The magnitude of a
 * match: the largest of its four; typical: the median of their binary exponents. */
static double match_magnitude(const double *a, const double *b)
{
  /* finite: comparisons rather than library calls */
  const double u = std::fabs(a[0]) > std::fabs(a[1]) ? std::fabs(a[0]) : std::fabs(a[1]);
  const double v = std::fabs(b[0]) > std::fabs(b[1]) ? std::fabs(b[0]) : std::fabs(b[1]);
  return u > v ? u : v;
}

static double coordinate_scale(const double *X1, const double *X2, int nv)
{
  int outside = 0;
  for (int j = 0; j < nv; ++j) {
    const double a = match_magnitude(X1 + 2 * j, X2 + 2 * j);
    outside += a > kv_big_coordinate || (a < kv_small_coordinate && a > 0);
  }
  if (2 * outside <= nv) return 1;
  enum { LOW = -1100, BINS = 2200 };
  int count[BINS] = {0};
  for (int j = 0; j < nv; ++j) {
    int e = 0;
    std::frexp(match_magnitude(X1 + 2 * j, X2 + 2 * j), &e);
    ++count[e - LOW];
  }
  int b = 0;
  for (int seen = count[0]; 2 * seen < nv; seen += count[++b]) {
  }
  return std::ldexp(1.0, 10 - (b + LOW));
}

/* The model T (row-major) fitted to coordinates scaled by c, in the caller's:
 * a map D^-1 T D, a fundamental matrix D T D, D = diag(c, c, 1). */
static void unscale_model(int model, double c, double *T)
{
  const double d[3] = {c, c, 1};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      T[3 * i + j] = model == KV_FUNDAMENTAL ? T[3 * i + j] * d[i] * d[j] : T[3 * i + j] * d[j] / d[i];
}

void kv_verify(const double *x1, const double *x2, int n, const KvOptions *opt, double *work, int *iwork,
               unsigned char *inlier, KvResult *res)
{
  const int model = opt->model;
  const int s = kv_sample_size(model), support = kv_min_support(model);
  std::memset(res, 0, sizeof *res);
  for (int k = 0; k < n; ++k) inlier[k] = 0;

  /* usable matches in a random order (valid: their numbers), packed: pixels X1,
   * X2, normalised P, Q, weights W */
  const size_t nn = (size_t)(n > 0 ? n : 1);
  double *X1 = work, *X2 = work + 2 * nn, *P = work + 4 * nn, *Q = work + 6 * nn, *W = work + 8 * nn;
  int *valid = iwork, *id1 = iwork + nn, *id2 = iwork + 2 * nn, *idx = iwork + 3 * nn;
  int *rank = iwork + 4 * nn, *mark1 = iwork + 5 * nn, *mark2 = iwork + 6 * nn, *fresh = iwork + 7 * nn;
  int nv = 0;
  for (int k = 0; k < n; ++k) {
    const double *a = x1 + 2 * k, *b = x2 + 2 * k;
    if (std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(b[0]) && std::isfinite(b[1])) valid[nv++] = k;
  }
  res->nvalid = nv;
  if (nv < s) {
    res->status = KV_TOO_FEW;
    return;
  }
  res->status = KV_NO_MODEL;
  uint64_t state = opt->seed ^ 0x6B657976657269ULL;
  for (int j = nv - 1; j > 0; --j) {
    const int i = ks_rng_below(&state, j + 1), v = valid[j];
    valid[j] = valid[i];
    valid[i] = v;
  }
  for (int j = 0; j < nv; ++j) {
    const int k = valid[j];
    X1[2 * j] = x1[2 * k];
    X1[2 * j + 1] = x1[2 * k + 1];
    X2[2 * j] = x2[2 * k];
    X2[2 * j + 1] = x2[2 * k + 1];
  }
  /* huge or tiny coordinates: the fit in scaled ones, the threshold with them
   * (kept within 2^-256 ... 2^256 of the scaled points: beyond, every or no
   * residual passes either way) */
  const double c = coordinate_scale(X1, X2, nv);
  KvOptions scaled;
  if (c != 1) {
    for (int j = 0; j < 2 * nv; ++j) {
      X1[j] = X1[j] * c;
      X2[j] = X2[j] * c;
    }
    scaled = *opt;
    scaled.max_distance = std::fmin(std::fmax(opt->max_distance * c, kv_small_coordinate), kv_big_coordinate);
    opt = &scaled;
  }
  /* distinct points and the weights: one over the larger number of matches that
   * share a point */
  kv_point_ids(X1, nv, id1, idx, 2 * nv); /* idx and rank: the table */
  kv_point_ids(X2, nv, id2, idx, 2 * nv);
  for (int j = 0; j < nv; ++j) mark1[j] = mark2[j] = 0;
  for (int j = 0; j < nv; ++j) {
    ++mark1[id1[j]];
    ++mark2[id2[j]];
  }
  for (int j = 0; j < nv; ++j) {
    const int c1 = mark1[id1[j]], c2 = mark2[id2[j]];
    W[j] = 1.0 / (c1 > c2 ? c1 : c2);
  }
  for (int j = 0; j < nv; ++j) mark1[j] = mark2[j] = 0;

  Search S;
  S.model = model;
  S.s = s;
  S.support = support;
  S.nv = nv;
  S.X1 = X1;
  S.X2 = X2;
  S.P = P;
  S.Q = Q;
  S.W = W;
  S.scratch = work + 9 * nn;
  S.id1 = id1;
  S.id2 = id2;
  S.rank = 0;
  S.mark1 = mark1;
  S.mark2 = mark2;
  S.tag = 0;
  S.idx = idx;
  S.fresh = fresh;
  S.flag = inlier; /* by position during the search, then by match */
  S.t = opt->max_distance;
  S.t2 = opt->max_distance * opt->max_distance;
  S.state = state;
  S.hypotheses = 0;
  std::memset(S.best, 0, sizeof S.best);
  S.best_cost = KV_INF;
  S.best_count = 0;
  if (nv < support || !kv_make_robust_norm(X1, nv, P, &S.n1) || !kv_make_robust_norm(X2, nv, P, &S.n2)) return;
  for (int k = 0; k < nv; ++k) {
    P[2 * k] = S.n1.s * (X1[2 * k] - S.n1.cx);
    P[2 * k + 1] = S.n1.s * (X1[2 * k + 1] - S.n1.cy);
    Q[2 * k] = S.n2.s * (X2[2 * k] - S.n2.cx);
    Q[2 * k + 1] = S.n2.s * (X2[2 * k + 1] - S.n2.cy);
  }
  if (opt->score) {
    const double *sc = opt->score;
    for (int j = 0; j < nv; ++j) rank[j] = j;
    /* by score, NaN last, ties by the match's number: one order on every machine */
    std::sort(rank, rank + nv, [sc, valid](int a, int b) {
      const double u = sc[valid[a]], v = sc[valid[b]];
      if (u < v) return true;
      if (v < u) return false;
      if (std::isnan(u) != std::isnan(v)) return std::isnan(v);
      return valid[a] < valid[b];
    });
    S.rank = rank;
  }

  res->iterations = search(S, opt);
  res->hypotheses = S.hypotheses;
  for (int k = 0; k < n; ++k) inlier[k] = 0;
  if (S.best_cost == KV_INF) return;
  int m = final_fit(S, opt);
  if (distinct_support(S, idx, m) < support) return;

  double sum = 0;
  for (int j = 0; j < m; ++j) {
    const int k = idx[j];
    sum = sum + std::sqrt(kv_residual_one(model, S.best, X1 + 2 * k, X2 + 2 * k));
  }
  double T[9];
  std::memcpy(T, S.best, sizeof T);
  normalise_model(T);
  if (c != 1) unscale_model(model, c, T); /* T[8] as it was */
  std::memcpy(res->T, T, sizeof T);
  res->ninliers = m;
  res->residual = m > 0 ? sum / m / c : 0;
  res->cost = c != 1 ? S.best_cost / c / c : S.best_cost;

  /* significance, in distinct points; the chance p from the distinct points of
   * image 2, packed into P */
  res->kdistinct = distinct_support(S, idx, m);
  for (int j = 0; j < m; ++j) inlier[valid[idx[j]]] = 1;
  int nd1 = 0, nd2 = 0;
  for (int j = 0; j < nv; ++j) {
    nd1 += id1[j] == j;
    if (id2[j] == j) {
      P[2 * nd2] = X2[2 * j];
      P[2 * nd2 + 1] = X2[2 * j + 1];
      ++nd2;
    }
  }
  res->ndistinct = nd1 < nd2 ? nd1 : nd2;
  res->chance = kv_chance(model, P, nd2, opt->max_distance, Q, rank); /* rank ... fresh: 4 nv ints */
  for (int j = 0; j < nv; ++j) mark1[j] = mark2[j] = 0; /* kv_chance's scratch */
  S.tag = 0;
  res->required = kv_required_drawn(res->ndistinct, s, res->hypotheses, res->chance, KV_SIGNIFICANCE);
  res->status = res->kdistinct >= res->required ? KV_OK : KV_WEAK;
  /* a significant support that does not determine the model */
  if (model == KV_FUNDAMENTAL && planar(S, idx, m, res)) res->degeneracy = KV_PLANAR;
  else if ((model == KV_AFFINE || model == KV_HOMOGRAPHY) && m > 4 && thin_band(X1, idx, m, off_band_need(res, s), S.scratch))
    res->degeneracy = KV_BAND;
  else if ((model == KV_AFFINE || model == KV_HOMOGRAPHY) && partial(S, idx, m, opt->max_distance, rank))
    res->degeneracy = KV_PARTIAL;
  if (res->status == KV_OK && res->degeneracy) res->status = KV_DEGENERATE;
}
