// keyverify: the fitting core on synthetic matches with known models (exact
// recovery among outliers, noise, degenerate sets, determinism) and the gateway
// keyverify_core through the harness.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "keyverify.h"

namespace {

// Both go in as coordinates and as gateway arguments that must be refused; kInf is also the
// expected value of kv_log at its ends.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Uniform numbers from the engine's raw output (the engine's sequence is fixed by
// the language; distributions are not).
struct Uniform {
  // Two draws inside one braced list run left to right, and so do two declarators of one
  // declaration, so a seed gives the same points with any conforming compiler. Adding or moving a
  // draw changes the numbers that follow it.
  std::mt19937 g;
  explicit Uniform(unsigned seed) : g(seed) {}
  // The engine gives 32 bits, so dividing by 2^32 yields a fraction in [0, 1): r(1, 640) with an
  // output of 2^31 is 1 + 639 * 0.5 = 320.5.
  double operator()(double lo, double hi) { return lo + (hi - lo) * (g() / 4294967296.0); }
  double normal() {  // a normal number from two uniforms in (0, 1)
    // The added 0.5 keeps a above 0, where the logarithm would be infinite. This is the Box-Muller
    // transform, with a giving the radius and b the angle.
    const double a = (g() + 0.5) / 4294967296.0, b = (g() + 0.5) / 4294967296.0;
    return std::sqrt(-2 * std::log(a)) * std::cos(6.283185307179586 * b);
  }
};

struct Matches {
  // Coordinates are interleaved: match k has x at 2k and y at 2k + 1, in x1 for image 1 and in x2
  // for image 2.
  std::vector<double> x1, x2;
  std::vector<unsigned char> truth;  // 1 where the match follows the model
  // The count comes from truth alone, so code that appends a match must append to all three
  // vectors; verify sizes the workspaces by it.
  int n() const { return (int)truth.size(); }
};

// T is a 3 x 3 matrix stored by rows, acting on (x, y, 1). The division needs w different from 0;
// for the similarity and the affine map below w is 1 throughout.
void apply(const double *T, double x, double y, double *u, double *v)
{
  const double w = T[6] * x + T[7] * y + T[8];
  *u = (T[0] * x + T[1] * y + T[2]) / w;
  *v = (T[3] * x + T[4] * y + T[5]) / w;
}

// n matches in a 640 x 480 image, a share of them outliers at least 20 px off.
Matches mapped(const double *T, int n, double outliers, double noise, unsigned seed)
{
  Uniform r(seed);
  Matches m;
  for (int k = 0; k < n; ++k) {
    const double x = r(1, 640), y = r(1, 480);
    double u, v;
    apply(T, x, y, &u, &v);
    // The draw lies in [0, 1), so a share of 0 makes no outliers and a share of 1 makes nothing
    // else. The tests for random matches rely on the latter.
    const bool out = r(0, 1) < outliers;
    if (out) {
      double a, b;
      // Draws again while the point falls within 20 px of the true image. The window is 750 x 600
      // px and the disc about 1257 px^2, so fewer than 0.3 % of the draws repeat.
      do {
        a = r(-50, 700);
        b = r(-50, 550);
      } while (std::hypot(a - u, b - v) < 20);
      u = a;
      v = b;
    } else if (noise > 0) {
      // With noise 0 these draws are skipped, so the same seed gives other points once noise is
      // on. It also keeps log and cos out of the noise-free sets.
      u += noise * r.normal();
      v += noise * r.normal();
    }
    m.x1.insert(m.x1.end(), {x, y});
    m.x2.insert(m.x2.end(), {u, v});
    m.truth.push_back(!out);
  }
  return m;
}

struct Fit {
  KvResult res;
  std::vector<unsigned char> inliers;
};

Fit verify(const Matches &m, int model, double maxdist = 3, uint64_t seed = 0, int maxit = 10000,
           double conf = 0.999, const double *score = nullptr)
{
  const KvOptions opt = {model, maxdist, conf, maxit, seed, score};
  std::vector<double> work(kv_workspace_doubles(m.n()));
  std::vector<int> iwork(kv_workspace_ints(m.n()));
  Fit f;
  f.inliers.assign(m.n() > 0 ? m.n() : 1, 7);
  kv_verify(m.x1.data(), m.x2.data(), m.n(), &opt, work.data(), iwork.data(), f.inliers.data(), &f.res);
  f.inliers.resize(m.n());
  return f;
}

// The largest difference of two models both scaled to T[8] = 1, relative to the
// largest entry.
double model_gap(const double *A, const double *B)
{
  // Dividing each matrix by its own last entry cancels scale and sign, so neither last entry may
  // be 0. The result is relative: for kHomography, whose largest entry is 40, a gap of 1e-9 allows
  // 4e-8 in an entry.
  double big = 0, gap = 0;
  for (int j = 0; j < 9; ++j) {
    big = std::fmax(big, std::fabs(B[j] / B[8]));
    gap = std::fmax(gap, std::fabs(A[j] / A[8] - B[j] / B[8]));
  }
  return gap / big;
}

// Scale 0.75 and a turn by 30 degrees (cosine 0.866, sine 0.5), then a shift by (180, -20).
const double kSimilarity[9] = {0.75 * 0.8660254037844387, -0.75 * 0.5, 180, 0.75 * 0.5, 0.75 * 0.8660254037844387, -20, 0, 0, 1};
// The 2 x 2 part has determinant 0.9 * 1.1 + 0.2 * 0.15 = 1.02, so the map is invertible, and it
// shears, so no similarity equals it.
const double kAffine[9] = {0.9, 0.2, 15, -0.15, 1.1, 30, 0, 0, 1};
// The last row makes w vary over the 640 x 480 image, from about 0.952 at (1, 480) to 1.128 at
// (640, 1): real perspective, yet far from a zero divisor.
const double kHomography[9] = {0.8, 0.1, 40, -0.05, 0.9, 25, 2e-4, -1e-4, 1};

TEST(KeyverifyCore, RecoversEachMapExactlyAmongOutliers)
{
  // With 0.8 outliers only about 80 of the 400 matches follow the model. The last case fits a
  // homography to points of a similarity, so the general model has to come down to the special
  // one.
  struct Case {
    int model;
    const double *T;
    double outliers;
  } cases[] = {{KV_SIMILARITY, kSimilarity, 0.5}, {KV_AFFINE, kAffine, 0.5}, {KV_HOMOGRAPHY, kHomography, 0.5},
               {KV_HOMOGRAPHY, kHomography, 0.8}, {KV_HOMOGRAPHY, kSimilarity, 0.3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << ", outliers " << c.outliers);
    const Matches m = mapped(c.T, 400, c.outliers, 0, 11);
    const Fit f = verify(m, c.model);
    ASSERT_EQ(f.res.status, KV_OK);
    // The matches carry no noise, so what remains is rounding. The flags can equal truth exactly
    // because outliers lie at least 20 px off and the threshold is 3 px.
    EXPECT_LT(model_gap(f.res.T, c.T), 1e-9);
    // An exact comparison: the model comes back divided by its last entry, not merely close to
    // that scale.
    EXPECT_EQ(f.res.T[8], 1.0);
    EXPECT_EQ(f.inliers, m.truth);
    int expected = 0;
    for (unsigned char t : m.truth) expected += t;
    EXPECT_EQ(f.res.ninliers, expected);
    EXPECT_LT(f.res.residual, 1e-6);
    EXPECT_EQ(f.res.nvalid, 400);
    EXPECT_GT(f.res.iterations, 0);
  }
}

// Coordinates and threshold scaled by a common factor, even one whose square
// overflows or underflows: the same inliers, and the model in the caller's units.
TEST(KeyverifyCore, ACommonScaleOfTheCoordinatesChangesNothing)
{
  const int models[] = {KV_SIMILARITY, KV_AFFINE, KV_HOMOGRAPHY};
  const double *maps[] = {kSimilarity, kAffine, kHomography};
  for (int c = 0; c < 3; ++c) {
    const Matches m = mapped(maps[c], 200, 0.5, 0, 13);
    const Fit base = verify(m, models[c]);
    ASSERT_EQ(base.res.status, KV_OK);
    for (double s : {1e200, 1e-200, 1e100, std::ldexp(1.0, 700)}) {
      SCOPED_TRACE(testing::Message() << "model " << models[c] << ", scale " << s);
      Matches ms = m;
      for (double &v : ms.x1) v *= s;
      for (double &v : ms.x2) v *= s;
      const Fit f = verify(ms, models[c], 3 * s);
      ASSERT_EQ(f.res.status, KV_OK);
      EXPECT_EQ(f.inliers, base.inliers);
      EXPECT_EQ(f.res.ninliers, base.res.ninliers);
      EXPECT_LT(f.res.residual / s, 1e-6);
      EXPECT_NEAR(f.res.chance, base.res.chance, 1e-12);
      double T[9];  // back in the units of the fixture
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T[3 * i + j] = f.res.T[3 * i + j] * (j < 2 ? s : 1) / (i < 2 ? s : 1);
      EXPECT_LT(model_gap(T, maps[c]), 1e-9);
      EXPECT_EQ(f.res.T[8], 1.0);
    }
  }
}

TEST(KeyverifyCore, NoisyHomographyKeepsTheInliersAndDropsTheOutliers)
{
  // Noise of 0.7 px per coordinate makes an error beyond 3 px (4.3 deviations) rare, about exp(-9
  // / 0.98) = 1e-4 under the true model. The bound of 97 % leaves room for the error of the fitted
  // one.
  const Matches m = mapped(kHomography, 500, 0.4, 0.7, 5);
  const Fit f = verify(m, KV_HOMOGRAPHY);
  ASSERT_EQ(f.res.status, KV_OK);
  int kept = 0, wrong = 0, truth = 0;
  for (int k = 0; k < m.n(); ++k) {
    truth += m.truth[k];
    kept += f.inliers[k] && m.truth[k];
    wrong += f.inliers[k] && !m.truth[k];
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(kept, 0.97 * truth);
  // the corners of the image land within a fraction of a pixel of the true ones
  const double corners[4][2] = {{1, 1}, {640, 1}, {1, 480}, {640, 480}};
  // Entries of a homography have different units and sizes, so the fit is judged by where it sends
  // points. The corners are where an error in the perspective terms shows most.
  for (const auto &p : corners) {
    double u, v, a, b;
    apply(kHomography, p[0], p[1], &u, &v);
    apply(f.res.T, p[0], p[1], &a, &b);
    EXPECT_LT(std::hypot(a - u, b - v), 0.5);
  }
}

// A synthetic two-view scene: points in front of two cameras, the second one
// turned and moved; F = K^-T [t]x R K^-1.
TEST(KeyverifyCore, FundamentalMatrixOfATwoViewScene)
{
  // Together these form K, with rows (500, 0, 320), (0, 500, 240) and (0, 0, 1).
  const double f = 500, cx = 320, cy = 240;
  const double a = 0.15;  // a turn about the y axis
  const double R[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const double t[3] = {-1, 0.1, 0.2};
  Uniform r(3);
  Matches m;
  for (int k = 0; k < 300; ++k) {
    // Depths from 6 to 12 keep the points in front of both cameras: the least depth in the second
    // is about -0.149 * 3 + 0.989 * 6 + 0.2 = 5.7, so neither projection divides by a number near
    // 0.
    const double X[3] = {r(-3, 3), r(-2, 2), r(6, 12)};
    double Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
    const double x = f * X[0] / X[2] + cx, y = f * X[1] / X[2] + cy;
    double u = f * Y[0] / Y[2] + cx, v = f * Y[1] / Y[2] + cy;
    // Every third match is an outlier, 100 of 300, which leaves the 200 true ones counted below.
    const bool out = k % 3 == 0;
    if (out) {  // far from the epipolar line: moved across it by 30 px or more
      u += r(30, 60) * (k % 2 ? 1 : -1);
      v += r(30, 60);
    }
    m.x1.insert(m.x1.end(), {x, y});
    m.x2.insert(m.x2.end(), {u, v});
    m.truth.push_back(!out);
  }
  const Fit fit = verify(m, KV_FUNDAMENTAL, 1);
  ASSERT_EQ(fit.res.status, KV_OK);
  // every true match lies on its epipolar lines, and rank 2
  std::vector<double> e2(m.n());
  // Errors are computed afresh from the returned matrix, which checks the model apart from the
  // flags. True matches have no noise, so their errors are rounding alone.
  kv_residuals(KV_FUNDAMENTAL, fit.res.T, m.x1.data(), m.x2.data(), m.n(), e2.data());
  int wrong = 0, kept = 0;
  for (int k = 0; k < m.n(); ++k) {
    if (m.truth[k]) {
      EXPECT_LT(e2[k], 1e-10) << k;
    }
    wrong += fit.inliers[k] && !m.truth[k];
    kept += fit.inliers[k] && m.truth[k];
  }
  EXPECT_EQ(kept, 200);
  EXPECT_LE(wrong, 6);  // an outlier moved along its epipolar line stays consistent
  const double *F = fit.res.T;
  // Rank 2 means a zero determinant. The determinant is cubic in the entries and norm is a sum of
  // squares, so its power 1.5 is cubic too and the bound does not depend on the scale of F: ten
  // times F gives a thousand times both sides.
  const double det = F[0] * (F[4] * F[8] - F[5] * F[7]) - F[1] * (F[3] * F[8] - F[5] * F[6]) +
                     F[2] * (F[3] * F[7] - F[4] * F[6]);
  double norm = 0;
  for (int j = 0; j < 9; ++j) norm += F[j] * F[j];
  EXPECT_LT(std::fabs(det), 1e-12 * std::pow(norm, 1.5));
}

// Two refusals are told apart: KV_TOO_FEW when fewer usable matches remain than a sample takes,
// and KV_NO_MODEL when samples can be drawn but no acceptable model comes out. Both must leave the
// model and the flags at zero.
TEST(KeyverifyCore, TooFewAndDegenerateSetsGiveNoModel)
{
  struct Case {
    const char *what;
    int model;
    Matches m;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"no match", KV_HOMOGRAPHY, Matches(), KV_TOO_FEW});
  cases.push_back({"three matches", KV_HOMOGRAPHY, mapped(kHomography, 3, 0, 0, 1), KV_TOO_FEW});
  cases.push_back({"one match", KV_SIMILARITY, mapped(kSimilarity, 1, 0, 0, 1), KV_TOO_FEW});
  cases.push_back({"six matches", KV_FUNDAMENTAL, mapped(kHomography, 6, 0, 0, 1), KV_TOO_FEW});
  // Five matches are enough for a sample of four, so the count check passes; one match beyond the
  // sample is too little support, though the data are exact.
  cases.push_back({"five: fewer than the support", KV_HOMOGRAPHY, mapped(kHomography, 5, 0, 0, 1), KV_NO_MODEL});
  Matches same;
  for (int k = 0; k < 50; ++k) {
    same.x1.insert(same.x1.end(), {10, 20});
    same.x2.insert(same.x2.end(), {30, 40});
    same.truth.push_back(1);
  }
  // The model codes run from 0 to 3. Even a similarity, the smallest sample with two matches,
  // needs two different points to fix scale and turn.
  for (int model = 0; model < 4; ++model) cases.push_back({"one repeated point", model, same, KV_NO_MODEL});
  Matches line;
  for (int k = 0; k < 50; ++k) {
    // Image 1 points lie on y = 2x and their partners on a line of slope -1, evenly spaced on
    // both. A similarity maps one onto the other exactly, so only the homography and the affine
    // map, which a line leaves undetermined, are listed.
    line.x1.insert(line.x1.end(), {10.0 + k, 20.0 + 2 * k});
    line.x2.insert(line.x2.end(), {5.0 + k, 7.0 - k});
    line.truth.push_back(1);
  }
  cases.push_back({"collinear points", KV_HOMOGRAPHY, line, KV_NO_MODEL});
  cases.push_back({"collinear points", KV_AFFINE, line, KV_NO_MODEL});
  Matches noise = mapped(kHomography, 200, 1, 0, 9);  // all outliers
  cases.push_back({"random matches", KV_HOMOGRAPHY, noise, KV_NO_MODEL});
  Matches nonfinite = mapped(kHomography, 60, 0, 0, 2);
  // Spoils one coordinate of each match, x for even k and y for odd k, with infinity where k is a
  // multiple of 3 and NaN elsewhere. All 60 matches drop out before the count is checked, hence
  // KV_TOO_FEW.
  for (int k = 0; k < 60; ++k) nonfinite.x1[2 * k + (k % 2)] = k % 3 ? kNaN : kInf;
  cases.push_back({"no finite point", KV_HOMOGRAPHY, nonfinite, KV_TOO_FEW});
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", model " << c.model);
    const Fit f = verify(c.m, c.model, 3, 0, 2000);
    EXPECT_EQ(f.res.status, c.status);
    EXPECT_EQ(f.res.ninliers, 0);
    for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], 0.0);
    // Zeros are required, not the fill value 7 from verify, so the flags are written on the
    // failing paths too. For the empty set both vectors are empty.
    EXPECT_EQ(f.inliers, std::vector<unsigned char>(c.m.n(), 0));
  }
}

