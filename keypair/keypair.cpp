/* keypair.cpp - nearest-neighbour matching of two descriptor sets with a ratio test.
 *
 *   M = keypair(L1, L2)
 *   M = keypair(L1, L2, THRESH)
 *   [M, D] = keypair(...)
 *
 * L1 is ND x K1 and L2 is ND x K2, one descriptor per column, both of class
 * double, single, int8 or uint8. For every column of L1 the search visits every
 * column of L2 and keeps the smallest and second-smallest squared Euclidean
 * distances; the nearest column is a match when THRESH * best <= second_best in
 * single precision (THRESH 1.5 by default). M is 2 x count, 1-based column pairs
 * in increasing L1 order; D (1 x count) holds the squared distance of each match.
 *
 * How: one kernel template, instantiated per class (compare_mxDOUBLE_CLASS,
 * compare_mxSINGLE_CLASS, compare_mxINT8_CLASS, compare_mxUINT8_CLASS), reads the
 * host's data in place in its own type. It takes LANES columns of L1 at a time
 * and copies them into a small stack tile laid out bin by bin, so that one bin
 * of all LANES columns is contiguous. The columns of L2 then run past the tile
 * GROUP at a time: LANES x GROUP independent accumulators, each summing the
 * differences of its own pair in ascending bin order, exactly as the one-pair
 * loop would, so results are reproducible to the bit. The nearest and
 * second-nearest of each L1 column are updated in increasing L2 order. Integer
 * classes are summed exactly in 32-bit integers, or in 64-bit ones for
 * descriptors longer than 33025 elements, where 32 bits could overflow. No
 * memory is taken inside a kernel: the tile lives on the stack, and the gateway
 * takes the pair buffer once. On x86 the template is compiled for SSE2, AVX2 and
 * AVX-512, with block sizes of each width's own, and each call runs the widest
 * the processor has (compare_width); the lanes are independent sums, so every
 * width gives the same bits.
 */
#include <cstddef>
#include <cstdint>

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"
#include "keypair.h"

/* The tile holds at most this many bytes; longer descriptors are compared
 * through it a chunk of bins at a time. */
enum { TILE_BYTES = 65536 };

/* Vector widths in bits. 128 is the build's own code: SSE2 on every x86-64, and
 * whatever the target offers elsewhere. On x86 the kernels are compiled twice more,
 * for AVX2 (256) and for AVX-512 (512), and the widest the processor runs is chosen
 * at each call, so the portable build is as fast as one made for the machine.
 * Every width gives the same bits: only the number of independent sums in flight
 * changes, never the order of the terms of one sum. */
#if defined(__x86_64__) || defined(__i386__)
#define KEYPAIR_X86 1
#endif

/* Block sizes, LANES L1 columns by GROUP L2 columns of accumulators, chosen per
 * width and class (measured) so that the accumulators stay in vector registers:
 * 32 of them with AVX-512, 16 otherwise. With AVX2 and AVX-512 the integer tile is
 * widened to 32 bits once, as the 32-bit multiply is native there; SSE2 has none,
 * so at the build's own width the tile keeps the 8-bit elements and the compiler
 * squares through 16-bit multiplies. Either way every value is the same. These
 * are template parameters, not preprocessor tests: inside a function compiled for
 * a wider target the compiler's width macros still describe the build's own. */
enum {
  DOUBLE_LANES_128 = 32, DOUBLE_GROUP_128 = 2, SINGLE_LANES_128 = 32, SINGLE_GROUP_128 = 2,
  INT_LANES_128 = 32, INT_GROUP_128 = 2,
  DOUBLE_LANES_256 = 24, DOUBLE_GROUP_256 = 4, SINGLE_LANES_256 = 32, SINGLE_GROUP_256 = 3,
  INT_LANES_256 = 24, INT_GROUP_256 = 4,
  DOUBLE_LANES_512 = 32, DOUBLE_GROUP_512 = 4, SINGLE_LANES_512 = 32, SINGLE_GROUP_512 = 4,
  INT_LANES_512 = 64, INT_GROUP_512 = 3,
  /* 64-bit sums of long integer descriptors, at the build's own width */
  LONG_LANES = 32, LONG_GROUP = 2
};

