// keysig: fast_mod and fast_floor, the gradient buffer, the accumulation and the
// gateway, through the harness.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#include "keysig/keysig.h"

namespace {

const double TWOPI = 6.28318530717958;

// ---- the contract, written plainly, as the reference --------------------------

// The stepping loops alone (finite inputs small enough to step).
float plain_fast_mod(float th)
{
  while (th < 0) th = (float)(th + TWOPI);
  while (th > TWOPI) th = (float)(th - TWOPI);
  return th;
}

int plain_floor(float x) { return (int)(x - ((x >= 0) ? 0 : 1)); }

int rounded_size(int count) { return (count + 127) & ~127; }

struct Options {
  int NBP = 4, NBO = 8;
  float magnif = 3.0f;
  int lanes = 0; // the kernels' width (ks_params.lanes): 0 the module's own choice
};

// The widths a test runs: the module's choice and every instance of the kernels.
const int kLanes[] = {0, 4, 8, 16};

// The module's parameters for mode, sigma0, S, smin and the options.
ks_params params_of(int mode, float sigma0, int S, int smin, Options o)
{
  ks_params p = ks_default_params();
  p.mode = mode;
  p.sigma0 = sigma0;
  p.S = S;
  p.smin = smin;
  p.NBP = o.NBP;
  p.NBO = o.NBO;
  p.magnif = o.magnif;
  p.lanes = o.lanes;
  return p;
}

// Descriptors straight from G: the gradient of each sample computed where it is
// used, the weight as one product in the stated order, every sum in visiting order.
// Frame positions and scales are expected to be finite and of moderate size; G may
// hold NaN and infinities, whose NaN orientations go to bin 0 as the module puts them.
// With grad (a gradient buffer of two planes bs floats apart) the samples' moduli
// and angles are read from there instead, and G is not used.
std::vector<float> plain_descriptors(const std::vector<double> &G, int M, int N, int num_levels,
                                     const std::vector<double> &P, int mode, float sigma0, int S, int smin,
                                     Options o, const std::vector<float> *grad = nullptr, int bs = 0)
{
  const int rows = mode == 0 ? 4 : 3;
  const int K = (int)P.size() / rows;
  const int NBP = o.NBP, NBO = o.NBO;
  const int binxo = NBO, binyo = NBO * NBP, bino = NBO * NBP * NBP;
  std::vector<float> D((size_t)bino * K, 0.0f);
  for (int p = 0; p < K; ++p) {
    const float x = (float)P[rows * p], y = (float)P[rows * p + 1];
    const float s = mode == 0 ? (float)P[rows * p + 2] : 0.0f;
    const float theta0 = (float)P[rows * p + rows - 1];
    const float st0 = sinf(theta0), ct0 = cosf(theta0);
    const int xi = (int)std::floor(x + 0.5), yi = (int)std::floor(y + 0.5);
    const int si = mode == 0 ? (int)std::floor(s + 0.5) - smin : 0;
    const float sigma = mode == 0 ? sigma0 * powf(2.0f, s / S) : sigma0;
    const float SBP = o.magnif * sigma;
    const int W = (int)std::floor(std::sqrt(2.0) * SBP * (NBP + 1) * 0.5 + 0.5);
    if (xi < 0 || xi > N - 1 || yi < 0 || yi > M - 1 || si < 0 || si > num_levels - 1) continue;
    float *dpt = D.data() + (size_t)bino * p + (NBP / 2) * binyo + (NBP / 2) * binxo;
    for (int dxi = std::max(-W, 1 - xi); dxi <= std::min(W, N - 2 - xi); ++dxi)
      for (int dyi = std::max(-W, 1 - yi); dyi <= std::min(W, M - 2 - yi); ++dyi) {
        const int c = (yi + dyi) + M * (xi + dxi) + M * N * si;
        float mod = 0, angle = 0;
        if (grad) {
          mod = (*grad)[c];
          angle = (*grad)[bs + c];
        } else {
          const float Dx = (float)(0.5 * (G[c + M] - G[c - M]));
          const float Dy = (float)(0.5 * (G[c + 1] - G[c - 1]));
          mod = sqrtf(Dx * Dx + Dy * Dy);
          angle = atan2f(Dy, Dx);
        }
        const float dx = (xi + dxi) - x, dy = (yi + dyi) - y;
        const float nx = (ct0 * dx + st0 * dy) / SBP;
        const float ny = (-st0 * dx + ct0 * dy) / SBP;
        if (!std::isfinite(nx) || !std::isfinite(ny)) continue;  // no cell (theta0 not finite, or SBP 0)
        const float theta = plain_fast_mod(theta0 - angle);
        const float nt = NBO * theta / TWOPI;
        const float wsigma = NBP / 2;
        const float win = expf(-(nx * nx + ny * ny) / (2 * wsigma * wsigma));
        const int binx = plain_floor(nx - 0.5), biny = plain_floor(ny - 0.5);
        const int bint = std::isnan(nt) ? 0 : plain_floor(nt);
        const float rbinx = nx - (binx + 0.5), rbiny = ny - (biny + 0.5), rbint = nt - bint;
        for (int dbinx = 0; dbinx < 2; ++dbinx)
          for (int dbiny = 0; dbiny < 2; ++dbiny)
            for (int dbint = 0; dbint < 2; ++dbint)
              if (binx + dbinx >= -(NBP / 2) && binx + dbinx < NBP / 2 && biny + dbiny >= -(NBP / 2) &&
                  biny + dbiny < NBP / 2) {
                const float weight = mod * win * fabsf(1 - dbinx - rbinx) * fabsf(1 - dbiny - rbiny) *
                                     fabsf(1 - dbint - rbint);
                *(dpt + (binx + dbinx) * binxo + (biny + dbiny) * binyo + ((bint + dbint) % NBO)) += weight;
              }
      }
    float *b = D.data() + (size_t)bino * p;
    for (int pass = 0; pass < 2; ++pass) {
      float norm = 0;
      for (int k = 0; k < bino; ++k) norm += b[k] * b[k];
      norm = sqrtf(norm);
      for (int k = 0; k < bino; ++k) b[k] /= (norm + FLT_EPSILON);
      if (pass == 0)
        for (int k = 0; k < bino; ++k)
          if (b[k] > 0.2) b[k] = 0.2f;
    }
  }
  return D;
}

// ---- fixtures -------------------------------------------------------------------

// A smooth field with noise, different on every level.
std::vector<double> test_octave(int M, int N, int L, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  std::vector<double> G((size_t)M * N * L);
  for (int l = 0; l < L; ++l)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y)
        G[y + (size_t)M * x + (size_t)M * N * l] =
            std::sin(0.21 * x + 0.5 * l) * std::cos(0.17 * y - 0.3 * l) + 0.3 * std::sin(0.05 * x * y) + u(rng);
  return G;
}

// The gradient buffer of G, every entry first set to NaN: an entry the core reads
// without having written it makes the descriptor NaN.
std::vector<float> poisoned_gradient(const std::vector<double> &G, int M, int N, int L, int *buffer_size,
                                     int lanes = 0)
{
  *buffer_size = rounded_size(M * N * L);
  std::vector<float> buf(2 * (size_t)*buffer_size, NAN);
  if (lanes)
    ks_polar_gradient_lanes(G.data(), M, N, L, buf.data(), *buffer_size, lanes);
  else
    compute_polar_gradient(G.data(), M, N, L, buf.data(), *buffer_size);
  return buf;
}

std::vector<float> core_descriptors(const std::vector<double> &G, int M, int N, int L, const std::vector<double> &P,
                                    int mode, float sigma0, int S, int smin, Options o)
{
  int bs = 0;
  std::vector<float> buf = poisoned_gradient(G, M, N, L, &bs, o.lanes);
  const int rows = mode == 0 ? 4 : 3;
  const int K = (int)P.size() / rows;
  std::vector<float> D((size_t)o.NBP * o.NBP * o.NBO * K, 0.0f);
  if (o.lanes) { // the same call as a window at (0, 0) holding the whole octave
    const ks_window w = {nullptr, buf.data(), bs, M, N, L, 0, 0};
    const ks_params p = params_of(mode, sigma0, S, smin, o);
    ks_describe_window(&w, &p, P.data(), K, D.data());
  } else {
    compute_descriptors(buf.data(), bs, M, N, L, P.data(), K, mode, sigma0, S, smin, o.NBP, o.NBO, o.magnif,
                        D.data());
  }
  return D;
}

// What an uncleared buffer may hold: NaN, which makes a descriptor NaN wherever an
// entry is read unwritten, and a plausible gradient (modulus 1, angle 0.5), which
// would pass unnoticed but for the comparison with the plain contract.
enum Poison { POISON_NAN, POISON_PLAUSIBLE };

