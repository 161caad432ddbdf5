/* gaussblur.h - the cores of gaussblur: separable Gaussian smoothing with edge continuation.
 *
 * gaussian_smooth is the module's whole smoothing (it allocates with the host's
 * mxMalloc). The host-free parts below let a caller smooth with its own buffers and
 * split the rows among threads: every output row comes from the same sums whichever
 * strips are run, so any split gives the bits of gaussian_smooth.
 */
#ifndef KEYSIFT_GAUSSBLUR_H
#define KEYSIFT_GAUSSBLUR_H

/* Image rows smoothed per strip; a row range of gaussian_smooth_rows starts on a
 * multiple of it. */
enum { GAUSSBLUR_STRIP = 64 };

void econvolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W);
void convolve(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W);
void econvolve_lanes(double *dst_pt, const double *src_pt, int M, int N, const double *filter_pt, int W,
                     int lanes);
void gaussian_smooth(double *J_pt, const double *I_pt, int M, int N, double s);
void gaussian_smooth_lanes(double *J_pt, const double *I_pt, int M, int N, double s, int lanes);

/* The filter half-width W = ceil(4 s) of standard deviation s, or -1 when s <= 0.01
 * (or NaN): the image is then copied unchanged. */
int gaussian_halfwidth(double s);
/* The 2 W + 1 taps of the normalised kernel into g0_pt. */
void gaussian_filter(double *g0_pt, double s, int W);
/* Rows j_begin .. j_end - 1 of J (j_begin a multiple of GAUSSBLUR_STRIP, or 0),
 * smoothed with the filter g0_pt of half-width W >= 0; strip_pt holds
 * GAUSSBLUR_STRIP * N doubles of scratch. lanes: 0 the widest the processor runs. */
void gaussian_smooth_rows(double *J_pt, const double *I_pt, int M, int N, const double *g0_pt, int W, int j_begin,
                          int j_end, double *strip_pt, int lanes);

#endif
