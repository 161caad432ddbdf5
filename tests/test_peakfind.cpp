// peakfind: the local-maxima core and the gateway, through the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <cmath>
#include <random>
#include <vector>

#include "harness.h"

#include "peakfind/peakfind.h"

namespace {

using Idx = std::vector<double>;

// Brute force, written from the definition: every element is tried, its
// subscripts decide whether it is interior, and all 3^P - 1 neighbours are
// visited by subscripts rather than linear offsets.
std::vector<int> brute_maxima(const std::vector<double> &F, std::vector<int> dims, double threshold,
                              int pdims)
{
  const int ndims = (int)dims.size();
  if (pdims < 0 && ndims == 2 && (dims[0] == 1 || dims[1] == 1)) {
    dims = {dims[0] * dims[1], 1};
    pdims = 1;
  } else if (pdims < 0) {
    pdims = ndims;
  }
  std::vector<int> found;
  const size_t count = F.size();
  for (size_t i = 0; i < count; ++i) {
    std::vector<int> sub(ndims);
    size_t rest = i;
    for (int d = 0; d < ndims; ++d) {
      sub[d] = (int)(rest % dims[d]);
      rest /= dims[d];
    }
    bool interior = true;
    for (int d = 0; d < pdims; ++d) interior = interior && sub[d] >= 1 && sub[d] <= dims[d] - 2;
    if (!interior || !(F[i] >= threshold)) continue;
    bool is_max = true;
    int total = 1;
    for (int d = 0; d < pdims; ++d) total *= 3;
    for (int c = 0; c < total && is_max; ++c) {
      std::vector<int> nb = sub;
      int code = c;
      bool zero = true;
      for (int d = 0; d < pdims; ++d) {
        int delta = code % 3 - 1;
        code /= 3;
        nb[d] += delta;
        zero = zero && delta == 0;
      }
      if (zero) continue;
      size_t j = 0, stride = 1;
      for (int d = 0; d < ndims; ++d) {
        j += (size_t)nb[d] * stride;
        stride *= dims[d];
      }
      is_max = F[i] > F[j];
    }
    if (is_max) found.push_back((int)i + 1);
  }
  return found;
}

// The core with its pre-test at a vector width in bits (0: the widest, as the
// gateway runs it).
std::vector<int> core_maxima(const std::vector<double> &F, const std::vector<int> &dims,
                             double threshold, int pdims, int *status = nullptr, int bits = 0)
{
  int K = 0;
  int *list = bits ? find_local_maxima_bits(F.data(), dims.data(), (int)dims.size(), threshold, pdims, &K, bits)
                   : find_local_maxima(F.data(), dims.data(), (int)dims.size(), threshold, pdims, &K);
  std::vector<int> got;
  for (int k = 0; k < K; ++k) got.push_back(list[k]);
  if (list) mxFree(list);
  if (status) *status = K;
  return got;
}

std::vector<double> random_array(size_t n, unsigned seed, int levels)
{
  // Few distinct values make ties between neighbours common.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, levels - 1);
  std::vector<double> v(n);
  for (double &x : v) x = u(rng);
  return v;
}

size_t count_of(const std::vector<int> &dims)
{
  size_t n = 1;
  for (int d : dims) n *= (size_t)d;
  return n;
}

// Every width of the pre-test; on a processor without one, its request runs the
// next narrower (scan_width), so the loops still pass there.
const int kWidths[] = {0, 128, 256};

hx::Result peak(std::vector<const mxArray *> in, int nout = 1) { return hx::call(mexFunction, nout, in); }

Idx as_idx(const std::vector<int> &v) { return Idx(v.begin(), v.end()); }

TEST(FindLocalMaxima, MatchesBruteForceOnManyShapes)
{
  const std::vector<int> shapes[] = {{1, 1},    {1, 9},     {9, 1},       {3, 3},    {4, 7},
                                     {17, 13},  {5, 5, 5},  {6, 4, 3},    {3, 1, 4}, {7, 8, 2, 3},
                                     {4, 3, 5, 3}, {3, 3, 3, 3, 3}, {0, 4}, {5, 0, 3}, {2, 9, 9},
                                     // runs along the first dimension that fill, cross and
                                     // straddle the scan's chunks of 64 elements
                                     {66, 4}, {67, 5, 3}, {130, 3}, {200, 4, 3}, {1, 150},
                                     // runs of 1 to 9 around the 2 and 4 elements of one compare
                                     {10, 4}, {11, 3, 3}, {5, 6}, {6, 5, 3}, {9, 4}, {4, 1}};
  const double thresholds[] = {-INFINITY, 2.0, 5.0, INFINITY, NAN};
  unsigned seed = 1;
  for (const auto &dims : shapes)
    for (int pdims = -1; pdims <= (int)dims.size(); ++pdims)
      for (int levels : {3, 1000})
        for (double t : thresholds) {
          std::vector<double> F = random_array(count_of(dims), seed++, levels);
          const std::vector<int> expect = brute_maxima(F, dims, t, pdims);
          for (int bits : kWidths)
            EXPECT_EQ(core_maxima(F, dims, t, pdims, nullptr, bits), expect)
                << "ndims " << dims.size() << " dims0 " << dims[0] << " P " << pdims << " t " << t << " bits "
                << bits;
        }
  EXPECT_EQ(hx::blocks_held(), 0);
}

TEST(FindLocalMaxima, NanIsNeverAMaximumNorBeaten)
{
  // 5 x 5 with two peaks; a NaN next to one of them hides it, a NaN alone is
  // never returned.
  for (int bits : kWidths) {
    std::vector<double> F(25, 0.0);
    F[6] = 5;   // (1,1)
    F[18] = 7;  // (3,3)
    F[12] = NAN;
    EXPECT_EQ(core_maxima(F, {5, 5}, -INFINITY, -1, nullptr, bits), std::vector<int>{}) << bits;
    F[12] = 0;
    F[13] = NAN;  // neighbour of (3,3) only
    EXPECT_EQ(core_maxima(F, {5, 5}, -INFINITY, -1, nullptr, bits), std::vector<int>{7}) << bits;
    F[13] = 0;
    EXPECT_EQ(core_maxima(F, {5, 5}, -INFINITY, -1, nullptr, bits), (std::vector<int>{7, 19})) << bits;
    EXPECT_EQ(core_maxima(F, {5, 5}, NAN, -1, nullptr, bits), std::vector<int>{}) << bits;
  }
}

TEST(FindLocalMaxima, NanAndInfinityInEveryLaneOfTheWidePreTests)
{
  // Long runs with a NaN, +Inf or -Inf at each position of a 1-D signal and a
  // 2-D slab in turn, so that every lane of every compare meets each, as the
  // value tested and as a neighbour on either side.
  const double specials[] = {NAN, INFINITY, -INFINITY};
  for (const std::vector<int> &dims : {std::vector<int>{40, 1}, std::vector<int>{21, 4}})
    for (double sp : specials)
      for (size_t at = 0; at < count_of(dims); ++at) {
        std::vector<double> F = random_array(count_of(dims), 500 + (unsigned)at, 7);
        F[at] = sp;
        for (double t : {(double)-INFINITY, 3.0}) {
          const std::vector<int> expect = brute_maxima(F, dims, t, dims[1] == 1 ? 1 : 2);
          for (int bits : kWidths)
            EXPECT_EQ(core_maxima(F, dims, t, dims[1] == 1 ? 1 : 2, nullptr, bits), expect)
                << "dims0 " << dims[0] << " at " << at << " special " << sp << " t " << t << " bits " << bits;
        }
      }
}

TEST(FindLocalMaxima, WidthsFallBackToNarrowerOnes)
{
  // 0 is the widest this processor runs, what the gateway uses; a request runs at
  // most that many bits, never less than the build's own 128.
  const int widest = scan_width(0);
  std::printf("pre-test widths run here:");
  for (int bits : {128, 256})
    if (scan_width(bits) == bits) std::printf(" %d", bits);
  std::printf(" (widest %d)\n", widest);
  EXPECT_EQ(scan_width(128), 128);
  EXPECT_EQ(scan_width(64), 128);
  EXPECT_EQ(scan_width(256), widest);
  EXPECT_EQ(scan_width(512), widest);
  EXPECT_TRUE(widest == 128 || widest == 256) << widest;
}

TEST(FindLocalMaxima, ListGrowsPastOneLevel)
{
  // 3 x 3 x 40 with P = 2: every level has its centre as a maximum, 40 > M*N = 9.
  std::vector<double> F(9 * 40, 0.0);
  for (int l = 0; l < 40; ++l) F[4 + 9 * l] = 1.0 + l;
  std::vector<int> got = core_maxima(F, {3, 3, 40}, -INFINITY, 2);
  ASSERT_EQ(got.size(), 40u);
  for (int l = 0; l < 40; ++l) EXPECT_EQ(got[l], 5 + 9 * l);
  // P = 0 returns every element at least the threshold: 360 entries, 40 growths.
  got = core_maxima(F, {3, 3, 40}, -INFINITY, 0);
  ASSERT_EQ(got.size(), 360u);
  for (int k = 0; k < 360; ++k) EXPECT_EQ(got[k], k + 1);
  EXPECT_EQ(hx::blocks_held(), 0);
}

TEST(FindLocalMaxima, LeavesTheCallersSizesAndRefusesLargeP)
{
  const std::vector<double> F = {0, 1, 0, 2, 0, 3, 0};
  const int dims[2] = {1, 7};
  int K = 0;
  int *list = find_local_maxima(F.data(), dims, 2, -INFINITY, -1, &K);
  EXPECT_EQ(K, 3);
  EXPECT_EQ(dims[0], 1);  // the vector rule works on a copy
  EXPECT_EQ(dims[1], 7);
  mxFree(list);

  int status = 0;
  EXPECT_TRUE(core_maxima(F, {1, 7}, -INFINITY, 3, &status).empty());
  EXPECT_EQ(status, -1);
  EXPECT_EQ(hx::blocks_held(), 0);

  // One dimension: a plain signal.
  EXPECT_EQ(core_maxima(F, {7}, -INFINITY, -1), (std::vector<int>{2, 4, 6}));
}

struct Case {
  const char *what;
  std::vector<int> dims;
  std::vector<double> F;
  std::vector<double> args;  // THRESHOLD, P as given (empty: omitted)
  Idx expect;
};

TEST(Gateway, DocumentedCases)
{
  const double inf = INFINITY;
  std::vector<double> centre(9, 1.0), corner(9, 1.0), pair(16, 0.0), col5(25, 0.0);
  centre[4] = 2;
  corner[0] = 2;
  pair[5] = pair[6] = 3;  // (1,1) and (2,1) of a 4 x 4
  for (int c = 0; c < 5; ++c) col5[2 + 5 * c] = 1;  // middle row of every column
  const std::vector<double> vec = {0, 1, 0, 2, 0, 3, 0};
  std::vector<double> inf_peak(9, 0.0), thr(9, 0.0);
  inf_peak[4] = inf;
  thr[4] = 0.5;

  const Case cases[] = {
      {"3x3 centre", {3, 3}, centre, {}, {5}},
      {"3x3 corner", {3, 3}, corner, {}, {}},
      {"equal pair", {4, 4}, pair, {}, {}},
      {"row vector", {1, 7}, vec, {}, {2, 4, 6}},
      {"column vector", {7, 1}, vec, {}, {2, 4, 6}},
      {"row vector, P = 1", {1, 7}, vec, {-inf, 1}, {}},
      {"column vector, P = 1", {7, 1}, vec, {-inf, 1}, {2, 4, 6}},
      {"5x5, P = 1: columns as signals", {5, 5}, col5, {-inf, 1}, {3, 8, 13, 18, 23}},
      {"5x5, 2-D: a flat ridge has no strict maximum", {5, 5}, col5, {}, {}},
      {"equal to threshold", {3, 3}, thr, {0.5}, {5}},
      {"just below threshold", {3, 3}, thr, {std::nextafter(0.5, 1.0)}, {}},
      {"threshold +Inf, finite", {3, 3}, centre, {inf}, {}},
      {"threshold +Inf, infinite peak", {3, 3}, inf_peak, {inf}, {5}},
      {"NaN threshold", {3, 3}, centre, {NAN}, {}},
      {"P = 0", {2, 2}, {1, -1, 3, 0}, {0.0, 0}, {1, 3, 4}},
      {"P = -0.5 acts as 0", {2, 2}, {1, -1, 3, 0}, {0.0, -0.5}, {1, 3, 4}},
      {"P = 2.7 acts as 2", {3, 3, 2}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, {-inf, 2.7},
       {5, 14}},
      {"3-D, P omitted: end levels never searched",
       {3, 3, 2}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, {}, {}},
      {"size below 3", {2, 9}, std::vector<double>(18, 1.0), {}, {}},
      {"empty", {0, 0}, {}, {}, {}},
  };
  for (const Case &c : cases) {
    hx::Array F = hx::dbl(c.dims, c.F);
    std::vector<hx::Array> extra;
    for (double a : c.args) extra.push_back(hx::scalar(a));
    std::vector<const mxArray *> in = {F.get()};
    for (auto &a : extra) in.push_back(a.get());
    hx::Result r = peak(in);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error << r.fault;
    EXPECT_EQ(r.leaked_blocks, 0) << c.what;
    EXPECT_EQ(r.leaked_arrays, 0) << c.what;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{1, (int)c.expect.size()})) << c.what;
    EXPECT_EQ(hx::values(r.out[0].get()), c.expect) << c.what;
  }
}