// The on-demand core on a buffer filled with the poison; the buffer is returned too.
std::vector<float> on_demand_descriptors(const std::vector<double> &G, int M, int N, int L,
                                         const std::vector<double> &P, int mode, float sigma0, int S, int smin,
                                         Options o, Poison poison, std::vector<float> *buffer = nullptr)
{
  const int bs = rounded_size(M * N * L);
  std::vector<float> buf(2 * (size_t)bs, NAN);
  if (poison == POISON_PLAUSIBLE) {
    std::fill(buf.begin(), buf.begin() + bs, 1.0f);
    std::fill(buf.begin() + bs, buf.end(), 0.5f);
  }
  const int rows = mode == 0 ? 4 : 3;
  const int K = (int)P.size() / rows;
  std::vector<float> D((size_t)o.NBP * o.NBP * o.NBO * K, 0.0f);
  if (o.lanes) {
    const ks_window w = {G.data(), buf.data(), bs, M, N, L, 0, 0};
    const ks_params p = params_of(mode, sigma0, S, smin, o);
    ks_describe_window(&w, &p, P.data(), K, D.data());
  } else {
    compute_descriptors_on_demand(G.data(), buf.data(), bs, M, N, L, P.data(), K, mode, sigma0, S, smin, o.NBP,
                                  o.NBO, o.magnif, D.data());
  }
  if (buffer) *buffer = buf;
  return D;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool all_zero(const float *p, int n)
{
  for (int k = 0; k < n; ++k)
    if (p[k] != 0.0f) return false;
  return true;
}

template <class... A> std::vector<hx::Array> args(A &&...a)
{
  std::vector<hx::Array> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

hx::Result call(const std::vector<hx::Array> &in, int nout = 1)
{
  std::vector<const mxArray *> p;
  for (auto &a : in) p.push_back(a.get());
  return hx::call(mexFunction, nout, p);
}

// ---- fast_mod, fast_floor ----------------------------------------------------------

TEST(FastMod, ValuesOfTheContract)
{
  struct {
    float th, expect;
  } cases[] = {
      {-0.5f, (float)(-0.5f + TWOPI)},
      {7.0f, (float)(7.0f - TWOPI)},
      {0.0f, 0.0f},
      {3.0f, 3.0f},
      {(float)(2 * M_PI), (float)((float)(2 * M_PI) - TWOPI)},  // the float nearest 2 pi is above TWOPI
      {-7.0f, (float)((float)(-7.0f + TWOPI) + TWOPI)},
  };
  for (auto &c : cases) EXPECT_EQ(fast_mod(c.th), c.expect) << c.th;
  // A negative angle that rounds to just above TWOPI comes out just above 0.
  const float tiny = fast_mod(-1e-9f);
  EXPECT_GT(tiny, 0.0f);
  EXPECT_NEAR(tiny, 1.75e-7f, 1e-7f);
}

TEST(FastMod, TakesTheSameStepsAsThePlainLoop)
{
  // Large angles are stepped a binade at a time; the result must be the one the
  // plain loop reaches step by step, in every binade and for both parities.
  std::mt19937 rng(7);
  std::vector<float> values;
  for (int e = -3; e <= 23; ++e)
    for (int k = 0; k < 12; ++k) {
      std::uniform_real_distribution<float> u(std::ldexp(1.0f, e), std::ldexp(1.0f, e + 1));
      const float v = u(rng);
      values.push_back(v);
      values.push_back(-v);
      values.push_back(std::nextafter(v, 0.0f));
    }
  for (float v : {-6.2831855f, -6.2831850f, -6.2831845f, 6.2831845f, 6.2831850f, 6.2831855f, 6.2831860f,
                  -6.2831860f, -1e-30f, -1e-9f, -0.0f, 1e-30f, -3.1415927f, 3.1415927f})
    values.push_back(v);
  for (float v : {1024.0f, 1030.0f, 2048.0f, 4096.5f, 16777216.0f, 134217728.0f, -134217728.0f, 1.0e8f, -9.9e7f,
                  7.0e7f})
    values.push_back(v);
  // From -TWOPI to 2 TWOPI the steps are taken as selections: the floats around the
  // ends of that range and around 0 and TWOPI, where a step lands on the other side.
  for (double edge : {-TWOPI, 0.0, TWOPI, 2 * TWOPI}) {
    float up = (float)edge, down = (float)edge;
    for (int i = 0; i < 64; ++i, up = std::nextafter(up, 100.0f), down = std::nextafter(down, -100.0f)) {
      values.push_back(up);
      values.push_back(down);
    }
  }
  for (float v : values) EXPECT_EQ(fast_mod(v), plain_fast_mod(v)) << v;
}

TEST(FastMod, EndsForEveryInput)
{
  // Not finite, or past 2^27 where a step no longer changes the float.
  const float stuck = std::nextafter(134217728.0f, 1e30f);
  for (float v : {INFINITY, -INFINITY, NAN, 1e30f, -1e30f, FLT_MAX, -FLT_MAX, stuck, -stuck, 3e9f}) {
    const float r = fast_mod(v);
    if (std::isfinite(v)) {
      EXPECT_GE(r, 0.0f) << v;
      EXPECT_LT(r, TWOPI) << v;
    } else {
      EXPECT_TRUE(std::isnan(r)) << v;
    }
  }
}

TEST(FastFloor, ValuesOfTheContract)
{
  struct {
    float x;
    int expect;
  } cases[] = {{2.7f, 2}, {-0.3f, -1}, {-2.0f, -3}, {0.0f, 0}, {-0.0f, 0}, {5.0f, 5}, {-1e-9f, -1}, {-1.5f, -2}};
  for (auto &c : cases) EXPECT_EQ(fast_floor(c.x), c.expect) << c.x;
}

// ---- the gradient buffer -------------------------------------------------------

TEST(PolarGradient, RampsAtEveryInteriorPixel)
{
  // Level l is a * x + b * y; the levels: a slanted ramp, a ramp along the rows
  // only (angle pi / 2), a constant, a ramp descending along x (angle pi).
  const int M = 7, N = 9, L = 4;
  const double a[L] = {0.75, 0.0, 0.0, -2.0}, b[L] = {-0.5, 1.25, 0.0, 0.0};
  std::vector<double> G((size_t)M * N * L);
  for (int l = 0; l < L; ++l)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y) G[y + M * x + M * N * l] = a[l] * x + b[l] * y + 3.0 * l;
  const int bs = rounded_size(M * N * L);
  const float sentinel = 12345.0f;
  std::vector<float> buf(2 * (size_t)bs, sentinel);
  compute_polar_gradient(G.data(), M, N, L, buf.data(), bs);
  for (int l = 0; l < L; ++l) {
    const float Dx = (float)a[l], Dy = (float)b[l];
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y) {
        const int i = y + M * x + M * N * l;
        if (x >= 1 && x <= N - 2 && y >= 1 && y <= M - 2) {
          EXPECT_EQ(buf[i], sqrtf(Dx * Dx + Dy * Dy)) << l << " " << x << " " << y;
          EXPECT_EQ(buf[bs + i], atan2f(Dy, Dx)) << l << " " << x << " " << y;
        } else {  // border pixels are never written
          EXPECT_EQ(buf[i], sentinel);
          EXPECT_EQ(buf[bs + i], sentinel);
        }
      }
  }
  EXPECT_EQ(buf[bs + 1 + M + M * N], (float)(M_PI / 2));
  EXPECT_EQ(buf[1 + M + 2 * M * N], 0.0f);
  EXPECT_EQ(buf[bs + 1 + M + 2 * M * N], 0.0f);
  for (int i = M * N * L; i < bs; ++i) {  // spare entries neither
    EXPECT_EQ(buf[i], sentinel);
    EXPECT_EQ(buf[bs + i], sentinel);
  }
}

// compute_polar_gradient of pairs (Dx, Dy): each pair is one interior pixel of a
// level built for it (its four neighbours 0 and 2 Dx or 2 Dy, pixels three rows and
// columns apart), and its modulus and angle come back. Pixels of a column lie next
// to other pixels in the lanes of the module's loop, so every position in a lane is
// exercised. lanes: the kernels' width.
struct PolarPairs {
  std::vector<float> mod, angle;
};

PolarPairs polar_of(const std::vector<float> &Dx, const std::vector<float> &Dy, int lanes = 0)
{
  const int n = (int)Dx.size(), R = 96, C = (n + R - 1) / R;
  const int M = 3 * R, N = 3 * C, bs = rounded_size(M * N);
  std::vector<double> G((size_t)M * N, 0.0);
  for (int k = 0; k < n; ++k) {
    const int y = 3 * (k % R) + 1, x = 3 * (k / R) + 1;
    G[y + (size_t)M * (x + 1)] = 2.0 * (double)Dx[k];
    G[y + 1 + (size_t)M * x] = 2.0 * (double)Dy[k];
  }
  std::vector<float> buf(2 * (size_t)bs);
  ks_polar_gradient_lanes(G.data(), M, N, 1, buf.data(), bs, lanes);
  PolarPairs r;
  for (int k = 0; k < n; ++k) {
    const size_t at = 3 * (k % R) + 1 + (size_t)M * (3 * (k / R) + 1);
    r.mod.push_back(buf[at]);
    r.angle.push_back(buf[bs + at]);
  }
  return r;
}

float float_of_bits(uint32_t b)
{
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Pairs whose angle or modulus differs from sqrtf and atan2f (by bits), as text, at
// every width of the kernels.
std::string polar_mismatches(const std::vector<float> &Dx, const std::vector<float> &Dy)
{
  std::string bad;
  int count = 0;
  for (int lanes : kLanes) {
    const PolarPairs r = polar_of(Dx, Dy, lanes);
    for (size_t k = 0; k < Dx.size(); ++k) {
      const float m = sqrtf(Dx[k] * Dx[k] + Dy[k] * Dy[k]), a = atan2f(Dy[k], Dx[k]);
      // Of two NaN squares the sum keeps one, which the compiler picks (it may
      // commute the sum, and does so differently per vector width and level of
      // optimisation): then any NaN modulus is the sum's.
      const bool both_nan = std::isnan(Dx[k]) && std::isnan(Dy[k]) && std::isnan(r.mod[k]);
      if ((both_nan || std::memcmp(&m, &r.mod[k], 4) == 0) && std::memcmp(&a, &r.angle[k], 4) == 0) continue;
      if (++count <= 5) {
        char line[160];
        std::snprintf(line, sizeof line, "lanes %d (%a, %a): %a %a, atan2f %a sqrtf %a\n", lanes, Dx[k], Dy[k],
                      r.angle[k], r.mod[k], a, m);
        bad += line;
      }
    }
  }
  if (count > 5) bad += std::to_string(count) + " in all\n";
  return bad;
}

TEST(PolarGradient, AngleIsAtan2fToTheBitOnEveryKindOfPair)
{
  // Zeros of both signs, infinities, NaN, x = +-1 (a path of its own in the library),
  // subnormals, exponents 60 and 61 apart, quotients at the edges of every reduction
  // step of the arc tangent; in every quadrant.
  const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, -1.0f, 0x1p-149f, 0x1.8p-140f, FLT_MIN,
                            0x1p-60f, 0x1p60f, 0x1p61f, 0x1p-61f, 0x1p-29f, 0x1.fffffep-30f, 0x1p25f, 0x1.fffffep24f,
                            0x1.cp-2f, 0x1.bffffep-2f, 0x1.6p-1f, 0x1.5ffffep-1f, 0x1.3p+0f, 0x1.2ffffep+0f,
                            0x1.38p+1f, 0x1.37fffep+1f, 2.0f, 0.5f, 3.0f, FLT_MAX, 1e-20f, 1e20f};
  std::vector<float> Dx, Dy;
  for (float a : specials)
    for (float b : specials)
      for (int sg = 0; sg < 4; ++sg) {
        Dx.push_back(sg & 1 ? -a : a);
        Dy.push_back(sg & 2 ? -b : b);
      }
  // Every 997th float of the quotients 2^-31 .. 2^26 over x = +-2, each quadrant.
  for (uint32_t b = 0x30000000u; b < 0x4d000000u; b += 997)
    for (int sg = 0; sg < 4; ++sg) {
      Dx.push_back(sg & 1 ? -2.0f : 2.0f);
      Dy.push_back((sg & 2 ? -2.0f : 2.0f) * float_of_bits(b));
    }
  // Random bit patterns, and random gradients of an image's size.
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> bits;
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int k = 0; k < 200000; ++k) {
    Dx.push_back(float_of_bits(bits(rng)));
    Dy.push_back(float_of_bits(bits(rng)));
    Dx.push_back(u(rng) * 0.01f);
    Dy.push_back(u(rng) * 0.01f);
  }
  EXPECT_EQ(polar_mismatches(Dx, Dy), "");
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
  // the C library whose atan2f the lanes follow
  EXPECT_EQ(ks_gradient_lanes(), 1);
#endif
}

