// bench_image.h - a real photograph as the benches' octaves: grey levels read
// through octave-cli, bilinear doubling and a central crop, and a plain separable
// Gaussian (vertical pass, then horizontal, edges clamped) for the levels.
#ifndef KEYSIFT_BENCH_IMAGE_H
#define KEYSIFT_BENCH_IMAGE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// data/coffee.png of this checkout.
inline std::string default_image()
{
  std::string here = __FILE__;
  here = here.substr(0, here.find_last_of('/'));
  return here + "/../data/coffee.png";
}

// Grey levels in [0, 1], column-major, from octave-cli's imread; exits on failure.
inline std::vector<double> read_gray(const std::string &path, int *M, int *N)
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
    std::fprintf(stderr, "bench: cannot read %s through octave-cli\n", path.c_str());
    std::exit(1);
  }
  *M = (int)size[0];
  *N = (int)size[1];
  return g;
}

// Bilinear doubling, then the central side x side window (edges clamped).
inline std::vector<double> doubled_crop(const std::vector<double> &I, int M, int N, int side)
{
  std::vector<double> J((size_t)side * side);
  const int y0 = M - side / 2, x0 = N - side / 2;  // the centre of the 2M x 2N image
  auto at = [&](int y, int x) {
    y = y < 0 ? 0 : (y > M - 1 ? M - 1 : y);
    x = x < 0 ? 0 : (x > N - 1 ? N - 1 : x);
    return I[(size_t)y + (size_t)M * x];
  };
  for (int x = 0; x < side; ++x)
    for (int y = 0; y < side; ++y) {
      const double sy = (y0 + y) * 0.5, sx = (x0 + x) * 0.5;
      const int iy = (int)std::floor(sy), ix = (int)std::floor(sx);
      const double fy = sy - iy, fx = sx - ix;
      J[(size_t)y + (size_t)side * x] = (1 - fy) * ((1 - fx) * at(iy, ix) + fx * at(iy, ix + 1)) +
                                        fy * ((1 - fx) * at(iy + 1, ix) + fx * at(iy + 1, ix + 1));
    }
  return J;
}

// Separable Gaussian with clamped edges, vertical pass then horizontal.
inline std::vector<double> blur(const std::vector<double> &I, int M, int N, double s)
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

#endif
