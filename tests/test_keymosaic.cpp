// keymosaic: the warp against a plain reference (plane and cylinder, single and
// double, borders, points behind the camera), the same bits for every thread
// count, and the gateway keymosaic_core through the harness (outputs, refusals).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "growth.h"
#include "harness.h"
#include "keymosaic.h"

namespace {

struct Image {
  int rows, cols, ch;
  std::vector<double> v;  // column-major
  double at(int r, int c, int k) const { return v[(size_t)k * rows * cols + (size_t)c * rows + r]; }
};

Image ramp_image(int rows, int cols, int ch)
{
  Image im{rows, cols, ch, std::vector<double>((size_t)rows * cols * ch)};
  for (int k = 0; k < ch; ++k)
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r)
        im.v[(size_t)k * rows * cols + (size_t)c * rows + r] = std::sin(0.37 * r + 0.11 * k) + std::cos(0.23 * c) * (k + 1);
  return im;
}

// The plain reference: the image at 1-based (x, y) by bilinear interpolation, in
// the order of operations the warp documents; false outside [1, cols] x [1, rows].
bool reference_sample(const Image &im, double x, double y, int k, double *out)
{
  if (!(x >= 1 && x <= im.cols && y >= 1 && y <= im.rows)) return false;
  int c0 = im.cols < 2 ? 0 : std::min((int)std::floor(x) - 1, im.cols - 2);
  int r0 = im.rows < 2 ? 0 : std::min((int)std::floor(y) - 1, im.rows - 2);
  const double fx = im.cols < 2 ? 0 : x - 1 - c0, fy = im.rows < 2 ? 0 : y - 1 - r0;
  const int c1 = im.cols < 2 ? c0 : c0 + 1, r1 = im.rows < 2 ? r0 : r0 + 1;
  const double top = (1 - fx) * im.at(r0, c0, k) + fx * im.at(r0, c1, k);
  const double bottom = (1 - fx) * im.at(r1, c0, k) + fx * im.at(r1, c1, k);
  *out = (1 - fy) * top + fy * bottom;
  return true;
}

struct Warped {
  std::vector<float> values, weights;
};

