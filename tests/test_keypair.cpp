// keypair: the four kernels at every vector width against the plain search, and the
// gateway, through the harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#include "keypair/keypair.h"

namespace {

// Serves two roles: the starting best distance of the float classes in reference(), and a special
// element or threshold fed to the kernels and the gateway.
const double kInf = std::numeric_limits<double>::infinity();
// Besides being test data, a NaN in SetCase::thresh means the argument is left out of the call.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The search as one pair at a time: the reference the blocked kernels must
// match record for record, to the bit.
template <class T, class A>
Pair *plain_compare(Pair *pairs_iterator, const T *L1_pt, const T *L2_pt, int K1, int K2, int ND,
                    float thresh, A maxval)
{
  // Matches come out in increasing k1, at most one per L1 column, so K1 records are enough room
  // for the output.
  for (int k1 = 0; k1 < K1; ++k1) {
    if (K2 == 0) break;
    // Both start at maxval and a distance must be strictly below it to be taken. A column whose
    // distances are all NaN or infinite therefore ends with bestk still -1, and with a single L2
    // column second_best stays maxval.
    A best = maxval, second_best = maxval;
    int bestk = -1;
    for (int k2 = 0; k2 < K2; ++k2) {
      A acc = 0;
      for (int bin = 0; bin < ND; ++bin) {
        // The index is widened to size_t before the multiplication, and both elements are
        // converted to A before subtracting, so 0 - 255 in uint8 gives -255 and not a wrapped
        // value.
        A delta = (A)L1_pt[(size_t)k1 * ND + bin] - (A)L2_pt[(size_t)k2 * ND + bin];
        // Adds the squares one by one in ascending bin order. For float and double the rounding
        // depends on that order, so changing it here would change the bits the kernels are held
        // to.
        acc = acc + delta * delta;
      }
      // Strict comparison keeps the lowest k2 among equal distances. With distances 4, 4 the first
      // sets best = 4 and bestk = 0; the second is not below best but is below maxval, so it
      // becomes second_best = 4.
      if (acc < best) {
        second_best = best;
        best = acc;
        bestk = k2;
      } else if (acc < second_best) {
        second_best = acc;
      }
    }
    // Both sides are rounded to single before comparing, whatever A is, so an integer maxval of
    // 2147483647 acts as 2147483648. A NaN product compares false and refuses the match. The bestk
    // test is still needed: with thresh -1 and no candidate, -inf <= inf holds and would write k2
    // = -1.
    if (thresh * (float)best <= (float)second_best && bestk != -1) {
      // Indices are zero-based here, while the matrix M that the gateway tests expect counts from
      // 1.
      pairs_iterator->k1 = k1;
      pairs_iterator->k2 = bestk;
      pairs_iterator->score = (double)best;
      pairs_iterator->second = (double)second_best;
      ++pairs_iterator;
    }
  }
  return pairs_iterator;
}

// The kernel of each element type at a vector width (0: the widest, as the
// gateway runs it).
Pair *kernel(Pair *p, const double *a, const double *b, int K1, int K2, int ND, float t, int bits)
{
  // Overloading on the element pointer lets run_kernel stay one template. A further element type
  // would need an overload here and a suitable accumulator in reference().
  if (bits) return compare_mxDOUBLE_CLASS_bits(p, a, b, K1, K2, ND, t, bits);
  return compare_mxDOUBLE_CLASS(p, a, b, K1, K2, ND, t);
}
Pair *kernel(Pair *p, const float *a, const float *b, int K1, int K2, int ND, float t, int bits)
{
  if (bits) return compare_mxSINGLE_CLASS_bits(p, a, b, K1, K2, ND, t, bits);
  return compare_mxSINGLE_CLASS(p, a, b, K1, K2, ND, t);
}
Pair *kernel(Pair *p, const int8_t *a, const int8_t *b, int K1, int K2, int ND, float t, int bits)
{
  if (bits) return compare_mxINT8_CLASS_bits(p, a, b, K1, K2, ND, t, bits);
  return compare_mxINT8_CLASS(p, a, b, K1, K2, ND, t);
}
Pair *kernel(Pair *p, const uint8_t *a, const uint8_t *b, int K1, int K2, int ND, float t, int bits)
{
  if (bits) return compare_mxUINT8_CLASS_bits(p, a, b, K1, K2, ND, t, bits);
  return compare_mxUINT8_CLASS(p, a, b, K1, K2, ND, t);
}

// Every width the kernels have; on a processor without one, its request runs the
// next narrower (compare_width), so the loop still passes there.
const int kWidths[] = {0, 128, 256, 512};

// The accumulator type and maxval of each element type.
template <class T>
Pair *reference(Pair *p, const T *a, const T *b, int K1, int K2, int ND, float t)
{
  // The largest integer difference is 255, so 33025 bins sum to at most 65025 * 33025 =
  // 2147450625, which fits in int32_t; one more bin could reach 2147515650. The maxval matters as
  // well as the sum: with a single L2 column it is what ends up in Pair::second, which same_pairs
  // compares.
  if constexpr (std::is_same<T, double>::value)
    return plain_compare<T, double>(p, a, b, K1, K2, ND, t, kInf);
  else if constexpr (std::is_same<T, float>::value)
    return plain_compare<T, float>(p, a, b, K1, K2, ND, t, (float)kInf);
  else if (ND <= 33025)
    return plain_compare<T, int32_t>(p, a, b, K1, K2, ND, t, 2147483647);
  else
    return plain_compare<T, int64_t>(p, a, b, K1, K2, ND, t, INT64_MAX);
}

template <class T>
std::vector<Pair> run_kernel(const std::vector<T> &L1, const std::vector<T> &L2, int K1, int K2, int ND,
                             float thresh, int bits = 0)
{
  // One record per L1 column is the most that can be written; the extra room also keeps the buffer
  // non-empty when K1 and K2 are both 0.
  std::vector<Pair> buf((size_t)K1 + K2 + 1);
  // The returned pointer is one past the last record written, so its distance from the start is
  // the number of matches.
  Pair *end = kernel(buf.data(), L1.data(), L2.data(), K1, K2, ND, thresh, bits);
  buf.resize((size_t)(end - buf.data()));
  return buf;
}

template <class T>
std::vector<Pair> run_reference(const std::vector<T> &L1, const std::vector<T> &L2, int K1, int K2, int ND,
                                float thresh)
{
  // Sized and trimmed exactly as in run_kernel, so that the two results can be compared directly
  // by count and content.
  std::vector<Pair> buf((size_t)K1 + K2 + 1);
  Pair *end = reference<T>(buf.data(), L1.data(), L2.data(), K1, K2, ND, thresh);
  buf.resize((size_t)(end - buf.data()));
  return buf;
}

// Compares the counts first, then the records in order, and fills *why only for the first
// difference. The doubles are compared by their bytes, so a difference in the last bit or in the
// sign of a zero counts. The text leaves out second: two records that print alike differ there or
// in digits that to_string drops.
bool same_pairs(const std::vector<Pair> &a, const std::vector<Pair> &b, std::string *why)
{
  if (a.size() != b.size()) {
    *why = "counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].k1 != b[i].k1 || a[i].k2 != b[i].k2 ||
        std::memcmp(&a[i].score, &b[i].score, sizeof(double)) != 0 ||
        std::memcmp(&a[i].second, &b[i].second, sizeof(double)) != 0) {
      *why = "record " + std::to_string(i) + ": (" + std::to_string(a[i].k1) + "," + std::to_string(a[i].k2) +
             "," + std::to_string(a[i].score) + ") vs (" + std::to_string(b[i].k1) + "," +
             std::to_string(b[i].k2) + "," + std::to_string(b[i].score) + ")";
      return false;
    }
  return true;
}

// Random descriptor sets with many exact ties and near matches: L2 from a small
// alphabet, and every other column of L1 a slightly perturbed copy of an L2
// column, so that both accepted and refused matches are common. Float classes
// get fractional values, and optionally infinities and NaNs.
template <class T>
void random_sets(std::mt19937 &rng, int K1, int K2, int ND, bool specials, std::vector<T> *L1,
                 std::vector<T> *L2)
{
  // Replaces whatever the vectors held; with K1, K2 or ND at 0 the matching set is simply empty.
  L1->assign((size_t)K1 * ND, T(0));
  L2->assign((size_t)K2 * ND, T(0));
  const bool integer = std::numeric_limits<T>::is_integer;
  // The range is -128 to 127 for int8 and for the float classes, and 0 to 255 for uint8, where lo
  // == 0 adds the missing 128 to hi.
  const double lo = std::numeric_limits<T>::is_signed ? -128 : 0, hi = integer ? 127 + (lo == 0) * 128 : 127;
  std::uniform_int_distribution<int> small(0, 4), any((int)lo, (int)hi), coin(0, 1);
  std::uniform_real_distribution<double> frac(-1.0, 1.0);
  auto value = [&]() -> T {
    // Half the values come from 0 to 4, which makes equal distances frequent; the other half span
    // the whole range and reach the extreme differences.
    double v = coin(rng) ? small(rng) : any(rng);
    // The integer classes stop at the first operand and draw nothing more from rng, so the
    // sequence of random numbers differs between the classes.
    if (!integer && coin(rng)) v += frac(rng) * 0.37;
    return (T)v;
  };
  // L2 has to be filled before L1, because the even columns of L1 are derived from it.
  for (auto &v : *L2) v = value();
  for (int k = 0; k < K1; ++k)
    for (int b = 0; b < ND; ++b) {
      T &v = (*L1)[(size_t)k * ND + b];
      // The test on K2 also protects the modulo below from dividing by zero; without L2 columns
      // the even columns are plain random ones.
      if (K2 > 0 && k % 2 == 0) {
        // Column k copies L2 column (k * 7 + 3) % K2 and shifts each element by -2 to 2. For k = 2
        // and K2 = 5 the source is column 17 % 5 = 2.
        double src = (double)(*L2)[(size_t)((k * 7 + 3) % K2) * ND + b] + small(rng) - 2;
        // Clamping keeps the conversion to T in range: an int8 source of 127 shifted by 2 gives
        // 129 and is stored as 127.
        v = (T)(src < lo ? lo : (src > hi ? hi : src));
      } else {
        v = value();
      }
    }
  if (specials && !integer) {
    // The upper bound is inclusive, hence size - 1. For an empty vector that would wrap round to a
    // huge size_t, so 0 stands in and the writes below are skipped.
    std::uniform_int_distribution<size_t> where1(0, L1->empty() ? 0 : L1->size() - 1),
        where2(0, L2->empty() ? 0 : L2->size() - 1);
    const T sp[] = {(T)kInf, (T)-kInf, (T)kNaN};
    // Puts one infinity of each sign and one NaN into each non-empty set. The positions are drawn
    // independently, so a later special may overwrite an earlier one.
    for (int s = 0; s < 3; ++s) {
      if (!L1->empty()) (*L1)[where1(rng)] = sp[s];
      if (!L2->empty()) (*L2)[where2(rng)] = sp[s];
    }
  }
}

template <class T> void kernels_match_plain_search(const char *cls)
{
  // Sizes on both sides of the lane and group widths of every vector width,
  // descriptors on both sides of the tile capacity (2100 bins needs several tile
  // chunks in every class at every width, 600 in most).
  const int K1s[] = {0, 1, 2, 23, 24, 25, 31, 32, 33, 63, 64, 65, 97};
  const int K2s[] = {0, 1, 2, 3, 4, 5, 7, 13};
  const int NDs[] = {0, 1, 2, 5, 128, 129, 600, 2100};
  const float threshs[] = {1.5f, 1.0f, 0.0f, -1.0f, 2.5f, 1.2f, (float)kInf, (float)kNaN};
  // A fixed seed makes failures repeatable. One generator runs through all the sizes, so editing
  // the size lists or the skip conditions changes the data of the cases that come after.
  std::mt19937 rng(12345);
  for (int ND : NDs)
    for (int K1 : K1s)
      for (int K2 : K2s) {
        // Drops only the combinations of K1 = 63, 64, 65 or 97 with K2 = 7 or 13; the long
        // descriptors still meet those L1 counts with fewer L2 columns.
        if (ND >= 129 && K1 > 33 && K2 > 5) continue;  // keeps the run short
        if (ND == 2100 && (K1 > 25 || K2 > 5)) continue;
        // For the integer classes random_sets ignores the flag, so their second round is just
        // another random set, run with the next threshold.
        for (int specials = 0; specials < 2; ++specials) {
          std::vector<T> L1, L2;
          random_sets<T>(rng, K1, K2, ND, specials, &L1, &L2);
          // Spreads the eight thresholds over the sizes instead of multiplying the run by eight.
          // K1 = 24, K2 = 3, ND = 128 without specials gives 155 % 8 = 3, the threshold -1; with
          // specials it is 2.5.
          const float t = threshs[(K1 + K2 + ND + specials) % 8];
          // The reference does not depend on the vector width, so it is computed once and shared
          // by the widths below.
          const std::vector<Pair> expect = run_reference<T>(L1, L2, K1, K2, ND, t);
          for (int bits : kWidths) {
            std::string why;
            EXPECT_TRUE(same_pairs(run_kernel<T>(L1, L2, K1, K2, ND, t, bits), expect, &why))
                << cls << " bits=" << bits << " K1=" << K1 << " K2=" << K2 << " ND=" << ND << " thresh=" << t
                << " specials=" << specials << ": " << why;
          }
        }
      }
}

TEST(Kernels, MatchThePlainSearchToTheBit)
{
  kernels_match_plain_search<double>("double");
  kernels_match_plain_search<float>("single");
  kernels_match_plain_search<int8_t>("int8");
  kernels_match_plain_search<uint8_t>("uint8");
}

template <class T> void larger_sets_match(std::mt19937 &rng, int K1, int K2, float t, const char *cls)
{
  std::vector<T> L1, L2;
  // No specials here, so with finite data the L1 columns all have a candidate and only the
  // threshold can refuse them.
  random_sets<T>(rng, K1, K2, 128, false, &L1, &L2);
  const std::vector<Pair> expect = run_reference(L1, L2, K1, K2, 128, t);
  for (int bits : kWidths) {
    std::string why;
    EXPECT_TRUE(same_pairs(run_kernel(L1, L2, K1, K2, 128, t, bits), expect, &why))
        << cls << " bits=" << bits << " thresh=" << t << ": " << why;
  }
}

TEST(Kernels, LargerSetsMatchThePlainSearch)
{
  // Enough columns for many full blocks, at every threshold that matters.
  std::mt19937 rng(7);
  // At 1 and 0.8 the product cannot exceed second_best, since best <= second_best, so all L1
  // columns yield a record and any wrong index shows. At 1.5 the ambiguous ones are refused, which
  // tests the ratio.
  for (float t : {1.5f, 1.0f, 0.8f}) {
    // Neither 300 nor 130 is a multiple of 24, 32 or 64, so a partly filled block is left over
    // after the full ones. The shared rng gives each call fresh data.
    larger_sets_match<float>(rng, 300, 211, t, "single");
    larger_sets_match<uint8_t>(rng, 300, 211, t, "uint8");
    larger_sets_match<double>(rng, 130, 150, t, "double");
    larger_sets_match<int8_t>(rng, 130, 150, t, "int8");
  }
}

TEST(Kernels, WidthsFallBackToNarrowerOnes)
{
  // 0 is the widest this processor runs, what the gateway uses; a request runs at
  // most that many bits, never less than the build's own 128.
  const int widest = compare_width(0);
  std::printf("kernel widths run here:");
  for (int bits : {128, 256, 512})
    if (compare_width(bits) == bits) std::printf(" %d", bits);
  std::printf(" (widest %d)\n", widest);
  EXPECT_EQ(compare_width(128), 128);
  // A request below 128 is raised to 128, the narrowest width.
  EXPECT_EQ(compare_width(64), 128);
  EXPECT_EQ(compare_width(512), widest);
  EXPECT_EQ(compare_width(1024), widest);
  // Only upper bounds are checked, because a processor without 256-bit support answers 128 here.
  EXPECT_LE(compare_width(256), 256);
  EXPECT_LE(compare_width(256), widest);
  // A request between two widths is rounded down: 300 may give 256 or 128 but not 512.
  EXPECT_LE(compare_width(300), 256);
  EXPECT_TRUE(widest == 128 || widest == 256 || widest == 512) << widest;
}

TEST(Kernels, FloatSumsKeepTheirOrder)
{
  // 1 + 2^-24 + ... : summed in ascending order each small square is lost
  // against the first one; any other order would keep some of them.
  const int ND = 40;
  // L1 is all zeros, so the squares being summed are those of the L2 elements themselves.
  std::vector<float> L1(ND, 0.0f), L2(2 * ND, 0.0f);
  L2[0] = 1.0f;
  // In single precision 1 + 2^-24 lies halfway between 1 and the next float and rounds to even,
  // back to 1, all 39 times. Summing the small squares first would give 39 * 2^-24, about 19 ulps,
  // and the score would no longer be 1.
  for (int b = 1; b < ND; ++b) L2[b] = std::ldexp(1.0f, -12);  // squares 2^-24, half an ulp of 1
  // Its distance is 40 * 9 = 360, so the first column passes 1.5 * 1 <= 360 and exactly one record
  // is expected.
  for (int b = 0; b < ND; ++b) L2[ND + b] = 3.0f;              // far away
  std::vector<double> D1(ND, 0.0), D2(2 * ND, 3.0);
  D2[0] = 1.0;
  // The double version of the same check: each 2^-54 is lost against 1, while the 39 of them added
  // together would amount to nearly 10 ulps.
  for (int b = 1; b < ND; ++b) D2[b] = std::ldexp(1.0, -27);  // squares 2^-54, a quarter of an ulp of 1
  for (int bits : kWidths) {
    std::vector<Pair> p = run_kernel(L1, L2, 1, 2, ND, 1.5f, bits);
    ASSERT_EQ(p.size(), 1u) << bits;
    EXPECT_EQ(p[0].score, 1.0) << bits;
    std::vector<Pair> q = run_kernel(D1, D2, 1, 2, ND, 1.5f, bits);
    ASSERT_EQ(q.size(), 1u) << bits;
    EXPECT_EQ(q[0].score, 1.0) << bits;
  }
}

TEST(Kernels, IntegerDistancesAreExactUpToTheWidestDescriptor)
{
  // int8 -128 against 127 counts 255^2 = 65025 per element. At 33025 elements
  // the 32-bit sum reaches its largest value; one more element needs 64 bits.
  for (int bits : kWidths)
    for (int ND : {1, 128, 33025, 33026}) {
      // One L2 column: second_best stays maxval, 2147483648 in single precision for
      // 32 bits, so THRESH 1.5 would refuse the largest 32-bit distances.
      std::vector<int8_t> L1(ND, (int8_t)-128), L2(ND, (int8_t)127);
      // At 33025 bins the expected score is 2147450625, just below the 32-bit maxval, so it is
      // still accepted as a candidate.
      std::vector<Pair> p = run_kernel(L1, L2, 1, 1, ND, 1.0f, bits);
      ASSERT_EQ(p.size(), 1u) << ND << " bits " << bits;
      EXPECT_EQ(p[0].score, 65025.0 * ND) << ND << " bits " << bits;

      // The first U2 column is 255 throughout, at distance 65025 * ND. It is seen first, so the
      // nearer second column has to push it down to second_best.
      std::vector<uint8_t> U1(ND, 0), U2(2 * (size_t)ND, 255);
      // Odd bins hold 255, which makes ND / 2 of them: 16512 for ND = 33025, a distance of
      // 1073692800. For ND = 1 the only bin is 0 and the distance is 0.
      for (int b = 0; b < ND; ++b) U2[(size_t)ND + b] = (uint8_t)(b % 2 ? 255 : 0);  // nearer: half the bins
      std::vector<Pair> q = run_kernel(U1, U2, 1, 2, ND, 1.5f, bits);
      // The half-way column is nearer, and 1.5 times its distance is below the far one.
      ASSERT_EQ(q.size(), 1u) << ND << " bits " << bits;
      EXPECT_EQ(q[0].k2, 1) << ND << " bits " << bits;
      EXPECT_EQ(q[0].score, 65025.0 * (ND / 2)) << ND << " bits " << bits;
    }
  // Long descriptors agree with the plain 64-bit search on random data too.
  std::mt19937 rng(3);
  std::vector<int8_t> L1, L2;
  // 33100 bins are above the 33025 limit, so reference() takes its 64-bit branch.
  random_sets<int8_t>(rng, 3, 4, 33100, false, &L1, &L2);
  const std::vector<Pair> expect = run_reference(L1, L2, 3, 4, 33100, 1.0f);
  for (int bits : kWidths) {
    std::string why;
    EXPECT_TRUE(same_pairs(run_kernel(L1, L2, 3, 4, 33100, 1.0f, bits), expect, &why)) << bits << why;
  }
}

template <class T> void no_lane_leaks(const char *cls)
{
  // 65 L1 columns (one more than a full block at every lane count: 24, 32 and
  // 64), each a copy of a different L2 column: every one must find its own copy,
  // whatever lane it sits in.
  const int ND = 3, K = 65;
  // The elements run from lo to lo + 66, which stays inside int8 (-64 to 2) as well as uint8 (0 to
  // 66).
  const int lo = std::numeric_limits<T>::is_signed ? -64 : 0;
  std::vector<T> L2((size_t)ND * K), L1((size_t)ND * K);
  // Columns k and j differ by k - j in all three bins, so their distance is 3 * (k - j)^2, at
  // least 3 for different columns. No two are alike and the zero distance identifies one column
  // only.
  for (int k = 0; k < K; ++k)
    for (int b = 0; b < ND; ++b) L2[(size_t)k * ND + b] = (T)(lo + k + b);
  // 7 and 65 share no factor, so k * 7 % 65 runs through all the columns once; k = 10 takes column
  // 70 % 65 = 5. Neighbouring lanes thus expect answers far apart, and a mix-up shows in k2.
  for (int k = 0; k < K; ++k)
    for (int b = 0; b < ND; ++b) L1[(size_t)k * ND + b] = L2[(size_t)((k * 7) % K) * ND + b];
  for (int bits : kWidths) {
    std::vector<Pair> p = run_kernel(L1, L2, K, K, ND, 1.5f, bits);
    // The best distance is 0 and the second at least 3, so the threshold refuses nothing and
    // record k belongs to L1 column k.
    ASSERT_EQ(p.size(), (size_t)K) << cls << " bits " << bits;
    for (int k = 0; k < K; ++k) {
      EXPECT_EQ(p[k].k1, k) << cls << " bits " << bits;
      EXPECT_EQ(p[k].k2, (k * 7) % K) << cls << " bits " << bits;
      EXPECT_EQ(p[k].score, 0.0) << cls << " bits " << bits;
    }
  }
}

TEST(Kernels, NoLaneLeaksIntoAnother)
{
  no_lane_leaks<double>("double");
  no_lane_leaks<float>("single");
  no_lane_leaks<int8_t>("int8");
  no_lane_leaks<uint8_t>("uint8");
}

TEST(Kernels, WriteNothingWithoutCandidates)
{
  Pair buf[4];
  // A known byte pattern makes stray writes visible. The returned pointer alone would only show
  // that no record was counted.
  std::memset(buf, 0x5a, sizeof buf);
  const double d[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(compare_mxDOUBLE_CLASS(buf, d, d, 2, 0, 3, 1.5f), buf);   // K2 = 0
  EXPECT_EQ(compare_mxDOUBLE_CLASS(buf, d, d, 0, 2, 3, 1.5f), buf);   // K1 = 0
  // Only the NaN is used, since K1, K2 and ND are all 1.
  const float f[2] = {(float)kNaN, 1};
  EXPECT_EQ(compare_mxSINGLE_CLASS(buf, f, f, 1, 1, 1, 1.5f), buf);   // NaN distance: never below maxval
  const float g[1] = {(float)kInf};
  EXPECT_EQ(compare_mxSINGLE_CLASS(buf, g, g + 0, 1, 1, 1, 1.5f), buf);  // inf - inf is NaN
  unsigned char untouched[sizeof buf];
  std::memset(untouched, 0x5a, sizeof untouched);
  // Checked once after the four calls, so it covers them together: not even a record that was left
  // uncounted may have been written.
  EXPECT_EQ(std::memcmp(buf, untouched, sizeof buf), 0);
}

// ---------------------------------------------------------------------------
// The gateway on small hand-made sets, in each of the four classes.

const mxClassID kClasses[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT8_CLASS, mxUINT8_CLASS};

const char *class_name(mxClassID c)
{
  switch (c) {
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    default: return "uint8";
  }
}

// M holds one-based pairs, the L1 column and then the L2 column of each match, and D their squared
// distances in the same order. The size of D gives the number of matches expected, so the two must
// be kept in step.
struct SetCase {
  const char *what;
  int ND, K1, K2;
  std::vector<double> L1, L2;  // column-major
  double thresh;               // NaN: not passed, the default 1.5
  std::vector<double> M;       // expected, 2 x count column-major
  std::vector<double> D;
};

// The cases run in all four classes, so elements must be whole numbers that fit both int8 and
// uint8, from 0 to 127. In the case with THRESH 4/3, the single value is slightly above 4/3 and
// its product with 3 slightly above 4; rounded to single it is exactly 4, so 4 <= 4 accepts the
// match.
const SetCase kSetCases[] = {
    {"tie at d > 0, default THRESH", 1, 1, 2, {0}, {2, 2}, kNaN, {}, {}},
    {"tie at d > 0, THRESH 1: the lower column", 1, 1, 2, {0}, {2, 2}, 1.0, {1, 1}, {4}},
    {"tie at d > 0, THRESH just above 1", 1, 1, 2, {0}, {2, 2}, 1.001, {}, {}},
    {"tie at 0: any finite THRESH", 1, 1, 3, {3}, {5, 3, 3}, 100.0, {1, 2}, {0}},
    {"single L2 column: second_best stays maxval", 1, 3, 1, {1, 5, 120}, {2}, kNaN, {1, 1, 2, 1, 3, 1},
     {1, 9, 13924}},
    {"single L2 column, THRESH below the integer maxval", 1, 1, 1, {1}, {2}, 2e9, {1, 1}, {1}},
    {"THRESH 0", 1, 1, 2, {0}, {1, 1}, 0.0, {1, 1}, {1}},
    {"THRESH negative", 2, 2, 2, {0, 0, 9, 9}, {1, 1, 1, 1}, -2.0, {1, 1, 2, 1}, {2, 128}},
    {"2 vs 3 with THRESH 1.5: accepted", 3, 1, 2, {0, 0, 0}, {1, 1, 1, 1, 1, 0}, kNaN, {1, 2}, {2}},
    {"2 vs 3 with THRESH 1.5 passed explicitly", 3, 1, 2, {0, 0, 0}, {1, 1, 0, 1, 1, 1}, 1.5, {1, 1}, {2}},
    {"3 vs 4 with THRESH 1.5: refused", 3, 1, 2, {0, 0, 0}, {1, 1, 1, 2, 0, 0}, kNaN, {}, {}},
    {"THRESH is rounded to single: 1.5 + 1e-12 acts as 1.5", 3, 1, 2, {0, 0, 0}, {1, 1, 1, 1, 1, 0},
     1.5 + 1e-12, {1, 2}, {2}},
    {"the product THRESH * best is rounded to single", 3, 1, 2, {0, 0, 0}, {1, 1, 1, 2, 0, 0}, 4.0 / 3.0,
     {1, 1}, {3}},
    {"nearest after others", 1, 1, 4, {0}, {10, 5, 1, 7}, kNaN, {1, 3}, {1}},
    {"second best found after the best", 1, 1, 3, {0}, {1, 10, 2}, 4.0, {1, 1}, {1}},
    {"second best found after the best, THRESH above the ratio", 1, 1, 3, {0}, {1, 10, 2}, 4.5, {}, {}},
    {"a later equal distance is second best, not best", 2, 1, 3, {0, 0}, {3, 4, 0, 5, 5, 0}, 1.0, {1, 1},
     {25}},
    {"matches in increasing L1 order, refused ones skipped", 1, 4, 3, {0, 50, 20, 100}, {0, 40, 100}, kNaN,
     {1, 1, 2, 2, 4, 3}, {0, 100, 0}},
    {"ND = 0: every column matched to the first with 0", 0, 2, 3, {}, {}, kNaN, {1, 1, 2, 1}, {0, 0}},
    {"K1 = 0", 3, 0, 2, {}, {1, 2, 3, 4, 5, 6}, kNaN, {}, {}},
    {"K2 = 0", 3, 2, 0, {1, 2, 3, 4, 5, 6}, {}, kNaN, {}, {}},
    {"K1 = K2 = 0", 4, 0, 0, {}, {}, kNaN, {}, {}},
};

hx::Result call_keypair(int nout, const mxArray *L1, const mxArray *L2, const mxArray *T)
{
  // A null T shortens the argument list instead of passing a null pointer, so the gateway sees two
  // inputs and applies its default.
  if (T) return hx::call(mexFunction, nout, {L1, L2, T});
  return hx::call(mexFunction, nout, {L1, L2});
}

TEST(Gateway, HandMadeSetsInEveryClass)
{
  for (mxClassID cls : kClasses)
    for (const SetCase &c : kSetCases) {
      const std::string what = std::string(class_name(cls)) + ": " + c.what;
      hx::Array L1 = hx::typed(cls, {c.ND, c.K1}, c.L1);
      hx::Array L2 = hx::typed(cls, {c.ND, c.K2}, c.L2);
      hx::Array T = hx::scalar(c.thresh);
      // T is built in either case and owns the array that t points to, so it has to stay in scope
      // for both calls below.
      const mxArray *t = std::isnan(c.thresh) ? nullptr : T.get();
      const int count = (int)c.D.size();

      hx::Result r = call_keypair(2, L1.get(), L2.get(), t);
      ASSERT_TRUE(r.ok) << what << ": " << r.error << r.fault;
      // Without matches the outputs are still created, as 2 x 0 and 1 x 0, and the sizes are
      // checked because the empty value lists alone would not show them.
      EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{2, count})) << what;
      EXPECT_EQ(hx::values(r.out[0].get()), c.M) << what;
      ASSERT_TRUE(r.out[1]) << what;
      EXPECT_EQ(hx::dims(r.out[1].get()), (std::vector<int>{1, count})) << what;
      EXPECT_EQ(hx::values(r.out[1].get()), c.D) << what;
      EXPECT_EQ(mxGetClassID(r.out[0].get()), mxDOUBLE_CLASS) << what;
      EXPECT_EQ(mxGetClassID(r.out[1].get()), mxDOUBLE_CLASS) << what;
      EXPECT_EQ(r.leaked_blocks, 0) << what;
      EXPECT_EQ(r.leaked_arrays, 0) << what;
      // Holds for the empty sets too: the buffer is taken even when K1 and K2 are 0.
      EXPECT_EQ(r.allocations, 1) << what;  // the pair buffer, once

      // Repeats the call with one output and the same arrays, which also shows that the first call
      // left its inputs usable.
      hx::Result one = call_keypair(1, L1.get(), L2.get(), t);
      ASSERT_TRUE(one.ok) << what;
      ASSERT_EQ(one.out.size(), 1u) << what;
      EXPECT_EQ(hx::values(one.out[0].get()), c.M) << what;
      EXPECT_EQ(one.leaked_arrays, 0) << what;  // D is not created
    }
}

