// The host-free harness, the argument predicates and the shared facilities of common/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "growth.h"
#include "harness.h"
#include "ks_exp.h"
#include "ks_limits.h"
#include "ks_rng.h"
#include "mexsize.h"
#include "mexutils.h"
#include "ks_pool.h"

namespace {

// A small gateway that exercises the host operations the way modules do.
int g_mode = 0;
void probe_gateway(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  (void)nout;
  switch (g_mode) {
    case 0: {  // allocate, free, return a copy of the first input
      void *a = mxMalloc(16);
      void *b = mxCalloc(4, 8);
      b = mxRealloc(b, 64);
      mxFree(a);
      mxFree(b);
      out[0] = mxDuplicateArray(in[0]);
      break;
    }
    case 1:  // error while holding a block and an array
      mxMalloc(100);
      out[0] = mxCreateDoubleMatrix(2, 2, mxREAL);
      mexErrMsgTxt("boom");
      break;
    case 2:  // leak a block and an array on success
      mxMalloc(8);
      mxCreateDoubleMatrix(1, 1, mxREAL);
      break;
    case 3:
      mexPrintf("n=%d s=%s\n", nin, "x");
      break;
    case 4:  // free something the host never gave
      mxFree((void *)in[0]);
      break;
    case 5:  // write to an input
      mxGetPr(in[0])[0] = 42;
      break;
    case 6:  // a warning, then an error, both with identifiers
      mexWarnMsgIdAndTxt("keysift:probe:odd", "n is %d", nin);
      mxMalloc(10);
      mexErrMsgIdAndTxt("keysift:probe:bad", "%s of %d", "boom", nin);
      break;
  }
}

TEST(Harness, CallReturnsOutputsAndChecksMemory)
{
  hx::Array a = hx::mat(2, 3, {1, 2, 3, 4, 5, 6});
  g_mode = 0;
  hx::Result r = hx::call(probe_gateway, 1, {a.get()});
  // Fatal on failure, because the checks below read through r.out[0].
  ASSERT_TRUE(r.ok) << r.error << r.fault;
  EXPECT_EQ(r.leaked_blocks, 0);
  EXPECT_EQ(r.leaked_arrays, 0);
  EXPECT_EQ(r.allocations, 3);
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{2, 3}));
  EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(Harness, ErrorCallEndsTheCallAndReclaims)
{
  hx::Array a = hx::scalar(1);
  g_mode = 1;
  hx::Result r = hx::call(probe_gateway, 1, {a.get()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "boom");
  EXPECT_EQ(r.error_id, "");
  EXPECT_TRUE(r.fault.empty());
  EXPECT_EQ(r.out[0], nullptr);
  EXPECT_EQ(hx::blocks_held(), 0);

  // the identifier form: formatted text, the identifier kept, warnings recorded in order
  g_mode = 6;
  r = hx::call(probe_gateway, 1, {a.get()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "boom of 1");
  EXPECT_EQ(r.error_id, "keysift:probe:bad");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].identifier, "keysift:probe:odd");
  EXPECT_EQ(r.warnings[0].message, "n is 1");
  EXPECT_EQ(hx::blocks_held(), 0);
  EXPECT_TRUE(hx::take_warnings().empty());
}

TEST(Harness, ReportsLeaksPrintsAndFaults)
{
  hx::Array a = hx::scalar(1);
  g_mode = 2;
  hx::Result r = hx::call(probe_gateway, 0, {a.get()});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.leaked_blocks, 1);
  EXPECT_EQ(r.leaked_arrays, 1);

  g_mode = 3;
  // Passing the same array twice makes nin 2, which shows up as n=2 in the captured text.
  r = hx::call(probe_gateway, 0, {a.get(), a.get()});
  EXPECT_EQ(r.printed, "n=2 s=x\n");

  g_mode = 4;
  r = hx::call(probe_gateway, 0, {a.get()});
  // Only the presence of a fault is checked here, not its wording.
  EXPECT_FALSE(r.fault.empty());

  g_mode = 5;
  // This call writes to a, which the calls above share; it comes last, so no later step depends on
  // its value.
  r = hx::call(probe_gateway, 0, {a.get()});
  EXPECT_EQ(r.fault, "input array written to");
}