/* Longest integer descriptor whose distance always fits a 32-bit int:
 * 33025 * 255^2 = 2147450625 <= 2147483647. */
enum { INT32_SAFE_BINS = 33025 };

#if defined(__GNUC__)
#define KEYPAIR_INLINE inline __attribute__((always_inline))
#else
#define KEYPAIR_INLINE inline
#endif

/* Copies bins b0..b0+nb-1 of L1 columns k1..k1+nl-1 into the tile, bin-major,
 * as elements of type S (T itself, or the accumulator type); lanes past nl hold
 * zeros. */
template <class T, class S, int LANES>
static KEYPAIR_INLINE void load_tile(S *tile_pt, const T *L1_pt, int k1, int nl, int ND, int b0, int nb)
{
  for (int l = 0; l < LANES; ++l) {
    if (l < nl) {
      const T *col_pt = L1_pt + (size_t)(k1 + l) * (size_t)ND + (size_t)b0;
      for (int b = 0; b < nb; ++b) tile_pt[b * LANES + l] = (S)col_pt[b];
    } else {
      for (int b = 0; b < nb; ++b) tile_pt[b * LANES + l] = S(0);
    }
  }
}

/* Adds bins b0..b0+nb-1 of GROUP L2 columns to their accumulators against every
 * lane of the tile; each accumulator takes its bins in ascending order. Both
 * elements are widened to A before the subtraction. */
template <class T, class S, class A, int LANES, int GROUP>
static KEYPAIR_INLINE void accumulate(A (&acc)[GROUP][LANES], const S *tile_pt,
                                      const T *const (&col_pt)[GROUP], int b0, int nb)
{
  for (int b = 0; b < nb; ++b) {
    const S *row_pt = tile_pt + b * LANES;
    for (int r = 0; r < GROUP; ++r) {
      const A v = (A)col_pt[r][b0 + b];
      for (int l = 0; l < LANES; ++l) {
        const A delta = (A)row_pt[l] - v;
        acc[r][l] = acc[r][l] + delta * delta;
      }
    }
  }
}

/* The update rule for one L2 column k2: a strictly smaller distance becomes the
 * best and pushes the old best to second; otherwise a strictly smaller one
 * replaces the second. Written lane-wise without branches. */
template <class A, int LANES>
static KEYPAIR_INLINE void update_best(A *best, A *second_best, int *bestk, const A *acc, int k2)
{
  for (int l = 0; l < LANES; ++l) {
    const A a = acc[l];
    const bool nearer = a < best[l];
    second_best[l] = nearer ? best[l] : (a < second_best[l] ? a : second_best[l]);
    best[l] = nearer ? a : best[l];
    bestk[l] = nearer ? k2 : bestk[l];
  }
}

/* The search for every L1 column, LANES columns at a time. T is the element
 * type, S the tile's, A the accumulator type, maxval the starting best and
 * second best. */
