// Fuzzes the keypair gateway through the harness: matches are in range, one per L1
// column at most and in its order, with non-negative distances; small inputs are
// checked against the plain search, summed in bin order in the class's own type.
#include <cmath>
#include <cstdint>

#include "fuzz_args.h"

namespace {

// Calls the gateway with decoded arguments, accepts a refusal only if its text is in this list,
// and checks a successful result in two stages. The first looks at shape, index range, order and
// sign for every result; the second repeats small problems with a plain search and demands exactly
// equal matches and distances. The plain search therefore has to keep the same arithmetic type,
// summation order and tie rule as the core, or correct results would be reported as failures.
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
  // The extremes of int8: the first columns differ by 255 in both rows, a distance of 2 * 65025 =
  // 130050, and the second column of L1 equals the one of L2.
  s.push_back(fz::Enc(2, 2).array(fz::K_INT8, {2, 2}, {-128, 127, 127, -128}).array(fz::K_INT8, {2, 1}, {127, -128}));
  s.push_back(fz::Enc(3, 1).array(fz::K_UINT8, {2, 2}, {0, 255, 3, 4}).array(fz::K_UINT8, {2, 3}, {1, 2, 3, 4, 5, 6}).scalar(0));
  s.push_back(fz::Enc(2, 1).array(fz::K_INT16, {2, 2}, {1, 2, 3, 4}).array(fz::K_INT16, {2, 2}, {1, 2, 3, 4}));
  // Without rows every sum is empty and every distance 0, so each of the three L1 columns matches
  // column 1 of L2.
  s.push_back(fz::Enc(2, 2).array(fz::K_DOUBLE, {0, 3}, {}).array(fz::K_DOUBLE, {0, 2}, {}));
  return s;
}

// The plain exhaustive search: match rows (k1 + 1, k2 + 1) and distances.
template <class T, class A>
void plain_search(const void *L1, const void *L2, int K1, int K2, int ND, float thresh, A maxval,
                  std::vector<double> &m, std::vector<double> &d)
{
  const T *L1_pt = (const T *)L1, *L2_pt = (const T *)L2;
  for (int k1 = 0; k1 < K1 && K2 > 0; ++k1) {
    // With a single L2 column second_best keeps this value, so the ratio test compares against the
    // largest one the type allows.
    A best = maxval, second_best = maxval;
    int bestk = -1;
    for (int k2 = 0; k2 < K2; ++k2) {
      A acc = A(0);
      for (int bin = 0; bin < ND; ++bin) {
        // Both operands are widened before the subtraction, so integer differences cannot wrap;
        // the index is computed in size_t for the same reason.
        const A delta = (A)L1_pt[(size_t)k1 * ND + bin] - (A)L2_pt[(size_t)k2 * ND + bin];
        acc = acc + delta * delta;
      }
      // The strict comparison keeps the first column of a tie, and the equal distance then becomes
      // second_best.
      if (acc < best) {
        // The old best must move down before it is overwritten. Distances 9, 4, 6 leave best 4 and
        // second_best 6, and at threshold 1.5 the limit 6 still passes.
        second_best = best;
        best = acc;
        bestk = k2;
      } else if (acc < second_best) {
        second_best = acc;
      }
    }
    // Single precision for every class, doubles included; a wider product could decide borderline
    // ratios differently.
    const float limit = thresh * (float)best;
    // bestk stays -1 when no distance is below maxval, as when all are NaN or infinite.
    if (limit <= (float)second_best && bestk != -1) {
      m.push_back(k1 + 1);
      m.push_back(bestk + 1);
      d.push_back((double)best);
    }
  }
}

// Whether the call matched exactly as the plain search does.
bool same_as_plain(const std::vector<const mxArray *> &in, const std::vector<double> &m,
                   const mxArray *D)
{
  const int K1 = (int)mxGetN(in[0]), K2 = (int)mxGetN(in[1]), ND = (int)mxGetM(in[0]);
  // The threshold when none is given.
  const float thresh = in.size() == 3 ? (float)mxGetPr(in[2])[0] : 1.5f;
  const void *L1 = mxGetData(in[0]), *L2 = mxGetData(in[1]);
  std::vector<double> want_m, want_d;
  switch (mxGetClassID(in[0])) {
    case mxDOUBLE_CLASS:
      plain_search<double, double>(L1, L2, K1, K2, ND, thresh, INFINITY, want_m, want_d);
      break;
    case mxSINGLE_CLASS:
      plain_search<float, float>(L1, L2, K1, K2, ND, thresh, INFINITY, want_m, want_d);
      break;
    case mxINT8_CLASS:
      plain_search<int8_t, int32_t>(L1, L2, K1, K2, ND, thresh, 2147483647, want_m, want_d);
      break;
    default:
      plain_search<uint8_t, int32_t>(L1, L2, K1, K2, ND, thresh, 2147483647, want_m, want_d);
      break;
  }
  // Without a distance output only the indices are compared.
  return want_m == m && (!D || want_d == hx::values(D));
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // The search is exhaustive, K1*K2*ND steps: legal but slow for two long lists of
  // descriptors; keep runs quick.
  if (a.in.size() >= 2) {
    const mwSize *d1 = mxGetDimensions(a.in[0]), *d2 = mxGetDimensions(a.in[1]);
    // The product is formed in double so that large sizes cannot overflow it, and zero rows count
    // as one because the column pairs are still visited.
    if ((double)d1[1] * (double)d2[1] * std::fmax(1.0, (double)d1[0]) > 3e7) return 0;
  }
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  const int K1 = (int)mxGetN(a.in[0]), K2 = (int)mxGetN(a.in[1]);
  const mxArray *M = r.out[0].get();
  fz::expect_double_matrix(M, 2, -1, "matches");
  const int count = (int)mxGetN(M);
  const std::vector<double> m = hx::values(M);
  for (int k = 0; k < count; ++k) {
    // The negated form also rejects NaN, which fails every comparison.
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
  // Tighter than the limit before the call, since this search runs on top of it; larger problems
  // get only the checks above.
  const double work = (double)K1 * K2 * std::fmax(1.0, (double)mxGetM(a.in[0]));
  if (work <= 1e6 && !same_as_plain(a.in, m, a.nout > 1 ? r.out[1].get() : nullptr))
    fz::fail("matches or distances differ from the plain search");
  return 0;
}