TEST(Harness, ArraysBehaveLikeTheHost)
{
  hx::Array a = hx::dbl({3, 4, 1, 1});  // trailing singletons dropped
  EXPECT_EQ(mxGetNumberOfDimensions(a.get()), 2);
  hx::Array b = hx::dbl({2, 3, 4});
  EXPECT_EQ(mxGetM(b.get()), 2);
  EXPECT_EQ(mxGetN(b.get()), 12);  // columns of an N-d array: the trailing product
  hx::Array s = hx::str("Magnif");
  // mxGetString as GNU Octave's: the whole string or, when it does not fit, nothing.
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(mxGetString(s.get(), buf, 6), 1);
  EXPECT_STREQ(buf, "xxxxxxx");
  EXPECT_EQ(mxGetString(s.get(), buf, 7), 0);
  EXPECT_STREQ(buf, "Magnif");
  EXPECT_EQ(mxGetString(hx::scalar(1).get(), buf, 8), 1);
  const mxChar *c = mxGetChars(s.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c, c + 6), "Magnif");
  EXPECT_EQ(mxGetChars(hx::scalar(1).get()), nullptr);
  EXPECT_TRUE(mxIsNumeric(hx::typed(mxINT16_CLASS, {1, 1}, {3}).get()));
  EXPECT_FALSE(mxIsNumeric(hx::make(mxLOGICAL_CLASS, {1, 1}).get()));
  EXPECT_FALSE(mxIsNumeric(s.get()));
  EXPECT_TRUE(std::isinf(mxGetInf()));
  EXPECT_THROW(mexErrMsgTxt("outside"), hx::ErrorCall);
  EXPECT_THROW(mexErrMsgIdAndTxt("keysift:probe:outside", "outside"), hx::ErrorCall);
  mexWarnMsgIdAndTxt("keysift:probe:outside", "w%d", 1);
  std::vector<hx::Warning> w = hx::take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "w1");
}

TEST(MexSize, ConversionsRefuseWhatDoesNotFit)
{
  int v = -1;
  EXPECT_TRUE(size_to_int((long long)INT_MAX, &v));
  EXPECT_EQ(v, INT_MAX);
  EXPECT_FALSE(size_to_int((long long)INT_MAX + 1, &v));
  EXPECT_FALSE(size_to_int((long long)-1, &v));
  EXPECT_FALSE(size_to_int((size_t)1 << 40, &v));
  // 65536 * 32768 is 2^31, one more than INT_MAX; 65535 * 32768 is 2147450880 and fits.
  EXPECT_FALSE(mul_fits_int(65536, 32768, &v));
  EXPECT_TRUE(mul_fits_int(65535, 32768, &v));
  long long big[3] = {1 << 16, 1 << 16, 0};
  int d[3], n = -1;
  // The first two entries multiply to 2^32, although each fits an int alone. Starting at big + 1
  // the sizes are 65536 and 0, so the product n is 0 and is accepted.
  EXPECT_FALSE(dims_to_int(big, 2, d, &n));
  EXPECT_TRUE(dims_to_int(big + 1, 2, d, &n));
  EXPECT_EQ(n, 0);
  // The fraction is cut off first: -2147483648.9 truncates to INT_MIN and fits, while 2147483648.0
  // is one above INT_MAX.
  EXPECT_TRUE(double_fits_int(-2147483648.9));
  EXPECT_FALSE(double_fits_int(2147483648.0));
  EXPECT_FALSE(double_fits_int(NAN));
}

// Predicate table: array, predicate call, expected answer.
struct PredCase {
  const char *what;
  hx::Array (*make)();
  // A plain function pointer, so the lambdas in the table must capture nothing; each one fixes the
  // size arguments of its predicate.
  int (*pred)(const mxArray *);
  int expect;
};

