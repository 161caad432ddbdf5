// Fuzzes the keyangle gateway through the harness: every output column repeats an
// input frame, with an angle in [0, 2 pi]; and compute_orientations_strided on a
// tile holding every keypoint's keyangle_reach around it (framed by NaN, in a buffer
// with larger strides) gives the gateway's frames bit for bit.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fuzz_args.h"
#include "../octave_tile.h"
#include "../../common/mexsize.h"
#include "../../keyangle/keyangle.h"

namespace {

const std::vector<const char *> messages = {
    "Exactly five input arguments required.",
    "Too many output arguments.",
    "S should be a real scalar",
    "SMIN should be a real scalar",
    "SIGMA0 should be a real scalar",
    "P should be a 3xK real matrix",
    "SSO must be a three dimensional array",
    "SSO must be a real double array",
    "P is too large: its number of columns must fit in a 32-bit int.",
    "SSO is too large: its number of elements must fit in a 32-bit int.",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 2}, {10, 12, 0, 3, 4, 1.5}).random(fz::K_DOUBLE, {25, 30, 4}, 1)
                  .scalar(3).scalar(-1).scalar(1.6));
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 3}, {-1.2, 5, 0, -1.5, 5, 0, 5, 5, 4}).random(fz::K_DOUBLE, {12, 12, 3}, 2)
                  .scalar(3).scalar(0).scalar(2));
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 0}, {}).random(fz::K_DOUBLE, {5, 5, 3}, 3).scalar(3).scalar(0).scalar(1));
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 1}, {2, 2, 0}).random(fz::K_DOUBLE, {5, 5, 3}, 4).scalar(0).scalar(0).scalar(1e300));
  s.push_back(fz::Enc(5, 1).array(fz::K_DOUBLE, {3, 1}, {2, 2, 0}).random(fz::K_SINGLE, {5, 5, 3}, 5).scalar(3).scalar(0).scalar(1));
  return s;
}

// Every printed line is "Dropping p: W w x xi y yi si [si,M,N,L]" for the octave's
// M, N, L, with p increasing and below K.
void check_notices(const std::string &printed, int K, const std::vector<int> &d)
{
  int last = -1;
  size_t at = 0;
  while (at < printed.size()) {
    const size_t end = printed.find('\n', at);
    if (end == std::string::npos) fz::fail("a notice without its newline");
    const std::string line = printed.substr(at, end - at);
    int p, W, xi, yi, si, M, N, L, used = -1;
    if (std::sscanf(line.c_str(), "Dropping %d: W %d x %d y %d si [%d,%d,%d,%d]%n", &p, &W, &xi, &yi, &si, &M, &N,
                    &L, &used) != 8 ||
        used != (int)line.size())
      fz::fail("a printed line that is not a notice: " + line);
    if (p <= last || p >= K) fz::fail("notices out of order: " + line);
    if (M != d[0] || N != d[1] || L != d[2]) fz::fail("a notice with other sizes than the octave's: " + line);
    last = p;
    at = end + 1;
  }
}

void *plain_malloc(size_t n) { return std::malloc(n ? n : 1); }
void *plain_realloc(void *p, size_t n) { return std::realloc(p, n ? n : 1); }
void ignore_notice(const char *) {}

// The frames of the strided core on the tile that holds, on their levels, the
// reach of every keypoint inside the octave around its rounded position, with the
// scalars converted as the gateway converts them; they must equal Q's.
void check_tile(const mxArray *P, const mxArray *SSO, double S_value, double smin_value, double sigma0,
                const std::vector<double> &q)
{
  const std::vector<int> d = hx::dims(SSO);
  const int M = d[0], N = d[1], L = d[2];
  const int S = double_fits_int(S_value) ? (int)S_value : 0;
  const int smin = double_fits_int(smin_value) ? (int)smin_value : INT_MIN;
  const int K = (int)mxGetN(P);
  const double *P_pt = mxGetPr(P);
  int c0 = INT_MAX, c1 = INT_MIN, r0 = INT_MAX, r1 = INT_MIN, l0 = INT_MAX, l1 = INT_MIN;
  for (int p = 0; p < K; ++p) {
    const double x = P_pt[3 * p] + 0.5, y = P_pt[3 * p + 1] + 0.5, s = P_pt[3 * p + 2] + 0.5;
    if (!(x > -1 && x < N && y > -1 && y < M && double_fits_int(s))) continue;
    const long long si = (long long)(int)s - smin;
    if (si < 0 || si > L - 1) continue;
    const int xi = (int)x, yi = (int)y;
    const long long R = keyangle_reach(P_pt[3 * p + 2], S, sigma0);
    if (R == 0) continue;
    c0 = std::min(c0, (int)std::max(0LL, xi - R)), c1 = std::max(c1, (int)std::min(N - 1LL, xi + R));
    r0 = std::min(r0, (int)std::max(0LL, yi - R)), r1 = std::max(r1, (int)std::min(M - 1LL, yi + R));
    l0 = std::min(l0, (int)si), l1 = std::max(l1, (int)si);
  }
  const OctaveTile t = c0 <= c1 ? copy_tile(mxGetPr(SSO), M, N, c0, c1, r0, r1, l0, l1) : OctaveTile();
  int NL = -1;
  double *frames = compute_orientations_strided(P_pt, K, c0 <= c1 ? t.origin : mxGetPr(SSO), M, N, L, S, smin,
                                                sigma0, plain_malloc, plain_realloc, ignore_notice, &NL,
                                                c0 <= c1 ? t.xo : M, c0 <= c1 ? t.so : (ptrdiff_t)M * N);
  const bool same = (size_t)NL * 4 == q.size() &&
                    (NL == 0 || std::memcmp(frames, q.data(), q.size() * sizeof(double)) == 0);
  std::free(frames);
  if (!same) fz::fail("the frames on a tile of the keypoints' reach differ from the octave's");
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // A huge window over a large octave is legal but slow; keep runs quick.
  if (a.in.size() == 5 && mxIsDouble(a.in[4]) && hx::element_count(a.in[4]) >= 1 &&
      std::fabs(mxGetPr(a.in[4])[0]) > 50 && hx::element_count(a.in[1]) > 20000)
    return 0;
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  check_notices(r.printed, (int)mxGetN(a.in[0]), hx::dims(a.in[1]));
  const mxArray *Q = r.out[0].get();
  fz::expect_double_matrix(Q, 4, -1, "frames");
  const std::vector<double> p = hx::values(a.in[0]), q = hx::values(Q);
  size_t src = 0;
  for (size_t k = 0; k < q.size(); k += 4) {
    // Columns follow the input order: find this one's frame at or after the last.
    while (src < p.size() && !(std::memcmp(&p[src], &q[k], 3 * sizeof(double)) == 0)) src += 3;
    if (src >= p.size()) fz::fail("an output frame that is not an input frame, in order");
    if (!(q[k + 3] >= 0 && q[k + 3] <= 6.28318530717958)) fz::fail("angle outside [0, 2 pi]");
  }
  check_tile(a.in[0], a.in[1], mxGetPr(a.in[2])[0], mxGetPr(a.in[3])[0], mxGetPr(a.in[4])[0], q);
  return 0;
}
