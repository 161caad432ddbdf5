/* keyfit.h - the cores of keyfit: refinement of DoG keypoints. Host-free. */
#ifndef KEYSIFT_KEYFIT_H
#define KEYSIFT_KEYFIT_H

/* Solves A x = b in place (A column-major 3 x 3, overwritten); b = 0 when A is singular. */
void solve_3x3(double *A, double *b);
/* The survivors among the K keypoints P_pt (3 x K) on the M x N x S octave G_pt, into
 * buffer_pt (room for 3 K doubles), in input order; returns their count. */
int refine_keypoints(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N,
                     int S, int smin, double threshold, double r);

#endif
