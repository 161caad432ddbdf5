/* keyverify.h - the robust model fitting core of keyverify, over plain arrays.
 *
 * kv_verify fits a similarity, an affine map, a homography or a fundamental matrix
 * to n point correspondences (x1[2k], x1[2k+1]) -> (x2[2k], x2[2k+1]) by random
 * sampling with a truncated quadratic cost, marks the inliers, and tells whether
 * their number is more than chance explains (KV_OK) or not (KV_WEAK). It takes no
 * memory of its own: the caller passes a workspace of kv_workspace_doubles(n)
 * doubles and kv_workspace_ints(n) ints. Every step uses only additions,
 * multiplications, divisions and square roots in a fixed order, and the samples
 * come from the seeded generator (ks_rng.h), so the same input gives the same bits on
 * every machine.
 */
#ifndef KEYSIFT_KEYVERIFY_H
#define KEYSIFT_KEYVERIFY_H

#include <cstddef>
#include <cstdint>

enum { KV_SIMILARITY = 0, KV_AFFINE = 1, KV_HOMOGRAPHY = 2, KV_FUNDAMENTAL = 3 };
enum { KV_OK = 0, KV_TOO_FEW = 1, KV_NO_MODEL = 2, KV_WEAK = 3, KV_DEGENERATE = 4 };
/* Why a significant support does not determine the model (KV_DEGENERATE). */
enum { KV_PLANAR = 1, KV_BAND = 2, KV_PARTIAL = 3 };

/* The significance bound: a model is KV_OK when the expected number of models as
 * well supported as it, among the hypotheses the search drew on unrelated matches,
 * is at most this (see kv_required_drawn). */
#define KV_SIGNIFICANCE 0.01

struct KvOptions {
  int model;             /* KV_SIMILARITY ... KV_FUNDAMENTAL */
  double max_distance;   /* inlier threshold in pixels, > 0 */
  double confidence;     /* in (0, 1] */
  int max_iterations;    /* >= 1 */
  uint64_t seed;
  const double *score;   /* n values, smaller is better (a match's distance ratio, say): samples come
                            from a growing pool of the best first; null: uniform samples */
};

struct KvResult {
  int status;          /* KV_OK; KV_TOO_FEW (fewer usable matches than a sample); KV_NO_MODEL (none
                          with kv_min_support distinct inliers); KV_WEAK (a model, but with fewer
                          distinct inliers than required: chance explains it); KV_DEGENERATE (a
                          significant support that does not determine the model: degeneracy) */
  double T[9];         /* the model, row-major, T[8] = 1 where possible; zeros unless KV_OK, KV_WEAK or KV_DEGENERATE */
  int iterations;      /* samples drawn */
  int ninliers;        /* inliers of the model (with a model), else 0 */
  int nvalid;          /* correspondences with finite coordinates */
  double residual;     /* mean residual of the inliers, pixels */
  int required;        /* distinct inliers a model needs to be KV_OK (with a model), else 0 */
  int ndistinct;       /* usable correspondences in distinct points: the fewer of the distinct points
                          of image 1 and of image 2 among them (with a model) */
  int kdistinct;       /* inliers counted the same way (with a model) */
  double chance;       /* the chance p that an unrelated match is an inlier (with a model) */
  double hypotheses;   /* models scored: minimal samples' and local optimisation's */
  double cost;         /* the model's cost (see kv_verify), 0 without one */
  int degeneracy;      /* 0; KV_PLANAR: a fundamental matrix whose inliers a homography explains (a
                          plane, or a camera that only turned) beyond what chance explains of the
                          rest, so that they do not fix the epipolar geometry; KV_BAND: an affine
                          map or homography whose inliers in image 1 lie in a thin band (fewer
                          than a sample of them farther from a line than a tenth of their median
                          spread along it), so that they do not fix it away from the band; KV_PARTIAL:
                          an affine map or homography that its inliers leave loose at the corners of
                          their box in image 1 (the mapped corners' standard deviation from the fit,
                          kv_corner_spread in kv_internal.h, beyond the threshold). With a support
                          that is otherwise significant the status is then KV_DEGENERATE */
};