// Every float quotient of the lanes' arc tangent, and a little beyond, over x = 2:
// KEYSIFT_EXHAUSTIVE=1 (about two minutes). Prints, per two binades, a quotient
// where the library's atanf is not the correctly rounded value (probes for the module).
TEST(PolarGradient, AngleIsAtan2fOnEveryQuotient)
{
  if (!std::getenv("KEYSIFT_EXHAUSTIVE")) GTEST_SKIP() << "KEYSIFT_EXHAUSTIVE=1 runs it";
  ASSERT_EQ(ks_gradient_lanes(), 1) << "the lanes are not in use with this C library";
  const uint32_t first = 0x30800000u, last = 0x4c800000u, batch = 1u << 20;
  uint32_t probed = 0; // the binade pair of the last probe printed
  for (uint32_t b0 = first; b0 < last; b0 += batch) {
    std::vector<float> Dx, Dy;
    for (uint32_t b = b0; b < b0 + batch && b < last; ++b) {
      Dx.push_back(2.0f);
      Dy.push_back(2.0f * float_of_bits(b));
      const float q = float_of_bits(b), a = atanf(q), cr = (float)std::atan((double)q);
      if (a != cr && (b >> 24) != probed) {
        std::printf("probe %a\n", q);
        probed = b >> 24;
      }
    }
    ASSERT_EQ(polar_mismatches(Dx, Dy), "") << std::hex << b0;
  }
}

// Bit patterns whose ks_window_weights differs from expf, as text; v is changed.
std::string exp_mismatches(uint32_t first, uint32_t step, uint32_t count)
{
  std::vector<float> v(count), want(count);
  for (uint32_t k = 0; k < count; ++k) v[k] = float_of_bits(first + k * step), want[k] = expf(v[k]);
  const std::vector<float> x = v;
  ks_window_weights(v.data(), (int)count);
  std::string bad;
  int n = 0;
  for (uint32_t k = 0; k < count; ++k)
    if (std::memcmp(&v[k], &want[k], 4) != 0 && ++n <= 5) {
      char line[120];
      std::snprintf(line, sizeof line, "expf(%a): %a, not %a\n", x[k], v[k], want[k]);
      bad += line;
    }
  if (n > 5) bad += std::to_string(n) + " in all\n";
  return bad;
}

TEST(WindowWeights, ExpfToTheBit)
{
  // Every 4099th float of both signs (infinities, NaN, subnormals and the edges of
  // the library's main path among them), odd counts for the tail.
  EXPECT_EQ(exp_mismatches(0, 4099, (0xffffffffu / 4099) + 1), "");
  EXPECT_EQ(exp_mismatches(0xc2a00000u, 1, 200001), "");  // around -80 and the samples' range below 0
  EXPECT_EQ(exp_mismatches(0x42b00000u - 5000, 1, 10003), "");  // 88, where the main path ends
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36 && defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_EQ(ks_window_lanes(), 1);
  }
#endif
}

// Every float: KEYSIFT_EXHAUSTIVE=1 (a minute or so).
TEST(WindowWeights, ExpfOnEveryFloat)
{
  if (!std::getenv("KEYSIFT_EXHAUSTIVE")) GTEST_SKIP() << "KEYSIFT_EXHAUSTIVE=1 runs it";
  const uint32_t batch = 1u << 24;
  for (uint64_t b0 = 0; b0 < (1ull << 32); b0 += batch) ASSERT_EQ(exp_mismatches((uint32_t)b0, 1, batch), "");
}

TEST(PolarGradient, PlanesLieBufferSizeApart)
{
  // 200 elements round to 256, 128 stay 128: angle of pixel i at float 256 + i.
  EXPECT_EQ(rounded_size(200), 256);
  EXPECT_EQ(rounded_size(128), 128);
  EXPECT_EQ(rounded_size(129), 256);
  EXPECT_EQ(rounded_size(0), 0);
  const int M = 10, N = 20;
  std::vector<double> G((size_t)M * N);
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < M; ++y) G[y + M * x] = 2.0 * y;  // Dy = 2: angle pi / 2
  std::vector<float> buf(512, -1.0f);
  compute_polar_gradient(G.data(), M, N, 1, buf.data(), 256);
  for (int x = 1; x <= N - 2; ++x)
    for (int y = 1; y <= M - 2; ++y) {
      EXPECT_EQ(buf[y + M * x], 2.0f);
      EXPECT_EQ(buf[256 + y + M * x], (float)(M_PI / 2));
    }
  for (int i = 200; i < 256; ++i) EXPECT_EQ(buf[256 + i], -1.0f) << i;
}

TEST(PolarGradient, SmallOctavesAndTheLevelsInUse)
{
  // 3 x 3: one interior pixel per level; fewer than 3 rows or columns: none.
  std::vector<double> G = {0, 0, 0, 1, 5, 3, 2, 2, 2};  // column-major 3 x 3
  std::vector<float> buf(256, 7.0f);
  compute_polar_gradient(G.data(), 3, 3, 1, buf.data(), 128);
  const float Dx = (float)(0.5 * (2 - 0)), Dy = (float)(0.5 * (3 - 1));
  EXPECT_EQ(buf[4], sqrtf(Dx * Dx + Dy * Dy));
  EXPECT_EQ(buf[128 + 4], atan2f(Dy, Dx));
  for (int i = 0; i < 128; ++i)
    if (i != 4) {
      EXPECT_EQ(buf[i], 7.0f) << i;
    }
  for (auto d : {std::vector<int>{2, 9}, std::vector<int>{9, 2}, std::vector<int>{0, 5}}) {
    std::vector<double> g((size_t)d[0] * d[1], 1.0);
    std::vector<float> b(256, 7.0f);
    compute_polar_gradient(g.data(), d[0], d[1], 1, b.data(), 128);
    for (float v : b) EXPECT_EQ(v, 7.0f);
  }
  // One level in use of five: the others (NaN here) are never read.
  const int M = 6, N = 5;
  std::vector<double> five = test_octave(M, N, 5, 3);
  for (size_t i = (size_t)M * N; i < five.size(); ++i) five[i] = NAN;
  std::vector<float> one(2 * 128, 0.0f), first(2 * 128, 0.0f);
  compute_polar_gradient(five.data(), M, N, 1, one.data(), 128);
  std::vector<double> level0(five.begin(), five.begin() + M * N);
  compute_polar_gradient(level0.data(), M, N, 1, first.data(), 128);
  EXPECT_TRUE(same_bits(one, first));
}

// ---- normalisation ----------------------------------------------------------------

TEST(NormalizeHistogram, DividesByTheNormPlusEpsilon)
{
  std::vector<float> v = {3.0f, 0.0f, 4.0f, 1.0f};
  const float norm = sqrtf(3.0f * 3.0f + 0.0f + 4.0f * 4.0f + 1.0f * 1.0f);
  std::vector<float> w = v;
  normalize_histogram(w.data(), w.data() + w.size());
  for (size_t k = 0; k < v.size(); ++k) EXPECT_EQ(w[k], v[k] / (norm + FLT_EPSILON));
  double sq = 0;
  for (float x : w) sq += (double)x * x;
  EXPECT_LT(sq, 1.0);
  EXPECT_GT(sq, 1.0 - 1e-6);

  std::vector<float> z(5, 0.0f);
  normalize_histogram(z.data(), z.data() + z.size());
  for (float x : z) EXPECT_EQ(x, 0.0f);
  float one = 9.0f;
  normalize_histogram(&one, &one);  // empty range: untouched
  EXPECT_EQ(one, 9.0f);
}

// ---- accumulation -------------------------------------------------------------------

struct ReferenceCase {
  const char *what;
  int M, N, L, mode, S, smin;
  float sigma0;
  Options o;
};

TEST(Descriptors, MatchThePlainContractToTheBit)
{
  const ReferenceCase cases[] = {
      {"defaults", 40, 48, 4, 0, 3, -1, 1.6f, {}},
      {"single level", 40, 48, 1, 1, 1, 0, 2.0f, {}},
      {"single level, octave of three", 33, 31, 3, 1, 1, 0, 1.2f, {}},
      {"NBP 2 NBO 1", 30, 30, 2, 0, 2, 0, 1.6f, {2, 1, 3.0f}},
      {"NBP 6", 50, 41, 3, 0, 3, 0, 1.0f, {6, 8, 3.0f}},
      {"NBO 5 magnif 2.5", 37, 45, 5, 0, 3, -2, 1.3f, {4, 5, 2.5f}},
      {"NBP 8 NBO 12 magnif 1", 44, 44, 2, 0, 4, 1, 1.6f, {8, 12, 1.0f}},
      {"NBP 12: a block larger than the copy the sums run in", 44, 44, 1, 1, 1, 0, 1.6f, {12, 8, 1.5f}},
      {"tiny window", 20, 20, 1, 1, 1, 0, 0.15f, {}},
      {"small octave", 4, 5, 2, 0, 3, 0, 1.6f, {}},
  };
  for (const ReferenceCase &c : cases) {
    std::vector<double> G = test_octave(c.M, c.N, c.L, c.M * 31 + c.N);
    std::mt19937 rng(c.M + c.N * 7);
    std::uniform_real_distribution<double> ux(-1.0, c.N), uy(-1.0, c.M), ut(-10.0, 10.0);
    std::uniform_real_distribution<double> us(c.smin - 0.8, c.smin + c.L - 0.2);
    std::vector<double> P;
    const int K = 60;
    for (int p = 0; p < K; ++p) {
      P.push_back(ux(rng));
      P.push_back(uy(rng));
      if (c.mode == 0) P.push_back(us(rng));
      P.push_back(ut(rng));
    }
    // And frames on pixel centres, on the border, and halves that round up.
    const double extra[][4] = {{0, 0, (double)c.smin, 0.0},
                               {c.N - 1.0, c.M - 1.0, c.smin + 0.49, 1.0},
                               {c.N / 2.0, c.M / 2.0, c.smin - 0.4, -3.0},
                               {c.N - 1.4, 1.5, c.smin + c.L - 0.51, 2.5}};
    for (auto &f : extra) {
      P.push_back(f[0]);
      P.push_back(f[1]);
      if (c.mode == 0) P.push_back(f[2]);
      P.push_back(f[3]);
    }
    std::vector<float> got = core_descriptors(G, c.M, c.N, c.L, P, c.mode, c.sigma0, c.S, c.smin, c.o);
    std::vector<float> want = plain_descriptors(G, c.M, c.N, c.L, P, c.mode, c.sigma0, c.S, c.smin, c.o);
    EXPECT_TRUE(same_bits(got, want)) << c.what;
    for (int lanes : kLanes) {
      Options o = c.o;
      o.lanes = lanes;
      EXPECT_TRUE(same_bits(core_descriptors(G, c.M, c.N, c.L, P, c.mode, c.sigma0, c.S, c.smin, o), want))
          << c.what << ", lanes " << lanes;
      for (Poison poison : {POISON_NAN, POISON_PLAUSIBLE})
        EXPECT_TRUE(same_bits(on_demand_descriptors(G, c.M, c.N, c.L, P, c.mode, c.sigma0, c.S, c.smin, o, poison),
                              want))
            << c.what << ", on demand, poison " << poison << ", lanes " << lanes;
    }
    int nonzero = 0;
    for (float v : got) {
      ASSERT_FALSE(std::isnan(v)) << c.what << ": a border or spare entry was read";
      nonzero += v != 0;
    }
    EXPECT_GT(nonzero, 0) << c.what;
  }
}

