// keypair: the kernels and the gateway (through the harness) on sets of 128-element
// descriptors, 2000 against 2000 and 5000 against 5000, in every class.
// "core" is the kernel at the widest vector width this processor runs (what the
// gateway calls); "core 256" and "core 128" force the narrower widths, so one run
// shows what the run-time choice gains over the build's own instruction set.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench.h"
#include "harness.h"

#include "keypair/keypair.h"

namespace {

Pair *kernel(Pair *p, const double *a, const double *b, int K1, int K2, int ND)
{
  return compare_mxDOUBLE_CLASS(p, a, b, K1, K2, ND, 1.5f);
}
Pair *kernel(Pair *p, const float *a, const float *b, int K1, int K2, int ND)
{
  return compare_mxSINGLE_CLASS(p, a, b, K1, K2, ND, 1.5f);
}
Pair *kernel(Pair *p, const int8_t *a, const int8_t *b, int K1, int K2, int ND)
{
  return compare_mxINT8_CLASS(p, a, b, K1, K2, ND, 1.5f);
}
Pair *kernel(Pair *p, const uint8_t *a, const uint8_t *b, int K1, int K2, int ND)
{
  return compare_mxUINT8_CLASS(p, a, b, K1, K2, ND, 1.5f);
}
Pair *kernel_bits(Pair *p, const double *a, const double *b, int K1, int K2, int ND, int bits)
{
  return compare_mxDOUBLE_CLASS_bits(p, a, b, K1, K2, ND, 1.5f, bits);
}
Pair *kernel_bits(Pair *p, const float *a, const float *b, int K1, int K2, int ND, int bits)
{
  return compare_mxSINGLE_CLASS_bits(p, a, b, K1, K2, ND, 1.5f, bits);
}
Pair *kernel_bits(Pair *p, const int8_t *a, const int8_t *b, int K1, int K2, int ND, int bits)
{
  return compare_mxINT8_CLASS_bits(p, a, b, K1, K2, ND, 1.5f, bits);
}
Pair *kernel_bits(Pair *p, const uint8_t *a, const uint8_t *b, int K1, int K2, int ND, int bits)
{
  return compare_mxUINT8_CLASS_bits(p, a, b, K1, K2, ND, 1.5f, bits);
}

// Descriptor-like sets: L2 uniform in 0..120, and every other column of L1 a copy
// of a random L2 column moved by at most 3 per element, so that about half of the
// columns are matched.
void fill_sets(mxArray *L1, mxArray *L2, int K, int ND)
{
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> value(0, 120), noise(-3, 3), column(0, K - 1);
  std::vector<double> a((size_t)K * ND), b((size_t)K * ND);
  for (double &v : b) v = value(rng);
  for (int k = 0; k < K; ++k) {
    const int src = column(rng);
    for (int i = 0; i < ND; ++i) {
      double v = k % 2 ? value(rng) : b[(size_t)src * ND + i] + noise(rng);
      a[(size_t)k * ND + i] = v < 0 ? 0 : v;
    }
  }
  const mxClassID cls = mxGetClassID(L1);
  hx::Array ta = hx::typed(cls, {ND, K}, a), tb = hx::typed(cls, {ND, K}, b);
  std::memcpy(mxGetData(L1), mxGetData(ta.get()), hx::element_size(cls) * (size_t)K * ND);
  std::memcpy(mxGetData(L2), mxGetData(tb.get()), hx::element_size(cls) * (size_t)K * ND);
}

template <class T> void bench_class(const char *cls_name, mxClassID cls, int K, int ND, int repeats)
{
  hx::Array L1 = hx::make(cls, {ND, K}), L2 = hx::make(cls, {ND, K});
  fill_sets(L1.get(), L2.get(), K, ND);
  const T *a = (const T *)mxGetData(L1.get()), *b = (const T *)mxGetData(L2.get());
  std::vector<Pair> pairs((size_t)2 * K);
  int count = 0;
  double core = median_ms(repeats, [&] { count = (int)(kernel(pairs.data(), a, b, K, K, ND) - pairs.data()); });
  double gate = median_ms(repeats, [&] { hx::call(mexFunction, 2, {L1.get(), L2.get()}); });
  const double pairs_n = (double)K * K;
  char name[64];
  std::snprintf(name, sizeof name, "%s %dx%d ND=%d core", cls_name, K, K, ND);
  std::printf("%-34s %10.2f %12.1f %8d\n", name, core, pairs_n / core / 1e3, count);
  std::snprintf(name, sizeof name, "%s %dx%d ND=%d gateway", cls_name, K, K, ND);
  std::printf("%-34s %10.2f %12.1f %8d\n", name, gate, pairs_n / gate / 1e3, count);
  // The narrower widths, when the widest is wider.
  for (int bits : {256, 128}) {
    if (compare_width(bits) != bits || bits >= compare_width(0)) continue;
    const double ms = median_ms(repeats, [&] { kernel_bits(pairs.data(), a, b, K, K, ND, bits); });
    std::snprintf(name, sizeof name, "%s %dx%d ND=%d core %d", cls_name, K, K, ND, bits);
    std::printf("%-34s %10.2f %12.1f %8s\n", name, ms, pairs_n / ms / 1e3, "");
  }
}

}  // namespace

int main()
{
  std::printf("keypair, widest vector width this processor runs: %d bits\n", compare_width(0));
  std::printf("%-34s %10s %12s %8s\n", "keypair", "median ms", "Mpairs/s", "matches");
  bench_class<double>("double", mxDOUBLE_CLASS, 2000, 128, 7);
  bench_class<float>("single", mxSINGLE_CLASS, 2000, 128, 7);
  bench_class<int8_t>("int8", mxINT8_CLASS, 2000, 128, 7);
  bench_class<uint8_t>("uint8", mxUINT8_CLASS, 2000, 128, 7);
  bench_class<double>("double", mxDOUBLE_CLASS, 5000, 128, 5);
  bench_class<float>("single", mxSINGLE_CLASS, 5000, 128, 5);
  bench_class<int8_t>("int8", mxINT8_CLASS, 5000, 128, 5);
  bench_class<uint8_t>("uint8", mxUINT8_CLASS, 5000, 128, 5);
  return 0;
}
