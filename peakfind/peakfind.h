/* peakfind.h - the cores of peakfind: strict local maxima of an N-d array.
 *
 * find_local_maxima allocates with the host's mxMalloc; find_local_maxima_with takes
 * the allocator, so that it runs without the host (and on threads). */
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

#endif