hx::Array real1x1() { return hx::scalar(2); }
// The third argument makes the array complex; class and shape match real1x1, so only complexity
// can cause the refusal.
hx::Array cplx1x1() { return hx::make(mxDOUBLE_CLASS, {1, 1}, true); }
hx::Array single1x1() { return hx::typed(mxSINGLE_CLASS, {1, 1}, {1}); }
hx::Array int1x1() { return hx::typed(mxINT8_CLASS, {1, 1}, {1}); }
hx::Array logical1x1() { return hx::make(mxLOGICAL_CLASS, {1, 1}); }
hx::Array sparse1x1() { return hx::sparse(1, 1); }
hx::Array sparse3x5() { return hx::sparse(3, 5); }
hx::Array empty0x0() { return hx::mat(0, 0); }
hx::Array d2x3x4() { return hx::dbl({2, 3, 4}); }
hx::Array d3x5() { return hx::mat(3, 5); }
hx::Array d1x7() { return hx::mat(1, 7); }
hx::Array d7x1() { return hx::mat(7, 1); }
hx::Array d1x0() { return hx::mat(1, 0); }
hx::Array d2x2() { return hx::mat(2, 2); }
hx::Array c0x0() { return hx::make(mxCHAR_CLASS, {0, 0}); }
hx::Array c1x0() { return hx::make(mxCHAR_CLASS, {1, 0}); }
hx::Array c2x4() { return hx::make(mxCHAR_CLASS, {2, 4}); }
hx::Array c1x4() { return hx::str("abcd"); }

