// fuzz_args.h - bytes to host argument lists, for the module fuzzers.
//
// A fuzz input is read as: nin (0..8), nout (0..3), then per input a kind (the
// class: double, complex, single, int8, uint8, int16, logical, char, sparse, or
// a string from a fixed list of option names), a dimension count (0..4, padded
// to 2), the sizes (0..40, an occasional large one) and a fill rule (one value,
// one value code per element, a ramp, or seeded random values). Value codes pick
// from a palette of the values that break code (0, +-1, +-0.5, NaN, +-Inf,
// +-1e300, the int boundaries) or small integers. Missing bytes read as 0, so
// every byte string is an argument list.
//
// Enc writes the same format, so seeds can be made from the unit tests' cases.
#ifndef KEYSIFT_FUZZ_ARGS_H
#define KEYSIFT_FUZZ_ARGS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace fz {

enum Kind { K_DOUBLE, K_COMPLEX, K_SINGLE, K_INT8, K_UINT8, K_INT16, K_LOGICAL, K_CHAR, K_SPARSE,
            K_NAME, K_KINDS };
enum Fill { F_CONST, F_EACH, F_RAMP, F_RANDOM, F_FILLS };

inline const std::vector<double> &palette()
{
  static const std::vector<double> p = {0.0, 1.0, -1.0, 0.5, -0.5, NAN, INFINITY, -INFINITY, 1e300,
                                        -1e300, 2147483647.0, -2147483648.0, 2147483648.0,
                                        -2147483649.0, 1.5, 2.7, -1.2, -1.5, 0.6, 1e-50, 3.0,
                                        4.9, 1.6, 0.03, 10.0, 6.28318530717958, 1e-10, 255.0,
                                        -128.0, 127.0, 33025.0};
  return p;
}
// Codes at or beyond the palette stand for small integers 0..40.
inline double value_of(uint8_t code)
{
  const auto &p = palette();
  if (code < p.size()) return p[code];
  return (double)((code - p.size()) % 41);
}

inline const std::vector<std::string> &names()
{
  static const std::vector<std::string> n = {
      "Magnif", "magnif", "NUMSPATIALBINS", "NumSpatialBins", "NumOrientBins", "numorientbins",
      "Mag", "", "Property", std::string(100, 'M'), "NumOrientlBins", "MagnifX",
      "Magnif" + std::string(74, ' '), "reduce", "expand"};
  return n;
}

// Elements an argument list may hold at most, so a run stays in memory.
enum { MAX_ELEMENTS = 1 << 21 };

struct Reader {
  const uint8_t *p;
  size_t n, i = 0;
  uint8_t next() { return i < n ? p[i++] : 0; }
};

struct Args {
  int nout = 0;
  std::vector<hx::Array> arrays;
  std::vector<const mxArray *> in;
};

inline int size_of(uint8_t b) { return b < 240 ? b % 41 : 100 + (b - 240) * 331; }

inline hx::Array read_array(Reader &r, size_t &budget, bool &too_big)
{
  const int kind = r.next() % K_KINDS;
  if (kind == K_NAME) return hx::str(names()[r.next() % names().size()]);
  int nd = r.next() % 5;
  std::vector<int> d;
  size_t count = 1;
  for (int k = 0; k < nd; ++k) {
    d.push_back(size_of(r.next()));
    count *= (size_t)d.back();
  }
  while (d.size() < 2) d.push_back(1);
  // A host whose sizes are 32-bit ints cannot hold an array whose non-zero sizes
  // multiply past INT_MAX (an empty one included: mxGetN multiplies them).
  double nonzero = 1;
  for (int x : d) nonzero *= x ? x : 1;
  if (count > budget || nonzero > 2147483647.0) {
    too_big = true;
    return hx::scalar(0);
  }
  budget -= count;
  const int fill = r.next() % F_FILLS;
  std::vector<double> v(count);
  if (fill == F_CONST) {
    double c = value_of(r.next());
    for (double &x : v) x = c;
  } else if (fill == F_EACH) {
    uint8_t len = r.next();
    std::vector<double> codes;
    for (int k = 0; k < (len % 64) + 1; ++k) codes.push_back(value_of(r.next()));
    for (size_t k = 0; k < count; ++k) v[k] = codes[k % codes.size()];
  } else if (fill == F_RAMP) {
    double a = value_of(r.next()), b = value_of(r.next()) / 8.0;
    for (size_t k = 0; k < count; ++k) v[k] = a + b * (double)k;
  } else {
    unsigned seed = r.next();
    seed = seed * 2654435761u + 1;
    for (double &x : v) {
      seed = seed * 1664525u + 1013904223u;
      x = (double)(seed >> 8) / (double)(1u << 24) * 4.0 - 1.0;
    }
  }
  switch (kind) {
    case K_DOUBLE: return hx::typed(mxDOUBLE_CLASS, d, v);
    case K_COMPLEX: {
      hx::Array a = hx::make(mxDOUBLE_CLASS, d, true);
      double *p = mxGetPr(a.get());
      for (size_t k = 0; k < count; ++k) p[k] = v[k];
      return a;
    }
    case K_SINGLE: return hx::typed(mxSINGLE_CLASS, d, v);
    case K_INT8:
    case K_UINT8:
    case K_INT16:
    case K_LOGICAL:
    case K_CHAR: {
      // Integer classes saturate as a host converts; NaN becomes 0.
      static const mxClassID ids[] = {mxINT8_CLASS, mxUINT8_CLASS, mxINT16_CLASS, mxLOGICAL_CLASS,
                                      mxCHAR_CLASS};
      static const double lo[] = {-128, 0, -32768, 0, 0}, hi[] = {127, 255, 32767, 1, 126};
      const int w = kind - K_INT8;
      for (double &x : v) x = std::isnan(x) ? 0 : std::fmin(hi[w], std::fmax(lo[w], std::round(x)));
      return hx::typed(ids[w], d, v);
    }
    default: return hx::sparse(d[0], d.size() > 1 ? d[1] : 1, 1);
  }
}

