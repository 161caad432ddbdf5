/* keymosaic.h - the warp of keymosaic over plain arrays.
 *
 * kmo_warp maps one image onto a rectangle of the mosaic's surface by inverse
 * mapping: each output pixel's point on the surface is carried into the image by
 * a 3 x 3 matrix G and the image is read there by bilinear interpolation. The
 * surface is the reference view's image plane (focal == 0: the point of mosaic
 * coordinates (u, v) is [u; v; 1]) or a cylinder around the camera's centre
 * (focal > 0: the ray [sin(u/f); v/f; cos(u/f)]); G takes that point or ray to
 * homogeneous 1-based image coordinates [x; y; 1] (x the column, y the row).
 * A pixel whose point lands behind the camera (third coordinate not positive) or
 * outside [1, cols] x [1, rows] is outside the image: NaN in every channel, weight 0.
 *
 * Every output pixel is computed on its own from the same operations, so the
 * result has the same bits for every number of threads. kmo_reduce and kmo_expand
 * are the two steps of the Laplacian pyramids that keymosaic blends with.
 */
#ifndef KEYSIFT_KEYMOSAIC_H
#define KEYSIFT_KEYMOSAIC_H

#include <cstddef>

enum { KMO_MAX_THREADS = 1024 };

/* The most the multi-band blend's buffers for tiles made at the same time may take. */
constexpr double KMO_BLEND_WORK_BYTES = 1024.0 * 1024 * 1024;

/* An image: rows x cols x channels, column-major (rows fastest), read only, of
 * class single (data32), double (data64), uint8 (data8) or uint16 (data16);
 * exactly one of them is set. An integer sample u is read as the single
 * (float)u / 255 (or / 65535), the value the host's single(I) / intmax gives. */
struct KmoImage {
  const float *data32 = nullptr;
  const double *data64 = nullptr;
  const unsigned char *data8 = nullptr;
  const unsigned short *data16 = nullptr;
  int rows = 0, cols = 0, channels = 0;
};

/* Where the output lies on the surface: output pixel (r, c), 0-based, is the point
 * of mosaic coordinates (u0 + c, v0 + r); out_rows x out_cols pixels. */
struct KmoBox {
  double u0 = 0, v0 = 0;
  int out_rows = 0, out_cols = 0;
};

/* The mosaic coordinates (u, v) as the point or ray that G takes: p[3] out. */
void kmo_surface_point(double u, double v, double focal, double p[3]);

/* Warps `img` by G (row-major 3 x 3) onto `box`, on `threads` threads (at least 1).
 * values: out_rows x out_cols x channels floats, column-major, the interpolated
 * image (NaN outside it); weights: out_rows x out_cols floats, the feather weight
 * of each pixel, (d_x / (cols / 2)) * (d_y / (rows / 2)) with d_x and d_y the
 * distances of the sample point to the nearer edge of the image's pixel area
 * (x - 0.5 or cols + 0.5 - x; likewise for y): 1 at the centre, falling towards
 * the edges, 0 outside. Both buffers are the caller's, written whole. */
void kmo_warp(const KmoImage *img, const double G[9], double focal, const KmoBox *box, int threads,
              float *values, float *weights);

/* The pyramid steps of multi-band blending, on a rows x cols x channels float array X
 * (column-major, read only) into Y (the caller's, written whole), on `threads`
 * threads; samples beyond the edges repeat the edge.
 * kmo_reduce: Y is ceil(rows/2) x ceil(cols/2) x channels, X smoothed by the kernel
 * [1 4 6 4 1] / 16 along each axis (down the columns first) at every other sample
 * (the first, the third, ...).
 * kmo_expand: Y is 2 rows x 2 cols x channels, X interpolated by the same kernel:
 * along each axis (columns first) sample 2i-1 of Y is (x[i-1] + 6 x[i] + x[i+1]) / 8
 * and sample 2i is (x[i] + x[i+1]) / 2 (1-based).
 * Each output is the same float sum in the same order whatever the thread count. */
void kmo_reduce(const float *X, int rows, int cols, int channels, int threads, float *Y);
void kmo_expand(const float *X, int rows, int cols, int channels, int threads, float *Y);

/* A warped image on the canvas: V rows x cols x channels and W rows x cols (the
 * feather weight, 0 where V is NaN), both column-major, read only; its pixel (0, 0)
 * at canvas pixel (r0, c0), 0-based, the whole tile inside the canvas. The blends
 * read each value as the float product V * gain (the exposure's evening). */
struct KmoTile {
  const float *V = nullptr, *W = nullptr;
  int rows = 0, cols = 0, r0 = 0, c0 = 0;
  float gain = 1;
};

/* The blends of the tiles onto a rows x cols x channels canvas P (the caller's,
 * written whole), column-major; mask (rows x cols, written whole) 1 where some tile
 * covers the pixel (weight above 0). Tiles are taken in their order; every pixel is
 * the same float expression whatever the thread count.
 * kmo_feather: sum_t V_t W_t / max(sum_t W_t, FLT_MIN) (NaN values count as 0).
 * kmo_multiband: each pixel belongs to the first tile of largest weight there; each
 * tile's Laplacian pyramid (bands levels above the finest, by normalised
 * convolution of its covered pixels, kmo_reduce and kmo_expand) on its region grown
 * to whole blocks of 2^bands pixels and by one block around, blended with the
 * Gaussian pyramid of its pixels' ownership, level by level, and collapsed. */
void kmo_feather(const KmoTile *tiles, int n, int rows, int cols, int channels, int threads, float *P,
                 unsigned char *mask);
void kmo_multiband(const KmoTile *tiles, int n, int rows, int cols, int channels, int bands, int threads, float *P,
                   unsigned char *mask);

/* What each command takes beyond its inputs, in bytes, at most: the core's buffers
 * (each at up to twice its length, as it grows), the outputs with the host's copy of
 * them, and the pool's stacks and blocks. The gateway refuses a command whose need
 * exceeds what the process can still have, before it allocates anything.
 * kmo_warp_need: a warp onto a box of out_rows x out_cols, of `channels` channels.
 * kmo_step_need: kmo_reduce (reduce != 0) or kmo_expand of a rows x cols x channels X.
 * kmo_blend_need: kmo_multiband (multiband != 0, `bands` levels) or kmo_feather of
 * the n tiles onto a rows x cols x channels canvas. */
double kmo_warp_need(int out_rows, int out_cols, int channels, int threads);
double kmo_step_need(int reduce, int rows, int cols, int channels, int threads);
double kmo_blend_need(int multiband, const KmoTile *tiles, int n, int rows, int cols, int channels, int bands,
                      int threads);

#endif
