// peakfind: the core and the gateway (through the harness) on a 512 x 512 x 5
// difference-of-Gaussians octave of a real photograph.
//
// The photograph (data/coffee.png, or the PNG given as the first argument) is
// read as grey levels through octave-cli, doubled in size by bilinear
// interpolation, cropped to 512 x 512 and smoothed at six level numbers
// s = -1 .. 4, sigma = 1.6 * 2^(s/3); the five differences of adjacent levels
// are the octave, level number -1 at level index 0.
//
// "core" runs the pre-test at the widest vector width this processor runs (what the
// gateway calls); "core 256" and "core 128" force the narrower widths.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "harness.h"

int *find_local_maxima(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                       int *nmaxima);
int *find_local_maxima_bits(const double *F_pt, const int *dims, int ndims, double threshold, int pdims,
                            int *nmaxima, int bits);
int scan_width(int bits);

namespace {

const int SIDE = 512, LEVELS = 5;

std::string default_image()
{
  std::string here = __FILE__;
  here = here.substr(0, here.find_last_of('/'));
  return here + "/../data/coffee.png";
}

// Grey levels in [0, 1], column-major, from octave-cli's imread.
std::vector<double> read_gray(const std::string &path, int *M, int *N)
{
  const std::string cmd =
      "octave-cli --no-gui --norc --quiet --eval \"I = imread('" + path +
      "'); g = (0.2989 * double (I(:,:,1)) + 0.5870 * double (I(:,:,2)) + 0.1140 * double (I(:,:,3))) / 255;"
      " fwrite (stdout, size (g), 'double'); fwrite (stdout, g, 'double');\" 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  double size[2] = {0, 0};
  std::vector<double> g;
  if (p && std::fread(size, sizeof(double), 2, p) == 2 && size[0] > 0 && size[1] > 0) {
    g.resize((size_t)size[0] * (size_t)size[1]);
    if (std::fread(g.data(), sizeof(double), g.size(), p) != g.size()) g.clear();
  }
  if (p) pclose(p);
  if (g.empty()) {
    std::fprintf(stderr, "bench_peakfind: cannot read %s through octave-cli\n", path.c_str());
    std::exit(1);
  }
  *M = (int)size[0];
  *N = (int)size[1];
  return g;
}

// Bilinear doubling, then the central SIDE x SIDE window (edges clamped).
std::vector<double> doubled_crop(const std::vector<double> &I, int M, int N)
{
  std::vector<double> J((size_t)SIDE * SIDE);
  const int y0 = M - SIDE / 2, x0 = N - SIDE / 2;  // the centre of the 2M x 2N image
  auto at = [&](int y, int x) {
    y = y < 0 ? 0 : (y > M - 1 ? M - 1 : y);
    x = x < 0 ? 0 : (x > N - 1 ? N - 1 : x);
    return I[(size_t)y + (size_t)M * x];
  };
  for (int x = 0; x < SIDE; ++x)
    for (int y = 0; y < SIDE; ++y) {
      const double sy = (y0 + y) * 0.5, sx = (x0 + x) * 0.5;
      const int iy = (int)std::floor(sy), ix = (int)std::floor(sx);
      const double fy = sy - iy, fx = sx - ix;
      J[(size_t)y + (size_t)SIDE * x] = (1 - fy) * ((1 - fx) * at(iy, ix) + fx * at(iy, ix + 1)) +
                                        fy * ((1 - fx) * at(iy + 1, ix) + fx * at(iy + 1, ix + 1));
    }
  return J;
}

// Separable Gaussian with clamped edges, vertical pass then horizontal.
std::vector<double> blur(const std::vector<double> &I, int M, int N, double s)
{
  const int W = (int)std::ceil(4 * s);
  std::vector<double> g(2 * W + 1), tmp(I.size()), J(I.size());
  double sum = 0;
  for (int k = -W; k <= W; ++k) sum += g[k + W] = std::exp(-(double)k * k / (2 * s * s));
  for (double &v : g) v /= sum;
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < M; ++y) {
      double acc = 0;
      for (int k = -W; k <= W; ++k) {
        const int yy = y + k < 0 ? 0 : (y + k > M - 1 ? M - 1 : y + k);
        acc += g[k + W] * I[(size_t)yy + (size_t)M * x];
      }
      tmp[(size_t)y + (size_t)M * x] = acc;
    }
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < M; ++y) {
      double acc = 0;
      for (int k = -W; k <= W; ++k) {
        const int xx = x + k < 0 ? 0 : (x + k > N - 1 ? N - 1 : x + k);
        acc += g[k + W] * tmp[(size_t)y + (size_t)M * xx];
      }
      J[(size_t)y + (size_t)M * x] = acc;
    }
  return J;
}