TEST(Descriptors, EveryOrientationMatchesThePlainContract)
{
  // The rows of each column are narrowed to those that can reach the grid; the
  // margin must hold at every orientation: theta0 = 0 (no sine), near the quarter
  // turns (a tiny sine or cosine), and between.
  const int M = 45, N = 52;
  std::vector<double> G = test_octave(M, N, 1, 21);
  std::vector<double> P;
  for (int k = 0; k < 720; ++k) P.insert(P.end(), {25.3, 21.8, k * (2 * M_PI / 720) - M_PI});
  for (double t : {0.0, -0.0, M_PI / 2, -M_PI / 2, M_PI, 1e-8, -1e-8, 1e4, -3e5})
    P.insert(P.end(), {24.0, 22.0, t});
  for (int NBP : {2, 4, 8})
    for (int lanes : kLanes) {
      Options o;
      o.NBP = NBP;
      o.lanes = lanes;
      std::vector<float> got = core_descriptors(G, M, N, 1, P, 1, 1.3f, 1, 0, o);
      const std::vector<float> want = plain_descriptors(G, M, N, 1, P, 1, 1.3f, 1, 0, o);
      EXPECT_TRUE(same_bits(got, want)) << "NBP " << NBP << ", lanes " << lanes;
      EXPECT_TRUE(same_bits(on_demand_descriptors(G, M, N, 1, P, 1, 1.3f, 1, 0, o, POISON_PLAUSIBLE), want))
          << "NBP " << NBP << ", on demand, lanes " << lanes;
    }
}

TEST(Descriptors, NegativeScalesMatchThePlainContract)
{
  // A negative SIGMA0 makes the bin side SBP negative; down to about -0.07 (NBP 4)
  // the half-width W is still 0 and the frame's own pixel is a sample. The row
  // narrowing must keep it at every orientation: theta0 = 0 and -0 (no sine: whole
  // columns kept or dropped at once) and the general case, frames on a pixel centre
  // and off it, in both modes and with other bin counts.
  const int M = 21, N = 23, L = 2;
  std::vector<double> G = test_octave(M, N, L, 8);
  const double thetas[] = {0.0, -0.0, 0.3, M_PI, M_PI / 2, -2.5, 1e-8};
  const double places[][2] = {{10.0, 9.0}, {10.001, 8.999}, {9.9995, 9.002}, {1.0, 1.0}};  // within a cell
  struct {
    float sigma0;
    int mode;
    Options o;
  } cases[] = {{-0.01f, 1, {}}, {-0.02f, 0, {}}, {-0.0235f, 1, {}}, {-0.07f, 1, {2, 8, 3.0f}},
               {-0.05f, 0, {4, 5, 1.5f}}, {-0.5f, 1, {}}, {-1.6f, 0, {}}};
  for (auto &c : cases) {
    std::vector<double> P;
    for (auto &at : places)
      for (double t : thetas) {
        P.insert(P.end(), {at[0], at[1]});
        if (c.mode == 0) P.push_back(0.2);
        P.push_back(t);
      }
    const int levels = c.mode == 0 ? L : 1;
    const std::vector<float> want = plain_descriptors(G, M, N, levels, P, c.mode, c.sigma0, 3, 0, c.o);
    const std::vector<float> got = core_descriptors(G, M, N, levels, P, c.mode, c.sigma0, 3, 0, c.o);
    EXPECT_TRUE(same_bits(got, want)) << "sigma0 " << c.sigma0;
    for (Poison poison : {POISON_NAN, POISON_PLAUSIBLE})
      EXPECT_TRUE(same_bits(on_demand_descriptors(G, M, N, levels, P, c.mode, c.sigma0, 3, 0, c.o, poison), want))
          << "sigma0 " << c.sigma0 << ", on demand, poison " << poison;
    // Down to W = 0 every frame has its one sample; below, none.
    const int bino = c.o.NBP * c.o.NBP * c.o.NBO;
    const bool sampled = c.sigma0 > -0.1f;
    for (size_t p = 0; p < want.size() / bino; ++p)
      EXPECT_EQ(all_zero(want.data() + p * bino, bino), !sampled) << "sigma0 " << c.sigma0 << ", frame " << p;
  }
}

// ---- the gradient computed on demand ------------------------------------------------

// Frames that share pixels: groups of frames a pixel or two apart around a few
// centres, with scales on every level (so the same pixels are sampled on several
// levels) and any orientation, then frames spread at random; x, y, s, theta columns
// (s left out in single-level mode).
std::vector<double> shared_frames(int M, int N, int L, int mode, int smin, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5), ut(-4.0, 4.0), us(smin - 0.4, smin + L - 0.6);
  std::uniform_real_distribution<double> ux(0.0, N - 1.0), uy(0.0, M - 1.0);
  std::vector<double> P;
  auto add = [&](double x, double y, double s, double t) {
    P.insert(P.end(), {x, y});
    if (mode == 0) P.push_back(s);
    P.push_back(t);
  };
  const double centres[][2] = {{0.5 * N, 0.5 * M}, {0.25 * N, 0.3 * M}, {0.8 * N, 0.75 * M}, {2.0, M - 3.0}};
  for (auto &c : centres)
    for (int k = 0; k < 12; ++k) add(c[0] + jitter(rng), c[1] + jitter(rng), us(rng), ut(rng));
  for (int l = 0; l < L; ++l) add(0.5 * N, 0.5 * M, smin + l, 0.25 * l);  // one pixel, every level
  add(0.5 * N, 0.5 * M, smin, 0.0);                                           // a frame repeated exactly
  add(0.5 * N, 0.5 * M, smin, 0.0);
  for (int k = 0; k < 20; ++k) add(ux(rng), uy(rng), us(rng), ut(rng));
  return P;
}

enum Damage { INTACT, NAN_PIXELS, INF_PIXELS, NAN_LEVEL };

// Non-finite values where frames sample: single NaN pixels; +Inf and -Inf pixels,
// one pair side by side (Inf - Inf is NaN); or a whole level of NaN.
void damage(std::vector<double> *G, int M, int N, int L, Damage d)
{
  auto at = [&](int y, int x, int l) -> double & { return (*G)[y + (size_t)M * x + (size_t)M * N * l]; };
  for (int l = 0; l < L; ++l) {
    if (d == NAN_PIXELS) {
      at(M / 2, N / 2 + 1, l) = NAN;
      at(M / 3, N / 4, l) = NAN;
    } else if (d == INF_PIXELS) {
      at(M / 2 + 2, N / 2, l) = INFINITY;
      at(M / 3, N / 4, l) = -INFINITY;
      at(3 * M / 4, 4 * N / 5, l) = INFINITY;
      at(3 * M / 4, 4 * N / 5 + 1, l) = -INFINITY;
    }
  }
  if (d == NAN_LEVEL)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y) at(y, x, L - 1) = NAN;
}

TEST(OnDemand, SharedPixelsLevelsAndNonFiniteOctavesMatchThePlainContract)
{
  struct {
    const char *what;
    int M, N, L, mode, S, smin;
    float sigma0;
    Options o;
    Damage d;
  } cases[] = {
      {"standard", 48, 56, 4, 0, 3, -1, 1.6f, {}, INTACT},
      {"standard, NaN pixels", 48, 56, 4, 0, 3, -1, 1.6f, {}, NAN_PIXELS},
      {"standard, infinite pixels", 48, 56, 4, 0, 3, -1, 1.6f, {}, INF_PIXELS},
      {"standard, a level of NaN", 48, 56, 4, 0, 3, -1, 1.6f, {}, NAN_LEVEL},
      {"single level", 45, 40, 1, 1, 1, 0, 2.0f, {}, INTACT},
      {"single level, NaN pixels", 45, 40, 1, 1, 1, 0, 2.0f, {}, NAN_PIXELS},
      {"single level, infinite pixels", 45, 40, 1, 1, 1, 0, 2.0f, {}, INF_PIXELS},
      {"single level of an octave of three", 45, 40, 3, 1, 1, 0, 1.6f, {}, INF_PIXELS},
      {"NBP 2 NBO 3 magnif 5", 40, 40, 3, 0, 3, 0, 1.2f, {2, 3, 5.0f}, NAN_PIXELS},
      {"NBP 6 NBO 10", 52, 47, 2, 0, 2, 1, 1.3f, {6, 10, 3.0f}, INF_PIXELS},
  };
  for (auto &c : cases) {
    std::vector<double> G = test_octave(c.M, c.N, c.L, c.M * 7 + c.N);
    damage(&G, c.M, c.N, c.L, c.d);
    const int levels = c.mode == 0 ? c.L : 1;  // single-level mode reads the first level only
    const std::vector<double> P = shared_frames(c.M, c.N, levels, c.mode, c.smin, c.M + c.N);
    const std::vector<float> want = plain_descriptors(G, c.M, c.N, levels, P, c.mode, c.sigma0, c.S, c.smin, c.o);
    EXPECT_TRUE(same_bits(core_descriptors(G, c.M, c.N, levels, P, c.mode, c.sigma0, c.S, c.smin, c.o), want))
        << c.what << ", complete buffer";
    for (Poison poison : {POISON_NAN, POISON_PLAUSIBLE})
      EXPECT_TRUE(
          same_bits(on_demand_descriptors(G, c.M, c.N, levels, P, c.mode, c.sigma0, c.S, c.smin, c.o, poison), want))
          << c.what << ", on demand, poison " << poison;
    int finite = 0, nonfinite = 0;
    for (float v : want) (std::isfinite(v) ? finite : nonfinite)++;
    EXPECT_GT(finite, 0) << c.what;
    if (c.d != INTACT) {
      EXPECT_GT(nonfinite, 0) << c.what << ": the damage reached no descriptor";
    }
  }
}