TEST(Predicates, Table)
{
  // A size of -1 accepts any size. For a vector the given length may match either dimension: 1x7
  // passes with 7 and with 1 but fails with 6, and 2x2 fails because neither side is 1. A 0x0
  // array is a matrix but neither a vector nor a string, whereas 1x0 counts as both when its class
  // fits.
  const PredCase cases[] = {
      {"1x1 scalar", real1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 1},
      {"1x1 matrix 1,1", real1x1, [](const mxArray *a) { return uIsRealMatrix(a, 1, 1); }, 1},
      {"1x1 matrix any", real1x1, [](const mxArray *a) { return uIsRealMatrix(a, -1, -1); }, 1},
      {"1x1 vector 1", real1x1, [](const mxArray *a) { return uIsRealVector(a, 1); }, 1},
      {"1x1 vector any", real1x1, [](const mxArray *a) { return uIsRealVector(a, -1); }, 1},
      {"complex scalar", cplx1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"single scalar", single1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"int8 scalar", int1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"logical scalar", logical1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"sparse scalar", sparse1x1, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"sparse matrix", sparse3x5, [](const mxArray *a) { return uIsRealMatrix(a, -1, -1); }, 0},
      {"sparse vector", sparse1x1, [](const mxArray *a) { return uIsRealVector(a, -1); }, 0},
      {"0x0 matrix any", empty0x0, [](const mxArray *a) { return uIsRealMatrix(a, -1, -1); }, 1},
      {"0x0 matrix 0,0", empty0x0, [](const mxArray *a) { return uIsRealMatrix(a, 0, 0); }, 1},
      {"0x0 scalar", empty0x0, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
      {"0x0 vector", empty0x0, [](const mxArray *a) { return uIsRealVector(a, -1); }, 0},
      {"3-d matrix", d2x3x4, [](const mxArray *a) { return uIsRealMatrix(a, -1, -1); }, 0},
      {"3-d vector", d2x3x4, [](const mxArray *a) { return uIsRealVector(a, -1); }, 0},
      {"3x5 rows 3", d3x5, [](const mxArray *a) { return uIsRealMatrix(a, 3, -1); }, 1},
      {"3x5 rows 4", d3x5, [](const mxArray *a) { return uIsRealMatrix(a, 4, -1); }, 0},
      {"3x5 cols 5", d3x5, [](const mxArray *a) { return uIsRealMatrix(a, -1, 5); }, 1},
      {"3x5 cols 4", d3x5, [](const mxArray *a) { return uIsRealMatrix(a, 3, 4); }, 0},
      {"1x7 vector 7", d1x7, [](const mxArray *a) { return uIsRealVector(a, 7); }, 1},
      {"1x7 vector 1", d1x7, [](const mxArray *a) { return uIsRealVector(a, 1); }, 1},
      {"1x7 vector any", d1x7, [](const mxArray *a) { return uIsRealVector(a, -1); }, 1},
      {"1x7 vector 6", d1x7, [](const mxArray *a) { return uIsRealVector(a, 6); }, 0},
      {"7x1 vector 7", d7x1, [](const mxArray *a) { return uIsRealVector(a, 7); }, 1},
      {"1x0 vector 0", d1x0, [](const mxArray *a) { return uIsRealVector(a, 0); }, 1},
      {"2x2 vector", d2x2, [](const mxArray *a) { return uIsRealVector(a, 2); }, 0},
      {"0x0 char", c0x0, [](const mxArray *a) { return uIsString(a, -1); }, 0},
      {"1x0 char any", c1x0, [](const mxArray *a) { return uIsString(a, -1); }, 1},
      {"1x0 char 0", c1x0, [](const mxArray *a) { return uIsString(a, 0); }, 1},
      {"2x4 char", c2x4, [](const mxArray *a) { return uIsString(a, -1); }, 0},
      {"1x4 char 4", c1x4, [](const mxArray *a) { return uIsString(a, 4); }, 1},
      {"1x4 char 3", c1x4, [](const mxArray *a) { return uIsString(a, 3); }, 0},
      {"double as string", real1x1, [](const mxArray *a) { return uIsString(a, -1); }, 0},
      {"char as scalar", c1x4, [](const mxArray *a) { return uIsRealScalar(a); }, 0},
  };
  for (const PredCase &c : cases) {
    // The array is held in a local so that it outlives the predicate call.
    hx::Array a = c.make();
    // The answer must equal 0 or 1 exactly, not just be nonzero. A failing row prints its name and
    // the loop goes on.
    EXPECT_EQ(c.pred(a.get()), c.expect) << c.what;
  }
}

// The seeded generator is splitmix64: fixed numbers on every machine, and draws
// below a bound stay below it.
TEST(Generator, FixedNumbersAndBounds)
{
  uint64_t state = 0;
  EXPECT_EQ(ks_rng_next(&state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(ks_rng_next(&state), 0x6E789E6AA1B965F4ULL);
  for (int k = 0; k < 1000; ++k) {
    const int r = ks_rng_below(&state, 7);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 7);
    EXPECT_LT(ks_rng_below64(&state, 5000000000ULL), 5000000000ULL);
  }
  EXPECT_EQ(ks_rng_below(&state, 1), 0);
}

// The arguments whose ks_exp_doubles differs from exp, as text (at most five).
std::string exp_mismatches(std::vector<double> v)
{
  const std::vector<double> x = v;
  ks_exp_doubles(v.data(), (int)v.size());
  std::string bad;
  int n = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double want = std::exp(x[k]);
    if (std::memcmp(&v[k], &want, sizeof want) != 0 && ++n <= 5) {
      char line[120];
      std::snprintf(line, sizeof line, "exp(%a): %a, not %a\n", x[k], v[k], want);
      bad += line;
    }
  }
  if (n > 5) bad += std::to_string(n) + " in all\n";
  return bad;
}

TEST(Exp, LanesGiveTheLibrarysBits)
{
  // The orientation windows' range -4.5 .. 0 densely, the whole main path and
  // beyond (|x| up to 800) sparsely, then the edges of the path, infinities, NaN,
  // zeros and subnormals; odd counts for the last partial group.
  std::vector<double> dense, wide, edges;
  uint64_t state = 7;
  for (int k = 0; k < 2000001; ++k) dense.push_back(-4.6 * (double)ks_rng_next(&state) / 18446744073709551616.0);
  for (int k = 0; k < 400003; ++k) wide.push_back(-800.0 + 1600.0 * (double)ks_rng_next(&state) / 18446744073709551616.0);
  for (double e : {0x1p-54, 0x1.fffffffffffffp-55, 0x1p+9, 0x1.fffffffffffffp+8, 709.78, -745.2, 1e-300, 4.9e-324,
                   0.0, (double)INFINITY, (double)NAN, 1.0, -1.0, 0x1.62e42fefa39efp-8, -0x1.62e42fefa39efp-8})
    for (double sign : {1.0, -1.0}) edges.push_back(sign * e);
  for (int n = 0; n <= 9; ++n) EXPECT_EQ(exp_mismatches(std::vector<double>(edges.begin(), edges.begin() + n)), "") << n;
  EXPECT_EQ(exp_mismatches(edges), "");
  EXPECT_EQ(exp_mismatches(dense), "");
  EXPECT_EQ(exp_mismatches(wide), "");
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36 && defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_EQ(ks_exp_lanes(), 1);  // the library these steps were checked on
  }
#endif
}

