// bench_verify PROBLEMS RESULTS [REPEAT]: keyverify's core on the problems that
// bench/verify/synthetic.py wrote (a binary file: per problem int32 n, int32 model, int32 max_iterations,
// int32 seed, int32 scored, double max_distance, then x1 (2 n), x2 (2 n), score
// (n) doubles); writes per problem status, inliers, iterations, the median
// milliseconds of REPEAT calls (3) and the 9 entries of T, as doubles. Built with
// KV_BEFORE it takes a core whose options have no score.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keyverify.h"

int main(int argc, char **argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_verify PROBLEMS RESULTS [REPEAT]\n");
    return 2;
  }
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 3;
  FILE *in = std::fopen(argv[1], "rb"), *out = std::fopen(argv[2], "wb");
  if (!in || !out) {
    std::fprintf(stderr, "bench_verify: cannot open the files\n");
    return 1;
  }
  int32_t head[5];
  while (std::fread(head, sizeof head, 1, in) == 1) {
    const int n = head[0];
    double t;
    if (std::fread(&t, sizeof t, 1, in) != 1) return 1;
    std::vector<double> x1(2 * (size_t)n), x2(2 * (size_t)n), score((size_t)n);
    if (std::fread(x1.data(), sizeof(double), x1.size(), in) != x1.size() ||
        std::fread(x2.data(), sizeof(double), x2.size(), in) != x2.size() ||
        std::fread(score.data(), sizeof(double), score.size(), in) != score.size())
      return 1;
#ifdef KV_BEFORE
    const KvOptions opt = {head[1], t, 0.999, head[2], (uint64_t)head[3]};
#else
    const KvOptions opt = {head[1], t, 0.999, head[2], (uint64_t)head[3], head[4] ? score.data() : nullptr};
#endif
    std::vector<double> work(kv_workspace_doubles(n));
    std::vector<int> iwork(kv_workspace_ints(n));
    std::vector<unsigned char> flags((size_t)n + 1);
    KvResult res;
    std::vector<double> ms;
    for (int r = 0; r < repeat; ++r) {
      const auto a = std::chrono::steady_clock::now();
      kv_verify(x1.data(), x2.data(), n, &opt, work.data(), iwork.data(), flags.data(), &res);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(ms.begin(), ms.end());
    const double row[4] = {(double)res.status, (double)res.ninliers, (double)res.iterations, ms[ms.size() / 2]};
    std::fwrite(row, sizeof row, 1, out);
    std::fwrite(res.T, sizeof res.T, 1, out);
  }
  std::fclose(in);
  std::fclose(out);
  return 0;
}