template <class T, class S, class A, int LANES, int GROUP>
static KEYPAIR_INLINE Pair *compare(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt, int K1, int K2,
                                    int ND, float thresh, A maxval)
{
  enum { TILE_BINS = (int)(TILE_BYTES / (sizeof(S) * LANES)) };
  alignas(64) S tile[TILE_BINS * LANES];
  if (K2 == 0) return pairs_iterator;
  /* Descriptors that fit the tile are copied once per block of L1 columns. */
  const bool whole = ND <= TILE_BINS;

  for (int k1 = 0; k1 < K1; k1 += LANES) {
    const int nl = K1 - k1 < LANES ? K1 - k1 : LANES;
    A best[LANES], second_best[LANES];
    int bestk[LANES];
    for (int l = 0; l < LANES; ++l) {
      best[l] = maxval;
      second_best[l] = maxval;
      bestk[l] = -1;
    }
    if (whole) load_tile<T, S, LANES>(tile, L1_pt, k1, nl, ND, 0, ND);

    for (int k2 = 0; k2 < K2; k2 += GROUP) {
      /* A short last group repeats its last column; the repeats are not used. */
      const int ng = K2 - k2 < GROUP ? K2 - k2 : GROUP;
      const T *col_pt[GROUP];
      for (int r = 0; r < GROUP; ++r) col_pt[r] = L2_pt + (size_t)(k2 + (r < ng ? r : ng - 1)) * (size_t)ND;

      A acc[GROUP][LANES];
      for (int r = 0; r < GROUP; ++r)
        for (int l = 0; l < LANES; ++l) acc[r][l] = A(0);
      for (int b0 = 0; b0 < ND; b0 += TILE_BINS) {
        const int nb = ND - b0 < TILE_BINS ? ND - b0 : TILE_BINS;
        if (!whole) load_tile<T, S, LANES>(tile, L1_pt, k1, nl, ND, b0, nb);
        accumulate<T, S, A, LANES, GROUP>(acc, tile, col_pt, b0, nb);
      }
      for (int r = 0; r < ng; ++r) update_best<A, LANES>(best, second_best, bestk, acc[r], k2 + r);
    }

    /* The ratio test in single precision, the product rounded to single as
     * well; a NaN on either side fails it. */
    for (int l = 0; l < nl; ++l) {
      const float best_f = (float)best[l];
      const float second_f = (float)second_best[l];
      const float limit = thresh * best_f;
      if (limit <= second_f && bestk[l] != -1) {
        pairs_iterator->k1 = k1 + l;
        pairs_iterator->k2 = bestk[l];
        pairs_iterator->score = (double)best[l];
        pairs_iterator->second = (double)second_best[l];
        ++pairs_iterator;
      }
    }
  }
  return pairs_iterator;
}


/* compare compiled for each width: the build's own instruction set, AVX2 and
 * AVX-512. The wide vector types live only inside these functions. */
template <class T, class S, class A, int LANES, int GROUP>
static Pair *compare_128(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt, int K1, int K2, int ND,
                         float thresh, A maxval)
{
  return compare<T, S, A, LANES, GROUP>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, maxval);
}

#ifdef KEYPAIR_X86
template <class T, class S, class A, int LANES, int GROUP>
__attribute__((target("avx2"))) static Pair *compare_256(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt,
                                                         int K1, int K2, int ND, float thresh, A maxval)
{
  return compare<T, S, A, LANES, GROUP>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, maxval);
}

template <class T, class S, class A, int LANES, int GROUP>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) static Pair *
compare_512(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt, int K1, int K2, int ND, float thresh, A maxval)
{
  return compare<T, S, A, LANES, GROUP>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, maxval);
}
#endif

/* The width the kernels run with when asked for bits: 0 asks for the widest this
 * processor runs, any other value for at most that many bits; a width the
 * processor lacks gives way to the next narrower one, down to 128. */
