// Fuzzes the gaussblur gateway through the harness, and gaussian_smooth_region against it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fuzz_args.h"
#include "../../gaussblur/gaussblur.h"

namespace {

// A region of J picked by the bytes, at a lane width they pick, from I copied into a
// buffer of a wider column stride: gaussian_smooth_region must give J's bits there
// and write nothing else.
void check_region(const uint8_t *data, size_t size, const std::vector<double> &I, const std::vector<double> &J,
                  int M, int N, double s)
{
  if (M == 0 || N == 0) return;
  uint64_t h = 1469598103934665603ull;
  for (size_t k = 0; k < size; ++k) h = (h ^ data[k]) * 1099511628211ull;
  auto pick = [&h](int n) {  // 0 .. n
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    return (int)((h >> 33) % (uint64_t)(n + 1));
  };
  int y0 = pick(M), y1 = pick(M), x0 = pick(N), x1 = pick(N);
  if (y1 < y0) std::swap(y0, y1);
  if (x1 < x0) std::swap(x0, x1);
  static const int widths[] = {0, 2, 4, 8};
  const int padI = pick(3), padJ = pick(3), lanes = widths[pick(3)];
  const int rows = y1 - y0, cols = x1 - x0, W = gaussian_halfwidth(s);
  const ptrdiff_t ldI = M + padI, ldJ = rows + padJ;
  std::vector<double> buf((size_t)ldI * N, NAN), g(2 * W + 1);
  for (int x = 0; x < N; ++x) std::memcpy(buf.data() + ldI * x, I.data() + (size_t)M * x, sizeof(double) * M);
  gaussian_filter(g.data(), s, W);
  std::vector<double> R((size_t)ldJ * cols, 7.0), scratch(gaussian_region_scratch(rows, cols, W));
  gaussian_smooth_region(R.data(), ldJ, buf.data(), ldI, M, N, g.data(), W, y0, y1, x0, x1, scratch.data(), lanes);
  for (int x = 0; x < cols; ++x)
    for (int y = 0; y < (int)ldJ; ++y) {
      const double v = R[(size_t)ldJ * x + y];
      if (y >= rows ? v != 7.0 : std::memcmp(&v, J.data() + (size_t)M * (x0 + x) + y0 + y, sizeof v) != 0)
        fz::fail("gaussian_smooth_region differs from gaussblur");
    }
}

const std::vector<const char *> messages = {
    "Exactly two input arguments required.",
    "Too many output arguments.",
    "All arguments must be real.",
    "I must be a two dimensional array and S a scalar.",
    "S must be a scalar.\n",
    "I is too large: its number of elements must fit in a 32-bit int.",
    "S is too large: the filter half-width ceil(4*S) must not exceed 1073741823.",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(2, 1).random(fz::K_DOUBLE, {5, 5}, 1).scalar(1.0));
  s.push_back(fz::Enc(2, 1).random(fz::K_DOUBLE, {23, 17}, 2).scalar(1.6));
  s.push_back(fz::Enc(2, 1).random(fz::K_DOUBLE, {9, 1}, 3).scalar(3.0));
  s.push_back(fz::Enc(2, 1).array(fz::K_DOUBLE, {0, 4}, {}).scalar(1.0));
  s.push_back(fz::Enc(2, 1).random(fz::K_SINGLE, {3, 3}, 4).scalar(1.0));
  s.push_back(fz::Enc(2, 1).random(fz::K_DOUBLE, {2, 2, 2}, 5).scalar(1.0));
  s.push_back(fz::Enc(2, 2).random(fz::K_DOUBLE, {4, 4}, 6).array(fz::K_DOUBLE, {1, 2}, {1, 2}));
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // A filter far wider than the image is legal but slow; keep runs quick.
  if (a.in.size() == 2 && mxIsDouble(a.in[1]) && hx::element_count(a.in[1]) >= 1) {
    const double s = std::fabs(mxGetPr(a.in[1])[0]);
    if (s > 64.0 && s < 3e8) return 0;
    // Two passes of 2W + 1 taps over every pixel: a large image under a wide filter
    // takes seconds under the sanitizers.
    if (s > 0.01 && s <= 64.0 && (double)hx::element_count(a.in[0]) * (2 * std::ceil(4 * s) + 1) > 3e6)
      return 0;
  }
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (r.ok) {
    int M = (int)mxGetM(a.in[0]), N = (int)mxGetN(a.in[0]);
    fz::expect_double_matrix(r.out[0].get(), M, N, "J");
    const std::vector<double> I = hx::values(a.in[0]), J = hx::values(r.out[0].get());
    const double s = mxGetPr(a.in[1])[0];
    if (!(s > 0.01)) {
      if (!I.empty() && std::memcmp(I.data(), J.data(), sizeof(double) * I.size()) != 0)
        fz::fail("J is not a copy of I");
      return 0;
    }
    // Taps are positive and sum to one: J stays within the range of a finite I.
    double lo = INFINITY, hi = -INFINITY;
    for (double v : I) {
      if (!std::isfinite(v)) return 0;
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    const double tol = 1e-9 * std::fmax(std::fabs(lo), std::fabs(hi));
    for (double v : J)
      if (!(v >= lo - tol && v <= hi + tol)) fz::fail("J outside the range of I");
    check_region(data, size, I, J, M, N, s);
  }
  return 0;
}
