/* keymatch.h - the host-free matching core of the toolbox's keymatch, on threads.
 *
 * km_match matches the columns of L1 (ND x K1) to those of L2 (ND x K2), both of
 * one class (double, single, int8 or uint8, column-major, read in place; the
 * caller owns them), with the ratio test d1 <= Ratio * d2 and, when asked, the
 * mutual test ('Unique'). Two methods:
 *
 *   exhaustive   every pair compared. The result is bit for bit that of the
 *                keypair module (KEYPAIR(L1, L2, 1 / Ratio^2), its test made as
 *                keypair makes it, in single precision), for every thread count and
 *                instruction set, with one mended case: a distance of 0 passes
 *                every Ratio (1 / Ratio^2 overflows single precision below about
 *                5e-20, and keypair's Inf * 0 fails it). double and single run
 *                keypair's own core (keypair.h) on chunks of L1; int8 and uint8 run
 *                exact integer kernels of this file (km_nearest_integer).
 *   approximate  a forest of randomized k-d trees over L2 (km_forest_build),
 *                searched best bin first until 'Checks' leaf points were compared
 *                (km_forest_nearest); every candidate's distance is the exact one of
 *                the exhaustive method, so the distances and the ratio test are
 *                exact for what was found. The trees come from the core's seeded
 *                generator (a stream of its own for each tree's top and for each
 *                range below it, each built as a task), the queries are
 *                independent: the same input and seed give the same result on every
 *                run, machine and thread count.
 *
 * Memory is linear in the descriptors: the integer kernels repack both sets once
 * (about their own size), nothing holds a K1 x K2 matrix. Everything a function
 * takes is released before it returns; std::bad_alloc is thrown after every
 * thread has joined.
 */
#ifndef KEYSIFT_KEYMATCH_H
#define KEYSIFT_KEYMATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keypair.h"

/* Descriptor classes. */
enum { KM_DOUBLE = 0, KM_SINGLE = 1, KM_INT8 = 2, KM_UINT8 = 3 };

/* Instruction sets of the integer kernels: KM_ISA_BEST runs the widest this
 * processor has; the others ask for at most that one (tests force each). Every one
 * gives the same result. For double and single they choose keypair's widths (plain:
 * its build's own, AVX2: 256 bits, VNNI: 512 bits). */
enum { KM_ISA_BEST = 0, KM_ISA_PLAIN = 1, KM_ISA_AVX2 = 2, KM_ISA_VNNI = 3 };

/* The most threads a call takes. */
enum { KM_MAX_THREADS = 1024 };

enum { KM_EXHAUSTIVE = 0, KM_APPROXIMATE = 1 };

/* A descriptor set: ND x K elements of class cls at data (column-major). */
struct km_set {
  int cls;
  const void *data;
  int ND;
  int K;
};

struct km_options {
  double ratio = 0.8;     /* in (0, 1] */
  bool unique = false;    /* mutual nearest neighbours only */
  int method = KM_EXHAUSTIVE;
  int threads = 1;        /* 1 ... KM_MAX_THREADS */
  bool fit_threads = false; /* threads not chosen by the caller: no more than the
                               exhaustive search's work is worth (km_worth_threads) */
  int isa = KM_ISA_BEST;
  int checks = 64;        /* approximate: leaf points compared per query, >= 1 */
  int trees = 4;          /* approximate: trees of the forest, 1 ... KM_MAX_TREES */
  uint64_t seed = 0;      /* approximate: seed of the trees */
};

enum { KM_MAX_TREES = 64 };

/* The instruction set the integer kernels run for isa on this processor. */
int km_isa(int isa);

/* The cores this process may run on (its affinity mask); at least 1, at most
 * KM_MAX_THREADS. */
int km_default_threads();

/* The bytes a call of km_match (or, with L1 empty, of the forest's build) and its
 * outputs take at most: the repacked and gathered copies of the sets, the per-query
 * lists (twice with 'Unique'), the forest (approximate), the pool's threads and the
 * host's matches with its copy of them (a match for every query). */