Warped warp(const Image &im, const double G[9], double focal, const KmoBox &box, int threads, bool single)
{
  std::vector<float> f(im.v.begin(), im.v.end());
  KmoImage img;
  if (single)
    img.data32 = f.data();
  else
    img.data64 = im.v.data();
  img.rows = im.rows;
  img.cols = im.cols;
  img.channels = im.ch;
  Warped w;
  w.values.assign((size_t)box.out_rows * box.out_cols * im.ch, -7.0f);
  w.weights.assign((size_t)box.out_rows * box.out_cols, -7.0f);
  kmo_warp(&img, G, focal, &box, threads, w.values.data(), w.weights.data());
  return w;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Checks every output pixel against the reference: the point of (u, v), mapped by
// G, read there, or NaN and weight 0 outside.
void expect_reference(const Image &im, const double G[9], double focal, const KmoBox &box, const Warped &w)
{
  const size_t plane = (size_t)box.out_rows * box.out_cols;
  int inside = 0;
  for (int c = 0; c < box.out_cols; ++c)
    for (int r = 0; r < box.out_rows; ++r) {
      double p[3];
      kmo_surface_point(box.u0 + c, box.v0 + r, focal, p);
      const double z = G[6] * p[0] + G[7] * p[1] + G[8] * p[2];
      const double x = z > 0 ? (G[0] * p[0] + G[1] * p[1] + G[2] * p[2]) / z : NAN;
      const double y = z > 0 ? (G[3] * p[0] + G[4] * p[1] + G[5] * p[2]) / z : NAN;
      const size_t o = (size_t)c * box.out_rows + r;
      for (int k = 0; k < im.ch; ++k) {
        double want;
        const float got = w.values[o + k * plane];
        if (reference_sample(im, x, y, k, &want)) {
          EXPECT_NEAR(got, want, 1e-5 * (1 + std::fabs(want))) << "r " << r << " c " << c;
        } else {
          EXPECT_TRUE(std::isnan(got)) << "r " << r << " c " << c;
        }
      }
      double dummy;
      if (reference_sample(im, x, y, 0, &dummy)) {
        ++inside;
        const double wx = std::min(x - 0.5, im.cols + 0.5 - x) / (im.cols / 2.0);
        const double wy = std::min(y - 0.5, im.rows + 0.5 - y) / (im.rows / 2.0);
        EXPECT_FLOAT_EQ(w.weights[o], (float)(wx * wy));
        EXPECT_GT(w.weights[o], 0);
      } else {
        EXPECT_EQ(w.weights[o], 0);
      }
    }
  EXPECT_GT(inside, 0);
}

TEST(KeyMosaic, IdentityGivesTheImage)
{
  const Image im = ramp_image(7, 9, 3);
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  KmoBox box;
  box.u0 = 1;
  box.v0 = 1;
  box.out_rows = 7;
  box.out_cols = 9;
  for (bool single : {false, true}) {
    const Warped w = warp(im, I, 0, box, 1, single);
    for (size_t k = 0; k < im.v.size(); ++k) EXPECT_EQ(w.values[k], (float)im.v[k]);
    EXPECT_FLOAT_EQ(w.weights[3 * 7 + 3], (4 - 0.5) / 4.5 * (3.5 / 3.5));
  }
}

TEST(KeyMosaic, PlaneAndCylinderMatchTheReference)
{
  const Image im = ramp_image(40, 50, 2);
  // a homography from the mosaic's plane to the image, partly outside it
  const double H[9] = {0.9, 0.1, 3.0, -0.05, 1.1, -2.0, 0.0004, -0.0003, 1.0};
  KmoBox box;
  box.u0 = -10.5;
  box.v0 = -5.25;
  box.out_rows = 60;
  box.out_cols = 70;
  // a camera turned by 0.2 rad about the vertical axis, focal 45, centre (25.5, 20.5):
  // G = K R with R the turn
  const double f = 45, t = 0.2, cx = 25.5, cy = 20.5;
  const double R[9] = {std::cos(t), 0, -std::sin(t), 0, 1, 0, std::sin(t), 0, std::cos(t)};
  const double K[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
  double G[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      G[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) G[3 * i + j] += K[3 * i + k] * R[3 * k + j];
    }
  KmoBox cyl;
  cyl.u0 = -40;
  cyl.v0 = -30;
  cyl.out_rows = 60;
  cyl.out_cols = 200;  // beyond a quarter turn each way: rays behind the camera too
  for (bool single : {false, true}) {
    expect_reference(im, H, 0, box, warp(im, H, 0, box, 3, single));
    expect_reference(im, G, f, cyl, warp(im, G, f, cyl, 2, single));
  }
  // a thin image: one row, one column
  for (auto dims : {std::pair<int, int>{1, 30}, std::pair<int, int>{30, 1}, std::pair<int, int>{1, 1}}) {
    const Image thin = ramp_image(dims.first, dims.second, 1);
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    KmoBox b;
    b.u0 = 0;
    b.v0 = 0;
    b.out_rows = dims.first + 2;
    b.out_cols = dims.second + 2;
    expect_reference(thin, I, 0, b, warp(thin, I, 0, b, 1, false));
  }
}

TEST(KeyMosaic, EveryThreadCountGivesTheSameBits)
{
  const Image im = ramp_image(64, 80, 3);
  const double H[9] = {1.02, 0.03, -4.0, -0.02, 0.98, 2.5, 0.0002, 0.0001, 1.0};
  KmoBox box;
  box.u0 = -3;
  box.v0 = -2;
  box.out_rows = 71;
  box.out_cols = 93;
  const Warped one = warp(im, H, 0, box, 1, true);
  for (int threads : {2, 3, 7, 16, 200}) {
    const Warped w = warp(im, H, 0, box, threads, true);
    EXPECT_TRUE(same_bits(w.values, one.values)) << threads;
    EXPECT_TRUE(same_bits(w.weights, one.weights)) << threads;
  }
}

// The plain reference of the pyramid steps: one channel, x(r, c), edges repeated,
// the kernel's terms in the documented order.
float at_clamped(const std::vector<float> &x, int rows, int cols, int r, int c)
{
  r = std::max(0, std::min(rows - 1, r));
  c = std::max(0, std::min(cols - 1, c));
  return x[(size_t)c * rows + r];
}

std::vector<float> reference_reduce(const std::vector<float> &x, int rows, int cols)
{
  const int m1 = (rows + 1) / 2, m2 = (cols + 1) / 2;
  const float k[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  std::vector<float> t((size_t)m1 * cols), y((size_t)m1 * m2);
  for (int c = 0; c < cols; ++c)
    for (int i = 0; i < m1; ++i) {
      float v = k[0] * at_clamped(x, rows, cols, 2 * i - 2, c);
      for (int a = 1; a < 5; ++a) v = v + k[a] * at_clamped(x, rows, cols, 2 * i + a - 2, c);
      t[(size_t)c * m1 + i] = v;
    }
  for (int j = 0; j < m2; ++j)
    for (int i = 0; i < m1; ++i) {
      float v = k[0] * at_clamped(t, m1, cols, i, 2 * j - 2);
      for (int a = 1; a < 5; ++a) v = v + k[a] * at_clamped(t, m1, cols, i, 2 * j + a - 2);
      y[(size_t)j * m1 + i] = v;
    }
  return y;
}

std::vector<float> reference_expand(const std::vector<float> &x, int rows, int cols)
{
  std::vector<float> t((size_t)2 * rows * cols), y((size_t)4 * rows * cols);
  for (int c = 0; c < cols; ++c)
    for (int i = 0; i < rows; ++i) {
      const float a = at_clamped(x, rows, cols, i - 1, c), b = at_clamped(x, rows, cols, i, c),
                  d = at_clamped(x, rows, cols, i + 1, c);
      t[(size_t)c * 2 * rows + 2 * i] = (a + 6.0f * b + d) / 8.0f;
      t[(size_t)c * 2 * rows + 2 * i + 1] = (b + d) / 2.0f;
    }
  for (int c = 0; c < cols; ++c)
    for (int i = 0; i < 2 * rows; ++i) {
      const float a = at_clamped(t, 2 * rows, cols, i, c - 1), b = at_clamped(t, 2 * rows, cols, i, c),
                  d = at_clamped(t, 2 * rows, cols, i, c + 1);
      y[(size_t)(2 * c) * 2 * rows + i] = (a + 6.0f * b + d) / 8.0f;
      y[(size_t)(2 * c + 1) * 2 * rows + i] = (b + d) / 2.0f;
    }
  return y;
}

TEST(KeyMosaic, PyramidStepsMatchTheReferenceOnEveryThreadCount)
{
  for (auto dims : {std::pair<int, int>{1, 1}, std::pair<int, int>{1, 7}, std::pair<int, int>{6, 1},
                    std::pair<int, int>{9, 14}, std::pair<int, int>{32, 21}}) {
    const int rows = dims.first, cols = dims.second, ch = 2;
    const Image im = ramp_image(rows, cols, ch);
    std::vector<float> x(im.v.begin(), im.v.end());
    const size_t plane = (size_t)rows * cols;
    const int m1 = (rows + 1) / 2, m2 = (cols + 1) / 2;
    for (int threads : {1, 3, 16}) {
      std::vector<float> r((size_t)m1 * m2 * ch), e((size_t)4 * plane * ch);
      kmo_reduce(x.data(), rows, cols, ch, threads, r.data());
      kmo_expand(x.data(), rows, cols, ch, threads, e.data());
      for (int k = 0; k < ch; ++k) {
        const std::vector<float> xk(x.begin() + k * plane, x.begin() + (k + 1) * plane);
        const std::vector<float> wr = reference_reduce(xk, rows, cols), we = reference_expand(xk, rows, cols);
        EXPECT_TRUE(same_bits(std::vector<float>(r.begin() + k * wr.size(), r.begin() + (k + 1) * wr.size()), wr))
            << rows << " x " << cols << " threads " << threads;
        EXPECT_TRUE(same_bits(std::vector<float>(e.begin() + k * we.size(), e.begin() + (k + 1) * we.size()), we))
            << rows << " x " << cols << " threads " << threads;
      }
    }
  }
  // a constant stays constant through both steps
  std::vector<float> one(12 * 10, 0.25f), r(6 * 5), e(24 * 20);
  kmo_reduce(one.data(), 12, 10, 1, 2, r.data());
  kmo_expand(one.data(), 12, 10, 1, 2, e.data());
  for (float v : r) EXPECT_EQ(v, 0.25f);
  for (float v : e) EXPECT_EQ(v, 0.25f);
}

hx::Array single_image(int rows, int cols, int ch)
{
  const Image im = ramp_image(rows, cols, ch);
  return hx::typed(mxSINGLE_CLASS, {rows, cols, ch}, im.v);
}

// An integer image warps as single(I) / intmax would, bit for bit (the toolbox
// hands uint8 and uint16 photographs over as they are).
TEST(KeyMosaic, GatewayReadsIntegerImagesAsTheirSingleScaling)
{
  const hx::Array G = hx::mat(3, 3, {0.9, 0.1, 0.3, -0.05, 1.1, 0.2, 1e-3, 0, 1});
  const hx::Array box = hx::row({-1, 0, 9, 8}), zero = hx::scalar(0);
  const struct {
    mxClassID cls;
    double top;
  } kinds[] = {{mxUINT8_CLASS, 255}, {mxUINT16_CLASS, 65535}};
  for (const auto &kind : kinds) {
    std::vector<double> u(6 * 7 * 3);
    std::vector<double> f(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = (double)((i * 7919 + 13) % (size_t)(kind.top + 1));
      f[i] = (double)((float)u[i] / (float)kind.top);
    }
    const hx::Array Iu = hx::typed(kind.cls, {6, 7, 3}, u), If = hx::typed(mxSINGLE_CLASS, {6, 7, 3}, f);
    const hx::Result a = hx::call(mexFunction, 2, {Iu.get(), G.get(), box.get(), zero.get(), zero.get()});
    const hx::Result b = hx::call(mexFunction, 2, {If.get(), G.get(), box.get(), zero.get(), zero.get()});
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    const std::vector<double> va = hx::values(a.out[0].get()), vb = hx::values(b.out[0].get());
    ASSERT_EQ(va.size(), vb.size());
    int inside = 0;
    for (size_t i = 0; i < va.size(); ++i) {
      if (std::isnan(vb[i])) {
        EXPECT_TRUE(std::isnan(va[i]));
      } else {
        EXPECT_EQ(va[i], vb[i]) << "class " << kind.cls << " element " << i;
        ++inside;
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(hx::values(a.out[1].get()), hx::values(b.out[1].get()));
  }
}

TEST(KeyMosaic, GatewayWarpsAndRefuses)
{
  const hx::Array I = single_image(5, 6, 3);
  const hx::Array G = hx::mat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const hx::Array box = hx::row({0, 0, 8, 7});
  const hx::Array zero = hx::scalar(0);
  hx::Result r = hx::call(mexFunction, 2, {I.get(), G.get(), box.get(), zero.get(), zero.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.leaked_blocks, 0);
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{7, 8, 3}));
  EXPECT_EQ(mxGetClassID(r.out[0].get()), mxSINGLE_CLASS);
  EXPECT_EQ(hx::dims(r.out[1].get()), (std::vector<int>{7, 8}));
  const std::vector<double> v = hx::values(r.out[0].get()), w = hx::values(r.out[1].get());
  EXPECT_TRUE(std::isnan(v[0]));          // (u, v) = (0, 0): outside
  EXPECT_EQ(v[1 + 7], hx::values(I.get())[0]);  // (1, 1): the first pixel
  EXPECT_EQ(w[0], 0);
  // one output only; an image without pixels gives NaN everywhere
  r = hx::call(mexFunction, 1, {I.get(), G.get(), box.get(), zero.get(), zero.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.leaked_arrays, 0);
  const hx::Array empty = hx::typed(mxDOUBLE_CLASS, {0, 4}, {});
  r = hx::call(mexFunction, 2, {empty.get(), G.get(), box.get(), zero.get(), zero.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{7, 8}));

  const hx::Array cplx = hx::make(mxDOUBLE_CLASS, {3, 3}, true), i8 = hx::typed(mxINT8_CLASS, {3, 3}, {});
  const hx::Array sp = hx::sparse(3, 3), four = hx::dbl({2, 2, 2, 2}), g2 = hx::mat(2, 3);
  const hx::Array ginf = hx::mat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, INFINITY});
  const hx::Array b3 = hx::row({0, 0, 8}), bneg = hx::row({0, 0, -1, 7}), bfrac = hx::row({0, 0, 2.5, 7});
  const hx::Array bnan = hx::row({NAN, 0, 8, 7}), bfar = hx::row({1e16, 0, 8, 7});
  const hx::Array bbig = hx::row({0, 0, 100000, 100000}), neg = hx::scalar(-1), inf = hx::scalar(INFINITY);
  const hx::Array half = hx::scalar(0.5), many = hx::scalar(1025), str = hx::str("plane");
  struct Case {
    std::vector<const mxArray *> in;
    int nout;
    const char *message;
  };
  const Case cases[] = {
      {{I.get(), G.get(), box.get(), zero.get()}, 1, "Five input arguments required: I, G, BOX, FOCAL, THREADS"},
      {{I.get(), G.get(), box.get(), zero.get(), zero.get()}, 3, "Too many output arguments"},
      {{i8.get(), G.get(), box.get(), zero.get(), zero.get()}, 1, "I must be a real single, double, uint8 or uint16 image, rows x cols x channels"},
      {{cplx.get(), G.get(), box.get(), zero.get(), zero.get()}, 1, "I must be a real single, double, uint8 or uint16 image, rows x cols x channels"},
      {{sp.get(), G.get(), box.get(), zero.get(), zero.get()}, 1, "I must be a real single, double, uint8 or uint16 image, rows x cols x channels"},
      {{four.get(), G.get(), box.get(), zero.get(), zero.get()}, 1, "I must be a real single, double, uint8 or uint16 image, rows x cols x channels"},
      {{I.get(), g2.get(), box.get(), zero.get(), zero.get()}, 1, "G must be a finite real 3 x 3 matrix"},
      {{I.get(), ginf.get(), box.get(), zero.get(), zero.get()}, 1, "G must be a finite real 3 x 3 matrix"},
      {{I.get(), i8.get(), box.get(), zero.get(), zero.get()}, 1, "G must be a finite real 3 x 3 matrix"},
      {{I.get(), G.get(), b3.get(), zero.get(), zero.get()}, 1, "BOX must be [u0 v0 width height], finite"},
      {{I.get(), G.get(), bnan.get(), zero.get(), zero.get()}, 1, "BOX must be [u0 v0 width height], finite"},
      {{I.get(), G.get(), bneg.get(), zero.get(), zero.get()}, 1, "BOX's width and height must be integers from 0 to 2^31 - 1"},
      {{I.get(), G.get(), bfrac.get(), zero.get(), zero.get()}, 1, "BOX's width and height must be integers from 0 to 2^31 - 1"},
      {{I.get(), G.get(), bfar.get(), zero.get(), zero.get()}, 1, "BOX's corner must lie within 1e15 of the origin"},
      {{I.get(), G.get(), bbig.get(), zero.get(), zero.get()}, 1, "BOX is too large: the output must hold fewer than 2^31 elements"},
      {{I.get(), G.get(), box.get(), neg.get(), zero.get()}, 1, "FOCAL must be 0 (the plane) or a positive finite focal length"},
      {{I.get(), G.get(), box.get(), inf.get(), zero.get()}, 1, "FOCAL must be 0 (the plane) or a positive finite focal length"},
      {{I.get(), G.get(), box.get(), str.get(), zero.get()}, 1, "FOCAL must be 0 (the plane) or a positive finite focal length"},
      {{I.get(), G.get(), box.get(), zero.get(), half.get()}, 1, "THREADS must be an integer from 0 to 1024"},
      {{I.get(), G.get(), box.get(), zero.get(), many.get()}, 1, "THREADS must be an integer from 0 to 1024"},
      {{I.get(), G.get(), box.get(), zero.get(), neg.get()}, 1, "THREADS must be an integer from 0 to 1024"},
  };
  for (const Case &c : cases) {
    hx::Result e = hx::call(mexFunction, c.nout, c.in);
    EXPECT_FALSE(e.ok) << c.message;
    EXPECT_EQ(e.error, c.message);
    EXPECT_EQ(e.error_id.rfind("keysift:keymosaic_core:", 0), 0u) << e.error_id;
  }
}

/* A refused call: its inputs, nargout, the message and the identifier's last part. */
struct Case {
  std::vector<const mxArray *> in;
  int nout;
  const char *message, *id;
};

template <size_t N> void expect_refusals(const Case (&cases)[N])
{
  for (const Case &c : cases) {
    hx::Result e = hx::call(mexFunction, c.nout, c.in);
    EXPECT_FALSE(e.ok) << c.message;
    EXPECT_EQ(e.error, c.message);
    EXPECT_EQ(e.error_id, std::string("keysift:keymosaic_core:") + c.id);
  }
}

TEST(KeyMosaic, GatewayPyramidStepsAndTheirRefusals)
{
  const hx::Array X = single_image(5, 6, 3), zero = hx::scalar(0);
  const hx::Array reduce = hx::str("reduce"), expand = hx::str("expand"), other = hx::str("shrink");
  const hx::Array longer = hx::str("reduce and more");
  hx::Result r = hx::call(mexFunction, 1, {reduce.get(), X.get(), zero.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(mxGetClassID(r.out[0].get()), mxSINGLE_CLASS);
  r = hx::call(mexFunction, 1, {expand.get(), X.get(), zero.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(hx::dims(r.out[0].get()), (std::vector<int>{10, 12, 3}));
  const hx::Array dbl = hx::dbl({2, 2}), half = hx::scalar(0.5);
  const Case cases[] = {
      {{reduce.get(), X.get()}, 1, "Three input arguments required: COMMAND, X, THREADS", "nargin"},
      {{reduce.get(), X.get(), zero.get()}, 2, "Too many output arguments", "nargout"},
      {{other.get(), X.get(), zero.get()}, 1, "COMMAND must be 'reduce', 'expand', 'feather' or 'multiband'", "badCommand"},
      {{longer.get(), X.get(), zero.get()}, 1, "COMMAND must be 'reduce', 'expand', 'feather' or 'multiband'", "badCommand"},
      {{expand.get(), dbl.get(), zero.get()}, 1, "X must be a real single array, rows x cols x channels", "badX"},
      {{expand.get(), X.get(), half.get()}, 1, "THREADS must be an integer from 0 to 1024", "badThreads"},
  };
  expect_refusals(cases);
}

}  // namespace

namespace {

/* Two overlapping tiles of 2 channels on a 6 x 7 canvas: A 4 x 5 at (1, 1) and B
 * 4 x 4 at (3, 4) (1-based), each NaN with weight 0 in one corner pixel. */
struct Blend {
  std::vector<double> V, W, tiles{1, 3, 1, 4, 4, 4, 5, 4};
  Blend()
  {
    const int sizes[2][2] = {{4, 5}, {4, 4}};
    for (int t = 0; t < 2; ++t) {
      const int h = sizes[t][0], w = sizes[t][1];
      for (int k = 0; k < 2; ++k)
        for (int c = 0; c < w; ++c)
          for (int r = 0; r < h; ++r) V.push_back(r == 0 && c == 0 ? NAN : 0.1 * (t + 1) + 0.01 * r + 0.03 * c + k);
      for (int c = 0; c < w; ++c)
        for (int r = 0; r < h; ++r) W.push_back(r == 0 && c == 0 ? 0 : (t ? 0.9 - 0.1 * c : 0.2 + 0.1 * c));
    }
  }
  /* tile t's value and weight at canvas pixel (r, c), 0-based; false outside it */
  bool at(int t, int r, int c, int k, float *v, float *w) const
  {
    const int r0 = (int)tiles[t] - 1, c0 = (int)tiles[2 + t] - 1, h = (int)tiles[4 + t], wd = (int)tiles[6 + t];
    if (r < r0 || c < c0 || r >= r0 + h || c >= c0 + wd) return false;
    const size_t vo = t ? 4 * 5 * 2 : 0, wo = t ? 4 * 5 : 0, s = (size_t)(c - c0) * h + (r - r0);
    *v = (float)V[vo + k * (size_t)h * wd + s];
    *w = (float)W[wo + s];
    return true;
  }
};

TEST(KeyMosaic, GatewayBlendsOnEveryThreadCountAndRefuses)
{
  const Blend b;
  const hx::Array V = hx::typed(mxSINGLE_CLASS, {(int)b.V.size(), 1}, b.V);
  const hx::Array W = hx::typed(mxSINGLE_CLASS, {(int)b.W.size(), 1}, b.W);
  const hx::Array T = hx::mat(2, 4, b.tiles), canvas = hx::row({6, 7, 2});
  const hx::Array feather = hx::str("feather"), multiband = hx::str("multiband");
  // the same tiles as arrays of their own: the first in V and W, the second after THREADS
  const hx::Array V1 = hx::typed(mxSINGLE_CLASS, {4, 5, 2}, std::vector<double>(b.V.begin(), b.V.begin() + 40));
  const hx::Array W1 = hx::typed(mxSINGLE_CLASS, {4, 5}, std::vector<double>(b.W.begin(), b.W.begin() + 20));
  const hx::Array V2 = hx::typed(mxSINGLE_CLASS, {4, 4, 2}, std::vector<double>(b.V.begin() + 40, b.V.end()));
  const hx::Array W2 = hx::typed(mxSINGLE_CLASS, {4, 4}, std::vector<double>(b.W.begin() + 20, b.W.end()));
  std::vector<double> first[2];
  for (int threads : {1, 2, 5}) {
    const hx::Array th = hx::scalar(threads);
    for (int bands : {0, 1}) {
      const hx::Array bn = hx::scalar(bands);
      hx::Result f = hx::call(mexFunction, 2, {feather.get(), V.get(), W.get(), T.get(), canvas.get(), th.get()});
      hx::Result m =
          hx::call(mexFunction, 2, {multiband.get(), V.get(), W.get(), T.get(), canvas.get(), bn.get(), th.get()});
      ASSERT_TRUE(f.ok && m.ok) << f.error << m.error;
      EXPECT_EQ(mxGetClassID(f.out[0].get()), mxSINGLE_CLASS);
      EXPECT_EQ(hx::dims(m.out[0].get()), (std::vector<int>{6, 7, 2}));
      const std::vector<double> pf = hx::values(f.out[0].get()), pm = hx::values(m.out[0].get());
      const std::vector<double> mf = hx::values(f.out[1].get()), mm = hx::values(m.out[1].get());
      EXPECT_EQ(mf, mm);
      for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 7; ++c)
          for (int r = 0; r < 6; ++r) {
            /* feather: the weighted mean; no bands: the value of the larger weight */
            float num = 0, den = 0, best = 0, own = 0, v, w;
            for (int t = 0; t < 2; ++t)
              if (b.at(t, r, c, k, &v, &w)) {
                num = num + (std::isnan(v) ? 0.0f : v) * w;
                den = den + w;
                if (w > best) {
                  best = w;
                  own = v;
                }
              }
            const size_t o = (size_t)k * 42 + (size_t)c * 6 + r;
            EXPECT_EQ((float)pf[o], num / std::max(den, FLT_MIN)) << r << " " << c;
            EXPECT_EQ(mf[o % 42], den > 0 ? 1 : 0);
            if (bands == 0) {
              EXPECT_EQ((float)pm[o], best > 0 ? own : 0.0f) << r << " " << c;
            }
          }
      if (threads == 1) first[bands] = pm;
      EXPECT_EQ(pm, first[bands]) << threads;
      hx::Result f2 = hx::call(mexFunction, 2, {feather.get(), V1.get(), W1.get(), T.get(), canvas.get(), th.get(), V2.get(),
                                                W2.get()});
      hx::Result m2 = hx::call(mexFunction, 2, {multiband.get(), V1.get(), W1.get(), T.get(), canvas.get(), bn.get(),
                                                th.get(), V2.get(), W2.get()});
      ASSERT_TRUE(f2.ok && m2.ok) << f2.error << m2.error;
      EXPECT_EQ(hx::values(f2.out[0].get()), pf);
      EXPECT_EQ(hx::values(m2.out[0].get()), pm);
      EXPECT_EQ(hx::values(m2.out[1].get()), mm);
      // a gain a tile in TILES' fifth column: the values scaled (in single) as they are read
      const double gains[2] = {1.25, 0.8};
      std::vector<double> scaled = b.V;
      for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = (double)((float)scaled[i] * (float)gains[i < 40 ? 0 : 1]);
      std::vector<double> t5 = b.tiles;
      t5.insert(t5.end(), gains, gains + 2);
      const hx::Array Vs = hx::typed(mxSINGLE_CLASS, {(int)scaled.size(), 1}, scaled), T5 = hx::mat(2, 5, t5);
      for (const hx::Array *cmd : {&feather, &multiband}) {
        const bool mb = cmd == &multiband;
        std::vector<const mxArray *> plain = {cmd->get(), Vs.get(), W.get(), T.get(), canvas.get()};
        std::vector<const mxArray *> gained = {cmd->get(), V.get(), W.get(), T5.get(), canvas.get()};
        if (mb) plain.push_back(bn.get()), gained.push_back(bn.get());
        plain.push_back(th.get());
        gained.push_back(th.get());
        hx::Result p = hx::call(mexFunction, 2, plain), g = hx::call(mexFunction, 2, gained);
        ASSERT_TRUE(p.ok && g.ok) << p.error << g.error;
        EXPECT_EQ(hx::values(g.out[0].get()), hx::values(p.out[0].get())) << (mb ? "multiband" : "feather");
      }
    }
  }
  const hx::Array zero = hx::scalar(0), big = hx::scalar(17), half = hx::scalar(0.5), dbl = hx::dbl({(int)b.W.size(), 1});
  const hx::Array shortW = hx::typed(mxSINGLE_CLASS, {3, 1}, {1, 1, 1}), outside = hx::mat(2, 4, {1, 3, 1, 5, 4, 4, 5, 4});
  const hx::Array badCanvas = hx::row({6, 0, 2}), huge = hx::row({60000, 60000, 3});
  const char *tilesMsg = "TILES must be n x 4 or n x 5, each tile's [first row, first column, rows, cols] on the canvas and a gain";
  const Case cases[] = {
      {{feather.get(), V.get(), W.get(), T.get(), canvas.get()}, 1,
       "Six input arguments required: COMMAND, V, W, TILES, CANVAS, THREADS", "nargin"},
      {{multiband.get(), V.get(), W.get(), T.get(), canvas.get(), zero.get()}, 1,
       "Seven input arguments required: COMMAND, V, W, TILES, CANVAS, BANDS, THREADS", "nargin"},
      {{feather.get(), V.get(), W.get(), T.get(), canvas.get(), zero.get()}, 3, "Too many output arguments", "nargout"},
      {{feather.get(), V.get(), W.get(), T.get(), badCanvas.get(), zero.get()}, 1,
       "CANVAS must be [rows cols channels], positive integers", "badCanvas"},
      {{feather.get(), V.get(), W.get(), T.get(), huge.get(), zero.get()}, 1,
       "CANVAS is too large: the mosaic must hold fewer than 2^31 elements", "tooLarge"},
      {{multiband.get(), V.get(), W.get(), T.get(), canvas.get(), big.get(), zero.get()}, 1,
       "BANDS must be an integer from 0 to 16", "badBands"},
      {{feather.get(), V.get(), dbl.get(), T.get(), canvas.get(), zero.get()}, 1, "V and W must be real single arrays",
       "badTiles"},
      {{feather.get(), V.get(), W.get(), outside.get(), canvas.get(), zero.get()}, 1, tilesMsg, "badTiles"},
      {{feather.get(), V.get(), W.get(), canvas.get(), canvas.get(), zero.get()}, 1, tilesMsg, "badTiles"},
      {{feather.get(), V.get(), shortW.get(), T.get(), canvas.get(), zero.get()}, 1,
       "V and W must hold the tiles' values and weights, one tile after another", "badTiles"},
      {{feather.get(), V.get(), W.get(), T.get(), canvas.get(), half.get()}, 1, "THREADS must be an integer from 0 to 1024",
       "badThreads"},
      {{feather.get(), V1.get(), W1.get(), T.get(), canvas.get(), zero.get(), V2.get()}, 1,
       "Six input arguments required: COMMAND, V, W, TILES, CANVAS, THREADS", "nargin"},
      {{feather.get(), V1.get(), W1.get(), T.get(), canvas.get(), zero.get(), V2.get(), W2.get(), V2.get(), W2.get()}, 1,
       "V and W must be given for each tile, after THREADS", "badTiles"},
      {{feather.get(), V1.get(), W1.get(), T.get(), canvas.get(), zero.get(), V2.get(), W1.get()}, 1,
       "V and W must hold the tiles' values and weights, one tile after another", "badTiles"},
      {{multiband.get(), V1.get(), W1.get(), T.get(), canvas.get(), zero.get(), zero.get(), V2.get(), dbl.get()}, 1,
       "V and W must be real single arrays", "badTiles"},
  };
  expect_refusals(cases);
}

// ---- the need against what a command takes, each case in a process of its own ----

// A single array of the given size, filled in place with values in [0, 1] (no copy
// of it is left to be freed while the call is measured).
hx::Array single_array(std::vector<int> dims, float lo)
{
  hx::Array a = hx::make(mxSINGLE_CLASS, dims);
  float *v = (float *)mxGetData(a.get());
  const size_t n = hx::element_count(a.get());
  for (size_t k = 0; k < n; ++k) v[k] = lo + (1 - lo) * (float)((k * 2654435761u) % 1000) / 1000;
  return a;
}

// Run by the test below in a child process (KMO_MEMORY_CASE set): one command,
// "COMMAND ROWS COLS CHANNELS THREADS", its inputs made first: 'warp' of a 600 x 800
// image onto a ROWS x COLS box, 'reduce' and 'expand' of a ROWS x COLS array,
// 'feather' and 'multiband' (6 bands) of four tiles of 0.6 ROWS x 0.6 COLS at the
// corners of the canvas. Prints the command's need, the growth of the address space
// and of the resident memory, and the slack of the reading.
TEST(KeyMosaicMemoryChild, OneCase)
{
  const char *text = std::getenv("KMO_MEMORY_CASE");
  char cmd[16];
  int rows, cols, ch, threads;
  if (!text || std::sscanf(text, "%15s %d %d %d %d", cmd, &rows, &cols, &ch, &threads) != 5) return;
  std::vector<hx::Array> in;
  int nout = 1;
  double need = 0;
  if (!std::strcmp(cmd, "warp")) {
    in.push_back(single_array({600, 800, ch}, 0));
    in.push_back(hx::mat(3, 3, {800.0 / cols, 0, 0, 0, 600.0 / rows, 0, 0, 0, 1}));
    in.push_back(hx::row({1, 1, (double)cols, (double)rows}));
    in.push_back(hx::scalar(0));
    nout = 2;
    need = kmo_warp_need(rows, cols, ch, threads);
  } else if (!std::strcmp(cmd, "reduce") || !std::strcmp(cmd, "expand")) {
    in.push_back(hx::str(cmd));
    in.push_back(single_array({rows, cols, ch}, 0));
    need = kmo_step_need(cmd[0] == 'r', rows, cols, ch, threads);
  } else {
    const bool multiband = !std::strcmp(cmd, "multiband");
    const int h = rows * 6 / 10, w = cols * 6 / 10, bands = 6;
    std::vector<KmoTile> tiles(4);
    std::vector<double> spans;
    for (int i = 0; i < 4; ++i) {
      tiles[i].r0 = i % 2 ? rows - h : 0;
      tiles[i].c0 = i / 2 ? cols - w : 0;
      tiles[i].rows = h;
      tiles[i].cols = w;
    }
    for (int col = 0; col < 4; ++col)
      for (const KmoTile &t : tiles) spans.push_back(col == 0 ? t.r0 + 1 : col == 1 ? t.c0 + 1 : col == 2 ? h : w);
    in.push_back(hx::str(cmd));
    in.push_back(single_array({4 * h * w * ch, 1}, 0));
    in.push_back(single_array({4 * h * w, 1}, 0.01f));
    in.push_back(hx::mat(4, 4, spans));
    in.push_back(hx::row({(double)rows, (double)cols, (double)ch}));
    if (multiband) in.push_back(hx::scalar(bands));
    nout = 2;
    need = kmo_blend_need(multiband, tiles.data(), 4, rows, cols, ch, bands, threads);
  }
  in.push_back(hx::scalar(threads));
  measure_call(mexFunction, nout, in, need);
}

// The need of each command is at least what the process grows by, in address space
// and in resident memory, its outputs included: a warp, both pyramid steps and both
// blends of a 6 MP canvas in colour on 15 threads, and a grey multiband blend on one.
// Each case runs in a process of its own (this binary again,
// KeyMosaicMemoryChild.OneCase); bench/memory_need.sh measures larger ones the
// same way.
TEST(KeyMosaic, NeedBoundsWhatTheCallTakes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory is not the call's";
#endif
  expect_need_bounds("KMO_MEMORY_CASE", "KeyMosaicMemoryChild.OneCase",
                     {"warp 2000 3000 3 15", "reduce 2000 3000 3 15", "expand 1000 1500 3 15", "feather 2000 3000 3 15",
                      "multiband 2000 3000 3 15", "multiband 1500 1500 1 1"});
}

}  // namespace