TEST(Gateway, ExtremeElementsOfTheIntegerClasses)
{
  // -128 against 127 counts 255 (65025 squared), and 0 against 255 the same.
  hx::Array a = hx::typed(mxINT8_CLASS, {2, 1}, {-128, 127});
  hx::Array b = hx::typed(mxINT8_CLASS, {2, 1}, {127, -128});
  // The differences are -255 and 255, so the two bins give 2 * 65025 = 130050.
  hx::Result r = call_keypair(2, a.get(), b.get(), nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{130050}));

  hx::Array c = hx::typed(mxINT8_CLASS, {1, 1}, {-128});
  hx::Array d = hx::typed(mxINT8_CLASS, {1, 3}, {127, -1, -128});
  r = call_keypair(2, c.get(), d.get(), nullptr);  // distances 65025, 16129, 0
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{1, 3}));
  EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{0}));

  hx::Array u = hx::typed(mxUINT8_CLASS, {1, 1}, {0});
  hx::Array v = hx::typed(mxUINT8_CLASS, {1, 2}, {255, 200});
  // The temporary scalar lives until the end of the full expression, so its pointer stays valid
  // throughout the call.
  r = call_keypair(2, u.get(), v.get(), hx::scalar(1.0).get());  // 65025 and 40000
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{1, 2}));
  EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{40000}));
}

