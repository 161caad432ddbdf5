// keymatch's core: the exhaustive matches equal keypair's core for every class,
// thread count and instruction set (the integer kernels against a plain search too,
// nearest and second distances included); a distance of 0 passes a Ratio too small
// for single precision; the approximate forest gives the same bits on every thread
// count, exact distances, the exhaustive result when it may compare every column,
// leaves of at most 4 columns whatever the duplicates, and refuses a damaged
// forest; distances past 2^31 - 1 and beyond single precision are not lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "keymatch.h"

namespace {

// Descriptor values from a small range (ties and repeated columns happen) or the
// whole range of the class.
template <class T> std::vector<T> random_set(int ND, int K, unsigned seed, int lo, int hi)
{
  std::mt19937 g(seed);
  std::vector<T> v((size_t)ND * K);
  for (auto &x : v) x = (T)(lo + (int)(g() % (unsigned)(hi - lo + 1)));
  return v;
}

template <class T> km_set set_of(int cls, const std::vector<T> &v, int ND, int K)
{
  return km_set{cls, v.data(), ND, K};
}

// keypair's core on the whole of L1, as the keypair module calls it.
std::vector<Pair> keypair_pairs(const km_set &A, const km_set &B, float thresh)
{
  std::vector<Pair> p((size_t)A.K + 1);
  Pair *end = p.data();
  switch (A.cls) {
    case KM_DOUBLE:
      end = compare_mxDOUBLE_CLASS(p.data(), (const double *)A.data, (const double *)B.data, A.K, B.K, A.ND, thresh);
      break;
    case KM_SINGLE:
      end = compare_mxSINGLE_CLASS(p.data(), (const float *)A.data, (const float *)B.data, A.K, B.K, A.ND, thresh);
      break;
    case KM_INT8:
      end = compare_mxINT8_CLASS(p.data(), (const int8_t *)A.data, (const int8_t *)B.data, A.K, B.K, A.ND, thresh);
      break;
    default:
      end = compare_mxUINT8_CLASS(p.data(), (const uint8_t *)A.data, (const uint8_t *)B.data, A.K, B.K, A.ND,
                                  thresh);
  }
  p.resize((size_t)(end - p.data()));
  return p;
}

// The toolbox's 'Unique' over keypair: a match stays when its L1 column is the
// nearest (THRESH 0) of L1 to its L2 column.
std::vector<Pair> keypair_unique(const km_set &A, const km_set &B, float thresh)
{
  std::vector<Pair> m = keypair_pairs(A, B, thresh), back = keypair_pairs(B, A, 0.0f), out;
  std::vector<int> nearest((size_t)B.K, -1);
  for (const Pair &p : back) nearest[(size_t)p.k1] = p.k2;
  for (const Pair &p : m)
    if (nearest[(size_t)p.k2] == p.k1) out.push_back(p);
  return out;
}

void expect_same(const std::vector<Pair> &a, const std::vector<Pair> &b, const std::string &what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(a[k].k1, b[k].k1) << what << " match " << k;
    ASSERT_EQ(a[k].k2, b[k].k2) << what << " match " << k;
    ASSERT_EQ(a[k].score, b[k].score) << what << " match " << k;
    ASSERT_EQ(a[k].second, b[k].second) << what << " match " << k;  // the second-nearest, for R
  }
}