std::vector<double> dog_octave(const std::string &path)
{
  int M = 0, N = 0;
  const std::vector<double> gray = read_gray(path, &M, &N);
  const std::vector<double> base = doubled_crop(gray, M, N);
  std::vector<double> D((size_t)SIDE * SIDE * LEVELS);
  std::vector<double> prev = blur(base, SIDE, SIDE, 1.6 * std::pow(2.0, -1.0 / 3));
  for (int l = 0; l < LEVELS; ++l) {
    std::vector<double> next = blur(base, SIDE, SIDE, 1.6 * std::pow(2.0, l / 3.0));
    for (size_t i = 0; i < prev.size(); ++i) D[(size_t)l * SIDE * SIDE + i] = next[i] - prev[i];
    prev.swap(next);
  }
  return D;
}

// The plain scan for comparison: every interior element of an M x N x S octave
// meets the threshold, then its 26 neighbours in table order.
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
  const int dims[3] = {SIDE, SIDE, LEVELS};
  const double elements = (double)SIDE * SIDE * LEVELS;

  hx::Array F = hx::dbl({SIDE, SIDE, LEVELS}, D);
  std::printf("peakfind on the %d x %d x %d DoG octave of %s\n", SIDE, SIDE, LEVELS,
              path.substr(path.find_last_of('/') + 1).c_str());
  std::printf("widest pre-test width this processor runs: %d bits\n", scan_width(0));
  std::printf("%-34s %10s %12s %9s\n", "case", "median ms", "Melem/s", "maxima");
  struct {
    const char *name;
    double threshold;
    int pdims;
  } cases[] = {{"all maxima (P = 3)", -INFINITY, -1},
               {"THRESHOLD 0.01 (P = 3)", 0.01, -1},
               {"every level (P = 2)", -INFINITY, 2}};
  for (auto &c : cases) {
    int K = 0;
    const double core = median_ms(21, [&] {
      int *list = find_local_maxima(D.data(), dims, 3, c.threshold, c.pdims, &K);
      if (list) mxFree(list);
    });
    hx::Array T = hx::scalar(c.threshold), P = hx::scalar(c.pdims);
    const double gate = median_ms(21, [&] {
      if (c.pdims < 0)
        hx::call(mexFunction, 1, {F.get(), T.get()});
      else
        hx::call(mexFunction, 1, {F.get(), T.get(), P.get()});
    });
    char name[80];
    std::snprintf(name, sizeof name, "%s core", c.name);
    std::printf("%-34s %10.3f %12.1f %9d\n", name, core, elements / core / 1e3, K);
    std::snprintf(name, sizeof name, "%s gateway", c.name);
    std::printf("%-34s %10.3f %12.1f %9d\n", name, gate, elements / gate / 1e3, K);
    for (int bits : {256, 128}) {
      if (scan_width(bits) != bits || bits >= scan_width(0)) continue;
      int KB = 0;
      const double ms = median_ms(21, [&] {
        int *list = find_local_maxima_bits(D.data(), dims, 3, c.threshold, c.pdims, &KB, bits);
        if (list) mxFree(list);
      });
      std::snprintf(name, sizeof name, "%s core %d", c.name, bits);
      std::printf("%-34s %10.3f %12.1f %9d\n", name, ms, elements / ms / 1e3, KB);
    }
    if (c.pdims < 0) {
      std::vector<int> ref;
      int KR = 0;
      const double plain = median_ms(21, [&] { KR = plain_scan(D.data(), SIDE, SIDE, LEVELS, c.threshold, ref); });
      std::snprintf(name, sizeof name, "%s plain scan", c.name);
      std::printf("%-34s %10.3f %12.1f %9d\n", name, plain, elements / plain / 1e3, KR);
    }
  }
  return 0;
}