/* Points of a minimal sample, and the fewest inliers a model must have. */
int kv_sample_size(int model);
int kv_min_support(int model);

size_t kv_workspace_doubles(int n);
size_t kv_workspace_ints(int n);

/* Fits the model; inlier[k] is 1 for an inlier (with a model: KV_OK, KV_WEAK, KV_DEGENERATE), else 0.
 * The cost of a model is the truncated quadratic sum over the usable matches of
 * w min(e^2, t^2), e the residual, t the threshold, w one over the number of
 * matches that share the match's point of image 1 or of image 2, the larger
 * (copies and many matches to one point weigh as one); of the models it meets the
 * search keeps the one of lowest cost that is not degenerate (a map that folds
 * the inliers' box or squeezes it towards a line or a point), refitted by least
 * squares while that lowers the cost; a homography is then refined on a bounded
 * loss of its inliers' errors (res->cost is the cost of the model returned). */
void kv_verify(const double *x1, const double *x2, int n, const KvOptions *opt, double *work, int *iwork,
               unsigned char *inlier, KvResult *res);

/* Squared residuals of the model T (row-major) at the n correspondences: the
 * transfer error in image 2 (similarity, affine, homography), or the larger of the
 * two squared distances to the epipolar lines (fundamental). Infinite where it is
 * not defined (a point mapped to infinity, a non-finite coordinate). */
void kv_residuals(int model, const double *T, const double *x1, const double *x2, int n, double *e2);

/* The significance test. Under the hypothesis that the matches are unrelated
 * (each x2 placed like the matched points of image 2 are, whatever x1 is), a model
 * fitted to a minimal sample of s of the n matches takes each other match as an
 * inlier with a chance p, independently, so its inliers beyond the sample are
 * Binomial(n - s, p). A model with k inliers is significant when
 *   solutions * C(n, s) * P[Binomial(n - s, p) >= k - s] <= alpha,
 * the bound taken over every minimal sample the search could draw (solutions: the
 * models one sample can give, 3 for the fundamental matrix, else 1), with the tail
 * bounded above by its first term over (1 - r), r the ratio of the next term to
 * it. kv_required returns the least such k, or n + 1 when there is none (p >= 1,
 * n <= s). Logarithms by kv_log, so the answer is the same on every machine. */
int kv_required(int n, int s, int solutions, double p, double alpha);
/* The same bound over the hypotheses the search drew instead of every minimal
 * sample (at most solutions * C(n, s), solutions 3 for s = 7, else 1). */
int kv_required_drawn(int n, int s, double hypotheses, double p, double alpha);

/* The chance p for the model and the inlier threshold t (pixels) from the n points
 * x2 (interleaved x, y; finite), the matched points of image 2: the larger of an
 * even spread and the points' own clustering, at most 1.
 *   maps:        even: pi t^2 / (w h); clustered: the share of the n (n - 1)
 *                ordered pairs of points that fall in one cell of a grid of side
 *                sqrt(pi) t (a cell as large as the disc of radius t);
 *   fundamental: even: 2 t sqrt(w^2 + h^2) / (w h), a band 2 t wide across the box;
 *                clustered: the same share for strips 2 t wide, the largest over 32
 *                directions (the points may lie along lines, as text does);
 * w and h: the ranges of the middle 90 % of the points in x and in y (from the
 * 5th to the 95th percentile; 1 when w h is 0). Cells and strips start at the
 * points' least coordinates. scratch holds 2 n doubles, iscratch 4 n ints. */
double kv_chance(int model, const double *x2, int n, double t, double *scratch, int *iscratch);

/* The natural logarithm from additions, multiplications and divisions (the same
 * bits on every machine); -HUGE_VAL for 0, NaN below 0. */
double kv_log(double x);

/* Iterations that draw one all-inlier sample of size s with the given confidence
 * when the inlier ratio is w, capped at cap; cap for confidence 1. */
int kv_needed_iterations(double w, int s, double confidence, int cap);

/* The eigenvectors of the symmetric n x n matrix A (row-major, n <= 9, overwritten)
 * by cyclic Jacobi rotations: V (row-major) holds them in its columns, d the
 * eigenvalues. */
void kv_jacobi(double *A, int n, double *V, double *d);

#endif
