// keyangle: histogram, smoothing, peaks, the per-call core and the gateway, through the harness.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#include "keyangle/keyangle.h"
#include "octave_tile.h"

namespace {

const double kCircle = 6.28318530717958;
using Vec = std::vector<double>;

// ---------------------------------------------------------------------------
// The contract's loops written out plainly: every pixel of the square, the disc
// test on each, fmod and atan2 for every direction. The optimised core must give
// the same bits. A direction that is not a number is skipped (it has no bin).

void plain_histogram(double *H, const double *G, int M, int N, double x, double y, int xi, int yi,
                     double sigmaw, int W)
{
  for (int b = 0; b < 36; ++b) H[b] = 0;
  for (int xs = std::max(-W, 1 - xi); xs <= std::min(W, N - 2 - xi); ++xs)
    for (int ys = std::max(-W, 1 - yi); ys <= std::min(W, M - 2 - yi); ++ys) {
      const int X = xi + xs, Y = yi + ys;
      const double dx = X - x, dy = Y - y;
      const double r2 = dx * dx + dy * dy;
      if (r2 >= W * W + 0.5) continue;
      const double Dx = 0.5 * (G[Y + M * (X + 1)] - G[Y + M * (X - 1)]);
      const double Dy = 0.5 * (G[Y + 1 + M * X] - G[Y - 1 + M * X]);
      const double win = std::exp(-r2 / (2 * (sigmaw * sigmaw)));
      const double mod = std::sqrt(Dx * Dx + Dy * Dy);
      const double theta = std::fmod(std::atan2(Dy, Dx) + kCircle, kCircle);
      if (std::isnan(theta)) continue;
      const int bin = (int)(36 * theta / kCircle);
      H[bin] += win * mod;
    }
}

void plain_smooth(double *H)
{
  for (int iter = 0; iter < 6; ++iter) {
    double prev = H[35];
    for (int i = 0; i < 36; ++i) {
      double newh = (prev + H[i] + H[(i + 1) % 36]) / 3.0;
      prev = H[i];
      H[i] = newh;
    }
  }
}

Vec plain_peaks(const double *H)
{
  double maxh = H[0];
  for (int i = 1; i < 36; ++i) maxh = H[i] > maxh ? H[i] : maxh;
  Vec th;
  for (int i = 0; i < 36; ++i) {
    double h0 = H[i], hm = H[(i + 35) % 36], hp = H[(i + 1) % 36];
    if (h0 > 0.8 * maxh && h0 > hm && h0 > hp) {
      double di = -0.5 * (hp - hm) / (hp + hm - 2 * h0);
      th.push_back(kCircle * (i + di + 0.5) / 36);
    }
  }
  return th;
}

// Oriented frames of well-formed keypoints (no degenerate parameters).
Vec plain_orientations(const Vec &P, const Vec &G, int M, int N, int L, int S, int smin, double sigma0)
{
  Vec out;
  for (size_t p = 0; p < P.size() / 3; ++p) {
    double x = P[3 * p], y = P[3 * p + 1], s = P[3 * p + 2];
    int xi = (int)(x + 0.5), yi = (int)(y + 0.5), si = (int)(s + 0.5) - smin;
    double sigmaw = (sigma0 * 1.5) * std::pow(2.0, s / S);
    int W = (int)std::floor(3 * sigmaw);
    if (xi < 0 || xi > N - 1 || yi < 0 || yi > M - 1 || si < 0 || si > L - 1) continue;
    double H[36];
    plain_histogram(H, G.data() + (size_t)M * N * si, M, N, x, y, xi, yi, sigmaw, W);
    plain_smooth(H);
    for (double th : plain_peaks(H)) {
      out.push_back(x);
      out.push_back(y);
      out.push_back(s);
      out.push_back(th);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixtures: octaves and allocation operations with counters.

Vec random_octave(int M, int N, int L, unsigned seed, int levels = 0)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vec G((size_t)M * N * L);
  for (double &v : G) v = levels ? std::floor(u(rng) * levels) : u(rng);
  return G;
}

// A smooth field: sums of a few waves, so gradients vary slowly as in a blurred image.
Vec smooth_octave(int M, int N, int L, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vec G((size_t)M * N * L);
  for (int l = 0; l < L; ++l) {
    double a[4], fx[4], fy[4], ph[4];
    for (int k = 0; k < 4; ++k) a[k] = u(rng), fx[k] = 0.3 * u(rng), fy[k] = 0.3 * u(rng), ph[k] = 6 * u(rng);
    for (int X = 0; X < N; ++X)
      for (int Y = 0; Y < M; ++Y) {
        double v = 0;
        for (int k = 0; k < 4; ++k) v += a[k] * std::sin(fx[k] * X + fy[k] * Y + ph[k]);
        G[Y + (size_t)M * X + (size_t)M * N * l] = v;
      }
  }
  return G;
}

// G = cos(phi) X + sin(phi) Y: the same gradient (cos phi, sin phi) everywhere.
Vec ramp_level(int M, int N, double phi)
{
  Vec G((size_t)M * N);
  for (int X = 0; X < N; ++X)
    for (int Y = 0; Y < M; ++Y) G[Y + (size_t)M * X] = std::cos(phi) * X + std::sin(phi) * Y;
  return G;
}

// G = |Y - ridge|: direction -pi/2 above the ridge row, pi/2 below it.
Vec roof_octave(int M, int N, int L, int ridge)
{
  Vec G((size_t)M * N * L);
  for (int l = 0; l < L; ++l)
    for (int X = 0; X < N; ++X)
      for (int Y = 0; Y < M; ++Y) G[Y + (size_t)M * X + (size_t)M * N * l] = std::abs(Y - ridge);
  return G;
}

struct AllocLog {
  int mallocs = 0, reallocs = 0;
  std::vector<size_t> sizes;  // bytes asked for, in order
  std::string notices;
};
AllocLog g_log;

void *log_malloc(size_t n)
{
  g_log.mallocs++;
  g_log.sizes.push_back(n);
  return std::malloc(n ? n : 1);
}
void *log_realloc(void *p, size_t n)
{
  g_log.reallocs++;
  g_log.sizes.push_back(n);
  return std::realloc(p, n ? n : 1);
}
void log_notice(const char *line) { g_log.notices += line; }

struct Oriented {
  Vec frames;
  std::string notices;
};

Oriented core(const Vec &P, const Vec &G, int M, int N, int L, int S, int smin, double sigma0)
{
  g_log = AllocLog();
  int NL = -1;
  double *buf = compute_orientations(P.data(), (int)(P.size() / 3), G.data(), M, N, L, S, smin, sigma0,
                                     log_malloc, log_realloc, log_notice, &NL);
  Oriented r{Vec(buf, buf + 4 * (size_t)NL), g_log.notices};
  std::free(buf);
  return r;
}

bool same_bits(const Vec &a, const Vec &b)
{
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// lanes: the kernels' width (0 the module's own choice; 2, 4, 8 doubles, each at
// most what the processor runs).
Vec histogram(const Vec &level, int M, int N, double x, double y, double sigmaw, int W, int lanes = 0)
{
  Vec H(36, -1.0);
  orientation_histogram_lanes(H.data(), level.data(), M, N, x, y, (int)(x + 0.5), (int)(y + 0.5), sigmaw, W,
                              lanes);
  return H;
}

// The widths a test runs: the module's choice and every instance of the kernels.
const int kLanes[] = {0, 2, 4, 8};

Vec reference_histogram(const Vec &level, int M, int N, double x, double y, double sigmaw, int W)
{
  Vec H(36);
  plain_histogram(H.data(), level.data(), M, N, x, y, (int)(x + 0.5), (int)(y + 0.5), sigmaw, W);
  return H;
}

// ---------------------------------------------------------------------------
// orientation_histogram

TEST(OrientationHistogram, MatchesThePlainLoopsToTheBit)
{
  // Fields with every kind of gradient: random, slowly varying, few grey values
  // (many zero and axis-aligned gradients, signed zeros of differences), a flat
  // level, and ramps along directions on and beside the bin edges. Every width of
  // the kernels.
  const int M = 41, N = 37;
  std::vector<Vec> levels = {random_octave(M, N, 1, 1), smooth_octave(M, N, 1, 2), random_octave(M, N, 1, 3, 3),
                             random_octave(M, N, 1, 4, 2), Vec((size_t)M * N, 0.25)};
  for (int k = 0; k <= 36; k += 3)
    for (double nudge : {-1e-15, 0.0, 1e-15, 3e-4})
      levels.push_back(ramp_level(M, N, k * kCircle / 36 + nudge));
  const double positions[][2] = {{20, 20},     {20.3, 19.7}, {0, 0},      {36, 40},     {-0.4, 3.2},
                                 {36.49, 0.5}, {1.5, 38.5},  {12.25, 7.75}, {18.999, 21.001}};
  // 1e-170: 2 sigmaw^2 underflows to 0, so the keypoint's own pixel weighs NaN.
  const double sigmas[] = {1e-170, 0.2, 1.0, 2.4, 3.5266, 6.1};
  int checked = 0;
  for (const Vec &G : levels)
    for (auto &pos : positions)
      for (double sigmaw : sigmas) {
        const int W = (int)std::floor(3 * sigmaw);
        Vec want = reference_histogram(G, M, N, pos[0], pos[1], sigmaw, W);
        for (int lanes : kLanes) {
          Vec got = histogram(G, M, N, pos[0], pos[1], sigmaw, W, lanes);
          ASSERT_TRUE(same_bits(got, want))
              << "x " << pos[0] << " y " << pos[1] << " sigmaw " << sigmaw << " lanes " << lanes;
        }
        ++checked;
      }
  EXPECT_GT(checked, 1000);
}

TEST(OrientationHistogram, FineDirectionSweepAcrossEveryBinEdge)
{
  // Uniform gradients at 1e-13 steps around each edge k 2pi/36: the polynomial
  // arctangent must hand every near-edge direction to the exact one.
  const int M = 5, N = 5;
  for (int k = 0; k < 36; ++k)
    for (int j = -20; j <= 20; ++j) {
      const double phi = k * kCircle / 36 + j * 1e-13;
      Vec G = ramp_level(M, N, phi);
      // W = 1: the disc holds the keypoint and its four neighbours.
      Vec want = reference_histogram(G, M, N, 2, 2, 1.0, 1);
      for (int lanes : kLanes)
        ASSERT_TRUE(same_bits(histogram(G, M, N, 2, 2, 1.0, 1, lanes), want))
            << "edge " << k << " step " << j << " lanes " << lanes;
    }
}

TEST(OrientationHistogram, RampPutsAllItsMassInOneBin)
{
  const int M = 30, N = 30;
  const double phi = 0.61;  // 34.95 degrees: bin 3
  Vec H = histogram(ramp_level(M, N, phi), M, N, 15, 15, 2.0, 6);
  for (int b = 0; b < 36; ++b) {
    if (b == 3)
      EXPECT_GT(H[b], 10.0);
    else
      EXPECT_EQ(H[b], 0.0) << b;
  }
}

TEST(OrientationHistogram, DirectionJustBelowTheFullCircleFallsInTheLastBin)
{
  // Only the keypoint's own pixel: W = 0 and r2 = 0 < 0.5.
  const int M = 3, N = 3;
  Vec G(9, 0.0);
  G[1 + 3 * 2] = 2.0;     // G(2, 1): Dx = 1
  G[2 + 3 * 1] = -2e-12;  // G(1, 2): Dy = -1e-12
  Vec H = histogram(G, M, N, 1, 1, 0.3, 0);
  for (int b = 0; b < 35; ++b) EXPECT_EQ(H[b], 0.0) << b;
  EXPECT_NEAR(H[35], 1.0, 1e-12);

  // A zero gradient adds weight 0: the histogram stays all zero.
  Vec flat(9, 4.0);
  EXPECT_EQ(histogram(flat, M, N, 1, 1, 0.3, 0), Vec(36, 0.0));
}

TEST(OrientationHistogram, WindowStaysOnePixelInsideTheLevel)
{
  // A keypoint on the corner pixel: its window starts at X = Y = 1, so no sample
  // reads outside the level (the sanitizer build checks the reads).
  const int M = 6, N = 7;
  Vec G = random_octave(M, N, 1, 9);
  for (auto pos : {std::pair<double, double>{0, 0}, {6, 5}, {0, 5}, {6, 0}}) {
    Vec got = histogram(G, M, N, pos.first, pos.second, 2.0, 6);
    EXPECT_TRUE(same_bits(got, reference_histogram(G, M, N, pos.first, pos.second, 2.0, 6)));
    double sum = 0;
    for (double v : got) sum += v;
    EXPECT_GT(sum, 0.0);
  }

  // Fewer than 3 rows or columns: no pixel has both neighbours, the window is empty.
  for (auto mn : {std::pair<int, int>{2, 9}, {9, 2}, {1, 1}}) {
    Vec g = random_octave(mn.first, mn.second, 1, 5);
    EXPECT_EQ(histogram(g, mn.first, mn.second, 0, 0, 2.0, 6), Vec(36, 0.0));
  }
}

TEST(OrientationHistogram, NotANumberSampleIsSkipped)
{
  // A NaN in the level makes the gradients next to it NaN: those samples have no
  // direction and no bin; the others are summed as usual.
  const int M = 15, N = 15;
  Vec G = smooth_octave(M, N, 1, 7);
  Vec H_clean = histogram(G, M, N, 7, 7, 1.5, 4);
  G[7 + M * 9] = NAN;
  G[6 + M * 5] = INFINITY;
  Vec H = histogram(G, M, N, 7, 7, 1.5, 4);
  EXPECT_TRUE(same_bits(H, reference_histogram(G, M, N, 7, 7, 1.5, 4)));
  double clean = 0, with_nan = 0;
  for (int b = 0; b < 36; ++b) {
    clean += H_clean[b];
    if (std::isfinite(H[b])) with_nan += H[b];
  }
  EXPECT_GT(with_nan, 0.0);
  EXPECT_LT(with_nan, clean + 1e-9);
}

TEST(OrientationHistogram, NegativeHalfWidthIsAnEmptyWindow)
{
  Vec G = random_octave(9, 9, 1, 2);
  EXPECT_EQ(histogram(G, 9, 9, 4, 4, 1.0, -3), Vec(36, 0.0));
  EXPECT_EQ(histogram(G, 9, 9, 4, 4, 1.0, INT_MIN), Vec(36, 0.0));
}

// ---------------------------------------------------------------------------
// smooth_histogram

TEST(SmoothHistogram, LastBinUsesTheAlreadySmoothedFirstBin)
{
  // One unit in bin 0, six in-place passes, values from exact rational arithmetic.
  // A pure circular mean would give the symmetric 0.1728... in bins 1 and 35 and
  // nothing left of bin 30.
  Vec H(36, 0.0);
  H[0] = 1.0;
  smooth_histogram(H.data());
  const struct {
    int bin;
    double value;
  } expect[] = {{0, 24583.0 / 177147}, {1, 8218.0 / 59049},     {2, 2122.0 / 19683},   {6, 1.0 / 729},
                {7, 0.0},             {17, 0.0},               {29, 0.0},             {30, 1.0 / 2187},
                {34, 12190.0 / 177147}, {35, 55942.0 / 531441}};
  for (auto &e : expect) EXPECT_NEAR(H[e.bin], e.value, 1e-16) << e.bin;
}

TEST(SmoothHistogram, FlatStaysFlat)
{
  for (double v : {0.0, 5.0, 0.3}) {
    Vec H(36, v);
    smooth_histogram(H.data());
    for (double h : H) EXPECT_NEAR(h, v, 1e-15);
  }
}

// ---------------------------------------------------------------------------
// histogram_peaks

struct PeakCase {
  const char *what;
  std::vector<std::pair<int, double>> bins;  // non-zero bins
  double base;                               // value of every other bin
  Vec theta;                                 // expected angles
};

TEST(HistogramPeaks, Table)
{
  const double c = kCircle;
  const PeakCase cases[] = {
      {"worked peak", {{4, 6}, {5, 10}, {6, 8}}, 0, {c * (5 + 1.0 / 6 + 0.5) / 36}},
      {"all zero", {}, 0, {}},
      {"all equal", {}, 3, {}},
      {"equal adjacent top bins", {{9, 5}, {10, 5}}, 0, {}},
      {"wrap: peak at bin 0", {{35, 6}, {0, 10}, {1, 8}}, 0, {c * (0 + 1.0 / 6 + 0.5) / 36}},
      {"wrap: peak at bin 35", {{34, 6}, {35, 10}, {0, 9.9}}, 0, {c * (35 + 39.0 / 82 + 0.5) / 36}},
      {"wrap: bin 35 below bin 0", {{34, 1}, {35, 2}, {0, 3}}, 0, {c * (0 - 0.25 + 0.5) / 36}},
      {"two peaks in bin order", {{3, 9}, {20, 10}}, 0, {c * 3.5 / 36, c * 20.5 / 36}},
      {"local maximum at 0.8 of the top", {{3, 8}, {20, 10}}, 0, {c * 20.5 / 36}},
      {"local maximum just above 0.8", {{3, 8.000001}, {20, 10}}, 0, {c * 3.5 / 36, c * 20.5 / 36}},
  };
  for (const PeakCase &pc : cases) {
    Vec H(36, pc.base);
    for (auto &b : pc.bins) H[b.first] = b.second;
    double th[18];
    const int n = histogram_peaks(H.data(), th);
    ASSERT_EQ(n, (int)pc.theta.size()) << pc.what;
    for (int k = 0; k < n; ++k) EXPECT_NEAR(th[k], pc.theta[k], 1e-14) << pc.what << " peak " << k;
  }
}

TEST(HistogramPeaks, WorkedPeakAndLastBinStayInTheirSpan)
{
  Vec H(36, 0.0);
  H[4] = 6, H[5] = 10, H[6] = 8;
  double th[18];
  ASSERT_EQ(histogram_peaks(H.data(), th), 1);
  EXPECT_NEAR(th[0], 0.98902, 5e-6);

  // A peak at bin 35 leaning on bin 0: close to, but not above, the full circle.
  Vec R(36, 0.0);
  R[34] = 1, R[35] = 10, R[0] = 9.999999;
  ASSERT_EQ(histogram_peaks(R.data(), th), 1);
  EXPECT_GT(th[0], kCircle * 35.99 / 36);
  EXPECT_LE(th[0], kCircle);
}

TEST(HistogramPeaks, EighteenAlternatingPeaks)
{
  Vec H(36);
  for (int i = 0; i < 36; ++i) H[i] = i % 2 ? 1.0 : 2.0;
  double th[18];
  ASSERT_EQ(histogram_peaks(H.data(), th), 18);
  for (int k = 0; k < 18; ++k) EXPECT_NEAR(th[k], kCircle * (2 * k + 0.5) / 36, 1e-14);
}

// ---------------------------------------------------------------------------
// compute_orientations

TEST(ComputeOrientations, MatchesThePlainLoopsToTheBit)
{
  const int M = 48, N = 52, L = 5, S = 3, smin = -1;
  const double sigma0 = 1.6;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> ux(-1.4, N - 0.6), uy(-1.4, M - 0.6), us(-1.4, 3.4);
  Vec P;
  for (int k = 0; k < 300; ++k) {
    P.push_back(ux(rng));
    P.push_back(uy(rng));
    P.push_back(us(rng));
  }
  for (const Vec &G : {smooth_octave(M, N, L, 3), random_octave(M, N, L, 4), random_octave(M, N, L, 5, 4)}) {
    Oriented got = core(P, G, M, N, L, S, smin, sigma0);
    Vec want = plain_orientations(P, G, M, N, L, S, smin, sigma0);
    EXPECT_GT(want.size(), 300u * 4);
    EXPECT_TRUE(same_bits(got.frames, want));
    EXPECT_TRUE(got.notices.empty());
  }
}

TEST(ComputeOrientations, RoundingOfCoordinatesAndLevels)
{
  // (int)(v + 0.5): -1.2 rounds to 0 and is processed, -1.5 to -1 and is dropped;
  // the same for y, and for s before SMIN is subtracted.
  const int M = 20, N = 20, L = 2;
  Vec G = smooth_octave(M, N, L, 8);
  const struct {
    double x, y, s;
    bool kept;
  } cases[] = {{-1.2, 5, 0, true},  {-1.5, 5, 0, false}, {5, -1.2, 0, true},    {5, -1.5, 0, false},
               {5, 5, -1.2, true},  {5, 5, -1.5, false}, {19.49, 5, 0, true},   {19.5, 5, 0, false},
               {5, 19.49, 0, true}, {5, 19.5, 0, false}, {5, 5, 1.49, true},    {5, 5, 1.5, false}};
  for (auto &c : cases) {
    Oriented r = core({c.x, c.y, c.s}, G, M, N, L, 3, 0, 1.6);
    EXPECT_EQ(!r.frames.empty(), c.kept) << c.x << " " << c.y << " " << c.s;
    EXPECT_EQ(r.notices.empty(), c.kept) << c.x << " " << c.y << " " << c.s;
    if (c.kept) {
      EXPECT_TRUE(same_bits(r.frames, plain_orientations({c.x, c.y, c.s}, G, M, N, L, 3, 0, 1.6)));
    }
  }
}

TEST(ComputeOrientations, LevelIndexAndWindowOfTheWorkedKeypoint)
{
  // x = 10.4, y = 20.6, s = 0.7 with SMIN = -1, S = 3, SIGMA0 = 2: level index 2,
  // sigmaw = 3 * 2^(0.7/3) = 3.5266, W = 10. Only level 2 has gradients.
  const int M = 40, N = 30, L = 3;
  Vec G((size_t)M * N * L, 0.0);
  Vec lvl = smooth_octave(M, N, 1, 21);
  std::copy(lvl.begin(), lvl.end(), G.begin() + 2 * M * N);
  Oriented r = core({10.4, 20.6, 0.7}, G, M, N, L, 3, -1, 2.0);
  ASSERT_FALSE(r.frames.empty());
  const double sigmaw = 3.0 * std::pow(2.0, 0.7 / 3);
  EXPECT_NEAR(sigmaw, 3.5266, 1e-4);
  Vec H(36);
  plain_histogram(H.data(), lvl.data(), M, N, 10.4, 20.6, 10, 21, sigmaw, 10);
  plain_smooth(H.data());
  Vec th = plain_peaks(H.data());
  ASSERT_EQ(r.frames.size(), 4 * th.size());
  for (size_t k = 0; k < th.size(); ++k) {
    EXPECT_EQ(r.frames[4 * k], 10.4);
    EXPECT_EQ(r.frames[4 * k + 1], 20.6);
    EXPECT_EQ(r.frames[4 * k + 2], 0.7);
    EXPECT_EQ(r.frames[4 * k + 3], th[k]);
  }
}

TEST(ComputeOrientations, DroppingNoticeFieldsInOrder)
{
  // The worked keypoint again, on an octave of only 2 levels: level index 2 = L.
  const int M = 40, N = 30, L = 2;
  Vec G = smooth_octave(M, N, L, 22);
  Oriented r = core({5, 5, 0, 10.4, 20.6, 0.7, 6, 7, 0}, G, M, N, L, 3, -1, 2.0);
  EXPECT_EQ(r.notices, "Dropping 1: W 10 x 10 y 21 si [2,40,30,2]\n");
  // The other keypoints' columns are still there, in input order.
  ASSERT_GE(r.frames.size(), 8u);
  EXPECT_EQ(r.frames[0], 5.0);
  EXPECT_EQ(r.frames[r.frames.size() - 4], 6.0);

  // Each bound on its own, one notice per dropped column.
  Oriented d = core({-2, 3, 0, 3, -2, 0, 30, 3, 0, 3, 40, 0, 3, 3, -2.6}, G, M, N, L, 3, -1, 2.0);
  EXPECT_EQ(d.notices,
            "Dropping 0: W 9 x -1 y 3 si [1,40,30,2]\n"
            "Dropping 1: W 9 x 3 y -1 si [1,40,30,2]\n"
            "Dropping 2: W 9 x 30 y 3 si [1,40,30,2]\n"
            "Dropping 3: W 9 x 3 y 40 si [1,40,30,2]\n"
            "Dropping 4: W 4 x 3 y 3 si [-1,40,30,2]\n");
  EXPECT_TRUE(d.frames.empty());
}

TEST(ComputeOrientations, CoordinatesWithNoIntValueAreDropped)
{
  // NaN and values beyond the int range are outside the octave; the notice shows
  // INT_MIN for them, as the x86 conversion would.
  const int M = 10, N = 10, L = 2;
  Vec G = smooth_octave(M, N, L, 2);
  Oriented r = core({NAN, 3, 0, 3, 1e300, 0, 3, 3, NAN, 3, 3, 3e9, 3, 3, -INFINITY}, G, M, N, L, 3, 0, 1.6);
  EXPECT_EQ(r.notices,
            "Dropping 0: W 7 x -2147483648 y 3 si [0,10,10,2]\n"
            "Dropping 1: W 7 x 3 y -2147483648 si [0,10,10,2]\n"
            "Dropping 2: W -2147483648 x 3 y 3 si [-2147483648,10,10,2]\n"
            "Dropping 3: W -2147483648 x 3 y 3 si [-2147483648,10,10,2]\n"
            "Dropping 4: W 0 x 3 y 3 si [-2147483648,10,10,2]\n");
  EXPECT_TRUE(r.frames.empty());
  // A level index beyond the int range once SMIN is taken off.
  Oriented s = core({3, 3, 2e9}, G, M, N, L, 1000000000, -2000000000, 1.6);
  EXPECT_EQ(s.notices, "Dropping 0: W 28 x 3 y 3 si [-2147483648,10,10,2]\n");
}

TEST(ComputeOrientations, DegenerateParametersGiveNoColumn)
{
  const int M = 24, N = 24, L = 3;
  Vec G = smooth_octave(M, N, L, 6);
  const Vec P = {10, 12, 0, 12, 12, 1, 11, 9, -1, -3, 5, 0};  // the last one is outside
  const struct {
    int S;
    double sigma0;
  } cases[] = {{0, 1.6}, {3, 0.0}, {3, -1.6}, {3, NAN}, {3, INFINITY}, {3, 1e12}, {3, 2e4}, {-3, -1.0}};
  for (auto &c : cases) {
    Oriented r = core(P, G, M, N, L, c.S, -1, c.sigma0);
    EXPECT_TRUE(r.frames.empty()) << c.S << " " << c.sigma0;
    // The keypoint outside is still reported.
    EXPECT_EQ(r.notices.rfind("Dropping 3: W ", 0), 0u) << c.S << " " << c.sigma0 << ": " << r.notices;
  }
  // The largest usable window (W = 46340) is built; one more pixel is not.
  Vec tiny = smooth_octave(5, 5, 1, 3);
  EXPECT_FALSE(core({2, 2, 0}, tiny, 5, 5, 1, 3, 0, 46340.0 / 4.5 + 1e-6).frames.empty());
  EXPECT_TRUE(core({2, 2, 0}, tiny, 5, 5, 1, 3, 0, 46341.0 / 4.5 + 1e-6).frames.empty());
  // A negative S is no degeneracy: sigma shrinks as s grows.
  EXPECT_TRUE(same_bits(core({10, 12, 1}, G, M, N, L, -3, -1, 1.6).frames,
                        plain_orientations({10, 12, 1}, G, M, N, L, -3, -1, 1.6)));
}

TEST(ComputeOrientations, FlatOctaveGivesNothing)
{
  Vec G(20 * 20 * 2, 0.5);
  Oriented r = core({10, 10, 0, 3, 4, 1}, G, 20, 20, 2, 3, 0, 1.6);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.notices.empty());
}

TEST(ComputeOrientations, BufferGrowsLinearlyByASixteenthOfK)
{
  // A roof: direction pi/2 on one side of the ridge, -pi/2 on the other, the same
  // mass on both, so every keypoint on the ridge gives two frames (bins 9 and 27).
  const int M = 21, N = 60, L = 1, K = 40;
  Vec G = roof_octave(M, N, L, 10);
  Vec P;
  for (int k = 0; k < K; ++k) P.insert(P.end(), {10.0 + k, 10.0, 0.0});
  Oriented r = core(P, G, M, N, L, 3, 0, 1.0);
  ASSERT_EQ(r.frames.size(), 4u * 80);
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(r.frames[8 * k], 10.0 + k);
    EXPECT_NEAR(r.frames[8 * k + 3], kCircle * 9.5 / 36, kCircle / 72);
    EXPECT_NEAR(r.frames[8 * k + 7], kCircle * 27.5 / 36, kCircle / 36);
  }
  EXPECT_TRUE(same_bits(r.frames, plain_orientations(P, G, M, N, L, 3, 0, 1.0)));
  // Room for 40 frames first, then 20 growths by max(1, 40/16) = 2 frames.
  EXPECT_EQ(g_log.mallocs, 1);
  EXPECT_EQ(g_log.reallocs, 20);
  ASSERT_EQ(g_log.sizes.size(), 21u);
  for (int k = 0; k <= 20; ++k) EXPECT_EQ(g_log.sizes[k], sizeof(double) * (160 + 8 * k)) << k;
}

TEST(ComputeOrientations, BufferGrowsByOneFrameForFewKeypoints)
{
  const int M = 21, N = 60;
  Vec G = roof_octave(M, N, 1, 10);
  Oriented r = core({20, 10, 0, 30, 10, 0, 40, 10, 0}, G, M, N, 1, 3, 0, 1.0);
  EXPECT_EQ(r.frames.size(), 4u * 6);
  EXPECT_EQ(g_log.reallocs, 3);
  EXPECT_EQ(g_log.sizes.back(), sizeof(double) * 4 * 6);
}

TEST(ComputeOrientations, NoKeypointsNoNotice)
{
  Vec G(27, 1.0);
  Oriented r = core({}, G, 3, 3, 3, 3, 0, 1.6);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.notices.empty());
}

// ---------------------------------------------------------------------------
// compute_orientations_strided on tiles, and keyangle_reach

TEST(KeyangleReach, HalfWidthPlusTheDifferencesPixel)
{
  struct Case {
    double s;
    int S;
    double sigma0;
    int reach;
  } cases[] = {
      {0.7, 3, 2.0, 11},      // sigmaw 3.5266, W = 10
      {-1.4, 3, 1.6, 6},      // sigmaw 1.74, W = 5
      {3.4, 3, 1.6, 16},      // sigmaw 5.26, W = 15
      {0.0, 3, 0.2, 1},       // sigmaw 0.3, W = 0: the pixel itself and its neighbours
      {0.7, 0, 1.6, 0},       // S = 0: no window
      {0.7, 3, 0.0, 0},       // SIGMA0 not positive
      {0.7, 3, -1.0, 0},
      {NAN, 3, 1.6, 0},
      {1e6, 3, 1.6, 0},       // W past the int square
  };
  for (const Case &c : cases) EXPECT_EQ(keyangle_reach(c.s, c.S, c.sigma0), c.reach) << c.s << " " << c.S;
}

Oriented strided_core(const Vec &P, const double *origin, int M, int N, int L, int S, int smin, double sigma0,
                      ptrdiff_t xo, ptrdiff_t so)
{
  g_log = AllocLog();
  int NL = -1;
  double *buf = compute_orientations_strided(P.data(), (int)(P.size() / 3), origin, M, N, L, S, smin, sigma0,
                                             log_malloc, log_realloc, log_notice, &NL, xo, so);
  Oriented r{Vec(buf, buf + 4 * (size_t)NL), g_log.notices};
  std::free(buf);
  return r;
}

TEST(ComputeOrientationsStrided, TileWithTheReachAsHaloGivesTheOctavesBits)
{
  const int M = 45, N = 58, L = 5, S = 3, smin = -1;
  const double sigma0 = 1.6;
  // Keypoints on the edges and corners (rounding onto the first and last rows and
  // columns), on the first and last levels, and random ones.
  Vec P = {-0.4, 10.2, 0.3,  N - 0.6, 20.7, 1.1,  12.3, -0.4, 2.2,  15.5, M - 0.6, -0.2, 0.0, 0.0, 3.4,
           N - 1.0, M - 1.0, -1.4,  1.2, M - 2.0, 3.3,  N - 2.2, 1.4, -1.3,  3.0, 3.0, 3.4,  29.0, 22.0, 3.4};
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> ux(-0.4, N - 0.6), uy(-0.4, M - 0.6), us(-1.4, 3.4);
  for (int k = 0; k < 40; ++k) {
    P.push_back(ux(rng));
    P.push_back(uy(rng));
    P.push_back(us(rng));
  }
  const Vec G = random_octave(M, N, L, 8);
  const int K = (int)(P.size() / 3);
  int with_frames = 0;
  // Each keypoint on a tile of its own level, exactly its reach around it.
  for (int p = 0; p < K; ++p) {
    const Vec Pk(P.begin() + 3 * p, P.begin() + 3 * p + 3);
    const int xi = (int)(Pk[0] + 0.5), yi = (int)(Pk[1] + 0.5), si = (int)(Pk[2] + 0.5) - smin;
    const int R = keyangle_reach(Pk[2], S, sigma0);
    ASSERT_GT(R, 0);
    const OctaveTile t = copy_tile(G.data(), M, N, std::max(0, xi - R), std::min(N - 1, xi + R),
                                   std::max(0, yi - R), std::min(M - 1, yi + R), si, si);
    const Oriented want = core(Pk, G, M, N, L, S, smin, sigma0);
    const Oriented got = strided_core(Pk, t.origin, M, N, L, S, smin, sigma0, t.xo, t.so);
    EXPECT_TRUE(same_bits(got.frames, want.frames)) << "keypoint " << p;
    with_frames += !want.frames.empty();
  }
  EXPECT_GT(with_frames, K - 3);
  // All of them, and one outside the octave (its notice unchanged), on one tile
  // spanning their levels.
  P.insert(P.end(), {-1.6, 5.0, 0.0});
  int c0 = N, c1 = -1, r0 = M, r1 = -1, l0 = L, l1 = -1;
  for (int p = 0; p < K; ++p) {
    const int xi = (int)(P[3 * p] + 0.5), yi = (int)(P[3 * p + 1] + 0.5), si = (int)(P[3 * p + 2] + 0.5) - smin;
    const int R = keyangle_reach(P[3 * p + 2], S, sigma0);
    c0 = std::min(c0, std::max(0, xi - R)), c1 = std::max(c1, std::min(N - 1, xi + R));
    r0 = std::min(r0, std::max(0, yi - R)), r1 = std::max(r1, std::min(M - 1, yi + R));
    l0 = std::min(l0, si), l1 = std::max(l1, si);
  }
  const OctaveTile t = copy_tile(G.data(), M, N, c0, c1, r0, r1, l0, l1);
  const Oriented want = core(P, G, M, N, L, S, smin, sigma0);
  const Oriented got = strided_core(P, t.origin, M, N, L, S, smin, sigma0, t.xo, t.so);
  EXPECT_TRUE(same_bits(got.frames, want.frames));
  EXPECT_EQ(got.notices, want.notices);
  EXPECT_EQ(want.notices.find("Dropping " + std::to_string(K) + ":"), 0u);
}

TEST(ComputeOrientationsStrided, TileOneShortOfTheReachChangesTheBits)
{
  // The reach is not larger than needed: without the outermost ring the frames of
  // a keypoint far from the edges differ (the ring's NaN samples drop out).
  const int M = 60, N = 60, L = 3, S = 3, smin = 0;
  const double sigma0 = 1.6;
  const Vec G = random_octave(M, N, L, 9);
  const Vec P = {30.2, 29.8, 1.0};
  const int R = keyangle_reach(P[2], S, sigma0);
  const OctaveTile t = copy_tile(G.data(), M, N, 30 - R + 1, 30 + R - 1, 30 - R + 1, 30 + R - 1, 1, 1);
  const Oriented want = core(P, G, M, N, L, S, smin, sigma0);
  const Oriented got = strided_core(P, t.origin, M, N, L, S, smin, sigma0, t.xo, t.so);
  ASSERT_FALSE(want.frames.empty());
  EXPECT_FALSE(same_bits(got.frames, want.frames));
}

// ---------------------------------------------------------------------------
// The gateway

using Args = std::vector<hx::Array>;

Args args5(hx::Array P, hx::Array SSO, double S = 3, double smin = -1, double sigma0 = 1.6)
{
  Args v;
  v.push_back(std::move(P));
  v.push_back(std::move(SSO));
  v.push_back(hx::scalar(S));
  v.push_back(hx::scalar(smin));
  v.push_back(hx::scalar(sigma0));
  return v;
}

hx::Result call(const Args &a, int nout = 1)
{
  std::vector<const mxArray *> in;
  for (auto &x : a) in.push_back(x.get());
  return hx::call(mexFunction, nout, in);
}

hx::Array octave_array(const Vec &G, int M, int N, int L) { return hx::dbl({M, N, L}, G); }

struct GatewayError {
  const char *what;
  Args (*args)();
  int nout;
  const char *message;
};

// Well-formed arguments, and arguments whose P and SSO are both wrong, so that a
// message about a scalar shows it is checked before them.
Args good_args() { return args5(hx::mat(3, 1), hx::dbl({2, 2, 2})); }
Args bad_frames() { return args5(hx::mat(2, 1), hx::mat(2, 2)); }
Args with(Args a, size_t i, hx::Array v)
{
  a[i] = std::move(v);
  return a;
}
Args with_sso(hx::Array v) { return with(good_args(), 1, std::move(v)); }

TEST(Gateway, MessagesInOrder)
{
  const char *nin = "Exactly five input arguments required.";
  const char *s_msg = "S should be a real scalar", *smin_msg = "SMIN should be a real scalar";
  const char *sigma_msg = "SIGMA0 should be a real scalar", *p_msg = "P should be a 3xK real matrix";
  const char *dims_msg = "SSO must be a three dimensional array", *class_msg = "SSO must be a real double array";
  const GatewayError cases[] = {
      {"four inputs", [] { Args a = good_args(); a.pop_back(); return a; }, 1, nin},
      {"six inputs", [] { Args a = good_args(); a.push_back(hx::scalar(1)); return a; }, 1, nin},
      {"no input", [] { return Args(); }, 1, nin},
      {"two outputs", [] { return good_args(); }, 2, "Too many output arguments."},
      {"S a row", [] { return with(bad_frames(), 2, hx::row({1, 2})); }, 1, s_msg},
      {"S a string", [] { return with(bad_frames(), 2, hx::str("3")); }, 1, s_msg},
      {"S complex", [] { return with(good_args(), 2, hx::make(mxDOUBLE_CLASS, {1, 1}, true)); }, 1, s_msg},
      {"SMIN empty", [] { return with(bad_frames(), 3, hx::mat(0, 0)); }, 1, smin_msg},
      {"SMIN single", [] { return with(good_args(), 3, hx::make(mxSINGLE_CLASS, {1, 1})); }, 1, smin_msg},
      {"SIGMA0 sparse", [] { return with(bad_frames(), 4, hx::sparse(1, 1)); }, 1, sigma_msg},
      {"SIGMA0 int8", [] { return with(good_args(), 4, hx::typed(mxINT8_CLASS, {1, 1}, {1})); }, 1, sigma_msg},
      {"P with 2 rows", [] { return args5(hx::mat(2, 4), hx::mat(2, 2)); }, 1, p_msg},
      {"P single", [] { return with(good_args(), 0, hx::make(mxSINGLE_CLASS, {3, 2})); }, 1, p_msg},
      {"P 3-d", [] { return with(good_args(), 0, hx::dbl({3, 2, 2})); }, 1, p_msg},
      {"P sparse", [] { return with(good_args(), 0, hx::sparse(3, 2)); }, 1, p_msg},
      {"SSO 2-d", [] { return with_sso(hx::mat(4, 4)); }, 1, dims_msg},
      {"SSO one level", [] { return with_sso(hx::dbl({4, 4, 1})); }, 1, dims_msg},
      {"SSO 4-d", [] { return with_sso(hx::dbl({4, 4, 2, 2})); }, 1, dims_msg},
      {"SSO sparse", [] { return with_sso(hx::sparse(4, 4)); }, 1, dims_msg},
      {"SSO single", [] { return with_sso(hx::make(mxSINGLE_CLASS, {4, 4, 2})); }, 1, class_msg},
      {"SSO uint8", [] { return with_sso(hx::make(mxUINT8_CLASS, {4, 4, 2})); }, 1, class_msg},
      {"SSO complex", [] { return with_sso(hx::make(mxDOUBLE_CLASS, {4, 4, 2}, true)); }, 1, class_msg},
      {"SSO logical", [] { return with_sso(hx::make(mxLOGICAL_CLASS, {4, 4, 2})); }, 1, class_msg},
      {"SSO single, no keypoint",
       [] { return args5(hx::mat(3, 0), hx::make(mxSINGLE_CLASS, {4, 4, 2})); }, 1, class_msg},
  };
  for (const GatewayError &c : cases) {
    hx::Result r = call(c.args(), c.nout);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
    EXPECT_TRUE(r.printed.empty()) << c.what;
  }
}

TEST(Gateway, MatchesTheCoreAndFreesEverything)
{
  const int M = 32, N = 28, L = 4;
  Vec G = smooth_octave(M, N, L, 13);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> ux(0, N - 1), uy(0, M - 1), us(-1, 2);
  Vec P;
  for (int k = 0; k < 50; ++k) P.insert(P.end(), {ux(rng), uy(rng), us(rng)});
  P.insert(P.end(), {3, 3, 5});  // si = 6 > L - 1: a notice
  const Vec want = plain_orientations(P, G, M, N, L, 3, -1, 1.6);
  for (int nout : {0, 1}) {  // nout 0 still sets out[0]
    hx::Result r = call(args5(hx::mat(3, 51, P), octave_array(G, M, N, L)), nout);
    ASSERT_TRUE(r.ok) << r.error << r.fault;
    EXPECT_TRUE(r.fault.empty()) << r.fault;
    EXPECT_EQ(r.leaked_blocks, 0);
    EXPECT_EQ(r.leaked_arrays, 0);
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{4, (int)want.size() / 4}));
    EXPECT_TRUE(same_bits(hx::values(r.out[0].get()), want));
    EXPECT_EQ(r.printed, "Dropping 50: W 22 x 3 y 3 si [6,32,28,4]\n");
  }
}

