// gaussblur: the core and the gateway (through the harness) on square images.
#include <cmath>
#include <random>

#include "bench.h"
#include "harness.h"

void gaussian_smooth(double *J_pt, const double *I_pt, int M, int N, double s);

int main()
{
  hx::check_inputs(false);
  std::printf("%-34s %10s %12s\n", "gaussblur", "median ms", "Mpixel/s");
  for (int n : {1024, 2048}) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    hx::Array I = hx::mat(n, n);
    double *p = mxGetPr(I.get());
    for (int k = 0; k < n * n; ++k) p[k] = u(rng);
    std::vector<double> J((size_t)n * n);
    for (double s : {1.6, 4.0}) {
      double core = median_ms(15, [&] { gaussian_smooth(J.data(), p, n, n, s); });
      hx::Array S = hx::scalar(s);
      double gate = median_ms(15, [&] { hx::call(mexFunction, 1, {I.get(), S.get()}); });
      char name[64];
      std::snprintf(name, sizeof name, "%dx%d S=%.1f core", n, n, s);
      std::printf("%-34s %10.2f %12.1f\n", name, core, n * (double)n / core / 1e3);
      std::snprintf(name, sizeof name, "%dx%d S=%.1f gateway", n, n, s);
      std::printf("%-34s %10.2f %12.1f\n", name, gate, n * (double)n / gate / 1e3);
    }
  }
  return 0;
}