TEST(OnDemand, ComputesOnlyTheEntriesItReads)
{
  // One frame on level 1 of three, in the middle of a larger level. Every entry the
  // call computed holds what compute_polar_gradient puts there; the others keep what
  // the buffer held (a marked entry gets a negative modulus, which no gradient has),
  // and nothing outside the frame's square of samples is touched.
  const int M = 90, N = 100, L = 3, bs = rounded_size(M * N * L);
  std::vector<double> G = test_octave(M, N, L, 77);
  damage(&G, M, N, L, NAN_PIXELS);
  std::vector<float> full(2 * (size_t)bs, 0.0f);
  compute_polar_gradient(G.data(), M, N, L, full.data(), bs);
  const float old_mod = -7.0f, old_angle = 99.0f;
  std::vector<float> buf(2 * (size_t)bs, old_mod);
  std::fill(buf.begin() + bs, buf.end(), old_angle);
  const double P[] = {52.3, 44.6, 0.1, 0.7};  // level 1 with smin -1; sigma 1.6 * 2^(0.1/3)
  std::vector<float> D(128, 0.0f);
  compute_descriptors_on_demand(G.data(), buf.data(), bs, M, N, L, P, 1, 0, 1.6f, 3, -1, 4, 8, 3.0f, D.data());
  const int W = (int)std::floor(std::sqrt(2.0) * 3.0f * (1.6f * powf(2.0f, 0.1f / 3)) * 2.5 + 0.5);
  int computed = 0, marked = 0;
  for (int i = 0; i < bs; ++i) {
    const int y = i % M, x = (i / M) % N, l = i / (M * N);
    const bool in_square = i < M * N * L && l == 1 && std::abs(x - 52) <= W && std::abs(y - 45) <= W && x >= 1 &&
                           x <= N - 2 && y >= 1 && y <= M - 2;
    if (buf[bs + i] != old_angle) {
      ++computed;
      ASSERT_TRUE(in_square) << "entry " << i << " (" << y << ", " << x << ", " << l << ") written";
      EXPECT_EQ(std::memcmp(&buf[i], &full[i], sizeof(float)), 0) << "modulus " << i;
      EXPECT_EQ(std::memcmp(&buf[bs + i], &full[bs + i], sizeof(float)), 0) << "angle " << i;
    } else if (buf[i] != old_mod) {
      ++marked;
      ASSERT_TRUE(in_square) << "entry " << i << " marked";
      EXPECT_LT(buf[i], 0.0f) << i;
    }
  }
  EXPECT_GT(computed, 0);
  EXPECT_LT(computed, (2 * W + 1) * (2 * W + 1));  // only the samples that reach a cell
  EXPECT_LE(computed + marked, (2 * W + 1) * (2 * W + 1));
  std::vector<double> Pv(P, P + 4);
  EXPECT_TRUE(same_bits(D, plain_descriptors(G, M, N, L, Pv, 0, 1.6f, 3, -1, {})));

  // No frame, frames outside the octave, and no sample (sigma0 NaN): nothing is written.
  const double outside[] = {-3.0, 10.0, 0.0, 0.0, 10.0, 10.0, 5.0, 0.0, 40.0, 40.0, 0.0, 1.0};
  for (int K : {0, 2, 3}) {
    std::vector<float> b(2 * (size_t)bs, old_mod), d(128 * 3, 0.0f);
    compute_descriptors_on_demand(G.data(), b.data(), bs, M, N, L, outside, K, 0, K == 3 ? NAN : 1.6f, 3, -1, 4, 8,
                                  3.0f, d.data());
    for (float v : b) ASSERT_EQ(v, old_mod) << K << " frames";
    EXPECT_TRUE(all_zero(d.data(), 128 * 3));
  }
}

// A gradient buffer that is zero but for a few pixels of level 0.
struct HandBuffer {
  int M, N, bs;
  std::vector<float> buf;
  HandBuffer(int m, int n) : M(m), N(n), bs(rounded_size(m * n)), buf(2 * (size_t)bs, 0.0f) {}
  void set(int y, int x, float mod, float angle)
  {
    buf[y + M * x] = mod;
    buf[bs + y + M * x] = angle;
  }
  std::vector<float> describe(std::vector<double> P, float sigma0, Options o = {})
  {
    const int K = (int)P.size() / 3;
    std::vector<float> D((size_t)o.NBP * o.NBP * o.NBO * K, 0.0f);
    compute_descriptors(buf.data(), bs, M, N, 1, P.data(), K, 1, sigma0, 1, 0, o.NBP, o.NBO, o.magnif, D.data());
    return D;
  }
};

TEST(Descriptors, OrientationStepsAtTheEdgesOfTheirRange)
{
  // Orientations theta0 - angle are brought into [0, TWOPI) by at most one step up
  // and two down while they lie in -TWOPI .. 2 TWOPI, by the general steps beyond.
  // With theta0 = 0 (and -0) the orientation is exactly -angle: the buffer's angles
  // put it at the edges of those ranges and at the floats around them.
  const float twopi_below = std::nextafter((float)TWOPI, 0.0f), twopi_above = (float)TWOPI;
  ASSERT_LT(twopi_below, TWOPI);
  ASSERT_GT(twopi_above, TWOPI);
  std::vector<float> th = {0.0f, -1e-30f, -1e-9f, -FLT_MIN, -std::numeric_limits<float>::denorm_min(), 1e-30f,
                           3.1415927f, -3.1415927f, 9.4247780f, 100.0f, -50.0f, 1e4f};
  for (float edge : {twopi_below, -twopi_below, 2 * twopi_below, 0.5f * twopi_below}) {
    float up = edge, down = edge;
    for (int i = 0; i < 4; ++i, up = std::nextafter(up, 100.0f), down = std::nextafter(down, -100.0f)) {
      th.push_back(up);
      th.push_back(down);
    }
  }
  HandBuffer h(29, 31);
  int k = 0;
  for (int x = 1; x < 30; ++x)
    for (int y = 1; y < 28; ++y, ++k) h.set(y, x, 1.0f + 0.01f * (k % 7), -th[k % th.size()]);
  const std::vector<double> P = {15.0, 14.0, 0.0, 15.3, 13.6, -0.0, 14.0, 14.0, 7.0, 14.0, 14.0, -2e4};
  for (int NBO : {8, 5}) {
    Options o;
    o.NBO = NBO;
    const std::vector<float> want = plain_descriptors({}, 29, 31, 1, P, 1, 1.6f, 1, 0, o, &h.buf, h.bs);
    EXPECT_TRUE(same_bits(h.describe(P, 1.6f, o), want)) << "NBO " << NBO;
    for (float v : want) ASSERT_TRUE(std::isfinite(v));
  }
  // A NaN angle among them (the octave held a NaN) takes the general steps too.
  h.set(14, 14, 1.0f, NAN);
  const std::vector<float> want = plain_descriptors({}, 29, 31, 1, P, 1, 1.6f, 1, 0, {}, &h.buf, h.bs);
  EXPECT_TRUE(same_bits(h.describe(P, 1.6f), want));
  // The first floats beyond the range, each the only one among orientations that
  // need no general step (a sample of its own would hide a missed one).
  const float beyond[] = {std::nextafter(2 * twopi_below, 100.0f), std::nextafter(-twopi_below, -100.0f), NAN};
  for (float v : beyond) {
    HandBuffer g(21, 21);
    for (int x = 1; x < 20; ++x)
      for (int y = 1; y < 20; ++y) g.set(y, x, 1.0f, (float)(0.1 * (x - y)));
    g.set(10, 10, 2.0f, -v);
    const std::vector<double> Q = {10.0, 10.0, 0.0};
    EXPECT_TRUE(same_bits(g.describe(Q, 1.6f), plain_descriptors({}, 21, 21, 1, Q, 1, 1.6f, 1, 0, {}, &g.buf, g.bs)))
        << v;
  }
}

TEST(Descriptors, SampleAtTheCentreIsSharedByTheFourCentralCells)
{
  // nx = ny = 0: binx = biny = -1, rbinx = rbiny = 0.5, window 1; angle = theta0.
  HandBuffer h(21, 21);
  h.set(10, 10, 2.0f, 0.3f);
  std::vector<float> D = h.describe({10, 10, 0.3}, 1.6f);
  ASSERT_EQ(D.size(), 128u);
  // Each of the four gets 2 * 1 * 0.5 * 0.5 * 1; norm 1, clamp 0.2, norm 0.4.
  const float e = 0.5f;
  float n1 = 0, n2 = 0;
  for (int k = 0; k < 4; ++k) n1 += e * e;
  const float first = e / (sqrtf(n1) + FLT_EPSILON);
  const float clamped = first > 0.2 ? 0.2f : first;
  for (int k = 0; k < 4; ++k) n2 += clamped * clamped;
  const float second = clamped / (sqrtf(n2) + FLT_EPSILON);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int t = 0; t < 8; ++t) {
        const bool central = (i == 1 || i == 2) && (j == 1 || j == 2) && t == 0;
        EXPECT_EQ(D[8 * i + 32 * j + t], central ? second : 0.0f) << i << " " << j << " " << t;
      }
}

TEST(Descriptors, OrientationBinsAndTheirWrap)
{
  const int NBO = 8;
  const float theta0 = 0.7f;
  struct {
    const char *what;
    float angle;
    int bin_a, bin_b;  // the bins that share the sample (equal when one takes all)
  } cases[] = {
      {"angle equal to theta0", theta0, 0, 0},
      {"between the last bin and the first", (float)(theta0 - (NBO - 0.5) * TWOPI / NBO), NBO - 1, 0},
      {"half way into bin 2", (float)(theta0 - 2.5 * TWOPI / NBO), 2, 3},
  };
  for (auto &c : cases) {
    HandBuffer h(21, 21);
    h.set(10, 10, 1.0f, c.angle);
    std::vector<float> D = h.describe({10, 10, theta0}, 1.6f);
    const float *cell = &D[8 * 1 + 32 * 1];  // one of the four central cells
    for (int t = 0; t < NBO; ++t) {
      if (t == c.bin_a || t == c.bin_b)
        EXPECT_GT(cell[t], 0.0f) << c.what << " bin " << t;
      else
        EXPECT_EQ(cell[t], 0.0f) << c.what << " bin " << t;
    }
    if (c.bin_a != c.bin_b) {
      EXPECT_NEAR(cell[c.bin_a], cell[c.bin_b], 1e-5f) << c.what;
    }
  }
}

TEST(Descriptors, EnergyInOneEntryEndsNearOne)
{
  // SBP = 2 (sigma0 2, magnif 1), the sample one pixel up and left of the frame:
  // nx = ny = -0.5, a cell centre; fast_floor(-1) = -2, so rbinx = 1 and all of it
  // goes to cell -1 on both axes, orientation bin 0.
  HandBuffer h(21, 21);
  h.set(9, 9, 0.8f, 0.0f);
  Options o;
  o.magnif = 1.0f;
  std::vector<float> D = h.describe({10, 10, 0.0}, 2.0f, o);
  const float win = expf(-(0.25f + 0.25f) / 8.0f);
  const float v = 0.8f * win;
  const float first = v / (sqrtf(v * v) + FLT_EPSILON);
  const float second = 0.2f / (sqrtf(0.2f * 0.2f) + FLT_EPSILON);
  ASSERT_GT(first, 0.2f);
  for (int k = 0; k < 128; ++k) EXPECT_EQ(D[k], k == 8 * 1 + 32 * 1 ? second : 0.0f) << k;
  EXPECT_GT(second, 0.999f);
}

