/* mexutils.h - argument predicates shared by the module gateways.
 *
 * Each predicate only answers (1 true, 0 false); the gateway picks the message.
 * "Real" means class double, no imaginary part and not sparse (a sparse array
 * keeps only its non-zeros, so its data can never be read as a dense matrix).
 * An expected size that is negative is a wildcard.
 */
#ifndef KEYSIFT_MEXUTILS_H
#define KEYSIFT_MEXUTILS_H

#include "mex.h"

int uIsRealScalar(const mxArray *A);
int uIsRealMatrix(const mxArray *A, int M, int N);
int uIsRealVector(const mxArray *V, int D);
int uIsString(const mxArray *S, int L);

#endif