TEST(KeyverifyCore, NonFiniteMatchesAreNeverInliers)
{
  Matches m = mapped(kAffine, 100, 0.2, 0, 4);
  // The loop alternates images and coordinates: match 3 gets NaN in x of image 1, match 10
  // infinity in y of image 2, match 50 minus infinity in x of image 1, and match 77 NaN in y of
  // image 2.
  const int bad[] = {3, 10, 50, 77};
  const double values[] = {kNaN, kInf, -kInf, kNaN};
  for (int j = 0; j < 4; ++j) {
    (j % 2 ? m.x2 : m.x1)[2 * bad[j] + j % 2] = values[j];
    m.truth[bad[j]] = 0;
  }
  const Fit f = verify(m, KV_AFFINE);
  ASSERT_EQ(f.res.status, KV_OK);
  // The 4 spoiled matches of 100 are not counted as valid, yet they keep their places in the
  // flags, with value 0.
  EXPECT_EQ(f.res.nvalid, 96);
  EXPECT_EQ(f.inliers, m.truth);
  EXPECT_LT(model_gap(f.res.T, kAffine), 1e-9);
}

TEST(KeyverifyCore, AFewWildPointsDoNotSqueezeTheOthers)
{
  // finite but absurd coordinates: outliers, and the rest still fit
  Matches m = mapped(kHomography, 200, 0.2, 0, 14);
  const int wild[] = {0, 7, 99};
  // Being finite, these pass a test for NaN and infinity. Doubles near 1e20 are 16384 apart, so a
  // centre or scale drawn from them would wipe out coordinates of a few hundred pixels, and the
  // squares of the other two overflow.
  const double values[] = {1e20, -1e250, 1e300};
  for (int j = 0; j < 3; ++j) {
    m.x1[2 * wild[j]] = values[j];
    m.truth[wild[j]] = 0;
  }
  for (int model : {KV_AFFINE, KV_HOMOGRAPHY}) {
    const Fit f = verify(m, model);
    ASSERT_EQ(f.res.status, KV_OK);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.inliers[wild[j]], 0);
    // An affine map cannot follow the perspective of these points, so for it only the wild matches
    // are checked. The homography must still recover its inliers and model as if they were absent.
    if (model == KV_HOMOGRAPHY) {
      EXPECT_EQ(f.inliers, m.truth);
      EXPECT_LT(model_gap(f.res.T, kHomography), 1e-9);
    }
  }
}

