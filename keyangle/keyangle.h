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
/* orientation_histogram with the kernels of a given width: 0 the fastest measured
 * that this processor runs, else 2 (SSE2), 4 (AVX2) or 8 (AVX-512F) doubles a
 * vector, at most the processor's widest. Every width gives the same bits. */
void orientation_histogram_lanes(double *H_pt, const double *level_pt, int M, int N, double x, double y, int xi,
                                 int yi, double sigmaw, int W, int lanes);
void smooth_histogram(double *H_pt);
int histogram_peaks(const double *H_pt, double *th_pt);
/* The oriented frames (4 doubles each) of the K columns of P_pt on the M x N x L
 * octave G_pt, in a buffer from alloc grown by grow (the caller frees it); their
 * count in *NL. */
double *compute_orientations(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                             int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                             int *NL);
/* compute_orientations on an octave whose sample (y, x, l) lies at
 * G_pt[y + xo x + so l]: G_pt may be a virtual origin (a tile's buffer less its
 * offset), M, N, L are the whole octave's sizes (every bound and clip uses them),
 * and only the samples of the keypoints' windows (and the pixel around them the
 * differences read) are read, so a tile that holds them gives the bits of the
 * whole octave. compute_orientations is this with xo = M, so = M N. */
double *compute_orientations_strided(const double *P_pt, int K, const double *G_pt, int M, int N, int L, int S,
                                     int smin, double sigma0, alloc_fn alloc, realloc_fn grow, notice_fn notice,
                                     int *NL, ptrdiff_t xo, ptrdiff_t so);
/* The farthest, in columns or rows, that compute_orientations_strided reads from the
 * rounded position (xi, yi) of a keypoint of level number s, on its level index si
 * alone: the window's half-width W = floor(3 sigmaw), sigmaw = 1.5 sigma0 2^(s/S),
 * plus the pixel the differences read beyond it, W + 1; 0 when no window is built
 * (S = 0, SIGMA0 not positive, W past 46340 or not a number), which reads nothing. A tile holding the
 * columns xi - reach .. xi + reach and rows yi - reach .. yi + reach of level si,
 * clipped to the octave, gives the keypoint's frames. */
int keyangle_reach(double s, int S, double sigma0);

#endif