TEST(Gateway, ThreeDimensionalOctaveMatchesBruteForce)
{
  const std::vector<int> dims = {20, 17, 6};
  std::vector<double> F = random_array(count_of(dims), 99, 50);
  hx::Array A = hx::dbl(dims, F);
  for (int P : {-1, 0, 1, 2, 3}) {
    hx::Array T = hx::scalar(-INFINITY);
    hx::Array Pa = hx::scalar(P);
    hx::Result r = P < 0 ? peak({A.get()}) : peak({A.get(), T.get(), Pa.get()});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::values(r.out[0].get()), as_idx(brute_maxima(F, dims, -INFINITY, P))) << P;
    // sizes, strides, multi-index, neighbours and the list: all given back
    EXPECT_EQ(r.leaked_blocks, 0);
  }
}

TEST(Gateway, ListGrowsByWholeLevels)
{
  // 3 x 3 x L with P = 2, one maximum per level: up to M*N = 9 maxima fit the
  // first block, 40 need four more steps of 9, never one step per maximum.
  auto allocations = [](int L) {
    std::vector<double> F(9 * (size_t)L, 0.0);
    for (int l = 0; l < L; ++l) F[4 + 9 * (size_t)l] = 1.0;
    hx::Array A = hx::dbl({3, 3, L}, F);
    hx::Array T = hx::scalar(-INFINITY);
    hx::Array P = hx::scalar(2);
    hx::Result r = peak({A.get(), T.get(), P.get()});
    EXPECT_EQ(hx::values(r.out[0].get()).size(), (size_t)L);
    EXPECT_EQ(r.leaked_blocks, 0);
    return r.allocations;
  };
  const int base = allocations(9);
  EXPECT_EQ(allocations(10), base + 1);
  EXPECT_EQ(allocations(40), base + 4);
  EXPECT_EQ(allocations(45), base + 4);
}

