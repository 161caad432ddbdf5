/* keysig.h - the cores of keysig: gradient-histogram descriptors. Host-free: the
 * caller gives the gradient buffer (2 planes of buffer_size floats) and the
 * zero-filled descriptor blocks. */
#ifndef KEYSIFT_KEYSIG_H
#define KEYSIFT_KEYSIG_H

float fast_mod(float th);
int fast_floor(float x);
void compute_polar_gradient(const double *G, int M, int N, int num_levels, float *buffer_pt, int buffer_size);
/* compute_polar_gradient with the kernels of a given width (lanes as in ks_params):
 * the same bits at every width. */
void ks_polar_gradient_lanes(const double *G, int M, int N, int num_levels, float *buffer_pt, int buffer_size,
                             int lanes);
/* 1 when the gradient's angles are taken several pixels at a time by the C library's
 * own arc tangent steps in vector lanes (checked against atan2f at first use), 0
 * when the library's atan2f is not the one they were checked on and every angle
 * takes atan2f. Either way the bits are atan2f's. */
int ks_gradient_lanes(void);
/* expf of v[0 .. n) in place, as the accumulation takes the samples' window
 * weights: four at a time (eight with AVX-512F) in vector lanes by the C library's
 * own steps when ks_window_lanes() (a processor with FMA and AVX2, checked against
 * expf at first use), else by expf. Either way the bits are expf's. */
void ks_window_weights(float *v, int n);
int ks_window_lanes(void);
void normalize_histogram(float *L_begin, float *L_end);
void compute_descriptors(const float *buffer_pt, int buffer_size, int M, int N, int num_levels, const double *P_pt,
                         int K, int mode, float sigma0, int S, int smin, int NBP, int NBO, float magnif,
                         float *descr_pt);
void compute_descriptors_on_demand(const double *G, float *buffer_pt, int buffer_size, int M, int N, int num_levels,
                                   const double *P_pt, int K, int mode, float sigma0, int S, int smin, int NBP,
                                   int NBO, float magnif, float *descr_pt);

/* ---- descriptors of the frames in a window of the levels ----------------------

   The frames' descriptors depend on the frames and the level alone, not on the
   part of the level the caller holds: a band or tile of the level gives exactly
   the bits of the whole level for each frame it holds.

   The window: pixels (y0 .. y0 + M - 1, x0 .. x0 + N - 1) of each of num_levels
   levels of the octave (M x N x num_levels doubles G, column-major, G[y + M x +
   M N l] being pixel (y0 + y, x0 + x) of level l), and its gradient buffer
   buffer_pt of 2 planes of buffer_size floats (buffer_size >= M N num_levels),
   laid out as compute_polar_gradient fills it for G. With G given the buffer is
   uncleared scratch: the entries the frames read are marked and computed on
   first read (compute_descriptors_on_demand). With G NULL the buffer must already
   hold the gradient of every interior pixel of the window (compute_polar_gradient
   on G) and is only read: then several callers may describe from one buffer at
   once, each with its own frames and descriptors.

   P_pt: K frames (4 x K doubles for mode 0: x, y, s, theta; 3 x K for mode 1: x,
   y, theta on level 0) in the LEVEL's coordinates (x, y of pixel (0, 0) of the
   level, not of the window). A frame is described when its rounded position lies
   in the window (and its rounded level in 0 .. num_levels - 1 after smin); its
   samples are clipped to the window's interior, so it gets the whole level's
   descriptor when the window holds its square of samples, of half-width W =
   floor(sqrt(2) SBP (NBP + 1) / 2 + 0.5) pixels around its rounded position, and
   one pixel more on every side, as far as the level reaches. Other frames are
   left alone. descr_pt: K blocks of NBP^2 NBO floats, zero on entry, added to.
   The caller owns every array. */
struct ks_window {
  const double *G;  /* M x N x num_levels doubles, or NULL: the buffer is complete */
  float *buffer_pt; /* 2 * buffer_size floats */
  int buffer_size;
  int M, N, num_levels;
  int x0, y0;       /* the level's column and row of the window's pixel (0, 0) */
};

struct ks_params {
  int mode;         /* 0: frames x, y, s, theta; 1: x, y, theta on level 0 */
  float sigma0;     /* smoothing of level number 0, in octave pixels */
  int S, smin;      /* levels per octave; the level number of level index 0 */
  int NBP, NBO;     /* spatial bins per side (even), orientation bins */
  float magnif;     /* side of a spatial bin in units of the frame's sigma */
  int lanes;        /* floats per vector of the kernels: 0 the kernels' own choice
                       (the fastest measured that this processor runs), else 4
                       (SSE2), 8 (AVX2) or 16 (AVX-512F), at most the processor's
                       widest; every width gives the same bits */
};

/* mode 0, sigma0 1.6, S 3, smin 0, NBP 4, NBO 8, magnif 3, lanes 0. */
struct ks_params ks_default_params(void);
void ks_describe_window(const struct ks_window *w, const struct ks_params *p, const double *P_pt, int K,
                        float *descr_pt);

#endif