TEST(KeyverifyCore, SameInputSameBitsAndTheSeedChangesOnlyTheSamples)
{
  const Matches m = mapped(kHomography, 300, 0.6, 1.0, 8);
  const Fit a = verify(m, KV_HOMOGRAPHY), b = verify(m, KV_HOMOGRAPHY);
  EXPECT_EQ(std::memcmp(&a.res, &b.res, sizeof a.res), 0);
  EXPECT_EQ(a.inliers, b.inliers);
  const Fit c = verify(m, KV_HOMOGRAPHY, 3, 12345);
  ASSERT_EQ(c.res.status, KV_OK);
  EXPECT_LT(model_gap(a.res.T, c.res.T), 1e-2);
}

// The same bits on every machine: fixed inputs (made without library functions
// whose last bits may differ) and the models they give, to the bit.
TEST(KeyverifyCore, KnownBitsOfAFit)
{
  Matches m = mapped(kHomography, 300, 0.5, 0, 21);
  Uniform r(22);
  for (double &v : m.x2) v += r(-0.5, 0.5);
  Fit f = verify(m, KV_HOMOGRAPHY);
  ASSERT_EQ(f.res.status, KV_OK);
  const double H[9] = {0x1.993f8166930c5p-1,  0x1.98600f6d4bb84p-4,  0x1.40463550e2b6dp+5,
                       -0x1.9a951fd6f6b01p-5, 0x1.cc2583752f163p-1, 0x1.937bf6f564c16p+4,
                       0x1.a22914edca0cp-13, -0x1.ab91767d420ffp-14, 0x1p+0};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], H[j]) << j << ": " << std::hexfloat << f.res.T[j];
  EXPECT_EQ(f.res.iterations, 91);
  EXPECT_EQ(f.res.ninliers, 156);
  EXPECT_EQ(f.res.residual, 0x1.93d915ceb8902p-2) << std::hexfloat << f.res.residual;

  // a two-view scene turned by a rotation with rational cosine and sine
  const double R[9] = {0.96, 0, 0.28, 0, 1, 0, -0.28, 0, 0.96}, t[3] = {-1, 0.1, 0.2};
  Matches s;
  for (int k = 0; k < 200; ++k) {
    const double X[3] = {r(-3, 3), r(-2, 2), r(6, 12)};
    double Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
    const bool out = k % 4 == 0;
    s.x1.insert(s.x1.end(), {500 * X[0] / X[2] + 320, 500 * X[1] / X[2] + 240});
    s.x2.insert(s.x2.end(), {500 * Y[0] / Y[2] + 320 + r(-0.3, 0.3) + (out ? 40 : 0),
                             500 * Y[1] / Y[2] + 240 + r(-0.3, 0.3) + (out ? 30 : 0)});
    s.truth.push_back(!out);
  }
  f = verify(s, KV_FUNDAMENTAL, 1);
  ASSERT_EQ(f.res.status, KV_OK);
  const double F[9] = {0x1.ac3c72f9573c5p-21,  0x1.92c28ca00db87p-18, -0x1.909ddb7e2b7bep-9,
                       0x1.54889708ae073p-19,  0x1.8a5f18697abaap-25, -0x1.03128deefaf4p-6,
                       0x1.045ddcb584504p-11,  0x1.a3dedc966fa59p-7,  0x1p+0};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], F[j]) << j << ": " << std::hexfloat << f.res.T[j];
  EXPECT_EQ(f.res.iterations, 49);
  EXPECT_EQ(f.res.ninliers, 150);
  EXPECT_EQ(f.res.residual, 0x1.30bef6718923bp-3) << std::hexfloat << f.res.residual;
  EXPECT_EQ(f.inliers, s.truth);
}

TEST(KeyverifyCore, IterationsForAConfidence)
{
  // log(0.01) / log(1 - 0.5^4) = 71.4
  EXPECT_EQ(kv_needed_iterations(0.5, 4, 0.99, 10000), 72);
  // If every match is an inlier the first sample is already a good one.
  EXPECT_EQ(kv_needed_iterations(1.0, 4, 0.99, 10000), 1);
  // Without inliers no number of samples suffices, so the cap is returned.
  EXPECT_EQ(kv_needed_iterations(0.0, 4, 0.99, 10000), 10000);
  // 0.1^7 = 1e-7 would call for some 69 million samples; the cap of 500 wins.
  EXPECT_EQ(kv_needed_iterations(0.1, 7, 0.999, 500), 500);
  // Confidence 1 asks for a zero chance of failure, which no finite count reaches, so the cap
  // applies.
  EXPECT_EQ(kv_needed_iterations(0.9, 2, 1.0, 300), 300);
  // confidence 1 where (1 - w^s)^k underflows to 0 long before the cap
  EXPECT_EQ(kv_needed_iterations(0.5, 4, 1.0, 100000), 100000);
  // 1 - 0.9^4 = 0.3439, whose powers become 0 in double precision after about 700 factors; the
  // answer must still be the cap and not that count.
  EXPECT_EQ(kv_needed_iterations(0.9, 4, 1.0, 5000), 5000);
  // When both special cases meet, confidence 1 goes before the certain inlier: the cap, not the 1
  // returned at confidence 0.99.
  EXPECT_EQ(kv_needed_iterations(1.0, 4, 1.0, 5000), 5000);
}

TEST(KeyverifyCore, LogarithmWithinAnUlpOrTwo)
{
  // The values take in subnormal numbers (5e-324 is the smallest), the largest finite double, the
  // two neighbours around sqrt(1/2), a usual place for a logarithm to switch its reduction, and a
  // number just above 1 where the result is nearly 0.
  for (double x : {1e-310, 5e-324, 1e-300, 0.001, 0.5, 0.7071067811865475, 0.7071067811865476, 1.0, 1.0 + 1e-15,
                   2.0, 3.0, 10.0, 1234.5678, 1e10, 1e300, 1.7976931348623157e308}) {
    const double ref = std::log(x);
    // The tolerance is absolute for logarithms below 1 in size and relative above. For 1e300 the
    // logarithm is 690.8 and the bound 2.8e-13, between two and three units in the last place.
    EXPECT_LE(std::fabs(kv_log(x) - ref), 4e-16 * std::fmax(1, std::fabs(ref))) << x;
  }
  Uniform r(3);
  for (int k = 0; k < 10000; ++k) {
    // Drawing the exponent spreads x evenly on a logarithmic scale, from about 1e-304 to 1e304; a
    // uniform x would hardly ever be small.
    const double x = std::exp(r(-700, 700));
    EXPECT_LE(std::fabs(kv_log(x) - std::log(x)), 4e-16 * std::fmax(1, std::fabs(std::log(x)))) << x;
  }
  EXPECT_EQ(kv_log(0), -kInf);
  EXPECT_EQ(kv_log(kInf), kInf);
  EXPECT_TRUE(std::isnan(kv_log(-1)));
  EXPECT_TRUE(std::isnan(kv_log(kNaN)));
}

