/* ks_pool.cpp - the process's worker threads (ks_pool.h is the manual).
 *
 * The workers are POSIX threads on stacks this file maps: a group of stacks per
 * growth of the pool, one mapping each, so that a thread finds its place from the
 * address of one of its locals (no thread_local: in a library the host loads, the
 * first touch of one makes the C library allocate for that thread). Between phases
 * they wait on one condition variable; a phase's parts are taken from one atomic
 * counter. The compiler's OpenMP runtime measured slower on a busy machine (its
 * waiting threads spin), and ThreadSanitizer sees these threads' synchronisation.
 */
#include "ks_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ks_limits.h"

namespace {

/* A mapping of stacks, each a guard page and KS_STACK_BYTES, for workers first ..
 * first + count - 1. */
struct Group {
  uintptr_t lo = 0, hi = 0;
  int first = 0, count = 0;
};
enum { MAX_GROUPS = 64 };

size_t page_bytes()
{
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? (size_t)p : 4096;
}

struct Pool {
  std::mutex run_lock; /* held by the thread whose phase runs */
  std::mutex lock;
  std::condition_variable wake, done;
  /* the phase */
  ks_body body = nullptr;
  void *ctx = nullptr;
  int n = 0, wanted = 0, running = 0;
  long phase = 0;
  bool stop = false;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  /* the workers */
  pthread_t threads[KS_MAX_THREADS];
  Group groups[MAX_GROUPS];
  std::atomic<int> ngroups{0};
  int started = 0;
  bool forked = false;

  ~Pool() { shut(); }
  void work();
  void loop(int w);
  void grow(int workers);
  void shut();
};

Pool pool;

void Pool::work()
{
  for (int i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
    if (!body(ctx, i)) failed.store(true);
}

void Pool::loop(int w)
{
  long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return stop || (phase != seen && w < wanted); });
      if (stop) return;
      seen = phase;
    }
    work();
    std::lock_guard<std::mutex> hold(lock);
    if (--running == 0) done.notify_all();
  }
}

void *worker_main(void *arg)
{
  pool.loop((int)(intptr_t)arg);
  return nullptr;
}

void child_after_fork()
{
  /* the child has the caller's thread alone: its workers are not there */
  pool.started = 0;
  pool.ngroups.store(0);
  pool.forked = true;
}

/* Starts workers until there are `workers` (fewer when the system refuses). */
void Pool::grow(int workers)
{
  if (workers > KS_MAX_THREADS - 1) workers = KS_MAX_THREADS - 1;
  const int g = ngroups.load();
  if (workers <= started || g >= MAX_GROUPS || forked) return;
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, child_after_fork); });
  const size_t guard = page_bytes(), each = guard + KS_STACK_BYTES;
  const int count = workers - started;
  void *m = mmap(nullptr, each * (size_t)count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (m == MAP_FAILED) return;
  Group &grp = groups[g];
  grp.lo = (uintptr_t)m;
  grp.hi = grp.lo + each * (size_t)count;
  grp.first = started + 1;
  grp.count = 0;
  for (int k = 0; k < count; ++k) {
    char *base = (char *)m + each * (size_t)k;
    mprotect(base, guard, PROT_NONE); /* an overflow faults instead of writing the next stack */
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    const bool ok = pthread_attr_setstack(&attr, base + guard, KS_STACK_BYTES) == 0 &&
                    pthread_create(&threads[started + 1], &attr, worker_main, (void *)(intptr_t)(started + 1)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) break;
    ++started;
    ++grp.count;
  }
  if (grp.count == 0) {
    munmap(m, each * (size_t)count);
    return;
  }
  ngroups.store(g + 1); /* published after the group is whole */
}

void Pool::shut()
{
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  wake.notify_all();
  for (int w = 1; w <= started; ++w) pthread_join(threads[w], nullptr);
  for (int g = 0, G = ngroups.load(); g < G; ++g) munmap((void *)groups[g].lo, groups[g].hi - groups[g].lo);
  started = 0;
  ngroups.store(0);
}

} // namespace

int ks_worker()
{
  const uintptr_t here = (uintptr_t)&here;
  const size_t each = page_bytes() + KS_STACK_BYTES;
  for (int g = 0, G = pool.ngroups.load(std::memory_order_acquire); g < G; ++g) {
    const Group &grp = pool.groups[g];
    if (here >= grp.lo && here < grp.hi) return grp.first + (int)((here - grp.lo) / each);
  }
  return 0;
}

int ks_pool_workers()
{
  std::lock_guard<std::mutex> hold(pool.run_lock);
  return pool.started;
}

void ks_pool_run(int n, int threads, ks_body body, void *ctx)
{
  if (n <= 0) return;
  if (threads > n) threads = n;
  std::unique_lock<std::mutex> mine(pool.run_lock, std::defer_lock);
  if (threads <= 1 || ks_worker() != 0 || !mine.try_lock()) {
    for (int i = 0; i < n; ++i)
      if (!body(ctx, i)) return;
    return;
  }
  pool.grow(threads - 1);
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.body = body;
    pool.ctx = ctx;
    pool.n = n;
    pool.next.store(0);
    pool.failed.store(false);
    pool.wanted = threads < pool.started + 1 ? threads : pool.started + 1;
    pool.running = pool.wanted - 1;
    ++pool.phase;
  }
  pool.wake.notify_all();
  pool.work();
  std::unique_lock<std::mutex> hold(pool.lock);
  pool.done.wait(hold, [] { return pool.running == 0; });
  pool.body = nullptr;
  pool.ctx = nullptr;
}
