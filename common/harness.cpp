/* harness.cpp - the host-free host: arrays, tracked memory, error unwinding and a
 * captured console, behind the declarations of common/host/mex.h.
 *
 * Array data is held in blocks of exactly the array's size, so that a sanitizer
 * build sees any read or write past an array's end. Blocks and arrays are
 * tracked per call; an error call throws hx::ErrorCall, which hx::call catches
 * before it reclaims everything the call still held.
 */
#include "harness.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

// The whole state of one array. re and im come from plain malloc and belong to the array, so they
// do not appear in State::blocks. count normally equals the product of dims, but sparse() sets
// them apart, so code that touches the data must go by count and not by dims.
struct mxArray_tag {
  mxClassID cls;
  std::vector<mwSize> dims;
  void *re;
  void *im;
  size_t count;       /* elements the data blocks hold */
  bool sparse;
};

namespace {

/* Misuse of the host: reported by hx::call as a fault, never as an error call. */
struct Fault : std::logic_error {
  using std::logic_error::logic_error;
};

// One instance serves the whole process without a lock, so arrays, blocks and calls have to stay
// on one thread at a time. hx::call swaps blocks, printed and warnings out for the length of a
// call and resets the two counters, which keeps its report free of what happened before.
struct State {
  std::unordered_map<void *, size_t> blocks;   /* mxMalloc'd blocks and their sizes */
  // Filled only while in_call is true. An array made outside a call is never entered here, so
  // reclaim_all leaves it to its hx::Array.
  std::unordered_set<mxArray *> created;       /* arrays created inside the call */
  bool in_call = false;
  bool check_inputs = true;
  int max_blocks = 0;
  int allocations = 0;
  std::string printed;
  std::vector<hx::Warning> warnings;
};

State &state()
{
  // Constructed on first use, so it is ready even when a static initialiser elsewhere makes an
  // array before main.
  static State s;
  return s;
}

/* printf into a string. */
std::string format_v(const char *fmt, va_list ap)
{
  if (!fmt) return "";
  va_list ap2;
  // The measuring pass below consumes ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    // vsnprintf also writes a terminating null, so the buffer is one longer than the text and is
    // cut back afterwards: "%d" with 42 gives n = 2, a buffer of 3 and a string of 2.
    text.assign((size_t)n + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, ap2);
    text.resize((size_t)n);
  }
  va_end(ap2);
  return text;
}

void *raw_alloc(size_t bytes)
{
  // malloc(0) may return null, which the next line would take for lack of memory; asking for one
  // byte gives even an empty block an address of its own.
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// Counts one allocation and raises the high-water mark after the block is entered. Array data
// never passes through here, so max_blocks and allocations cover only mxMalloc, mxCalloc and
// mxRealloc.
void track(void *p, size_t n)
{
  State &s = state();
  s.blocks[p] = n;
  s.allocations++;
  if ((int)s.blocks.size() > s.max_blocks) s.max_blocks = (int)s.blocks.size();
}

// Every array is built here. Sizes are normalised first: {5} becomes 5 x 1 and {4, 3, 1, 1}
// becomes 4 x 3, while {4, 1, 2} keeps its inner 1. A zero size gives count 0, yet re is still
// non-null. With zero false the data is uninitialised and the caller must fill it.
mxArray *new_array(mxClassID cls, std::vector<int> d, bool complex, bool zero)
{
  while (d.size() < 2) d.push_back(1);
  while (d.size() > 2 && d.back() == 1) d.pop_back();
  size_t count = 1;
  for (int v : d) {
    if (v < 0) throw Fault("negative array size");
    count *= (size_t)v;
  }
  size_t bytes = count * (size_t)hx::element_size(cls);
  mxArray *a = new mxArray_tag{cls, std::vector<mwSize>(d.begin(), d.end()), nullptr, nullptr,
                               count, false};
  a->re = raw_alloc(bytes);
  if (zero) std::memset(a->re, 0, bytes);
  if (complex) {
    a->im = raw_alloc(bytes);
    if (zero) std::memset(a->im, 0, bytes);
  }
  if (state().in_call) state().created.insert(a);
  return a;
}

// Uses count, so for a sparse array this is the size of the stored elements and not of the full m
// x n matrix.
size_t data_bytes(const mxArray *a) { return a->count * (size_t)hx::element_size(a->cls); }

/* A snapshot of an input, to tell whether the module wrote to it. */
std::string snapshot(const mxArray *a)
{
  std::string s((const char *)a->re, data_bytes(a));
  if (a->im) s.append((const char *)a->im, data_bytes(a));
  return s;
}

// Frees the arrays by hand because mxDestroyArray erases from created, which would invalidate the
// iterator of this loop. hx::call must first take out of created whatever it hands to the caller.
void reclaim_all()
{
  State &s = state();
  for (auto &b : s.blocks) std::free(b.first);
  s.blocks.clear();
  for (mxArray *a : s.created) {
    std::free(a->re);
    std::free(a->im);
    delete a;
  }
  s.created.clear();
}

}  // namespace

