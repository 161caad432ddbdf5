// keyfit: the core and the gateway (through the harness) on every strict local
// maximum of a 512 x 512 x 5 difference-of-Gaussians octave of a real photograph.
//
// The photograph (data/coffee.png, or the PNG given as the first argument) is
// read as grey levels through octave-cli, doubled in size by bilinear
// interpolation, cropped to 512 x 512 and smoothed at six level numbers
// s = -1 .. 4, sigma = 1.6 * 2^(s/3); the five differences of adjacent levels
// are the octave, level number -1 at level index 0 (smin = -1). Its maxima,
// found by a plain scan here, become the frames (x, y, s).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_image.h"
#include "harness.h"

#include "keyfit/keyfit.h"

namespace {

const int SIDE = 512, LEVELS = 5;

}  // namespace

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  const std::string path = argc > 1 ? argv[1] : default_image();
  const std::vector<double> D = dog_octave(path, SIDE, LEVELS);
  const int smin = -1;

  std::vector<int> sel;
  plain_scan(D.data(), SIDE, SIDE, LEVELS, -INFINITY, sel);
  std::vector<double> P;
  for (int idx : sel) {
    const int i = idx - 1;
    P.push_back((double)((i / SIDE) % SIDE));     // x
    P.push_back((double)(i % SIDE));              // y
    P.push_back((double)(i / (SIDE * SIDE) + smin));  // level number
  }
  const int K = (int)sel.size();

  hx::Array G = hx::dbl({SIDE, SIDE, LEVELS}, D);
  hx::Array Pa = hx::mat(3, K, P);
  hx::Array S = hx::scalar(smin);
  std::printf("keyfit on the %d maxima of the %d x %d x %d DoG octave of %s\n", K, SIDE, SIDE, LEVELS,
              path.substr(path.find_last_of('/') + 1).c_str());
  std::printf("%-34s %10s %12s %9s\n", "case", "median us", "Mkeys/s", "kept");
  struct {
    const char *name;
    double threshold, r;
  } cases[] = {{"defaults (0.01, 10)", 0.01, 10}, {"THRESHOLD 0.0005, R 10", 0.0005, 10}, {"THRESHOLD -1, R 1e100", -1, 1e100}};
  std::vector<double> buffer(3 * (size_t)K);
  for (auto &c : cases) {
    int NL = 0;
    const double core = median_ms(101, [&] {
      NL = refine_keypoints(buffer.data(), P.data(), K, D.data(), SIDE, SIDE, LEVELS, smin, c.threshold, c.r);
    });
    hx::Array T = hx::scalar(c.threshold), R = hx::scalar(c.r);
    const double gate = median_ms(101, [&] { hx::call(mexFunction, 1, {Pa.get(), G.get(), S.get(), T.get(), R.get()}); });
    char name[80];
    std::snprintf(name, sizeof name, "%s core", c.name);
    std::printf("%-34s %10.1f %12.2f %9d\n", name, core * 1e3, K / core / 1e3, NL);
    std::snprintf(name, sizeof name, "%s gateway", c.name);
    std::printf("%-34s %10.1f %12.2f %9d\n", name, gate * 1e3, K / gate / 1e3, NL);
  }
  return 0;
}
