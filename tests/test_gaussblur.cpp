// gaussblur: the filtering passes, the core and the gateway, through the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "harness.h"

#include "gaussblur/gaussblur.h"

namespace {

// The plain loops of the contract, kept as the reference the optimised core must
// match to the bit.
void plain_econvolve(double *dst, const double *src, int M, int N, const double *f, int W)
{
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < M; ++j) {
      double acc = 0.0;
      for (int t = -W; t <= W; ++t) {
        int p = j + t;
        p = p < 0 ? 0 : (p > M - 1 ? M - 1 : p);
        acc += f[W + t] * src[M * i + p];
      }
      dst[i + N * j] = acc;
    }
}

std::vector<double> plain_smooth(const std::vector<double> &I, int M, int N, double s)
{
  if (!(s > 0.01)) return I;
  int W = (int)std::ceil(4.0 * s);
  std::vector<double> g(2 * W + 1), buf((size_t)M * N), J((size_t)M * N);
  double acc = 0.0;
  for (int k = 0; k <= 2 * W; ++k) {
    g[k] = std::exp(-((double)(k - W) * (k - W)) / (2.0 * s * s));
    acc += g[k];
  }
  for (double &v : g) v /= acc;
  plain_econvolve(buf.data(), I.data(), M, N, g.data(), W);
  plain_econvolve(J.data(), buf.data(), N, M, g.data(), W);
  return J;
}

std::vector<double> random_image(int M, int N, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v((size_t)M * N);
  for (double &x : v) x = u(rng);
  return v;
}

hx::Result blur(const mxArray *I, const mxArray *S, int nout = 1)
{
  return hx::call(mexFunction, nout, {I, S});
}

const double kMarker = 12345.0;  // in outputs a call must leave alone

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Econvolve, MatchesThePlainPassToTheBit)
{
  // Sizes around the lane and block widths and the half-width.
  const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {7, 4}, {8, 8}, {17, 13}, {40, 33}, {100, 7}};
  const int widths[] = {0, 1, 3, 4, 7, 20};
  for (auto &sz : sizes)
    for (int W : widths) {
      int M = sz[0], N = sz[1];
      std::vector<double> src = random_image(M, N, M * 131 + N * 7 + W);
      std::vector<double> f = random_image(2 * W + 1, 1, W);
      std::vector<double> a((size_t)M * N), b((size_t)M * N), c((size_t)M * N);
      plain_econvolve(b.data(), src.data(), M, N, f.data(), W);
      econvolve(a.data(), src.data(), M, N, f.data(), W);
      EXPECT_TRUE(same_bits(a, b)) << M << "x" << N << " W=" << W;
      econvolve_lanes(c.data(), src.data(), M, N, f.data(), W, 2);
      EXPECT_TRUE(same_bits(c, b)) << "2 lanes " << M << "x" << N << " W=" << W;
    }
}

TEST(Econvolve, TransposesAndContinuesEdges)
{
  // 3 x 2 source, filter [1 0 0]: each output takes the sample above, the first
  // row repeating its own value.
  const double src[] = {1, 2, 3, 10, 20, 30};
  const double f[] = {1, 0, 0};
  double dst[6];
  econvolve(dst, src, 3, 2, f, 1);
  const double expect[] = {1, 10, 1, 10, 2, 20};  // 2 x 3, transposed
  for (int k = 0; k < 6; ++k) EXPECT_EQ(dst[k], expect[k]) << k;
}

TEST(Convolve, DropsTapsOutsideTheColumn)
{
  const double src[] = {1, 2, 3};
  const double f[] = {1, 1, 1};
  double dst[3];
  convolve(dst, src, 3, 1, f, 1);
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(dst[1], 6);
  EXPECT_EQ(dst[2], 5);
}