extern "C" {

mwSize mxGetM(const mxArray *a) { return a->dims[0]; }

// Folds all dimensions after the first into the column count: a 4 x 3 x 2 array has 6 columns.
mwSize mxGetN(const mxArray *a)
{
  mwSize n = 1;
  for (size_t d = 1; d < a->dims.size(); ++d) n *= a->dims[d];
  return n;
}

mwSize mxGetNumberOfDimensions(const mxArray *a) { return (mwSize)a->dims.size(); }
const mwSize *mxGetDimensions(const mxArray *a) { return a->dims.data(); }
int mxIsDouble(const mxArray *a) { return a->cls == mxDOUBLE_CLASS; }
int mxIsComplex(const mxArray *a) { return a->im != nullptr; }
int mxIsChar(const mxArray *a) { return a->cls == mxCHAR_CLASS; }
int mxIsSparse(const mxArray *a) { return a->sparse; }

int mxIsNumeric(const mxArray *a)
{
  // Relies on mex.h declaring the numeric classes as one run from mxDOUBLE_CLASS to
  // mxUINT64_CLASS; the mxCreateNumeric functions make the same assumption.
  return a->cls >= mxDOUBLE_CLASS && a->cls <= mxUINT64_CLASS;
}

mxClassID mxGetClassID(const mxArray *a) { return a->cls; }
double *mxGetPr(const mxArray *a) { return (double *)a->re; }
void *mxGetData(const mxArray *a) { return a->re; }
double mxGetInf(void) { return INFINITY; }

/* GNU Octave's behaviour: a string that does not fit leaves buf untouched (other
 * hosts copy what fits); a gateway must not rely on either. */
int mxGetString(const mxArray *a, char *buf, mwSize buflen)
{
  // The terminator needs room too, so 5 characters require a buflen of at least 6. Every failure
  // returns 1 before buf is written.
  if (a->cls != mxCHAR_CLASS || buflen <= 0 || a->count >= (size_t)buflen) return 1;
  const mxChar *c = (const mxChar *)a->re;
  for (size_t i = 0; i < a->count; ++i) buf[i] = (char)c[i];
  buf[a->count] = 0;
  return 0;
}

mxChar *mxGetChars(const mxArray *a) { return a->cls == mxCHAR_CLASS ? (mxChar *)a->re : nullptr; }

mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag)
{
  if (m < 0 || n < 0) throw Fault("mxCreateDoubleMatrix with a negative size");
  return new_array(mxDOUBLE_CLASS, {m, n}, flag == mxCOMPLEX, true);
}

mxArray *mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag)
{
  if (m < 0 || n < 0) throw Fault("mxCreateNumericMatrix with a negative size");
  if (cls < mxDOUBLE_CLASS || cls > mxUINT64_CLASS) throw Fault("mxCreateNumericMatrix of a class that is not numeric");
  return new_array(cls, {m, n}, flag == mxCOMPLEX, true);
}