// Sets of every class with the same shape, values from [lo, hi].
struct Sets {
  std::vector<double> d1, d2;
  std::vector<float> s1, s2;
  std::vector<int8_t> i1, i2;
  std::vector<uint8_t> u1, u2;
  int ND, K1, K2;
  Sets(int nd, int k1, int k2, unsigned seed, int range)
      : d1(random_set<double>(nd, k1, seed, 0, range)), d2(random_set<double>(nd, k2, seed + 1, 0, range)),
        s1(d1.begin(), d1.end()), s2(d2.begin(), d2.end()),
        i1(random_set<int8_t>(nd, k1, seed + 2, -128, -128 + range)),
        i2(random_set<int8_t>(nd, k2, seed + 3, -128, -128 + range)),
        u1(random_set<uint8_t>(nd, k1, seed + 4, 255 - range, 255)),
        u2(random_set<uint8_t>(nd, k2, seed + 5, 255 - range, 255)), ND(nd), K1(k1), K2(k2)
  {
    // a few exact copies, so that distances of 0 and ties occur
    for (int k = 0; k < std::min(k1, k2); k += 7)
      for (int e = 0; e < nd; ++e) {
        d1[(size_t)k * nd + e] = d2[(size_t)k * nd + e];
        s1[(size_t)k * nd + e] = s2[(size_t)k * nd + e];
        i1[(size_t)k * nd + e] = i2[(size_t)k * nd + e];
        u1[(size_t)k * nd + e] = u2[(size_t)k * nd + e];
      }
  }
  km_set one(int cls) const
  {
    switch (cls) {
      case KM_DOUBLE: return set_of(cls, d1, ND, K1);
      case KM_SINGLE: return set_of(cls, s1, ND, K1);
      case KM_INT8: return set_of(cls, i1, ND, K1);
      default: return set_of(cls, u1, ND, K1);
    }
  }
  km_set two(int cls) const
  {
    switch (cls) {
      case KM_DOUBLE: return set_of(cls, d2, ND, K2);
      case KM_SINGLE: return set_of(cls, s2, ND, K2);
      case KM_INT8: return set_of(cls, i2, ND, K2);
      default: return set_of(cls, u2, ND, K2);
    }
  }
};

const int kClasses[] = {KM_DOUBLE, KM_SINGLE, KM_INT8, KM_UINT8};
const int kIsas[] = {KM_ISA_PLAIN, KM_ISA_AVX2, KM_ISA_VNNI, KM_ISA_BEST};

}  // namespace

// Shapes around the kernels' blocks: 4 queries, 16 and 64 columns, 1024-column
// blocks, descriptor lengths not a multiple of 4, one column, ranges that tie.
TEST(KeymatchExhaustive, SameAsKeypairEveryClassThreadsAndIsa)
{
  struct Case {
    int ND, K1, K2, range;
  } cases[] = {{128, 45, 1100, 255}, {128, 37, 70, 3}, {5, 66, 17, 2}, {1, 9, 1, 255}, {33, 5, 130, 1},
               {130, 70, 65, 255}};
  for (const Case &c : cases) {
    const Sets s(c.ND, c.K1, c.K2, (unsigned)(c.ND * 31 + c.K1), c.range);
    for (int cls : kClasses)
      for (double ratio : {0.8, 1.0}) {
        const km_set A = s.one(cls), B = s.two(cls);
        const float thresh = (float)(1.0 / (ratio * ratio));
        const std::vector<Pair> want = keypair_pairs(A, B, thresh), want_u = keypair_unique(A, B, thresh);
        for (int threads : {1, 3})
          for (int isa : kIsas) {
            km_options o;
            o.ratio = ratio;
            o.threads = threads;
            o.isa = isa;
            std::vector<Pair> got;
            km_match(A, B, o, &got);
            const std::string what = "class " + std::to_string(cls) + " ND " + std::to_string(c.ND) + " K1 " +
                                     std::to_string(c.K1) + " threads " + std::to_string(threads) + " isa " +
                                     std::to_string(isa) + " ratio " + std::to_string(ratio);
            expect_same(got, want, what);
            o.unique = true;
            km_match(A, B, o, &got);
            expect_same(got, want_u, what + " unique");
          }
      }
  }
}