TEST(Gateway, SingleCandidateAgainstEachClassMaxval)
{
  // With one L2 column second_best stays maxval: infinity for the float
  // classes, 2147483647 (2147483648 in single precision) for the integer ones.
  struct {
    // The distance is 1, so the product equals the threshold. 2147483648 equals the integer maxval
    // in single precision and passes; 2147483904 is the next single value, 256 higher, and fails.
    // For the float classes all three stay below infinity.
    double thresh;
    bool float_match, integer_match;
  } cases[] = {{2147483648.0, true, true}, {2147483904.0, true, false}, {1e30, true, false}};
  for (mxClassID cls : kClasses)
    for (auto &c : cases) {
      hx::Array L1 = hx::typed(cls, {1, 1}, {1});
      hx::Array L2 = hx::typed(cls, {1, 1}, {2});
      hx::Array T = hx::scalar(c.thresh);
      hx::Result r = call_keypair(1, L1.get(), L2.get(), T.get());
      ASSERT_TRUE(r.ok) << r.error;
      const bool integer = cls == mxINT8_CLASS || cls == mxUINT8_CLASS;
      // The number of columns of M is the number of matches, here 1 or 0.
      EXPECT_EQ(hx::dims(r.out[0].get())[1], (integer ? c.integer_match : c.float_match) ? 1 : 0)
          << class_name(cls) << " " << c.thresh;
    }
}

