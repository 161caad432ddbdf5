/* keymatch.cpp - the gateway of keymatch_core, the native core of the toolbox's
 * keymatch and keymatchindex (the engine: km_match.cpp, its manual keymatch.h).
 *
 *   [M, D, D2] = keymatch_core(D1, D2, RATIO, UNIQUE, THREADS, METHOD, CHECKS, TREES, SEED, ISA)
 *   [M, D, D2] = keymatch_core(D1, X, ...)   X an index over D2 (D2 = X.descriptors)
 *   X = keymatch_core('index', D, TREES, SEED, THREADS)
 *
 * M is 2 x count (1-based columns, increasing in the first row), D the squared
 * distances, D2 the squared distances of the second-nearest columns (Inf where
 * there is none). THREADS 0 takes the cores this process may use (for the exhaustive
 * search, no more than its work is worth); METHOD 0 is
 * exhaustive, 1 approximate; ISA 0 the widest instruction set of the processor,
 * 1 ... 3 at most the plain path, AVX2, AVX-512 VNNI (tests force each). X is a
 * struct of the descriptors D and the forest's arrays (int32 and double rows),
 * checked before every search. toolbox/keymatch.m checks the options users give.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "keymatch.h"
#include "ks_limits.h"
#include "mex.h"
#include "mexsize.h"
#include "mexutils.h"

static int class_of(const mxArray *a)
{
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return KM_DOUBLE;
    case mxSINGLE_CLASS: return KM_SINGLE;
    case mxINT8_CLASS: return KM_INT8;
    case mxUINT8_CLASS: return KM_UINT8;
    default: return -1;
  }
}

/* A descriptor matrix as a set, or the error (id, message). */
static km_set set_of(const mxArray *a, const char *id, const char *message)
{
  km_set s{-1, nullptr, 0, 0};
  if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfDimensions(a) != 2 ||
      (s.cls = class_of(a)) < 0)
    mexErrMsgIdAndTxt(id, "%s", message);
  if (!size_to_int(mxGetM(a), &s.ND) || !size_to_int(mxGetN(a), &s.K))
    mexErrMsgIdAndTxt("keysift:keymatch_core:tooLarge",
                      "descriptor sets are too large: their sizes must fit in a 32-bit int");
  s.data = mxGetData(a);
  return s;
}

static bool is_integer_in(const mxArray *a, double lo, double hi)
{
  if (!uIsRealScalar(a)) return false;
  const double v = *mxGetPr(a);
  return v >= lo && v <= hi && v == std::floor(v);
}

static mxArray *int_row(const std::vector<int> &v)
{
  mxArray *a = mxCreateNumericMatrix(1, v.size(), mxINT32_CLASS, mxREAL);
  if (!v.empty()) std::memcpy(mxGetData(a), v.data(), v.size() * sizeof(int));
  return a;
}

static bool read_int_row(const mxArray *s, const char *name, std::vector<int> *v)
{
  const mxArray *a = mxGetField(s, 0, name);
  if (!a || mxGetClassID(a) != mxINT32_CLASS || mxIsComplex(a) || mxGetNumberOfDimensions(a) != 2) return false;
  const size_t n = (size_t)mxGetNumberOfElements(a);
  const int *p = (const int *)mxGetData(a);
  v->assign(p, p + n);
  return true;
}

static const char *forest_fields[] = {"descriptors", "trees", "seed", "root", "dim", "child", "leaf", "value"};
enum { FOREST_FIELDS = 8 };

/* The words of the memory messages: matching, and building an index. */
static const ks_memory_call match_call = {"the matching", "for these descriptor sets and options",
                                          "fewer descriptors, or 'Method' 'approximate', need less"};
static const ks_memory_call index_call = {"the index", "for these descriptors and 'Trees'",
                                          "fewer descriptors or fewer 'Trees' need less"};

/* The call refused, before anything is allocated, when its need exceeds the room. */
static void refuse_beyond_room(double need, const ks_memory_call &call)
{
  const std::string refusal = ks_memory_refusal(need, ks_memory_limits(), call);
  if (!refusal.empty()) mexErrMsgIdAndTxt("keysift:keymatch_core:outOfMemory", "%s", refusal.c_str());
}

/* A failed allocation (every buffer released): what was needed and what is left. */
static void out_of_memory(double need, const ks_memory_call &call)
{
  const std::string text = ks_memory_failure(need, ks_memory_limits(), call);
  mexErrMsgIdAndTxt("keysift:keymatch_core:outOfMemory", "%s", text.c_str());
}

