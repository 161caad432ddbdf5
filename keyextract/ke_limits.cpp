/* ke_limits.cpp - what the process may use: the cores it may run on (its affinity
 * mask and its cgroup's CPU quota, v2 cpu.max or v1 cfs quota), the valid thread
 * counts, and the split of rows among parts.
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "keyextract.h"

void ke_split(int n, int parts, int block, int k, int *begin, int *end)
{
  if (parts < 1) parts = 1;
  if (block < 1) block = 1;
  const long long blocks = ((long long)n + block - 1) / block;
  const long long b0 = blocks * k / parts, b1 = blocks * (k + 1) / parts;
  long long r0 = b0 * block, r1 = b1 * block;
  if (r0 > n) r0 = n;
  if (r1 > n) r1 = n;
  *begin = (int)r0;
  *end = (int)r1;
}

int ke_cfs_limit(long long quota, long long period)
{
  if (quota <= 0 || period <= 0) return 0;
  const long long n = (quota + period - 1) / period;
  return n > INT_MAX ? INT_MAX : (int)n;
}

int ke_cpu_max_limit(const char *text)
{
  if (!text) return 0;
  while (*text == ' ') ++text;
  if (std::strncmp(text, "max", 3) == 0) return 0;
  char *end = nullptr;
  const long long quota = std::strtoll(text, &end, 10);
  if (end == text) return 0;
  const char *p = end;
  long long period = 100000;
  if (*p == ' ') {
    char *end2 = nullptr;
    const long long v = std::strtoll(p, &end2, 10);
    if (end2 != p) period = v;
  }
  return ke_cfs_limit(quota, period);
}

/* The whole contents of a small text file, empty when it cannot be read. */
static std::string read_text(const std::string &path)
{
  std::string s;
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && s.size() < 65536) s.append(buf, n);
  std::fclose(f);
  return s;
}

/* The CPU quota of this process's cgroup (v2: cpu.max of its group and of the groups
 * above it; v1: cpu.cfs_quota_us), 0 for none. */
static int cgroup_cpu_limit()
{
  const std::string self = read_text("/proc/self/cgroup");
  int limit = 0;
  size_t at = 0;
  while (at < self.size()) {
    size_t eol = self.find('\n', at);
    if (eol == std::string::npos) eol = self.size();
    const std::string line = self.substr(at, eol - at);
    at = eol + 1;
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    int here = 0;
    if (controllers.empty()) { /* v2: the group and its parents */
      for (;;) {
        const int l = ke_cpu_max_limit(read_text("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        if (l > 0 && (here == 0 || l < here)) here = l;
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
      }
    } else if (controllers.find("cpu") != std::string::npos) {
      for (const char *dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        const std::string q = read_text(std::string(dir) + path + "/cpu.cfs_quota_us");
        const std::string p = read_text(std::string(dir) + path + "/cpu.cfs_period_us");
        if (q.empty() || p.empty()) continue;
        here = ke_cfs_limit(std::atoll(q.c_str()), std::atoll(p.c_str()));
        break;
      }
    }
    if (here > 0 && (limit == 0 || here < limit)) limit = here;
  }
  return limit;
}

int ke_default_threads()
{
  int n = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = (int)std::thread::hardware_concurrency();
  if (n <= 0) n = 1;
  const int quota = cgroup_cpu_limit();
  if (quota > 0 && quota < n) n = quota;
  return n > KE_MAX_THREADS ? KE_MAX_THREADS : n;
}

int ke_threads_ok(double v) { return v >= 1 && v <= KE_MAX_THREADS && v == std::floor(v); }