double km_memory_need(const km_set &L1, const km_set &L2, const km_options &o);

/* The threads worth starting for the exhaustive search of Q x N distances of ND
 * dimensions of class cls, at most `threads`: one per grain of multiply-adds
 * (about a third of a millisecond of work for each kernel), since starting and
 * waking a thread costs about as much. The results never depend on it. */
int km_worth_threads(int cls, int Q, int N, int ND, int threads);

/* For each of the Q columns of A (ND x Q) its nearest and second-nearest column of
 * B (ND x N), both of the integer class cls (KM_INT8 or KM_UINT8): squared
 * distances best[q] and second[q], exact in 64 bits (where there is no second
 * column, the value keypair starts them at: 2147483647, or INT64_MAX for
 * descriptors longer than 33025, whose distances may pass 2^31 - 1), idx[q] the 0-based column of the nearest (the first one
 * among equals; -1 when N = 0). Exact in any order: the same for every isa and
 * thread count. best, second and idx hold Q entries each (the caller's). */
void km_nearest_integer(int cls, const void *A, int Q, const void *B, int N, int ND, int threads, int isa,
                        int64_t *best, int64_t *second, int *idx);

/* The squared distance of column i of L1 and column j of L2, summed as the
 * exhaustive method sums it (double and single: in the class's own precision, bin
 * by bin in ascending order; integers: exactly). */
double km_distance(const km_set &L1, int i, const km_set &L2, int j);

/* ---- the approximate index -------------------------------------------------- */

/* A forest over a descriptor set: for every tree, nodes of (dimension, split value,
 * children) and leaves that list the set's columns. Plain arrays; the set itself
 * is not copied (the caller keeps it alive while the forest is used). */
struct km_forest {
  int trees = 0;
  int K = 0;  /* columns of the set */
  int ND = 0;
  /* node n of the forest: dim[n] >= 0 splits at value[n] into child[2n] (below or
   * equal) and child[2n + 1]; dim[n] = -1 is a leaf holding columns
   * leaf_index[child[2n] ... child[2n + 1] - 1]. root[t] is tree t's first node. */
  std::vector<int> root, dim, child, leaf_index;
  std::vector<double> value;
};

/* Builds `trees` trees over L2 from seed, on up to `threads` threads (the top of
 * each tree, then each range below it, a task with its own stream of the
 * generator: the same forest for every thread count). */
void km_forest_build(const km_set &L2, int trees, uint64_t seed, int threads, km_forest *forest);

/* Whether f is a forest over a set of K columns: every node and index in range,
 * every tree finite (a forest handed back by a caller is checked before use). */
bool km_forest_valid(const km_forest &f, int K, int ND);

/* For each column of L1 the nearest and second-nearest of the columns of L2 that a
 * best-bin-first search of the forest reaches within `checks` leaf points: the
 * squared distances (exact, km_distance; Inf where fewer were found) and the
 * 0-based column of the nearest (the lowest among equals; -1 if none). */
void km_forest_nearest(const km_forest &f, const km_set &L2, const km_set &L1, int checks, int threads,
                       double *best, double *second, int *idx);

/* ---- matching --------------------------------------------------------------- */

/* The matches of L1 against L2 (same class and ND), increasing in k1, with their
 * squared distances. With method KM_APPROXIMATE and forest2 given, that forest over
 * L2 is searched instead of building one; forest1 likewise over L1 for 'Unique'. */
void km_match(const km_set &L1, const km_set &L2, const km_options &opt, std::vector<Pair> *pairs,
              const km_forest *forest2 = nullptr, const km_forest *forest1 = nullptr);

/* Whether a nearest distance best and second-nearest second pass the ratio test
 * with thresh = (float)(1 / Ratio^2), as keypair tests them, or best is 0. */
bool km_ratio_pass(double best, double second, float thresh);

#endif
