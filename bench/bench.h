// bench.h - medians of repeated single-threaded runs, printed as table rows.
#ifndef KEYSIFT_BENCH_H
#define KEYSIFT_BENCH_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

// Runs fn repeats times (after one warm-up) and returns the median in milliseconds.
template <class F> double median_ms(int repeats, F fn)
{
  fn();
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    auto a = std::chrono::steady_clock::now();
    fn();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

#endif
