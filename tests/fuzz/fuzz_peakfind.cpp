// Fuzzes the peakfind gateway through the harness; small arrays are checked against
// a brute-force search. The core's extrema of a block (pf_block_extrema) are run on
// the same arrays, as a window of a larger one, and checked against their rule.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "fuzz_args.h"
#include "../../peakfind/peakfind.h"

namespace {

const std::vector<const char *> messages = {
    "At least one input argument is required.",
    "At most three arguments are allowed.",
    "Too many output arguments",
    "Input must be real matrix.",
    "THRESHOLD must be a real scalar.",
    "P must be a non-negative integer",
    "P must not be greater than the number of dimensions",
    "F is too large: its number of elements must fit in a 32-bit int.",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(1, 1).array(fz::K_DOUBLE, {1, 7}, {0, 1, 0, 2, 0, 3, 0}));
  s.push_back(fz::Enc(3, 1).array(fz::K_DOUBLE, {7, 1}, {0, 1, 0, 2, 0, 3, 0}).scalar(-INFINITY).scalar(1));
  s.push_back(fz::Enc(2, 1).random(fz::K_DOUBLE, {5, 5}, 1).scalar(0));
  s.push_back(fz::Enc(3, 1).random(fz::K_DOUBLE, {6, 7, 4}, 2).scalar(-1).scalar(2));
  s.push_back(fz::Enc(1, 1).random(fz::K_DOUBLE, {5, 6, 5}, 3));
  s.push_back(fz::Enc(3, 1).random(fz::K_DOUBLE, {4, 4}, 4).scalar(0).scalar(2.7));
  s.push_back(fz::Enc(3, 1).random(fz::K_DOUBLE, {4, 4}, 4).scalar(0).scalar(-0.5));
  s.push_back(fz::Enc(1, 2).array(fz::K_SINGLE, {3, 3}, {0}));
  return s;
}

// Indices of the strict local maxima, by visiting every element and all its
// neighbours through explicit subscripts.
std::vector<double> brute(const mxArray *F, double threshold, int pdims)
{
  std::vector<int> d = hx::dims(F);
  if (pdims < 0) {
    if (d.size() == 2 && (d[0] == 1 || d[1] == 1)) {
      d = {d[0] * d[1], 1};
      pdims = 1;
    } else {
      pdims = (int)d.size();
    }
  }
  const double *v = mxGetPr(F);
  const long n = (long)hx::element_count(F);
  std::vector<double> out;
  std::vector<int> sub(d.size());
  for (long k = 0; k < n; ++k) {
    long r = k;
    for (size_t q = 0; q < d.size(); ++q) {
      sub[q] = (int)(r % d[q]);
      r /= d[q];
    }
    bool interior = true;
    for (int q = 0; q < pdims; ++q) interior = interior && sub[q] >= 1 && sub[q] <= d[q] - 2;
    if (!interior || !(v[k] >= threshold)) continue;
    bool is_max = true;
    long combos = 1;
    for (int q = 0; q < pdims; ++q) combos *= 3;
    for (long c = 0; c < combos && is_max; ++c) {
      long cc = c, off = 0, stride = 1;
      bool zero = true;
      for (size_t q = 0; q < d.size(); ++q) {
        if ((int)q < pdims) {
          int delta = (int)(cc % 3) - 1;
          cc /= 3;
          off += delta * stride;
          zero = zero && delta == 0;
        }
        stride *= d[q];
      }
      if (!zero && !(v[k] > v[k + off])) is_max = false;
    }
    if (is_max) out.push_back((double)(k + 1));
  }
  return out;
}

// The extrema of the M x N x L array v by their rule, through subscripts: maxima
// (kind 0) or minima (kind 1) as 0-based linear indices in increasing order.
std::vector<long long> brute_extrema(const double *v, int M, int N, int L, double t, int kind)
{
  std::vector<long long> out;
  for (int l = 1; l < L - 1; ++l)
    for (int x = 1; x < N - 1; ++x)
      for (int y = 1; y < M - 1; ++y) {
        const long long k = y + (long long)M * (x + (long long)N * l);
        const double c = v[k];
        bool ok = kind == 0 ? c >= t : -c >= t;
        for (int dl = -1; dl <= 1 && ok; ++dl)
          for (int dx = -1; dx <= 1 && ok; ++dx)
            for (int dy = -1; dy <= 1 && ok; ++dy) {
              if (!dl && !dx && !dy) continue;
              const bool earlier = dl < 0 || (dl == 0 && (dx < 0 || (dx == 0 && dy < 0)));
              const double w = v[k + dy + (long long)M * (dx + (long long)N * dl)];
              ok = kind == 0 ? (earlier ? c > w : c >= w) : (earlier ? c < w : c <= w);
            }
        if (ok) out.push_back(k);
      }
  return out;
}

