/* keysig.h - the cores of keysig: gradient-histogram descriptors. Host-free: the
 * caller gives the gradient buffer (2 planes of buffer_size floats) and the
 * zero-filled descriptor blocks. */
#ifndef KEYSIFT_KEYSIG_H
#define KEYSIFT_KEYSIG_H

float fast_mod(float th);
int fast_floor(float x);
void compute_polar_gradient(const double *G, int M, int N, int num_levels, float *buffer_pt, int buffer_size);
void normalize_histogram(float *L_begin, float *L_end);
void compute_descriptors(const float *buffer_pt, int buffer_size, int M, int N, int num_levels, const double *P_pt,
                         int K, int mode, float sigma0, int S, int smin, int NBP, int NBO, float magnif,
                         float *descr_pt);
void compute_descriptors_on_demand(const double *G, float *buffer_pt, int buffer_size, int M, int N, int num_levels,
                                   const double *P_pt, int K, int mode, float sigma0, int S, int smin, int NBP,
                                   int NBO, float magnif, float *descr_pt);

#endif
