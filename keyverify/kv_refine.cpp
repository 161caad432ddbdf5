/* kv_refine.cpp - least-squares fits of keyverify's models to a set of matches.
 *
 * Similarity and affine map: linear least squares on the transfer error.
 * Homography: the normalised direct linear transform, then (for the final fit)
 * Levenberg-Marquardt on a bounded loss of the transfer errors, s c^2 / (c^2 + s)
 * for a squared error s with c a third of the inlier threshold (about least
 * squares for small errors, while the few large errors that pass the threshold
 * pull the fit little). Fundamental matrix: the normalised 8-point method with
 * rank 2 enforced. Each fit normalises its own points (centroid at the origin,
 * root-mean-square distance sqrt(2)).
 */
#include <cmath>
#include <cstring>

#include "kv_internal.h"

/* ---- least-squares fits on the points idx[0 ... m - 1] --------------------- */

static int fit_similarity(const double *x1, const double *x2, const int *idx, int m, double *T)
{
  double mp[2], mq[2];
  kv_centroid(x1, idx, m, mp);
  kv_centroid(x2, idx, m, mq);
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
  kv_centroid(x1, idx, m, mp);
  kv_centroid(x2, idx, m, mq);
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
static int dlt_homography(const double *x1, const double *x2, const int *idx, int m, const KvNorm &n1,
                          const KvNorm &n2, double *h)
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
  if (kv_solve_n(A8, g, 8)) {
    for (int a = 0; a < 8; ++a) h[a] = g[a];
    h[8] = 1;
    return 1;
  }
  kv_smallest_eigenvector(AtA, 9, h);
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
static void normal_equations(const double *x1, const double *x2, const int *idx, int m, const KvNorm &n1,
                             const KvNorm &n2, const double *h, double c2, NormalEquations *ne)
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

/* How far the map g moves the corners of the box (normalised coordinates of
 * image 1: x0, y0, x1, y1) from where h puts them: the largest distance. */
static double corner_move(const double *box, const double *h, const double *g)
{
  double d = 0;
  for (int c = 0; c < 4; ++c) {
    const double x = box[2 * (c & 1)], y = box[1 + 2 * (c >> 1)];
    const double wh = h[6] * x + h[7] * y + 1, wg = g[6] * x + g[7] * y + 1;
    const double du = (g[0] * x + g[1] * y + g[2]) / wg - (h[0] * x + h[1] * y + h[2]) / wh;
    const double dv = (g[3] * x + g[4] * y + g[5]) / wg - (h[3] * x + h[4] * y + h[5]) / wh;
    d = std::fmax(d, std::sqrt(du * du + dv * dv));
  }
  return d;
}

/* Levenberg-Marquardt on the loss of the transfer errors from h (h[8] = 1 stays
 * fixed), each step a least-squares step with the points weighted by the loss's
 * derivative at their residuals; the pass that scores a step also gives the
 * next step's equations. Stops when a step gains less than 1e-7 of the loss, or
 * before a step that moves the corners of the points' box by less than
 * KV_LM_STILL of the loss's scale (a thousandth of a pixel at the default
 * threshold: the model is as good as still). */
static const double KV_LM_STILL = 1e-3;
static void refine_homography(const double *x1, const double *x2, const int *idx, int m, const KvNorm &n1,
                              const KvNorm &n2, double c2, double *h)
{
  double box[4] = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (int k = 0; k < m; ++k) {
    const double x = n1.s * (x1[2 * idx[k]] - n1.cx), y = n1.s * (x1[2 * idx[k] + 1] - n1.cy);
    box[0] = x < box[0] ? x : box[0];
    box[1] = y < box[1] ? y : box[1];
    box[2] = x > box[2] ? x : box[2];
    box[3] = y > box[3] ? y : box[3];
  }
  const double still = KV_LM_STILL * std::sqrt(c2);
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
    if (kv_solve_n(S, step, 8)) {
      for (int a = 0; a < 8; ++a) g[a] = h[a] + step[a];
      g[8] = 1;
      if (corner_move(box, h, g) < still) break;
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
  KvNorm n1, n2;
  double h[9];
  if (m < 4 || !kv_make_norm(x1, idx, m, &n1) || !kv_make_norm(x2, idx, m, &n2)) return 0;
  int have = 0;
  if (start && scale > 0) { /* the refinement goes on from the given model */
    double N1i[9], N2[9], A[9];
    kv_norm_inverse(n1, N1i);
    kv_norm_matrix(n2, N2);
    kv_mul3(start, N1i, A);
    kv_mul3(N2, A, h);
    if (std::fabs(h[8]) > 1e-8) {
      for (int j = 0; j < 9; ++j) h[j] = h[j] / h[8];
      have = 1;
    }
  }
  if (!have && !dlt_homography(x1, x2, idx, m, n1, n2, h)) return 0;
  if (scale > 0) refine_homography(x1, x2, idx, m, n1, n2, (scale * n2.s) * (scale * n2.s), h);
  kv_denormalise(KV_HOMOGRAPHY, n1, n2, h, T);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

/* The normalised 8-point method with the rank-2 constraint. */
static int fit_fundamental(const double *x1, const double *x2, const int *idx, int m, double *T)
{
  KvNorm n1, n2;
  if (m < 8 || !kv_make_norm(x1, idx, m, &n1) || !kv_make_norm(x2, idx, m, &n2)) return 0;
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
  kv_smallest_eigenvector(AtA, 9, f);
  /* F v = s3 u3 for the smallest singular value's right vector v, so
   * F (I - v v') is the nearest rank-2 matrix */
  double Ft[9], FtF[9], v[3];
  kv_transpose3(f, Ft);
  kv_mul3(Ft, f, FtF);
  kv_smallest_eigenvector(FtF, 3, v);
  double F2[9];
  for (int i = 0; i < 3; ++i) {
    const double fv = f[3 * i] * v[0] + f[3 * i + 1] * v[1] + f[3 * i + 2] * v[2];
    for (int j = 0; j < 3; ++j) F2[3 * i + j] = f[3 * i + j] - fv * v[j];
  }
  kv_denormalise(KV_FUNDAMENTAL, n1, n2, F2, T);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

int kv_fit_homography_normalised(const double *p, const double *q, const int *idx, int m, const KvNorm &n1,
                                 const KvNorm &n2, double *T)
{
  const KvNorm same = {1, 0, 0};
  double h[9];
  if (m < 4 || !dlt_homography(p, q, idx, m, same, same, h)) return 0;
  kv_denormalise(KV_HOMOGRAPHY, n1, n2, h, T);
  for (int j = 0; j < 9; ++j)
    if (!std::isfinite(T[j])) return 0;
  return 1;
}

/* refine: the loss scale of the homography's final refinement in pixels, 0 for
 * none; start: the model it goes on from (null: from the linear fit). */
int kv_fit_model(int model, const double *x1, const double *x2, const int *idx, int m, double refine,
                     const double *start, double *T)
{
  switch (model) {
    case KV_SIMILARITY: return m >= 2 && fit_similarity(x1, x2, idx, m, T);
    case KV_AFFINE: return m >= 3 && fit_affine(x1, x2, idx, m, T);
    case KV_HOMOGRAPHY: return fit_homography(x1, x2, idx, m, refine, start, T);
    default: return fit_fundamental(x1, x2, idx, m, T);
  }
}

/* ---- how well the inliers fix a map ----------------------------------------- */

/* The derivatives of the mapped point (x, y) of p (normalised) under Hn (pixels
 * of image 2) with respect to Hn's entries: rows dx, dy of np doubles each (9 for
 * the homography, 6 for the affine map: its first two rows). */
static void map_derivatives(int np, const double *Hn, double px, double py, double *dx, double *dy)
{
  const double p[3] = {px, py, 1};
  const double w = np == 9 ? Hn[6] * px + Hn[7] * py + Hn[8] : 1;
  for (int j = 0; j < np; ++j) dx[j] = dy[j] = 0;
  for (int j = 0; j < 3; ++j) {
    dx[j] = p[j] / w;
    dy[3 + j] = p[j] / w;
  }
  if (np == 9) {
    const double x = (Hn[0] * px + Hn[1] * py + Hn[2]) / w, y = (Hn[3] * px + Hn[4] * py + Hn[5]) / w;
    for (int j = 0; j < 3; ++j) {
      dx[6 + j] = -x * p[j] / w;
      dy[6 + j] = -y * p[j] / w;
    }
  }
}

double kv_corner_spread(int model, const double *T, const double *x1, const double *x2, const int *idx, int m,
                        double t)
{
  const int np = model == KV_HOMOGRAPHY ? 9 : 6, dof = model == KV_HOMOGRAPHY ? 8 : 6;
  KvNorm n1;
  if (2 * m <= dof || !kv_make_norm(x1, idx, m, &n1)) return KV_INF;
  /* each coordinate's error: the residuals' over the fit's degrees of freedom,
   * at most t / 2 (a residual spread evenly over the disc of radius t) */
  double e2 = 0;
  for (int k = 0; k < m; ++k) e2 = e2 + kv_residual_one(model, T, x1 + 2 * idx[k], x2 + 2 * idx[k]);
  const double sigma = std::fmin(std::sqrt(e2 / (2 * m - dof)), t / 2); /* NaN: t / 2 */
  /* Hn = T N1^-1, the map from normalised points, entries of norm 1 */
  double N[9], Hn[9];
  kv_norm_inverse(n1, N);
  kv_mul3(T, N, Hn);
  double norm = 0;
  for (int j = 0; j < 9; ++j) norm = norm + Hn[j] * Hn[j];
  norm = std::sqrt(norm);
  if (!(norm > 1e-300) || !std::isfinite(norm)) return KV_INF;
  for (int j = 0; j < 9; ++j) Hn[j] = Hn[j] / norm;
  /* J'J of the transfer errors, and the box of the points */
  double A[81] = {0}, dx[9], dy[9];
  double lo[2] = {KV_INF, KV_INF}, hi[2] = {-KV_INF, -KV_INF};
  for (int k = 0; k < m; ++k) {
    const double *p = x1 + 2 * idx[k];
    for (int j = 0; j < 2; ++j) {
      lo[j] = p[j] < lo[j] ? p[j] : lo[j];
      hi[j] = p[j] > hi[j] ? p[j] : hi[j];
    }
    map_derivatives(np, Hn, n1.s * (p[0] - n1.cx), n1.s * (p[1] - n1.cy), dx, dy);
    for (int r = 0; r < np; ++r)
      for (int c = 0; c < np; ++c) A[r * np + c] = A[r * np + c] + (dx[r] * dx[c] + dy[r] * dy[c]);
  }
  if (np == 9) {
    /* the homography's scale is free (J Hn = 0, and so for every mapped point):
     * Hn Hn' fills that direction and changes no spread */
    double trace = 0;
    for (int j = 0; j < 9; ++j) trace = trace + A[j * 9 + j];
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c) A[r * 9 + c] = A[r * 9 + c] + trace / 9 * Hn[r] * Hn[c];
  }
  /* at each corner: sigma^2 (d (J'J)^-1 d') summed over the rows d of the
   * derivatives there */
  double worst = 0;
  for (int corner = 0; corner < 4; ++corner) {
    const double cx = corner & 1 ? hi[0] : lo[0], cy = corner & 2 ? hi[1] : lo[1];
    map_derivatives(np, Hn, n1.s * (cx - n1.cx), n1.s * (cy - n1.cy), dx, dy);
    double var = 0;
    for (int row = 0; row < 2; ++row) {
      const double *d = row ? dy : dx;
      double B[81], y[9];
      std::memcpy(B, A, sizeof B);
      std::memcpy(y, d, np * sizeof(double));
      if (!kv_solve_n(B, y, np)) return KV_INF;
      for (int j = 0; j < np; ++j) var = var + d[j] * y[j];
    }
    const double sd = sigma * std::sqrt(std::fmax(var, 0.0));
    if (!(sd <= worst)) worst = sd; /* NaN: undetermined */
  }
  return worst;
}
