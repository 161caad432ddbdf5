/* mexsize.h - host sizes to the int sizes of the module contract.
 *
 * A host reports sizes in its own width (size_t and a 64-bit mwSize in GNU Octave,
 * a 32-bit int in the host-free harness). Every module computes on int, so each
 * size is converted here, and a size or a product of sizes that does not fit an
 * int is refused by the caller instead of overflowing.
 */
#ifndef KEYSIFT_MEXSIZE_H
#define KEYSIFT_MEXSIZE_H

#include <climits>
#include <cmath>
#include <type_traits>

/* Stores v in *out and returns 1 when 0 <= v <= INT_MAX; returns 0 otherwise. */
template <class T> static inline int size_to_int(T v, int *out)
{
  if constexpr (std::is_signed<T>::value) {
    if (v < 0) return 0;
  }
  if ((unsigned long long)v > (unsigned long long)INT_MAX) return 0;
  *out = (int)v;
  return 1;
}

/* Stores a*b in *out and returns 1 when the product of two non-negative ints fits. */
static inline int mul_fits_int(int a, int b, int *out)
{
  long long p = (long long)a * (long long)b;
  if (p > INT_MAX) return 0;
  *out = (int)p;
  return 1;
}

/* Dimensions of an array as ints, the count as well; 0 when any size, or the
 * element count, does not fit an int. dims must hold ndims_max entries. */
template <class T>
static inline int dims_to_int(const T *host_dims, int ndims, int *dims, int *count)
{
  int n = 1;
  for (int d = 0; d < ndims; ++d) {
    if (!size_to_int(host_dims[d], &dims[d])) return 0;
    if (!mul_fits_int(n, dims[d], &n)) return 0;
  }
  *count = n;
  return 1;
}

/* True when the double v truncates toward zero to a value that fits an int. */
static inline int double_fits_int(double v)
{
  return v > (double)INT_MIN - 1.0 && v < (double)INT_MAX + 1.0;
}

#endif