// The integer kernels against a plain search: nearest, second (keypair's start
// value where there is none) and the first column among equals, for every isa.
TEST(KeymatchExhaustive, IntegerNearestAndSecond)
{
  for (int cls : {KM_INT8, KM_UINT8})
    for (int K2 : {1, 2, 63, 64, 65, 1500}) {
      const int ND = 128, K1 = 21;
      const Sets s(ND, K1, K2, (unsigned)K2, cls == KM_INT8 ? 255 : 2);
      const km_set A = s.one(cls), B = s.two(cls);
      std::vector<int64_t> b1(K1), b2(K1), w1(K1), w2(K1);
      std::vector<int> i1(K1), wi(K1);
      for (int q = 0; q < K1; ++q) {
        int64_t best = 2147483647, second = 2147483647;
        int k = -1;
        for (int j = 0; j < K2; ++j) {
          int64_t d = 0;
          for (int e = 0; e < ND; ++e) {
            const int64_t x = cls == KM_INT8 ? s.i1[(size_t)q * ND + e] - s.i2[(size_t)j * ND + e]
                                             : s.u1[(size_t)q * ND + e] - s.u2[(size_t)j * ND + e];
            d += x * x;
          }
          if (d < best) {
            second = best;
            best = d;
            k = j;
          } else if (d < second) {
            second = d;
          }
        }
        w1[q] = best;
        w2[q] = second;
        wi[q] = k;
      }
      for (int isa : kIsas)
        for (int threads : {1, 4}) {
          km_nearest_integer(cls, A.data, K1, B.data, K2, ND, threads, isa, b1.data(), b2.data(), i1.data());
          EXPECT_EQ(b1, w1) << "isa " << isa << " K2 " << K2;
          EXPECT_EQ(b2, w2) << "isa " << isa << " K2 " << K2;
          EXPECT_EQ(i1, wi) << "isa " << isa << " K2 " << K2;
        }
    }
}

// Descriptors longer than the packed kernels take run the plain path, 64-bit sums
// beyond 33025 elements: still keypair's result.
TEST(KeymatchExhaustive, LongDescriptors)
{
  for (int ND : {8193, 33030}) {
    const Sets s(ND, 3, 4, 7u, 255);
    for (int cls : {KM_INT8, KM_UINT8}) {
      km_options o;
      o.ratio = 1;
      o.threads = 2;
      std::vector<Pair> got;
      km_match(s.one(cls), s.two(cls), o, &got);
      expect_same(got, keypair_pairs(s.one(cls), s.two(cls), 1.0f), "ND " + std::to_string(ND));
    }
  }
}

// Distances at or above 2^31 - 1 (integer descriptors longer than 33025 elements)
// are found and exact, as keypair's 64-bit sums find them: equal, nearer and
// single columns, both methods, 'Unique' too.
TEST(KeymatchExhaustive, DistancesPastInt32)
{
  const int ND = 40000;
  const int64_t far = (int64_t)ND * 65025;  // 2.6e9
  struct Row { int second; int K2; int want_k2; int64_t want; } rows[] = {
      {255, 2, 0, far}, {254, 2, 1, (int64_t)ND * 254 * 254}, {255, 1, 0, far}};
  for (const Row &r : rows)
    for (int cls : {KM_UINT8, KM_INT8}) {
      const int lo = cls == KM_UINT8 ? 0 : -128, hi = cls == KM_UINT8 ? 255 : 127;
      std::vector<uint8_t> ua((size_t)ND, (uint8_t)lo), ub((size_t)ND * r.K2, (uint8_t)hi);
      std::vector<int8_t> ia((size_t)ND, (int8_t)lo), ib((size_t)ND * r.K2, (int8_t)hi);
      if (r.K2 == 2)
        for (int e = 0; e < ND; ++e) {
          ub[(size_t)ND + e] = (uint8_t)(lo + r.second);
          ib[(size_t)ND + e] = (int8_t)(lo + r.second);
        }
      const km_set A = cls == KM_UINT8 ? set_of(cls, ua, ND, 1) : set_of(cls, ia, ND, 1);
      const km_set B = cls == KM_UINT8 ? set_of(cls, ub, ND, r.K2) : set_of(cls, ib, ND, r.K2);
      int64_t best = 0, second = 0;
      int idx = -2;
      km_nearest_integer(cls, A.data, 1, B.data, r.K2, ND, 1, KM_ISA_BEST, &best, &second, &idx);
      EXPECT_EQ(idx, r.want_k2);
      EXPECT_EQ(best, r.want);
      for (int method : {KM_EXHAUSTIVE, KM_APPROXIMATE})
        for (bool unique : {false, true}) {
          km_options o;
          o.ratio = 1;
          o.method = method;
          o.unique = unique;
          std::vector<Pair> got;
          km_match(A, B, o, &got);
          const std::string what = "class " + std::to_string(cls) + " K2 " + std::to_string(r.K2) + " method " +
                                   std::to_string(method) + " unique " + std::to_string(unique);
          expect_same(got, keypair_pairs(A, B, 1.0f), what);
          ASSERT_EQ(got.size(), 1u) << what;
          EXPECT_EQ(got[0].score, (double)r.want) << what;
        }
    }
}

