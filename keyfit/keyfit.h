/* keyfit.h - the cores of keyfit: refinement of DoG keypoints. Host-free. */
#ifndef KEYSIFT_KEYFIT_H
#define KEYSIFT_KEYFIT_H

#include <stddef.h>

/* Solves A x = b in place (A column-major 3 x 3, overwritten); b = 0 when A is singular. */
void solve_3x3(double *A, double *b);
/* The survivors among the K keypoints P_pt (3 x K) on the M x N x S octave G_pt, into
 * buffer_pt (room for 3 K doubles), in input order; returns their count. */
int refine_keypoints(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N,
                     int S, int smin, double threshold, double r);
/* The same on an octave held with strides xo (columns) and so (levels) in doubles,
 * rows adjacent: sample (y, x, l) at G_pt[y + x xo + l so]. G_pt may be a virtual
 * origin: only the samples the keypoints reach are read, at most KEYFIT_REACH columns
 * and rows from a keypoint's own and one level either side of it, so a tile of the
 * octave with that halo gives the bits of the whole octave. refine_keypoints is this
 * with xo = M, so = M N. */
int refine_keypoints_strided(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N, int S,
                             int smin, double threshold, double r, ptrdiff_t xo, ptrdiff_t so);
/* The farthest a keypoint moves from its sample (columns or rows), plus the one the
 * derivatives read beyond it: the halo a tile needs. */
enum { KEYFIT_REACH = 5 };

#endif