// The least k with solutions * C(n, s) * P[Binomial(n - s, p) >= k - s] <= alpha,
// the tail summed term by term in long double; n + 1 when there is none.
int required_reference(int n, int s, int solutions, double p, double alpha)
{
  // X counts the chance inliers among the m matches outside the sample. p must be above 0 here,
  // since p = 0 would give 0 * -inf in the term for j = 0.
  const int m = n - s;
  if (m <= 0 || p >= 1) return n + 1;
  // The logarithm of the number of hypotheses, solutions * C(n, s), with the binomial coefficient
  // built as a product of (n - i) / (i + 1). For n = 60 and s = 4 it is log(487635) = 13.1.
  long double lnh = std::log((long double)solutions);
  for (int i = 0; i < s; ++i) lnh += std::log((long double)(n - i)) - std::log((long double)(i + 1));
  std::vector<long double> term(m + 1);  // P[X = j]
  // Each probability is formed from logarithms, as the factorials overflow for n in the thousands,
  // and log1p keeps the digits of 1 - p when p is tiny.
  for (int j = 0; j <= m; ++j)
    term[j] = std::exp(std::lgamma((long double)m + 1) - std::lgamma((long double)j + 1) -
                       std::lgamma((long double)(m - j) + 1) + j * std::log((long double)p) +
                       (m - j) * std::log1p(-(long double)p));
  long double tail = 0;
  int least = n + 1;
  // Going down from j = m makes tail equal P[X >= j] and adds the small terms first. The tail only
  // grows, so the last j to pass the test is the smallest one. If even j = m fails, least stays at
  // n + 1.
  for (int j = m; j >= 0; --j) {
    tail += term[j];
    if (std::log(tail) + lnh <= std::log((long double)alpha)) least = s + j;
  }
  return least;
}

TEST(KeyverifyCore, RequiredInliersAgainstTheBinomialTail)
{
  // The fundamental matrix's rows use s = 7 with 3 solutions: seven matches lead to a cubic, which
  // has up to three real roots, and each root is a further hypothesis.
  struct Case {
    int n, s, solutions;
    double p;
  } cases[] = {{60, 4, 1, 5e-4},  {1504, 4, 1, 9e-5}, {1504, 7, 3, 0.02}, {500, 7, 3, 0.035}, {500, 4, 1, 0.005},
               {500, 2, 1, 4.6e-4}, {30, 7, 3, 0.012}, {8, 3, 1, 1e-4},    {100, 4, 1, 0.3},   {2000, 3, 1, 0.9},
               {12, 2, 1, 0.01},    {5000, 4, 1, 1e-6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", s " << c.s << ", p " << c.p);
    const int ref = required_reference(c.n, c.s, c.solutions, c.p, 0.01);
    const int got = kv_required(c.n, c.s, c.solutions, c.p, 0.01);
    // the tail is bounded by a geometric series: never below the exact count, and
    // at most one above it
    EXPECT_GE(got, ref);
    EXPECT_LE(got, ref + 1);
    EXPECT_GT(got, c.s);
  }
  // a larger alpha never asks for more
  EXPECT_LE(kv_required(1504, 4, 1, 9e-5, 1), kv_required(1504, 4, 1, 9e-5, 0.01));
  // none possible: a sure inlier, no match beyond the sample
  EXPECT_EQ(kv_required(100, 4, 1, 1.0, 0.01), 101);
  // The impossible answer is n + 1, a count no set can reach: 5 for four matches and, below, 4 for
  // three matches, fewer than one sample.
  EXPECT_EQ(kv_required(4, 4, 1, 1e-3, 0.01), 5);
  EXPECT_EQ(kv_required(3, 4, 1, 1e-3, 0.01), 4);
  // no chance at all: one inlier beyond the sample is enough
  EXPECT_EQ(kv_required(100, 4, 1, 0.0, 0.01), 5);
}

// kv_chance by its definition: the even spread over the middle 90 %, and the
// share of the n (n - 1) ordered pairs of points in one cell of side sqrt(pi) t
// (maps) or in one strip 2 t wide (the fundamental matrix, the largest over 32
// directions), cells and strips from the least coordinates, every pair looked at.
double chance_reference(int model, const std::vector<double> &x, double t)
{
  const int n = (int)x.size() / 2;
  // Without a pair of points nothing can be measured, and 1 is the most cautious chance.
  if (n < 2) return 1;
  double range[2], least[2];
  for (int j = 0; j < 2; ++j) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(x[2 * k + j]);
    std::sort(v.begin(), v.end());
    // Integer division cuts (n - 1) / 20 points from each end: for n = 300 that is 14, so the
    // range is v[285] - v[14]. The least coordinate below is taken before any cut.
    range[j] = v[n - 1 - (n - 1) / 20] - v[(n - 1) / 20];
    least[j] = v[0];
  }
  const double pi = 3.14159265358979312, w = range[0], h = range[1];
  // Stays 1 when either range is 0, as for points on a horizontal line, which makes the result 1.
  double even = 1;
  // The test compares with kv_chance to the bit, so these expressions must keep their order of
  // operations; an equal formula written differently may round differently.
  if (w > 0 && h > 0)
    even = model == KV_FUNDAMENTAL ? 2 * t * std::sqrt(1 / (w * w) + 1 / (h * h)) : pi * t * t * (1 / w) * (1 / h);
  double clustered = 0;
  if (model != KV_FUNDAMENTAL) {
    // A square of this side has the area pi t^2 of a disc of radius t: for t = 3 the side is 5.317
    // and the area 28.27.
    const double c = std::sqrt(pi) * t;
    double pairs = 0;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        pairs += a != b && std::floor((x[2 * a] - least[0]) / c) == std::floor((x[2 * b] - least[0]) / c) &&
                 std::floor((x[2 * a + 1] - least[1]) / c) == std::floor((x[2 * b + 1] - least[1]) / c);
    clustered = pairs / ((double)n * (n - 1));
  } else {
    // (u, v) is a unit vector starting along x and turned by pi / 32 on each pass. 32 steps cover
    // half a circle, and the other half would only repeat the directions with opposite sign.
    double u = 1, v = 0;
    for (int d = 0; d < 32; ++d) {
      std::vector<double> proj;
      for (int k = 0; k < n; ++k) proj.push_back(u * x[2 * k] + v * x[2 * k + 1]);
      const double low = *std::min_element(proj.begin(), proj.end());
      double pairs = 0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
          pairs += a != b && std::floor((proj[a] - low) * (1 / (2 * t))) == std::floor((proj[b] - low) * (1 / (2 * t)));
      clustered = std::fmax(clustered, pairs / ((double)n * (n - 1)));
      // The new u goes through u2 because the line for v still needs the old one.
      const double u2 = u * 0.99518472667219693 - v * 0.098017140329560604;
      v = u * 0.098017140329560604 + v * 0.99518472667219693;
      u = u2;
    }
  }
  // The larger of the two estimates counts, and the cap is needed because the even spread exceeds
  // 1 when t is large beside the ranges.
  return std::fmin(1, std::fmax(even, clustered));
}

TEST(KeyverifyCore, ChanceAgainstItsDefinition)
{
  // sets whose cells and strips are few enough to count, and sets spread so wide
  // that they are sorted instead
  Uniform r(5);
  std::vector<std::vector<double>> sets(6);
  for (int k = 0; k < 300; ++k) {
    // Set 0 is even, 1 has 35 clumps about 4 px wide, 2 has 9 thin rows, 3 and 4 span millions of
    // pixels, 4 in 6 far clumps, and 5 lies on a small integer lattice, with y at or below 0.
    sets[0].insert(sets[0].end(), {r(1, 640), r(1, 480)});
    sets[1].insert(sets[1].end(), {100.0 + 40 * (k % 5) + r(0, 4), 50.0 + 30 * (k % 7) + r(0, 4)});
    sets[2].insert(sets[2].end(), {r(1, 400), 20.0 + 25 * (k % 9) + r(0, 2)});
    sets[3].insert(sets[3].end(), {r(0, 1e6), r(0, 1e6)});
    sets[4].insert(sets[4].end(), {(k % 2) * 1e7 + r(0, 5), (k % 3) * 1e7 + r(0, 5)});
    sets[5].insert(sets[5].end(), {std::floor(r(0, 30)), -std::floor(r(0, 20))});
  }
  // Room for 300 points: 2 n doubles and 4 n integers, the same sizes as in the next test.
  std::vector<double> scratch(600);
  std::vector<int> iscratch(1200);
  for (size_t i = 0; i < sets.size(); ++i)
    for (int model : {KV_SIMILARITY, KV_HOMOGRAPHY, KV_FUNDAMENTAL})
      for (double t : {1.0, 3.0, 10.0}) {
        SCOPED_TRACE(testing::Message() << "set " << i << ", model " << model << ", t " << t);
        EXPECT_EQ(kv_chance(model, sets[i].data(), 300, t, scratch.data(), iscratch.data()),
                  chance_reference(model, sets[i], t));
      }
}

