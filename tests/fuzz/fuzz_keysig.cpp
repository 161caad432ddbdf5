// Fuzzes the keysig gateway through the harness, options included: the output has
// NBP*NBP*NBO rows for the options given and one column per frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_args.h"
#include "../../keysig/keysig.h"

namespace {

const std::vector<const char *> messages = {
    "At least three arguments are required",
    "Too many output arguments.",
    "SIGMA0 should be a real scalar",
    "G should be a real matrix or 3-D array",
    "P should be a real matrix",
    "Five arguments are required in standard mode",
    "S should be a real scalar",
    "SMIN should be a real scalar",
    "P should be either a 3xK or a 4xK matrix.",
    "The first argument in a property-value pair should be a string",
    "'Magnif' should be a real scalar",
    "'Magnif' must be positive",
    "'NumSpatialBins' should be real scalar",
    "'NumSpatialBins' must be positive and even",
    "'NumOrientBins' should be a real scalar",
    "'NumOrientlBins' must be positive",
    "Property unknown.",
    "S should be a number in the range of a 32-bit int",
    "SMIN should be a number in the range of a 32-bit int",
    "'NumSpatialBins' is too large for a 32-bit int",
    "'NumOrientBins' is too large for a 32-bit int",
    "G is too large: the levels in use may hold at most 2147483520 elements",
    "The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  s.push_back(fz::Enc(5, 1).random(fz::K_DOUBLE, {30, 30, 4}, 1).array(fz::K_DOUBLE, {4, 2}, {15, 15, 0, 0.5, 10, 12, 1, 3})
                  .scalar(1.6).scalar(3).scalar(-1));
  s.push_back(fz::Enc(3, 1).random(fz::K_DOUBLE, {20, 20}, 2).array(fz::K_DOUBLE, {3, 1}, {10, 10, 1}).scalar(2));
  s.push_back(fz::Enc(7, 1).random(fz::K_DOUBLE, {20, 20}, 3).array(fz::K_DOUBLE, {3, 1}, {10, 10, 1}).scalar(2)
                  .name("magnif").scalar(1.5).name("NUMSPATIALBINS").scalar(4.9));
  s.push_back(fz::Enc(5, 1).random(fz::K_DOUBLE, {20, 20}, 4).array(fz::K_DOUBLE, {3, 1}, {10, 10, 1}).scalar(2)
                  .name("NumOrientBins").scalar(3));
  s.push_back(fz::Enc(4, 1).random(fz::K_DOUBLE, {20, 20}, 5).array(fz::K_DOUBLE, {3, 1}, {10, 10, 1}).scalar(2)
                  .name("Magnif"));
  s.push_back(fz::Enc(7, 1).random(fz::K_DOUBLE, {20, 20}, 7).array(fz::K_DOUBLE, {3, 1}, {10, 10, 1}).scalar(2)
                  .name("Magnif").scalar(1.5).name("Magnif" + std::string(74, ' ')).scalar(5));
  s.push_back(fz::Enc(3, 1).random(fz::K_DOUBLE, {9, 9, 0}, 6).array(fz::K_DOUBLE, {3, 1}, {4, 4, 0}).scalar(1));
  return s;
}

// An option name as the call reads it: its first 79 characters.
std::string name_of(const mxArray *a)
{
  const mxChar *c = mxGetChars(a);
  const size_t n = std::min<size_t>(hx::element_count(a), 79);
  std::string s;
  for (size_t k = 0; k < n; ++k) s += c[k] < 128 ? (char)c[k] : '\xff';
  return s.substr(0, s.find('\0'));
}

// The bin counts the call ran with: the defaults, then each option given, in order.
// A call that succeeded named only known options.
void options_used(const std::vector<const mxArray *> &in, int first, int *NBP, int *NBO)
{
  *NBP = 4;
  *NBO = 8;
  for (size_t k = (size_t)first; k + 1 < in.size(); k += 2) {
    const std::string str = name_of(in[k]);
    const double v = mxGetPr(in[k + 1])[0];
    if (strcasecmp(str.c_str(), "NumSpatialBins") == 0) *NBP = (int)v;
    else if (strcasecmp(str.c_str(), "NumOrientBins") == 0) *NBO = (int)v;
    else if (strcasecmp(str.c_str(), "Magnif") != 0) fz::fail("an unknown option name accepted: " + str);
  }
}

}  // namespace

FUZZ_SEEDS(seeds)

// A float of the core and the gateway's double: equal, or both not a number.
bool same(float a, double b) { return (double)a == b || (std::isnan(a) && std::isnan(b)); }

