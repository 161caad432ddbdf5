/* keyverify.cpp - robust fitting of a geometric model to point matches.
 *
 *   [T, IN, S] = keyverify_core(F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED)
 *
 * The native core behind toolbox/keyverify.m, which reads the options and builds
 * the outputs; this gateway checks the frames and matches itself. F1 and F2 are
 * 2 x K points, 4 x K frames or 6 x K affine frames (double or single, x and y in
 * their first two rows; [] for none), M the 2 x n matches (any numeric class,
 * 1-based columns of F1 and F2); MODEL is 0 similarity, 1 affine, 2 homography, 3
 * fundamental matrix. T is the 3 x 3 model (empty when none was found), IN the
 * 1 x n inlier flags (0 or 1), S = [status, iterations, inliers, mean residual,
 * usable matches, inliers required, distinct matches, distinct inliers, chance],
 * status 0 found, 1 fewer usable matches than a sample, 2 no model with enough
 * support, 3 a model with fewer inliers than chance explains (weak; T and IN are
 * still given).
 *
 * How (kv_verify): matches with a non-finite coordinate are set aside. The rest are
 * normalised once (median point at the origin, median distance from it sqrt(2),
 * separately per image) for the minimal solvers: the 2-point similarity, the 3-point
 * affine map, the 4-point homography (the two projective bases of the four points)
 * and the 7-point fundamental matrix (null space of the 7 x 9 system, then the real
 * roots of the cubic det(a F1 + (1 - a) F2) = 0). Samples with repeated points,
 * collinear triples (affine, homography) or a homography that would fold the
 * quadrilateral are rejected before solving. Each model is scored in pixels by the
 * truncated quadratic cost sum(min(e^2, t^2)) (a sample stops being scored as soon
 * as its cost passes the best one). A new best model with enough support is refined
 * at once by least squares on its inliers, up to three times while the cost falls,
 * and the number of samples needed for the confidence is updated from its inlier
 * ratio. The best model is finally refitted on its inliers (similarity and affine:
 * linear least squares on the transfer error; homography: the normalised direct
 * linear transform; fundamental: the normalised 8-point method with rank 2
 * enforced), the inliers re-evaluated, and the refit repeated until the inliers stay
 * the same. A homography is then refined by Levenberg-Marquardt on a bounded loss of
 * the transfer errors of its inliers, s c^2 / (c^2 + s) for a squared error s with c
 * a third of the inlier threshold (about least squares for small errors, while the
 * few large errors that pass the threshold pull the fit little), and its inliers
 * re-evaluated again. Residuals: the transfer error in image 2 for the maps, the
 * larger of the two distances to the epipolar lines for the fundamental matrix.
 *
 * Significance (kv_required, kv_chance): unrelated matches give models too, whose
 * inliers are a minimal sample plus the matches that fall near the model by chance.
 * With p the chance of one match doing so (from the threshold and the spread and
 * clustering of the matched points of image 2), a model is kept as found when
 * fewer than KV_SIGNIFICANCE models as well supported are expected among all
 * that the minimal samples of unrelated matches give (a binomial tail times the
 * number of samples), else it is weak. Correspondences with the same four
 * coordinates count once there.
 *
 * Only additions, multiplications, divisions and square roots, in a fixed order,
 * and the seeded generator of common/ks_rng.h for the samples: the same input
 * gives the same bits on every machine. No memory is taken inside the core.
 */
#include "keyverify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ks_rng.h"
#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

static const double KV_INF = HUGE_VAL;
/* In normalised coordinates (spread about 1): smaller areas count as collinear,
 * smaller squared distances as the same point. */
static const double AREA_EPS = 1e-7;
static const double DIST2_EPS = 1e-14;

/* ---- small matrices (row-major) ------------------------------------------ */

static void mul3(const double *A, const double *B, double *C)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

static void transpose3(const double *A, double *B)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[3 * j + i] = A[3 * i + j];
}

static double det3(const double *A)
{
  return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
         A[2] * (A[3] * A[7] - A[4] * A[6]);
}

/* B = inverse of A by the adjugate; 0 when A is singular or not finite. */
static int inv3(const double *A, double *B)
{
  const double d = det3(A);
  if (!(std::fabs(d) > 1e-300) || !std::isfinite(d)) return 0;
  B[0] = (A[4] * A[8] - A[5] * A[7]) / d;
  B[1] = (A[2] * A[7] - A[1] * A[8]) / d;
  B[2] = (A[1] * A[5] - A[2] * A[4]) / d;
  B[3] = (A[5] * A[6] - A[3] * A[8]) / d;
  B[4] = (A[0] * A[8] - A[2] * A[6]) / d;
  B[5] = (A[2] * A[3] - A[0] * A[5]) / d;
  B[6] = (A[3] * A[7] - A[4] * A[6]) / d;
  B[7] = (A[1] * A[6] - A[0] * A[7]) / d;
  B[8] = (A[0] * A[4] - A[1] * A[3]) / d;
  return 1;
}

/* Solves the n x n system A x = b (A row-major, both overwritten, b gets x) by
 * Gaussian elimination with partial pivoting; 0 when a pivot vanishes. */
static int solve_n(double *A, double *b, int n)
{
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
    if (!(std::fabs(A[p * n + c]) > 1e-300)) return 0;
    if (p != c) {
      for (int j = 0; j < n; ++j) {
        const double t = A[c * n + j];
        A[c * n + j] = A[p * n + j];
        A[p * n + j] = t;
      }
      const double t = b[c];
      b[c] = b[p];
      b[p] = t;
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      if (f == 0) continue;
      for (int j = c; j < n; ++j) A[r * n + j] = A[r * n + j] - f * A[c * n + j];
      b[r] = b[r] - f * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double s = b[c];
    for (int j = c + 1; j < n; ++j) s = s - A[c * n + j] * b[j];
    b[c] = s / A[c * n + c];
  }
  for (int c = 0; c < n; ++c)
    if (!std::isfinite(b[c])) return 0;
  return 1;
}

