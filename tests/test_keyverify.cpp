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

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Uniform numbers from the engine's raw output (the engine's sequence is fixed by
// the language; distributions are not).
struct Uniform {
  std::mt19937 g;
  explicit Uniform(unsigned seed) : g(seed) {}
  double operator()(double lo, double hi) { return lo + (hi - lo) * (g() / 4294967296.0); }
  double normal() {  // a normal number from two uniforms in (0, 1)
    const double a = (g() + 0.5) / 4294967296.0, b = (g() + 0.5) / 4294967296.0;
    return std::sqrt(-2 * std::log(a)) * std::cos(6.283185307179586 * b);
  }
};

struct Matches {
  std::vector<double> x1, x2;
  std::vector<unsigned char> truth;  // 1 where the match follows the model
  int n() const { return (int)truth.size(); }
};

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
    const bool out = r(0, 1) < outliers;
    if (out) {
      double a, b;
      do {
        a = r(-50, 700);
        b = r(-50, 550);
      } while (std::hypot(a - u, b - v) < 20);
      u = a;
      v = b;
    } else if (noise > 0) {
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
           double conf = 0.999)
{
  const KvOptions opt = {model, maxdist, conf, maxit, seed};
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
  double big = 0, gap = 0;
  for (int j = 0; j < 9; ++j) {
    big = std::fmax(big, std::fabs(B[j] / B[8]));
    gap = std::fmax(gap, std::fabs(A[j] / A[8] - B[j] / B[8]));
  }
  return gap / big;
}

const double kSimilarity[9] = {0.75 * 0.8660254037844387, -0.75 * 0.5, 180, 0.75 * 0.5, 0.75 * 0.8660254037844387, -20, 0, 0, 1};
const double kAffine[9] = {0.9, 0.2, 15, -0.15, 1.1, 30, 0, 0, 1};
const double kHomography[9] = {0.8, 0.1, 40, -0.05, 0.9, 25, 2e-4, -1e-4, 1};

TEST(KeyverifyCore, RecoversEachMapExactlyAmongOutliers)
{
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
    EXPECT_LT(model_gap(f.res.T, c.T), 1e-9);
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

TEST(KeyverifyCore, NoisyHomographyKeepsTheInliersAndDropsTheOutliers)
{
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
  const double f = 500, cx = 320, cy = 240;
  const double a = 0.15;  // a turn about the y axis
  const double R[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const double t[3] = {-1, 0.1, 0.2};
  Uniform r(3);
  Matches m;
  for (int k = 0; k < 300; ++k) {
    const double X[3] = {r(-3, 3), r(-2, 2), r(6, 12)};
    double Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
    const double x = f * X[0] / X[2] + cx, y = f * X[1] / X[2] + cy;
    double u = f * Y[0] / Y[2] + cx, v = f * Y[1] / Y[2] + cy;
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
  const double det = F[0] * (F[4] * F[8] - F[5] * F[7]) - F[1] * (F[3] * F[8] - F[5] * F[6]) +
                     F[2] * (F[3] * F[7] - F[4] * F[6]);
  double norm = 0;
  for (int j = 0; j < 9; ++j) norm += F[j] * F[j];
  EXPECT_LT(std::fabs(det), 1e-12 * std::pow(norm, 1.5));
}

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
  cases.push_back({"five: fewer than the support", KV_HOMOGRAPHY, mapped(kHomography, 5, 0, 0, 1), KV_NO_MODEL});
  Matches same;
  for (int k = 0; k < 50; ++k) {
    same.x1.insert(same.x1.end(), {10, 20});
    same.x2.insert(same.x2.end(), {30, 40});
    same.truth.push_back(1);
  }
  for (int model = 0; model < 4; ++model) cases.push_back({"one repeated point", model, same, KV_NO_MODEL});
  Matches line;
  for (int k = 0; k < 50; ++k) {
    line.x1.insert(line.x1.end(), {10.0 + k, 20.0 + 2 * k});
    line.x2.insert(line.x2.end(), {5.0 + k, 7.0 - k});
    line.truth.push_back(1);
  }
  cases.push_back({"collinear points", KV_HOMOGRAPHY, line, KV_NO_MODEL});
  cases.push_back({"collinear points", KV_AFFINE, line, KV_NO_MODEL});
  Matches noise = mapped(kHomography, 200, 1, 0, 9);  // all outliers
  cases.push_back({"random matches", KV_HOMOGRAPHY, noise, KV_NO_MODEL});
  Matches nonfinite = mapped(kHomography, 60, 0, 0, 2);
  for (int k = 0; k < 60; ++k) nonfinite.x1[2 * k + (k % 2)] = k % 3 ? kNaN : kInf;
  cases.push_back({"no finite point", KV_HOMOGRAPHY, nonfinite, KV_TOO_FEW});
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", model " << c.model);
    const Fit f = verify(c.m, c.model, 3, 0, 2000);
    EXPECT_EQ(f.res.status, c.status);
    EXPECT_EQ(f.res.ninliers, 0);
    for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], 0.0);
    EXPECT_EQ(f.inliers, std::vector<unsigned char>(c.m.n(), 0));
  }
}