TEST(Gateway, NoKeypointsAllocatesAndPrintsNothing)
{
  hx::Result r = call(args5(hx::mat(3, 0), hx::dbl({4, 4, 2})));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{4, 0}));
  EXPECT_EQ(r.allocations, 0);
  EXPECT_TRUE(r.printed.empty());
}

TEST(Gateway, ScalarsTruncateTowardZero)
{
  // S = 2.9 acts as 2 (in the sigma formula too), SMIN = -1.7 as -1.
  const int M = 30, N = 30, L = 4;
  Vec G = smooth_octave(M, N, L, 17);
  const Vec P = {12.3, 14.8, 0.6, 17, 9, 1.4, 15, 15, -0.2};
  hx::Result r = call(args5(hx::mat(3, 3, P), octave_array(G, M, N, L), 2.9, -1.7, 1.6));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(same_bits(hx::values(r.out[0].get()), plain_orientations(P, G, M, N, L, 2, -1, 1.6)));
}

TEST(Gateway, DegenerateScalarsCompleteWithoutColumns)
{
  // S of no int value acts as S = 0; a SMIN of no int value puts every keypoint
  // outside; SIGMA0 NaN or huge builds no window.
  const int M = 12, N = 12, L = 3;
  Vec G = smooth_octave(M, N, L, 4);
  const double cases[][3] = {{0, -1, 1.6},     {NAN, -1, 1.6},  {1e10, -1, 1.6}, {INFINITY, -1, 1.6},
                             {3, NAN, 1.6},    {3, 1e12, 1.6},  {3, -1e12, 1.6}, {3, -1, NAN},
                             {3, -1, 1e300},   {3, -1, -1.6},   {3, -1, 0}};
  for (auto &c : cases) {
    hx::Result r = call(args5(hx::mat(3, 1, {6, 6, 0}), octave_array(G, M, N, L), c[0], c[1], c[2]));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.fault.empty()) << r.fault;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{4, 0})) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_EQ(r.leaked_blocks, 0);
    const bool level_outside = std::isnan(c[1]) || std::fabs(c[1]) > 1e9;
    EXPECT_EQ(r.printed.empty(), !level_outside) << c[0] << " " << c[1] << " " << c[2] << ": " << r.printed;
  }
}

TEST(Gateway, EmptyOctavesDropEveryKeypoint)
{
  for (auto d : {std::vector<int>{0, 5, 3}, std::vector<int>{5, 0, 3}, std::vector<int>{5, 5, 0}}) {
    hx::Result r = call(args5(hx::mat(3, 1, {0, 0, -1}), hx::dbl(d)));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{4, 0}));
    EXPECT_EQ(r.printed.rfind("Dropping 0: W 5 x 0 y 0 si [1,", 0), 0u) << r.printed;
  }
}

TEST(Gateway, GrowsTheBufferThroughTheHost)
{
  const int M = 21, N = 60, K = 40;
  Vec G = roof_octave(M, N, 2, 10);
  Vec P;
  for (int k = 0; k < K; ++k) P.insert(P.end(), {10.0 + k, 10.0, 0.0});
  hx::Result r = call(args5(hx::mat(3, K, P), octave_array(G, M, N, 2), 3, 0, 1.0));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{4, 80}));
  EXPECT_EQ(r.allocations, 21);  // one mxMalloc, 20 mxRealloc
  EXPECT_EQ(r.max_blocks, 1);
  EXPECT_EQ(r.leaked_blocks, 0);
}

}  // namespace