mxArray *mxCreateNumericArray(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity flag)
{
  if (ndim < 0 || (ndim > 0 && !dims)) throw Fault("mxCreateNumericArray with no sizes");
  if (cls < mxDOUBLE_CLASS || cls > mxUINT64_CLASS) throw Fault("mxCreateNumericArray of a class that is not numeric");
  // With ndim 0 the list is empty and new_array pads it to a 1 x 1 array.
  std::vector<int> d(dims, dims + ndim);
  for (int x : d)
    if (x < 0) throw Fault("mxCreateNumericArray with a negative size");
  return new_array(cls, d, flag == mxCOMPLEX, true);
}

mxArray *mxDuplicateArray(const mxArray *a)
{
  mxArray *b = new_array(a->cls, std::vector<int>(a->dims.begin(), a->dims.end()),
                         a->im != nullptr, false);
  std::memcpy(b->re, a->re, data_bytes(a));
  if (a->im) std::memcpy(b->im, a->im, data_bytes(a));
  b->sparse = a->sparse;
  // new_array derived count from dims, which is too large for a sparse source: a 3 x 4 matrix with
  // one stored element gives 12, but only one double was copied. Taking over the source's count
  // keeps later reads within the copied part.
  b->count = a->count;
  return b;
}

void mxDestroyArray(mxArray *a)
{
  if (!a) return;
  // Without this, reclaim_all would free the array a second time at the end of the call. For an
  // array made outside a call the erase does nothing.
  state().created.erase(a);
  std::free(a->re);
  std::free(a->im);
  delete a;
}

void *mxMalloc(size_t n)
{
  void *p = raw_alloc(n);
  track(p, n);
  return p;
}

void *mxCalloc(size_t n, size_t size)
{
  // Tested by division because the product itself could wrap around and look small.
  if (size && n > SIZE_MAX / size) throw Fault("mxCalloc size overflows");
  void *p = raw_alloc(n * size);
  const size_t bytes = n * size;
  std::memset(p, 0, bytes ? bytes : 1);
  track(p, n * size);
  return p;
}

void *mxRealloc(void *ptr, size_t n)
{
  if (!ptr) return mxMalloc(n);
  State &s = state();
  auto it = s.blocks.find(ptr);
  if (it == s.blocks.end()) throw Fault("mxRealloc of a block the host did not give");
  // realloc may move the block, so the old address must leave the table or reclaim_all would later
  // free a stale pointer. Since track enters the block anew, a resize adds to allocations but does
  // not count as a second block held.
  s.blocks.erase(it);
  void *p = std::realloc(ptr, n ? n : 1);
  if (!p) throw std::bad_alloc();
  track(p, n);
  return p;
}

void mxFree(void *ptr)
{
  if (!ptr) return;
  State &s = state();
  auto it = s.blocks.find(ptr);
  if (it == s.blocks.end()) throw Fault("mxFree of a block the host did not give");
  s.blocks.erase(it);
  std::free(ptr);
}

void mexErrMsgTxt(const char *msg) { throw hx::ErrorCall{msg ? msg : "", ""}; }

void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  // The text is complete and va_end has run before the throw, as nothing after it executes. Blocks
  // the module still holds are left to reclaim_all.
  throw hx::ErrorCall{text, id ? id : ""};
}

void mexWarnMsgIdAndTxt(const char *id, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  state().warnings.push_back(hx::Warning{id ? id : "", text});
}

int mexPrintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  state().printed += text;
  return (int)text.size();
}

}  // extern "C"

