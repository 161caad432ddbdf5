/* keyverify.cpp - robust fitting of a geometric model to point matches.
 *
 *   [T, IN, S] = keyverify_core(F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED[, SCORE])
 *
 * The native core behind toolbox/keyverify.m, which reads the options and builds
 * the outputs; this gateway checks the frames and matches itself. F1 and F2 are
 * 2 x K points, 4 x K frames or 6 x K affine frames (double or single, x and y in
 * their first two rows; [] for none), M the 2 x n matches (any numeric class,
 * 1-based columns of F1 and F2); MODEL is 0 similarity, 1 affine, 2 homography, 3
 * fundamental matrix; SCORE [] or one double per match (smaller is better: the
 * samples come from the best-scored first). T is the 3 x 3 model (empty when none
 * was found), IN the 1 x n inlier flags (0 or 1), S = [status, iterations,
 * inliers, mean residual, usable matches, inliers required, distinct matches,
 * distinct inliers, chance, hypotheses, cost, degeneracy], status 0 found, 1 fewer
 * usable matches than a sample, 2 no model with enough support, 3 a model with
 * fewer inliers than chance explains (weak), 4 a significant support that does
 * not determine the model (degenerate: degeneracy 1 planar, 2 a thin band, 3
 * partial: loose at the corners of the inliers' box); T and
 * IN are given for 0, 3 and 4.
 *
 * The fit is the core's (keyverify.h): its rooms kv_solvers.cpp, kv_refine.cpp,
 * kv_search.cpp and kv_significance.cpp.
 */
#include "keyverify.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

/* ---- the gateway ------------------------------------------------------ */

static int is_integer_in(const mxArray *a, double lo, double hi)
{
  if (!uIsRealScalar(a)) return 0;
  const double v = *mxGetPr(a);
  return v >= lo && v <= hi && v == std::floor(v);
}

/* A frame matrix: real, full, double or single. */
static int is_frames_class(const mxArray *a)
{
  const mxClassID c = mxGetClassID(a);
  return (c == mxDOUBLE_CLASS || c == mxSINGLE_CLASS) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* Refuses a frame matrix that is not 2 x K points, 4 x K frames or 6 x K affine
 * frames (x and y first; [] stands for no frame), saying the size it has. */
static void check_frames_shape(const mxArray *a, const char *name)
{
  const size_t nd = (size_t)mxGetNumberOfDimensions(a);
  const mwSize *dims = mxGetDimensions(a);
  const size_t rows = (size_t)dims[0];
  if (nd == 2 && (rows == 2 || rows == 4 || rows == 6 || (rows == 0 && dims[1] == 0))) return;
  char size[160];
  int at = 0;
  for (size_t d = 0; d < nd && at < 120; ++d)
    at += std::snprintf(size + at, sizeof size - (size_t)at, d ? " x %zu" : "%zu", (size_t)dims[d]);
  mexErrMsgIdAndTxt("keysift:keyverify_core:badFrames",
                    "%s must be 2 x K points, 4 x K frames or 6 x K affine frames, not %s", name, size);
}

/* The class of a non-numeric array, as a message names it. */
static const char *class_name(const mxArray *a)
{
  switch (mxGetClassID(a)) {
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxCELL_CLASS: return "a cell array";
    case mxSTRUCT_CLASS: return "a struct";
    case mxFUNCTION_CLASS: return "a function handle";
    default: return "this class";
  }
}

/* The count elements of the numeric array a as doubles into out. The class,
 * sizes and data are asked of the host once per array (in a host an inquiry can
 * cost far more than reading an element). */
template <class T> static void widen(const void *d, size_t count, double *out)
{
  for (size_t i = 0; i < count; ++i) out[i] = (double)((const T *)d)[i];
}

static void read_numeric(const mxArray *a, size_t count, double *out)
{
  const void *d = mxGetData(a);
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: widen<double>(d, count, out); break;
    case mxSINGLE_CLASS: widen<float>(d, count, out); break;
    case mxINT8_CLASS: widen<int8_t>(d, count, out); break;
    case mxUINT8_CLASS: widen<uint8_t>(d, count, out); break;
    case mxINT16_CLASS: widen<int16_t>(d, count, out); break;
    case mxUINT16_CLASS: widen<uint16_t>(d, count, out); break;
    case mxINT32_CLASS: widen<int32_t>(d, count, out); break;
    case mxUINT32_CLASS: widen<uint32_t>(d, count, out); break;
    case mxINT64_CLASS: widen<int64_t>(d, count, out); break;
    case mxUINT64_CLASS: widen<uint64_t>(d, count, out); break;
    default:
      for (size_t i = 0; i < count; ++i) out[i] = -1;
      break;
  }
}

/* x and y of the frames of F (rows rows, double or single) at the 1-based
 * columns cols[0], cols[2], ... (n of them, checked), into p. */
template <class T> static void gather_points(const T *f, size_t rows, const double *cols, int n, double *p)
{
  for (int k = 0; k < n; ++k) {
    const size_t at = ((size_t)cols[2 * k] - 1) * rows;
    p[2 * k] = f[at];
    p[2 * k + 1] = f[at + 1];
  }
}

