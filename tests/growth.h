// growth.h - what a process grows by over a stretch of code, read from
// /proc/self/status: its address space (VmPeak over VmSize at the start) and its
// resident memory (VmHWM, reset at the start, over VmRSS there). The tests that
// hold a memory need against what a call takes measure each case so, in a
// process of its own; `slack`, how far VmPeak already stood above VmSize at the
// start, says how much of the address space's growth the reading cannot see.
#ifndef KEYSIFT_TESTS_GROWTH_H
#define KEYSIFT_TESTS_GROWTH_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

#endif
