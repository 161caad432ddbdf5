// Fuzzes keyverify's core gateway through the harness: an error is one of its own
// messages; a result is a 3 x 3 finite model or none, 0/1 flags as many as the
// matches, counts that agree with them, no model without the support of twice a
// sample, and a model found (status 0) only with the distinct inliers required
// and no degeneracy, degenerate (4) with them and one, weak (3) without them;
// every inlier lies within MAXDIST of the model.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_args.h"
#include "keyverify.h"

namespace {

// The fixed error texts passed to check_common; the fuzz entry adds two built from each input's
// sizes. A message reworded in the gateway has to be reworded here as well.
const std::vector<const char *> messages = {
    "Eight or nine input arguments required: F1, F2, M, MODEL, MAXDIST, CONF, MAXITER, SEED[, SCORE]",
    "Too many output arguments",
    "F1 must be a real double or single matrix",
    "F2 must be a real double or single matrix",
    "M must be a 2 x N matrix of column indices",
    "M must be numeric column indices, not logical",
    "M must be numeric column indices, not char",
    "M must be numeric column indices, not a cell array",
    "M must be numeric column indices, not a struct",
    "M must be numeric column indices, not a function handle",
    "M must be numeric column indices, not this class",
    "M must be real and full, not complex",
    "M must be real and full, not sparse",
    "M is too large: its number of columns must fit in a 32-bit int",
    "M must hold integer column indices of F1 (row 1) and F2 (row 2)",
    "MODEL must be 0, 1, 2 or 3",
    "MAXDIST must be a positive finite scalar",
    "CONF must be a scalar in (0, 1]",
    "MAXITER must be an integer from 1 to 2^31 - 1",
    "SEED must be an integer from 0 to 2^53",
    "SCORE must be [] or a real double array of one value per match",
};

// Enc takes the argument count and the output count. Each seed asks for three outputs, so a
// successful call gets past the early returns on nout and reaches the summary checks.
std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  // One seed per MODEL value, 0 to 3. M is stored by columns, so the list pairs column 1 with
  // column 1, 2 with 2, and so on up to 12.
  for (int model = 0; model < 4; ++model)
    s.push_back(fz::Enc(8, 3)
                    .random(fz::K_DOUBLE, {4, 30}, 1)
                    .random(fz::K_DOUBLE, {4, 30}, 2)
                    .array(fz::K_DOUBLE, {2, 12}, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12})
                    .scalar(model)
                    .scalar(3)
                    .scalar(1)
                    .scalar(40)
                    .scalar(0));
  s.push_back(fz::Enc(9, 3)  // with scores
                  .random(fz::K_DOUBLE, {2, 30}, 5)
                  .random(fz::K_DOUBLE, {2, 30}, 6)
                  .array(fz::K_DOUBLE, {2, 12}, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12})
                  .scalar(2)
                  .scalar(3)
                  .scalar(1)
                  .scalar(40)
                  .scalar(0)
                  .random(fz::K_DOUBLE, {1, 12}, 7));
  // Mixes classes on purpose: single points in F1, double in F2 and uint8 indices in M.
  s.push_back(fz::Enc(8, 3)
                  .random(fz::K_SINGLE, {2, 9}, 3)
                  .array(fz::K_DOUBLE, {2, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18})
                  .array(fz::K_UINT8, {2, 9}, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9})
                  .scalar(2)
                  .scalar(0.5)
                  .scalar(0.5)
                  .scalar(10)
                  .scalar(1));
  // No matches at all: M is 0 x 0, so n below becomes 0.
  s.push_back(fz::Enc(8, 3)
                  .array(fz::K_DOUBLE, {0, 0}, {})
                  .array(fz::K_DOUBLE, {4, 0}, {})
                  .array(fz::K_DOUBLE, {0, 0}, {})
                  .scalar(3)
                  .scalar(3)
                  .scalar(1)
                  .scalar(1)
                  .scalar(0));
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // MAXITER bounds the samples: legal but slow when large; keep runs quick.
  if (a.in.size() >= 8 && mxGetClassID(a.in[6]) == mxDOUBLE_CLASS && !mxIsSparse(a.in[6]) &&
      mxGetM(a.in[6]) * mxGetN(a.in[6]) == 1 && !(mxGetPr(a.in[6])[0] <= 2000))
    return 0;
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  // the frames' row refusals name the size they were given
  std::vector<std::string> sized;
  // The size test matters because a decoded call may have fewer than two arguments.
  for (size_t j = 0; j < 2 && j < a.in.size(); ++j) {
    std::string dims;
    for (int d : hx::dims(a.in[j])) dims += (dims.empty() ? "" : " x ") + std::to_string(d);
    sized.push_back("F" + std::to_string(j + 1) +
                    " must be 2 x K points, 4 x K frames or 6 x K affine frames, not " + dims);
  }
  // These are pointers into the strings of sized, so sized must be complete before this loop and
  // outlive the check.
  std::vector<const char *> known = messages;
  for (const std::string &m : sized) known.push_back(m.c_str());
  fz::check_common(r, known);
  if (!r.ok) return 0;
  // M has two rows, so its element count is halved: 2 x 12 gives 12 matches, 0 x 0 gives none.
  const int n = (int)(mxGetM(a.in[2]) * mxGetN(a.in[2]) / 2);
  const mxArray *T = r.out[0].get();
  const std::vector<double> t = hx::values(T);
  if (!t.empty()) {
    fz::expect_double_matrix(T, 3, 3, "model");
    for (double v : t)
      if (!std::isfinite(v)) fz::fail("a model entry that is not finite");
  } else {
    fz::expect_double_matrix(T, 0, 0, "no model");
  }
  if (a.nout < 2) return 0;
  fz::expect_double_matrix(r.out[1].get(), 1, n, "inliers");
  const std::vector<double> in = hx::values(r.out[1].get());
  int count = 0;
  for (double v : in) {
    if (v != 0 && v != 1) fz::fail("an inlier flag that is neither 0 nor 1");
    count += v == 1;
  }
  if (t.empty() && count) fz::fail("inliers without a model");
  if (!t.empty()) { /* every inlier within MAXDIST of the model */
    const int model = (int)mxGetPr(a.in[3])[0];
    const double maxdist = mxGetPr(a.in[4])[0];
    const std::vector<double> f1 = hx::values(a.in[0]), f2 = hx::values(a.in[1]), m = hx::values(a.in[2]);
    const size_t r1 = mxGetM(a.in[0]), r2 = mxGetM(a.in[1]);
    // The output matrix is stored by columns and kv_residuals is handed rows: t[3], row 1 column
    // 2, becomes Tr[1].
    const double Tr[9] = {t[0], t[3], t[6], t[1], t[4], t[7], t[2], t[5], t[8]};
    for (int k = 0; k < n; ++k) {
      if (in[k] != 1) continue;
      // Indices in M count from 1. For the match (3, 7) c1 is 2, and with 4 rows in F1 its point
      // is f1[8], f1[9]. Only the first two rows are read, so points and frames go through the
      // same code.
      const size_t c1 = (size_t)m[2 * k] - 1, c2 = (size_t)m[2 * k + 1] - 1;
      const double p[2] = {f1[c1 * r1], f1[c1 * r1 + 1]}, q[2] = {f2[c2 * r2], f2[c2 * r2 + 1]};
      double e2;
      kv_residuals(model, Tr, p, q, 1, &e2);
      // e2 is a squared distance, so MAXDIST 3 gives a bound just above 9. The relative term
      // allows for rounding, and 1e-300 keeps the bound positive when a tiny MAXDIST squares to
      // zero. The negated form makes a NaN residual fail too.
      if (!(e2 <= maxdist * maxdist * (1 + 1e-6) + 1e-300)) fz::fail("an inlier beyond MAXDIST of the model");
    }
  }
  if (a.nout < 3) return 0;
  fz::expect_double_matrix(r.out[2].get(), 1, 12, "summary");
  const std::vector<double> s = hx::values(r.out[2].get());
  const int model = (int)mxGetPr(a.in[3])[0];
  // Without a model the status must be 1 or 2; with one it must be 0, 3 or 4.
  if (t.empty() ? s[0] != 1 && s[0] != 2 : s[0] != 0 && s[0] != 3 && s[0] != 4)
    fz::fail("status does not match the model");
  if (!t.empty()) {
    // Both sides are truth values, so this demands status 3 exactly when the distinct inliers s[7]
    // fall short of the required s[5]. With 9 required, 8 must give 3 and 9 must not.
    if ((s[0] != 3) != (s[7] >= s[5])) fz::fail("status does not match the distinct inliers required");
    // Status 3 is left out because weak support takes precedence over degeneracy; otherwise a
    // nonzero s[11] must go with 4 and zero with 0.
    if (s[0] != 3 && (s[0] == 4) != (s[11] != 0)) fz::fail("status does not match the degeneracy");
    if (!(s[6] <= s[4] && s[7] <= s[2] && s[7] <= s[6] && s[5] > kv_sample_size(model)))
      fz::fail("distinct counts out of order");
    if (!(s[8] >= 0 && s[8] <= 1)) fz::fail("a chance outside [0, 1]");
  }
  if (s[2] != count) fz::fail("inlier count differs from the flags");
  // Support is judged on all flagged inliers, not on the distinct ones in s[7].
  if (!t.empty() && count < kv_min_support(model)) fz::fail("a model without enough support");
  // Status 1 is tied to s[4] being below one sample; status 2 carries no such condition here.
  if (s[0] == 1 && s[4] >= kv_sample_size(model)) fz::fail("too few reported with enough usable matches");
  if (s[1] > mxGetPr(a.in[6])[0]) fz::fail("more iterations than allowed");
  return 0;
}
