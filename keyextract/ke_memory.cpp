/* ke_memory.cpp - the engine's memory blocks.
 *
 * The blocks and buffers come from ks_alloc (common/ks_pool.h): on the pool's
 * workers its own pages, so that no worker takes memory from the C library's
 * allocator; on the calling thread malloc, those of 8 MB and more on 2 MB pages
 * where the kernel allows (page_memory). ks_free gives back either.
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

/* ---- memory blocks ------------------------------------------------------------ */

void *page_memory(size_t bytes)
{
  if (bytes == 0) bytes = 1;
  const size_t huge = (size_t)2 << 20;
  void *p = nullptr;
  if (ks_worker() != 0) { /* the pool's pages (its large blocks are on 2 MB pages too) */
    p = ks_alloc(bytes);
    if (!p) ks_throw_bad_alloc();
    return p;
  }
#if defined(__linux__)
  /* a large block on 2 MB pages where the kernel allows it: a fault per 2 MB
     instead of one per 4 kB, and fewer misses of the address cache */
  if (bytes >= 4 * huge && bytes <= SIZE_MAX - huge) {
    p = std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
    if (p) madvise(p, (bytes + huge - 1) / huge * huge, MADV_HUGEPAGE);
  }
#endif
  if (!p) p = ks_alloc(bytes);
  if (!p) ks_throw_bad_alloc();
  return p;
}

Block big_array(size_t n, Meter *meter)
{
  if (n > SIZE_MAX / sizeof(double)) ks_throw_bad_alloc();
  const size_t bytes = sizeof(double) * (n ? n : 1);
  void *p = page_memory(bytes);
  if (meter) meter->add(bytes);
  return Block((double *)p, FreeBlock{meter, bytes});
}

void *plain_alloc(size_t n)
{
  void *p = ks_alloc(n);
  if (!p) ks_throw_bad_alloc();
  return p;
}

void *plain_grow(void *b, size_t n)
{
  void *p = ks_realloc(b, n);
  if (!p) ks_throw_bad_alloc();
  return p;
}

void plain_free(void *b) { ks_free(b); }

double seconds_since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace ke

/* The words of the extraction's memory messages. */
static const ks_memory_call extraction_call = {"the extraction", "for this image and these options",
                                               "a smaller image, 'FirstOctave' 0 or fewer 'Levels' need less"};

std::string ke_memory_refusal(double need, const ks_memory_room &room)
{
  return ks_memory_refusal(need, room, extraction_call);
}

std::string ke_memory_text(double need, const ks_memory_room &room) { return ks_memory_text(need, room, extraction_call); }

std::string ke_memory_failure(double need, const ks_memory_room &room)
{
  return ks_memory_failure(need, room, extraction_call);
}