TEST(Threads, QuotaTexts)
{
  EXPECT_EQ(ks_cpu_max_limit("max 100000\n"), 0);
  EXPECT_EQ(ks_cpu_max_limit("200000 100000\n"), 2);
  EXPECT_EQ(ks_cpu_max_limit("150000 100000"), 2);
  EXPECT_EQ(ks_cpu_max_limit("50000 100000"), 1);
  EXPECT_EQ(ks_cpu_max_limit(""), 0);
  EXPECT_EQ(ks_cpu_max_limit("garbage"), 0);
  EXPECT_EQ(ks_cfs_limit(-1, 100000), 0);
  EXPECT_EQ(ks_cfs_limit(400000, 100000), 4);
  EXPECT_EQ(ks_cfs_limit(1, 100000), 1);
  EXPECT_GE(ks_default_threads(), 1);
}

TEST(Threads, ValidCounts)
{
  EXPECT_TRUE(ks_threads_ok(1));
  EXPECT_TRUE(ks_threads_ok(64));
  EXPECT_TRUE(ks_threads_ok(KS_MAX_THREADS));
  for (double v : {0.0, -1.0, 1.5, (double)NAN, (double)INFINITY, 1e12, (double)KS_MAX_THREADS + 1}) EXPECT_FALSE(ks_threads_ok(v)) << v;
}

TEST(Memory, LimitTexts)
{
  EXPECT_EQ(ks_meminfo_available("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:   2048 kB\n"), 2048.0 * 1024);
  EXPECT_EQ(ks_meminfo_available("MemTotal: 100 kB\n"), -1);
  EXPECT_EQ(ks_meminfo_available(""), -1);
  EXPECT_EQ(ks_memory_value("max\n"), -1);
  EXPECT_EQ(ks_memory_value("4294967296\n"), 4294967296.0);
  EXPECT_EQ(ks_memory_value(""), -1);
  EXPECT_EQ(ks_memory_value("garbage"), -1);
  const ks_memory_room now = ks_memory_limits();
  EXPECT_GT(now.available, 0); /* Linux gives MemAvailable */
}


/* Each part once, on places 0 .. T-1, for each count of parts and threads; the
 * workers stay from one call to the next and are not started again. */
TEST(Pool, EveryPartOnceOnThePlacesOfThePhase)
{
  for (int threads : {1, 2, 3, 8, 15})
    for (int n : {1, 2, 7, 100, 1000}) {
      std::vector<int> count((size_t)n, 0), place((size_t)n, -1);
      ks_parallel_for(n, threads, [&](int i) {
        ++count[(size_t)i];
        place[(size_t)i] = ks_worker();
      });
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(count[(size_t)i], 1) << n << " parts on " << threads;
        EXPECT_GE(place[(size_t)i], 0);
        EXPECT_LT(place[(size_t)i], threads);
      }
    }
  EXPECT_EQ(ks_worker(), 0);
  const int kept = ks_pool_workers();
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 14);
  ks_parallel_for(100, 4, [](int) {});
  ks_parallel_for(100, 15, [](int) {});
  EXPECT_EQ(ks_pool_workers(), kept);
}