TEST(Descriptors, FramesOutsideTheOctaveAreLeftAlone)
{
  // In standard mode, M = 12, N = 15, levels smin = -1 .. 1. A skipped block is not
  // even normalised: a pattern already there stays as it is.
  const int M = 12, N = 15, L = 3, smin = -1;
  std::vector<double> G = test_octave(M, N, L, 11);
  int bs = 0;
  std::vector<float> buf = poisoned_gradient(G, M, N, L, &bs);
  struct {
    double x, y, s;
    bool inside;
  } frames[] = {
      {-0.6, 5, 0, false},          {N - 0.5, 5, 0, false},      {7, -0.6, 0, false},
      {7, M - 0.5, 0, false},       {7, 5, smin - 0.6, false},   {7, 5, smin + L - 0.5, false},
      {NAN, 5, 0, false},           {7, NAN, 0, false},          {7, 5, NAN, false},
      {1e30, 5, 0, false},          {7, -1e30, 0, false},        {7, 5, 1e30, false},
      {-0.4, 5, 0, true},           {N - 1.4, 5, 0, true},       {7, M - 0.6, 0, true},
      {7, 5, smin - 0.4, true},     {7, 5, smin + L - 0.6, true},
  };
  const int K = sizeof frames / sizeof frames[0];
  std::vector<double> P;
  for (auto &f : frames) {
    P.insert(P.end(), {f.x, f.y, f.s, 0.4});
  }
  std::vector<float> D((size_t)128 * K);
  for (size_t k = 0; k < D.size(); ++k) D[k] = (float)(k % 128) * 0.01f;
  const std::vector<float> before = D;
  compute_descriptors(buf.data(), bs, M, N, L, P.data(), K, 0, 1.6f, 3, smin, 4, 8, 3.0f, D.data());
  for (int p = 0; p < K; ++p) {
    const std::vector<float> blk(D.begin() + 128 * p, D.begin() + 128 * (p + 1));
    const std::vector<float> old(before.begin() + 128 * p, before.begin() + 128 * (p + 1));
    if (frames[p].inside) {
      EXPECT_FALSE(same_bits(blk, old)) << "frame " << p;
      for (float v : blk) EXPECT_FALSE(std::isnan(v)) << "frame " << p;
    } else {
      EXPECT_TRUE(same_bits(blk, old)) << "frame " << p;
    }
  }
}

TEST(Descriptors, DegenerateScalesGiveZeroBlocks)
{
  // A constant octave; sigma0 = 0 (W = 0 and the one sample is not finite); S = 0;
  // sigma0 or magnif not finite (no sample at all); a negative sigma0.
  const int M = 30, N = 30;
  std::vector<double> C((size_t)M * N * 2, 0.75);
  std::vector<double> G = test_octave(M, N, 2, 5);
  struct {
    const char *what;
    const std::vector<double> *octave;
    float sigma0, magnif;
    int S;
    double s;
  } cases[] = {
      {"constant", &C, 1.6f, 3.0f, 3, 0.3},     {"sigma0 0", &G, 0.0f, 3.0f, 3, 0.3},
      {"S 0, s > 0", &G, 1.6f, 3.0f, 0, 0.3},   {"S 0, s = 0", &G, 1.6f, 3.0f, 0, 0.0},
      {"S 0, s < 0", &G, 1.6f, 3.0f, 0, -0.3},  {"sigma0 inf", &G, INFINITY, 3.0f, 3, 0.3},
      {"sigma0 NaN", &G, NAN, 3.0f, 3, 0.3},    {"magnif NaN", &G, 1.6f, NAN, 3, 0.3},
      {"negative sigma0", &G, -1.6f, 3.0f, 3, 0.3},
  };
  for (auto &c : cases) {
    int bs = 0;
    std::vector<float> buf = poisoned_gradient(*c.octave, M, N, 2, &bs);
    const double P[] = {15.2, 14.7, c.s, 0.3, 3.0, 3.0, c.s, -1.0};
    std::vector<float> D(256, 0.0f);
    compute_descriptors(buf.data(), bs, M, N, 2, P, 2, 0, c.sigma0, c.S, 0, 4, 8, c.magnif, D.data());
    EXPECT_TRUE(all_zero(D.data(), 256)) << c.what;
    const std::vector<double> Pv(P, P + 8);
    Options o;
    o.magnif = c.magnif;
    for (Poison poison : {POISON_NAN, POISON_PLAUSIBLE})
      EXPECT_TRUE(all_zero(on_demand_descriptors(*c.octave, M, N, 2, Pv, 0, c.sigma0, c.S, 0, o, poison).data(), 256))
          << c.what << ", on demand";
  }
  // A window far beyond the int range is clipped to the interior: every interior
  // pixel of the level is a sample, all in the four central cells.
  int bs = 0;
  std::vector<float> buf = poisoned_gradient(G, M, N, 2, &bs);
  const double P[] = {15.0, 15.0, 0.0, 0.0};
  std::vector<float> D(128, 0.0f);
  compute_descriptors(buf.data(), bs, M, N, 2, P, 1, 0, 1e30f, 3, 0, 4, 8, 3.0f, D.data());
  for (int k = 0; k < 128; ++k) {
    EXPECT_FALSE(std::isnan(D[k]));
    const int i = (k / 8) % 4, j = k / 32;
    if (!((i == 1 || i == 2) && (j == 1 || j == 2))) {
      EXPECT_EQ(D[k], 0.0f) << k;
    }
  }
  EXPECT_GT(D[8 * 1 + 32 * 1] + D[8 * 1 + 32 * 1 + 1] + D[8 * 1 + 32 * 1 + 4], 0.0f);
  // On demand the whole interior of the level is marked and computed as it is read.
  for (Poison poison : {POISON_NAN, POISON_PLAUSIBLE})
    EXPECT_TRUE(same_bits(on_demand_descriptors(G, M, N, 2, std::vector<double>(P, P + 4), 0, 1e30f, 3, 0, {}, poison),
                          D))
        << "on demand, poison " << poison;
}

TEST(Descriptors, NonFiniteValuesStayInTheirBlock)
{
  // NaN and infinite pixels: whatever they give their frame, the neighbouring
  // blocks and the memory around the descriptors are untouched. A NaN orientation
  // places no sample at all.
  const int M = 64, N = 64;
  std::vector<double> G = test_octave(M, N, 1, 9);
  G[12 + M * 12] = NAN;
  G[5 + M * 18] = INFINITY;
  G[6 + M * 18] = -INFINITY;
  int bs = 0;
  std::vector<float> buf = poisoned_gradient(G, M, N, 1, &bs);
  const double P[] = {12, 12, 0.5, 18, 5, -2.0, 50, 48, 1.0, 12, 12, NAN, 12, 12, INFINITY};
  const int K = 5, guard = 64;
  std::vector<float> mem((size_t)128 * K + 2 * guard, -7.0f);
  std::fill(mem.begin() + guard, mem.end() - guard, 0.0f);
  compute_descriptors(buf.data(), bs, M, N, 1, P, K, 1, 1.6f, 1, 0, 4, 8, 3.0f, mem.data() + guard);
  for (int k = 0; k < guard; ++k) {
    EXPECT_EQ(mem[k], -7.0f);
    EXPECT_EQ(mem[mem.size() - 1 - k], -7.0f);
  }
  // The third frame sees neither bad pixel: it equals the frame described alone.
  std::vector<float> alone(128, 0.0f);
  compute_descriptors(buf.data(), bs, M, N, 1, P + 6, 1, 1, 1.6f, 1, 0, 4, 8, 3.0f, alone.data());
  EXPECT_TRUE(same_bits(std::vector<float>(mem.begin() + guard + 256, mem.begin() + guard + 384), alone));
  EXPECT_TRUE(all_zero(&mem[guard + 384], 256));
}

// ---- gateway ------------------------------------------------------------------------

struct GatewayError {
  const char *what;
  std::vector<hx::Array> (*in)();
  int nout;
  const char *message;
};

hx::Array frames4(int K) { return hx::mat(4, K, std::vector<double>((size_t)4 * K, 1.0)); }
hx::Array frames3(int K) { return hx::mat(3, K, std::vector<double>((size_t)3 * K, 1.0)); }
hx::Array octave3() { return hx::dbl({8, 8, 3}); }

