/* ks_pool.cpp - the process's worker threads (ks_pool.h is the manual).
 *
 * The workers are POSIX threads on stacks this file maps: a group of stacks per
 * growth of the pool, one mapping each, so that a thread finds its place from the
 * address of one of its locals (no thread_local: in a library the host loads, the
 * first touch of one makes the C library allocate for that thread). Between phases
 * they wait on one condition variable; a phase's parts are taken from one atomic
 * counter. The compiler's OpenMP runtime measured slower on a busy machine (its
 * waiting threads spin), and ThreadSanitizer sees these threads' synchronisation.
 *
 * Sections: the pool and its phases; the workers' memory (ks_alloc, ks_free);
 * std::bad_alloc on a worker; operator new and delete.
 *
 * A block of the workers' memory has 16 bytes before it: a word saying where it
 * belongs (its worker and size class, or the bytes of its own mapping) and MAGIC,
 * a word malloc never puts there (glibc keeps a chunk's size in that word, a
 * multiple of 16 plus flags in the low 3 bits; MAGIC has bit 3 set). A block never
 * starts in the first 16 bytes of a page, so those 16 bytes can be read for any
 * pointer given back that does (no page before it need be mapped).
 */
#include "ks_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <typeinfo>

#include <cxxabi.h>

#include <malloc.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ks_limits.h"

namespace {

/* A mapping of stacks, each a guard page and KS_STACK_BYTES, for workers first ..
 * first + count - 1. */
struct Group {
  uintptr_t lo = 0, hi = 0, each = 0;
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
  /* malloc's blocks given back on workers, freed by the phase's caller */
  std::mutex defer_lock;
  void *deferred[4096];
  int ndeferred = 0;
  /* each worker's std::bad_alloc, made on a caller (ks_throw_bad_alloc) */
  void *spare[KS_MAX_THREADS] = {};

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
  grp.each = each;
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

void release_heaps();
void make_spares(int workers);
void free_spares();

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
  release_heaps();
  free_spares();
}

} // namespace

/* The malloc'd blocks workers gave back, freed here (on the phase's caller). */
static void free_deferred()
{
  std::lock_guard<std::mutex> hold(pool.defer_lock);
  for (int k = 0; k < pool.ndeferred; ++k) std::free(pool.deferred[k]);
  pool.ndeferred = 0;
}