static void frame_points(const mxArray *F, const double *cols, int n, double *p)
{
  const size_t rows = (size_t)mxGetM(F);
  if (mxGetClassID(F) == mxDOUBLE_CLASS)
    gather_points(mxGetPr(F), rows, cols, n, p);
  else
    gather_points((const float *)mxGetData(F), rows, cols, n, p);
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 8 && nin != 9)
    mexErrMsgIdAndTxt("keysift:keyverify_core:nargin",
                      "Eight or nine input arguments required: F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED[, SCORE]");
  if (nout > 3) mexErrMsgIdAndTxt("keysift:keyverify_core:nargout", "Too many output arguments");
  if (!is_frames_class(in[0]))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badFrames", "F1 must be a real double or single matrix");
  if (!is_frames_class(in[1]))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badFrames", "F2 must be a real double or single matrix");
  check_frames_shape(in[0], "F1");
  check_frames_shape(in[1], "F2");
  const mxArray *M = in[2];
  const size_t mcount = (size_t)mxGetM(M) * (size_t)mxGetN(M);
  if (!mxIsNumeric(M))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badMatchClass", "M must be numeric column indices, not %s",
                      class_name(M));
  if (mxIsComplex(M) || mxIsSparse(M))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badMatchClass", "M must be real and full, not %s",
                      mxIsComplex(M) ? "complex" : "sparse");
  if (mxGetNumberOfDimensions(M) != 2 || (mxGetM(M) != 2 && mcount != 0))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badMatches", "M must be a 2 x N matrix of column indices");
  int n = 0;
  if (!size_to_int(mcount / 2, &n) || n > (INT_MAX - 1) / 8)
    mexErrMsgIdAndTxt("keysift:keyverify_core:tooLarge",
                      "M is too large: its number of columns must fit in a 32-bit int");
  if (!is_integer_in(in[3], 0, 3)) mexErrMsgIdAndTxt("keysift:keyverify_core:badModel", "MODEL must be 0, 1, 2 or 3");
  if (!uIsRealScalar(in[4]) || !(*mxGetPr(in[4]) > 0) || !std::isfinite(*mxGetPr(in[4])))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badMaxDistance", "MAXDIST must be a positive finite scalar");
  if (!uIsRealScalar(in[5]) || !(*mxGetPr(in[5]) > 0) || !(*mxGetPr(in[5]) <= 1))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badConfidence", "CONF must be a scalar in (0, 1]");
  if (!is_integer_in(in[6], 1, (double)INT_MAX))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badMaxIterations", "MAXITER must be an integer from 1 to 2^31 - 1");
  if (!is_integer_in(in[7], 0, 9007199254740992.0))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badSeed", "SEED must be an integer from 0 to 2^53");
  const mxArray *score = nin == 9 && (size_t)mxGetM(in[8]) * (size_t)mxGetN(in[8]) > 0 ? in[8] : 0;
  if (score && (mxGetClassID(score) != mxDOUBLE_CLASS || mxIsComplex(score) || mxIsSparse(score) ||
                mxGetNumberOfDimensions(score) != 2 || (size_t)mxGetM(score) * (size_t)mxGetN(score) != (size_t)n))
    mexErrMsgIdAndTxt("keysift:keyverify_core:badScore",
                      "SCORE must be [] or a real double array of one value per match");

  KvOptions opt;
  opt.model = (int)*mxGetPr(in[3]);
  opt.max_distance = *mxGetPr(in[4]);
  opt.confidence = *mxGetPr(in[5]);
  opt.max_iterations = (int)*mxGetPr(in[6]);
  opt.seed = (uint64_t)*mxGetPr(in[7]);
  opt.score = score ? mxGetPr(score) : 0;

  /* the matches, the matched points, then the core's workspace */
  const size_t nn = (size_t)(n > 0 ? n : 1);
  double *x = (double *)mxMalloc(sizeof(double) * (6 * nn + kv_workspace_doubles(n)));
  double *m = x, *x1 = x + 2 * nn, *x2 = x + 4 * nn;
  read_numeric(M, mcount, m);
  const double K1 = (double)mxGetN(in[0]) * (mxGetM(in[0]) > 0), K2 = (double)mxGetN(in[1]) * (mxGetM(in[1]) > 0);
  for (size_t k = 0; k < mcount; k += 2) {
    const double a = m[k], b = m[k + 1];
    if (!(a >= 1 && a <= K1 && a == std::floor(a)) || !(b >= 1 && b <= K2 && b == std::floor(b))) {
      mxFree(x);
      mexErrMsgIdAndTxt("keysift:keyverify_core:badMatches",
                        "M must hold integer column indices of F1 (row 1) and F2 (row 2)");
    }
  }
  frame_points(in[0], m, n, x1);
  frame_points(in[1], m + 1, n, x2);
  int *iwork = (int *)mxMalloc(sizeof(int) * kv_workspace_ints(n));
  unsigned char *flags = (unsigned char *)mxMalloc(nn);
  KvResult res;
  kv_verify(x1, x2, n, &opt, x + 6 * nn, iwork, flags, &res);

  if (res.status == KV_OK || res.status == KV_WEAK || res.status == KV_DEGENERATE) {
    out[0] = mxCreateDoubleMatrix(3, 3, mxREAL);
    double *T = mxGetPr(out[0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) T[i + 3 * j] = res.T[3 * i + j];
  } else {
    out[0] = mxCreateDoubleMatrix(0, 0, mxREAL);
  }
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(1, n, mxREAL);
    double *f = mxGetPr(out[1]);
    for (int k = 0; k < n; ++k) f[k] = flags[k];
  }
  if (nout > 2) {
    out[2] = mxCreateDoubleMatrix(1, 12, mxREAL);
    double *S = mxGetPr(out[2]);
    S[0] = res.status;
    S[1] = res.iterations;
    S[2] = res.ninliers;
    S[3] = res.residual;
    S[4] = res.nvalid;
    S[5] = res.required;
    S[6] = res.ndistinct;
    S[7] = res.kdistinct;
    S[8] = res.chance;
    S[9] = res.hypotheses;
    S[10] = res.cost;
    S[11] = res.degeneracy;
  }
  mxFree(flags);
  mxFree(iwork);
  mxFree(x);
}