TEST(Gateway, OutputSetWithNoOutputRequested)
{
  hx::Array F = hx::mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0});
  hx::Result r = peak({F.get()}, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(hx::values(r.out[0].get()), Idx{5});
}

TEST(Gateway, HugeSizesWithNoElementAreEmpty)
{
  // 65536 x 65536 x 0: the product of the first two sizes does not fit an int,
  // but there is no element at all.
  hx::Array F = hx::make(mxDOUBLE_CLASS, {65536, 65536, 0});
  hx::Result r = peak({F.get()});
  ASSERT_TRUE(r.ok) << r.error << r.fault;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{1, 0}));
}

struct ErrorCase {
  const char *what;
  int nin;  // how many of the arguments below to pass
  hx::Array (*F)();
  hx::Array (*T)();
  hx::Array (*P)();
  int nout;
  const char *message;
};

hx::Array mat3() { return hx::mat(3, 3); }
hx::Array ok_t() { return hx::scalar(0); }
hx::Array ok_p() { return hx::scalar(1); }

TEST(Gateway, MessagesInOrder)
{
  const char *nonneg = "P must be a non-negative integer";
  const char *toobig = "P must not be greater than the number of dimensions";
  const ErrorCase cases[] = {
      {"no input", 0, mat3, ok_t, ok_p, 1, "At least one input argument is required."},
      {"no input, two outputs", 0, mat3, ok_t, ok_p, 2, "At least one input argument is required."},
      {"four inputs", 4, mat3, ok_t, ok_p, 1, "At most three arguments are allowed."},
      {"four inputs, two outputs", 4, mat3, ok_t, ok_p, 2, "At most three arguments are allowed."},
      {"two outputs", 1, mat3, ok_t, ok_p, 2, "Too many output arguments"},
      {"two outputs, bad F", 1, [] { return hx::make(mxSINGLE_CLASS, {3, 3}); }, ok_t, ok_p, 2,
       "Too many output arguments"},
      {"single F", 1, [] { return hx::make(mxSINGLE_CLASS, {3, 3}); }, ok_t, ok_p, 1, "Input must be real matrix."},
      {"int8 F", 1, [] { return hx::make(mxINT8_CLASS, {3, 3}); }, ok_t, ok_p, 1, "Input must be real matrix."},
      {"char F", 1, [] { return hx::str("abc"); }, ok_t, ok_p, 1, "Input must be real matrix."},
      {"complex F", 1, [] { return hx::make(mxDOUBLE_CLASS, {3, 3}, true); }, ok_t, ok_p, 1,
       "Input must be real matrix."},
      {"sparse F", 1, [] { return hx::sparse(4, 4); }, ok_t, ok_p, 1, "Input must be real matrix."},
      {"bad F before bad THRESHOLD", 2, [] { return hx::sparse(4, 4); }, [] { return hx::str("x"); }, ok_p, 1,
       "Input must be real matrix."},
      {"THRESHOLD a vector", 2, mat3, [] { return hx::row({1, 2}); }, ok_p, 1, "THRESHOLD must be a real scalar."},
      {"THRESHOLD empty", 2, mat3, [] { return hx::mat(0, 0); }, ok_p, 1, "THRESHOLD must be a real scalar."},
      {"THRESHOLD complex", 2, mat3, [] { return hx::make(mxDOUBLE_CLASS, {1, 1}, true); }, ok_p, 1,
       "THRESHOLD must be a real scalar."},
      {"THRESHOLD single", 2, mat3, [] { return hx::make(mxSINGLE_CLASS, {1, 1}); }, ok_p, 1,
       "THRESHOLD must be a real scalar."},
      {"THRESHOLD a string", 2, mat3, [] { return hx::str("a"); }, ok_p, 1, "THRESHOLD must be a real scalar."},
      {"bad THRESHOLD before bad P", 3, mat3, [] { return hx::str("a"); }, [] { return hx::scalar(-1); }, 1,
       "THRESHOLD must be a real scalar."},
      {"P a vector", 3, mat3, ok_t, [] { return hx::row({1, 2}); }, 1, nonneg},
      {"P sparse", 3, mat3, ok_t, [] { return hx::sparse(1, 1); }, 1, nonneg},
      {"P a string", 3, mat3, ok_t, [] { return hx::str("2"); }, 1, nonneg},
      {"P = -1", 3, mat3, ok_t, [] { return hx::scalar(-1); }, 1, nonneg},
      {"P = -1e10", 3, mat3, ok_t, [] { return hx::scalar(-1e10); }, 1, nonneg},
      {"P = -Inf", 3, mat3, ok_t, [] { return hx::scalar(-INFINITY); }, 1, nonneg},
      {"P = NaN", 3, mat3, ok_t, [] { return hx::scalar(NAN); }, 1, nonneg},
      {"P = 3 for a matrix", 3, mat3, ok_t, [] { return hx::scalar(3); }, 1, toobig},
      {"P = 4 for a 3-D array", 3, [] { return hx::dbl({3, 3, 3}); }, ok_t, [] { return hx::scalar(4); }, 1, toobig},
      {"P = 2^31", 3, mat3, ok_t, [] { return hx::scalar(2147483648.0); }, 1, toobig},
      {"P = 1e300", 3, mat3, ok_t, [] { return hx::scalar(1e300); }, 1, toobig},
      {"P = +Inf", 3, mat3, ok_t, [] { return hx::scalar(INFINITY); }, 1, toobig},
      {"P > ndims on an empty array", 3, [] { return hx::mat(0, 0); }, ok_t, [] { return hx::scalar(3); }, 1,
       toobig},
  };
  for (const ErrorCase &c : cases) {
    hx::Array F = c.F(), T = c.T(), P = c.P(), X = hx::scalar(0);
    std::vector<const mxArray *> all = {F.get(), T.get(), P.get(), X.get()};
    std::vector<const mxArray *> in(all.begin(), all.begin() + c.nin);
    hx::Result r = peak(in, c.nout);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
  }
}

