/* harness.h - a host-free stand-in for the host, for tests, fuzzing and benches.
 *
 * It implements every operation of common/host/mex.h: N-d arrays of the classes
 * the tests need, an allocator that tracks each block, an error call that ends the
 * module call (a C++ exception unwinds back to hx::call) after which every block
 * still held is reclaimed, and a console that is captured.
 *
 * hx::call runs a module's mexFunction as a host would and reports what came back:
 * the outputs, the error message, the printed text, the blocks and arrays a
 * successful call left behind, and any misuse of the host (a bad free, a negative
 * size, an input written to) as a fault.
 */
#ifndef KEYSIFT_HARNESS_H
#define KEYSIFT_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mex.h"

namespace hx {

using MexFn = void (*)(int nout, mxArray *out[], int nin, const mxArray *in[]);

struct ArrayDeleter {
  void operator()(mxArray *a) const { mxDestroyArray(a); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

/* The exception mexErrMsgTxt and mexErrMsgIdAndTxt throw; hx::call catches it.
 * Outside a call it reaches the test, which can expect it. */
struct ErrorCall {
  std::string message;
  std::string identifier;     /* empty from mexErrMsgTxt */
};

/* A warning a call reported through mexWarnMsgIdAndTxt. */
struct Warning {
  std::string identifier;
  std::string message;
};

/* A new zero-filled array. Trailing singleton dimensions beyond the second are
 * dropped, as hosts do; fewer than two dimensions are padded with 1. */
Array make(mxClassID cls, std::vector<int> dims, bool complex = false);
/* A real double array of the given size, filled column-major from vals (the
 * rest zero). */
Array dbl(std::vector<int> dims, const std::vector<double> &vals = {});
Array mat(int m, int n, const std::vector<double> &vals = {});
Array scalar(double v);
Array row(const std::vector<double> &vals);
Array col(const std::vector<double> &vals);
/* A 1 x n character array. */
Array str(const std::string &s);
/* A sparse double m x n matrix whose data block holds only nnz doubles. */
Array sparse(int m, int n, int nnz = 1);
/* An array of another class holding vals converted to its element type. */
Array typed(mxClassID cls, std::vector<int> dims, const std::vector<double> &vals);

/* The array's elements (real part), converted to double, column-major. */
std::vector<double> values(const mxArray *a);
std::vector<int> dims(const mxArray *a);
int element_size(mxClassID cls);
size_t element_count(const mxArray *a);

struct Result {
  bool ok = false;            /* the call returned normally */
  std::string error;          /* the error call's message when !ok */
  std::string error_id;       /* and its identifier (empty from mexErrMsgTxt) */
  std::vector<Warning> warnings;  /* the warnings of the call, in order */
  std::string printed;        /* everything mexPrintf wrote during the call */
  std::string fault;          /* misuse of the host; empty when none */
  std::vector<Array> out;     /* max(nout, 1) slots; unset ones are null */
  int leaked_blocks = 0;      /* blocks a successful call did not free */
  int leaked_arrays = 0;      /* arrays it created but did not return */
  int max_blocks = 0;         /* the most blocks held at once during the call */
  int allocations = 0;        /* mxMalloc, mxCalloc and mxRealloc calls */
};

/* Calls fn with the inputs; nullptr entries are not allowed. */
Result call(MexFn fn, int nout, const std::vector<const mxArray *> &in);

/* Whether hx::call checks that the inputs come back unchanged (on by default;
 * benches turn it off, since the check copies every input twice). */
void check_inputs(bool on);

/* Blocks currently held outside any call (core tests that allocate directly). */
int blocks_held();
/* Text printed outside any call since the last take. */
std::string take_printed();
/* Warnings reported outside any call since the last take. */
std::vector<Warning> take_warnings();

}  // namespace hx

#endif
