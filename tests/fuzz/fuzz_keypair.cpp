// Fuzzes the keypair gateway through the harness: matches are in range, one per L1
// column at most and in its order, with non-negative distances.
#include "fuzz_args.h"

namespace {

const std::vector<const char *> messages = {
    "At least two input arguments required",
    "Too many output arguments",
    "L1 and L2 must be two dimensional numeric arrays",
    "L1 and L2 must have the same number of rows",
    "L1 and L2 are too large: their sizes must fit in a 32-bit int",
    "L1 and L2 must be of the same class",
    "THRESH should be a real scalar",
    "At most three arguments are allowed",
    "Unsupported numeric class",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(2, 2).random(fz::K_DOUBLE, {8, 5}, 1).random(fz::K_DOUBLE, {8, 6}, 2));
  s.push_back(fz::Enc(3, 2).random(fz::K_SINGLE, {16, 7}, 3).random(fz::K_SINGLE, {16, 9}, 4).scalar(1.5));
  s.push_back(fz::Enc(2, 2).array(fz::K_INT8, {2, 2}, {-128, 127, 127, -128}).array(fz::K_INT8, {2, 1}, {127, -128}));
  s.push_back(fz::Enc(3, 1).array(fz::K_UINT8, {2, 2}, {0, 255, 3, 4}).array(fz::K_UINT8, {2, 3}, {1, 2, 3, 4, 5, 6}).scalar(0));
  s.push_back(fz::Enc(2, 1).array(fz::K_INT16, {2, 2}, {1, 2, 3, 4}).array(fz::K_INT16, {2, 2}, {1, 2, 3, 4}));
  s.push_back(fz::Enc(2, 2).array(fz::K_DOUBLE, {0, 3}, {}).array(fz::K_DOUBLE, {0, 2}, {}));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fz::write_seeds(seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  const int K1 = (int)mxGetN(a.in[0]), K2 = (int)mxGetN(a.in[1]);
  const mxArray *M = r.out[0].get();
  fz::expect_double_matrix(M, 2, -1, "matches");
  const int count = (int)mxGetN(M);
  const std::vector<double> m = hx::values(M);
  for (int k = 0; k < count; ++k) {
    if (!(m[2 * k] >= 1 && m[2 * k] <= K1 && m[2 * k + 1] >= 1 && m[2 * k + 1] <= K2)) fz::fail("index out of range");
    if (k && !(m[2 * k] > m[2 * k - 2])) fz::fail("matches out of order");
  }
  if (a.nout > 1) {
    fz::expect_double_matrix(r.out[1].get(), 1, count, "distances");
    for (double d : hx::values(r.out[1].get()))
      if (!(d >= 0)) fz::fail("negative or NaN distance");
  } else if (r.out.size() > 1 && r.out[1]) {
    fz::fail("a second output that was not asked for");
  }
  return 0;
}