// 'Unique' on double descriptors whose squared distances pass single precision
// (values near 1e20): the reverse search takes the nearest in double, as the
// forward one does, instead of dropping every match (0 * Inf in single precision).
TEST(KeymatchExhaustive, UniqueBeyondSinglePrecision)
{
  const int ND = 16, K1 = 30, K2 = 40;
  std::mt19937 g(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> b((size_t)ND * K2), a((size_t)ND * K1);
  for (auto &x : b) x = 1e20 * u(g);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] + 1e19 * u(g);
  const km_set A = set_of(KM_DOUBLE, a, ND, K1), B = set_of(KM_DOUBLE, b, ND, K2);
  // the mutual test in double, over keypair's forward matches
  const std::vector<Pair> forward = keypair_pairs(A, B, 1.0f);
  std::vector<Pair> want;
  for (const Pair &p : forward) {
    int near = -1;
    double dn = INFINITY;
    for (int i = 0; i < K1; ++i) {
      const double d = km_distance(A, i, B, p.k2);
      if (d < dn) dn = d, near = i;
    }
    if (near == p.k1) want.push_back(p);
  }
  ASSERT_GT(want.size(), 10u);
  for (int method : {KM_EXHAUSTIVE, KM_APPROXIMATE}) {
    km_options o;
    o.ratio = 1;
    o.unique = true;
    o.method = method;
    o.checks = K1 + K2;
    std::vector<Pair> got;
    km_match(A, B, o, &got);
    expect_same(got, want, "method " + std::to_string(method));
  }
}

// d1 <= Ratio * d2 holds for a distance of 0 whatever Ratio, also where 1 / Ratio^2
// overflows single precision (keypair's Inf * 0 is NaN and fails); a distance
// above 0 still fails such a Ratio.
TEST(KeymatchExhaustive, TinyRatioKeepsExactMatches)
{
  const double a[] = {0, 0, 3, 0}, b[] = {0, 0, 0, 5, 3, 1};
  for (int cls : kClasses) {
    std::vector<double> va(a, a + 4), vb(b, b + 6);
    std::vector<float> fa(a, a + 4), fb(b, b + 6);
    std::vector<int8_t> ia(a, a + 4), ib(b, b + 6);
    std::vector<uint8_t> ua(a, a + 4), ub(b, b + 6);
    km_set A, B;
    switch (cls) {
      case KM_DOUBLE: A = set_of(cls, va, 2, 2), B = set_of(cls, vb, 2, 3); break;
      case KM_SINGLE: A = set_of(cls, fa, 2, 2), B = set_of(cls, fb, 2, 3); break;
      case KM_INT8: A = set_of(cls, ia, 2, 2), B = set_of(cls, ib, 2, 3); break;
      default: A = set_of(cls, ua, 2, 2), B = set_of(cls, ub, 2, 3);
    }
    for (int method : {KM_EXHAUSTIVE, KM_APPROXIMATE})
      for (double ratio : {1e-19, 1e-20, 1e-300}) {
        km_options o;
        o.ratio = ratio;
        o.method = method;
        std::vector<Pair> got;
        km_match(A, B, o, &got);
        ASSERT_EQ(got.size(), 1u) << "class " << cls << " ratio " << ratio;
        EXPECT_EQ(got[0].k1, 0);
        EXPECT_EQ(got[0].k2, 0);
        EXPECT_EQ(got[0].score, 0);
      }
  }
}