// Without options, the core's window at the origin gives the gateway's bits, and
// the window without the level's first row and column gives them for every frame
// whose square of samples and a pixel more it holds, zero for frames outside it.
void check_windows(const std::vector<const mxArray *> &in, const std::vector<double> &d)
{
  const mxArray *G = in[0], *P = in[1];
  const bool standard = mxGetM(P) == 4;
  if ((int)in.size() != (standard ? 5 : 3) || mxGetNumberOfDimensions(G) > 3) return;
  const std::vector<int> dims = hx::dims(G);
  const int M = dims[0], N = dims[1], L = standard ? (dims.size() > 2 ? dims[2] : 1) : 1;
  const int K = (int)mxGetN(P), rows = standard ? 4 : 3;
  if (M < 3 || N < 3 || L < 1 || hx::element_count(G) < (size_t)M * N * L) return; /* e.g. M x N x 0 */
  ks_params p = ks_default_params();
  p.mode = standard ? 0 : 1;
  p.sigma0 = (float)mxGetPr(in[2])[0];
  p.S = standard ? (int)mxGetPr(in[3])[0] : 1;
  p.smin = standard ? (int)mxGetPr(in[4])[0] : 0;
  const double *Gp = mxGetPr(G), *Pp = mxGetPr(P);
  auto run = [&](int x0, int y0) {
    const int m = M - y0, n = N - x0;
    std::vector<double> W((size_t)m * n * L);
    for (int l = 0; l < L; ++l)
      for (int x = 0; x < n; ++x)
        for (int y = 0; y < m; ++y) W[y + (size_t)m * (x + (size_t)n * l)] = Gp[(y + y0) + (size_t)M * ((x + x0) + (size_t)N * l)];
    const int bs = (m * n * L + 127) & ~127;
    std::vector<float> buf(2 * (size_t)bs, NAN), out((size_t)128 * K, 0.0f);
    const ks_window w = {W.data(), buf.data(), bs, m, n, L, x0, y0};
    ks_describe_window(&w, &p, Pp, K, out.data());
    return out;
  };
  const std::vector<float> whole = run(0, 0), inner = run(1, 1);
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < 128; ++i)
      if (!same(whole[128 * k + i], d[128 * k + i])) fz::fail("the window at the origin differs from the gateway");
    const double *f = Pp + (size_t)rows * k;
    const double xi = std::floor((double)(float)f[0] + 0.5), yi = std::floor((double)(float)f[1] + 0.5);
    const float sigma = standard ? p.sigma0 * powf(2.0f, (float)f[2] / p.S) : p.sigma0;
    const double half = std::floor(std::sqrt(2.0) * (3.0f * sigma) * 5 * 0.5 + 0.5);
    bool zero = true;
    for (int i = 0; i < 128; ++i) zero = zero && inner[128 * k + i] == 0.0f;
    if (!(xi >= 1 && yi >= 1) && !zero) fz::fail("a frame outside the window was described");
    if (std::isfinite(half) && xi - half - 1 >= 1 && yi - half - 1 >= 1)
      for (int i = 0; i < 128; ++i)
        if (!same(inner[128 * k + i], d[128 * k + i])) fz::fail("a window holding a frame's samples differs from the whole level");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // A window far wider than the octave is legal but slow; keep runs quick.
  if (a.in.size() >= 3 && mxIsDouble(a.in[2]) && hx::element_count(a.in[2]) >= 1 &&
      std::fabs(mxGetPr(a.in[2])[0]) > 30)
    return 0;
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  int NBP, NBO;
  options_used(a.in, mxGetM(a.in[1]) == 4 ? 5 : 3, &NBP, &NBO);
  const mxArray *D = r.out[0].get();
  fz::expect_double_matrix(D, NBP * NBP * NBO, (int)mxGetN(a.in[1]), "descriptors");
  const std::vector<double> d = hx::values(D);
  for (double v : d)
    if (v < 0 || v > 1) fz::fail("descriptor entry outside [0, 1]");
  if (hx::element_count(a.in[0]) <= 4096 && mxGetN(a.in[1]) <= 64) check_windows(a.in, d);
  // An octave of finite values whose gradients fit a float gives finite descriptors,
  // each normalised (norm below one) or all zero.
  for (double v : hx::values(a.in[0]))
    if (!(std::fabs(v) <= 1e15)) return 0;
  const size_t rows = (size_t)NBP * NBP * NBO;
  for (size_t k = 0; k < d.size(); k += rows) {
    double norm2 = 0;
    for (size_t i = k; i < k + rows; ++i) {
      if (!std::isfinite(d[i])) fz::fail("a descriptor entry that is not finite for a finite octave");
      norm2 += d[i] * d[i];
    }
    if (norm2 > 1.0001) fz::fail("a descriptor of norm above one");
  }
  return 0;
}
