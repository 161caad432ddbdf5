/* keypair.h - the cores of keypair: nearest-neighbour matching of descriptor sets. Host-free. */
#ifndef KEYSIFT_KEYPAIR_H
#define KEYSIFT_KEYPAIR_H

#include <cstdint>

/* One accepted match. */
struct Pair {
  int k1;       /* 0-based column of L1 */
  int k2;       /* 0-based column of its nearest neighbour in L2 */
  double score; /* their squared distance */
  double second; /* the squared distance of the second-nearest column of L2 (the start value
                    of the search, infinite or 2^31 - 1, where there is none) */
};

/* No argument tells how many Pairs fit at pairs_iterator, so the caller must guarantee the room. */
Pair *compare_mxDOUBLE_CLASS(Pair *pairs_iterator, const double *L1_pt, const double *L2_pt, int K1,
                             int K2, int ND, float thresh);
Pair *compare_mxSINGLE_CLASS(Pair *pairs_iterator, const float *L1_pt, const float *L2_pt, int K1,
                             int K2, int ND, float thresh);
/* Two int8_t values can differ by 255 (127 against -128), and that square, 65025, fits neither
   int8_t nor int16_t. */
Pair *compare_mxINT8_CLASS(Pair *pairs_iterator, const int8_t *L1_pt, const int8_t *L2_pt, int K1, int K2,
                           int ND, float thresh);
Pair *compare_mxUINT8_CLASS(Pair *pairs_iterator, const uint8_t *L1_pt, const uint8_t *L2_pt, int K1,
                            int K2, int ND, float thresh);
/* Takes the arguments of compare_mxDOUBLE_CLASS in the same order, with bits added last. */
Pair *compare_mxDOUBLE_CLASS_bits(Pair *pairs_iterator, const double *L1_pt, const double *L2_pt, int K1, int K2,
                                  int ND, float thresh, int bits);
Pair *compare_mxSINGLE_CLASS_bits(Pair *pairs_iterator, const float *L1_pt, const float *L2_pt, int K1, int K2,
                                  int ND, float thresh, int bits);
Pair *compare_mxINT8_CLASS_bits(Pair *pairs_iterator, const int8_t *L1_pt, const int8_t *L2_pt, int K1, int K2,
                                int ND, float thresh, int bits);
Pair *compare_mxUINT8_CLASS_bits(Pair *pairs_iterator, const uint8_t *L1_pt, const uint8_t *L2_pt, int K1, int K2,
                                 int ND, float thresh, int bits);
int compare_width(int bits);

#endif
