/* mexutils.cpp - argument predicates; each runs its tests in a fixed order and
 * answers false at the first that fails. */
#include "mexutils.h"

/* Host sizes may be wider than int; compare them as 64-bit values. */
static long long rows_of(const mxArray *A) { return (long long)mxGetM(A); }
static long long cols_of(const mxArray *A) { return (long long)mxGetN(A); }

static int is_real_2d(const mxArray *A)
{
  if (!mxIsDouble(A)) return 0;
  if (mxIsComplex(A)) return 0;
  if (mxIsSparse(A)) return 0;
  return mxGetNumberOfDimensions(A) == 2;
}

int uIsRealScalar(const mxArray *A)
{
  return is_real_2d(A) && rows_of(A) == 1 && cols_of(A) == 1;
}

int uIsRealMatrix(const mxArray *A, int M, int N)
{
  if (!is_real_2d(A)) return 0;
  if (M >= 0 && rows_of(A) != M) return 0;
  if (N >= 0 && cols_of(A) != N) return 0;
  return 1;
}

int uIsRealVector(const mxArray *V, int D)
{
  long long M = rows_of(V);
  long long N = cols_of(V);
  if (!is_real_2d(V)) return 0;
  if (N != 1 && M != 1) return 0;
  return D < 0 || N == D || M == D;
}

int uIsString(const mxArray *S, int L)
{
  long long M = rows_of(S);
  long long N = cols_of(S);
  if (!mxIsChar(S)) return 0;
  if (M != 1) return 0;
  return L < 0 || N == L;
}
