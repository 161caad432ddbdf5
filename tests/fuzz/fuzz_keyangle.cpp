// Fuzzes the keyangle gateway through the harness: every output column repeats an
// input frame, with an angle in [0, 2 pi].
#include <cstring>

#include "fuzz_args.h"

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
  return 0;
}