namespace hx {

int element_size(mxClassID cls)
{
  switch (cls) {
    case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS: case mxUINT16_CLASS: case mxCHAR_CLASS: return 2;
    case mxINT8_CLASS: case mxUINT8_CLASS: case mxLOGICAL_CLASS: return 1;
    default: return 8;
  }
}

size_t element_count(const mxArray *a) { return a->count; }

Array make(mxClassID cls, std::vector<int> d, bool complex)
{
  return Array(new_array(cls, std::move(d), complex, true));
}

Array dbl(std::vector<int> d, const std::vector<double> &vals)
{
  Array a = make(mxDOUBLE_CLASS, std::move(d));
  double *p = mxGetPr(a.get());
  for (size_t i = 0; i < vals.size() && i < a->count; ++i) p[i] = vals[i];
  return a;
}

Array mat(int m, int n, const std::vector<double> &vals) { return dbl({m, n}, vals); }
Array scalar(double v) { return mat(1, 1, {v}); }
Array row(const std::vector<double> &vals) { return mat(1, (int)vals.size(), vals); }
Array col(const std::vector<double> &vals) { return mat((int)vals.size(), 1, vals); }

Array str(const std::string &s)
{
  Array a = make(mxCHAR_CLASS, {1, (int)s.size()});
  uint16_t *c = (uint16_t *)a->re;
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 is stored
  // as 233, not 65513.
  for (size_t i = 0; i < s.size(); ++i) c[i] = (unsigned char)s[i];
  return a;
}

Array sparse(int m, int n, int nnz)
{
  // The block is allocated as nnz x 1 and only then are dims overwritten, so count stays nnz. A
  // module that reads the matrix as dense, say 12 elements of a 3 x 4 with nnz 1, runs past the
  // end of the block.
  Array a(new_array(mxDOUBLE_CLASS, {nnz, 1}, false, true));
  a->dims = {m, n};
  a->sparse = true;
  return a;
}

template <class T> static void fill_as(void *dst, const std::vector<double> &vals, size_t n)
{
  T *p = (T *)dst;
  // A plain cast, with no rounding or saturation: 2.7 becomes 2 in an integer array, and values
  // must lie within the range of T. Surplus values are ignored and missing ones stay zero.
  for (size_t i = 0; i < vals.size() && i < n; ++i) p[i] = (T)vals[i];
}

Array typed(mxClassID cls, std::vector<int> d, const std::vector<double> &vals)
{
  Array a = make(cls, std::move(d));
  switch (cls) {
    case mxDOUBLE_CLASS: fill_as<double>(a->re, vals, a->count); break;
    case mxSINGLE_CLASS: fill_as<float>(a->re, vals, a->count); break;
    case mxINT8_CLASS: fill_as<int8_t>(a->re, vals, a->count); break;
    case mxUINT8_CLASS: case mxLOGICAL_CLASS: fill_as<uint8_t>(a->re, vals, a->count); break;
    case mxINT16_CLASS: fill_as<int16_t>(a->re, vals, a->count); break;
    case mxUINT16_CLASS: case mxCHAR_CLASS: fill_as<uint16_t>(a->re, vals, a->count); break;
    case mxINT32_CLASS: fill_as<int32_t>(a->re, vals, a->count); break;
    case mxUINT32_CLASS: fill_as<uint32_t>(a->re, vals, a->count); break;
    case mxINT64_CLASS: fill_as<int64_t>(a->re, vals, a->count); break;
    case mxUINT64_CLASS: fill_as<uint64_t>(a->re, vals, a->count); break;
    default: break;
  }
  return a;
}

template <class T> static void read_as(const void *src, std::vector<double> &out, size_t n)
{
  const T *p = (const T *)src;
  // 64-bit integers beyond 2^53 can lose their low digits in the conversion.
  for (size_t i = 0; i < n; ++i) out.push_back((double)p[i]);
}

std::vector<double> values(const mxArray *a)
{
  std::vector<double> v;
  size_t n = a->count;
  switch (a->cls) {
    case mxDOUBLE_CLASS: read_as<double>(a->re, v, n); break;
    case mxSINGLE_CLASS: read_as<float>(a->re, v, n); break;
    case mxINT8_CLASS: read_as<int8_t>(a->re, v, n); break;
    case mxUINT8_CLASS: case mxLOGICAL_CLASS: read_as<uint8_t>(a->re, v, n); break;
    case mxINT16_CLASS: read_as<int16_t>(a->re, v, n); break;
    case mxUINT16_CLASS: case mxCHAR_CLASS: read_as<uint16_t>(a->re, v, n); break;
    case mxINT32_CLASS: read_as<int32_t>(a->re, v, n); break;
    case mxUINT32_CLASS: read_as<uint32_t>(a->re, v, n); break;
    case mxINT64_CLASS: read_as<int64_t>(a->re, v, n); break;
    case mxUINT64_CLASS: read_as<uint64_t>(a->re, v, n); break;
    default: break;
  }
  return v;
}

std::vector<int> dims(const mxArray *a) { return std::vector<int>(a->dims.begin(), a->dims.end()); }

Result call(MexFn fn, int nout, const std::vector<const mxArray *> &in)
{
  State &s = state();
  Result r;
  if (s.in_call) throw std::logic_error("hx::call is not reentrant");
  // A call with nout 0 still gets one slot, since a module may set its first output even when none
  // was asked for.
  const int slots = nout > 1 ? nout : 1;
  // The eight extra entries are guards: with nout 2, a non-null pointer in entries 2 to 9 is
  // reported as a fault instead of corrupting memory.
  std::vector<mxArray *> out((size_t)slots + 8, nullptr);
  std::vector<std::string> before;
  if (s.check_inputs)
    for (const mxArray *a : in) before.push_back(snapshot(a));

  /* Blocks held before the call belong to the caller, not to this call. */
  std::unordered_map<void *, size_t> outer;
  // With the table emptied, leaked_blocks counts this call alone and reclaim_all cannot free the
  // caller's blocks. It also means that a module freeing a block from before the call gets a
  // fault.
  outer.swap(s.blocks);
  std::string outer_printed;
  outer_printed.swap(s.printed);
  std::vector<Warning> outer_warnings;
  outer_warnings.swap(s.warnings);
  s.in_call = true;
  s.max_blocks = 0;
  s.allocations = 0;
  try {
    fn(nout, out.data(), (int)in.size(), const_cast<const mxArray **>(in.data()));
    r.ok = true;
  } catch (const ErrorCall &e) {
    r.error = e.message;
    r.error_id = e.identifier;
  } catch (const Fault &f) {
    r.fault = f.what();
  }
  s.in_call = false;
  r.printed = s.printed;
  r.warnings = s.warnings;
  r.max_blocks = s.max_blocks;
  r.allocations = s.allocations;

  for (size_t i = 0; i < out.size(); ++i) {
    if (i >= (size_t)slots && out[i] && r.fault.empty()) r.fault = "output written past the slots";
  }
  // Done after failed calls as well. Only the first fault is kept, so one caught above or a write
  // past the slots takes precedence.
  for (size_t i = 0; i < before.size(); ++i) {
    if (snapshot(in[i]) != before[i] && r.fault.empty()) r.fault = "input array written to";
  }
  if (r.ok) {
    r.leaked_blocks = (int)s.blocks.size();
    for (int i = 0; i < slots; ++i) {
      // Ownership passes to r.out here. If the array stayed in created, reclaim_all would free it
      // under the caller, and it would be counted as leaked below.
      if (out[(size_t)i]) s.created.erase(out[(size_t)i]);
      r.out.emplace_back(out[(size_t)i]);
    }
    r.leaked_arrays = (int)s.created.size();
  } else {
    // Outputs made before the failure are not returned; they are still in created and go with the
    // rest.
    r.out.resize((size_t)slots);
  }
  // Must come before the swaps: once the caller's blocks are back in the table, this would free
  // them too.
  reclaim_all();
  s.blocks.swap(outer);
  s.printed.swap(outer_printed);
  s.warnings.swap(outer_warnings);
  return r;
}

void check_inputs(bool on) { state().check_inputs = on; }

int blocks_held() { return (int)state().blocks.size(); }

std::string take_printed()
{
  std::string t;
  t.swap(state().printed);
  return t;
}

std::vector<Warning> take_warnings()
{
  std::vector<Warning> w;
  w.swap(state().warnings);
  return w;
}

}  // namespace hx