TEST(Gateway, MessagesInOrder)
{
  const GatewayError cases[] = {
      {"no input", [] { return args(); }, 1, "At least three arguments are required"},
      {"two inputs", [] { return args(octave3(), frames4(1)); }, 1, "At least three arguments are required"},
      {"two inputs, two outputs", [] { return args(octave3(), frames4(1)); }, 2,
       "At least three arguments are required"},
      {"two outputs", [] { return args(octave3(), frames3(1), hx::scalar(1.6)); }, 2, "Too many output arguments."},
      {"SIGMA0 vector, G single", [] { return args(hx::make(mxSINGLE_CLASS, {4, 4}), frames3(1), hx::row({1, 2})); },
       1, "SIGMA0 should be a real scalar"},
      {"SIGMA0 complex", [] { return args(octave3(), frames3(1), hx::make(mxDOUBLE_CLASS, {1, 1}, true)); }, 1,
       "SIGMA0 should be a real scalar"},
      {"SIGMA0 single", [] { return args(octave3(), frames3(1), hx::typed(mxSINGLE_CLASS, {1, 1}, {1.6})); }, 1,
       "SIGMA0 should be a real scalar"},
      {"SIGMA0 sparse", [] { return args(octave3(), frames3(1), hx::sparse(1, 1)); }, 1,
       "SIGMA0 should be a real scalar"},
      {"SIGMA0 string", [] { return args(octave3(), frames3(1), hx::str("a")); }, 1, "SIGMA0 should be a real scalar"},
      {"G single, P bad", [] { return args(hx::make(mxSINGLE_CLASS, {4, 4}), hx::mat(2, 2), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"G complex", [] { return args(hx::make(mxDOUBLE_CLASS, {4, 4}, true), frames3(1), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"G uint8", [] { return args(hx::make(mxUINT8_CLASS, {4, 4}), frames3(1), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"G 4-D", [] { return args(hx::dbl({4, 4, 2, 2}), frames3(1), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"G sparse", [] { return args(hx::sparse(5, 5), frames3(1), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"G char", [] { return args(hx::str("abc"), frames3(1), hx::scalar(1.6)); }, 1,
       "G should be a real matrix or 3-D array"},
      {"P 3-D", [] { return args(octave3(), hx::dbl({4, 2, 2}), hx::scalar(1.6)); }, 1, "P should be a real matrix"},
      {"P complex", [] { return args(octave3(), hx::make(mxDOUBLE_CLASS, {4, 1}, true), hx::scalar(1.6)); }, 1,
       "P should be a real matrix"},
      {"P sparse", [] { return args(octave3(), hx::sparse(4, 3), hx::scalar(1.6)); }, 1, "P should be a real matrix"},
      {"P single", [] { return args(octave3(), hx::make(mxSINGLE_CLASS, {3, 1}), hx::scalar(1.6)); }, 1,
       "P should be a real matrix"},
      {"4-row P, three inputs", [] { return args(octave3(), frames4(1), hx::scalar(1.6)); }, 1,
       "Five arguments are required in standard mode"},
      {"4-row P, four inputs", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3)); }, 1,
       "Five arguments are required in standard mode"},
      {"S vector", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::row({3, 3}), hx::row({0, 0})); }, 1,
       "S should be a real scalar"},
      {"S sparse", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::sparse(1, 1), hx::scalar(0)); }, 1,
       "S should be a real scalar"},
      {"SMIN string", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::str("0")); }, 1,
       "SMIN should be a real scalar"},
      {"SMIN empty", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::mat(0, 0)); }, 1,
       "SMIN should be a real scalar"},
      {"S NaN", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(NAN), hx::scalar(0)); }, 1,
       "S should be a number in the range of a 32-bit int"},
      {"S 3e9", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3e9), hx::scalar(0)); }, 1,
       "S should be a number in the range of a 32-bit int"},
      {"SMIN -Inf", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(-INFINITY)); },
       1, "SMIN should be a number in the range of a 32-bit int"},
      {"SMIN -3e9", [] { return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(-3e9)); }, 1,
       "SMIN should be a number in the range of a 32-bit int"},
      {"P of 5 rows", [] { return args(octave3(), hx::mat(5, 2), hx::scalar(1.6)); }, 1,
       "P should be either a 3xK or a 4xK matrix."},
      {"P of 2 rows", [] { return args(octave3(), hx::mat(2, 2), hx::scalar(1.6)); }, 1,
       "P should be either a 3xK or a 4xK matrix."},
      {"P 0 x 0", [] { return args(octave3(), hx::mat(0, 0), hx::scalar(1.6)); }, 1,
       "P should be either a 3xK or a 4xK matrix."},
      {"single-level mode, S and SMIN positional",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(0)); }, 1,
       "The first argument in a property-value pair should be a string"},
      {"option name a 2-row char",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::make(mxCHAR_CLASS, {2, 3}), hx::scalar(1)); }, 1,
       "The first argument in a property-value pair should be a string"},
      {"second option name not a string",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(0), hx::str("Magnif"),
                     hx::scalar(2), hx::scalar(4), hx::scalar(4));
       },
       1, "The first argument in a property-value pair should be a string"},
      {"Magnif vector", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::row({1, 2})); },
       1, "'Magnif' should be a real scalar"},
      {"Magnif without a value", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("magnif")); }, 1,
       "'Magnif' should be a real scalar"},
      {"Magnif 0", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::scalar(0)); }, 1,
       "'Magnif' must be positive"},
      {"Magnif -1", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::scalar(-1)); }, 1,
       "'Magnif' must be positive"},
      {"Magnif 1e-50", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::scalar(1e-50)); },
       1, "'Magnif' must be positive"},
      {"Magnif -Inf",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::scalar(-INFINITY)); }, 1,
       "'Magnif' must be positive"},
      {"NumSpatialBins complex",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"),
                     hx::make(mxDOUBLE_CLASS, {1, 1}, true));
       },
       1, "'NumSpatialBins' should be real scalar"},
      {"NumSpatialBins without a value",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins")); }, 1,
       "'NumSpatialBins' should be real scalar"},
      {"NumSpatialBins 3",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(3)); }, 1,
       "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins 0.5",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(0.5)); }, 1,
       "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins -2",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(-2)); }, 1,
       "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins NaN",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(NAN)); }, 1,
       "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins -1e10",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(-1e10)); }, 1,
       "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins 1e10",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(1e10)); }, 1,
       "'NumSpatialBins' is too large for a 32-bit int"},
      {"NumOrientBins int8",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"),
                     hx::typed(mxINT8_CLASS, {1, 1}, {8}));
       },
       1, "'NumOrientBins' should be a real scalar"},
      {"NumOrientBins without a value",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(0), hx::str("NUMORIENTBINS"));
       },
       1, "'NumOrientBins' should be a real scalar"},
      {"NumOrientBins 0",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(0)); }, 1,
       "'NumOrientlBins' must be positive"},
      {"NumOrientBins 0.9",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(0.9)); }, 1,
       "'NumOrientlBins' must be positive"},
      {"NumOrientBins -Inf",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(-INFINITY)); }, 1,
       "'NumOrientlBins' must be positive"},
      {"NumOrientBins Inf",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(INFINITY)); }, 1,
       "'NumOrientBins' is too large for a 32-bit int"},
      {"a prefix", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Mag"), hx::scalar(2)); }, 1,
       "Property unknown."},
      {"a longer name", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnifs"), hx::scalar(2)); },
       1, "Property unknown."},
      {"the empty name", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str(""), hx::scalar(2)); }, 1,
       "Property unknown."},
      {"unknown name without a value", [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Sigma")); }, 1,
       "Property unknown."},
      {"Magnif and more than 79 characters",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif" + std::string(90, ' ')), hx::scalar(2));
       },
       1, "Property unknown."},
      // Names of 80 characters or more are cut at 79, whatever the host's mxGetString
      // does with a name too long for its buffer (GNU Octave's copies nothing).
      {"Magnif, then a name of 80 characters",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("Magnif"), hx::scalar(2),
                     hx::str(std::string(80, 'z')), hx::scalar(5));
       },
       1, "Property unknown."},
      {"Magnif, then Magnif and 194 spaces",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(0), hx::str("Magnif"),
                     hx::scalar(2), hx::str("Magnif" + std::string(194, ' ')), hx::scalar(4));
       },
       1, "Property unknown."},
      // Characters beyond ASCII match no name, whatever their low byte ('M', NUL).
      {"a name starting with U+014D",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6),
                     hx::typed(mxCHAR_CLASS, {1, 6}, {0x14D, 'a', 'g', 'n', 'i', 'f'}), hx::scalar(2));
       },
       1, "Property unknown."},
      {"Magnif, U+0100 and more",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6),
                     hx::typed(mxCHAR_CLASS, {1, 8}, {'M', 'a', 'g', 'n', 'i', 'f', 0x100, 'x'}), hx::scalar(2));
       },
       1, "Property unknown."},
      {"a good pair, then a bad one",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(4),
                     hx::str("NumSpatialBins"), hx::scalar(5));
       },
       1, "'NumSpatialBins' must be positive and even"},
      // Values beyond the int range are refused after every listed check.
      {"S beyond the int range, then an unknown name",
       [] {
         return args(hx::dbl({14, 16, 4}), frames4(1), hx::scalar(1.6), hx::scalar(1e10), hx::scalar(0),
                     hx::str("Foo"), hx::scalar(1));
       },
       1, "Property unknown."},
      {"SMIN beyond the int range, then Magnif -1",
       [] {
         return args(hx::dbl({14, 16, 4}), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(-1e10),
                     hx::str("Magnif"), hx::scalar(-1));
       },
       1, "'Magnif' must be positive"},
      {"S NaN, then NumOrientBins 0",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(NAN), hx::scalar(0), hx::str("NumOrientBins"),
                     hx::scalar(0));
       },
       1, "'NumOrientlBins' must be positive"},
      {"NumSpatialBins 1e10, then an unknown name",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(1e10),
                     hx::str("Foo"), hx::scalar(1));
       },
       1, "Property unknown."},
      {"NumOrientBins Inf, then NumSpatialBins 3",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(INFINITY),
                     hx::str("NumSpatialBins"), hx::scalar(3));
       },
       1, "'NumSpatialBins' must be positive and even"},
      {"NumSpatialBins 1e10, then NumSpatialBins 4: still refused",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(1e10),
                     hx::str("NumSpatialBins"), hx::scalar(4));
       },
       1, "'NumSpatialBins' is too large for a 32-bit int"},
      // Among themselves in the order of the inputs, S and SMIN first.
      {"S and NumSpatialBins beyond the int range",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(1e10), hx::scalar(0),
                     hx::str("NumSpatialBins"), hx::scalar(1e10));
       },
       1, "S should be a number in the range of a 32-bit int"},
      {"SMIN, NumOrientBins and NumSpatialBins beyond the int range",
       [] {
         return args(octave3(), frames4(1), hx::scalar(1.6), hx::scalar(3), hx::scalar(-INFINITY),
                     hx::str("NumOrientBins"), hx::scalar(INFINITY), hx::str("NumSpatialBins"), hx::scalar(1e10));
       },
       1, "SMIN should be a number in the range of a 32-bit int"},
      {"NumOrientBins, then NumSpatialBins beyond the int range",
       [] {
         return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(INFINITY),
                     hx::str("NumSpatialBins"), hx::scalar(1e10));
       },
       1, "'NumOrientBins' is too large for a 32-bit int"},
      {"rows of the descriptor matrix overflow, no frame",
       [] {
         return args(octave3(), frames3(0), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(268435456.0));
       },
       1, "The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int"},
      {"elements of the descriptor matrix overflow",
       [] { return args(octave3(), frames3(2), hx::scalar(1.6), hx::str("NumOrientBins"), hx::scalar(67108864.0)); },
       1, "The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int"},
      {"NumSpatialBins squared overflows",
       [] { return args(octave3(), frames3(1), hx::scalar(1.6), hx::str("NumSpatialBins"), hx::scalar(65536.0)); }, 1,
       "The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int"},
  };
  for (const GatewayError &c : cases) {
    std::vector<hx::Array> in = c.in();
    hx::Result r = call(in, c.nout);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
    EXPECT_EQ(r.allocations, 0) << c.what << ": allocated before failing";
  }
}

// The gateway on G (M x N x L) and P, against the core on the same values.
void expect_gateway_matches_core(const char *what, int M, int N, int L, const std::vector<double> &P, int mode,
                                 double sigma0, int S, int smin, Options o, std::vector<hx::Array> options)
{
  std::vector<double> G = test_octave(M, N, L, M * 3 + N);
  const int rows = mode == 0 ? 4 : 3;
  const int K = (int)P.size() / rows;
  std::vector<hx::Array> in;
  in.push_back(hx::dbl({M, N, L}, G));
  in.push_back(hx::mat(rows, K, P));
  in.push_back(hx::scalar(sigma0));
  if (mode == 0) {
    in.push_back(hx::scalar(S));
    in.push_back(hx::scalar(smin));
  }
  for (auto &a : options) in.push_back(std::move(a));
  hx::Result r = call(in, 0);  // nout 0 still sets out[0]
  ASSERT_TRUE(r.ok) << what << ": " << r.error << r.fault;
  EXPECT_EQ(r.allocations, 2) << what;
  EXPECT_EQ(r.max_blocks, 2) << what;
  EXPECT_EQ(r.leaked_blocks, 0) << what;
  EXPECT_EQ(r.leaked_arrays, 0) << what;
  const int levels = mode == 0 ? L : 1;
  std::vector<float> core = core_descriptors(G, M, N, levels, P, mode, (float)sigma0, S, smin, o);
  const int bino = o.NBP * o.NBP * o.NBO;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{bino, K})) << what;
  std::vector<double> widened(core.begin(), core.end());
  EXPECT_EQ(hx::values(r.out[0].get()), widened) << what;
}

TEST(Gateway, OptionsAndModes)
{
  const std::vector<double> P4 = {10.3, 9.6, 0.2, 0.5, 5.0, 14.0, 1.7, -2.0, 30.0, 3.0, -0.4, 4.0};
  const std::vector<double> P3 = {10.3, 9.6, 0.5, 5.0, 14.0, -2.0, 30.0, 3.0, 4.0};
  Options def;
  expect_gateway_matches_core("defaults", 24, 32, 3, P4, 0, 1.6, 3, -1, def, {});
  expect_gateway_matches_core("single level", 24, 32, 1, P3, 1, 1.6, 1, 0, def, {});
  // Single-level mode on five levels reads the first only (the core gets one).
  expect_gateway_matches_core("single level of five", 24, 32, 5, P3, 1, 1.6, 1, 0, def, {});
  Options six;
  six.NBP = 6;
  expect_gateway_matches_core("NumSpatialBins 6: 288 rows", 24, 32, 3, P4, 0, 1.6, 3, -1, six,
                              args(hx::str("NumSpatialBins"), hx::scalar(6)));
  Options mixed;
  mixed.NBP = 2;
  mixed.NBO = 5;
  mixed.magnif = 2.0f;
  expect_gateway_matches_core("names in any case, later pairs win, truncation", 24, 32, 3, P4, 0, 1.6, 3, -1, mixed,
                              args(hx::str("magnif"), hx::scalar(7), hx::str("NUMSPATIALBINS"), hx::scalar(4.9),
                                   hx::str("numorientbins"), hx::scalar(5.99), hx::str("MaGnIf"), hx::scalar(2),
                                   hx::str("NumSpatialBins"), hx::scalar(2.5)));
}