TEST(KeyverifyCore, NonFiniteMatchesAreNeverInliers)
{
  Matches m = mapped(kAffine, 100, 0.2, 0, 4);
  const int bad[] = {3, 10, 50, 77};
  const double values[] = {kNaN, kInf, -kInf, kNaN};
  for (int j = 0; j < 4; ++j) {
    (j % 2 ? m.x2 : m.x1)[2 * bad[j] + j % 2] = values[j];
    m.truth[bad[j]] = 0;
  }
  const Fit f = verify(m, KV_AFFINE);
  ASSERT_EQ(f.res.status, KV_OK);
  EXPECT_EQ(f.res.nvalid, 96);
  EXPECT_EQ(f.inliers, m.truth);
  EXPECT_LT(model_gap(f.res.T, kAffine), 1e-9);
}

TEST(KeyverifyCore, AFewWildPointsDoNotSqueezeTheOthers)
{
  // finite but absurd coordinates: outliers, and the rest still fit
  Matches m = mapped(kHomography, 200, 0.2, 0, 14);
  const int wild[] = {0, 7, 99};
  const double values[] = {1e20, -1e250, 1e300};
  for (int j = 0; j < 3; ++j) {
    m.x1[2 * wild[j]] = values[j];
    m.truth[wild[j]] = 0;
  }
  for (int model : {KV_AFFINE, KV_HOMOGRAPHY}) {
    const Fit f = verify(m, model);
    ASSERT_EQ(f.res.status, KV_OK);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.inliers[wild[j]], 0);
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
  // the generator is splitmix64: fixed numbers on every machine
  uint64_t state = 0;
  EXPECT_EQ(kv_next(&state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(kv_next(&state), 0x6E789E6AA1B965F4ULL);
  for (int k = 0; k < 1000; ++k) {
    const int r = kv_below(&state, 7);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 7);
  }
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
  const double H[9] = {0x1.993f6a1f3992cp-1,  0x1.986019826ef8dp-4, 0x1.404629aa2a84cp+5,
                       -0x1.9a94c58e2c02cp-5, 0x1.cc256341130bep-1, 0x1.937ca894ea2abp+4,
                       0x1.a22834faddbf9p-13, -0x1.ab920de5b7fabp-14, 0x1p+0};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], H[j]) << j << ": " << std::hexfloat << f.res.T[j];
  EXPECT_EQ(f.res.iterations, 91);
  EXPECT_EQ(f.res.ninliers, 156);
  EXPECT_EQ(f.res.residual, 0x1.93d6c575b3e3p-2) << std::hexfloat << f.res.residual;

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
  const double F[9] = {0x1.ac3c72f9573aap-21,  0x1.92c28ca00dd77p-18, -0x1.909ddb7e2b892p-9,
                       0x1.54889708adb53p-19,  0x1.8a5f18697dfbcp-25, -0x1.03128deefaec2p-6,
                       0x1.045ddcb584994p-11,  0x1.a3dedc966f94cp-7,  0x1p+0};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(f.res.T[j], F[j]) << j << ": " << std::hexfloat << f.res.T[j];
  EXPECT_EQ(f.res.iterations, 49);
  EXPECT_EQ(f.res.ninliers, 150);
  EXPECT_EQ(f.res.residual, 0x1.30bef67189125p-3) << std::hexfloat << f.res.residual;
  EXPECT_EQ(f.inliers, s.truth);
}