TEST(Gateway, LargestAcceptedP)
{
  // P = 2.9999 truncates to 2 for a matrix; just below -1 is refused, just above passes as 0.
  hx::Array F = hx::mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0});
  hx::Array T = hx::scalar(-INFINITY);
  for (double p : {2.9999, -0.9999}) {
    hx::Array P = hx::scalar(p);
    hx::Result r = peak({F.get(), T.get(), P.get()});
    ASSERT_TRUE(r.ok) << p << ": " << r.error;
    EXPECT_EQ(hx::values(r.out[0].get()).size(), p > 0 ? 1u : 9u) << p;
  }
}

}  // namespace

// ---- pf_block_extrema: maxima and minima of a strided block, plateaus included ----

namespace {

// The rule written from its definition, by subscripts: neighbour (dy, dx, dl) is
// earlier when (dl, dx, dy) < (0, 0, 0) lexicographically; a maximum beats the
// earlier ones and equals or beats the later ones, a minimum the mirror. The
// array is dense M x N x L; the answer is a list of (y, x, l) in (l, x, y) order.
struct Sub {
  int y, x, l;
  bool operator==(const Sub &o) const { return y == o.y && x == o.x && l == o.l; }
};

void brute_extrema(const std::vector<double> &F, int M, int N, int L, double t, std::vector<Sub> *mx,
                   std::vector<Sub> *mn, size_t *ties = nullptr)
{
  auto at = [&](int y, int x, int l) { return F[(size_t)y + (size_t)M * ((size_t)x + (size_t)N * l)]; };
  for (int l = 1; l < L - 1; ++l)
    for (int x = 1; x < N - 1; ++x)
      for (int y = 1; y < M - 1; ++y) {
        const double v = at(y, x, l);
        bool is_max = v >= t, is_min = -v >= t, tie = false;
        for (int dl = -1; dl <= 1; ++dl)
          for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
              if (!dl && !dx && !dy) continue;
              const bool earlier = dl < 0 || (dl == 0 && (dx < 0 || (dx == 0 && dy < 0)));
              const double w = at(y + dy, x + dx, l + dl);
              is_max = is_max && (earlier ? v > w : v >= w);
              is_min = is_min && (earlier ? v < w : v <= w);
              tie = tie || v == w;
            }
        if (ties && tie && (is_max || is_min)) ++*ties;
        if (is_max) mx->push_back({y, x, l});
        if (is_min) mn->push_back({y, x, l});
      }
}

