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

int refine_keypoints(double *buffer_pt, const double *P_pt, int K, const double *G_pt, int M, int N,
                     int S, int smin, double threshold, double r);

namespace {

const int SIDE = 512, LEVELS = 5;

std::vector<double> dog_octave(const std::string &path)
{
  int M = 0, N = 0;
  const std::vector<double> gray = read_gray(path, &M, &N);
  const std::vector<double> base = doubled_crop(gray, M, N, SIDE);
  std::vector<double> D((size_t)SIDE * SIDE * LEVELS);
  std::vector<double> prev = blur(base, SIDE, SIDE, 1.6 * std::pow(2.0, -1.0 / 3));
  for (int l = 0; l < LEVELS; ++l) {
    std::vector<double> next = blur(base, SIDE, SIDE, 1.6 * std::pow(2.0, l / 3.0));
    for (size_t i = 0; i < prev.size(); ++i) D[(size_t)l * SIDE * SIDE + i] = next[i] - prev[i];
    prev.swap(next);
  }
  return D;
}

// The strict maxima of an M x N x S octave over its 3 x 3 x 3 neighbourhoods.
int plain_scan(const double *F, int M, int N, int S, double threshold, std::vector<int> &out)
{
  int nb[26], n = 0;
  for (int ds = -1; ds <= 1; ++ds)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        if (dy || dx || ds) nb[n++] = dy + M * dx + M * N * ds;
  out.clear();
  for (int s = 1; s < S - 1; ++s)
    for (int x = 1; x < N - 1; ++x)
      for (int y = 1; y < M - 1; ++y) {
        const int i = y + M * x + M * N * s;
        const double v = F[i];
        if (!(v >= threshold)) continue;
        int k = 0;
        while (k < 26 && v > F[i + nb[k]]) ++k;
        if (k == 26) out.push_back(i + 1);
      }
  return (int)out.size();
}

}  // namespace

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  const std::string path = argc > 1 ? argv[1] : default_image();
  const std::vector<double> D = dog_octave(path);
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
