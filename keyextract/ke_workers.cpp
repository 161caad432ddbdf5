/* ke_workers.cpp - the threads of an extraction and its memory blocks.
 *
 * The threads are std::threads started once per extraction (Workers, installed by
 * ke_extract for the call) and woken per phase; parallel_for (ke_engine.h) hands a
 * phase's parts to them, each thread taking the next part as it finishes one. The
 * compiler's OpenMP runtime measured slower on a busy machine (its waiting threads
 * spin, taking the cores from the working ones), and ThreadSanitizer sees these
 * threads' synchronisation (it cannot see inside that runtime).
 *
 * The blocks and buffers are malloc'd, those of 8 MB and more on 2 MB pages where
 * the kernel allows (page_memory).
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "ke_engine.h"

namespace ke {

static thread_local int this_thread_index = 0;
static thread_local Workers *these_workers = nullptr;

int thread_index() { return this_thread_index; }
Workers *current_workers() { return these_workers; }

Workers::Workers(int threads)
{
  try {
    for (int t = 1; t < threads; ++t) pool_.emplace_back(&Workers::loop, this, t);
  } catch (...) { /* fewer threads: the ones there are do the work */
  }
}

Workers::~Workers()
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto &th : pool_) th.join();
}

void Workers::run(int n, int threads, const std::function<void(int)> &body)
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    body_ = &body;
    n_ = n;
    next_.store(0);
    failed_.store(false);
    error_ = nullptr;
    wanted_ = threads - 1;
    running_ = std::min(wanted_, (int)pool_.size());
    ++phase_;
  }
  wake_.notify_all();
  work();
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return running_ == 0; });
  body_ = nullptr;
  if (error_) std::rethrow_exception(error_);
}

void Workers::work()
{
  for (int i; !failed_.load() && (i = next_.fetch_add(1)) < n_;) {
    try {
      (*body_)(i);
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true);
    }
  }
}

void Workers::loop(int index)
{
  this_thread_index = index;
  long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return stop_ || (phase_ != seen && index <= wanted_); });
      if (stop_) return;
      seen = phase_;
    }
    work();
    {
      std::lock_guard<std::mutex> hold(lock_);
      --running_;
    }
    done_.notify_all();
  }
}

InstallWorkers::InstallWorkers(int T) : before_(these_workers)
{
  if (T > 1) mine_.reset(new Workers(T));
  these_workers = mine_.get();
}

InstallWorkers::~InstallWorkers() { these_workers = before_; }

/* ---- memory blocks ------------------------------------------------------------ */

void *page_memory(size_t bytes)
{
  if (bytes == 0) bytes = 1;
  const size_t huge = (size_t)2 << 20;
  void *p = nullptr;
#if defined(__linux__)
  /* a large block on 2 MB pages where the kernel allows it: a fault per 2 MB
     instead of one per 4 kB, and fewer misses of the address cache */
  if (bytes >= 4 * huge && bytes <= SIZE_MAX - huge) {
    p = std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
    if (p) madvise(p, (bytes + huge - 1) / huge * huge, MADV_HUGEPAGE);
  }
#endif
  if (!p) p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

Block big_array(size_t n, Meter *meter)
{
  if (n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  const size_t bytes = sizeof(double) * (n ? n : 1);
  void *p = page_memory(bytes);
  if (meter) meter->add(bytes);
  return Block((double *)p, FreeBlock{meter, bytes});
}

void *plain_alloc(size_t n)
{
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void *plain_grow(void *b, size_t n)
{
  void *p = std::realloc(b, n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void plain_free(void *b) { std::free(b); }

double seconds_since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace ke
