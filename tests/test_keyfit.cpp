// keyfit: the 3 x 3 solver, the refinement core and the gateway, through the harness.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "harness.h"

#include "keyfit/keyfit.h"

namespace {

using Frames = std::vector<double>;

// An M x N x S octave, column-major, addressed (y, x, l).
struct Octave {
  int M, N, S;
  std::vector<double> v;
  Octave(int M_, int N_, int S_, double fill = 0.0) : M(M_), N(N_), S(S_), v((size_t)M_ * N_ * S_, fill) {}
  double &at(int y, int x, int l) { return v[(size_t)y + (size_t)M * x + (size_t)M * N * l]; }
};

// A quadratic bump C - a (x - X)^2 - (y - Y)^2 - (l - L)^2 sampled on the octave.
Octave bump(int M, int N, int S, double X, double Y, double L, double C = 10.0, double a = 1.0)
{
  Octave o(M, N, S);
  for (int l = 0; l < S; ++l)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y)
        o.at(y, x, l) = C - a * (x - X) * (x - X) - (y - Y) * (y - Y) - (l - L) * (l - L);
  return o;
}

Frames refine(const Octave &o, const Frames &P, int smin = 0, double threshold = 0.01, double r = 10.0)
{
  const int K = (int)(P.size() / 3);
  Frames buf(3 * (size_t)K + 1, -12345.0);  // one guard entry past the area
  const int NL = refine_keypoints(buf.data(), P.data(), K, o.v.data(), o.M, o.N, o.S, smin, threshold, r);
  EXPECT_EQ(buf[3 * (size_t)K], -12345.0) << "written past the buffer";
  buf.resize(3 * (size_t)NL);
  return buf;
}

void expect_frames(const Frames &got, const Frames &expect, const char *what)
{
  ASSERT_EQ(got.size(), expect.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], expect[i]) << what << " entry " << i;
}

TEST(Solve3x3, SolvesWithRowExchanges)
{
  // The first column's largest entry is in the last row, the second's pivot
  // needs another exchange; x = (1, -2, 3).
  double A[9] = {0, 1, 4, 2, 1, 0, 1, 5, 1};  // column-major
  const double x[3] = {1, -2, 3};
  double b[3];
  for (int i = 0; i < 3; ++i) b[i] = A[i] * x[0] + A[i + 3] * x[1] + A[i + 6] * x[2];
  solve_3x3(A, b);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-14) << i;
}

TEST(Solve3x3, SingularBelowTheSinglePrecisionLimit)
{
  // 1e-10 as a double lies below 1e-10 rounded to single precision
  // (1.00000001e-10): singular. The single-precision value itself is a pivot.
  const double limit = (double)1e-10f;
  struct {
    const char *what;
    double pivot;
    bool singular;
  } cases[] = {{"zero", 0.0, true},
               {"1e-10 in double", 1e-10, true},
               {"the limit", limit, false},
               {"minus the limit", -limit, false},
               {"NaN", NAN, true},
               {"1", 1.0, false}};
  for (auto &c : cases) {
    // The small pivot is in the middle: the first column is fine, so the stop
    // comes after an elimination step.
    double A[9] = {2, 0, 0, 0, c.pivot, 0, 0, 0, 1};
    double b[3] = {4, 1e-10, 5};
    solve_3x3(A, b);
    if (c.singular) {
      EXPECT_EQ(b[0], 0.0) << c.what;
      EXPECT_EQ(b[1], 0.0) << c.what;
      EXPECT_EQ(b[2], 0.0) << c.what;
    } else {
      EXPECT_EQ(b[0], 2.0) << c.what;
      EXPECT_DOUBLE_EQ(b[1], 1e-10 / c.pivot) << c.what;
      EXPECT_EQ(b[2], 5.0) << c.what;
    }
  }
  // A singular later column zeroes the offsets found for the earlier ones, even
  // when the earlier rows hold huge entries.
  double A[9] = {1e-9, 0, 0, 1e300, 0, 0, 1e300, 0, 0};
  double b[3] = {1, 1, 1};
  solve_3x3(A, b);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_EQ(b[1], 0.0);
  EXPECT_EQ(b[2], 0.0);
}