void *plain_malloc(size_t n) { return std::malloc(n ? n : 1); }
void *plain_realloc(void *p, size_t n) { return std::realloc(p, n ? n : 1); }
const peak_allocator kPlain = {plain_malloc, plain_realloc, std::free};

std::vector<long long> taken(pf_list *list)
{
  std::vector<long long> v(list->start, list->start + list->count);
  std::free(list->start);
  *list = pf_list{};
  return v;
}

// The block (r0.., c0.., l0..) of size m x n x k of a dense M x N x L array F,
// searched in place; the entries decoded back to subscripts of F.
void block_extrema(const std::vector<double> &F, int M, int N, int r0, int c0, int l0, int m, int n, int k,
                   double t, std::vector<Sub> *mx, std::vector<Sub> *mn)
{
  const ptrdiff_t origin = r0 + (ptrdiff_t)M * c0 + (ptrdiff_t)M * N * l0;
  pf_block b = {F.data() + origin, m, n, k, M, (ptrdiff_t)M * N, origin};
  pf_list a = {}, c = {};
  pf_block_extrema(&b, t, &kPlain, &a, mn ? &c : nullptr);
  for (int bits : kWidths) {  // every width of the pre-test gives the same lists
    pf_list aw = {}, cw = {};
    pf_block_extrema_bits(&b, t, &kPlain, &aw, mn ? &cw : nullptr, bits);
    EXPECT_TRUE(taken(&aw) == std::vector<long long>(a.start, a.start + a.count)) << "bits " << bits;
    EXPECT_TRUE(taken(&cw) == std::vector<long long>(c.start, c.start + c.count)) << "bits " << bits;
  }
  auto decode = [&](const std::vector<long long> &idx, std::vector<Sub> *out) {
    for (long long i : idx) out->push_back({(int)(i % M), (int)(i / M % N), (int)(i / ((long long)M * N))});
  };
  decode(taken(&a), mx);
  if (mn) decode(taken(&c), mn);
}

}  // namespace