/* X = keymatch_core('index', D, TREES, SEED, THREADS) */
static void make_index(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin != 5) mexErrMsgIdAndTxt("keysift:keymatch_core:nargin", "'index' takes D, TREES, SEED and THREADS");
  if (nout > 1) mexErrMsgIdAndTxt("keysift:keymatch_core:nargout", "Too many output arguments");
  const km_set D = set_of(in[1], "keysift:keymatch_core:badDescriptors",
                          "D must be a real matrix of class double, single, int8 or uint8");
  if (!is_integer_in(in[2], 1, KM_MAX_TREES))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badTrees", "TREES must be an integer from 1 to 64");
  if (!is_integer_in(in[3], 0, 9007199254740992.0))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badSeed", "SEED must be an integer from 0 to 2^53");
  if (!is_integer_in(in[4], 0, KM_MAX_THREADS))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badThreads", "THREADS must be an integer from 0 to 1024");
  const int threads = *mxGetPr(in[4]) == 0 ? km_default_threads() : (int)*mxGetPr(in[4]);
  km_options o;
  o.method = KM_APPROXIMATE;
  o.trees = (int)*mxGetPr(in[2]);
  o.threads = threads;
  const km_set none = {D.cls, nullptr, D.ND, 0};
  const double need = km_memory_need(none, D, o);
  refuse_beyond_room(need, index_call);
  km_forest f;
  bool no_memory = false;
  try {
    km_forest_build(D, o.trees, (uint64_t)*mxGetPr(in[3]), threads, &f);
  } catch (const std::bad_alloc &) {
    no_memory = true;
  }
  if (no_memory) {
    f = km_forest();
    out_of_memory(need, index_call);
  }
  mxArray *s = mxCreateStructMatrix(1, 1, FOREST_FIELDS, forest_fields);
  mxSetField(s, 0, "descriptors", mxDuplicateArray(in[1]));
  mxSetField(s, 0, "trees", mxCreateDoubleScalar(f.trees));
  mxSetField(s, 0, "seed", mxCreateDoubleScalar(*mxGetPr(in[3])));
  mxSetField(s, 0, "root", int_row(f.root));
  mxSetField(s, 0, "dim", int_row(f.dim));
  mxSetField(s, 0, "child", int_row(f.child));
  mxSetField(s, 0, "leaf", int_row(f.leaf_index));
  mxArray *v = mxCreateDoubleMatrix(1, f.value.size(), mxREAL);
  if (!f.value.empty()) std::memcpy(mxGetPr(v), f.value.data(), f.value.size() * sizeof(double));
  mxSetField(s, 0, "value", v);
  out[0] = s;
}

/* The forest of index X over its descriptors, and the seed it was drawn from, or
 * an error. */