TEST(KeyverifyCore, ChanceFromTheSpreadAndTheClusteringOfThePoints)
{
  const double pi = 3.141592653589793;
  // points spread evenly at random over 640 x 480: the even spread's pi t^2 / (w h)
  // over the middle 90 %, and for the fundamental matrix 2 t sqrt(w^2 + h^2) / (w h)
  const int n = 768;
  std::vector<double> even;
  Uniform r(17);
  for (int k = 0; k < n; ++k) even.insert(even.end(), {r(1, 640), r(1, 480)});
  std::vector<double> scratch(2 * n);
  std::vector<int> iscratch(4 * n);
  std::vector<double> sorted;
  double range[2];
  for (int j = 0; j < 2; ++j) {
    sorted.clear();
    for (int k = 0; k < n; ++k) sorted.push_back(even[2 * k + j]);
    std::sort(sorted.begin(), sorted.end());
    // With n = 768, 38 points are cut at each end, which gives sorted[729] - sorted[38].
    range[j] = sorted[n - 1 - (n - 1) / 20] - sorted[(n - 1) / 20];
  }
  const double w = range[0], h = range[1];
  // The even spread must win over the counted pairs here. With ranges near 575 and 431 px it is
  // about 28.27 / 248000 = 1.1e-4. The formula is grouped differently from the code, hence a
  // comparison within a few units in the last place.
  EXPECT_DOUBLE_EQ(kv_chance(KV_HOMOGRAPHY, even.data(), n, 3, scratch.data(), iscratch.data()), pi * 9 / (w * h));
  EXPECT_DOUBLE_EQ(kv_chance(KV_AFFINE, even.data(), n, 3, scratch.data(), iscratch.data()), pi * 9 / (w * h));
  EXPECT_DOUBLE_EQ(kv_chance(KV_FUNDAMENTAL, even.data(), n, 3, scratch.data(), iscratch.data()),
                   6 * std::sqrt(w * w + h * h) / (w * h));
  // a lattice 20 px apart: its rows are lines, so a strip along one holds a 24th
  std::vector<double> grid;
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 24; ++j) grid.insert(grid.end(), {10.0 + 20 * i, 10.0 + 20 * j});
  // A strip 6 px wide holds one row of 32 points, so the share of pairs is 31 / 767 = 0.0404,
  // within 0.002 of 1 / 24 = 0.0417.
  EXPECT_NEAR(kv_chance(KV_FUNDAMENTAL, grid.data(), n, 3, scratch.data(), iscratch.data()), 1.0 / 24, 0.002);
  // the same number of points in 8 tight clusters: most pairs share a cell
  std::vector<double> clusters;
  // Both centre coordinates depend on k modulo 8 only, so there are 8 centres with 96 points each.
  // The offset 1e-6 k makes the points distinct and moves none by as much as 0.001 px. The share
  // of pairs is then about 95 / 767 = 0.124.
  for (int k = 0; k < n; ++k)
    clusters.insert(clusters.end(), {100.0 + 60 * (k % 8) + 1e-6 * k, 100.0 + 45 * (k * 3 % 8) + 1e-6 * k});
  const double c = kv_chance(KV_SIMILARITY, clusters.data(), n, 3, scratch.data(), iscratch.data());
  EXPECT_GT(c, 0.1);
  EXPECT_LT(c, 0.13);  // about 1/8: pairs in one cell
  // points along 10 horizontal rows (lines of text): a strip holds a row, so the
  // fundamental matrix's chance is about 1/10, where the even spread says 0.03
  std::vector<double> rows;
  // 7919 and 640 have no common factor, so x takes each of the 640 values before it repeats. Since
  // 640 is a multiple of 10 the row repeats with it, and the last 128 points equal the first 128.
  for (int k = 0; k < n; ++k) rows.insert(rows.end(), {1.0 + (k * 7919) % 640, 20.0 + 44 * (k % 10)});
  const double f = kv_chance(KV_FUNDAMENTAL, rows.data(), n, 3, scratch.data(), iscratch.data());
  EXPECT_NEAR(f, 0.1, 0.01);
  // degenerate spreads: a line, one point, no pair
  std::vector<double> flat;
  // y is constant, so the height of the spread is 0 and the chance is exactly 1, however wide the
  // points lie.
  for (int k = 0; k < 50; ++k) flat.insert(flat.end(), {1.0 + 10 * k, 7});
  EXPECT_EQ(kv_chance(KV_HOMOGRAPHY, flat.data(), 50, 3, scratch.data(), iscratch.data()), 1);
  EXPECT_EQ(kv_chance(KV_HOMOGRAPHY, even.data(), 1, 3, scratch.data(), iscratch.data()), 1);
  // a threshold as large as the spread
  EXPECT_EQ(kv_chance(KV_HOMOGRAPHY, even.data(), n, 1000, scratch.data(), iscratch.data()), 1);
  // the input stays as it was
  std::vector<double> copy = even;
  kv_chance(KV_FUNDAMENTAL, even.data(), n, 3, scratch.data(), iscratch.data());
  EXPECT_EQ(even, copy);
}

TEST(KeyverifyCore, ChanceSupportIsWeak)
{
  // random matches in a 320 x 240 image: the fundamental matrix takes about 5 % as
  // inliers, a homography within 10 px a few; both weak, the model still given
  Uniform r(21);
  Matches m;
  for (int k = 0; k < 500; ++k) {
    m.x1.insert(m.x1.end(), {r(1, 320), r(1, 240)});
    m.x2.insert(m.x2.end(), {r(1, 320), r(1, 240)});
    m.truth.push_back(0);
  }
  for (int model : {KV_FUNDAMENTAL, KV_HOMOGRAPHY}) {
    SCOPED_TRACE(model);
    const Fit f = verify(m, model, model == KV_FUNDAMENTAL ? 3 : 10);
    ASSERT_EQ(f.res.status, KV_WEAK);
    EXPECT_GE(f.res.ninliers, model == KV_FUNDAMENTAL ? 20 : 8);
    EXPECT_LT(f.res.kdistinct, f.res.required);
    EXPECT_EQ(f.res.ndistinct, 500);
    EXPECT_EQ(f.res.T[8], 1.0);
    int count = 0;
    for (unsigned char v : f.inliers) count += v;
    EXPECT_EQ(count, f.res.ninliers);
    // the bound over the hypotheses drawn, fewer than every minimal sample
    EXPECT_GT(f.res.hypotheses, 0);
    EXPECT_EQ(f.res.required, kv_required_drawn(500, kv_sample_size(model), f.res.hypotheses, f.res.chance,
                                                KV_SIGNIFICANCE));
    EXPECT_LE(f.res.required, kv_required(500, kv_sample_size(model), model == KV_FUNDAMENTAL ? 3 : 1,
                                          f.res.chance, KV_SIGNIFICANCE));
  }
  // a true homography of 100 of them is found
  Matches t = mapped(kHomography, 100, 0, 0, 3);
  for (int k = 0; k < 100; ++k) {
    m.x1[2 * k] = t.x1[2 * k] / 2;
    m.x1[2 * k + 1] = t.x1[2 * k + 1] / 2;
    const double H[9] = {kHomography[0] * 2, kHomography[1] * 2, kHomography[2], kHomography[3] * 2,
                         kHomography[4] * 2, kHomography[5], kHomography[6] * 2, kHomography[7] * 2, 1};
    apply(H, m.x1[2 * k], m.x1[2 * k + 1], &m.x2[2 * k], &m.x2[2 * k + 1]);
  }
  const Fit f = verify(m, KV_HOMOGRAPHY);
  ASSERT_EQ(f.res.status, KV_OK);
  EXPECT_GE(f.res.ninliers, 100);
  EXPECT_GE(f.res.kdistinct, f.res.required);
}

// Five matches of kHomography COPIES times each, then 100 random matches drawn
// with SEED.
static Matches copies_among_random(int copies, unsigned seed)
{
  Matches t = mapped(kHomography, 5, 0, 0, 8), m;
  Uniform r(seed);
  for (int copy = 0; copy < copies; ++copy) {
    m.x1.insert(m.x1.end(), t.x1.begin(), t.x1.end());
    m.x2.insert(m.x2.end(), t.x2.begin(), t.x2.end());
    m.truth.insert(m.truth.end(), 5, 1);
  }
  for (int k = 0; k < 100; ++k) {
    m.x1.insert(m.x1.end(), {r(1, 640), r(1, 480)});
    m.x2.insert(m.x2.end(), {r(1, 640), r(1, 480)});
    m.truth.push_back(0);
  }
  return m;
}