// Threads left to the core: small sets take one thread (starting 15 cost more than
// the search: 1.4 ms against 0.3 for 300 x 300), large ones every thread allowed,
// and the matches are those of any explicit count.
TEST(KeymatchExhaustive, ThreadsWorthTheWork)
{
  struct Row { int cls, Q, N, ND, threads, want; } rows[] = {
      {KM_UINT8, 300, 300, 128, 15, 1},       {KM_UINT8, 1250, 1250, 128, 15, 3},
      {KM_UINT8, 5000, 5000, 128, 15, 15},    {KM_INT8, 100000, 100000, 128, 1024, 1024},
      {KM_SINGLE, 300, 300, 128, 15, 1},      {KM_DOUBLE, 1250, 1250, 128, 15, 12},
      {KM_SINGLE, 0, 5000, 128, 15, 1},       {KM_UINT8, 5000, 5000, 128, 1, 1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(km_worth_threads(r.cls, r.Q, r.N, r.ND, r.threads), r.want) << r.cls << " " << r.Q << " x " << r.N;
  const int ND = 128, K1 = 700, K2 = 900;
  std::vector<uint8_t> a = random_set<uint8_t>(ND, K1, 11, 0, 255), b = random_set<uint8_t>(ND, K2, 12, 0, 255);
  km_options fixed, fitted;
  fixed.threads = 4;
  fitted.threads = 15;
  fitted.fit_threads = true;
  std::vector<Pair> want, got;
  km_match(set_of(KM_UINT8, a, ND, K1), set_of(KM_UINT8, b, ND, K2), fixed, &want);
  km_match(set_of(KM_UINT8, a, ND, K1), set_of(KM_UINT8, b, ND, K2), fitted, &got);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].k1, want[i].k1);
    EXPECT_EQ(got[i].k2, want[i].k2);
    EXPECT_EQ(got[i].score, want[i].score);
  }
}

// The forest: identical matches for every thread count and run, distances exact,
// the exhaustive result when the search may compare every column, and the index
// built once serves several query sets.
TEST(KeymatchApproximate, DeterministicExactAndComplete)
{
  const Sets s(64, 150, 400, 11u, 255);
  for (int cls : kClasses) {
    const km_set A = s.one(cls), B = s.two(cls);
    km_options o;
    o.method = KM_APPROXIMATE;
    o.checks = 32;
    o.seed = 5;
    std::vector<Pair> first;
    km_match(A, B, o, &first);
    for (int threads : {1, 2, 7}) {
      o.threads = threads;
      std::vector<Pair> got;
      km_match(A, B, o, &got);
      expect_same(got, first, "threads " + std::to_string(threads));
    }
    for (const Pair &p : first) EXPECT_EQ(p.score, km_distance(A, p.k1, B, p.k2));
    // a built forest searched directly gives the same
    km_forest f;
    km_forest_build(B, o.trees, o.seed, 3, &f);
    ASSERT_TRUE(km_forest_valid(f, B.K, B.ND));
    std::vector<Pair> via;
    km_match(A, B, o, &via, &f);
    expect_same(via, first, "given forest");
    // another seed builds other trees
    km_forest g;
    km_forest_build(B, o.trees, 6, 1, &g);
    EXPECT_NE(f.dim, g.dim);
    // every column reachable: the exhaustive matches, Unique too
    o.checks = B.K;
    o.unique = false;
    std::vector<Pair> all, exact;
    km_match(A, B, o, &all);
    km_options e = o;
    e.method = KM_EXHAUSTIVE;
    km_match(A, B, e, &exact);
    expect_same(all, exact, "complete search, class " + std::to_string(cls));
    o.checks = std::max(A.K, B.K);
    o.unique = e.unique = true;
    km_match(A, B, o, &all);
    km_match(A, B, e, &exact);
    expect_same(all, exact, "complete search, unique, class " + std::to_string(cls));
  }
}

// Recall grows with Checks on data with true neighbours (noisy copies).
TEST(KeymatchApproximate, FindsNoisyCopies)
{
  std::mt19937 g(3);
  const int ND = 128, K = 2000;
  std::vector<uint8_t> B = random_set<uint8_t>(ND, K, 1u, 0, 255), A(B);
  for (auto &x : A) x = (uint8_t)std::min(255, std::max(0, (int)x + (int)(g() % 9) - 4));
  km_options o;
  o.method = KM_APPROXIMATE;
  o.ratio = 0.8;
  o.checks = 16;
  std::vector<Pair> got;
  km_match(set_of(KM_UINT8, A, ND, K), set_of(KM_UINT8, B, ND, K), o, &got);
  int right = 0;
  for (const Pair &p : got) right += p.k1 == p.k2;
  EXPECT_GT(right, K * 9 / 10);
}