TEST(Gateway, FloatSpecialsAreNeverMatches)
{
  // A column whose every distance is NaN or infinite gets no match; the others do.
  for (mxClassID cls : {mxDOUBLE_CLASS, mxSINGLE_CLASS}) {
    hx::Array L1 = hx::typed(cls, {1, 3}, {kNaN, kInf, 0});
    hx::Array L2 = hx::typed(cls, {1, 2}, {1, 5});
    hx::Result r = call_keypair(2, L1.get(), L2.get(), nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    // Only column 3 is matched: its distances are 1 and 25, and 1.5 * 1 <= 25. The NaN and
    // infinite columns yield no distance below infinity, so they leave no record.
    EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{3, 1})) << class_name(cls);
    EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{1})) << class_name(cls);
    EXPECT_TRUE(r.printed.empty());
  }
}

TEST(Gateway, ThreshSpecialValues)
{
  // NaN and infinite thresholds: NaN refuses everything, infinity refuses all
  // but d = 0 ... where inf * 0 is NaN and refuses too.
  hx::Array L1 = hx::mat(1, 2, {0, 7});
  // Column 1 has distances 0 and 100, column 2 has 49 and 9. The first puts a zero into the
  // product and the second a positive number, which behave differently with an infinite threshold.
  hx::Array L2 = hx::mat(1, 2, {0, 10});
  for (double t : {kNaN, kInf}) {
    hx::Array T = hx::scalar(t);
    hx::Result r = call_keypair(1, L1.get(), L2.get(), T.get());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{2, 0})) << t;
  }
  hx::Array T = hx::scalar(-kInf);
  hx::Result r = call_keypair(1, L1.get(), L2.get(), T.get());
  ASSERT_TRUE(r.ok) << r.error;
  // -inf * 9 <= 49 accepts column 2; -inf * 0 is NaN and refuses column 1.
  EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{2, 2}));
}