int compare_width(int bits)
{
#ifdef KEYPAIR_X86
  const bool any = bits == 0;
  if ((any || bits >= 512) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return 512;
  if ((any || bits >= 256) && __builtin_cpu_supports("avx2")) return 256;
#else
  (void)bits;
#endif
  return 128;
}

/* Double and single, at the width compare_width gives for bits. */
static Pair *compare_double(Pair *pairs_iterator, const double *L1_pt, const double *L2_pt, int K1, int K2,
                            int ND, float thresh, int bits)
{
  const double maxval = mxGetInf();
  switch (compare_width(bits)) {
#ifdef KEYPAIR_X86
    case 512:
      return compare_512<double, double, double, DOUBLE_LANES_512, DOUBLE_GROUP_512>(pairs_iterator, L1_pt, L2_pt,
                                                                                    K1, K2, ND, thresh, maxval);
    case 256:
      return compare_256<double, double, double, DOUBLE_LANES_256, DOUBLE_GROUP_256>(pairs_iterator, L1_pt, L2_pt,
                                                                                    K1, K2, ND, thresh, maxval);
#endif
    default:
      return compare_128<double, double, double, DOUBLE_LANES_128, DOUBLE_GROUP_128>(pairs_iterator, L1_pt, L2_pt,
                                                                                    K1, K2, ND, thresh, maxval);
  }
}

static Pair *compare_single(Pair *pairs_iterator, const float *L1_pt, const float *L2_pt, int K1, int K2, int ND,
                            float thresh, int bits)
{
  const float maxval = (float)mxGetInf();
  switch (compare_width(bits)) {
#ifdef KEYPAIR_X86
    case 512:
      return compare_512<float, float, float, SINGLE_LANES_512, SINGLE_GROUP_512>(pairs_iterator, L1_pt, L2_pt, K1,
                                                                                 K2, ND, thresh, maxval);
    case 256:
      return compare_256<float, float, float, SINGLE_LANES_256, SINGLE_GROUP_256>(pairs_iterator, L1_pt, L2_pt, K1,
                                                                                 K2, ND, thresh, maxval);
#endif
    default:
      return compare_128<float, float, float, SINGLE_LANES_128, SINGLE_GROUP_128>(pairs_iterator, L1_pt, L2_pt, K1,
                                                                                 K2, ND, thresh, maxval);
  }
}

/* Integer classes: exact 32-bit sums, 64-bit beyond INT32_SAFE_BINS elements
 * (where nothing reaches the 64-bit maxval, as nothing reaches the 32-bit one
 * below); descriptors that long take the build's own width. */
template <class T>
static Pair *compare_integer(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt, int K1, int K2, int ND,
                             float thresh, int bits)
{
  const int32_t maxval = 2147483647;
  if (ND > INT32_SAFE_BINS)
    return compare_128<T, T, int64_t, LONG_LANES, LONG_GROUP>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh,
                                                              (int64_t)INT64_MAX);
  switch (compare_width(bits)) {
#ifdef KEYPAIR_X86
    case 512:
      return compare_512<T, int32_t, int32_t, INT_LANES_512, INT_GROUP_512>(pairs_iterator, L1_pt, L2_pt, K1, K2,
                                                                            ND, thresh, maxval);
    case 256:
      return compare_256<T, int32_t, int32_t, INT_LANES_256, INT_GROUP_256>(pairs_iterator, L1_pt, L2_pt, K1, K2,
                                                                            ND, thresh, maxval);
#endif
    default:
      return compare_128<T, T, int32_t, INT_LANES_128, INT_GROUP_128>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND,
                                                                      thresh, maxval);
  }
}

/* The kernels at a chosen width (the tests run each), and at the widest. */
Pair *compare_mxDOUBLE_CLASS_bits(Pair *pairs_iterator, const double *L1_pt, const double *L2_pt, int K1, int K2,
                                  int ND, float thresh, int bits)
{
  return compare_double(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, bits);
}

Pair *compare_mxSINGLE_CLASS_bits(Pair *pairs_iterator, const float *L1_pt, const float *L2_pt, int K1, int K2,
                                  int ND, float thresh, int bits)
{
  return compare_single(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, bits);
}

Pair *compare_mxINT8_CLASS_bits(Pair *pairs_iterator, const int8_t *L1_pt, const int8_t *L2_pt, int K1, int K2,
                                int ND, float thresh, int bits)
{
  return compare_integer<int8_t>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, bits);
}

Pair *compare_mxUINT8_CLASS_bits(Pair *pairs_iterator, const uint8_t *L1_pt, const uint8_t *L2_pt, int K1, int K2,
                                 int ND, float thresh, int bits)
{
  return compare_integer<uint8_t>(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, bits);
}

Pair *compare_mxDOUBLE_CLASS(Pair *pairs_iterator, const double *L1_pt, const double *L2_pt, int K1, int K2,
                             int ND, float thresh)
{
  return compare_mxDOUBLE_CLASS_bits(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, 0);
}

Pair *compare_mxSINGLE_CLASS(Pair *pairs_iterator, const float *L1_pt, const float *L2_pt, int K1, int K2,
                             int ND, float thresh)
{
  return compare_mxSINGLE_CLASS_bits(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, 0);
}

Pair *compare_mxINT8_CLASS(Pair *pairs_iterator, const int8_t *L1_pt, const int8_t *L2_pt, int K1, int K2,
                           int ND, float thresh)
{
  return compare_mxINT8_CLASS_bits(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, 0);
}

Pair *compare_mxUINT8_CLASS(Pair *pairs_iterator, const uint8_t *L1_pt, const uint8_t *L2_pt, int K1, int K2,
                            int ND, float thresh)
{
  return compare_mxUINT8_CLASS_bits(pairs_iterator, L1_pt, L2_pt, K1, K2, ND, thresh, 0);
}

/* Numeric, dense and at most two-dimensional: the only arrays whose data a
 * kernel can read as a descriptor matrix. */