/* The address space of this process (VmSize), in bytes; 0 where it cannot be read. */
double vm_size()
{
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::atof(line + 7);
  std::fclose(f);
  return kb * 1024;
}

/* A worker takes nothing from the C library's allocator: phases on 15 threads whose
 * parts grow vectors, copy strings and std::functions, realloc, and keep blocks
 * that the caller frees after the phase (and free blocks the caller made) leave the
 * address space within a couple of MB per worker and the heaps' cache of what it
 * was (an arena of the C library is 64 MB of it per thread), and at most one chunk
 * per worker mapped beside the cache. */
TEST(Pool, WorkersTakeNothingFromTheCLibrary)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator takes every block";
#endif
  const int T = 15;
  ks_parallel_for(T, T, [](int) {}); /* the workers there */
  const double before = vm_size();
  ASSERT_GT(before, 0);
  std::vector<std::vector<double>> kept(300);
  std::vector<std::unique_ptr<int[]>> given(300);
  for (auto &g : given) g.reset(new int[1000]);
  std::vector<double> sums(300, 0);
  for (int round = 0; round < 3; ++round) {
    ks_parallel_for(300, T, [&](int i) {
      std::vector<double> v;
      for (int k = 0; k < 5000 + 37 * i; ++k) v.push_back(k);
      std::vector<std::vector<int>> nested(40, std::vector<int>((size_t)(100 + i), i));
      const std::function<double(int)> f = [v](int a) { return a + v.back(); };
      const std::string s = std::string(200 + i, 'x') + std::to_string(i);
      void *p = ks_realloc(ks_alloc(100), 200000);
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, 200000);
      ks_free(p);
      std::unique_ptr<double[]> big(new double[(size_t)1 << 18]); /* 2 MB: a mapping of its own */
      big[0] = 1;
      sums[(size_t)i] = f(nested[39][0]) + (double)s.size() + big[0];
      kept[(size_t)i].assign(v.begin(), v.begin() + 1000 + i); /* made here, freed by the caller */
      given[(size_t)i].reset();                                /* made by the caller, freed here */
    });
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(sums[(size_t)i], i + 4999.0 + 37 * i + 200 + i + std::to_string(i).size() + 1);
      EXPECT_EQ(kept[(size_t)i].size(), (size_t)(1000 + i));
    }
  }
  kept.clear();
  kept.shrink_to_fit();
  const double after = vm_size();
  EXPECT_LE(after - before, T * 2.0 * (1 << 20) + KS_POOL_CACHE_BYTES) << (after - before) / (1 << 20) << " MB more";
  EXPECT_LE(ks_pool_mapped(), ((size_t)T << 20) + KS_POOL_CACHE_BYTES);
}

/* The first exception comes back on the caller after the phase (which skips the
 * parts not yet taken; none runs twice), std::bad_alloc too; the next phase runs
 * whole. Each worker has its own stack
 * of KS_STACK_BYTES, deep enough for a few hundred kB of locals. */