TEST(Gateway, ComplexArraysAreComparedByTheirRealParts)
{
  for (mxClassID cls : {mxDOUBLE_CLASS, mxSINGLE_CLASS}) {
    // Both arrays are made complex, but the loops below fill only the real parts, written as one
    // contiguous run through mxGetData.
    hx::Array L1 = hx::make(cls, {2, 1}, true);
    hx::Array L2 = hx::make(cls, {2, 2}, true);
    const double re1[] = {1, 2}, re2[] = {9, 9, 1, 3};
    for (int k = 0; k < 2; ++k) {
      if (cls == mxDOUBLE_CLASS) ((double *)mxGetData(L1.get()))[k] = re1[k];
      else ((float *)mxGetData(L1.get()))[k] = (float)re1[k];
    }
    for (int k = 0; k < 4; ++k) {
      if (cls == mxDOUBLE_CLASS) ((double *)mxGetData(L2.get()))[k] = re2[k];
      else ((float *)mxGetData(L2.get()))[k] = (float)re2[k];
    }
    hx::Result r = call_keypair(2, L1.get(), L2.get(), nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    // The real parts alone give distances 64 + 49 = 113 and 0 + 1 = 1, so the second column wins
    // with distance 1.
    EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{1, 2})) << class_name(cls);
    EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{1})) << class_name(cls);
  }
}

