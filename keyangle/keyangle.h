/* keyangle.h - the cores of keyangle: dominant gradient orientations. Host-free: the
 * caller gives the allocator and the sink of the "Dropping" notices. */
#ifndef KEYSIFT_KEYANGLE_H
#define KEYSIFT_KEYANGLE_H

#include <stddef.h>

typedef void *(*alloc_fn)(size_t bytes);
typedef void *(*realloc_fn)(void *block, size_t bytes);
typedef void (*notice_fn)(const char *line);

void orientation_histogram(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                           int yi, double sigmaw, int W);
void smooth_histogram(double *H_pt);
int histogram_peaks(const double *H_pt, double *th_pt);
/* The oriented frames (4 doubles each) of the K columns of P_pt on the M x N x L
 * octave G_pt, in a buffer from alloc grown by grow (the caller frees it); their
 * count in *NL. */
double *compute_orientations(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                             int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                             int *NL);

#endif