int ks_worker()
{
  const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  for (int g = 0, G = pool.ngroups.load(std::memory_order_acquire); g < G; ++g) {
    const Group &grp = pool.groups[g];
    if (here >= grp.lo && here < grp.hi) return grp.first + (int)((here - grp.lo) / grp.each);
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
  make_spares(threads - 1);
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
  hold.unlock();
  free_deferred();
}

/* ---- the workers' memory ------------------------------------------------------ */

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_HEAP_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KS_HEAP_OFF 1
#endif
#endif

namespace {

constexpr uint64_t MAGIC = 0x4b53504f4f4c2d5bULL; /* bit 3 set: never a glibc chunk size */
constexpr uint64_t LARGE = 1ULL << 63;            /* info: a mapping of its own: its worker << 48 | its bytes */
constexpr uint64_t SIZE_BITS = (1ULL << 48) - 1;
constexpr uint64_t SHIFTED = 1ULL << 62;          /* info: an aligned block at info & ~SHIFTED */
enum { HEADER = 16, MIN_CLASS = 5, MAX_CLASS = 15, NCLASS = MAX_CLASS - MIN_CLASS + 1 };
constexpr size_t CHUNK = (size_t)1 << 20;
constexpr size_t CHUNK_HEAD = 64; /* a chunk's link to the next, before its blocks */

struct Header {
  uint64_t info, magic;
};

/* A worker's blocks: free lists per class (2^MIN_CLASS .. 2^MAX_CLASS bytes with
 * their header), carved from its chunks. Blocks given back on other threads come
 * back here too, under the lock. */
enum { CACHE_SLOTS = 32 };
struct Heap {
  std::mutex lock;
  void *free_list[NCLASS] = {};
  char *bump = nullptr, *end = nullptr;
  char *chunks = nullptr; /* the first chunk; each holds the next in its first word */
  long live = 0;          /* small blocks handed out */
  /* large mappings given back, kept for the next of about their size (a fresh
     mapping costs a page fault per page, and unmapping one interrupts every core
     the process runs on) */
  void *cache[CACHE_SLOTS] = {};
  size_t cache_bytes[CACHE_SLOTS] = {};
  int ncache = 0;
};
Heap heaps[KS_MAX_THREADS];
std::atomic<size_t> mapped{0};
/* the bytes the heaps' caches keep, over all workers */
std::atomic<size_t> cached{0};

Header *header_of(void *p) { return (Header *)((char *)p - HEADER); }

/* Whether p is one of the workers' blocks (see the head of the file). */
[[maybe_unused]] bool ours(void *p)
{
  if (((uintptr_t)p & 4095) < HEADER) return false;
  return header_of(p)->magic == MAGIC;
}

void *map_pages(size_t bytes)
{
  void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  mapped.fetch_add(bytes);
#if defined(MADV_HUGEPAGE)
  if (bytes >= ((size_t)8 << 20)) madvise(m, bytes, MADV_HUGEPAGE); /* fewer faults on large buffers */
#endif
  return m;
}

void unmap_pages(void *m, size_t bytes)
{
  munmap(m, bytes);
  mapped.fetch_sub(bytes);
}

int size_class(size_t total)
{
  int c = MIN_CLASS;
  while (((size_t)1 << c) < total) ++c;
  return c;
}

/* All but the first chunk unmapped, the first one empty again: when no block is out. */
void trim(Heap &h)
{
  if (!h.chunks) return;
  char *next = *(char **)h.chunks;
  while (next) {
    char *after = *(char **)next;
    unmap_pages(next, CHUNK);
    next = after;
  }
  *(char **)h.chunks = nullptr;
  for (void *&f : h.free_list) f = nullptr;
  h.bump = h.chunks + CHUNK_HEAD;
  h.end = h.chunks + CHUNK;
}

/* The smallest cached mapping of at least `size` bytes and at most twice that
 * (its header still saying what it is), or nullptr. */
void *take_cached(Heap &h, size_t size)
{
  std::lock_guard<std::mutex> hold(h.lock);
  int best = -1;
  for (int k = 0; k < h.ncache; ++k)
    if (h.cache_bytes[k] >= size && h.cache_bytes[k] / 2 <= size && (best < 0 || h.cache_bytes[k] < h.cache_bytes[best]))
      best = k;
  if (best < 0) return nullptr;
  void *m = h.cache[best];
  cached.fetch_sub(h.cache_bytes[best]);
  --h.ncache;
  h.cache[best] = h.cache[h.ncache];
  h.cache_bytes[best] = h.cache_bytes[h.ncache];
  return m;
}

/* The most the caches keep for `workers` workers: KS_POOL_CACHE_BYTES less 2 MB a
 * worker (its stack and chunk), 32 MB at least, so that what a call leaves behind
 * stays near KS_POOL_CACHE_BYTES whatever the number of cores. */
size_t cache_limit(int workers)
{
  const size_t own = (size_t)workers << 21, floor = (size_t)32 << 20;
  return own + floor >= KS_POOL_CACHE_BYTES ? floor : KS_POOL_CACHE_BYTES - own;
}

/* A large mapping given back: kept in its worker's cache while there is room. */
void give_large(Header *hd, uint64_t info)
{
  const size_t size = (size_t)(info & SIZE_BITS), limit = cache_limit(pool.started);
  Heap &h = heaps[(info >> 48) & 1023];
  {
    std::lock_guard<std::mutex> hold(h.lock);
    if (h.ncache < CACHE_SLOTS && cached.fetch_add(size) + size <= limit) {
      hd->info = info;
      h.cache[h.ncache] = hd;
      h.cache_bytes[h.ncache++] = size;
      return;
    }
    if (h.ncache < CACHE_SLOTS) cached.fetch_sub(size);
  }
  unmap_pages(hd, size);
}

[[maybe_unused]] void *heap_alloc(int w, size_t bytes)
{
  if (bytes > SIZE_MAX - 2 * CHUNK) return nullptr;
  const size_t total = bytes + HEADER;
  Header *hd;
  if (total > ((size_t)1 << MAX_CLASS)) {
    const size_t page = page_bytes(), size = (total + page - 1) / page * page;
    if (size > SIZE_BITS) return nullptr;
    hd = (Header *)take_cached(heaps[w], size);
    if (!hd) hd = (Header *)map_pages(size);
    if (!hd) return nullptr;
    if (!(hd->info & LARGE)) hd->info = LARGE | ((uint64_t)w << 48) | size; /* a cached one keeps its own */
  } else {
    const int c = size_class(total);
    Heap &h = heaps[w];
    std::lock_guard<std::mutex> hold(h.lock);
    void *&list = h.free_list[c - MIN_CLASS];
    if (list) {
      hd = (Header *)list;
      list = *(void **)list;
    } else {
      const size_t size = (size_t)1 << c;
      if (!h.bump || (size_t)(h.end - h.bump) < size) {
        char *chunk = (char *)map_pages(CHUNK);
        if (!chunk) return nullptr;
        *(char **)chunk = h.chunks;
        h.chunks = chunk;
        h.bump = chunk + CHUNK_HEAD;
        h.end = chunk + CHUNK;
      }
      hd = (Header *)h.bump;
      h.bump += size;
    }
    ++h.live;
    hd->info = ((uint64_t)w << 8) | (uint64_t)c;
  }
  hd->magic = MAGIC;
  return (char *)hd + HEADER;
}

/* The bytes a block of ours holds after its header. */
size_t payload(void *p)
{
  const uint64_t info = header_of(p)->info;
  if (info & LARGE) return (size_t)(info & SIZE_BITS) - HEADER;
  if (info & SHIFTED) {
    char *base = (char *)(uintptr_t)(info & ~SHIFTED);
    return payload(base) - (size_t)((char *)p - base);
  }
  return ((size_t)1 << (info & 255)) - HEADER;
}

void heap_free(void *p)
{
  Header *hd = header_of(p);
  const uint64_t info = hd->info;
  hd->magic = 0; /* a second free of it is not taken for ours */
  if (info & LARGE) {
    give_large(hd, info);
    return;
  }
  if (info & SHIFTED) {
    heap_free((void *)(uintptr_t)(info & ~SHIFTED));
    return;
  }
  Heap &h = heaps[info >> 8];
  std::lock_guard<std::mutex> hold(h.lock);
  void *&list = h.free_list[(info & 255) - MIN_CLASS];
  *(void **)hd = list;
  list = hd;
  if (--h.live == 0) trim(h);
}

/* Every worker's chunks unmapped where no block is out (the library unloaded). */
void release_heaps()
{
  for (Heap &h : heaps) {
    std::lock_guard<std::mutex> hold(h.lock);
    for (int k = 0; k < h.ncache; ++k) {
      unmap_pages(h.cache[k], h.cache_bytes[k]);
      cached.fetch_sub(h.cache_bytes[k]);
    }
    h.ncache = 0;
    if (h.live != 0 || !h.chunks) continue;
    trim(h);
    unmap_pages(h.chunks, CHUNK);
    h.chunks = h.bump = h.end = nullptr;
  }
}

/* A block of malloc's given back on a worker: freed by the phase's caller. */
[[maybe_unused]] void defer_free(void *p)
{
  {
    std::lock_guard<std::mutex> hold(pool.defer_lock);
    if (pool.ndeferred < (int)(sizeof pool.deferred / sizeof pool.deferred[0])) {
      pool.deferred[pool.ndeferred++] = p;
      return;
    }
  }
  std::free(p); /* a full list: glibc may give this thread an arena */
}

} // namespace

void *ks_alloc(size_t bytes)
{
#ifndef KS_HEAP_OFF
  const int w = ks_worker();
  if (w != 0) return heap_alloc(w, bytes);
#endif
  return std::malloc(bytes ? bytes : 1);
}

void ks_free(void *p)
{
  if (!p) return;
#ifndef KS_HEAP_OFF
  if (ours(p)) {
    heap_free(p);
    return;
  }
  if (ks_worker() != 0) {
    defer_free(p);
    return;
  }
#endif
  std::free(p);
}

void *ks_realloc(void *p, size_t bytes)
{
  if (!p) return ks_alloc(bytes);
#ifndef KS_HEAP_OFF
  const bool mine = ours(p);
  if (mine || ks_worker() != 0) {
    const size_t have = mine ? payload(p) : malloc_usable_size(p);
    if (mine && bytes <= have) return p;
    void *q = ks_alloc(bytes);
    if (!q) return nullptr;
    std::memcpy(q, p, have < bytes ? have : bytes);
    ks_free(p);
    return q;
  }
#endif
  return std::realloc(p, bytes ? bytes : 1);
}

size_t ks_pool_mapped() { return mapped.load(); }

double ks_pool_bytes(int threads)
{
  if (threads <= 1) return 0;
  return (threads - 1) * ((double)page_bytes() + (double)KS_STACK_BYTES + (double)CHUNK) + (double)cache_limit(threads - 1);
}

/* An aligned block: on a worker, a larger block of ours with the aligned one inside,
 * its header pointing back; elsewhere aligned_alloc's. */
[[maybe_unused]] static void *aligned_block(size_t bytes, size_t align)
{
  if (align <= HEADER) return ks_alloc(bytes);
#ifndef KS_HEAP_OFF
  if (ks_worker() != 0) {
    if (bytes > SIZE_MAX - 2 * align - HEADER) return nullptr;
    char *base = (char *)ks_alloc(bytes + align + HEADER);
    if (!base) return nullptr;
    char *p = (char *)(((uintptr_t)base + HEADER + align - 1) & ~(uintptr_t)(align - 1));
    header_of(p)->info = SHIFTED | (uint64_t)(uintptr_t)base;
    header_of(p)->magic = MAGIC;
    return p;
  }
#endif
  void *p = nullptr;
  return posix_memalign(&p, align, bytes ? bytes : 1) == 0 ? p : nullptr;
}

/* An aligned block given back: its header read even at a page's start (an aligned
 * block of malloc's has glibc's header there too). */
[[maybe_unused]] static void aligned_free(void *p, size_t align)
{
  if (!p) return;
#ifndef KS_HEAP_OFF
  if (align > HEADER && ((uintptr_t)p & 4095) < HEADER && header_of(p)->magic == MAGIC) {
    heap_free(p);
    return;
  }
#endif
  (void)align;
  ks_free(p);
}

/* ---- std::bad_alloc on a worker ------------------------------------------------ */

namespace {

void destroy_bad_alloc(void *e) { static_cast<std::bad_alloc *>(e)->~bad_alloc(); }

/* A spare std::bad_alloc for each of the first `workers` workers that has none, made
 * here on the caller (malloc's main arena); a worker without one, where memory is
 * short, throws a new one. */
void make_spares(int workers)
{
#ifndef KS_HEAP_OFF
  if (workers > pool.started) workers = pool.started;
  for (int w = 1; w <= workers; ++w)
    if (!pool.spare[w]) {
      void *e = abi::__cxa_allocate_exception(sizeof(std::bad_alloc));
      pool.spare[w] = new (e) std::bad_alloc();
    }
#else
  (void)workers;
#endif
}

void free_spares()
{
  for (void *&e : pool.spare)
    if (e) {
      destroy_bad_alloc(e);
      abi::__cxa_free_exception(e);
      e = nullptr;
    }
}

} // namespace

void ks_throw_bad_alloc()
{
#ifndef KS_HEAP_OFF
  const int w = ks_worker();
  if (w != 0 && pool.spare[w]) { /* only this worker takes it, and only during a phase */
    void *e = pool.spare[w];
    pool.spare[w] = nullptr;
    abi::__cxa_throw(e, const_cast<std::type_info *>(&typeid(std::bad_alloc)), destroy_bad_alloc);
  }
#endif
  throw std::bad_alloc();
}

/* ---- operator new and delete ---------------------------------------------------- */

#ifndef KS_HEAP_OFF
static void *new_block(size_t n)
{
  void *p = ks_alloc(n);
  if (!p) ks_throw_bad_alloc();
  return p;
}
static void *new_aligned(size_t n, std::align_val_t a)
{
  void *p = aligned_block(n, (size_t)a);
  if (!p) ks_throw_bad_alloc();
  return p;
}
void *operator new(size_t n) { return new_block(n); }
void *operator new[](size_t n) { return new_block(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return ks_alloc(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return ks_alloc(n); }
void *operator new(size_t n, std::align_val_t a) { return new_aligned(n, a); }
void *operator new[](size_t n, std::align_val_t a) { return new_aligned(n, a); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return aligned_block(n, (size_t)a); }
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return aligned_block(n, (size_t)a); }
void operator delete(void *p) noexcept { ks_free(p); }
void operator delete[](void *p) noexcept { ks_free(p); }
void operator delete(void *p, size_t) noexcept { ks_free(p); }
void operator delete[](void *p, size_t) noexcept { ks_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { ks_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { ks_free(p); }
void operator delete(void *p, std::align_val_t a) noexcept { aligned_free(p, (size_t)a); }
void operator delete[](void *p, std::align_val_t a) noexcept { aligned_free(p, (size_t)a); }
void operator delete(void *p, size_t, std::align_val_t a) noexcept { aligned_free(p, (size_t)a); }
void operator delete[](void *p, size_t, std::align_val_t a) noexcept { aligned_free(p, (size_t)a); }
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &) noexcept { aligned_free(p, (size_t)a); }
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &) noexcept { aligned_free(p, (size_t)a); }
#endif