TEST(BlockExtrema, MatchesTheRuleOnManyShapesAndThresholds)
{
  const int shapes[][3] = {{3, 3, 3}, {5, 5, 5}, {7, 4, 3}, {66, 5, 4}, {130, 3, 3}, {9, 9, 6}, {2, 9, 9},
                           {4, 2, 5}, {40, 30, 3}, {65, 7, 5}};
  const double thresholds[] = {-INFINITY, 0.0, 1.0, 2.0, INFINITY, NAN};
  unsigned seed = 7;
  size_t found = 0, ties = 0;
  for (const auto &s : shapes)
    for (int levels : {2, 3, 5, 1000})
      for (double t : thresholds) {
        const int M = s[0], N = s[1], L = s[2];
        std::vector<double> F = random_array((size_t)M * N * L, seed++, levels);
        for (double &v : F) v -= levels / 2;  // values of both signs, many ties
        std::vector<Sub> emx, emn, gmx, gmn;
        brute_extrema(F, M, N, L, t, &emx, &emn, &ties);
        block_extrema(F, M, N, 0, 0, 0, M, N, L, t, &gmx, &gmn);
        EXPECT_TRUE(gmx == emx && gmn == emn) << M << "x" << N << "x" << L << " levels " << levels << " t " << t;
        found += emx.size() + emn.size();
      }
  EXPECT_GT(found, 1000u);
  EXPECT_GT(ties, 100u);  // extrema with an equal neighbour: plateaus
}

