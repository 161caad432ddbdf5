/* gaussblur.h - the cores of gaussblur: separable Gaussian smoothing with edge continuation.
 *
 * gaussian_smooth is the module's whole smoothing (it allocates with the host's
 * mxMalloc). The host-free parts below let a caller smooth with its own buffers and
 * split the rows among threads: every output row comes from the same sums whichever
 * strips are run, so any split gives the bits of gaussian_smooth.
 */
#ifndef KEYSIFT_GAUSSBLUR_H
#define KEYSIFT_GAUSSBLUR_H

#include <cstddef>

/* gaussian_smooth_rows takes GAUSSBLUR_STRIP * N doubles of scratch. */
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
/* Rows j_begin .. j_end - 1 of J (any range, 0 <= j_begin <= j_end <= M), smoothed
 * with the filter g0_pt of half-width W >= 0; strip_pt holds GAUSSBLUR_STRIP * N
 * doubles of scratch. lanes: 0 the widest the processor runs. */
void gaussian_smooth_rows(double *J_pt, const double *I_pt, int M, int N, const double *g0_pt, int W, int j_begin,
                          int j_end, double *strip_pt, int lanes);

/* The doubles of scratch gaussian_smooth_region needs for a rows x cols output
 * with a filter of half-width W. */
size_t gaussian_region_scratch(int rows, int cols, int W);
/* Pixels y0 .. y1-1 by x0 .. x1-1 of the smoothing of the M x N image I (column-major,
 * column stride ldI >= M, edge continuation at I's own edges 0, M-1 and 0, N-1, as
 * gaussian_smooth has it), written to J_pt[(y - y0) + ldJ (x - x0)] with ldJ >= y1 - y0:
 * every output has the bits gaussian_smooth gives at that pixel. g0_pt, W: the filter
 * (gaussian_filter, W >= 0). 0 <= y0 <= y1 <= M, 0 <= x0 <= x1 <= N. J and I do not
 * overlap. lanes: 0 the widest vectors this processor runs, else a given width (tests
 * run each). Reads only columns max(0, x0 - W) .. min(N, x1 + W) - 1 of I. */
void gaussian_smooth_region(double *J_pt, ptrdiff_t ldJ, const double *I_pt, ptrdiff_t ldI, int M, int N,
                            const double *g0_pt, int W, int y0, int y1, int x0, int x1,
                            double *scratch_pt, int lanes);

#endif