TEST(KeyverifyCore, RepeatedCorrespondencesCountOnce)
{
  // 5 correspondences of a homography 10 times each among 100 random matches:
  // 50 inliers but 5 distinct ones, fewer than the support of two samples: no
  // model
  Matches m = copies_among_random(10, 18);
  Fit f = verify(m, KV_HOMOGRAPHY);
  EXPECT_EQ(f.res.status, KV_NO_MODEL);
  EXPECT_EQ(f.res.ninliers, 0);
  // 100 true matches beside them: found, the copies counted once; a point of
  // image 1 at -0 and at 0 is one point
  Matches g = mapped(kHomography, 100, 0, 0, 9);
  m.x1.insert(m.x1.end(), g.x1.begin(), g.x1.end());
  m.x2.insert(m.x2.end(), g.x2.begin(), g.x2.end());
  m.truth.insert(m.truth.end(), g.truth.begin(), g.truth.end());
  m.x1.insert(m.x1.end(), {0.0, 7, -0.0, 7});
  m.x2.insert(m.x2.end(), {5, 5, 6, 6});
  m.truth.insert(m.truth.end(), 2, 0);
  f = verify(m, KV_HOMOGRAPHY);
  ASSERT_EQ(f.res.status, KV_OK);
  EXPECT_EQ(f.res.ninliers, 150);
  EXPECT_EQ(f.res.kdistinct, 105);
  EXPECT_EQ(f.res.ndistinct, 206);  // 5 + 100 + 100 + one of the two
}

// Two views of a scene (image 1 at the origin, image 2 turned by 0.15 rad about
// y): points in depth (kind 0), on one plane (kind 1), or the camera only turned
// (kind 2); a share `inliers` true with noise, the rest random.
Matches two_views(int n, double inliers, double noise, unsigned seed, int kind)
{
  const double a = 0.15, R[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const double t[3] = {kind == 2 ? 0.0 : -1.0, kind == 2 ? 0.0 : 0.1, kind == 2 ? 0.0 : 0.2};
  Uniform r(seed);
  Matches m;
  for (int k = 0; k < n; ++k) {
    double X[3] = {r(-3, 3), r(-2, 2), r(6, 12)}, Y[3];
    if (kind == 1) X[2] = 8 + 0.3 * X[0] + 0.2 * X[1];
    for (int i = 0; i < 3; ++i) Y[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
    double u = 500 * Y[0] / Y[2] + 320, v = 500 * Y[1] / Y[2] + 240;
    const bool in = r(0, 1) < inliers;
    if (!in) {
      u = r(1, 640);
      v = r(1, 480);
    } else {
      u += noise * r.normal();
      v += noise * r.normal();
    }
    m.x1.insert(m.x1.end(), {500 * X[0] / X[2] + 320, 500 * X[1] / X[2] + 240});
    m.x2.insert(m.x2.end(), {u, v});
    m.truth.push_back(in);
  }
  return m;
}

// The largest distance between the images of a 1000 x 800 image's corners by A
// and by B.
double corner_gap(const double *A, const double *B)
{
  double e = 0;
  for (double x : {1.0, 1000.0})
    for (double y : {1.0, 800.0}) {
      double u, v, p, q;
      apply(A, x, y, &u, &v);
      apply(B, x, y, &p, &q);
      e = std::fmax(e, std::hypot(u - p, v - q));
    }
  return e;
}

// n matches in a 1000 x 800 image, a share of them following H with noise (1 px),
// the rest random.
Matches diluted(const double *H, int n, double inliers, unsigned seed)
{
  Uniform r(seed);
  Matches m;
  for (int k = 0; k < n; ++k) {
    const double x = r(1, 1000), y = r(1, 800);
    double u, v;
    apply(H, x, y, &u, &v);
    const bool in = r(0, 1) < inliers;
    if (!in) {
      u = r(1, 1000);
      v = r(1, 800);
    } else {
      u += r.normal();
      v += r.normal();
    }
    m.x1.insert(m.x1.end(), {x, y});
    m.x2.insert(m.x2.end(), {u, v});
    m.truth.push_back(in);
  }
  return m;
}

// The faults a verifier must not commit, each as a small fixture with the sound
// answer: no model from copies or from many matches to one point, the true model
// among them found and significant, a band of matches is no homography, the same
// model whatever the seed, planar scenes no epipolar geometry.
TEST(KeyverifyCore, FaultFixtures)
{
  // rank 1: 400 points of image 1, 40 of them matched to one point of image 2
  {
    Uniform r(1);
    Matches m;
    for (int k = 0; k < 400; ++k) {
      m.x1.insert(m.x1.end(), {r(0, 1000), r(0, 800)});
      if (k < 40) {
        m.x2.insert(m.x2.end(), {500, 400});
      } else {
        m.x2.insert(m.x2.end(), {r(0, 1000), r(0, 800)});
      }
      m.truth.push_back(0);
    }
    for (int model = 0; model < 4; ++model) {
      SCOPED_TRACE(testing::Message() << "rank 1, model " << model);
      EXPECT_NE(verify(m, model).res.status, KV_OK);
    }
  }
  // five matches of a homography twenty times each, and 100 random: no model
  {
    const Matches m = copies_among_random(20, 31);
    for (int model = 0; model < 3; ++model) EXPECT_EQ(verify(m, model).res.status, KV_NO_MODEL) << model;
  }
  // 60 true matches, 100 to one point of image 2, 100 random: the true model,
  // significant
  {
    Matches m = diluted(kHomography, 260, 0, 2);
    Matches t = diluted(kHomography, 60, 1, 3);
    for (int k = 0; k < 60; ++k)
      for (int j = 0; j < 2; ++j) {
        m.x1[2 * k + j] = t.x1[2 * k + j];
        m.x2[2 * k + j] = t.x2[2 * k + j];
      }
    for (int k = 60; k < 160; ++k) {
      m.x2[2 * k] = 300;
      m.x2[2 * k + 1] = 300;
    }
    for (int seed = 0; seed < 3; ++seed) {
      const Fit f = verify(m, KV_HOMOGRAPHY, 3, seed);
      ASSERT_EQ(f.res.status, KV_OK) << seed;
      for (int k = 0; k < 260; ++k) EXPECT_EQ(f.inliers[k], k < 60) << k;
      EXPECT_LT(corner_gap(f.res.T, kHomography), 5);
    }
  }
  // true matches only along a line of image 1 (a band 2 px wide), among random
  // ones: the homography is not determined away from the band
  {
    Matches m = diluted(kHomography, 300, 0, 4);
    Uniform r(5);
    for (int k = 0; k < 60; ++k) {
      const double s = r(0, 1), x = 100 + 800 * s, y = 100 + 600 * s + r(-1, 1);
      m.x1[2 * k] = x;
      m.x1[2 * k + 1] = y;
      apply(kHomography, x, y, &m.x2[2 * k], &m.x2[2 * k + 1]);
    }
    const Fit f = verify(m, KV_HOMOGRAPHY);
    EXPECT_EQ(f.res.status, KV_DEGENERATE);
    EXPECT_EQ(f.res.degeneracy, KV_BAND);
  }
  // the same band and five matches off it among 20,000 random ones, all five
  // following a map that is the band's on the band's line and another away from
  // it: five points beyond a band are what chance gives a model tuned to them
  // among so many matches, so the map is still not determined
  {
    Matches m = diluted(kHomography, 20065, 0, 8);
    Uniform r(9);
    // G = H (I + e l'), the band's map on the line l'x = 0 through (100, 100) and
    // (900, 700)
    const double l[3] = {600, -800, 100 * 800 - 100 * 600}, e[3] = {0, 2e-4, 0};
    double G[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        G[3 * i + j] = kHomography[3 * i + j];
        for (int c = 0; c < 3; ++c) G[3 * i + j] += kHomography[3 * i + c] * e[c] * l[j];
      }
    for (int k = 0; k < 65; ++k) {
      const double t = r(0, 1), x = k < 60 ? 100 + 800 * t : r(1, 1000);
      const double y = k < 60 ? 100 + 600 * t + r(-1, 1) : r(1, 800);
      m.x1[2 * k] = x;
      m.x1[2 * k + 1] = y;
      apply(G, x, y, &m.x2[2 * k], &m.x2[2 * k + 1]);
    }
    // scores that rank the band and the five first, so that the model is found
    std::vector<double> score(m.n());
    for (int k = 0; k < m.n(); ++k) score[k] = k < 65 ? r(0, 0.5) : r(0.5, 1);
    const Fit f = verify(m, KV_HOMOGRAPHY, 3, 0, 10000, 0.999, score.data());
    EXPECT_GE(f.res.ninliers, 65);
    EXPECT_EQ(f.res.status, KV_DEGENERATE);
    EXPECT_EQ(f.res.degeneracy, KV_BAND);
  }
  // 28 matches of a map among 2,000 random ones: six on a short line, 17 in a
  // disc 8 px across, five in a short row far off; significant, but these points
  // leave the map loose at the far corners of their own box
  {
    Matches m = diluted(kHomography, 2000, 0, 10);
    Uniform r(11);
    const double G[9] = {0.9, 0.05, 30, -0.04, 1.1, 20, 1e-4, -5e-5, 1};
    for (int k = 0; k < 28; ++k) {
      const double a = r(0, 6.283185307179586), d = 8 * std::sqrt(r(0, 1));
      const double x = k < 6 ? 100 + 117 * k / 5.0 : k < 23 ? 600 + d * std::cos(a) : 850 + 20 * (k - 23);
      const double y = k < 6 ? 100 + 139 * k / 5.0 : k < 23 ? 300 + d * std::sin(a) : 700 + 5 * (k - 23);
      m.x1[2 * k] = x;
      m.x1[2 * k + 1] = y;
      apply(G, x, y, &m.x2[2 * k], &m.x2[2 * k + 1]);
      m.x2[2 * k] += r(-1, 1);
      m.x2[2 * k + 1] += r(-1, 1);
    }
    std::vector<double> score(m.n());
    for (int k = 0; k < m.n(); ++k) score[k] = k < 28 ? r(0, 0.5) : r(0.5, 1);
    const Fit f = verify(m, KV_HOMOGRAPHY, 3, 0, 10000, 0.999, score.data());
    EXPECT_GE(f.res.ninliers, 28);
    EXPECT_EQ(f.res.status, KV_DEGENERATE);
    EXPECT_EQ(f.res.degeneracy, KV_PARTIAL);
  }
  // a wall seen at a slant, 919 matches, 531 true: the same model for every seed
  // (its cost within 0.1 %, a match or two at the threshold in or out)
  {
    const double G[9] = {0.62, 0.05, 120, -0.2, 0.95, 40, -4e-4, 1e-5, 1};
    Matches m = diluted(G, 919, 0, 6), t = diluted(G, 531, 1, 7);
    std::copy(t.x1.begin(), t.x1.end(), m.x1.begin());
    std::copy(t.x2.begin(), t.x2.end(), m.x2.begin());
    const Fit first = verify(m, KV_HOMOGRAPHY, 3, 0);
    ASSERT_EQ(first.res.status, KV_OK);
    for (int seed = 1; seed < 10; ++seed) {
      const Fit f = verify(m, KV_HOMOGRAPHY, 3, seed);
      ASSERT_EQ(f.res.status, KV_OK);
      EXPECT_NEAR(f.res.cost, first.res.cost, 1e-3 * first.res.cost) << seed;
      int differ = 0;
      for (int k = 0; k < 919; ++k) differ += f.inliers[k] != first.inliers[k];
      EXPECT_LE(differ, 2) << seed;
      EXPECT_LT(corner_gap(f.res.T, G), 3) << seed;
    }
  }
  // two views: in depth an epipolar geometry; a plane, or a camera that only
  // turned, no epipolar geometry (degenerate, planar); at 50 and 20 % inliers
  for (double share : {0.5, 0.2})
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", inliers " << share);
      const Fit f = verify(two_views(1000, share, 0.5, 40 + kind, kind), KV_FUNDAMENTAL, 1.5);
      EXPECT_EQ(f.res.status, kind == 0 ? KV_OK : KV_DEGENERATE);
      EXPECT_EQ(f.res.degeneracy, kind == 0 ? 0 : KV_PLANAR);
    }
}

