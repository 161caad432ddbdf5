// keyangle: the core and the gateway (through the harness) on 2000 keypoints of a
// 512 x 512 x 6 Gaussian octave of a real photograph, beside the plain loops of the
// contract and beside the exponentials alone.
//
// The photograph (data/coffee.png, or the PNG given as the first argument) is read
// as grey levels through octave-cli, doubled in size by bilinear interpolation,
// cropped to 512 x 512 and smoothed at the level numbers s = -1 .. 4,
// sigma = 1.6 * 2^(s/3) (S = 3, SMIN = -1, SIGMA0 = 1.6). The keypoints are the 2000
// strongest strict maxima of the differences of adjacent levels, at level numbers
// 0 .. 2, moved by up to half a pixel and half a level as refinement would, in
// the order the detection hands them on (level, column, row); a second run takes
// them in a random order, where every window starts in memory the caches lost.
//
// "plain" runs the contract's loops as written (every pixel of the square tested,
// fmod and atan2 for every sample); "exp only" is the time of the one exponential
// each weighted sample needs, a floor for any implementation that calls the
// system's exp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_image.h"
#include "harness.h"

#include "keyangle/keyangle.h"

namespace {

const int SIDE = 512, LEVELS = 6, SMIN = -1, S = 3, K = 2000;
const double SIGMA0 = 1.6, CIRCLE = 6.28318530717958;

std::vector<double> gaussian_octave(const std::string &path)
{
  int M = 0, N = 0;
  const std::vector<double> gray = read_gray(path, &M, &N);
  const std::vector<double> base = doubled_crop(gray, M, N, SIDE);
  std::vector<double> G((size_t)SIDE * SIDE * LEVELS);
  for (int l = 0; l < LEVELS; ++l) {
    const std::vector<double> level = blur(base, SIDE, SIDE, SIGMA0 * std::pow(2.0, (l + SMIN) / (double)S));
    std::copy(level.begin(), level.end(), G.begin() + (size_t)l * SIDE * SIDE);
  }
  return G;
}

// The K strongest strict 3 x 3 x 3 maxima of the differences of adjacent levels,
// as frames (x, y, s) jittered by up to half a pixel and half a level.
std::vector<double> keypoints(const std::vector<double> &G)
{
  const size_t so = (size_t)SIDE * SIDE;
  std::vector<double> D(so * (LEVELS - 1));
  for (size_t i = 0; i < D.size(); ++i) D[i] = G[i + so] - G[i];
  struct Max {
    double v;
    int x, y, l;
  };
  std::vector<Max> found;
  for (int l = 1; l < LEVELS - 2; ++l)
    for (int x = 1; x < SIDE - 1; ++x)
      for (int y = 1; y < SIDE - 1; ++y) {
        const double v = D[y + (size_t)SIDE * x + so * l];
        bool is_max = true;
        for (int dl = -1; dl <= 1 && is_max; ++dl)
          for (int dx = -1; dx <= 1 && is_max; ++dx)
            for (int dy = -1; dy <= 1 && is_max; ++dy)
              if (dl || dx || dy) is_max = v > D[(y + dy) + (size_t)SIDE * (x + dx) + so * (l + dl)];
        if (is_max) found.push_back({std::fabs(v), x, y, l});
      }
  std::sort(found.begin(), found.end(), [](const Max &a, const Max &b) { return a.v > b.v; });
  found.resize(std::min(found.size(), (size_t)K));
  // Back in the scan's order (level, column, row), the order peakfind and keyfit
  // hand the frames on in.
  std::sort(found.begin(), found.end(), [](const Max &a, const Max &b) {
    return a.l != b.l ? a.l < b.l : (a.x != b.x ? a.x < b.x : a.y < b.y);
  });
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> jitter(-0.49, 0.49);
  std::vector<double> P;
  for (int k = 0; k < K; ++k) {
    const Max &m = found[(size_t)k % found.size()];
    P.push_back(m.x + jitter(rng));
    P.push_back(m.y + jitter(rng));
    P.push_back(m.l + SMIN + jitter(rng));  // DoG level index l has level number l + SMIN
  }
  return P;
}

// The same frames in a random order: every window a cold part of the octave.
std::vector<double> shuffled(const std::vector<double> &P)
{
  std::vector<int> order(K);
  for (int k = 0; k < K; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  std::vector<double> Q;
  for (int k : order) Q.insert(Q.end(), {P[3 * k], P[3 * k + 1], P[3 * k + 2]});
  return Q;
}

void quiet(const char *) {}

// The contract's loops as written, for the comparison row.
int plain_orientations(const std::vector<double> &P, const double *G_pt, std::vector<double> &out)
{
  out.clear();
  for (int p = 0; p < K; ++p) {
    const double x = P[3 * p], y = P[3 * p + 1], s = P[3 * p + 2];
    const int xi = (int)(x + 0.5), yi = (int)(y + 0.5), si = (int)(s + 0.5) - SMIN;
    const double sigmaw = (SIGMA0 * 1.5) * std::pow(2.0, s / S);
    const int W = (int)std::floor(3 * sigmaw);
    const double *L_pt = G_pt + (size_t)SIDE * SIDE * si;
    double H[36] = {0};
    for (int xs = std::max(-W, 1 - xi); xs <= std::min(W, SIDE - 2 - xi); ++xs)
      for (int ys = std::max(-W, 1 - yi); ys <= std::min(W, SIDE - 2 - yi); ++ys) {
        const int X = xi + xs, Y = yi + ys;
        const double dx = X - x, dy = Y - y, r2 = dx * dx + dy * dy;
        if (r2 >= W * W + 0.5) continue;
        const double Dx = 0.5 * (L_pt[Y + SIDE * (X + 1)] - L_pt[Y + SIDE * (X - 1)]);
        const double Dy = 0.5 * (L_pt[Y + 1 + SIDE * X] - L_pt[Y - 1 + SIDE * X]);
        const double win = std::exp(-r2 / (2 * (sigmaw * sigmaw)));
        const double mod = std::sqrt(Dx * Dx + Dy * Dy);
        const double theta = std::fmod(std::atan2(Dy, Dx) + CIRCLE, CIRCLE);
        H[(int)(36 * theta / CIRCLE)] += win * mod;
      }
    for (int iter = 0; iter < 6; ++iter) {
      double prev = H[35];
      for (int i = 0; i < 36; ++i) {
        const double newh = (prev + H[i] + H[(i + 1) % 36]) / 3.0;
        prev = H[i];
        H[i] = newh;
      }
    }
    double maxh = H[0];
    for (int i = 1; i < 36; ++i) maxh = H[i] > maxh ? H[i] : maxh;
    for (int i = 0; i < 36; ++i) {
      const double h0 = H[i], hm = H[(i + 35) % 36], hp = H[(i + 1) % 36];
      if (h0 > 0.8 * maxh && h0 > hm && h0 > hp) {
        const double di = -0.5 * (hp - hm) / (hp + hm - 2 * h0);
        out.insert(out.end(), {x, y, s, CIRCLE * (i + di + 0.5) / 36});
      }
    }
  }
  return (int)out.size() / 4;
}

// The window's arguments of the exponential, one per sample inside a disc.
std::vector<double> exp_arguments(const std::vector<double> &P)
{
  std::vector<double> args;
  for (int p = 0; p < K; ++p) {
    const double x = P[3 * p], y = P[3 * p + 1], s = P[3 * p + 2];
    const int xi = (int)(x + 0.5), yi = (int)(y + 0.5);
    const double sigmaw = (SIGMA0 * 1.5) * std::pow(2.0, s / S);
    const int W = (int)std::floor(3 * sigmaw);
    for (int xs = std::max(-W, 1 - xi); xs <= std::min(W, SIDE - 2 - xi); ++xs)
      for (int ys = std::max(-W, 1 - yi); ys <= std::min(W, SIDE - 2 - yi); ++ys) {
        const double dx = xi + xs - x, dy = yi + ys - y, r2 = dx * dx + dy * dy;
        if (r2 < W * W + 0.5) args.push_back(-r2 / (2 * (sigmaw * sigmaw)));
      }
  }
  return args;
}

}  // namespace

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  const std::string path = argc > 1 ? argv[1] : default_image();
  const std::vector<double> G = gaussian_octave(path);
  const std::vector<double> P = keypoints(G);
  const std::vector<double> args = exp_arguments(P);
  const double samples = (double)args.size();

