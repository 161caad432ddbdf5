// gaussblur: the core and the gateway (through the harness) on square images, beside
// the arithmetic limit: two passes of 2W+1 multiplies and adds per pixel at the peak
// rate this machine reaches for separate vector multiplies and adds.
#include <cmath>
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

int main()
{
  hx::check_inputs(false);
  const double peak = peak_madds_per_second();
  std::printf("peak: %.1f G multiply-adds/s (4-lane vectors, separate multiply and add)\n", peak / 1e9);
  std::printf("%-30s %10s %10s %10s %8s\n", "gaussblur", "core ms", "gateway ms", "limit ms", "x limit");
  for (int n : {1024, 2048}) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    hx::Array I = hx::mat(n, n);
    double *p = mxGetPr(I.get());
    for (int k = 0; k < n * n; ++k) p[k] = u(rng);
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
  return 0;
}