static km_set forest_of(const mxArray *X, km_forest *f, uint64_t *seed)
{
  const char *bad_id = "keysift:keymatch_core:badIndex", *bad = "X must be an index made by keymatchindex";
  if (!mxIsStruct(X) || mxGetNumberOfElements(X) != 1 || !mxGetField(X, 0, "descriptors") ||
      !mxGetField(X, 0, "trees") || !mxGetField(X, 0, "seed") || !mxGetField(X, 0, "value"))
    mexErrMsgIdAndTxt(bad_id, "%s", bad);
  const km_set D = set_of(mxGetField(X, 0, "descriptors"), bad_id, bad);
  const mxArray *t = mxGetField(X, 0, "trees"), *v = mxGetField(X, 0, "value"), *s = mxGetField(X, 0, "seed");
  if (!is_integer_in(t, 1, KM_MAX_TREES) || !is_integer_in(s, 0, 9007199254740992.0) || !mxIsDouble(v) ||
      mxIsComplex(v) || mxIsSparse(v))
    mexErrMsgIdAndTxt(bad_id, "%s", bad);
  f->trees = (int)*mxGetPr(t);
  *seed = (uint64_t)*mxGetPr(s);
  f->K = D.K;
  f->ND = D.ND;
  if (!read_int_row(X, "root", &f->root) || !read_int_row(X, "dim", &f->dim) || !read_int_row(X, "child", &f->child) ||
      !read_int_row(X, "leaf", &f->leaf_index))
    mexErrMsgIdAndTxt(bad_id, "%s", bad);
  const double *pv = mxGetPr(v);
  f->value.assign(pv, pv + mxGetNumberOfElements(v));
  if (!km_forest_valid(*f, D.K, D.ND)) mexErrMsgIdAndTxt(bad_id, "%s", bad);
  return D;
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin >= 1 && mxIsChar(in[0])) {
    char name[8] = {0};
    if (mxGetString(in[0], name, sizeof name) != 0 || std::strcmp(name, "index") != 0)
      mexErrMsgIdAndTxt("keysift:keymatch_core:badCommand", "the only command is 'index'");
    make_index(nout, out, nin, in);
    return;
  }
  if (nin != 10) mexErrMsgIdAndTxt("keysift:keymatch_core:nargin", "Ten input arguments required");
  if (nout > 3) mexErrMsgIdAndTxt("keysift:keymatch_core:nargout", "Too many output arguments");
  const km_set L1 = set_of(in[0], "keysift:keymatch_core:badDescriptors",
                           "D1 must be a real matrix of class double, single, int8 or uint8");
  km_forest forest2;
  uint64_t index_seed = 0;
  const bool indexed = mxIsStruct(in[1]);
  const km_set L2 = indexed ? forest_of(in[1], &forest2, &index_seed)
                            : set_of(in[1], "keysift:keymatch_core:badDescriptors",
                                     "D2 must be a real matrix of class double, single, int8 or uint8");
  if (L1.cls != L2.cls) mexErrMsgIdAndTxt("keysift:keymatch_core:classMismatch", "D1 and D2 must be of the same class");
  if (L1.ND != L2.ND && L1.K > 0 && L2.K > 0)
    mexErrMsgIdAndTxt("keysift:keymatch_core:sizeMismatch", "D1 and D2 must have the same number of rows");
  if (!uIsRealScalar(in[2]) || !(*mxGetPr(in[2]) > 0 && *mxGetPr(in[2]) <= 1))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badRatio", "RATIO must be a number in (0, 1]");
  if (!is_integer_in(in[3], 0, 1)) mexErrMsgIdAndTxt("keysift:keymatch_core:badUnique", "UNIQUE must be 0 or 1");
  if (!is_integer_in(in[4], 0, KM_MAX_THREADS))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badThreads", "THREADS must be an integer from 0 to 1024");
  if (!is_integer_in(in[5], 0, 1))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badMethod", "METHOD must be 0 (exhaustive) or 1 (approximate)");
  if (!is_integer_in(in[6], 1, (double)INT_MAX))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badChecks", "CHECKS must be an integer from 1 to 2^31 - 1");
  if (!is_integer_in(in[7], 1, KM_MAX_TREES))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badTrees", "TREES must be an integer from 1 to 64");
  if (!is_integer_in(in[8], 0, 9007199254740992.0))
    mexErrMsgIdAndTxt("keysift:keymatch_core:badSeed", "SEED must be an integer from 0 to 2^53");
  if (!is_integer_in(in[9], 0, 3)) mexErrMsgIdAndTxt("keysift:keymatch_core:badIsa", "ISA must be 0, 1, 2 or 3");
  km_options o;
  o.ratio = *mxGetPr(in[2]);
  o.unique = *mxGetPr(in[3]) != 0;
  o.threads = *mxGetPr(in[4]) == 0 ? km_default_threads() : (int)*mxGetPr(in[4]);
  o.fit_threads = *mxGetPr(in[4]) == 0;
  o.method = (int)*mxGetPr(in[5]);
  o.checks = (int)*mxGetPr(in[6]);
  o.trees = (int)*mxGetPr(in[7]);
  o.seed = (uint64_t)*mxGetPr(in[8]);
  o.isa = (int)*mxGetPr(in[9]);
  /* an index over D2 is searched with its own trees, and 'Unique' builds the
   * forest over D1 as the index was built: the result is that of the one-shot call */
  const bool use_index = indexed && o.method == KM_APPROXIMATE;
  if (use_index) {
    o.trees = forest2.trees;
    o.seed = index_seed;
  }

  const double need = km_memory_need(L1, L2, o);
  refuse_beyond_room(need, match_call);
  std::vector<Pair> pairs;
  bool no_memory = false;
  try {
    km_match(L1, L2, o, &pairs, use_index ? &forest2 : nullptr, nullptr);
  } catch (const std::bad_alloc &) {
    no_memory = true;
  }
  if (no_memory) {
    std::vector<Pair>().swap(pairs);
    out_of_memory(need, match_call);
  }
  const size_t count = pairs.size();
  out[0] = mxCreateDoubleMatrix(2, count, mxREAL);
  double *M_pt = mxGetPr(out[0]);
  for (size_t k = 0; k < count; ++k) {
    M_pt[2 * k] = pairs[k].k1 + 1;
    M_pt[2 * k + 1] = pairs[k].k2 + 1;
  }
  if (nout > 1) {
    out[1] = mxCreateDoubleMatrix(1, count, mxREAL);
    double *D_pt = mxGetPr(out[1]);
    for (size_t k = 0; k < count; ++k) D_pt[k] = pairs[k].score;
  }
  if (nout > 2) {
    /* the integer kernels start the search at 2^31 - 1, beyond every distance */
    const bool integer = L1.cls == KM_INT8 || L1.cls == KM_UINT8;
    out[2] = mxCreateDoubleMatrix(1, count, mxREAL);
    double *S_pt = mxGetPr(out[2]);
    for (size_t k = 0; k < count; ++k)
      S_pt[k] = integer && pairs[k].second >= 2147483647.0 ? mxGetInf() : pairs[k].second;
  }
}