// Problems with a known homography among random matches, 1,000 of them, at 20,
// 10, 7 and 5 % inliers (the iteration cap raised as the share falls): every
// model found is the true one, within a few pixels at the corners, and the cap
// is enough for most; with scores that rank the true matches a little better
// than the wrong ones on average, a few dozen samples.
TEST(KeyverifyCore, FewInliers)
{
  struct Case {
    double share;
    int cap, problems, least;
  } cases[] = {{0.2, 10000, 5, 5}, {0.1, 10000, 5, 4}, {0.07, 100000, 5, 4}, {0.05, 1000000, 3, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "inliers " << c.share);
    int found = 0;
    for (int p = 0; p < c.problems; ++p) {
      const Matches m = diluted(kHomography, 1000, c.share, 300 + p);
      const Fit f = verify(m, KV_HOMOGRAPHY, 3, p, c.cap);
      if (f.res.status != KV_OK) continue;
      EXPECT_LT(corner_gap(f.res.T, kHomography), 5) << p;
      ++found;
    }
    EXPECT_GE(found, c.least);
    // scores: uniform in [0.4, 0.9] for the true matches, [0.5, 1] for the rest
    const Matches m = diluted(kHomography, 1000, c.share, 400);
    Uniform r(401);
    std::vector<double> score;
    for (unsigned char t : m.truth) score.push_back(t ? r(0.4, 0.9) : r(0.5, 1));
    const Fit f = verify(m, KV_HOMOGRAPHY, 3, 0, c.cap, 0.999, score.data());
    ASSERT_EQ(f.res.status, KV_OK);
    EXPECT_LT(corner_gap(f.res.T, kHomography), 5);
    EXPECT_LT(f.res.iterations, 2000);
  }
}

TEST(KeyverifyCore, JacobiEigenvectors)
{
  // The upper block has eigenvalues 2 - 1 = 1 and 2 + 1 = 3, and the separate entry gives 5. V is
  // stored by rows with one eigenvector per column.
  double A[9] = {2, 1, 0, 1, 2, 0, 0, 0, 5}, V[9], d[3];
  kv_jacobi(A, 3, V, d);
  // Sorted before comparing, so the test does not depend on the order in which the eigenvalues
  // come.
  std::vector<double> got(d, d + 3);
  std::sort(got.begin(), got.end());
  EXPECT_NEAR(got[0], 1, 1e-15);
  EXPECT_NEAR(got[1], 3, 1e-15);
  EXPECT_NEAR(got[2], 5, 1e-15);
  for (int k = 0; k < 3; ++k)  // unit columns
    EXPECT_NEAR(V[k] * V[k] + V[3 + k] * V[3 + k] + V[6 + k] * V[6 + k], 1, 1e-15);
}

// ---- the gateway ----

// The gateway on frames x1 and x2 (2 x n) matched column to column.
hx::Result call_core(const std::vector<double> &x1, const std::vector<double> &x2, double model, int nout = 3,
                     double maxdist = 3, double conf = 0.999, double maxit = 1000, double seed = 0)
{
  const int n = (int)x1.size() / 2;
  std::vector<double> m;
  // MATLAB counts columns from 1, so match k pairs column k of both frames.
  for (int k = 1; k <= n; ++k) m.insert(m.end(), {(double)k, (double)k});
  // Matrices are stored by columns, so the interleaved x and y of a Matches vector already have
  // the layout of a 2 x n array.
  hx::Array F1 = hx::mat(2, n, x1), F2 = hx::mat(2, n, x2), M = hx::mat(2, n, m);
  hx::Array C = hx::scalar(model), D = hx::scalar(maxdist), P = hx::scalar(conf), I = hx::scalar(maxit),
            S = hx::scalar(seed);
  return hx::call(mexFunction, nout, {F1.get(), F2.get(), M.get(), C.get(), D.get(), P.get(), I.get(), S.get()});
}

TEST(KeyverifyGateway, OutputsOfAFitAndOfNoFit)
{
  const Matches m = mapped(kHomography, 100, 0.3, 0, 6);
  hx::Result r = call_core(m.x1, m.x2, KV_HOMOGRAPHY);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.fault, "");
  EXPECT_EQ(r.leaked_blocks, 0);
  EXPECT_EQ(r.leaked_arrays, 0);
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 3}));
  const std::vector<double> T = hx::values(r.out[0].get());  // column-major
  const double Tr[9] = {T[0], T[3], T[6], T[1], T[4], T[7], T[2], T[5], T[8]};
  EXPECT_LT(model_gap(Tr, kHomography), 1e-9);
  const std::vector<double> in = hx::values(r.out[1].get());
  ASSERT_EQ(in.size(), 100u);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(in[k], (double)m.truth[k]);
  const std::vector<double> s = hx::values(r.out[2].get());
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[0], KV_OK);
  EXPECT_GT(s[9], 0);   // hypotheses
  EXPECT_EQ(s[11], 0);  // no degeneracy
  EXPECT_EQ(s[4], 100);
  EXPECT_EQ(s[6], 100);        // distinct matches
  EXPECT_EQ(s[7], s[2]);       // distinct inliers
  EXPECT_GT(s[7], s[5]);       // more than required
  EXPECT_GT(s[8], 0);          // the chance
  EXPECT_LT(s[8], 1e-3);

  // a weak model: given with its flags, status 3
  Matches u = mapped(kHomography, 300, 1, 0, 6);
  r = call_core(u.x1, u.x2, KV_SIMILARITY, 3, 20);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(hx::values(r.out[2].get())[0], KV_WEAK);
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 3}));
  double count = 0;
  for (double v : hx::values(r.out[1].get())) count += v;
  EXPECT_EQ(count, hx::values(r.out[2].get())[2]);
  EXPECT_GT(count, 0);

  r = call_core({1, 2, 3, 4}, {1, 2, 3, 4}, KV_HOMOGRAPHY);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{0, 0}));
  EXPECT_EQ(hx::values(r.out[1].get()), (std::vector<double>{0, 0}));
  EXPECT_EQ(hx::values(r.out[2].get())[0], KV_TOO_FEW);
  r = call_core({}, {}, KV_AFFINE, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{0, 0}));
  EXPECT_EQ(r.leaked_blocks, 0);
}

