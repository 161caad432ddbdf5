/* peakfind.h - the cores of peakfind: strict local maxima of an N-d array, and the
 * extrema (maxima and minima, plateaus included) of a strided 3-D block.
 *
 * find_local_maxima allocates with the host's mxMalloc; find_local_maxima_with takes
 * the allocator, so that it runs without the host (and on threads). pf_block_extrema
 * reads a block of a larger array in place and appends to lists the caller owns. */
#ifndef KEYSIFT_PEAKFIND_H
#define KEYSIFT_PEAKFIND_H

#include <stddef.h>

struct peak_allocator {
  void *(*alloc)(size_t bytes);
  void *(*grow)(void *block, size_t bytes);
  void (*release)(void *block);
};

/* The 1-based linear indices of the maxima in increasing order, in a block the
 * caller frees (NULL when none); their count in *nmaxima, -1 when pdims > ndims. */
int *find_local_maxima(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                       int *nmaxima);
int *find_local_maxima_bits(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                            int *nmaxima, int bits);
int *find_local_maxima_with(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                            int *nmaxima, int bits, const struct peak_allocator *allocator);
int scan_width(int bits);

/* ---- extrema of a strided 3-D block, plateaus included ------------------------

   The block: L levels of N columns of M rows of doubles, read in place (never
   copied, never negated). Sample (y, x, l), 0 <= y < M, 0 <= x < N, 0 <= l < L,
   lies at origin[y + x * xo + l * so]; rows are adjacent (stride 1) and xo >= M,
   so >= xo * N are the strides in doubles of the array the block is a window of.
   Only the interior, 1 <= y <= M - 2, 1 <= x <= N - 2, 1 <= l <= L - 2, is
   searched: the outer layer is the halo that the 3 x 3 x 3 neighbourhoods read.

   The rule, decided within each sample's 3 x 3 x 3 neighbourhood: a neighbour at
   (y + dy, x + dx, l + dl) is EARLIER when (dl, dx, dy) is below (0, 0, 0) in
   lexicographic order (dl first), i.e. when it comes first in the column-major
   linear order of the array, and LATER otherwise. A sample v is a
     maximum  when v >= threshold, v > every earlier neighbour, v >= every later one;
     minimum  when v <= -threshold, v < every earlier neighbour, v <= every later one.
   So of two or more equal neighbouring samples above all around them only the
   first in linear order is kept: a plateau shaped as a box (a pair, a line, a
   square, a cube) gives exactly one extremum, its first sample; a plateau that
   winds (reaching back toward earlier samples through later ones) gives one at
   least, its first sample among them. Two maxima (or two minima) are never
   neighbours. Without ties it is the strict rule of find_local_maxima. Comparisons
   are IEEE: a NaN is never an extremum, and no sample beside a NaN is one.

   Found extrema are appended to the lists as base + y + x * xo + l * so, their
   element offsets from origin plus base (pass the origin's own index in the
   array to get indices of the array), in increasing order of (l, x, y). The lists
   are the caller's: their blocks grow through a->grow (from NULL via a->alloc),
   and on every return, an exception thrown by the allocator included, each list
   holds a valid block (or NULL) with count entries, for the caller to release.
   minima may be NULL: then only maxima are searched. Safe to call on threads
   with distinct lists. */
struct pf_block {
  const double *origin; /* sample (0, 0, 0) of the block */
  int M, N, L;          /* rows, columns, levels, halo included */
  ptrdiff_t xo, so;     /* strides of columns and of levels, in doubles */
  long long base;       /* added to every offset appended */
};

struct pf_list {
  long long *start; /* count entries; NULL while empty and never grown */
  size_t count;
  size_t capacity;  /* entries the block holds */
};

void pf_block_extrema(const struct pf_block *block, double threshold, const struct peak_allocator *a,
                      struct pf_list *maxima, struct pf_list *minima);
/* The same with the pre-test at a chosen width in bits, as scan_width takes it (the
   tests run each; every width gives the same lists). */
void pf_block_extrema_bits(const struct pf_block *block, double threshold, const struct peak_allocator *a,
                           struct pf_list *maxima, struct pf_list *minima, int bits);

#endif