TEST(GaussianSmooth, MatchesThePlainCoreToTheBit)
{
  // Sizes around the strip of 64 rows and the tile widths; half-widths beyond the
  // strip (16.5 and 40 give W = 66 and 160), where a strip holds no interior row.
  const int sizes[][2] = {{1, 1}, {5, 5}, {1, 30}, {30, 1}, {33, 47}, {64, 64}, {65, 9}, {200, 9}, {130, 131}};
  const double sigmas[] = {0.02, 0.5, 1.0, 1.6, 2.5, 4.0, 9.3, 16.5, 40.0};
  for (auto &sz : sizes)
    for (double s : sigmas) {
      int M = sz[0], N = sz[1];
      std::vector<double> I = random_image(M, N, M + 1000 * N);
      std::vector<double> J((size_t)M * N), J2((size_t)M * N);
      const std::vector<double> expect = plain_smooth(I, M, N, s);
      gaussian_smooth(J.data(), I.data(), M, N, s);
      EXPECT_TRUE(same_bits(J, expect)) << M << "x" << N << " s=" << s;
      gaussian_smooth_lanes(J2.data(), I.data(), M, N, s, 2);
      EXPECT_TRUE(same_bits(J2, expect)) << "2 lanes " << M << "x" << N << " s=" << s;
    }
  EXPECT_EQ(hx::blocks_held(), 0);
}

TEST(GaussianSmoothRows, AnySplitOfRowsGivesTheWholeBits)
{
  // Row ranges of gaussian_smooth_rows, each with exactly GAUSSBLUR_STRIP * N doubles
  // of scratch (N below and above 2W + 1, where the strips fill the scratch
  // differently), at every lane width.
  const int sizes[][2] = {{150, 3}, {200, 9}, {300, 41}, {129, 200}};
  for (auto &sz : sizes)
    for (double s : {1.0, 2.5, 9.3}) {
      const int M = sz[0], N = sz[1], W = gaussian_halfwidth(s);
      const std::vector<double> I = random_image(M, N, M + N);
      std::vector<double> whole((size_t)M * N), g(2 * W + 1);
      gaussian_smooth(whole.data(), I.data(), M, N, s);
      gaussian_filter(g.data(), s, W);
      for (int lanes : {0, 2, 4, 8}) {
        std::vector<double> J((size_t)M * N, kMarker);
        const int split = 2 * GAUSSBLUR_STRIP - 27;  // ranges off the strip's multiples
        for (int j0 = 0; j0 < M; j0 += split) {
          // Off a 64-byte line: the scratch ends where it must (ASan sees past it).
          std::vector<double> strip((size_t)GAUSSBLUR_STRIP * N + 1, std::nan(""));
          gaussian_smooth_rows(J.data(), I.data(), M, N, g.data(), W, j0, std::min(M, j0 + split),
                               strip.data() + 1, lanes);
        }
        EXPECT_TRUE(same_bits(J, whole)) << M << "x" << N << " s=" << s << " lanes " << lanes;
      }
    }
}

TEST(GaussianSmooth, SmallOrInvalidSigmaCopies)
{
  std::vector<double> I = random_image(6, 4, 3), J(24);
  for (double s : {0.01, 0.0, -2.0, std::nan("")}) {
    gaussian_smooth(J.data(), I.data(), 6, 4, s);
    EXPECT_TRUE(same_bits(I, J)) << s;
  }
}

TEST(GaussianSmooth, ConstantStaysConstantAndBordersRepeat)
{
  // W = 7 exceeds both sizes: every tap outside weighs the border value.
  std::vector<double> I(3 * 2, 0.25), J(6);
  gaussian_smooth(J.data(), I.data(), 3, 2, 1.6);
  for (double v : J) EXPECT_NEAR(v, 0.25, 1e-15);

  // A column image gets the vertical smoothing only; a bright border is never
  // diluted by zeros.
  std::vector<double> C = {5, 0, 0, 0, 0, 0, 0, 0}, Jc(8);
  gaussian_smooth(Jc.data(), C.data(), 8, 1, 1.0);
  EXPECT_GT(Jc[0], 2.0);
  double sum = 0;
  for (double v : Jc) sum += v;
  EXPECT_GT(sum, 5.0);  // edge continuation adds the border value's mass
}