TEST(RefineKeypoints, BumpCentreKeepsItsCoordinates)
{
  // Zero offsets at the centre of a symmetric bump; score 4 passes R = 10 and
  // even R = 1.01, but not R = 1, whose limit (1 + 1)^2 / 1 is exactly 4.
  Octave o = bump(9, 11, 5, 4, 3, 2);
  const Frames P = {4, 3, 1};  // smin = -1: level index 2 has level number 1
  expect_frames(refine(o, P, -1), {4, 3, 1}, "R = 10");
  expect_frames(refine(o, P, -1, 0.01, 1.01), {4, 3, 1}, "R = 1.01");
  expect_frames(refine(o, P, -1, 0.01, 1.0), {}, "R = 1");
  // |val| = 10: kept below that threshold, dropped at it.
  expect_frames(refine(o, P, -1, std::nextafter(10.0, 0.0)), {4, 3, 1}, "threshold below");
  expect_frames(refine(o, P, -1, 10.0), {}, "threshold at |val|");
  // A minimum of the same shape counts too: |val| is what matters.
  for (double &v : o.v) v = -v;
  expect_frames(refine(o, P, -1), {4, 3, 1}, "minimum");
}

TEST(RefineKeypoints, TruncatesCoordinatesTowardZero)
{
  // Bump centred at column 2, row 3, level index 1. With smin = -1, a level of
  // -0.5 truncates to 0, level index 1; the floor would give index 0, a border.
  Octave o = bump(7, 6, 4, 2, 3, 1);
  expect_frames(refine(o, {2.9, 3.7, -0.5}, -1), {2, 3, 0}, "truncation");
  expect_frames(refine(o, {2.9, 3.7, -1.0}, -1), {}, "level index 0");
}