TEST(Pool, ExceptionsComeBackAndStacksHoldTheirLocals)
{
  std::vector<std::atomic<int>> ran(10000);
  EXPECT_THROW(ks_parallel_for(10000, 8,
                               [&](int i) {
                                 ++ran[(size_t)i];
                                 if (i == 3) throw std::runtime_error("part 3");
                               }),
               std::runtime_error);
  EXPECT_EQ(ran[3].load(), 1);
  for (auto &r : ran) EXPECT_LE(r.load(), 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) /* theirs stop the process instead */
  /* memory that cannot be had: std::bad_alloc on the caller, the blocks the parts
     held given back, and nullptr from ks_alloc */
  EXPECT_THROW(ks_parallel_for(64, 8,
                               [&](int i) {
                                 std::vector<double> held(1000 + i);
                                 if (i == 9) {
                                   EXPECT_EQ(ks_alloc((size_t)1 << 62), nullptr);
                                   std::vector<char> huge((size_t)1 << 62);
                                 }
                               }),
               std::bad_alloc);
  EXPECT_LE(ks_pool_mapped(), ((size_t)14 << 20) + KS_POOL_CACHE_BYTES);
#endif
  std::vector<double> sums(64, 0);
  ks_parallel_for(64, 8, [&](int i) {
    volatile double big[32768]; /* 256 kB */
    for (int k = 0; k < 32768; ++k) big[k] = i + k;
    double s = 0;
    for (int k = 0; k < 32768; ++k) s += big[k];
    sums[(size_t)i] = s;
  });
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sums[(size_t)i], 32768.0 * i + 32767.0 * 32768 / 2);
  EXPECT_GE((size_t)KS_STACK_BYTES, (size_t)1 << 20);
}

/* Run by the test below in a child process (KS_POOL_REFUSED set): a phase on 8
 * threads starts the workers, then three in which every worker's memory is refused
 * while every thread holds a part (std::bad_alloc, back here each time); prints,
 * as print_growth does, the address space's growth over the three against the
 * 32 MB it may take. */
TEST(PoolChild, WorkersRefusedMemory)
{
  if (!std::getenv("KS_POOL_REFUSED")) return;
  const int T = 8;
  ks_parallel_for(T, T, [](int) { std::vector<int> v(100); });
  const Growth growth;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> in{0};
    EXPECT_THROW(ks_parallel_for(T, T,
                                 [&](int) {
                                   ++in;
                                   for (int k = 0; k < 5000 && in.load() < T; ++k)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   if (ks_worker() != 0) std::vector<char> huge((size_t)1 << 62);
                                 }),
                 std::bad_alloc);
  }
  print_growth(32e6, growth);
}

/* A worker whose memory is refused throws std::bad_alloc without taking memory from
 * the C library: the exception's object made beforehand on the caller, let go there.
 * Thrown anew on a worker, each would give it an arena, 64 MB of address space kept
 * for the process's life (seven workers: 448 MB), and a limit on the address space
 * would then refuse what fitted before. In a process of its own (this binary again,
 * PoolChild.WorkersRefusedMemory), where no worker has an arena yet. */
TEST(Pool, WorkersRefusedMemoryTakeNoArena)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator takes every block";
#endif
  const ChildGrowth c = child_growth("KS_POOL_REFUSED", "1", "PoolChild.WorkersRefusedMemory");
  EXPECT_EQ(c.status, 0) << c.out;
  ASSERT_GT(c.need, 0) << c.out;
  EXPECT_LE(c.vm, c.need) << c.vm / (1 << 20) << " MB more\n" << c.out;
}

/* A phase asked for inside a part, or by a second thread while one runs, runs on
 * its caller alone: still each part once. */
TEST(Pool, NestedAndConcurrentPhasesRunOnTheirCaller)
{
  std::vector<std::atomic<int>> hits(40 * 50);
  ks_parallel_for(40, 6, [&](int i) {
    ks_parallel_for(50, 6, [&](int j) { ++hits[(size_t)(50 * i + j)]; });
  });
  for (auto &h : hits) EXPECT_EQ(h.load(), 1);
  std::vector<std::atomic<int>> a(5000), b(5000);
  std::thread other([&] {
    for (int r = 0; r < 20; ++r) ks_parallel_for(250, 8, [&](int i) { ++b[(size_t)(250 * r + i)]; });
  });
  for (int r = 0; r < 20; ++r) ks_parallel_for(250, 8, [&](int i) { ++a[(size_t)(250 * r + i)]; });
  other.join();
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].load(), 1);
    EXPECT_EQ(b[k].load(), 1);
  }
}

}  // namespace