static int is_descriptor_array(const mxArray *a)
{
  return mxIsNumeric(a) && !mxIsSparse(a) && mxGetNumberOfDimensions(a) <= 2;
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin < 2) mexErrMsgIdAndTxt("keysift:keypair:nargin", "At least two input arguments required");
  if (nout > 2) mexErrMsgIdAndTxt("keysift:keypair:nargout", "Too many output arguments");
  if (!is_descriptor_array(in[0]) || !is_descriptor_array(in[1]))
    mexErrMsgIdAndTxt("keysift:keypair:badL", "L1 and L2 must be two dimensional numeric arrays");
  if (mxGetM(in[1]) != mxGetM(in[0]))
    mexErrMsgIdAndTxt("keysift:keypair:sizeMismatch", "L1 and L2 must have the same number of rows");
  int K1 = 0, K2 = 0, ND = 0;
  if (!size_to_int(mxGetN(in[0]), &K1) || !size_to_int(mxGetN(in[1]), &K2) ||
      !size_to_int(mxGetM(in[0]), &ND))
    mexErrMsgIdAndTxt("keysift:keypair:tooLarge", "L1 and L2 are too large: their sizes must fit in a 32-bit int");
  const mxClassID data_class = mxGetClassID(in[0]);
  if (mxGetClassID(in[1]) != data_class)
    mexErrMsgIdAndTxt("keysift:keypair:classMismatch", "L1 and L2 must be of the same class");
  const void *L1_pt = mxGetData(in[0]);
  const void *L2_pt = mxGetData(in[1]);

  double thresh = 1.5;
  if (nin == 3) {
    if (!uIsRealScalar(in[2])) mexErrMsgIdAndTxt("keysift:keypair:badThresh", "THRESH should be a real scalar");
    thresh = *mxGetPr(in[2]);
  } else if (nin > 3) {
    mexErrMsgIdAndTxt("keysift:keypair:nargin", "At most three arguments are allowed");
  }
  /* Refused before the pair buffer is taken, so nothing is held at the error. */
  if (data_class != mxDOUBLE_CLASS && data_class != mxSINGLE_CLASS && data_class != mxINT8_CLASS &&
      data_class != mxUINT8_CLASS)
    mexErrMsgIdAndTxt("keysift:keypair:badClass", "Unsupported numeric class");

  Pair *pairs_begin = (Pair *)mxMalloc(sizeof(Pair) * ((size_t)K1 + (size_t)K2));
  Pair *pairs_end = pairs_begin;
  const float thresh_f = (float)thresh;
  switch (data_class) {
    case mxDOUBLE_CLASS:
      pairs_end = compare_mxDOUBLE_CLASS(pairs_begin, (const double *)L1_pt, (const double *)L2_pt, K1, K2,
                                         ND, thresh_f);
      break;
    case mxSINGLE_CLASS:
      pairs_end = compare_mxSINGLE_CLASS(pairs_begin, (const float *)L1_pt, (const float *)L2_pt, K1, K2,
                                         ND, thresh_f);
      break;
    case mxINT8_CLASS:
      pairs_end = compare_mxINT8_CLASS(pairs_begin, (const int8_t *)L1_pt, (const int8_t *)L2_pt, K1, K2,
                                       ND, thresh_f);
      break;
    default:
      pairs_end = compare_mxUINT8_CLASS(pairs_begin, (const uint8_t *)L1_pt, (const uint8_t *)L2_pt, K1,
                                        K2, ND, thresh_f);
      break;
  }

  const int count = (int)(pairs_end - pairs_begin);
  out[0] = mxCreateDoubleMatrix(2, count, mxREAL);
  double *M_pt = mxGetPr(out[0]);
  double *D_pt = 0;
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(1, count, mxREAL);
    D_pt = mxGetPr(out[1]);
  }
  for (const Pair *pairs_iterator = pairs_begin; pairs_iterator != pairs_end; ++pairs_iterator) {
    *M_pt++ = (double)(pairs_iterator->k1 + 1);
    *M_pt++ = (double)(pairs_iterator->k2 + 1);
    if (nout > 1) *D_pt++ = pairs_iterator->score;
  }
  mxFree(pairs_begin);
}