// Leaves hold at most 4 columns whatever the duplicates (equal columns are split
// by position): one column repeated 10,000 times among others, half and nine
// tenths of a set copies of a few columns, every column equal; the forest stays
// valid and a search that may compare every column is still exhaustive.
TEST(KeymatchApproximate, LeavesBoundedWithDuplicates)
{
  const int ND = 32;
  struct Row { int K, copies, distinct; } rows[] = {{10078, 10000, 1}, {4000, 2000, 3}, {4000, 3600, 2}, {600, 600, 1}};
  for (const Row &r : rows) {
    std::vector<uint8_t> B = random_set<uint8_t>(ND, r.K, (unsigned)r.K, 0, 255);
    std::mt19937 g(9);
    for (int c = 0; c < r.copies; ++c) {  // copies of the first `distinct` columns, spread
      const int j = r.copies == r.K ? c : (int)(g() % (unsigned)r.K), from = c % r.distinct;
      for (int e = 0; e < ND; ++e) B[(size_t)j * ND + e] = (uint8_t)(7 * from + e);
    }
    const km_set L2 = set_of(KM_UINT8, B, ND, r.K);
    for (int threads : {1, 3}) {
      km_forest f;
      km_forest_build(L2, 4, 1, threads, &f);
      ASSERT_TRUE(km_forest_valid(f, r.K, ND));
      size_t largest = 0;
      for (size_t n = 0; n < f.dim.size(); ++n)
        if (f.dim[n] < 0) largest = std::max(largest, (size_t)(f.child[2 * n + 1] - f.child[2 * n]));
      EXPECT_LE(largest, 4u) << r.K << " columns, " << r.copies << " copies";
      EXPECT_EQ(f.leaf_index.size(), (size_t)4 * r.K);
    }
    const std::vector<uint8_t> A = random_set<uint8_t>(ND, 50, 77u, 0, 255);
    km_options o, e;
    o.method = KM_APPROXIMATE;
    o.checks = r.K;
    o.ratio = e.ratio = 1;
    std::vector<Pair> got, want;
    km_match(set_of(KM_UINT8, A, ND, 50), L2, o, &got);
    km_match(set_of(KM_UINT8, A, ND, 50), L2, e, &want);
    expect_same(got, want, std::to_string(r.K) + " columns");
  }
}

// A damaged forest is refused: out-of-range nodes, columns or dimensions, a
// child before its parent, a node shared by two parents, a non-finite split.
TEST(KeymatchApproximate, ForestValidation)
{
  const Sets s(16, 1, 200, 2u, 255);
  const km_set B = s.two(KM_UINT8);
  km_forest f;
  km_forest_build(B, 2, 1, 1, &f);
  ASSERT_TRUE(km_forest_valid(f, B.K, B.ND));
  EXPECT_FALSE(km_forest_valid(f, B.K + 1, B.ND));
  EXPECT_FALSE(km_forest_valid(f, B.K, B.ND + 1));
  size_t inner = 0;
  while (f.dim[inner] < 0) ++inner;
  auto broken = [&](auto change) {
    km_forest g = f;
    change(g);
    return !km_forest_valid(g, B.K, B.ND);
  };
  EXPECT_TRUE(broken([&](km_forest &g) { g.leaf_index[0] = B.K; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.leaf_index[0] = -1; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.dim[inner] = B.ND; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.value[inner] = NAN; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.child[2 * inner] = (int)inner; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.child[2 * inner + 1] = g.child[2 * inner]; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.root[1] = g.root[0]; }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.child.pop_back(); }));
  EXPECT_TRUE(broken([&](km_forest &g) { g.trees = 0; }));
  // values that are not finite, or whose means overflow, leave leaves, not splits
  // at a non-finite value: the forest built is valid
  for (double big : {(double)INFINITY, (double)NAN, 1.7e308}) {
    std::vector<double> d((size_t)8 * 300, big);
    for (size_t i = 0; i < d.size(); i += 3) d[i] = -big;
    km_forest h;
    km_forest_build(set_of(KM_DOUBLE, d, 8, 300), 2, 1, 1, &h);
    EXPECT_TRUE(km_forest_valid(h, 300, 8)) << big;
  }
}
