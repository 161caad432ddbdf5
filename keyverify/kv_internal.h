/* kv_internal.h - what the rooms of keyverify's core share (not for other parts:
 * they use keyverify.h).
 *
 *   kv_solvers.cpp       small matrices, normalisation, residuals, minimal solvers
 *   kv_refine.cpp        least-squares fits on a set of matches
 *   kv_search.cpp        sampling, scoring and the search (kv_verify)
 *   kv_significance.cpp  the chance of a model's support, distinct matches
 *   keyverify.cpp        the gateway of keyverify_core
 *
 * Matrices are 3 x 3 row-major arrays of 9 doubles; points are interleaved x, y
 * (2 doubles a point); index lists idx[0 ... m - 1] select points by number.
 */
#ifndef KEYSIFT_KV_INTERNAL_H
#define KEYSIFT_KV_INTERNAL_H

#include <cmath>
#include <cstdint>

#include "keyverify.h"

static const double KV_INF = HUGE_VAL;

/* ---- small matrices (kv_solvers.cpp) ------------------------------------------- */

void kv_mul3(const double *A, const double *B, double *C); /* C = A B */
void kv_transpose3(const double *A, double *B);            /* B = A' */
double kv_det3(const double *A);
/* B = inverse of A by the adjugate; 0 when A is singular or not finite. */
int kv_inv3(const double *A, double *B);
/* Solves the n x n system A x = b (A row-major, both overwritten, b gets x) by
 * Gaussian elimination with partial pivoting; 0 when a pivot vanishes. */
int kv_solve_n(double *A, double *b, int n);
/* The eigenvector v of the smallest eigenvalue of the symmetric n x n A (n <= 9,
 * overwritten). */
void kv_smallest_eigenvector(double *A, int n, double *v);

/* ---- normalisation (kv_solvers.cpp) -------------------------------------------- */

/* p' = s (p - c): a point of an image in normalised coordinates. */
struct KvNorm {
  double s, cx, cy;
};

/* The mean c[0], c[1] of the m points x[2 idx[k]] (all points when idx is null). */
void kv_centroid(const double *x, const int *idx, int m, double *c);
/* Centroid at the origin, root-mean-square distance sqrt(2), over the m points
 * x[2 idx[k]] (all when idx is null); 0 when they coincide. */
int kv_make_norm(const double *x, const int *idx, int m, KvNorm *nm);
/* The same for all m points by medians (the median x and y at the origin, the
 * median distance from it sqrt(2)); scratch holds m doubles. */
int kv_make_robust_norm(const double *x, int m, double *scratch, KvNorm *nm);
void kv_norm_matrix(const KvNorm &nm, double *N);  /* the matrix of p -> p' */
void kv_norm_inverse(const KvNorm &nm, double *N); /* the matrix of p' -> p */
/* The model T in pixels from one, Tn, in normalised coordinates. */
void kv_denormalise(int model, const KvNorm &n1, const KvNorm &n2, const double *Tn, double *T);

/* ---- residuals (kv_solvers.cpp) ------------------------------------------------ */

/* The squared residual of the match p -> q (2 doubles each) under T. */
double kv_residual_one(int model, const double *T, const double *p, const double *q);
/* Squared residuals of the matches k0 ... k0 + count - 1 of x1 -> x2 into e2. */
void kv_residual_block(int model, const double *T, const double *x1, const double *x2, int k0, int count,
                       double *e2);

/* ---- minimal solvers, in normalised coordinates (kv_solvers.cpp) ---------------- */

/* 1 when two of the s points of P are the same point. */
int kv_repeated(const double *P, int s);
/* The model of the minimal sample P -> Q (2, 3 or 4 points) into T; 0 when the
 * sample is degenerate. */
int kv_solve_similarity(const double *P, const double *Q, double *T);
int kv_solve_affine(const double *P, const double *Q, double *T);
int kv_solve_homography(const double *P, const double *Q, double *T);
/* The fundamental matrices of the 7 matches P -> Q into T; their number, 0 to 3. */
int kv_solve_fundamental(const double *P, const double *Q, double (*T)[9]);

/* ---- least-squares fits (kv_refine.cpp) ---------------------------------------- */

/* The model fitted to the m matches idx of x1 -> x2 (pixels) into T; refine: the
 * loss scale of the homography's final refinement in pixels, 0 for none; start:
 * the model it goes on from (null: from the linear fit). 0 when there is no fit. */
int kv_fit_model(int model, const double *x1, const double *x2, const int *idx, int m, double refine,
                 const double *start, double *T);

/* The homography's linear fit on points already normalised by n1 and n2 (p, q:
 * image 1's and image 2's), taken as they are: no normalisation of its own; T in
 * pixels. */
int kv_fit_homography_normalised(const double *p, const double *q, const int *idx, int m, const KvNorm &n1,
                                 const KvNorm &n2, double *T);

/* The largest standard deviation, in pixels of image 2, of the point that the
 * affine map or homography T fitted to the m matches idx of x1 -> x2 sends each
 * corner of their box in image 1 to: from the fit's Jacobian (T taken from
 * normalised points of image 1, so that the sums are well scaled), with each
 * coordinate's error that of the residuals, at most t / 2 for an inlier
 * threshold t. KV_INF when the points do not fix T at all. */
double kv_corner_spread(int model, const double *T, const double *x1, const double *x2, const int *idx, int m,
                        double t);

/* ---- distinct points (kv_significance.cpp) ------------------------------------ */

/* id[k] = the first i <= k whose point X[2 i], X[2 i + 1] is the same as point k's
 * (-0 as 0), for the n points X. table holds cap >= 2 n ints (an open hash table
 * of the coordinates). */
void kv_point_ids(const double *X, int n, int *id, int *table, int cap);

#endif
