// gaussblur: the core and the gateway (through the harness) on square images, beside
// the arithmetic limit: two passes of 2W+1 multiplies and adds per pixel at the peak
// rate this machine reaches for separate vector multiplies and adds; then, single
// thread, the cost per pixel and tap (a tap is one multiply and add of one pass, so
// 2 (2W + 1) per pixel) of a whole 6000 x 8000 level (gaussian_smooth and
// gaussian_smooth_region over all of it) and of 256 x 256 and 600 x 600 tiles of an
// image held in a wider buffer (gaussian_smooth_region), at W = 4 .. 10.
//
//   bench_gaussblur [square] [level] [tile]   (no argument: square, which
//   bench/compare.py reads; level needs about 1 GB)
#include <cmath>
#include <cstring>
#include <random>

#include "bench.h"
#include "harness.h"

#include "gaussblur/gaussblur.h"

typedef double lanes_t __attribute__((vector_size(4 * sizeof(double))));

// Multiply-adds per second in the kernel's own form, acc += f * x, with 16
// independent vector accumulators and separate multiply and add.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2")))
#endif
static double peak_madds_per_second()
{
  static double data[4096];
  for (int k = 0; k < 4096; ++k) data[k] = 1e-9 * k;
  lanes_t acc[16];
  for (int k = 0; k < 16; ++k) acc[k] = lanes_t{};
  const long iters = 2000;
  volatile double fv = 0.999;
  double ms = median_ms(5, [&] {
    const double f = fv;
    for (long i = 0; i < iters; ++i)
      for (int t = 0; t + 64 + 4 <= 4096; t += 4)
        for (int k = 0; k < 16; ++k) {
          lanes_t x;
          __builtin_memcpy(&x, data + t + 4 * k, sizeof x);
          acc[k] += f * x;
        }
  });
  double sink = 0;
  for (int k = 0; k < 16; ++k) sink += acc[k][0];
  if (sink == 42) std::printf(" ");
  return iters * ((4096 - 68) / 4 + 1) * 16.0 * 4.0 / (ms / 1e3);
}

static std::vector<double> random_values(size_t n)
{
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> v(n);
  for (double &x : v) x = u(rng);
  return v;
}

static void square()
{
  const double peak = peak_madds_per_second();
  std::printf("peak: %.1f G multiply-adds/s (4-lane vectors, separate multiply and add)\n", peak / 1e9);
  std::printf("%-30s %10s %10s %10s %8s\n", "gaussblur", "core ms", "gateway ms", "limit ms", "x limit");
  for (int n : {1024, 2048}) {
    hx::Array I = hx::mat(n, n, random_values((size_t)n * n));
    const double *p = mxGetPr(I.get());
    std::vector<double> J((size_t)n * n);
    for (double s : {1.6, 4.0}) {
      const int W = (int)std::ceil(4 * s);
      double core = median_ms(15, [&] { gaussian_smooth(J.data(), p, n, n, s); });
      hx::Array S = hx::scalar(s);
      double gate = median_ms(15, [&] { hx::call(mexFunction, 1, {I.get(), S.get()}); });
      double limit = 2.0 * (2 * W + 1) * n * (double)n / peak * 1e3;
      char name[64];
      std::snprintf(name, sizeof name, "%dx%d S=%.1f", n, n, s);
      std::printf("%-30s %10.2f %10.2f %10.2f %8.2f\n", name, core, gate, limit, core / limit);
    }
  }
}

// ns per pixel and tap of ms spent on a rows x cols output at half-width W.
static double ns_per_tap(double ms, double rows, double cols, int W) { return ms * 1e6 / (rows * cols * 2.0 * (2 * W + 1)); }

static void level()
{
  const int M = 6000, N = 8000;
  const std::vector<double> I = random_values((size_t)M * N);
  std::vector<double> J((size_t)M * N);
  std::printf("%-34s %10s %10s %10s %10s\n", "6000 x 8000 level", "smooth ms", "ns/px/tap", "region ms",
              "ns/px/tap");
  for (int W = 4; W <= 10; ++W) {
    const double s = W / 4.0;  // ceil(4 s) = W
    std::vector<double> g(2 * W + 1);
    gaussian_filter(g.data(), s, W);
    std::vector<double> scratch(gaussian_region_scratch(M, N, W));
    const double whole = median_ms(5, [&] { gaussian_smooth(J.data(), I.data(), M, N, s); });
    const double region = median_ms(5, [&] {
      gaussian_smooth_region(J.data(), M, I.data(), M, M, N, g.data(), W, 0, M, 0, N, scratch.data(), 0);
    });
    char name[64];
    std::snprintf(name, sizeof name, "W=%d (S=%.2f)", W, s);
    std::printf("%-34s %10.1f %10.4f %10.1f %10.4f\n", name, whole, ns_per_tap(whole, M, N, W), region,
                ns_per_tap(region, M, N, W));
  }
}

// 256 x 256 and 600 x 600 tiles of a 2000 x 2400 image in a buffer of column stride
// 2048 (the engine's tiles are 128 to 512 pixels and their halos): one in the
// interior at the widest vectors, then at 4 and 2 lanes, and one on the top left
// corner (edge continuation on two sides).
static void tile()
{
  const int M = 2000, N = 2400, ldI = 2048;
  const std::vector<double> I = random_values((size_t)ldI * N);
  for (int T : {256, 600}) {
    const int ldJ = T + 8;
    std::vector<double> J((size_t)ldJ * T);
    std::printf("%d x %d tile, ldI 2048, ms and ns/px/tap\n", T, T);
    std::printf("%-8s %18s %18s %18s %18s\n", "", "inner", "inner 4 lanes", "inner 2 lanes", "corner");
    for (int W = 4; W <= 10; ++W) {
      std::vector<double> g(2 * W + 1);
      gaussian_filter(g.data(), W / 4.0, W);
      std::vector<double> scratch(gaussian_region_scratch(T, T, W));
      auto run = [&](int y0, int x0, int lanes) {
        return median_ms(41, [&] {
          gaussian_smooth_region(J.data(), ldJ, I.data(), ldI, M, N, g.data(), W, y0, y0 + T, x0, x0 + T,
                                 scratch.data(), lanes);
        });
      };
      const double t[4] = {run(700, 900, 0), run(700, 900, 4), run(700, 900, 2), run(0, 0, 0)};
      std::printf("W=%-6d", W);
      for (double ms : t) std::printf(" %8.3f %9.4f", ms, ns_per_tap(ms, T, T, W));
      std::printf("\n");
    }
  }
}

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  if (argc < 2) square();
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "square")) square();
    if (!std::strcmp(argv[a], "level")) level();
    if (!std::strcmp(argv[a], "tile")) tile();
  }
  return 0;
}