TEST(Gateway, TruncatesSAndSmin)
{
  std::vector<double> G = test_octave(20, 20, 3, 4);
  const std::vector<double> P = {10.3, 9.6, 0.2, 0.5};
  hx::Array g = hx::dbl({20, 20, 3}, G), p = hx::mat(4, 1, P), s0 = hx::scalar(1.6);
  hx::Array a1 = hx::scalar(3.9), b1 = hx::scalar(-1.9), a2 = hx::scalar(3), b2 = hx::scalar(-1);
  hx::Result r1 = hx::call(mexFunction, 1, {g.get(), p.get(), s0.get(), a1.get(), b1.get()});
  hx::Result r2 = hx::call(mexFunction, 1, {g.get(), p.get(), s0.get(), a2.get(), b2.get()});
  ASSERT_TRUE(r1.ok && r2.ok);
  const std::vector<double> d = hx::values(r1.out[0].get());
  EXPECT_EQ(d, hx::values(r2.out[0].get()));
  double sum = 0;
  for (double v : d) sum += v * v;
  EXPECT_NEAR(sum, 1.0, 1e-3);  // s = 0.2 rounds to level index 1 with SMIN -1
}

TEST(Gateway, EmptyAndDegenerateInputs)
{
  struct {
    const char *what;
    std::vector<int> gdims;
    int rows, K;
    double s;
    std::vector<hx::Array> (*options)();
    int expect_rows;
  } cases[] = {
      {"no frame", {10, 10, 3}, 4, 0, 0, [] { return args(); }, 128},
      {"no frame, NBP 6", {10, 10, 3}, 3, 0, 0, [] { return args(hx::str("NumSpatialBins"), hx::scalar(6)); }, 288},
      {"single level, M x N x 0", {10, 10, 0}, 3, 2, 0, [] { return args(); }, 128},
      {"standard, M x N x 0", {10, 10, 0}, 4, 2, 0, [] { return args(); }, 128},
      {"empty G", {0, 0}, 3, 2, 0, [] { return args(); }, 128},
      {"G 2 x 9", {2, 9}, 3, 2, 0, [] { return args(); }, 128},
      {"2-D G, frames on level 1", {10, 10}, 4, 2, 1.0, [] { return args(); }, 128},
      {"Magnif NaN", {10, 10}, 3, 2, 0, [] { return args(hx::str("Magnif"), hx::scalar(NAN)); }, 128},
  };
  for (auto &c : cases) {
    size_t count = 1;
    for (int d : c.gdims) count *= (size_t)d;
    std::vector<double> G(count);
    for (size_t k = 0; k < count; ++k) G[k] = std::sin(0.7 * k) * 3.0;
    std::vector<double> P;
    for (int p = 0; p < c.K; ++p) {
      P.insert(P.end(), {4.0 + p, 5.0});
      if (c.rows == 4) P.push_back(c.s);
      P.push_back(0.3);
    }
    std::vector<hx::Array> in;
    in.push_back(hx::dbl(c.gdims, G));
    in.push_back(hx::mat(c.rows, c.K, P));
    in.push_back(hx::scalar(1.6));
    if (c.rows == 4) {
      in.push_back(hx::scalar(3));
      in.push_back(hx::scalar(0));
    }
    for (auto &a : c.options()) in.push_back(std::move(a));
    hx::Result r = call(in);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error << r.fault;
    EXPECT_EQ(r.allocations, 2) << c.what;
    EXPECT_EQ(r.leaked_blocks, 0) << c.what;
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{c.expect_rows, c.K})) << c.what;
    for (double v : hx::values(r.out[0].get())) EXPECT_EQ(v, 0.0) << c.what;
  }
  // The same 2-D G does give a descriptor on level 0.
  std::vector<double> G(100);
  for (size_t k = 0; k < 100; ++k) G[k] = std::sin(0.7 * k) * 3.0;
  hx::Array g = hx::dbl({10, 10}, G), p = hx::mat(4, 1, {4.0, 5.0, 0.0, 0.3}), s0 = hx::scalar(1.6),
            S = hx::scalar(3), smin = hx::scalar(0);
  hx::Result r = hx::call(mexFunction, 1, {g.get(), p.get(), s0.get(), S.get(), smin.get()});
  ASSERT_TRUE(r.ok);
  double sum = 0;
  for (double v : hx::values(r.out[0].get())) sum += v * v;
  EXPECT_NEAR(sum, 1.0, 1e-3);
}

}  // namespace

// ---- ks_describe_window: a window of the levels gives the whole level's bits -----

namespace {

// The window (r0 .. r0 + m - 1, c0 .. c0 + n - 1) of every level of G copied out.
std::vector<double> window_of(const std::vector<double> &G, int M, int N, int L, int r0, int c0, int m, int n)
{
  std::vector<double> w((size_t)m * n * L);
  for (int l = 0; l < L; ++l)
    for (int x = 0; x < n; ++x)
      for (int y = 0; y < m; ++y)
        w[(size_t)y + (size_t)m * x + (size_t)m * n * l] = G[(size_t)(r0 + y) + (size_t)M * (c0 + x) + (size_t)M * N * l];
  return w;
}

// One frame described in the window, its gradient on demand (G given, a poisoned
// buffer) or precomputed (G NULL, compute_polar_gradient on the window).
std::vector<float> window_descriptor(const std::vector<double> &W, int m, int n, int L, int r0, int c0,
                                     const double *frame, int mode, bool on_demand, float sigma0, int S, int smin)
{
  const int bs = rounded_size(m * n * L);
  std::vector<float> buf(2 * (size_t)bs, NAN);
  if (!on_demand) compute_polar_gradient(W.data(), m, n, L, buf.data(), bs);
  const ks_window w = {on_demand ? W.data() : nullptr, buf.data(), bs, m, n, L, c0, r0};
  ks_params p = ks_default_params();
  p.mode = mode;
  p.sigma0 = sigma0;
  p.S = S;
  p.smin = smin;
  std::vector<float> D(128, 0.0f);
  ks_describe_window(&w, &p, frame, 1, D.data());
  return D;
}

}  // namespace

TEST(DescribeWindow, EveryWindowHoldingTheSamplesGivesTheWholeLevelsBits)
{
  // Frames at fractional positions all over a 70 x 90 x 4 octave, near the borders
  // too; each is described in windows that just hold its square of samples and one
  // pixel more (clipped to the level), in wider ones, in bands of whole columns and
  // of whole rows, on demand and from a precomputed buffer: always the bits of the
  // whole octave, which the frames' positions in level coordinates decide.
  const int M = 70, N = 90, L = 4, S = 3, smin = -1;
  const float sigma0 = 1.6f;
  std::vector<double> G = test_octave(M, N, L, 11);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> ux(-0.4, N - 0.6), uy(-0.4, M - 0.6), us(-1.4, 2.4), ut(-7, 7);
  const int K = 60;
  std::vector<double> P(4 * K);
  for (int k = 0; k < K; ++k) P[4 * k] = ux(rng), P[4 * k + 1] = uy(rng), P[4 * k + 2] = us(rng), P[4 * k + 3] = ut(rng);
  const std::vector<float> whole = on_demand_descriptors(G, M, N, L, P, 0, sigma0, S, smin, Options(), POISON_NAN);
  int checked = 0, nonzero = 0;
  for (int k = 0; k < K; ++k) {
    const double *f = &P[4 * k];
    const int xi = (int)std::floor(f[0] + 0.5), yi = (int)std::floor(f[1] + 0.5);
    const float sigma = sigma0 * powf(2.0f, (float)f[2] / S);
    const int W = (int)std::floor(std::sqrt(2.0) * 3.0f * sigma * 5 * 0.5 + 0.5);
    const std::vector<float> expect(whole.begin() + 128 * k, whole.begin() + 128 * (k + 1));
    nonzero += !all_zero(expect.data(), 128);
    for (int extra : {0, 1, 7}) {
      const int r0 = std::max(0, yi - W - 1 - extra), r1 = std::min(M - 1, yi + W + 1 + extra);
      const int c0 = std::max(0, xi - W - 1 - extra), c1 = std::min(N - 1, xi + W + 1 + 2 * extra);
      const int rects[][4] = {{r0, r1, c0, c1}, {0, M - 1, c0, c1}, {r0, r1, 0, N - 1}};
      for (const auto &r : rects) {
        const int m = r[1] - r[0] + 1, n = r[3] - r[2] + 1;
        const std::vector<double> Wd = window_of(G, M, N, L, r[0], r[2], m, n);
        for (bool demand : {true, false}) {
          EXPECT_TRUE(same_bits(window_descriptor(Wd, m, n, L, r[0], r[2], f, 0, demand, sigma0, S, smin), expect))
              << "frame " << k << " window rows " << r[0] << ".." << r[1] << " columns " << r[2] << ".." << r[3]
              << (demand ? " on demand" : " precomputed");
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, K * 3 * 3 * 2);
  EXPECT_GT(nonzero, K / 2);
}

TEST(DescribeWindow, FramesOutsideTheWindowAreLeftAloneAndSingleLevelModeHasAnOriginToo)
{
  const int M = 40, N = 50;
  std::vector<double> G = test_octave(M, N, 1, 3);
  // single-level mode (3 x K, level 0): the window at rows 4.., columns 12.., which
  // holds the square of samples (half-width 17) of the frame inside and a pixel more
  const double inside[3] = {31.3, 22.6, 0.7}, outside[3] = {5.0, 22.0, 0.0};
  const std::vector<double> P = {inside[0], inside[1], inside[2]};
  const std::vector<float> whole = on_demand_descriptors(G, M, N, 1, P, 1, 1.6f, 1, 0, Options(), POISON_NAN);
  const std::vector<double> Wd = window_of(G, M, N, 1, 4, 12, 36, 38);
  for (bool demand : {true, false}) {
    EXPECT_TRUE(same_bits(window_descriptor(Wd, 36, 38, 1, 4, 12, inside, 1, demand, 1.6f, 1, 0), whole));
    const std::vector<float> none = window_descriptor(Wd, 36, 38, 1, 4, 12, outside, 1, demand, 1.6f, 1, 0);
    EXPECT_TRUE(all_zero(none.data(), 128));
  }
  // the defaults
  const ks_params d = ks_default_params();
  EXPECT_TRUE(d.mode == 0 && d.sigma0 == 1.6f && d.S == 3 && d.smin == 0 && d.NBP == 4 && d.NBO == 8 &&
              d.magnif == 3.0f);
}