// A region of an image held in a buffer with its own column stride, smoothed by
// gaussian_smooth_region at every lane width. The buffer's padding rows and the
// columns the region may not read hold NaN, the scratch starts as NaN, and J's
// padding keeps a marker: any stray read or write shows.
struct RegionCase {
  int M, N;
  double s;
  int y0, y1, x0, x1;
  int padI, padJ;  // ldI = M + padI, ldJ = rows + padJ
};

// The region's outputs (ldJ x cols, padding included) for the given filter.
std::vector<double> smooth_region(const std::vector<double> &I, const RegionCase &c, const double *g, int W,
                                  int lanes)
{
  const int rows = c.y1 - c.y0, cols = c.x1 - c.x0;
  const ptrdiff_t ldI = c.M + c.padI, ldJ = rows + c.padJ;
  const int r_begin = std::max(0, c.x0 - W), r_end = (int)std::min<long>(c.N, (long)c.x1 + W);
  std::vector<double> buf((size_t)ldI * c.N, std::nan(""));
  for (int x = r_begin; x < r_end; ++x)
    for (int y = 0; y < c.M; ++y) buf[(size_t)ldI * x + y] = I[(size_t)c.M * x + y];
  std::vector<double> J((size_t)ldJ * cols, kMarker);
  // The scratch off a 64-byte line, ending where it must (ASan sees past it).
  std::vector<double> scratch(gaussian_region_scratch(rows, cols, W) + 1, std::nan(""));
  gaussian_smooth_region(J.data(), ldJ, buf.data(), ldI, c.M, c.N, g, W, c.y0, c.y1, c.x0, c.x1, scratch.data() + 1,
                         lanes);
  return J;
}

// What the region must hold: the pixels of the whole smoothed image, the marker in
// the padding.
std::vector<double> expected_region(const std::vector<double> &whole, const RegionCase &c)
{
  const int rows = c.y1 - c.y0, cols = c.x1 - c.x0;
  const size_t ldJ = (size_t)rows + c.padJ;
  std::vector<double> J(ldJ * cols, kMarker);
  for (int x = 0; x < cols; ++x)
    for (int y = 0; y < rows; ++y) J[ldJ * x + y] = whole[(size_t)c.M * (c.x0 + x) + c.y0 + y];
  return J;
}

const RegionCase kRegions[] = {
    {40, 33, 1.6, 0, 40, 0, 33, 0, 0},      // the whole image
    {50, 60, 1.0, 0, 13, 0, 9, 3, 0},       // top left corner
    {50, 60, 2.5, 37, 50, 51, 60, 0, 2},    // bottom right corner
    {50, 60, 1.6, 0, 21, 20, 40, 1, 1},     // top edge
    {50, 60, 1.6, 29, 50, 20, 40, 0, 0},    // bottom edge
    {50, 60, 1.6, 10, 40, 0, 17, 7, 0},     // left edge
    {50, 60, 1.6, 10, 40, 43, 60, 0, 5},    // right edge
    {100, 90, 1.6, 30, 61, 25, 57, 5, 3},   // interior
    {300, 40, 2.5, 17, 290, 12, 30, 1, 0},  // tall interior
    {700, 12, 1.6, 0, 700, 0, 12, 4, 1},    // taller than a block of lanes
    {1500, 7, 2.5, 0, 1500, 0, 7, 0, 3},    // several strips of rows
    {1300, 9, 2.5, 11, 1290, 2, 8, 2, 0},   // several strips inside the image
    {400, 30, 9.3, 7, 390, 3, 27, 1, 1},    // several strips, W = 38
    {600, 45, 1.0, 3, 597, 8, 9, 0, 0},     // one column
    {64, 64, 1.6, 0, 1, 0, 1, 2, 3},        // one pixel in a corner
    {64, 64, 1.6, 63, 64, 63, 64, 0, 0},    // one pixel in the other
    {64, 64, 2.5, 31, 32, 40, 41, 1, 1},    // one interior pixel
    {5, 70, 4.0, 1, 4, 10, 30, 2, 0},       // M smaller than W = 16
    {70, 5, 4.0, 10, 50, 0, 5, 0, 2},       // N smaller than W
    {3, 4, 9.3, 0, 3, 1, 3, 6, 1},          // both far smaller than W = 38
    {1, 1, 1.0, 0, 1, 0, 1, 0, 0},          // one-pixel image
    {1, 40, 1.6, 0, 1, 5, 35, 3, 0},        // one-row image
    {40, 1, 1.6, 3, 38, 0, 1, 0, 4},        // one-column image
    {130, 131, 0.5, 1, 130, 2, 129, 9, 7},  // W = 2
    {33, 47, 0.02, 5, 28, 6, 40, 0, 0},     // W = 1
};

