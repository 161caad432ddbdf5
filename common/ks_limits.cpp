/* ks_limits.cpp - what the process may use (ks_limits.h is the manual): the cores it may
 * run on (its affinity mask and its cgroup's CPU quota, v2 cpu.max or v1 cfs
 * quota), the valid thread counts, and the memory it can still have (MemAvailable,
 * the room under its cgroup's memory.max and under RLIMIT_AS) with the message that
 * refuses a call needing more.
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
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "ks_limits.h"

int ks_cfs_limit(long long quota, long long period)
{
  if (quota <= 0 || period <= 0) return 0;
  const long long n = (quota + period - 1) / period;
  return n > INT_MAX ? INT_MAX : (int)n;
}

int ks_cpu_max_limit(const char *text)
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
  return ks_cfs_limit(quota, period);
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

/* f(controllers, path) for each line of /proc/self/cgroup: empty controllers for
 * the v2 hierarchy. */
template <class F> static void each_cgroup(const F &f)
{
  const std::string self = read_text("/proc/self/cgroup");
  size_t at = 0;
  while (at < self.size()) {
    size_t eol = self.find('\n', at);
    if (eol == std::string::npos) eol = self.size();
    const std::string line = self.substr(at, eol - at);
    at = eol + 1;
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    f(line.substr(c1 + 1, c2 - c1 - 1), line.substr(c2 + 1));
  }
}

/* f(folder) for a v2 group at path and each group above it, up to the root. */
template <class F> static void each_v2_group(std::string path, const F &f)
{
  for (;;) {
    f("/sys/fs/cgroup" + (path == "/" ? std::string() : path));
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

/* The CPU quota of this process's cgroup (v2: cpu.max of its group and of the groups
 * above it; v1: cpu.cfs_quota_us), 0 for none. */
static int cgroup_cpu_limit()
{
  int limit = 0;
  each_cgroup([&](const std::string &controllers, const std::string &path) {
    int here = 0;
    if (controllers.empty()) {
      each_v2_group(path, [&](const std::string &dir) {
        const int l = ks_cpu_max_limit(read_text(dir + "/cpu.max").c_str());
        if (l > 0 && (here == 0 || l < here)) here = l;
      });
    } else if (controllers.find("cpu") != std::string::npos) {
      for (const char *dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        const std::string q = read_text(std::string(dir) + path + "/cpu.cfs_quota_us");
        const std::string p = read_text(std::string(dir) + path + "/cpu.cfs_period_us");
        if (q.empty() || p.empty()) continue;
        here = ks_cfs_limit(std::atoll(q.c_str()), std::atoll(p.c_str()));
        break;
      }
    }
    if (here > 0 && (limit == 0 || here < limit)) limit = here;
  });
  return limit;
}

int ks_default_threads()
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
  return n > KS_MAX_THREADS ? KS_MAX_THREADS : n;
}

int ks_threads_ok(double v) { return v >= 1 && v <= KS_MAX_THREADS && v == std::floor(v); }


/* ---- memory ------------------------------------------------------------------ */

double ks_meminfo_available(const char *text)
{
  if (!text) return -1;
  const char *p = std::strstr(text, "MemAvailable:");
  if (!p) return -1;
  char *end = nullptr;
  const double kb = std::strtod(p + 13, &end);
  if (end == p + 13 || !(kb >= 0)) return -1;
  return kb * 1024;
}

double ks_memory_value(const char *text)
{
  if (!text) return -1;
  while (*text == ' ') ++text;
  if (std::strncmp(text, "max", 3) == 0) return -1;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !(v >= 0)) return -1;
  return v;
}

/* The least of two rooms, -1 standing for none. */
static double least_room(double a, double b)
{
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

/* The room a cgroup leaves: memory.max less memory.current over the group and the
 * groups above it (v2), or limit_in_bytes less usage_in_bytes (v1); -1 for none. */
static double cgroup_memory_room()
{
  double room = -1;
  each_cgroup([&](const std::string &controllers, const std::string &path) {
    if (controllers.empty()) {
      each_v2_group(path, [&](const std::string &dir) {
        const double max = ks_memory_value(read_text(dir + "/memory.max").c_str());
        if (max < 0) return;
        const double used = ks_memory_value(read_text(dir + "/memory.current").c_str());
        room = least_room(room, used < 0 ? max : max > used ? max - used : 0);
      });
    } else if (controllers.find("memory") != std::string::npos) {
      const std::string dir = "/sys/fs/cgroup/memory" + path;
      const double max = ks_memory_value(read_text(dir + "/memory.limit_in_bytes").c_str());
      const double used = ks_memory_value(read_text(dir + "/memory.usage_in_bytes").c_str());
      if (max >= 0 && max < 4e18) room = least_room(room, max > used && used >= 0 ? max - used : 0);
    }
  });
  return room;
}

ks_memory_room ks_memory_limits()
{
  ks_memory_room r;
  r.available = ks_meminfo_available(read_text("/proc/meminfo").c_str());
  r.cgroup = cgroup_memory_room();
#if defined(__linux__)
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    /* the first field of statm: the pages of address space in use */
    const double pages = std::strtod(read_text("/proc/self/statm").c_str(), nullptr);
    const double used = pages * (double)sysconf(_SC_PAGESIZE), max = (double)lim.rlim_cur;
    r.address_space = max > used ? max - used : 0;
  }
#endif
  return r;
}

/* Bytes as a short text: "1.5 GB", "320 MB". */
static std::string bytes_text(double b)
{
  char s[64];
  if (b >= 1e9)
    std::snprintf(s, sizeof s, "%.1f GB", b / 1e9);
  else
    std::snprintf(s, sizeof s, "%.0f MB", std::ceil(b / 1e6));
  return s;
}

double ks_least_room(const ks_memory_room &room)
{
  return least_room(least_room(room.available, room.cgroup), room.address_space);
}

/* "MemAvailable ..., cgroup memory.max ..., RLIMIT_AS ...": what each limit leaves. */
static std::string limits_text(const ks_memory_room &room)
{
  auto limit = [](double v) { return v < 0 ? std::string("no limit") : bytes_text(v) + " left"; };
  return "MemAvailable " + (room.available < 0 ? std::string("unknown") : bytes_text(room.available)) +
         ", cgroup memory.max " + limit(room.cgroup) + ", RLIMIT_AS " + limit(room.address_space);
}

std::string ks_memory_text(double need, const ks_memory_room &room, const ks_memory_call &call)
{
  const double least = ks_least_room(room);
  return std::string(call.subject) + " needs about " + bytes_text(need) + " of memory " + call.what_for +
         ", more than the " + (least < 0 ? std::string("unknown amount") : bytes_text(least)) +
         " this process can have (" + limits_text(room) + "); " + call.advice;
}

std::string ks_memory_failure(double need, const ks_memory_room &room, const ks_memory_call &call)
{
  const double least = ks_least_room(room);
  return std::string(call.subject) + " ran out of memory " + call.what_for + ": it needed more than the about " +
         bytes_text(need) + " it was estimated to need, and this process can have " +
         (least < 0 ? std::string("an unknown amount") : bytes_text(least)) + " (" + limits_text(room) + "); " +
         call.advice;
}

std::string ks_memory_refusal(double need, const ks_memory_room &room, const ks_memory_call &call)
{
  const double least = ks_least_room(room);
  if (least < 0 || need <= least) return std::string();
  return ks_memory_text(need, room, call);
}
