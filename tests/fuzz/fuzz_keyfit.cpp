// Fuzzes the keyfit gateway through the harness: survivors are finite and lie inside
// the octave, at most one per input column.
#include <cmath>

#include "fuzz_args.h"

namespace {

// check_common compares an error with these whole strings, so a reworded gateway message stops the
// run until its entry here changes too.
const std::vector<const char *> messages = {
    "At least three input arguments required.",
    "Too many output arguments.",
    "P must be a 3xK real matrix",
    "G must be a three dimensional real array.",
    "SMIN must be a real scalar.",
    "THRESHOLD must be a real scalar.",
    "R must be a real scalar.",
    "All dimensions of DOG must be not less than 3.",
    "G is too large: its number of elements must fit in a 32-bit int.",
    "P is too large: its number of elements must fit in a 32-bit int.",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(3, 1).array(fz::K_DOUBLE, {3, 2}, {5, 6, 1, 2.7, 3, 2}).random(fz::K_DOUBLE, {12, 11, 5}, 1).scalar(0));
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 3}, {4, 4, 0, 1, 1, 1, 7, 8, 3}).random(fz::K_DOUBLE, {9, 9, 4}, 2).scalar(-1).scalar(0.03).scalar(10));
  s.push_back(fz::Enc(3, 1).array(fz::K_DOUBLE, {3, 0}, {}).random(fz::K_DOUBLE, {3, 3, 3}, 3).scalar(0));
  // A single value code repeats over all 27 elements, which makes this octave flat.
  s.push_back(fz::Enc(3, 1).array(fz::K_DOUBLE, {3, 1}, {1, 1, 1}).array(fz::K_DOUBLE, {3, 3, 3}, {1}).scalar(0));
  // NaN, infinity and 2147483648 are palette entries, so the encoder keeps them; a value it cannot
  // encode would turn into 0.
  s.push_back(fz::Enc(3, 1).array(fz::K_DOUBLE, {3, 1}, {NAN, INFINITY, 2147483648.0}).random(fz::K_DOUBLE, {5, 5, 5}, 4).scalar(NAN));
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  // A refused call may have had fewer than three inputs, so in[0] to in[2] are read only past this
  // point.
  if (!r.ok) return 0;
  const int K = (int)mxGetN(a.in[0]);
  const mxArray *Q = r.out[0].get();
  fz::expect_double_matrix(Q, 3, -1, "frames");
  if ((int)mxGetN(Q) > K) fz::fail("more frames out than in");
  if (K == 0) return 0;
  std::vector<int> d = hx::dims(a.in[1]);
  // Truncation drops the fraction towards zero, so -1.5 gives -1.
  const double smin = std::trunc(mxGetPr(a.in[2])[0]);
  const std::vector<double> q = hx::values(Q);
  for (size_t k = 0; k < q.size(); k += 3) {
    // The first row is bounded by the columns and the second by the rows: a 12x11x5 octave with
    // smin 0 allows 0..10, 0..11 and 0..4. The negated test also fails a NaN, in a frame or in
    // smin.
    if (!(q[k] >= 0 && q[k] <= d[1] - 1 && q[k + 1] >= 0 && q[k + 1] <= d[0] - 1 &&
          q[k + 2] >= smin && q[k + 2] <= smin + d[2] - 1))
      fz::fail("frame outside the octave");
  }
  return 0;
}