TEST(KeyverifyGateway, BadArguments)
{
  const std::vector<double> p = {1, 2, 3, 4};
  struct Case {
    double model, maxdist, conf, maxit, seed;
    const char *message;
  } cases[] = {
      {4, 3, 0.99, 10, 0, "MODEL must be 0, 1, 2 or 3"},
      {1.5, 3, 0.99, 10, 0, "MODEL must be 0, 1, 2 or 3"},
      {kNaN, 3, 0.99, 10, 0, "MODEL must be 0, 1, 2 or 3"},
      {1, 0, 0.99, 10, 0, "MAXDIST must be a positive finite scalar"},
      {1, kInf, 0.99, 10, 0, "MAXDIST must be a positive finite scalar"},
      {1, kNaN, 0.99, 10, 0, "MAXDIST must be a positive finite scalar"},
      {1, 3, 0, 10, 0, "CONF must be a scalar in (0, 1]"},
      {1, 3, 1.5, 10, 0, "CONF must be a scalar in (0, 1]"},
      {1, 3, kNaN, 10, 0, "CONF must be a scalar in (0, 1]"},
      {1, 3, 0.99, 0, 0, "MAXITER must be an integer from 1 to 2^31 - 1"},
      {1, 3, 0.99, 2.5, 0, "MAXITER must be an integer from 1 to 2^31 - 1"},
      {1, 3, 0.99, 3e9, 0, "MAXITER must be an integer from 1 to 2^31 - 1"},
      {1, 3, 0.99, 10, -1, "SEED must be an integer from 0 to 2^53"},
      {1, 3, 0.99, 10, 0.5, "SEED must be an integer from 0 to 2^53"},
      {1, 3, 0.99, 10, kInf, "SEED must be an integer from 0 to 2^53"},
  };
  for (const Case &c : cases) {
    const hx::Result r = call_core(p, p, c.model, 3, c.maxdist, c.conf, c.maxit, c.seed);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.fault, "");
  }
  // frames and matches: classes, shapes and indices
  const std::string frames1 = "F1 must be a real double or single matrix";
  const std::string frames2 = "F2 must be a real double or single matrix";
  const std::string rows1 = "F1 must be 2 x K points, 4 x K frames or 6 x K affine frames, not ";
  const std::string rows2 = "F2 must be 2 x K points, 4 x K frames or 6 x K affine frames, not ";
  const std::string shape = "M must be a 2 x N matrix of column indices";
  const std::string index = "M must hold integer column indices of F1 (row 1) and F2 (row 2)";
  hx::Array F = hx::mat(4, 3, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}), Fs = hx::typed(mxSINGLE_CLASS, {2, 3}, {1, 2, 3, 4, 5, 6});
  hx::Array row = hx::mat(1, 3), cplx = hx::make(mxDOUBLE_CLASS, {4, 3}, true), sp = hx::sparse(4, 3),
            i8 = hx::typed(mxINT8_CLASS, {4, 3}, {}), e00 = hx::mat(0, 0), e40 = hx::mat(4, 0),
            d128 = hx::mat(128, 3), r3 = hx::mat(3, 3), r5 = hx::typed(mxSINGLE_CLASS, {5, 3}, {}),
            e30 = hx::mat(3, 0), e03 = hx::mat(0, 3), cube = hx::make(mxDOUBLE_CLASS, {4, 3, 2}),
            F6 = hx::mat(6, 3, {1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0});
  hx::Array M = hx::mat(2, 2, {1, 1, 3, 3}), Mi = hx::typed(mxUINT16_CLASS, {2, 2}, {1, 1, 3, 3}),
            M3 = hx::mat(3, 2), Mout = hx::mat(2, 1, {4, 1}), Mfrac = hx::mat(2, 1, {1, 1.5}),
            Mzero = hx::mat(2, 1, {0, 1}), Mnan = hx::mat(2, 1, {kNaN, 1}), Mchar = hx::str("ab"),
            Mempty = hx::mat(0, 3), Mlogical = hx::make(mxLOGICAL_CLASS, {2, 2}),
            Mcplx = hx::make(mxDOUBLE_CLASS, {2, 2}, true);
  hx::Array c = hx::scalar(2), d = hx::scalar(3), q = hx::scalar(0.99), it = hx::scalar(10), sd = hx::scalar(0);
  struct Bad {
    const mxArray *f1, *f2, *m;
    std::string message;
  } bad[] = {{row.get(), F.get(), M.get(), rows1 + "1 x 3"},  {cplx.get(), F.get(), M.get(), frames1},
             {sp.get(), F.get(), M.get(), frames1},   {i8.get(), F.get(), M.get(), frames1},
             {F.get(), row.get(), M.get(), rows2 + "1 x 3"},  {F.get(), i8.get(), M.get(), frames2},
             {d128.get(), F.get(), M.get(), rows1 + "128 x 3"}, {F.get(), d128.get(), M.get(), rows2 + "128 x 3"},
             {r3.get(), F.get(), M.get(), rows1 + "3 x 3"},   {F.get(), r5.get(), M.get(), rows2 + "5 x 3"},
             {e30.get(), F.get(), M.get(), rows1 + "3 x 0"},  {e03.get(), F.get(), M.get(), rows1 + "0 x 3"},
             {cube.get(), F.get(), M.get(), rows1 + "4 x 3 x 2"},
             {F.get(), F.get(), M3.get(), shape},
             {F.get(), F.get(), Mchar.get(), "M must be numeric column indices, not char"},
             {F.get(), F.get(), Mlogical.get(), "M must be numeric column indices, not logical"},
             {F.get(), F.get(), Mcplx.get(), "M must be real and full, not complex"},  {F.get(), F.get(), Mout.get(), index},
             {F.get(), F.get(), Mfrac.get(), index},  {F.get(), F.get(), Mzero.get(), index},
             {F.get(), F.get(), Mnan.get(), index},   {e00.get(), F.get(), M.get(), index},
             {F.get(), e40.get(), M.get(), index}};
  for (const Bad &b : bad) {
    const hx::Result r = hx::call(mexFunction, 3, {b.f1, b.f2, b.m, c.get(), d.get(), q.get(), it.get(), sd.get()});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, b.message);
    EXPECT_EQ(r.fault, "");
  }
  // legal: single points, 6 x K affine frames, integer matches, no matches at all
  for (const mxArray *m : {M.get(), Mi.get(), Mempty.get()}) {
    const hx::Result r = hx::call(mexFunction, 3, {Fs.get(), F6.get(), m, c.get(), d.get(), q.get(), it.get(), sd.get()});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::values(r.out[2].get())[0], KV_TOO_FEW);
    EXPECT_EQ(hx::values(r.out[1].get()).size(), m == Mempty.get() ? 0u : 2u);
    EXPECT_EQ(r.leaked_blocks, 0);
  }
  // scores: [] or one double per match
  hx::Array none = hx::mat(0, 0), two = hx::mat(1, 2, {0.5, 0.25}), three = hx::mat(3, 1),
            s32 = hx::typed(mxSINGLE_CLASS, {1, 2}, {}), scplx = hx::make(mxDOUBLE_CLASS, {1, 2}, true);
  for (const mxArray *sc : {none.get(), two.get()})
    EXPECT_TRUE(hx::call(mexFunction, 3, {F.get(), F.get(), M.get(), c.get(), d.get(), q.get(), it.get(), sd.get(), sc}).ok);
  for (const mxArray *sc : {three.get(), s32.get(), scplx.get()})
    EXPECT_EQ(hx::call(mexFunction, 3, {F.get(), F.get(), M.get(), c.get(), d.get(), q.get(), it.get(), sd.get(), sc})
                  .error,
              "SCORE must be [] or a real double array of one value per match");
  EXPECT_EQ(hx::call(mexFunction, 1, {F.get(), F.get()}).error,
            "Eight or nine input arguments required: F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED[, SCORE]");
  EXPECT_EQ(hx::call(mexFunction, 4, {F.get(), F.get(), M.get(), c.get(), d.get(), q.get(), it.get(), sd.get()}).error,
            "Too many output arguments");
}

}  // namespace