TEST(BlockExtrema, WithoutTiesTheMaximaAreThoseOfPeakfind)
{
  const std::vector<int> dims = {37, 23, 6};
  std::vector<double> F = random_array(count_of(dims), 99, 1 << 30);
  for (double &v : F) v -= 1 << 29;
  std::vector<Sub> mx;
  block_extrema(F, 37, 23, 0, 0, 0, 37, 23, 6, 1e8, &mx, nullptr);
  std::vector<int> expect = core_maxima(F, dims, 1e8, -1);
  ASSERT_EQ(mx.size(), expect.size());
  EXPECT_GT(mx.size(), 20u);
  for (size_t k = 0; k < mx.size(); ++k)
    EXPECT_EQ(mx[k].y + 37 * (mx[k].x + 23 * mx[k].l) + 1, expect[k]);
  // and the minima are the maxima of the negated array
  std::vector<double> G(F.size());
  for (size_t i = 0; i < F.size(); ++i) G[i] = -F[i];
  std::vector<Sub> mn, neg, unused;
  block_extrema(F, 37, 23, 0, 0, 0, 37, 23, 6, 1e8, &unused, &mn);
  block_extrema(G, 37, 23, 0, 0, 0, 37, 23, 6, 1e8, &neg, nullptr);
  EXPECT_GT(mn.size(), 20u);
  EXPECT_TRUE(mn == neg);
}

