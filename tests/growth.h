// growth.h - what a process grows by over a stretch of code, read from
// /proc/self/status: its address space (VmPeak over VmSize at the start) and its
// resident memory (VmHWM, reset at the start, over VmRSS there). The tests that
// hold a memory need against what a call takes measure each case so, in a
// process of its own (expect_need_bounds runs the cases, measure_call is the
// child's call); `slack`, how far VmPeak already stood above VmSize at the start,
// says how much of the address space's growth the reading cannot see.
#ifndef KEYSIFT_TESTS_GROWTH_H
#define KEYSIFT_TESTS_GROWTH_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

/* A field of /proc/self/status (VmSize, VmPeak, VmRSS, VmHWM) in bytes. */
inline double status_bytes(const char *field)
{
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atof(line + n + 1);
  std::fclose(f);
  return kb * 1024;
}

struct Growth {
  double vm0, rss0, slack;
  Growth()
  {
    vm0 = status_bytes("VmSize");
    slack = status_bytes("VmPeak") - vm0;
    rss0 = status_bytes("VmRSS");
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) { /* VmHWM from here */
      std::fputs("5", f);
      std::fclose(f);
    }
  }
  double vm() const { return status_bytes("VmPeak") - vm0; }
  double rss() const { return status_bytes("VmHWM") - rss0; }
};

/* The line a child prints for its case: the need and what it grew by. */
inline void print_growth(double need, const Growth &g)
{
  std::printf("need %.0f vm %.0f rss %.0f slack %.0f\n", need, g.vm(), g.rss(), g.slack);
}

/* A case measured in a process of its own: this test binary again, running only
 * the test `filter` with the variable `var` set to `text`; its print_growth line
 * read back (need -1 without one), its exit status and all it printed. */
struct ChildGrowth {
  double need = -1, vm = -1, rss = -1, slack = -1;
  int status = -1;
  std::string out;
};

inline ChildGrowth child_growth(const char *var, const char *text, const char *filter)
{
  ChildGrowth c;
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return c;
  const std::string cmd = std::string(var) + "='" + text + "' '" + self + "' --gtest_filter=" + filter + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return c;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    c.out += line;
    std::sscanf(line, "need %lf vm %lf rss %lf slack %lf", &c.need, &c.vm, &c.rss, &c.slack);
  }
  c.status = pclose(p);
  return c;
}

/* The child's part: the call of fn on the inputs `in` (made before) measured, the
 * harness taking no snapshot of the inputs (a copy the host does not make), and its
 * print_growth line against `need`. */
inline void measure_call(hx::MexFn fn, int nout, const std::vector<hx::Array> &in, double need)
{
  std::vector<const mxArray *> args;
  for (const hx::Array &x : in) args.push_back(x.get());
  hx::check_inputs(false);
  const Growth growth;
  hx::Result r = hx::call(fn, nout, args);
  ASSERT_TRUE(r.ok) << r.error;
  print_growth(need, growth);
}

/* Each case's need at least what its child (the test `filter` with `var` set to the
 * case) grew by, in address space and in resident memory, the reading seeing the
 * growth; a line per case with the three in MB. */
inline void expect_need_bounds(const char *var, const char *filter, const std::vector<const char *> &cases)
{
  for (const char *text : cases) {
    const ChildGrowth c = child_growth(var, text, filter);
    EXPECT_EQ(c.status, 0) << text << "\n" << c.out;
    ASSERT_GT(c.need, 0) << text << "\n" << c.out;
    EXPECT_LT(c.slack, 16e6) << text;
    EXPECT_GT(c.rss, 1e6) << text;
    EXPECT_GE(c.need, c.vm) << text;
    EXPECT_GE(c.need, c.rss) << text;
    std::printf("%s: need %.0f MB, VmPeak %.0f MB, VmHWM %.0f MB\n", text, c.need / 1e6, c.vm / 1e6, c.rss / 1e6);
  }
}

#endif