TEST(GaussianSmoothRegion, GivesTheBitsOfTheWholeSmoothingAtEveryLaneWidth)
{
  for (const RegionCase &c : kRegions) {
    const std::vector<double> I = random_image(c.M, c.N, c.M * 7 + c.N + c.y0);
    std::vector<double> whole((size_t)c.M * c.N);
    gaussian_smooth(whole.data(), I.data(), c.M, c.N, c.s);
    const std::vector<double> expect = expected_region(whole, c);
    const int W = gaussian_halfwidth(c.s);
    std::vector<double> g(2 * W + 1);
    gaussian_filter(g.data(), c.s, W);
    for (int lanes : {0, 2, 4, 8})
      EXPECT_TRUE(same_bits(smooth_region(I, c, g.data(), W, lanes), expect))
          << c.M << "x" << c.N << " s=" << c.s << " rows " << c.y0 << ".." << c.y1 << " cols " << c.x0 << ".."
          << c.x1 << " lanes " << lanes;
  }
}

TEST(GaussianSmoothRegion, AnyFilterAndHalfWidthZero)
{
  // Unnormalised filters, W = 0 (a copy) and W = 3, against the plain two passes.
  for (int W : {0, 3}) {
    const std::vector<double> g = random_image(2 * W + 1, 1, 40 + W);
    const RegionCase c = {37, 29, 0.0, 4, 33, 2, 27, 2, 1};
    const std::vector<double> I = random_image(c.M, c.N, 77);
    std::vector<double> buf((size_t)c.M * c.N), whole((size_t)c.M * c.N);
    plain_econvolve(buf.data(), I.data(), c.M, c.N, g.data(), W);
    plain_econvolve(whole.data(), buf.data(), c.N, c.M, g.data(), W);
    for (int lanes : {0, 2, 4, 8})
      EXPECT_TRUE(same_bits(smooth_region(I, c, g.data(), W, lanes), expected_region(whole, c)))
          << "W=" << W << " lanes " << lanes;
  }
}

TEST(GaussianSmoothRegion, EmptyRegionsWriteNothing)
{
  const double g[] = {0.25, 0.5, 0.25};
  const std::vector<double> I = random_image(6, 5, 9);
  double J[4] = {kMarker, kMarker, kMarker, kMarker};
  for (int lanes : {0, 2}) {
    gaussian_smooth_region(J, 2, I.data(), 6, 6, 5, g, 1, 3, 3, 0, 2, nullptr, lanes);
    gaussian_smooth_region(J, 2, I.data(), 6, 6, 5, g, 1, 0, 2, 4, 4, nullptr, lanes);
  }
  for (double v : J) EXPECT_EQ(v, kMarker);
  EXPECT_EQ(gaussian_region_scratch(0, 5, 1), 0u);
  EXPECT_EQ(gaussian_region_scratch(5, 0, 1), 0u);
}

struct GatewayError {
  const char *what;
  std::vector<hx::Array> (*args)();
  int nout;
  const char *message;
};