TEST(RefineKeypoints, DriftingFitIsJudgedAtTheFifthEvaluation)
{
  // A shallow bump along x centred at X: the fit points at X from every column,
  // and the keypoint walks one column per evaluation. From column 2, X = 7.2 is
  // reached with an offset of 1.2 at the fifth evaluation (column 6): kept.
  // X = 8.2 leaves 2.2 at column 6: dropped. Four evaluations would drop both,
  // six would keep both; applying the fifth move would report 8.2 for 7.2.
  for (double X : {7.2, 8.2}) {
    Octave o = bump(7, 14, 3, X, 3, 1, 10.0, 0.25);
    Frames got = refine(o, {2, 3, 1});
    if (X < 8) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_NEAR(got[0], 7.2, 1e-12);
      EXPECT_NEAR(got[1], 3.0, 1e-12);
      EXPECT_NEAR(got[2], 1.0, 1e-12);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// A keypoint of value p0 on a zero octave, with its six axis neighbours set:
// the cross derivatives vanish, so each offset is -D/DD along its own axis.
struct Star {
  const char *what;
  int x, y, l;
  double p0, xp, xm, yp, ym, sp, sm;
  double threshold, r;
  Frames expect;  // (x, y, level number), smin = 0; empty when dropped
};

TEST(RefineKeypoints, AcceptanceAndMovesOnHandMadeStars)
{
  const int M = 7, N = 8, S = 5;
  const double t = 0.01, r = 10;
  const Star cases[] = {
      {"plain peak", 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, t, r, {3, 3, 2}},
      // Dx = 3, Dxx = -5: offset exactly 0.6, no move.
      {"x offset 0.6 stays", 3, 3, 2, 1, 1.5, -4.5, 0, 0, 0, 0, t, r, {3.6, 3, 2}},
      {"x offset -0.6 stays", 3, 3, 2, 1, -4.5, 1.5, 0, 0, 0, 0, t, r, {2.4, 3, 2}},
      // Dx = 3.5, Dxx = -5: offset 0.7, one column on; there Dx = -0.5, Dxx = -3.
      {"x offset 0.7 moves", 3, 3, 2, 1, 2, -5, 0, 0, 0, 0, t, r, {4 + 0.5 / -3.0, 3, 2}},
      {"y offset 0.7 moves", 3, 3, 2, 1, 0, 0, 2, -5, 0, 0, t, r, {3, 4 + 0.5 / -3.0, 2}},
      {"x offset 0.7 at N-2 stays", N - 2, 3, 2, 1, 2, -5, 0, 0, 0, 0, t, r, {N - 2 + 0.7, 3, 2}},
      {"x offset -0.7 at 1 stays", 1, 3, 2, 1, -5, 2, 0, 0, 0, 0, t, r, {1 - 0.7, 3, 2}},
      {"y offset -0.7 at 1 stays", 3, 1, 2, 1, 0, 0, -5, 2, 0, 0, t, r, {3, 1 - 0.7, 2}},
      // Offsets of exactly -1 and +1 at the interior's ends: xn on the border passes.
      {"xn exactly 0", 1, 3, 2, 1, -2, 2, 0, 0, 0, 0, t, r, {0, 3, 2}},
      {"xn exactly N-1", N - 2, 3, 2, 1, 2, -2, 0, 0, 0, 0, t, r, {N - 1, 3, 2}},
      {"yn exactly M-1", 3, M - 2, 2, 1, 0, 0, 2, -2, 0, 0, t, r, {3, M - 1, 2}},
      {"xn below 0", 1, 3, 2, 1, -2.5, 2.5, 0, 0, 0, 0, t, r, {}},
      // The level never moves: offset 1.2 is kept while l + 1.2 <= S - 1.
      {"level offset 1.2", 3, 3, 2, 1, 0, 0, 0, 0, 2.4, -2.4, t, r, {3, 3, 3.2}},
      {"level offset 1.2 past S-1", 3, 3, 3, 1, 0, 0, 0, 0, 2.4, -2.4, t, r, {}},
      {"sn exactly S-1", 3, 3, 3, 1, 0, 0, 0, 0, 2, -2, t, r, {3, 3, 4}},
      {"sn exactly 0", 3, 3, 1, 1, 0, 0, 0, 0, -2, 2, t, r, {3, 3, 0}},
      {"level offset 1.4", 3, 3, 2, 1, 0, 0, 0, 0, 2.8, -2.8, t, r, {3, 3, 3.4}},
      {"level offset exactly 1.5", 3, 3, 1, 1, 0, 0, 0, 0, 3, -3, t, r, {}},
      {"level offset -1.5", 3, 3, 3, 1, 0, 0, 0, 0, -3, 3, t, r, {}},
      // Saddles: Dxx = 2, Dyy = -2 has score 0 and passes; Dxx = 1 scores -0.5.
      {"saddle with zero trace", 3, 3, 2, 1, 2, 2, 0, 0, 0, 0, t, r, {3, 3, 2}},
      {"saddle with a trace", 3, 3, 2, 1, 1.5, 1.5, 0, 0, 0, 0, t, r, {}},
      // Dxx = -2 with Dyy = -2/9 scores (20/9)^2 / (4/9) = 100/9, below 12.1;
      // with Dyy = -1/11 it scores 529/22, above.
      {"elongated, below the edge limit", 3, 3, 2, 1, 0, 0, 1 - 1.0 / 9, 1 - 1.0 / 9, 0, 0, t, r, {3, 3, 2}},
      {"elongated, above the edge limit", 3, 3, 2, 1, 0, 0, 1 - 1.0 / 22, 1 - 1.0 / 22, 0, 0, t, r, {}},
      // Dss = 0 with Ds = 0: singular; the x offset of 0.6 is zeroed as well.
      {"singular system", 3, 3, 2, 1, 1.5, -4.5, 0, 0, 1, 1, t, r, {3, 3, 2}},
      // A flat octave: every derivative zero, the score 0/0, dropped even with
      // a negative threshold.
      {"flat", 3, 3, 2, 0, 0, 0, 0, 0, 0, 0, -1, r, {}},
      {"contrast at the threshold", 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, 1.0, r, {}},
      {"NaN threshold", 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, NAN, r, {}},
      {"NaN R", 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, t, NAN, {}},
      {"R = 0: no edge limit", 3, 3, 2, 1, 0, 0, 1 - 1.0 / 22, 1 - 1.0 / 22, 0, 0, t, 0, {3, 3, 2}},
      {"NaN sample", 3, 3, 2, NAN, 0, 0, 0, 0, 0, 0, t, r, {}},
  };
  for (const Star &c : cases) {
    Octave o(M, N, S);
    o.at(c.y, c.x, c.l) = c.p0;
    o.at(c.y, c.x + 1, c.l) = c.xp;
    o.at(c.y, c.x - 1, c.l) = c.xm;
    o.at(c.y + 1, c.x, c.l) = c.yp;
    o.at(c.y - 1, c.x, c.l) = c.ym;
    o.at(c.y, c.x, c.l + 1) = c.sp;
    o.at(c.y, c.x, c.l - 1) = c.sm;
    expect_frames(refine(o, {(double)c.x, (double)c.y, (double)c.l}, 0, c.threshold, c.r), c.expect, c.what);
  }
}

TEST(RefineKeypoints, BorderAndUnconvertibleCoordinatesAreDropped)
{
  // 6 x 7 x 4 octave, a bump between level indices 1 and 2; smin = 2.
  Octave o = bump(6, 7, 4, 3, 2, 1.5, 100.0);
  const double big = 3e9, nan = NAN, inf = INFINITY;
  const Frames P = {0, 2, 3,   6, 2, 3,   3, 0, 3,   3, 5, 3,   3, 2, 2,   3, 2, 5,   // borders
                    nan, 2, 3, 3, nan, 3, 3, 2, nan, inf, 2, 3, 3, -inf, 3,
                    big, 2, 3, -big, 2, 3, 3, 2, big, 3, 2, -big,                      // beyond int
                    2147483647.0, 2, 3, 3, 2, -2147483648.0};
  expect_frames(refine(o, P, 2), {}, "all on the border or beyond");
  // The level number minus smin must not overflow: huge level, most negative smin.
  expect_frames(refine(o, {3, 2, 2147483647.0}, INT_MIN), {}, "level - smin beyond int");
  expect_frames(refine(o, {3, 2, -2147483647.0}, INT_MAX), {}, "level - smin below int");
  // The interior keypoints next to them survive, in input order.
  Frames got = refine(o, {3, 2, 4, 3, 2, 3}, 2);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NEAR(got[2], 3.5, 1e-9);
  EXPECT_NEAR(got[5], 3.5, 1e-9);
}

hx::Result fit(std::vector<const mxArray *> in, int nout = 1) { return hx::call(mexFunction, nout, in); }

hx::Array octave_array(const Octave &o) { return hx::dbl({o.M, o.N, o.S}, o.v); }

TEST(Gateway, RefinesWithDefaultsAndGivesBackTheBuffer)
{
  Octave o = bump(9, 11, 5, 4.3, 3, 2);
  hx::Array G = octave_array(o);
  hx::Array P = hx::mat(3, 4, {4, 3, 1,  0, 3, 1,  4.9, 3.2, 1.5,  4, 3, 3});  // smin = -1
  hx::Array smin = hx::scalar(-1);
  hx::Result r = fit({P.get(), G.get(), smin.get()});
  ASSERT_TRUE(r.ok) << r.error << r.fault;
  EXPECT_EQ(r.leaked_blocks, 0);
  EXPECT_EQ(r.leaked_arrays, 0);
  EXPECT_EQ(r.allocations, 1);  // one buffer of 3 K doubles
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 2}));
  std::vector<double> q = hx::values(r.out[0].get());
  EXPECT_NEAR(q[0], 4.3, 1e-12);
  EXPECT_EQ(q[1], 3.0);
  EXPECT_EQ(q[2], 1.0);
  EXPECT_NEAR(q[3], 4.3, 1e-12);
  EXPECT_EQ(q[4], 3.0);
  EXPECT_EQ(q[5], 1.0);

  // THRESHOLD and R given; a sixth argument is ignored; nout 0 still sets out[0].
  hx::Array T = hx::scalar(20), R = hx::scalar(10), X = hx::str("ignored");
  r = fit({P.get(), G.get(), smin.get(), T.get(), R.get(), X.get()}, 0);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 0}));  // |val| = 10 < 20
}

