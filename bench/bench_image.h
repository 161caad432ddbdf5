// bench_image.h - a real photograph as the benches' octaves: grey levels read
// through octave-cli, bilinear doubling and a central crop, a plain separable
// Gaussian (vertical pass, then horizontal, edges clamped) for the levels, their
// differences, and a plain scan for their maxima.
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

// A side x side x levels difference-of-Gaussians octave of the photograph at path:
// doubled, cropped, smoothed at level numbers s = -1 .. levels, sigma = 1.6 * 2^(s/3),
// adjacent levels differenced (level number -1 at level index 0).
inline std::vector<double> dog_octave(const std::string &path, int side, int levels)
{
  int M = 0, N = 0;
  const std::vector<double> gray = read_gray(path, &M, &N);
  const std::vector<double> base = doubled_crop(gray, M, N, side);
  std::vector<double> D((size_t)side * side * levels);
  std::vector<double> prev = blur(base, side, side, 1.6 * std::pow(2.0, -1.0 / 3));
  for (int l = 0; l < levels; ++l) {
    std::vector<double> next = blur(base, side, side, 1.6 * std::pow(2.0, l / 3.0));
    for (size_t i = 0; i < prev.size(); ++i) D[(size_t)l * side * side + i] = next[i] - prev[i];
    prev.swap(next);
  }
  return D;
}

// The plain scan: every interior element of an M x N x S octave meets the
// threshold, then its 26 neighbours in table order; 1-based indices of the maxima.
inline int plain_scan(const double *F, int M, int N, int S, double threshold, std::vector<int> &out)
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

#endif
