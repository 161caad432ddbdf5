// Fuzzes the gaussblur gateway through the harness.
#include <cmath>
#include <cstring>

#include "fuzz_args.h"

namespace {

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
  }
  return 0;
}