  int NL = 0;
  std::vector<double> frames;
  auto run_core = [&](const std::vector<double> &frames_in) {
    double *buf = compute_orientations(frames_in.data(), K, G.data(), SIDE, SIDE, LEVELS, S, SMIN, SIGMA0,
                                       std::malloc, std::realloc, quiet, &NL);
    frames.assign(buf, buf + 4 * (size_t)NL);
    std::free(buf);
  };
  const std::vector<double> P_shuffled = shuffled(P);
  const double core_shuffled = median_ms(21, [&] { run_core(P_shuffled); });
  const double core = median_ms(21, [&] { run_core(P); });
  std::vector<double> plain_frames;
  int plain_NL = 0;
  const double plain = median_ms(5, [&] { plain_NL = plain_orientations(P, G.data(), plain_frames); });

  hx::Array Ga = hx::dbl({SIDE, SIDE, LEVELS}, G);
  hx::Array Pa = hx::mat(3, K, P);
  hx::Array Sa = hx::scalar(S), Smin = hx::scalar(SMIN), Sig = hx::scalar(SIGMA0);
  const double gate =
      median_ms(21, [&] { hx::call(mexFunction, 1, {Pa.get(), Ga.get(), Sa.get(), Smin.get(), Sig.get()}); });

  volatile double sink = 0;
  const double exps = median_ms(21, [&] {
    double acc = 0;
    for (double a : args) acc += std::exp(a);
    sink = acc;
  });

  const bool same = plain_NL == NL && plain_frames == frames;
  std::printf("keyangle on %d keypoints of the %d x %d x %d Gaussian octave of %s: %d frames, %.0f samples in "
              "the discs (%s the plain loops)\n",
              K, SIDE, SIDE, LEVELS, path.substr(path.find_last_of('/') + 1).c_str(), NL, samples,
              same ? "bit-identical to" : "DIFFERENT FROM");
  std::printf("%-24s %10s %12s %12s %9s\n", "case", "median ms", "us/keypoint", "ns/sample", "x exp");
  struct {
    const char *name;
    double ms;
  } rows[] = {{"core", core},
              {"gateway", gate},
              {"core, shuffled order", core_shuffled},
              {"plain loops", plain},
              {"exp only", exps}};
  for (auto &r : rows)
    std::printf("%-24s %10.2f %12.2f %12.2f %9.2f\n", r.name, r.ms, r.ms * 1e3 / K, r.ms * 1e6 / samples,
                r.ms / exps);
  return same ? 0 : 1;
}