TEST(Gateway, NoOutputRequestedStillGivesM)
{
  hx::Array L = hx::mat(2, 2, {1, 2, 3, 4});
  // The same array serves as L1 and L2, so each column finds itself at distance 0, the other being
  // at 8. The first output must be set even though none is requested.
  hx::Result r = call_keypair(0, L.get(), L.get(), nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{1, 1, 2, 2}));
  EXPECT_EQ(r.leaked_blocks, 0);
}

// ---------------------------------------------------------------------------
// Every message, and which one wins when several checks fail.

struct MessageCase {
  // The arguments are given as a function that builds them, so they are created when the test runs
  // and not while the static table is initialised. The lambdas capture nothing, which is what lets
  // them convert to a plain function pointer.
  const char *what;
  int nout;
  std::vector<hx::Array> (*args)();
  const char *message;
};

template <class... A> std::vector<hx::Array> arrays(A... a)
{
  // The arrays are moved in one at a time, since a braced initializer list would copy them. The
  // comma fold keeps the argument order, and an empty pack gives an empty vector.
  std::vector<hx::Array> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

// The valid argument of the table: paired with itself it passes the array checks, so a row can
// break one thing at a time.
hx::Array d22() { return hx::mat(2, 2, {1, 2, 3, 4}); }
hx::Array of(mxClassID c, int m = 2, int n = 2) { return hx::make(c, {m, n}); }

const char *const kTwo = "At least two input arguments required";
const char *const kOuts = "Too many output arguments";
const char *const kNumeric = "L1 and L2 must be two dimensional numeric arrays";
const char *const kRows = "L1 and L2 must have the same number of rows";
const char *const kClass = "L1 and L2 must be of the same class";
const char *const kThresh = "THRESH should be a real scalar";
const char *const kThree = "At most three arguments are allowed";
const char *const kUnsupported = "Unsupported numeric class";

// Rows with several errors fix the precedence: too few inputs, then too many outputs, array type,
// rows, class, THRESH, and last the unsupported class. Too many inputs wins over a bad THRESH and
// an unsupported class but loses to bad arrays. A check moved within the gateway would make one of
// these rows report another message.
const MessageCase kMessages[] = {
    {"no input", 1, [] { return arrays(); }, kTwo},
    {"one input", 1, [] { return arrays(d22()); }, kTwo},
    {"one input and three outputs", 3, [] { return arrays(d22()); }, kTwo},
    {"three outputs", 3, [] { return arrays(d22(), d22()); }, kOuts},
    {"three outputs and bad arrays", 3, [] { return arrays(hx::str("ab"), d22()); }, kOuts},
    {"char L1", 1, [] { return arrays(hx::str("ab"), d22()); }, kNumeric},
    {"char L2", 1, [] { return arrays(d22(), hx::str("ab")); }, kNumeric},
    {"logical L1", 1, [] { return arrays(of(mxLOGICAL_CLASS), of(mxLOGICAL_CLASS)); }, kNumeric},
    {"3-d L1", 1, [] { return arrays(hx::dbl({2, 2, 2}), d22()); }, kNumeric},
    {"3-d L2", 1, [] { return arrays(d22(), hx::dbl({2, 2, 2})); }, kNumeric},
    {"sparse L1", 1, [] { return arrays(hx::sparse(2, 2), d22()); }, kNumeric},
    {"sparse L2", 1, [] { return arrays(d22(), hx::sparse(2, 2)); }, kNumeric},
    {"logical L1 with other rows too", 1, [] { return arrays(of(mxLOGICAL_CLASS, 3, 2), d22()); }, kNumeric},
    {"different rows", 1, [] { return arrays(hx::mat(3, 2), d22()); }, kRows},
    {"different rows and classes", 1, [] { return arrays(hx::mat(3, 2), of(mxSINGLE_CLASS)); }, kRows},
    {"different rows, no columns", 1, [] { return arrays(hx::mat(3, 0), hx::mat(2, 0)); }, kRows},
    {"double and single", 1, [] { return arrays(d22(), of(mxSINGLE_CLASS)); }, kClass},
    {"int8 and uint8", 1, [] { return arrays(of(mxINT8_CLASS), of(mxUINT8_CLASS)); }, kClass},
    {"int8 and int16", 1, [] { return arrays(of(mxINT8_CLASS), of(mxINT16_CLASS)); }, kClass},
    {"different classes and bad THRESH", 1, [] { return arrays(d22(), of(mxSINGLE_CLASS), hx::str("x")); },
     kClass},
    {"bad arrays and bad THRESH", 1, [] { return arrays(hx::str("ab"), d22(), hx::str("x")); }, kNumeric},
    {"THRESH a string", 1, [] { return arrays(d22(), d22(), hx::str("x")); }, kThresh},
    {"THRESH single", 1, [] { return arrays(d22(), d22(), hx::typed(mxSINGLE_CLASS, {1, 1}, {1.5})); },
     kThresh},
    {"THRESH int8", 1, [] { return arrays(d22(), d22(), hx::typed(mxINT8_CLASS, {1, 1}, {2})); }, kThresh},
    {"THRESH complex", 1, [] { return arrays(d22(), d22(), hx::make(mxDOUBLE_CLASS, {1, 1}, true)); },
     kThresh},
    {"THRESH a vector", 1, [] { return arrays(d22(), d22(), hx::row({1, 2})); }, kThresh},
    {"THRESH empty", 1, [] { return arrays(d22(), d22(), hx::mat(0, 0)); }, kThresh},
    {"THRESH sparse", 1, [] { return arrays(d22(), d22(), hx::sparse(1, 1)); }, kThresh},
    {"THRESH bad with int16 arrays", 1,
     [] { return arrays(of(mxINT16_CLASS), of(mxINT16_CLASS), hx::str("x")); }, kThresh},
    {"four inputs", 1, [] { return arrays(d22(), d22(), hx::scalar(1), hx::scalar(1)); }, kThree},
    {"four inputs, bad THRESH", 1, [] { return arrays(d22(), d22(), hx::str("x"), hx::scalar(1)); }, kThree},
    {"four inputs, bad arrays", 1, [] { return arrays(hx::str("ab"), d22(), hx::scalar(1), d22()); },
     kNumeric},
    {"four inputs, int16 arrays", 1,
     [] { return arrays(of(mxINT16_CLASS), of(mxINT16_CLASS), hx::scalar(1), d22()); }, kThree},
    {"int16", 1, [] { return arrays(of(mxINT16_CLASS), of(mxINT16_CLASS)); }, kUnsupported},
    {"uint16", 1, [] { return arrays(of(mxUINT16_CLASS), of(mxUINT16_CLASS)); }, kUnsupported},
    {"int32", 1, [] { return arrays(of(mxINT32_CLASS), of(mxINT32_CLASS)); }, kUnsupported},
    {"uint32", 1, [] { return arrays(of(mxUINT32_CLASS), of(mxUINT32_CLASS)); }, kUnsupported},
    {"int64", 1, [] { return arrays(of(mxINT64_CLASS), of(mxINT64_CLASS)); }, kUnsupported},
    {"uint64 with THRESH", 2, [] { return arrays(of(mxUINT64_CLASS), of(mxUINT64_CLASS), hx::scalar(2)); },
     kUnsupported},
    {"int16 with no columns", 1, [] { return arrays(of(mxINT16_CLASS, 2, 0), of(mxINT16_CLASS, 2, 0)); },
     kUnsupported},
};

TEST(Gateway, MessagesInOrder)
{
  for (const MessageCase &c : kMessages) {
    // args owns the arrays and in holds only their raw pointers, so args has to outlive the call.
    std::vector<hx::Array> args = c.args();
    std::vector<const mxArray *> in;
    for (auto &a : args) in.push_back(a.get());
    hx::Result r = hx::call(mexFunction, c.nout, in);
    EXPECT_FALSE(r.ok) << c.what;
    // The whole text is compared, so the wording itself is part of what is tested.
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
    EXPECT_EQ(r.allocations, 0) << c.what;  // nothing is taken before every check has passed
  }
}

}  // namespace
