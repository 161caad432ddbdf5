/* ks_rng.h - the seeded generator that the native parts share.
 *
 * splitmix64 over a 64-bit state the caller holds: a seed fixes every number
 * drawn, on every machine and compiler (integer operations only), so a native
 * part that samples gives the same bits for the same seed. The state is plain
 * memory: one per thread or per task, never shared between threads.
 */
#ifndef KEYSIFT_KS_RNG_H
#define KEYSIFT_KS_RNG_H

#include <cstdint>

/* Advances *state and returns its next 64-bit number. */
static inline uint64_t ks_rng_next(uint64_t *state)
{
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

/* A number in 0 ... n - 1 (n >= 1): the high 32 bits of the next number scaled to
 * n (a bias below n / 2^32). */
static inline int ks_rng_below(uint64_t *state, int n)
{
  return (int)(((ks_rng_next(state) >> 32) * (uint64_t)n) >> 32);
}

/* A number in 0 ... total - 1 (total >= 1): the whole next number scaled to total,
 * for ranges beyond an int. */
static inline uint64_t ks_rng_below64(uint64_t *state, uint64_t total)
{
  return (uint64_t)(((unsigned __int128)ks_rng_next(state) * total) >> 64);
}

#endif