// The array copied into the middle of a larger one (a margin of 2 on every side,
// filled with NaN, which the halo must keep out) and searched there in place.
void check_block_extrema(const mxArray *F, double t)
{
  const std::vector<int> d = hx::dims(F);
  if (d.size() > 3) return;
  const int M = d[0], N = d[1], L = d.size() > 2 ? d[2] : 1;
  const int Mb = M + 4, Nb = N + 4, Lb = L + 4;
  std::vector<double> big((size_t)Mb * Nb * Lb, NAN);
  const double *v = mxGetPr(F);
  for (int l = 0; l < L; ++l)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < M; ++y)
        big[(size_t)(y + 2) + (size_t)Mb * ((x + 2) + (size_t)Nb * (l + 2))] = v[y + (size_t)M * (x + (size_t)N * l)];
  const ptrdiff_t origin = 2 + 2 * (ptrdiff_t)Mb + 2 * (ptrdiff_t)Mb * Nb;
  const pf_block b = {big.data() + origin, M, N, L, Mb, (ptrdiff_t)Mb * Nb, 0};
  const peak_allocator plain = {std::malloc, std::realloc, std::free};
  for (int bits : {128, 256}) {
    pf_list mx = {}, mn = {};
    pf_block_extrema_bits(&b, t, &plain, &mx, &mn, bits);
    for (int kind = 0; kind < 2; ++kind) {
      const pf_list &got = kind == 0 ? mx : mn;
      const std::vector<long long> want = brute_extrema(v, M, N, L, t, kind);
      bool same = got.count == want.size();
      for (size_t k = 0; same && k < got.count; ++k) {
        const long long off = got.start[k];  // offset in big, from origin
        const long long y = off % Mb, x = off / Mb % Nb, l = off / ((long long)Mb * Nb);
        same = y + (long long)M * (x + (long long)N * l) == want[k];
      }
      if (!same) fz::fail(kind == 0 ? "block maxima differ from their rule" : "block minima differ from their rule");
    }
    std::free(mx.start);
    std::free(mn.start);
  }
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // The list grows by M*N entries at a time. With a deep array of small levels that is
  // many growths, and a sanitizer's realloc copies the whole block every time (the
  // host's moves pages): legal but quadratic here, so such inputs are left out.
  if (!a.in.empty() && mxIsDouble(a.in[0])) {
    const double count = (double)hx::element_count(a.in[0]);
    const double step = (double)mxGetDimensions(a.in[0])[0] * (double)mxGetDimensions(a.in[0])[1];
    if (count > 0 && count * (count / step) > 1e8) return 0;
    // Up to 3^P - 1 comparisons per element: a large array of many dimensions is
    // legal but slow under the sanitizers; keep runs quick.
    const int nd = (int)mxGetNumberOfDimensions(a.in[0]);
    double p = nd;
    if (a.in.size() >= 3 && mxIsDouble(a.in[2]) && hx::element_count(a.in[2]) >= 1) {
      const double v = mxGetPr(a.in[2])[0];
      if (v >= 0 && v < nd) p = std::trunc(v);
    }
    if (count * (std::pow(3.0, p) - 1) > 2e7) return 0;
  }
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  const mxArray *idx = r.out[0].get();
  fz::expect_double_matrix(idx, 1, -1, "indices");
  const std::vector<double> got = hx::values(idx);
  if (hx::element_count(a.in[0]) <= 4096) {
    double threshold = a.in.size() >= 2 ? mxGetPr(a.in[1])[0] : -INFINITY;
    int pdims = a.in.size() >= 3 ? (int)mxGetPr(a.in[2])[0] : -1;
    if (got != brute(a.in[0], threshold, pdims)) fz::fail("maxima differ from the brute-force search");
    check_block_extrema(a.in[0], threshold);
  } else {
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k] < 1 || got[k] > (double)hx::element_count(a.in[0]) || (k && got[k] <= got[k - 1]))
        fz::fail("index out of range or out of order");
  }
  return 0;
}