void kv_jacobi(double *A, int n, double *V, double *d)
{
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V[i * n + j] = i == j ? 1.0 : 0.0;
  double total = 0;
  for (int i = 0; i < n * n; ++i) total = total + A[i] * A[i];
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off = off + A[p * n + q] * A[p * n + q];
    if (!(off > 1e-34 * total)) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = A[p * n + q];
        if (apq == 0) continue;
        const double theta = (A[q * n + q] - A[p * n + p]) / (2 * apq);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 1 / (2 * theta);
        } else {
          t = 1 / (std::fabs(theta) + std::sqrt(theta * theta + 1));
          if (theta < 0) t = -t;
        }
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (int k = 0; k < n; ++k) { /* columns p and q */
          const double akp = A[k * n + p], akq = A[k * n + q];
          A[k * n + p] = c * akp - s * akq;
          A[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) { /* rows p and q */
          const double apk = A[p * n + k], aqk = A[q * n + k];
          A[p * n + k] = c * apk - s * aqk;
          A[q * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = V[k * n + p], vkq = V[k * n + q];
          V[k * n + p] = c * vkp - s * vkq;
          V[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) d[i] = A[i * n + i];
}

/* The eigenvector of the smallest eigenvalue of the symmetric 9 x 9 (or 3 x 3) A. */
static void smallest_eigenvector(double *A, int n, double *v)
{
  double V[81], d[9];
  kv_jacobi(A, n, V, d);
  int k = 0;
  for (int i = 1; i < n; ++i)
    if (d[i] < d[k]) k = i;
  for (int i = 0; i < n; ++i) v[i] = V[i * n + k];
}

/* ---- normalisation ------------------------------------------------------- */

/* p' = s (p - c): centroid at the origin, root-mean-square distance sqrt(2). */
struct Norm {
  double s, cx, cy;
};

/* The mean c[0], c[1] of the m points x[2 idx[k]] (all points when idx is null). */
static void centroid(const double *x, const int *idx, int m, double *c)
{
  double cx = 0, cy = 0;
  for (int k = 0; k < m; ++k) {
    const int i = idx ? idx[k] : k;
    cx = cx + x[2 * i];
    cy = cy + x[2 * i + 1];
  }
  c[0] = cx / m;
  c[1] = cy / m;
}

/* Over the m points x[2 idx[k]] (all points when idx is null); 0 when they coincide. */
static int make_norm(const double *x, const int *idx, int m, Norm *nm)
{
  double c[2];
  centroid(x, idx, m, c);
  const double cx = c[0], cy = c[1];
  double d2 = 0;
  for (int k = 0; k < m; ++k) {
    const int i = idx ? idx[k] : k;
    const double dx = x[2 * i] - cx, dy = x[2 * i + 1] - cy;
    d2 = d2 + (dx * dx + dy * dy);
  }
  const double rms = std::sqrt(d2 / m);
  if (!(rms > 1e-300) || !std::isfinite(rms)) return 0;
  nm->s = std::sqrt(2.0) / rms;
  nm->cx = cx;
  nm->cy = cy;
  return 1;
}

/* The same for all m points by medians: the centroid at the median x and y, the
 * median distance from it sqrt(2), so that a few wild points among many cannot
 * squeeze the others together; by make_norm when half the points coincide.
 * scratch holds m doubles. */
static int make_robust_norm(const double *x, int m, double *scratch, Norm *nm)
{
  double c[2];
  for (int j = 0; j < 2; ++j) {
    for (int k = 0; k < m; ++k) scratch[k] = x[2 * k + j];
    std::nth_element(scratch, scratch + m / 2, scratch + m);
    c[j] = scratch[m / 2];
  }
  for (int k = 0; k < m; ++k) {
    const double dx = x[2 * k] - c[0], dy = x[2 * k + 1] - c[1];
    scratch[k] = std::sqrt(dx * dx + dy * dy);
  }
  std::nth_element(scratch, scratch + m / 2, scratch + m);
  const double dist = scratch[m / 2];
  if (!(dist > 1e-300) || !std::isfinite(dist)) return make_norm(x, 0, m, nm);
  nm->s = std::sqrt(2.0) / dist;
  nm->cx = c[0];
  nm->cy = c[1];
  return 1;
}

static void norm_matrix(const Norm &nm, double *N)
{
  const double v[9] = {nm.s, 0, -nm.s * nm.cx, 0, nm.s, -nm.s * nm.cy, 0, 0, 1};
  std::memcpy(N, v, sizeof v);
}

static void norm_inverse(const Norm &nm, double *N)
{
  const double v[9] = {1 / nm.s, 0, nm.cx, 0, 1 / nm.s, nm.cy, 0, 0, 1};
  std::memcpy(N, v, sizeof v);
}

/* The model in pixels from one in normalised coordinates. */
static void denormalise(int model, const Norm &n1, const Norm &n2, const double *Tn, double *T)
{
  double A[9], B[9], C[9];
  norm_matrix(n1, A);
  mul3(Tn, A, C);
  if (model == KV_FUNDAMENTAL) {
    double N2[9];
    norm_matrix(n2, N2);
    transpose3(N2, B);
  } else {
    norm_inverse(n2, B);
  }
  mul3(B, C, T);
}

/* ---- residuals ---------------------------------------------------------- */

static inline double residual_one(int model, const double *T, const double *p, const double *q)
{
  const double x = p[0], y = p[1];
  if (model != KV_FUNDAMENTAL) {
    const double w = T[6] * x + T[7] * y + T[8];
    if (!(std::fabs(w) > 1e-300)) return KV_INF;
    const double du = (T[0] * x + T[1] * y + T[2]) / w - q[0];
    const double dv = (T[3] * x + T[4] * y + T[5]) / w - q[1];
    return du * du + dv * dv;
  }
  const double a2 = T[0] * x + T[1] * y + T[2];
  const double b2 = T[3] * x + T[4] * y + T[5];
  const double c2 = T[6] * x + T[7] * y + T[8];
  const double a1 = T[0] * q[0] + T[3] * q[1] + T[6];
  const double b1 = T[1] * q[0] + T[4] * q[1] + T[7];
  const double num = q[0] * a2 + q[1] * b2 + c2;
  const double num2 = num * num;
  const double d2 = num2 / (a2 * a2 + b2 * b2);
  const double d1 = num2 / (a1 * a1 + b1 * b1);
  return d1 > d2 ? d1 : d2;
}

void kv_residuals(int model, const double *T, const double *x1, const double *x2, int n, double *e2)
{
  for (int k = 0; k < n; ++k) {
    const double e = residual_one(model, T, x1 + 2 * k, x2 + 2 * k);
    e2[k] = e >= 0 && e <= KV_INF ? e : KV_INF; /* NaN: undefined */
  }
}

/* Squared residuals of points k0 ... k0 + count - 1 into e2, one loop per kind of
 * model so that the compiler can keep it in vector lanes. */
static void residual_block(int model, const double *T, const double *x1, const double *x2, int k0, int count,
                           double *e2)
{
  const double *p = x1 + 2 * (size_t)k0, *q = x2 + 2 * (size_t)k0;
  if (model == KV_SIMILARITY || model == KV_AFFINE) {
    for (int k = 0; k < count; ++k) {
      const double du = T[0] * p[2 * k] + T[1] * p[2 * k + 1] + T[2] - q[2 * k];
      const double dv = T[3] * p[2 * k] + T[4] * p[2 * k + 1] + T[5] - q[2 * k + 1];
      e2[k] = du * du + dv * dv;
    }
  } else if (model == KV_HOMOGRAPHY) {
    for (int k = 0; k < count; ++k) {
      const double x = p[2 * k], y = p[2 * k + 1];
      const double w = T[6] * x + T[7] * y + T[8];
      const double du = (T[0] * x + T[1] * y + T[2]) / w - q[2 * k];
      const double dv = (T[3] * x + T[4] * y + T[5]) / w - q[2 * k + 1];
      const double e = du * du + dv * dv;
      e2[k] = std::fabs(w) > 1e-300 ? e : KV_INF;
    }
  } else {
    for (int k = 0; k < count; ++k) e2[k] = residual_one(model, T, p + 2 * k, q + 2 * k);
  }
}

enum { BLOCK = 64 };

/* Truncated cost of T over the m points; KV_INF as soon as it exceeds bound
 * (checked after each block of points). */
static double score(int model, const double *T, const double *x1, const double *x2, int m, double t2,
                    double bound, int *count)
{
  double cost = 0, e2[BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < m; k0 += BLOCK) {
    const int nb = m - k0 < BLOCK ? m - k0 : BLOCK;
    residual_block(model, T, x1, x2, k0, nb, e2);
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
  double e2[BLOCK];
  int c = 0;
  for (int k0 = 0; k0 < m; k0 += BLOCK) {
    const int nb = m - k0 < BLOCK ? m - k0 : BLOCK;
    residual_block(model, T, x1, x2, k0, nb, e2);
    for (int k = 0; k < nb; ++k)
      if (e2[k] <= t2) idx[c++] = k0 + k;
  }
  return c;
}

/* ---- minimal solvers, in normalised coordinates ----------------------------- */

static inline double area(const double *P, int a, int b, int c)
{
  return (P[2 * b] - P[2 * a]) * (P[2 * c + 1] - P[2 * a + 1]) -
         (P[2 * b + 1] - P[2 * a + 1]) * (P[2 * c] - P[2 * a]);
}

static int repeated(const double *P, int s)
{
  for (int a = 0; a < s; ++a)
    for (int b = a + 1; b < s; ++b) {
      const double dx = P[2 * a] - P[2 * b], dy = P[2 * a + 1] - P[2 * b + 1];
      if (!(dx * dx + dy * dy > DIST2_EPS)) return 1;
    }
  return 0;
}

static int solve_similarity(const double *P, const double *Q, double *T)
{
  const double px = P[2] - P[0], py = P[3] - P[1];
  const double qx = Q[2] - Q[0], qy = Q[3] - Q[1];
  const double den = px * px + py * py;
  if (!(den > DIST2_EPS) || !(qx * qx + qy * qy > DIST2_EPS)) return 0;
  const double a = (px * qx + py * qy) / den;
  const double b = (px * qy - py * qx) / den;
  const double v[9] = {a, -b, Q[0] - (a * P[0] - b * P[1]), b, a, Q[1] - (b * P[0] + a * P[1]), 0, 0, 1};
  std::memcpy(T, v, sizeof v);
  return 1;
}

static int solve_affine(const double *P, const double *Q, double *T)
{
  if (!(std::fabs(area(P, 0, 1, 2)) > AREA_EPS) || !(std::fabs(area(Q, 0, 1, 2)) > AREA_EPS)) return 0;
  const double M[9] = {P[0], P[1], 1, P[2], P[3], 1, P[4], P[5], 1};
  double Mi[9];
  if (!inv3(M, Mi)) return 0;
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < 3; ++j) T[3 * r + j] = Mi[3 * j] * Q[r] + Mi[3 * j + 1] * Q[2 + r] + Mi[3 * j + 2] * Q[4 + r];
  T[6] = 0;
  T[7] = 0;
  T[8] = 1;
  return 1;
}

/* The matrix that takes e1, e2, e3 and (1, 1, 1) to the four points of P. */
static int projective_basis(const double *P, double *A)
{
  const double M[9] = {P[0], P[2], P[4], P[1], P[3], P[5], 1, 1, 1};
  double Mi[9];
  if (!inv3(M, Mi)) return 0;
  for (int j = 0; j < 3; ++j) {
    const double l = Mi[3 * j] * P[6] + Mi[3 * j + 1] * P[7] + Mi[3 * j + 2];
    for (int i = 0; i < 3; ++i) A[3 * i + j] = M[3 * i + j] * l;
  }
  return 1;
}

static int solve_homography(const double *P, const double *Q, double *T)
{
  static const int tri[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  int sign = 0;
  for (int t = 0; t < 4; ++t) {
    const double a = area(P, tri[t][0], tri[t][1], tri[t][2]);
    const double b = area(Q, tri[t][0], tri[t][1], tri[t][2]);
    if (!(std::fabs(a) > AREA_EPS) || !(std::fabs(b) > AREA_EPS)) return 0;
    /* a homography of a visible plane keeps every triangle's orientation, or flips all */
    const int s = (a > 0) == (b > 0) ? 1 : -1;
    if (sign == 0) sign = s;
    else if (s != sign) return 0;
  }
  double A1[9], A2[9], A1i[9];
  if (!projective_basis(P, A1) || !projective_basis(Q, A2) || !inv3(A1, A1i)) return 0;
  mul3(A2, A1i, T);
  return 1;
}

/* Coefficients of det(a F1 + (1 - a) F2) = c3 a^3 + c2 a^2 + c1 a + c0. */
static void det_cubic(const double *F1, const double *F2, double *c)
{
  double d[4];
  const double at[4] = {0, 1, -1, 2};
  for (int k = 0; k < 4; ++k) {
    double F[9];
    for (int i = 0; i < 9; ++i) F[i] = at[k] * F1[i] + (1 - at[k]) * F2[i];
    d[k] = det3(F);
  }
  c[0] = d[0];
  c[2] = (d[1] + d[2]) / 2 - d[0];
  const double s13 = (d[1] - d[2]) / 2;              /* c1 + c3 */
  const double s14 = (d[3] - d[0] - 4 * c[2]) / 2;   /* c1 + 4 c3 */
  c[3] = (s14 - s13) / 3;
  c[1] = s13 - c[3];
}

static inline double poly3(const double *c, double a)
{
  return ((c[3] * a + c[2]) * a + c[1]) * a + c[0];
}

/* The root of the cubic c in [lo, hi], where it changes sign, by bisection. */
static double bisect(const double *c, double lo, double hi)
{
  double flo = poly3(c, lo);
  for (int it = 0; it < 200; ++it) {
    const double mid = lo + (hi - lo) / 2;
    if (!(mid > lo && mid < hi)) break;
    const double fm = poly3(c, mid);
    if (fm == 0) return mid;
    if ((fm > 0) == (flo > 0)) {
      lo = mid;
      flo = fm;
    } else {
      hi = mid;
    }
  }
  return lo + (hi - lo) / 2;
}

/* Real roots of c3 a^3 + c2 a^2 + c1 a + c0 (at most 3). */
static int cubic_roots(const double *c, double *roots)
{
  const double big = std::fmax(std::fmax(std::fabs(c[0]), std::fabs(c[1])), std::fmax(std::fabs(c[2]), std::fabs(c[3])));
  if (!(big > 0) || !std::isfinite(big)) return 0;
  if (!(std::fabs(c[3]) > 1e-12 * big)) { /* quadratic or linear */
    if (!(std::fabs(c[2]) > 1e-12 * big)) {
      if (!(std::fabs(c[1]) > 0)) return 0;
      roots[0] = -c[0] / c[1];
      return 1;
    }
    const double disc = c[1] * c[1] - 4 * c[2] * c[0];
    if (disc < 0) return 0;
    const double sq = std::sqrt(disc);
    const double qq = c[1] >= 0 ? -(c[1] + sq) / 2 : -(c[1] - sq) / 2;
    int k = 0;
    roots[k++] = qq / c[2];
    if (qq != 0) roots[k++] = c[0] / qq;
    return k;
  }
  const double m[4] = {c[0] / c[3], c[1] / c[3], c[2] / c[3], 1};
  const double R = 1 + std::fmax(std::fabs(m[0]), std::fmax(std::fabs(m[1]), std::fabs(m[2])));
  /* split at the critical points, 3 a^2 + 2 m2 a + m1 = 0 */
  double edges[4];
  int ne = 0;
  edges[ne++] = -R;
  const double disc = m[2] * m[2] - 3 * m[1];
  if (disc > 0) {
    const double sq = std::sqrt(disc);
    const double r1 = (-m[2] - sq) / 3, r2 = (-m[2] + sq) / 3;
    if (r1 > -R && r1 < R) edges[ne++] = r1;
    if (r2 > -R && r2 < R && r2 > edges[ne - 1]) edges[ne++] = r2;
  }
  edges[ne++] = R;
  int k = 0;
  for (int e = 0; e + 1 < ne; ++e) {
    const double f0 = poly3(m, edges[e]), f1 = poly3(m, edges[e + 1]);
    if (f0 == 0) {
      if (k == 0 || roots[k - 1] != edges[e]) roots[k++] = edges[e];
    } else if (f1 != 0 && (f0 > 0) != (f1 > 0)) {
      roots[k++] = bisect(m, edges[e], edges[e + 1]);
    }
  }
  return k;
}

static int solve_fundamental(const double *P, const double *Q, double (*T)[9])
{
  if (repeated(P, 7) || repeated(Q, 7)) return 0;
  double A[7][9];
  for (int r = 0; r < 7; ++r) {
    const double x = P[2 * r], y = P[2 * r + 1], u = Q[2 * r], v = Q[2 * r + 1];
    const double row[9] = {u * x, u * y, u, v * x, v * y, v, x, y, 1};
    std::memcpy(A[r], row, sizeof row);
  }
  /* reduced row echelon form with full pivoting: A = [I | R] in permuted columns */
  int col[9];
  for (int j = 0; j < 9; ++j) col[j] = j;
  for (int r = 0; r < 7; ++r) {
    int pi = r, pj = r;
    for (int i = r; i < 7; ++i)
      for (int j = r; j < 9; ++j)
        if (std::fabs(A[i][j]) > std::fabs(A[pi][pj])) {
          pi = i;
          pj = j;
        }
    if (!(std::fabs(A[pi][pj]) > 1e-9)) return 0;
    if (pi != r)
      for (int j = 0; j < 9; ++j) {
        const double t = A[r][j];
        A[r][j] = A[pi][j];
        A[pi][j] = t;
      }
    if (pj != r) {
      for (int i = 0; i < 7; ++i) {
        const double t = A[i][r];
        A[i][r] = A[i][pj];
        A[i][pj] = t;
      }
      const int t = col[r];
      col[r] = col[pj];
      col[pj] = t;
    }
    const double piv = A[r][r];
    for (int j = r; j < 9; ++j) A[r][j] = A[r][j] / piv;
    for (int i = 0; i < 7; ++i) {
      if (i == r || A[i][r] == 0) continue;
      const double f = A[i][r];
      for (int j = r; j < 9; ++j) A[i][j] = A[i][j] - f * A[r][j];
    }
  }
  double N[2][9];
  for (int f = 0; f < 2; ++f) {
    N[f][col[7]] = f == 0 ? 1 : 0;
    N[f][col[8]] = f == 1 ? 1 : 0;
    for (int i = 0; i < 7; ++i) N[f][col[i]] = -A[i][7 + f];
  }
  double c[4], roots[3];
  det_cubic(N[0], N[1], c);
  const int nr = cubic_roots(c, roots);
  int k = 0;
  for (int r = 0; r < nr; ++r) {
    if (!std::isfinite(roots[r])) continue;
    for (int i = 0; i < 9; ++i) T[k][i] = roots[r] * N[0][i] + (1 - roots[r]) * N[1][i];
    ++k;
  }
  return k;
}

/* ---- least-squares fits on the points idx[0 ... m - 1] --------------------- */

static int fit_similarity(const double *x1, const double *x2, const int *idx, int m, double *T)
{
  double mp[2], mq[2];
  centroid(x1, idx, m, mp);
  centroid(x2, idx, m, mq);
  double sxx = 0, sa = 0, sb = 0;
  for (int k = 0; k < m; ++k) {
    const int i = idx[k];
    const double px = x1[2 * i] - mp[0], py = x1[2 * i + 1] - mp[1];
    const double qx = x2[2 * i] - mq[0], qy = x2[2 * i + 1] - mq[1];
    sxx = sxx + (px * px + py * py);
    sa = sa + (px * qx + py * qy);
    sb = sb + (px * qy - py * qx);
  }
  if (!(sxx > 1e-300)) return 0;
  const double a = sa / sxx, b = sb / sxx;
  const double v[9] = {a, -b, mq[0] - (a * mp[0] - b * mp[1]), b, a, mq[1] - (b * mp[0] + a * mp[1]), 0, 0, 1};
  std::memcpy(T, v, sizeof v);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

static int fit_affine(const double *x1, const double *x2, const int *idx, int m, double *T)
{
  double mp[2], mq[2];
  centroid(x1, idx, m, mp);
  centroid(x2, idx, m, mq);
  double cxx = 0, cxy = 0, cyy = 0, bu[2] = {0, 0}, bv[2] = {0, 0};
  for (int k = 0; k < m; ++k) {
    const int i = idx[k];
    const double px = x1[2 * i] - mp[0], py = x1[2 * i + 1] - mp[1];
    const double qx = x2[2 * i] - mq[0], qy = x2[2 * i + 1] - mq[1];
    cxx = cxx + px * px;
    cxy = cxy + px * py;
    cyy = cyy + py * py;
    bu[0] = bu[0] + px * qx;
    bu[1] = bu[1] + py * qx;
    bv[0] = bv[0] + px * qy;
    bv[1] = bv[1] + py * qy;
  }
  const double det = cxx * cyy - cxy * cxy;
  if (!(det > 1e-12 * cxx * cyy) || !(det > 1e-300)) return 0; /* collinear points */
  const double a = (bu[0] * cyy - bu[1] * cxy) / det, b = (bu[1] * cxx - bu[0] * cxy) / det;
  const double c = (bv[0] * cyy - bv[1] * cxy) / det, d = (bv[1] * cxx - bv[0] * cxy) / det;
  const double v[9] = {a, b, mq[0] - (a * mp[0] + b * mp[1]), c, d, mq[1] - (c * mp[0] + d * mp[1]), 0, 0, 1};
  std::memcpy(T, v, sizeof v);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

/* The normalised direct linear transform on the points idx: the h (9 entries,
 * h[8] = 1) of the least algebraic error |A h| in normalised coordinates. A'A is
 * summed from its blocks (p p', u p p', v p p', (u^2 + v^2) p p' with p = (x, y,
 * 1)) and solved with h[8] fixed at 1, an 8 x 8 system; the eigenvector of the
 * smallest eigenvalue of A'A where that system is singular. */
static int dlt_homography(const double *x1, const double *x2, const int *idx, int m, const Norm &n1,
                          const Norm &n2, double *h)
{
  double S[6] = {0}, U[6] = {0}, V[6] = {0}, W[6] = {0}; /* xx xy x yy y 1 */
  for (int k = 0; k < m; ++k) {
    const int i = idx[k];
    const double x = n1.s * (x1[2 * i] - n1.cx), y = n1.s * (x1[2 * i + 1] - n1.cy);
    const double u = n2.s * (x2[2 * i] - n2.cx), v = n2.s * (x2[2 * i + 1] - n2.cy);
    const double r = u * u + v * v;
    const double q[6] = {x * x, x * y, x, y * y, y, 1};
    for (int j = 0; j < 6; ++j) {
      S[j] = S[j] + q[j];
      U[j] = U[j] + u * q[j];
      V[j] = V[j] + v * q[j];
      W[j] = W[j] + r * q[j];
    }
  }
  /* the 3 x 3 blocks, symmetric */
  static const int at[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  double AtA[81];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const int e = at[a][b];
      AtA[a * 9 + b] = S[e];
      AtA[(a + 3) * 9 + b + 3] = S[e];
      AtA[a * 9 + b + 3] = 0;
      AtA[(a + 3) * 9 + b] = 0;
      AtA[a * 9 + b + 6] = -U[e];
      AtA[(b + 6) * 9 + a] = -U[e];
      AtA[(a + 3) * 9 + b + 6] = -V[e];
      AtA[(b + 6) * 9 + a + 3] = -V[e];
      AtA[(a + 6) * 9 + b + 6] = W[e];
    }
  double A8[64], g[8];
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) A8[a * 8 + b] = AtA[a * 9 + b];
    g[a] = -AtA[a * 9 + 8];
  }
  if (solve_n(A8, g, 8)) {
    for (int a = 0; a < 8; ++a) h[a] = g[a];
    h[8] = 1;
    return 1;
  }
  smallest_eigenvector(AtA, 9, h);
  if (!(std::fabs(h[8]) > 1e-8)) return 0;
  for (int j = 0; j < 9; ++j) h[j] = h[j] / h[8];
  return 1;
}

/* The bounded loss of a squared residual s at scale c2 (a squared distance),
 * s c2 / (c2 + s): about s for small residuals and at most c2, so that a few
 * large residuals among the inliers pull the fit little. Its derivative, the
 * weight of s in a reweighted least-squares step, is the square of
 * c2 / (c2 + s), and the loss is s times that. */
static inline double loss_root_weight(double s, double c2) { return c2 / (c2 + s); }

/* The normal equations of a weighted least-squares step at h (h[8] = 1): J'WJ
 * (8 x 8) and J'Wr, and the loss of h. */
struct NormalEquations {
  double JtJ[64], Jtr[8], cost;
};

/* One pass over the points at h. The Jacobian rows of a point are
 * Ju = (q, 0, -u (x, y) / w) and Jv = (0, q, -v (x, y) / w) with q = (x, y, 1) / w,
 * so J'WJ is summed from 21 distinct sums per point. Coordinates are normalised:
 * the residuals are image 2's pixels times n2.s. */
static void normal_equations(const double *x1, const double *x2, const int *idx, int m, const Norm &n1,
                             const Norm &n2, const double *h, double c2, NormalEquations *ne)
{
  double Q[6] = {0}, QU[6] = {0}, QV[6] = {0}, R[3] = {0}, Jtr[8] = {0}, cost = 0;
  for (int k = 0; k < m; ++k) {
    const int i = idx[k];
    const double x = n1.s * (x1[2 * i] - n1.cx), y = n1.s * (x1[2 * i + 1] - n1.cy);
    const double iw = 1 / (h[6] * x + h[7] * y + 1);
    const double u = (h[0] * x + h[1] * y + h[2]) * iw, v = (h[3] * x + h[4] * y + h[5]) * iw;
    const double ru = u - n2.s * (x2[2 * i] - n2.cx), rv = v - n2.s * (x2[2 * i + 1] - n2.cy);
    const double e2 = ru * ru + rv * rv;
    const double sw = loss_root_weight(e2, c2); /* rows and residuals scaled by sw */
    cost = cost + e2 * sw;
    const double q[3] = {x * iw * sw, y * iw * sw, iw * sw};
    const double qq[6] = {q[0] * q[0], q[0] * q[1], q[0] * q[2], q[1] * q[1], q[1] * q[2], q[2] * q[2]};
    for (int j = 0; j < 6; ++j) Q[j] = Q[j] + qq[j];
    /* q_a times (x, y) / w, a = 0..2: the cross blocks, weighted by -u and -v */
    const double qp[6] = {q[0] * q[0], q[0] * q[1], q[1] * q[0], q[1] * q[1], q[2] * q[0], q[2] * q[1]};
    for (int j = 0; j < 6; ++j) {
      QU[j] = QU[j] - u * qp[j];
      QV[j] = QV[j] - v * qp[j];
    }
    const double r2 = u * u + v * v;
    R[0] = R[0] + r2 * qq[0];
    R[1] = R[1] + r2 * qq[1];
    R[2] = R[2] + r2 * qq[3];
    const double ws = sw * sw;
    const double e = -(u * ru + v * rv) * ws;
    for (int a = 0; a < 3; ++a) {
      Jtr[a] = Jtr[a] + q[a] * (ru * sw);
      Jtr[3 + a] = Jtr[3 + a] + q[a] * (rv * sw);
    }
    Jtr[6] = Jtr[6] + e * (x * iw);
    Jtr[7] = Jtr[7] + e * (y * iw);
  }
  static const int at[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  double *JtJ = ne->JtJ;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      JtJ[a * 8 + b] = Q[at[a][b]];
      JtJ[(a + 3) * 8 + b + 3] = Q[at[a][b]];
      JtJ[a * 8 + b + 3] = 0;
      JtJ[(a + 3) * 8 + b] = 0;
    }
    for (int b = 0; b < 2; ++b) {
      JtJ[a * 8 + 6 + b] = QU[2 * a + b];
      JtJ[(6 + b) * 8 + a] = QU[2 * a + b];
      JtJ[(a + 3) * 8 + 6 + b] = QV[2 * a + b];
      JtJ[(6 + b) * 8 + a + 3] = QV[2 * a + b];
    }
  }
  JtJ[6 * 8 + 6] = R[0];
  JtJ[6 * 8 + 7] = R[1];
  JtJ[7 * 8 + 6] = R[1];
  JtJ[7 * 8 + 7] = R[2];
  std::memcpy(ne->Jtr, Jtr, sizeof Jtr);
  ne->cost = cost;
}

/* Levenberg-Marquardt on the loss of the transfer errors from h (h[8] = 1 stays
 * fixed), each step a least-squares step with the points weighted by the loss's
 * derivative at their residuals; the pass that scores a step also gives the
 * next step's equations. Stops when a step gains less than 1e-7 of the loss. */
static void refine_homography(const double *x1, const double *x2, const int *idx, int m, const Norm &n1,
                              const Norm &n2, double c2, double *h)
{
  NormalEquations ne, trial;
  normal_equations(x1, x2, idx, m, n1, n2, h, c2, &ne);
  double lambda = 1e-3;
  for (int it = 0, tries = 0; it < 10 && tries < 20 && std::isfinite(ne.cost); ++tries) {
    double S[64], step[8], g[9];
    std::memcpy(S, ne.JtJ, sizeof S);
    for (int a = 0; a < 8; ++a) {
      S[a * 8 + a] = S[a * 8 + a] * (1 + lambda);
      step[a] = -ne.Jtr[a];
    }
    if (solve_n(S, step, 8)) {
      for (int a = 0; a < 8; ++a) g[a] = h[a] + step[a];
      g[8] = 1;
      normal_equations(x1, x2, idx, m, n1, n2, g, c2, &trial);
      if (trial.cost < ne.cost) {
        const int converged = ne.cost - trial.cost <= 1e-7 * ne.cost;
        std::memcpy(h, g, sizeof g);
        ne = trial;
        lambda = lambda / 10;
        ++it;
        if (converged) break;
        continue;
      }
    }
    lambda = lambda * 10;
  }
}

/* The normalised direct linear transform on the points idx, then, when scale > 0,
 * Levenberg-Marquardt on the bounded loss of the transfer errors at that scale
 * (pixels). */
static int fit_homography(const double *x1, const double *x2, const int *idx, int m, double scale,
                          const double *start, double *T)
{
  Norm n1, n2;
  double h[9];
  if (m < 4 || !make_norm(x1, idx, m, &n1) || !make_norm(x2, idx, m, &n2)) return 0;
  int have = 0;
  if (start && scale > 0) { /* the refinement goes on from the given model */
    double N1i[9], N2[9], A[9];
    norm_inverse(n1, N1i);
    norm_matrix(n2, N2);
    mul3(start, N1i, A);
    mul3(N2, A, h);
    if (std::fabs(h[8]) > 1e-8) {
      for (int j = 0; j < 9; ++j) h[j] = h[j] / h[8];
      have = 1;
    }
  }
  if (!have && !dlt_homography(x1, x2, idx, m, n1, n2, h)) return 0;
  if (scale > 0) refine_homography(x1, x2, idx, m, n1, n2, (scale * n2.s) * (scale * n2.s), h);
  denormalise(KV_HOMOGRAPHY, n1, n2, h, T);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

/* The normalised 8-point method with the rank-2 constraint. */
static int fit_fundamental(const double *x1, const double *x2, const int *idx, int m, double *T)
{
  Norm n1, n2;
  if (m < 8 || !make_norm(x1, idx, m, &n1) || !make_norm(x2, idx, m, &n2)) return 0;
  double AtA[81];
  std::memset(AtA, 0, sizeof AtA);
  for (int k = 0; k < m; ++k) {
    const int i = idx[k];
    const double x = n1.s * (x1[2 * i] - n1.cx), y = n1.s * (x1[2 * i + 1] - n1.cy);
    const double u = n2.s * (x2[2 * i] - n2.cx), v = n2.s * (x2[2 * i + 1] - n2.cy);
    const double r[9] = {u * x, u * y, u, v * x, v * y, v, x, y, 1};
    for (int a = 0; a < 9; ++a)
      for (int b = a; b < 9; ++b) AtA[a * 9 + b] = AtA[a * 9 + b] + r[a] * r[b];
  }
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < a; ++b) AtA[a * 9 + b] = AtA[b * 9 + a];
  double f[9];
  smallest_eigenvector(AtA, 9, f);
  /* F v = s3 u3 for the smallest singular value's right vector v, so
   * F (I - v v') is the nearest rank-2 matrix */
  double Ft[9], FtF[9], v[3];
  transpose3(f, Ft);
  mul3(Ft, f, FtF);
  smallest_eigenvector(FtF, 3, v);
  double F2[9];
  for (int i = 0; i < 3; ++i) {
    const double fv = f[3 * i] * v[0] + f[3 * i + 1] * v[1] + f[3 * i + 2] * v[2];
    for (int j = 0; j < 3; ++j) F2[3 * i + j] = f[3 * i + j] - fv * v[j];
  }
  denormalise(KV_FUNDAMENTAL, n1, n2, F2, T);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

/* refine: the loss scale of the homography's final refinement in pixels, 0 for
 * none; start: the model it goes on from (null: from the linear fit). */
static int fit_model(int model, const double *x1, const double *x2, const int *idx, int m, double refine,
                     const double *start, double *T)
{
  switch (model) {
    case KV_SIMILARITY: return m >= 2 && fit_similarity(x1, x2, idx, m, T);
    case KV_AFFINE: return m >= 3 && fit_affine(x1, x2, idx, m, T);
    case KV_HOMOGRAPHY: return fit_homography(x1, x2, idx, m, refine, start, T);
    default: return fit_fundamental(x1, x2, idx, m, T);
  }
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

int kv_required(int n, int s, int solutions, double p, double alpha)
{
  const int m = n - s;
  if (m <= 0 || !(p < 1)) return n + 1;
  /* log of the number of hypotheses: solutions * C(n, s) */
  double lnh = kv_log((double)solutions);
  for (int i = 0; i < s; ++i) lnh = lnh + (kv_log((double)(n - i)) - kv_log((double)(i + 1)));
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
      x0 = std::fmin(x0, x2[2 * k]);
      x1 = std::fmax(x1, x2[2 * k]);
      y0 = std::fmin(y0, x2[2 * k + 1]);
      y1 = std::fmax(y1, x2[2 * k + 1]);
    }
    const double nx = std::floor((x1 - x0) / c) + 1, ny = std::floor((y1 - y0) / c) + 1;
    double *cx = scratch, *cy = scratch + n;
    for (int k = 0; k < n; ++k) {
      cx[k] = std::floor((x2[2 * k] - x0) / c);
      cy[k] = std::floor((x2[2 * k + 1] - y0) / c);
    }
    if (nx * ny <= 4.0 * n) {
      for (int k = 0; k < n; ++k) cx[k] = cx[k] * ny + cy[k];
      clustered = bin_share(cx, n, 0, 1, nx * ny, iscratch);
    } else {
      int *order = iscratch;
      for (int k = 0; k < n; ++k) order[k] = k;
      std::sort(order, order + n, [cx, cy](int a, int b) {
        return cx[a] < cx[b] || (cx[a] == cx[b] && (cy[a] < cy[b] || (cy[a] == cy[b] && a < b)));
      });
      clustered = together_share(n, [cx, cy, order](int a, int b) {
        const int i = order[a], j = order[b];
        return cx[i] == cx[j] && cy[i] == cy[j];
      });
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

/* The distinct ones of the n correspondences (X1, X2), each first occurrence in
 * order: its point of image 2 goes to out (2 per point), and it is counted in *kd
 * when inlier[valid[k]] is set; returns their number. table holds cap >= 2 n ints
 * (an open hash table of the correspondences' four coordinates). */
static int distinct_matches(const double *X1, const double *X2, int n, const unsigned char *inlier,
                            const int *valid, int *table, int cap, double *out, int *kd)
{
  for (int j = 0; j < cap; ++j) table[j] = -1;
  int nd = 0;
  *kd = 0;
  for (int k = 0; k < n; ++k) {
    const double c[4] = {X1[2 * k], X1[2 * k + 1], X2[2 * k], X2[2 * k + 1]};
    uint64_t h = 0x6B657976657269ULL;
    for (int j = 0; j < 4; ++j) h = ks_rng_next(&h) ^ coordinate_bits(c[j]);
    int at = (int)(ks_rng_next(&h) % (uint64_t)cap), same = 0;
    for (; table[at] >= 0; at = at + 1 < cap ? at + 1 : 0) {
      const int i = table[at];
      if (X1[2 * i] == c[0] && X1[2 * i + 1] == c[1] && X2[2 * i] == c[2] && X2[2 * i + 1] == c[3]) {
        same = 1;
        break;
      }
    }
    if (same) continue;
    table[at] = k;
    out[2 * nd] = c[2];
    out[2 * nd + 1] = c[3];
    ++nd;
    *kd += inlier[valid[k]];
  }
  return nd;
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
  Norm n1, n2;
  if (nv < support || !make_robust_norm(X1, nv, P, &n1) || !make_robust_norm(X2, nv, P, &n2)) return;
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
      case KV_SIMILARITY: nm = repeated(SP, 2) || repeated(SQ, 2) ? 0 : solve_similarity(SP, SQ, Tn[0]); break;
      case KV_AFFINE: nm = solve_affine(SP, SQ, Tn[0]); break;
      case KV_HOMOGRAPHY: nm = solve_homography(SP, SQ, Tn[0]); break;
      default: nm = solve_fundamental(SP, SQ, Tn); break;
    }
    int improved = 0;
    for (int c = 0; c < nm; ++c) {
      double T[9];
      denormalise(model, n1, n2, Tn[c], T);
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
      if (!fit_model(model, X1, X2, idx, m, 0, 0, T)) break;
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
   * then the refined fit (homography), repeated while its inliers change */
  int m = collect_inliers(model, best, X1, X2, nv, t2, idx);
  /* the loss's scale: a third of the inlier threshold */
  const double scale = opt->max_distance / 3;
  for (int round = 0, refine = 0; round < 12; ++round) {
    double T[9];
    if (!fit_model(model, X1, X2, idx, m, refine ? scale : 0, best, T)) break;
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
    sum = sum + std::sqrt(residual_one(model, best, X1 + 2 * k, X2 + 2 * k));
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
  const int nd = distinct_matches(X1, X2, nv, inlier, valid, idx, 2 * nv, P, &kd); /* idx and fresh */
  res->chance = kv_chance(model, P, nd, opt->max_distance, Q, idx);
  res->required = kv_required(nd, s, model == KV_FUNDAMENTAL ? 3 : 1, res->chance, KV_SIGNIFICANCE);
  res->ndistinct = nd;
  res->kdistinct = kd;
  res->status = kd >= res->required ? KV_OK : KV_WEAK;
}

/* ---- the gateway ------------------------------------------------------ */

static int is_integer_in(const mxArray *a, double lo, double hi)
{
  if (!uIsRealScalar(a)) return 0;
  const double v = *mxGetPr(a);
  return v >= lo && v <= hi && v == std::floor(v);
}

/* A frame matrix: real, full, double or single. */
static int is_frames_class(const mxArray *a)
{
  const mxClassID c = mxGetClassID(a);
  return (c == mxDOUBLE_CLASS || c == mxSINGLE_CLASS) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* Refuses a frame matrix that is not 2 x K points, 4 x K frames or 6 x K affine
 * frames (x and y first; [] stands for no frame), saying the size it has. */
static void check_frames_shape(const mxArray *a, const char *name)
{
  const size_t nd = (size_t)mxGetNumberOfDimensions(a);
  const mwSize *dims = mxGetDimensions(a);
  const size_t rows = (size_t)dims[0];
  if (nd == 2 && (rows == 2 || rows == 4 || rows == 6 || (rows == 0 && dims[1] == 0))) return;
  char size[160];
  int at = 0;
  for (size_t d = 0; d < nd && at < 120; ++d)
    at += std::snprintf(size + at, sizeof size - (size_t)at, d ? " x %zu" : "%zu", (size_t)dims[d]);
  char msg[320];
  std::snprintf(msg, sizeof msg, "%s must be 2 x K points, 4 x K frames or 6 x K affine frames, not %s", name,
                size);
  mexErrMsgTxt(msg);
}

/* The count elements of the numeric array a as doubles into out. The class,
 * sizes and data are asked of the host once per array (in a host an inquiry can
 * cost far more than reading an element). */
template <class T> static void widen(const void *d, size_t count, double *out)
{
  for (size_t i = 0; i < count; ++i) out[i] = (double)((const T *)d)[i];
}

static void read_numeric(const mxArray *a, size_t count, double *out)
{
  const void *d = mxGetData(a);
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: widen<double>(d, count, out); break;
    case mxSINGLE_CLASS: widen<float>(d, count, out); break;
    case mxINT8_CLASS: widen<int8_t>(d, count, out); break;
    case mxUINT8_CLASS: widen<uint8_t>(d, count, out); break;
    case mxINT16_CLASS: widen<int16_t>(d, count, out); break;
    case mxUINT16_CLASS: widen<uint16_t>(d, count, out); break;
    case mxINT32_CLASS: widen<int32_t>(d, count, out); break;
    case mxUINT32_CLASS: widen<uint32_t>(d, count, out); break;
    case mxINT64_CLASS: widen<int64_t>(d, count, out); break;
    case mxUINT64_CLASS: widen<uint64_t>(d, count, out); break;
    default:
      for (size_t i = 0; i < count; ++i) out[i] = -1;
      break;
  }
}

/* x and y of the frames of F (rows rows, double or single) at the 1-based
 * columns cols[0], cols[2], ... (n of them, checked), into p. */
template <class T> static void gather_points(const T *f, size_t rows, const double *cols, int n, double *p)
{
  for (int k = 0; k < n; ++k) {
    const size_t at = ((size_t)cols[2 * k] - 1) * rows;
    p[2 * k] = f[at];
    p[2 * k + 1] = f[at + 1];
  }
}

static void frame_points(const mxArray *F, const double *cols, int n, double *p)
{
  const size_t rows = (size_t)mxGetM(F);
  if (mxGetClassID(F) == mxDOUBLE_CLASS)
    gather_points(mxGetPr(F), rows, cols, n, p);
  else
    gather_points((const float *)mxGetData(F), rows, cols, n, p);
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 8) mexErrMsgTxt("Eight input arguments required: F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED");
  if (nout > 3) mexErrMsgTxt("Too many output arguments");
  if (!is_frames_class(in[0])) mexErrMsgTxt("F1 must be a real double or single matrix");
  if (!is_frames_class(in[1])) mexErrMsgTxt("F2 must be a real double or single matrix");
  check_frames_shape(in[0], "F1");
  check_frames_shape(in[1], "F2");
  const mxArray *M = in[2];
  const size_t mcount = (size_t)mxGetM(M) * (size_t)mxGetN(M);
  if (!mxIsNumeric(M) || mxIsComplex(M) || mxIsSparse(M) || mxGetNumberOfDimensions(M) != 2 ||
      (mxGetM(M) != 2 && mcount != 0))
    mexErrMsgTxt("M must be a 2 x N matrix of column indices");
  int n = 0;
  if (!size_to_int(mcount / 2, &n) || n > (INT_MAX - 1) / 8)
    mexErrMsgTxt("M is too large: its number of columns must fit in a 32-bit int");
  if (!is_integer_in(in[3], 0, 3)) mexErrMsgTxt("MODEL must be 0, 1, 2 or 3");
  if (!uIsRealScalar(in[4]) || !(*mxGetPr(in[4]) > 0) || !std::isfinite(*mxGetPr(in[4])))
    mexErrMsgTxt("MAXDIST must be a positive finite scalar");
  if (!uIsRealScalar(in[5]) || !(*mxGetPr(in[5]) > 0) || !(*mxGetPr(in[5]) <= 1))
    mexErrMsgTxt("CONF must be a scalar in (0, 1]");
  if (!is_integer_in(in[6], 1, (double)INT_MAX)) mexErrMsgTxt("MAXITER must be an integer from 1 to 2^31 - 1");
  if (!is_integer_in(in[7], 0, 9007199254740992.0)) mexErrMsgTxt("SEED must be an integer from 0 to 2^53");

  KvOptions opt;
  opt.model = (int)*mxGetPr(in[3]);
  opt.max_distance = *mxGetPr(in[4]);
  opt.confidence = *mxGetPr(in[5]);
  opt.max_iterations = (int)*mxGetPr(in[6]);
  opt.seed = (uint64_t)*mxGetPr(in[7]);

  /* the matches, the matched points, then the core's workspace */
  const size_t nn = (size_t)(n > 0 ? n : 1);
  double *x = (double *)mxMalloc(sizeof(double) * (6 * nn + kv_workspace_doubles(n)));
  double *m = x, *x1 = x + 2 * nn, *x2 = x + 4 * nn;
  read_numeric(M, mcount, m);
  const double K1 = (double)mxGetN(in[0]) * (mxGetM(in[0]) > 0), K2 = (double)mxGetN(in[1]) * (mxGetM(in[1]) > 0);
  for (size_t k = 0; k < mcount; k += 2) {
    const double a = m[k], b = m[k + 1];
    if (!(a >= 1 && a <= K1 && a == std::floor(a)) || !(b >= 1 && b <= K2 && b == std::floor(b))) {
      mxFree(x);
      mexErrMsgTxt("M must hold integer column indices of F1 (row 1) and F2 (row 2)");
    }
  }
  frame_points(in[0], m, n, x1);
  frame_points(in[1], m + 1, n, x2);
  int *iwork = (int *)mxMalloc(sizeof(int) * kv_workspace_ints(n));
  unsigned char *flags = (unsigned char *)mxMalloc(nn);
  KvResult res;
  kv_verify(x1, x2, n, &opt, x + 6 * nn, iwork, flags, &res);

  if (res.status == KV_OK || res.status == KV_WEAK) {
    out[0] = mxCreateDoubleMatrix(3, 3, mxREAL);
    double *T = mxGetPr(out[0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) T[i + 3 * j] = res.T[3 * i + j];
  } else {
    out[0] = mxCreateDoubleMatrix(0, 0, mxREAL);
  }
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(1, n, mxREAL);
    double *f = mxGetPr(out[1]);
    for (int k = 0; k < n; ++k) f[k] = flags[k];
  }
  if (nout > 2) {
    out[2] = mxCreateDoubleMatrix(1, 9, mxREAL);
    double *S = mxGetPr(out[2]);
    S[0] = res.status;
    S[1] = res.iterations;
    S[2] = res.ninliers;
    S[3] = res.residual;
    S[4] = res.nvalid;
    S[5] = res.required;
    S[6] = res.ndistinct;
    S[7] = res.kdistinct;
    S[8] = res.chance;
  }
  mxFree(flags);
  mxFree(iwork);
  mxFree(x);
}