TEST(Gateway, MessagesInOrder)
{
  const GatewayError cases[] = {
      {"no input", [] { return std::vector<hx::Array>(); }, 1, "Exactly two input arguments required."},
      {"three inputs",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::scalar(1));
         v.push_back(hx::scalar(1));
         v.push_back(hx::scalar(1));
         return v;
       },
       1, "Exactly two input arguments required."},
      {"two outputs",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::make(mxSINGLE_CLASS, {2, 2}));
         v.push_back(hx::scalar(1));
         return v;
       },
       2, "Too many output arguments."},
      {"single image",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::make(mxSINGLE_CLASS, {2, 2}));
         v.push_back(hx::scalar(1));
         return v;
       },
       1, "All arguments must be real."},
      {"uint8 image",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::make(mxUINT8_CLASS, {2, 2}));
         v.push_back(hx::scalar(1));
         return v;
       },
       1, "All arguments must be real."},
      {"complex sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::make(mxDOUBLE_CLASS, {1, 1}, true));
         return v;
       },
       1, "All arguments must be real."},
      {"sparse image",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::sparse(4, 4));
         v.push_back(hx::scalar(1));
         return v;
       },
       1, "All arguments must be real."},
      {"3-d image",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::dbl({2, 2, 2}));
         v.push_back(hx::scalar(1));
         return v;
       },
       1, "I must be a two dimensional array and S a scalar."},
      {"3-d sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::dbl({1, 1, 2}));
         return v;
       },
       1, "I must be a two dimensional array and S a scalar."},
      {"vector sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::row({1, 2}));
         return v;
       },
       1, "S must be a scalar.\n"},
      {"empty sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::mat(0, 0));
         return v;
       },
       1, "S must be a scalar.\n"},
      {"infinite sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::scalar(INFINITY));
         return v;
       },
       1, "S is too large: the filter half-width ceil(4*S) must not exceed 1073741823."},
      {"huge sigma",
       [] {
         std::vector<hx::Array> v;
         v.push_back(hx::mat(2, 2));
         v.push_back(hx::scalar(268435456.0));
         return v;
       },
       1, "S is too large: the filter half-width ceil(4*S) must not exceed 1073741823."},
  };
  for (const GatewayError &c : cases) {
    std::vector<hx::Array> args = c.args();
    std::vector<const mxArray *> in;
    for (auto &a : args) in.push_back(a.get());
    hx::Result r = hx::call(mexFunction, c.nout, in);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_TRUE(r.fault.empty()) << c.what << ": " << r.fault;
  }
}

TEST(Gateway, SmoothsAndFreesEverything)
{
  std::vector<double> I = random_image(12, 9, 5);
  hx::Array img = hx::mat(12, 9, I);
  for (double s : {1.0, 0.0, std::nan(""), 1e-3}) {
    hx::Array S = hx::scalar(s);
    hx::Result r = blur(img.get(), S.get(), 0);  // nout 0 still sets out[0]
    ASSERT_TRUE(r.ok) << r.error << r.fault;
    EXPECT_EQ(r.leaked_blocks, 0);
    EXPECT_EQ(r.leaked_arrays, 0);
    EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{12, 9}));
    EXPECT_TRUE(same_bits(hx::values(r.out[0].get()), plain_smooth(I, 12, 9, s))) << s;
    EXPECT_EQ(r.allocations, s > 0.01 ? 2 : 0);  // the filter and one scratch image
  }
}

TEST(Gateway, EmptyImagesKeepTheirSize)
{
  for (auto d : {std::vector<int>{0, 5}, std::vector<int>{4, 0}, std::vector<int>{0, 0}}) {
    hx::Array img = hx::dbl(d);
    hx::Array S = hx::scalar(2.0);
    hx::Result r = blur(img.get(), S.get());
    ASSERT_TRUE(r.ok) << r.error << r.fault;
    EXPECT_EQ(hx::dims(r.out[0].get()), d);
  }
}

}  // namespace