TEST(KeyverifyCore, IterationsForAConfidence)
{
  // log(0.01) / log(1 - 0.5^4) = 71.4
  EXPECT_EQ(kv_needed_iterations(0.5, 4, 0.99, 10000), 72);
  EXPECT_EQ(kv_needed_iterations(1.0, 4, 0.99, 10000), 1);
  EXPECT_EQ(kv_needed_iterations(0.0, 4, 0.99, 10000), 10000);
  EXPECT_EQ(kv_needed_iterations(0.1, 7, 0.999, 500), 500);
  EXPECT_EQ(kv_needed_iterations(0.9, 2, 1.0, 300), 300);
}

TEST(KeyverifyCore, JacobiEigenvectors)
{
  double A[9] = {2, 1, 0, 1, 2, 0, 0, 0, 5}, V[9], d[3];
  kv_jacobi(A, 3, V, d);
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
  for (int k = 1; k <= n; ++k) m.insert(m.end(), {(double)k, (double)k});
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
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0], KV_OK);
  EXPECT_EQ(s[4], 100);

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
  const std::string frames1 = "F1 must be a real double or single matrix with x and y in its first two rows";
  const std::string frames2 = "F2 must be a real double or single matrix with x and y in its first two rows";
  const std::string shape = "M must be a 2 x N matrix of column indices";
  const std::string index = "M must hold integer column indices of F1 (row 1) and F2 (row 2)";
  hx::Array F = hx::mat(4, 3, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}), Fs = hx::typed(mxSINGLE_CLASS, {2, 3}, {1, 2, 3, 4, 5, 6});
  hx::Array row = hx::mat(1, 3), cplx = hx::make(mxDOUBLE_CLASS, {4, 3}, true), sp = hx::sparse(4, 3),
            i8 = hx::typed(mxINT8_CLASS, {4, 3}, {}), e00 = hx::mat(0, 0), e40 = hx::mat(4, 0);
  hx::Array M = hx::mat(2, 2, {1, 1, 3, 3}), Mi = hx::typed(mxUINT16_CLASS, {2, 2}, {1, 1, 3, 3}),
            M3 = hx::mat(3, 2), Mout = hx::mat(2, 1, {4, 1}), Mfrac = hx::mat(2, 1, {1, 1.5}),
            Mzero = hx::mat(2, 1, {0, 1}), Mnan = hx::mat(2, 1, {kNaN, 1}), Mchar = hx::str("ab"),
            Mempty = hx::mat(0, 3);
  hx::Array c = hx::scalar(2), d = hx::scalar(3), q = hx::scalar(0.99), it = hx::scalar(10), sd = hx::scalar(0);
  struct Bad {
    const mxArray *f1, *f2, *m;
    std::string message;
  } bad[] = {{row.get(), F.get(), M.get(), frames1},  {cplx.get(), F.get(), M.get(), frames1},
             {sp.get(), F.get(), M.get(), frames1},   {i8.get(), F.get(), M.get(), frames1},
             {F.get(), row.get(), M.get(), frames2},  {F.get(), F.get(), M3.get(), shape},
             {F.get(), F.get(), Mchar.get(), shape},  {F.get(), F.get(), Mout.get(), index},
             {F.get(), F.get(), Mfrac.get(), index},  {F.get(), F.get(), Mzero.get(), index},
             {F.get(), F.get(), Mnan.get(), index},   {e00.get(), F.get(), M.get(), index},
             {F.get(), e40.get(), M.get(), index}};
  for (const Bad &b : bad) {
    const hx::Result r = hx::call(mexFunction, 3, {b.f1, b.f2, b.m, c.get(), d.get(), q.get(), it.get(), sd.get()});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, b.message);
    EXPECT_EQ(r.fault, "");
  }
  // legal: single frames, integer matches, no matches at all
  for (const mxArray *m : {M.get(), Mi.get(), Mempty.get()}) {
    const hx::Result r = hx::call(mexFunction, 3, {Fs.get(), F.get(), m, c.get(), d.get(), q.get(), it.get(), sd.get()});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::values(r.out[2].get())[0], KV_TOO_FEW);
    EXPECT_EQ(hx::values(r.out[1].get()).size(), m == Mempty.get() ? 0u : 2u);
    EXPECT_EQ(r.leaked_blocks, 0);
  }
  EXPECT_EQ(hx::call(mexFunction, 1, {F.get(), F.get()}).error,
            "Eight input arguments required: F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED");
  EXPECT_EQ(hx::call(mexFunction, 4, {F.get(), F.get(), M.get(), c.get(), d.get(), q.get(), it.get(), sd.get()}).error,
            "Too many output arguments");
}

}  // namespace
