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
#include "bench_image.h"
#include "harness.h"

#include "peakfind/peakfind.h"

namespace {

const int SIDE = 512, LEVELS = 5;

}  // namespace

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  const std::string path = argc > 1 ? argv[1] : default_image();
  const std::vector<double> D = dog_octave(path, SIDE, LEVELS);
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
  /* pf_block_extrema: maxima and minima of the whole octave in one pass, in place,
     against the strict maxima of D and of a negated copy (what an extraction did) */
  const peak_allocator plain = {std::malloc, std::realloc, std::free};
  for (double t : {0.8 * 0.01, 0.0}) {
    size_t KM = 0, Km = 0;
    const pf_block b = {D.data(), SIDE, SIDE, LEVELS, SIDE, (ptrdiff_t)SIDE * SIDE, 0};
    const double both = median_ms(21, [&] {
      pf_list mx = {}, mn = {};
      pf_block_extrema(&b, t, &plain, &mx, &mn);
      KM = mx.count, Km = mn.count;
      std::free(mx.start);
      std::free(mn.start);
    });
    std::vector<double> negD(D.size());
    int K1 = 0, K2 = 0;
    const double two = median_ms(21, [&] {
      int *a = find_local_maxima(D.data(), dims, 3, t, -1, &K1);
      for (size_t i = 0; i < D.size(); ++i) negD[i] = -D[i];
      int *c = find_local_maxima(negD.data(), dims, 3, t, -1, &K2);
      if (a) mxFree(a);
      if (c) mxFree(c);
    });
    char name[80];
    std::snprintf(name, sizeof name, "extrema, THRESHOLD %g, one pass", t);
    std::printf("%-34s %10.3f %12.1f %9zu\n", name, both, elements / both / 1e3, KM + Km);
    std::snprintf(name, sizeof name, "extrema, THRESHOLD %g, D and -D", t);
    std::printf("%-34s %10.3f %12.1f %9d\n", name, two, elements / two / 1e3, K1 + K2);
  }
  return 0;
}
