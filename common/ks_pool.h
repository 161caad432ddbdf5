/* ks_pool.h - the worker threads every native part shares.
 *
 * One pool per process (per loaded MEX file): its threads are started when a call
 * first asks for them, each on a small stack the pool maps itself (KS_STACK_BYTES,
 * a guard page below it), and kept between calls, waiting on a condition variable
 * (never spinning: the machine may be shared). They are stopped and joined when
 * the library is unloaded or the process ends. A fork's child starts with none.
 *
 * A phase is a count of parts and a body: ks_pool_run hands the parts to up to T
 * threads, the caller among them, each taking the next part as it finishes one
 * (so the results of a body that writes its part's own output never depend on
 * the thread count). One phase runs at a time: a phase asked for from a worker,
 * or while another thread's phase runs, runs on its caller alone. Nothing here
 * calls the host.
 *
 * ks_parallel_for is the C++ face of ks_pool_run: body(i) for each part, the first
 * exception of any body rethrown on the caller once every thread is done. Every
 * exception a worker threw is held until then, and let go on the caller: the C
 * library's free on a worker would give it an arena (below).
 *
 * Memory. A worker takes nothing from the C library's allocator: its first
 * malloc (or free) would give it an arena of its own, about 64 MB of address
 * space kept for the rest of the process, and a limit on the address space
 * (ulimit -v) would then refuse the host's own arrays. So ks_alloc on a worker
 * takes blocks from pages the pool maps for that worker (a chunk of 1 MB carved in
 * sizes of powers of two up to 32 kB, a mapping of its own above), and on any
 * other thread calls malloc; ks_free takes back either kind on any thread (a
 * malloc'd block freed on a worker is freed by the phase's caller once the phase
 * ends). The pool's file also replaces operator new and delete with these, so
 * that a worker's std::vector, std::function and the like are the pool's too.
 * An exception thrown on a worker takes its object from malloc too (the C++ runtime's
 * allocation), so std::bad_alloc, the one a worker throws (its memory refused), is
 * thrown there by ks_throw_bad_alloc from an object made beforehand on the phase's
 * caller, one a worker, made again after a phase that used it.
 * When every block of a worker's chunks is back, all but one chunk are unmapped;
 * large blocks given back are kept for reuse, up to KS_POOL_CACHE_BYTES in all
 * with the stacks and chunks (a fresh mapping costs a fault per page, an unmapping
 * interrupts every core): at 512 x 512 on 15 threads a quarter of the faults of
 * mapping each anew.
 * Under AddressSanitizer or ThreadSanitizer everything is malloc's (they watch it).
 */
#ifndef KEYSIFT_KS_POOL_H
#define KEYSIFT_KS_POOL_H

#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

/* The stack of each worker, in bytes (the engines keep their arrays off it). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
enum : size_t { KS_STACK_BYTES = (size_t)8 << 20 };
#else
enum : size_t { KS_STACK_BYTES = (size_t)1 << 20 };
#endif

/* A part of a phase: returns false to skip the parts no thread has taken yet. */
typedef bool (*ks_body)(void *ctx, int part);

/* body(ctx, i) for i = 0 .. n-1 on up to `threads` threads (the caller's one of
 * them), started where the pool has fewer (as many as the system gives). Returns
 * when every part taken is done and every thread of the phase is back waiting. */
void ks_pool_run(int n, int threads, ks_body body, void *ctx);

/* The calling thread's place in the pool: 0 for every thread the pool did not
 * start (the host's), w = 1, 2, ... for its workers. In a phase of T threads the
 * places are 0 .. T-1, so a caller may keep one buffer per place. */
int ks_worker();

/* The workers started so far (tests). */
int ks_pool_workers();

/* The most bytes of large blocks the workers' heaps keep for reuse once given
 * back, over all workers, with their stacks and chunks (2 MB a worker); at
 * least 32 MB of blocks. */
enum : size_t { KS_POOL_CACHE_BYTES = (size_t)192 << 20 };
/* The address space a call on `threads` threads may add through the pool: each
 * worker's stack with its guard page and a chunk, and the heaps' cache. */
double ks_pool_bytes(int threads);

/* `bytes` bytes (at least 1), aligned to 16: from the pool's pages on a worker,
 * from malloc elsewhere; nullptr when there is no memory. */
void *ks_alloc(size_t bytes);
/* The block p (ks_alloc's, ks_realloc's, malloc's or nullptr) given back. */
void ks_free(void *p);
/* The block p grown or shrunk to `bytes` bytes, its contents kept up to the
 * smaller size; nullptr (p untouched) when there is no memory. */
void *ks_realloc(void *p, size_t bytes);
/* The bytes the workers' chunks and large blocks map now (tests). */
size_t ks_pool_mapped();
/* Throws std::bad_alloc: on a worker, its object made beforehand on the caller (see
 * above); elsewhere, and on a worker whose object is spent, a new one. */
[[noreturn]] void ks_throw_bad_alloc();

/* body(i) for i = 0 .. n-1 on up to `threads` threads (ks_pool_run); an exception
 * in a body stops the parts not yet taken and the first one is rethrown here. */
template <class F> void ks_parallel_for(int n, int threads, const F &body)
{
  if (n <= 0) return;
  if (threads <= 1 || n == 1 || ks_worker() != 0) { /* a phase on a worker runs there alone */
    for (int i = 0; i < n; ++i) body(i);
    return;
  }
  struct Ctx {
    const F *body;
    std::mutex lock;
    std::vector<std::exception_ptr> errors; /* in the order thrown; a thread stops at its first */
  } c;
  c.body = &body;
  c.errors.reserve((size_t)threads);
  ks_pool_run(n, threads,
              [](void *p, int i) -> bool {
                Ctx *c = (Ctx *)p;
                try {
                  (*c->body)(i);
                  return true;
                } catch (...) {
                  std::lock_guard<std::mutex> hold(c->lock);
                  if (c->errors.size() < c->errors.capacity()) c->errors.push_back(std::current_exception());
                  return false;
                }
              },
              &c);
  if (c.errors.empty()) return;
  const std::exception_ptr first = c.errors.front();
  c.errors.clear(); /* the others let go here, on the caller */
  std::rethrow_exception(first);
}

#endif