TEST(BlockExtrema, BandsAndWindowsOfALargerArrayGiveTheWholeAnswer)
{
  // Bands of rows and of columns, and windows of a few levels, each with its halo,
  // searched in place: together exactly the extrema of the whole array.
  const int M = 50, N = 21, L = 6;
  std::vector<double> F = random_array((size_t)M * N * L, 5, 4);
  std::vector<Sub> emx, emn;
  brute_extrema(F, M, N, L, 1.0, &emx, &emn);
  auto sorted = [](std::vector<Sub> v) {
    std::sort(v.begin(), v.end(), [](const Sub &a, const Sub &b) {
      return a.l != b.l ? a.l < b.l : a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    return v;
  };
  for (int band : {1, 2, 7, 48}) {
    std::vector<Sub> mx, mn;
    for (int r = 1; r < M - 1; r += band) {
      const int rows = std::min(band, M - 1 - r);
      block_extrema(F, M, N, r - 1, 0, 0, rows + 2, N, L, 1.0, &mx, &mn);
    }
    EXPECT_TRUE(sorted(mx) == emx && sorted(mn) == emn) << "band of " << band << " rows";
  }
  std::vector<Sub> mx, mn;
  for (int l = 1; l < L - 1; ++l)
    for (int c = 1; c < N - 1; c += 5) block_extrema(F, M, N, 0, c - 1, l - 1, M, std::min(5, N - 1 - c) + 2, 3, 1.0, &mx, &mn);
  EXPECT_TRUE(sorted(mx) == emx && sorted(mn) == emn);
}

TEST(BlockExtrema, APlateauGivesItsFirstSample)
{
  // On a 9 x 9 x 5 array of zeros, a raised box of equal values (two samples, a
  // row, a square, a cube) is one maximum at its first sample in linear order; a
  // sunken box one minimum. Two samples of a strict peak would both be missed by
  // the strict rule.
  const int M = 9, N = 9, L = 5;
  const int boxes[][6] = {{4, 4, 4, 5, 2, 2}, {3, 5, 4, 4, 2, 2}, {3, 4, 3, 4, 2, 2},
                          {3, 4, 3, 4, 1, 3}, {2, 6, 2, 6, 2, 3}, {4, 4, 4, 4, 2, 2}};
  for (const auto &bx : boxes)
    for (double sign : {1.0, -1.0}) {
      std::vector<double> F((size_t)M * N * L, 0.0);
      for (int l = bx[4]; l <= bx[5]; ++l)
        for (int x = bx[2]; x <= bx[3]; ++x)
          for (int y = bx[0]; y <= bx[1]; ++y) F[(size_t)y + M * (x + (size_t)N * l)] = sign;
      std::vector<Sub> mx, mn;
      block_extrema(F, M, N, 0, 0, 0, M, N, L, 0.5, &mx, &mn);
      const std::vector<Sub> first = {{bx[0], bx[2], bx[4]}};
      EXPECT_TRUE((sign > 0 ? mx : mn) == first);
      EXPECT_TRUE((sign > 0 ? mn : mx).empty());
      // the strict rule finds a box of one sample only
      const std::vector<int> dims = {M, N, L};
      const bool single = bx[0] == bx[1] && bx[2] == bx[3] && bx[4] == bx[5];
      if (sign > 0) {
        EXPECT_EQ(core_maxima(F, dims, 0.5, -1).size(), single ? 1u : 0u);
      }
    }
  // A plateau that winds back (each sample's equal neighbours all later, for two
  // of them) keeps more than one sample: here its two ends.
  std::vector<double> F((size_t)M * N * L, 0.0);
  const int path[][2] = {{1, 4}, {2, 5}, {3, 4}, {4, 3}};  // (y, x) on level 2: a chain of diagonals
  for (auto &p : path) F[(size_t)p[0] + M * (p[1] + (size_t)N * 2)] = 1;
  std::vector<Sub> mx;
  block_extrema(F, M, N, 0, 0, 0, M, N, L, 0.5, &mx, nullptr);
  const std::vector<Sub> ends = {{4, 3, 2}, {1, 4, 2}};
  EXPECT_TRUE(mx == ends);
}

TEST(BlockExtrema, NanHidesItsNeighboursAndTheListsGrowInTheCallersBlocks)
{
  const int M = 300, N = 5, L = 3;
  std::vector<double> F((size_t)M * N * L, 0.0);
  // alternating peaks and pits along the middle column of the middle level
  for (int y = 1; y < M - 1; ++y) F[(size_t)y + M * (2 + (size_t)N * 1)] = (y % 2) ? 1.0 : -1.0;
  F[(size_t)150 + M * (1 + (size_t)N * 1)] = NAN;  // beside rows 149 .. 151
  std::vector<Sub> mx, mn;
  block_extrema(F, M, N, 0, 0, 0, M, N, L, 0.5, &mx, &mn);
  EXPECT_EQ(mx.size() + mn.size(), (size_t)(M - 2 - 3));
  for (const Sub &s : mx) EXPECT_TRUE(s.y % 2 == 1 && (s.y < 149 || s.y > 151));
  for (const Sub &s : mn) EXPECT_TRUE(s.y % 2 == 0 && (s.y < 149 || s.y > 151));
  // appending to lists that already hold entries keeps them
  pf_block b = {F.data(), M, N, L, M, (ptrdiff_t)M * N, 0};
  pf_list a = {}, c = {};
  pf_block_extrema(&b, 0.5, &kPlain, &a, &c);
  const size_t na = a.count, nc = c.count;
  pf_block_extrema(&b, 0.5, &kPlain, &a, &c);
  EXPECT_EQ(a.count, 2 * na);
  EXPECT_EQ(c.count, 2 * nc);
  EXPECT_TRUE(std::equal(a.start, a.start + na, a.start + na));
  std::free(a.start);
  std::free(c.start);
}

namespace {
int grants_left = 0;
void *rationed_realloc(void *p, size_t n)
{
  if (grants_left-- <= 0) throw std::bad_alloc();
  return std::realloc(p, n);
}
void *rationed_malloc(size_t n) { return rationed_realloc(nullptr, n); }
}  // namespace

TEST(BlockExtrema, AFailedGrowthLeavesTheListsValid)
{
  // peaks on every other sample of many rows: more than the first block holds
  const int M = 2001, N = 3, L = 3;
  std::vector<double> F((size_t)M * N * L, 0.0);
  for (int y = 1; y < M - 1; y += 2) F[(size_t)y + M * (1 + (size_t)N * 1)] = 1.0;
  const peak_allocator rationed = {rationed_malloc, rationed_realloc, std::free};
  pf_block b = {F.data(), M, N, L, M, (ptrdiff_t)M * N, 0};
  for (int grants = 0; grants < 4; ++grants) {
    pf_list a = {};
    grants_left = grants;
    EXPECT_THROW(pf_block_extrema(&b, 0.5, &rationed, &a, nullptr), std::bad_alloc);
    EXPECT_LE(a.count, a.capacity);
    for (size_t k = 0; k < a.count; ++k) EXPECT_EQ(a.start[k], (long long)(2 * k + 1 + M + M * N));
    std::free(a.start);
  }
}