// Decodes an argument list; false when it would exceed MAX_ELEMENTS.
inline bool decode(const uint8_t *data, size_t size, Args &a)
{
  Reader r{data, size};
  const int nin = r.next() % 9;
  a.nout = r.next() % 4;
  size_t budget = MAX_ELEMENTS;
  bool too_big = false;
  for (int k = 0; k < nin; ++k) {
    a.arrays.push_back(read_array(r, budget, too_big));
    if (too_big) return false;
  }
  for (auto &x : a.arrays) a.in.push_back(x.get());
  return true;
}

// The encoder for seeds: same format, written forward.
struct Enc {
  std::vector<uint8_t> b;
  Enc(int nin, int nout) { b = {(uint8_t)nin, (uint8_t)nout}; }
  static uint8_t code(double v)
  {
    const auto &p = palette();
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k] == v || (std::isnan(v) && std::isnan(p[k]))) return (uint8_t)k;
    if (v >= 0 && v <= 40 && v == std::floor(v)) return (uint8_t)(p.size() + (size_t)v);
    return 0;
  }
  Enc &array(Kind kind, std::vector<int> dims, const std::vector<double> &values)
  {
    b.push_back((uint8_t)kind);
    b.push_back((uint8_t)dims.size());
    for (int d : dims) b.push_back((uint8_t)(d <= 40 ? d : 240 + (d - 100) / 331));
    b.push_back(F_EACH);
    size_t n = values.empty() ? 1 : values.size();
    if (n > 64) n = 64;
    b.push_back((uint8_t)(n - 1));
    for (size_t k = 0; k < n; ++k) b.push_back(code(values.empty() ? 0 : values[k]));
    return *this;
  }
  Enc &random(Kind kind, std::vector<int> dims, uint8_t seed)
  {
    b.push_back((uint8_t)kind);
    b.push_back((uint8_t)dims.size());
    for (int d : dims) b.push_back((uint8_t)d);
    b.push_back(F_RANDOM);
    b.push_back(seed);
    return *this;
  }
  Enc &scalar(double v) { return array(K_DOUBLE, {1, 1}, {v}); }
  Enc &name(const std::string &s)
  {
    b.push_back(K_NAME);
    for (size_t k = 0; k < names().size(); ++k)
      if (names()[k] == s) {
        b.push_back((uint8_t)k);
        return *this;
      }
    b.push_back(0);
    return *this;
  }
};

inline bool is_one_of(const std::string &m, const std::vector<const char *> &list)
{
  for (const char *s : list)
    if (m == s) return true;
  return false;
}

// Reports a broken promise and stops the run, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const std::string &what)
{
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// The checks every module shares: no host misuse; an error is one of the
// module's own messages; a successful call frees everything and returns arrays.
inline void check_common(const hx::Result &r, const std::vector<const char *> &messages)
{
  if (!r.fault.empty()) fail("host misuse: " + r.fault);
  if (!r.ok) {
    if (!is_one_of(r.error, messages)) fail("unexpected message: " + r.error);
    return;
  }
  if (r.leaked_blocks) fail("blocks left after a successful call");
  if (r.leaked_arrays) fail("arrays left after a successful call");
  if (!r.out[0]) fail("no first output");
}

inline void expect_double_matrix(const mxArray *a, int rows, int cols, const char *what)
{
  if (!a) fail(std::string(what) + ": missing");
  if (mxGetClassID(a) != mxDOUBLE_CLASS || mxIsComplex(a)) fail(std::string(what) + ": not real double");
  std::vector<int> d = hx::dims(a);
  if (d.size() != 2 || (rows >= 0 && d[0] != rows) || (cols >= 0 && d[1] != cols))
    fail(std::string(what) + ": wrong size");
}

// Writes the seeds into dir when the environment names one (FUZZ_WRITE_SEEDS).
inline void write_seeds(const std::vector<Enc> &seeds)
{
  const char *dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return;
  for (size_t k = 0; k < seeds.size(); ++k) {
    std::string path = std::string(dir) + "/seed" + std::to_string(k);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) continue;
    std::fwrite(seeds[k].b.data(), 1, seeds[k].b.size(), f);
    std::fclose(f);
  }
}

}  // namespace fz

// The libFuzzer start-up every driver shares: SEEDS() becomes the seed corpus when
// FUZZ_WRITE_SEEDS names a folder.
#define FUZZ_SEEDS(SEEDS)                                \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) \
  {                                                    \
    fz::write_seeds(SEEDS());                          \
    return 0;                                          \
  }

#endif