TEST(Gateway, NoKeypointIsACopyOfP)
{
  // Even with THRESHOLD and R given, and an SMIN that converts to no int.
  hx::Array G = hx::dbl({3, 3, 3});
  hx::Array P = hx::mat(3, 0);
  hx::Array S = hx::scalar(NAN), T = hx::scalar(1), R = hx::scalar(2);
  const std::vector<const mxArray *> calls[] = {{P.get(), G.get(), S.get()},
                                                {P.get(), G.get(), S.get(), T.get(), R.get()}};
  for (const auto &in : calls) {
    hx::Result r = fit(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 0}));
    EXPECT_EQ(r.allocations, 0);
    EXPECT_EQ(r.leaked_arrays, 0);
  }
}

TEST(Gateway, UnconvertibleSminDropsEveryKeypoint)
{
  Octave o = bump(9, 11, 5, 4, 3, 2);
  hx::Array G = octave_array(o);
  hx::Array P = hx::mat(3, 1, {4, 3, 2});
  for (double s : {(double)NAN, (double)INFINITY, -(double)INFINITY, 3e9, -3e9}) {
    hx::Array S = hx::scalar(s);
    hx::Result r = fit({P.get(), G.get(), S.get()});
    ASSERT_TRUE(r.ok) << s << ": " << r.error << r.fault;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 0})) << s;
    EXPECT_EQ(r.leaked_blocks, 0);
  }
  // SMIN is truncated: 0.9 acts as 0, -0.9 as 0 too.
  for (double s : {0.9, -0.9}) {
    hx::Array S = hx::scalar(s);
    hx::Result r = fit({P.get(), G.get(), S.get()});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(hx::values(r.out[0].get()), (std::vector<double>{4, 3, 2})) << s;
  }
}

