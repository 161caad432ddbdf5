/* keyverify.h - the robust model fitting core of keyverify, over plain arrays.
 *
 * kv_verify fits a similarity, an affine map, a homography or a fundamental matrix
 * to n point correspondences (x1[2k], x1[2k+1]) -> (x2[2k], x2[2k+1]) by random
 * sampling with a truncated quadratic cost, and marks the inliers. It takes no
 * memory of its own: the caller passes a workspace of kv_workspace_doubles(n)
 * doubles and kv_workspace_ints(n) ints. Every step uses only additions,
 * multiplications, divisions and square roots in a fixed order, and the samples
 * come from the core's own generator, so the same input gives the same bits on
 * every machine.
 */
#ifndef KEYSIFT_KEYVERIFY_H
#define KEYSIFT_KEYVERIFY_H

#include <cstddef>
#include <cstdint>

enum { KV_SIMILARITY = 0, KV_AFFINE = 1, KV_HOMOGRAPHY = 2, KV_FUNDAMENTAL = 3 };
enum { KV_OK = 0, KV_TOO_FEW = 1, KV_NO_MODEL = 2 };

struct KvOptions {
  int model;             /* KV_SIMILARITY ... KV_FUNDAMENTAL */
  double max_distance;   /* inlier threshold in pixels, > 0 */
  double confidence;     /* in (0, 1] */
  int max_iterations;    /* >= 1 */
  uint64_t seed;
};

struct KvResult {
  int status;          /* KV_OK, KV_TOO_FEW (fewer usable matches than a sample), KV_NO_MODEL */
  double T[9];         /* the model, row-major, T[8] = 1 where possible; zeros unless KV_OK */
  int iterations;      /* samples drawn */
  int ninliers;
  int nvalid;          /* correspondences with finite coordinates */
  double residual;     /* mean residual of the inliers, pixels */
};

/* Points of a minimal sample, and the fewest inliers a model must have. */
int kv_sample_size(int model);
int kv_min_support(int model);

size_t kv_workspace_doubles(int n);
size_t kv_workspace_ints(int n);

/* Fits the model; inlier[k] is 1 for an inlier, else 0. */
void kv_verify(const double *x1, const double *x2, int n, const KvOptions *opt, double *work, int *iwork,
               unsigned char *inlier, KvResult *res);

/* Squared residuals of the model T (row-major) at the n correspondences: the
 * transfer error in image 2 (similarity, affine, homography), or the larger of the
 * two squared distances to the epipolar lines (fundamental). Infinite where it is
 * not defined (a point mapped to infinity, a non-finite coordinate). */
void kv_residuals(int model, const double *T, const double *x1, const double *x2, int n, double *e2);

/* The generator: splitmix64 over a 64-bit state. */
uint64_t kv_next(uint64_t *state);
/* A number in 0 ... n - 1 (n >= 1). */
int kv_below(uint64_t *state, int n);

/* Iterations that draw one all-inlier sample of size s with the given confidence
 * when the inlier ratio is w, capped at cap. */
int kv_needed_iterations(double w, int s, double confidence, int cap);

/* The eigenvectors of the symmetric n x n matrix A (row-major, n <= 9, overwritten)
 * by cyclic Jacobi rotations: V (row-major) holds them in its columns, d the
 * eigenvalues. */
void kv_jacobi(double *A, int n, double *V, double *d);

#endif
