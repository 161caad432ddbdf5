/* kv_solvers.cpp - keyverify's arithmetic: small matrices, normalisation,
 * residuals and the minimal solvers.
 *
 * Sections: small matrices (products, inverse, a linear system, the symmetric
 * eigenproblem by cyclic Jacobi rotations); normalisation (each image's points
 * moved and scaled so that their spread is about 1: the median point at the
 * origin, the median distance from it sqrt(2) for the whole set, the centroid and
 * the root-mean-square distance for a fit's own points); residuals (the transfer
 * error in image 2 for the maps, the larger of the two distances to the epipolar
 * lines for the fundamental matrix); the minimal solvers, in normalised
 * coordinates: the 2-point similarity, the 3-point affine map, the 4-point
 * homography (the two projective bases of the four points; a sample that would
 * fold the quadrilateral is refused) and the 7-point fundamental matrix (the null
 * space of the 7 x 9 system, then the real roots of the cubic
 * det(a F1 + (1 - a) F2) = 0). Samples with repeated points or collinear triples
 * give no model.
 *
 * Only additions, multiplications, divisions and square roots, in a fixed order:
 * the same bits on every machine.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kv_internal.h"

/* In normalised coordinates (spread about 1): smaller areas count as collinear,
 * smaller squared distances as the same point. */
static const double AREA_EPS = 1e-7;
static const double DIST2_EPS = 1e-14;

/* ---- small matrices (row-major) ------------------------------------------ */

void kv_mul3(const double *A, const double *B, double *C)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

void kv_transpose3(const double *A, double *B)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[3 * j + i] = A[3 * i + j];
}

double kv_det3(const double *A)
{
  return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
         A[2] * (A[3] * A[7] - A[4] * A[6]);
}

/* B = inverse of A by the adjugate; 0 when A is singular or not finite. */
int kv_inv3(const double *A, double *B)
{
  const double d = kv_det3(A);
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
int kv_solve_n(double *A, double *b, int n)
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
void kv_smallest_eigenvector(double *A, int n, double *v)
{
  double V[81], d[9];
  kv_jacobi(A, n, V, d);
  int k = 0;
  for (int i = 1; i < n; ++i)
    if (d[i] < d[k]) k = i;
  for (int i = 0; i < n; ++i) v[i] = V[i * n + k];
}

/* ---- normalisation ------------------------------------------------------- */

/* The mean c[0], c[1] of the m points x[2 idx[k]] (all points when idx is null). */
void kv_centroid(const double *x, const int *idx, int m, double *c)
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
int kv_make_norm(const double *x, const int *idx, int m, KvNorm *nm)
{
  double c[2];
  kv_centroid(x, idx, m, c);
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
 * squeeze the others together; by kv_make_norm when half the points coincide.
 * scratch holds m doubles. */
int kv_make_robust_norm(const double *x, int m, double *scratch, KvNorm *nm)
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
  if (!(dist > 1e-300) || !std::isfinite(dist)) return kv_make_norm(x, 0, m, nm);
  nm->s = std::sqrt(2.0) / dist;
  nm->cx = c[0];
  nm->cy = c[1];
  return 1;
}

void kv_norm_matrix(const KvNorm &nm, double *N)
{
  const double v[9] = {nm.s, 0, -nm.s * nm.cx, 0, nm.s, -nm.s * nm.cy, 0, 0, 1};
  std::memcpy(N, v, sizeof v);
}

void kv_norm_inverse(const KvNorm &nm, double *N)
{
  const double v[9] = {1 / nm.s, 0, nm.cx, 0, 1 / nm.s, nm.cy, 0, 0, 1};
  std::memcpy(N, v, sizeof v);
}

/* The model in pixels from one in normalised coordinates. */
void kv_denormalise(int model, const KvNorm &n1, const KvNorm &n2, const double *Tn, double *T)
{
  double A[9], B[9], C[9];
  kv_norm_matrix(n1, A);
  kv_mul3(Tn, A, C);
  if (model == KV_FUNDAMENTAL) {
    double N2[9];
    kv_norm_matrix(n2, N2);
    kv_transpose3(N2, B);
  } else {
    kv_norm_inverse(n2, B);
  }
  kv_mul3(B, C, T);
}

/* ---- residuals ---------------------------------------------------------- */

double kv_residual_one(int model, const double *T, const double *p, const double *q)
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
    const double e = kv_residual_one(model, T, x1 + 2 * k, x2 + 2 * k);
    e2[k] = e >= 0 && e <= KV_INF ? e : KV_INF; /* NaN: undefined */
  }
}

/* Squared residuals of points k0 ... k0 + count - 1 into e2, one loop per kind of
 * model so that the compiler can keep it in vector lanes. */
void kv_residual_block(int model, const double *T, const double *x1, const double *x2, int k0, int count,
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
    for (int k = 0; k < count; ++k) e2[k] = kv_residual_one(model, T, p + 2 * k, q + 2 * k);
  }
}

/* ---- minimal solvers, in normalised coordinates ----------------------------- */

static inline double area(const double *P, int a, int b, int c)
{
  return (P[2 * b] - P[2 * a]) * (P[2 * c + 1] - P[2 * a + 1]) -
         (P[2 * b + 1] - P[2 * a + 1]) * (P[2 * c] - P[2 * a]);
}

int kv_repeated(const double *P, int s)
{
  for (int a = 0; a < s; ++a)
    for (int b = a + 1; b < s; ++b) {
      const double dx = P[2 * a] - P[2 * b], dy = P[2 * a + 1] - P[2 * b + 1];
      if (!(dx * dx + dy * dy > DIST2_EPS)) return 1;
    }
  return 0;
}

int kv_solve_similarity(const double *P, const double *Q, double *T)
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

int kv_solve_affine(const double *P, const double *Q, double *T)
{
  if (!(std::fabs(area(P, 0, 1, 2)) > AREA_EPS) || !(std::fabs(area(Q, 0, 1, 2)) > AREA_EPS)) return 0;
  const double M[9] = {P[0], P[1], 1, P[2], P[3], 1, P[4], P[5], 1};
  double Mi[9];
  if (!kv_inv3(M, Mi)) return 0;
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
  if (!kv_inv3(M, Mi)) return 0;
  for (int j = 0; j < 3; ++j) {
    const double l = Mi[3 * j] * P[6] + Mi[3 * j + 1] * P[7] + Mi[3 * j + 2];
    for (int i = 0; i < 3; ++i) A[3 * i + j] = M[3 * i + j] * l;
  }
  return 1;
}

int kv_solve_homography(const double *P, const double *Q, double *T)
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
  if (!projective_basis(P, A1) || !projective_basis(Q, A2) || !kv_inv3(A1, A1i)) return 0;
  kv_mul3(A2, A1i, T);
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
    d[k] = kv_det3(F);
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

int kv_solve_fundamental(const double *P, const double *Q, double (*T)[9])
{
  if (kv_repeated(P, 7) || kv_repeated(Q, 7)) return 0;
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