struct ErrorCase {
  const char *what;
  int nin;
  hx::Array (*P)();
  hx::Array (*G)();
  hx::Array (*S)();
  hx::Array (*T)();
  hx::Array (*R)();
  int nout;
  const char *message;
};

hx::Array okP() { return hx::mat(3, 1, {1, 1, 1}); }
hx::Array okG() { return hx::dbl({3, 3, 3}); }
hx::Array okS() { return hx::scalar(0); }
hx::Array str() { return hx::str("x"); }

TEST(Gateway, MessagesInOrder)
{
  const char *octave_msg = "G must be a three dimensional real array.";
  const char *small = "All dimensions of DOG must be not less than 3.";
  const ErrorCase cases[] = {
      {"no input", 0, okP, okG, okS, okS, okS, 1, "At least three input arguments required."},
      {"two inputs, two outputs", 2, okP, okG, okS, okS, okS, 2, "At least three input arguments required."},
      {"two outputs", 3, okP, okG, okS, okS, okS, 2, "Too many output arguments."},
      {"two outputs, bad P", 3, str, okG, okS, okS, okS, 2, "Too many output arguments."},
      {"P 2 x K", 3, [] { return hx::mat(2, 4); }, okG, okS, okS, okS, 1, "P must be a 3xK real matrix"},
      {"P 0 x 0", 3, [] { return hx::mat(0, 0); }, okG, okS, okS, okS, 1, "P must be a 3xK real matrix"},
      {"P single", 3, [] { return hx::make(mxSINGLE_CLASS, {3, 2}); }, okG, okS, okS, okS, 1,
       "P must be a 3xK real matrix"},
      {"P complex", 3, [] { return hx::make(mxDOUBLE_CLASS, {3, 2}, true); }, okG, okS, okS, okS, 1,
       "P must be a 3xK real matrix"},
      {"P 3-D", 3, [] { return hx::dbl({3, 2, 2}); }, okG, okS, okS, okS, 1, "P must be a 3xK real matrix"},
      {"P sparse", 3, [] { return hx::sparse(3, 2); }, okG, okS, okS, okS, 1, "P must be a 3xK real matrix"},
      {"bad P before bad G", 3, str, str, okS, okS, okS, 1, "P must be a 3xK real matrix"},
      {"G a matrix", 3, okP, [] { return hx::mat(5, 5); }, okS, okS, okS, 1, octave_msg},
      {"G 4-D", 3, okP, [] { return hx::dbl({3, 3, 3, 2}); }, okS, okS, okS, 1, octave_msg},
      {"G single", 3, okP, [] { return hx::make(mxSINGLE_CLASS, {3, 3, 3}); }, okS, okS, okS, 1, octave_msg},
      {"G complex", 3, okP, [] { return hx::make(mxDOUBLE_CLASS, {3, 3, 3}, true); }, okS, okS, okS, 1,
       octave_msg},
      {"G sparse", 3, okP, [] { return hx::sparse(9, 3); }, okS, okS, okS, 1, octave_msg},
      {"bad G before bad SMIN", 3, okP, str, str, okS, okS, 1, octave_msg},
      {"SMIN a vector", 3, okP, okG, [] { return hx::row({1, 2}); }, okS, okS, 1, "SMIN must be a real scalar."},
      {"SMIN a string", 3, okP, okG, str, okS, okS, 1, "SMIN must be a real scalar."},
      {"SMIN empty", 3, okP, okG, [] { return hx::mat(0, 0); }, okS, okS, 1, "SMIN must be a real scalar."},
      {"bad SMIN before bad THRESHOLD", 4, okP, okG, str, str, okS, 1, "SMIN must be a real scalar."},
      {"THRESHOLD complex", 4, okP, okG, okS, [] { return hx::make(mxDOUBLE_CLASS, {1, 1}, true); }, okS, 1,
       "THRESHOLD must be a real scalar."},
      {"THRESHOLD a vector", 4, okP, okG, okS, [] { return hx::row({1, 2}); }, okS, 1,
       "THRESHOLD must be a real scalar."},
      {"bad THRESHOLD before bad R", 5, okP, okG, okS, str, str, 1, "THRESHOLD must be a real scalar."},
      {"R a string", 5, okP, okG, okS, okS, str, 1, "R must be a real scalar."},
      {"R single", 5, okP, okG, okS, okS, [] { return hx::make(mxSINGLE_CLASS, {1, 1}); }, 1,
       "R must be a real scalar."},
      {"bad R before small G", 5, okP, [] { return hx::dbl({2, 3, 3}); }, okS, okS, str, 1,
       "R must be a real scalar."},
      {"M = 2", 3, okP, [] { return hx::dbl({2, 3, 3}); }, okS, okS, okS, 1, small},
      {"N = 2", 3, okP, [] { return hx::dbl({3, 2, 3}); }, okS, okS, okS, 1, small},
      {"S = 2", 3, okP, [] { return hx::dbl({3, 3, 2}); }, okS, okS, okS, 1, small},
      {"S = 0", 3, okP, [] { return hx::dbl({3, 3, 0}); }, okS, okS, okS, 1, small},
      {"small G with no keypoint", 3, [] { return hx::mat(3, 0); }, [] { return hx::dbl({3, 3, 2}); }, okS, okS,
       okS, 1, small},
  };
  for (const ErrorCase &c : cases) {
    hx::Array a[5] = {c.P(), c.G(), c.S(), c.T(), c.R()};
    std::vector<const mxArray *> in;
    for (int i = 0; i < c.nin; ++i) in.push_back(a[i].get());
    hx::Result r = fit(in, c.nout);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
    EXPECT_EQ(r.allocations, 0) << c.what;  // every check comes before the buffer
  }
}

}  // namespace
