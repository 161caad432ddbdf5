/* ke_engine.h - the private header of the keyextract engine: the types and stage
 * functions its files share. keyextract.h is the public one (ke_extract and the
 * helpers the tests call); nothing outside keyextract/ includes this file.
 *
 * Sections: constants; threads (common/ks_pool.h); memory blocks (ke_memory.cpp);
 * the octave's plan and its tiles (ke_scalespace.cpp); extrema and refinement in
 * a tile (ke_detect.cpp); orientations (ke_orient.cpp); descriptors
 * (ke_describe.cpp). The driver ke_extract (plans, the tiles' schedule, the
 * merge) is ke_extract.cpp, the gateway keyextract.cpp.
 *
 * Arrays are column-major: element (y, x) of an M x N level at y + M x. Every
 * stage gives the same bits whichever thread makes a part and however many there
 * are; a failed allocation throws std::bad_alloc (rethrown after the threads join).
 */
#ifndef KEYSIFT_KE_ENGINE_H
#define KEYSIFT_KE_ENGINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keyextract.h"
#include "ks_limits.h"
#include "ks_pool.h"

namespace ke {

/* ---- constants ------------------------------------------------------------- */
constexpr double SIGMA0 = 1.6; /* the smoothing of level number 0 */
constexpr int SMIN = -1;       /* the level number of an octave's first level */
enum { NDESCR = 128 };         /* rows of a descriptor */

/* ---- threads (the pool of common/ks_pool.h) ------------------------------------ */

/* The place of the calling thread in the phase it runs: 0 for the thread that
 * called ke_extract, 1 .. T-1 for the pool's workers. */
inline int thread_index() { return ks_worker(); }

/* body(i) for i = 0 .. n-1 on up to `threads` threads, dynamically scheduled (each
 * thread takes the next part as it finishes one); on this thread alone when
 * called from a worker. */
template <class F> void parallel_for(int n, int threads, const F &body) { ks_parallel_for(n, threads, body); }

/* ---- memory blocks (ke_memory.cpp) ---------------------------------------- */

/* The bytes an extraction holds in its blocks and scratch buffers, now and at
 * most (ke_result.peak): added to before each allocation, taken from after each
 * release, from any thread. */
struct Meter {
  std::atomic<long long> live{0}, peak{0};
  void add(size_t bytes)
  {
    const long long v = live.fetch_add((long long)bytes) + (long long)bytes;
    long long p = peak.load();
    while (v > p && !peak.compare_exchange_weak(p, v)) {
    }
  }
  void sub(size_t bytes) { live.fetch_sub((long long)bytes); }
};

/* A large uninitialised block of doubles (page_memory's), counted in its meter
 * while it lives. */
struct FreeBlock {
  Meter *meter = nullptr;
  size_t bytes = 0;
  void operator()(double *p) const
  {
    ks_free(p);
    if (meter) meter->sub(bytes);
  }
};
typedef std::unique_ptr<double[], FreeBlock> Block;
Block big_array(size_t n, Meter *meter);

/* Uninitialised memory of `bytes` bytes: on a worker the pool's (ks_alloc), on the
 * calling thread malloc's, for 8 MB and more aligned on 2 MB pages where the kernel
 * allows them (fewer faults, and fewer misses of the address cache where a window
 * reads many columns); ks_free releases it. Throws std::bad_alloc. */
void *page_memory(size_t bytes);
struct FreeMemory {
  void operator()(void *p) const { ks_free(p); }
};

/* A buffer of trivial T kept from one use to the next (its pages stay faulted in),
 * grown when a larger one is needed, counted in its meter. Its contents are never
 * relied on. */
template <class T> struct Scratch {
  std::unique_ptr<T, FreeMemory> p;
  size_t n = 0;
  Meter *meter = nullptr;
  explicit Scratch(Meter *m = nullptr) : meter(m) {}
  Scratch(Scratch &&o) noexcept : p(std::move(o.p)), n(o.n), meter(o.meter) { o.n = 0; }
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { release(); }
  void release()
  {
    p.reset();
    if (meter) meter->sub(n * sizeof(T));
    n = 0;
  }
  T *get(size_t need)
  {
    if (n < need) {
      release();
      if (meter) meter->add(need * sizeof(T));
      try {
        if (need > SIZE_MAX / sizeof(T)) ks_throw_bad_alloc();
        p.reset((T *)page_memory(need * sizeof(T)));
      } catch (...) {
        if (meter) meter->sub(need * sizeof(T));
        throw;
      }
      n = need;
    }
    return p.get();
  }
};

/* The allocator the module cores take: ks_alloc, ks_realloc and ks_free (the
 * pool's pages on a worker), throwing std::bad_alloc instead of returning null. */
void *plain_alloc(size_t n);
void *plain_grow(void *b, size_t n);
void plain_free(void *b);

double seconds_since(std::chrono::steady_clock::time_point t);

/* ---- the octave's plan and its tiles (ke_scalespace.cpp) ------------------- */

/* Where an octave's unsmoothed levels come from: level 0's base from the image
 * (the first octave: doubled -o times, itself, or every 2^o-th pixel, read through
 * ke_image where the tile needs it), or, after the first octave, levels 0 .. 2
 * from every second pixel of levels S .. S+2 of the octave before. */
enum SourceKind { FROM_IMAGE, FROM_LEVELS };

/* How one octave of L levels, M x N each, is made tile by tile. Levels from `first`
 * on are each smoothed from the one before (the filter g0[l] of half-width W[l],
 * -1 for a copy); W[0], g0[0]: level 0 from its base (first octave). A tile makes level
 * l on its core and reach[l] pixels around it (as far as the octave goes), the
 * base on base_reach around it: what the stages read there, each level's reach
 * covering the next level's and its smoothing's. */
struct OctavePlan {
  int o = 0, M = 0, N = 0, L = 0, S = 0;
  bool last = false;        /* no octave after this one */
  int first = 1;
  std::vector<int> W, reach;
  std::vector<std::vector<double>> g0;
  int base_reach = 0;
  int halo = 0;             /* the largest reach: a tile holds its core and this around it */
  int tile = 0;             /* rows and columns of a tile's core */
  int row_tiles = 0, col_tiles = 0;
  SourceKind source = FROM_IMAGE;
  const ke_image *image = nullptr; /* FROM_IMAGE */
  /* FROM_LEVELS: the 3 levels in a ring of ring_cols columns (M rows each): column X
   * of level l at levels + M (X mod ring_cols) + M ring_cols l */
  double *levels = nullptr;
  int ring_cols = 0;
  int tiles() const { return row_tiles * col_tiles; }
  /* the rows and columns a tile holds at most: its core and the halo around it */
  int held_rows() const { return M < tile + 2 * halo ? M : tile + 2 * halo; }
  int held_cols() const { return N < tile + 2 * halo ? N : tile + 2 * halo; }
};

/* The smoothing of level l (l >= 1) from level l - 1 at S levels per octave. */
double level_sigma(int l, int S);
/* Level l's filter in the plan: W[l] and g0[l] of standard deviation sigma. */
void plan_filter(OctavePlan &p, int l, double sigma);
/* The grid of tiles of `tile` rows and columns over the plan's octave. */
void plan_tiles(OctavePlan &p, int tile);
/* reach[] from what each level's readers need beyond a tile's core (need[l]), each
 * level's grown by the next level's reach and smoothing; base_reach from level 0's. */
void plan_reach(OctavePlan &p, const std::vector<int> &need);

/* A tile of an octave: its core, rows [r0, r1) and columns [c0, c1), and the
 * levels it holds on the rectangle rows [ys, ys + h), columns [xs, xs + w) of the
 * octave (M x N, L levels), level l at buf + h w l. Level l is made on the core and
 * the plan's reach[l] around it, within the octave; the rest of the rectangle is
 * never read. Sample (y, x, l) of the octave is origin()[y + h x + h w l]. */
struct Tile {
  int M = 0, N = 0, L = 0;
  int index = 0, r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  int ys = 0, xs = 0, h = 0, w = 0;
  double *buf = nullptr;
  ptrdiff_t so() const { return (ptrdiff_t)h * w; }
  double *level(int l) const { return buf + so() * l; }
  /* a virtual origin: never dereferenced outside the rectangle */
  const double *origin() const { return (const double *)((uintptr_t)buf - sizeof(double) * ((uintptr_t)ys + (uintptr_t)h * (uintptr_t)xs)); }
};

/* The pixel nearest to v on an axis of n pixels: floor(v + 0.5), clamped into
 * 0 .. n-1. Every stage gives a frame to the tile whose core holds its nearest
 * pixel, so equal frames meet in one tile. */
double nearest_pixel(double v, int n);
/* The tile whose core holds the octave's pixel nearest to (x, y). */
int owner_tile(const OctavePlan &p, double x, double y);
/* Tile k's core and rectangle. */
Tile tile_at(const OctavePlan &p, int k);

/* A thread's buffers, kept from tile to tile and octave to octave. */
struct TileScratch {
  Scratch<double> levels, base, smooth, dog;
  Scratch<float> gradient;
  explicit TileScratch(Meter *m) : levels(m), base(m), smooth(m), dog(m), gradient(m) {}
};

/* The tile's levels: the unsmoothed ones from the plan's source, the others each
 * smoothed from the one before (gaussblur's region core), every sample the bits of
 * the whole octave's. */
void tile_levels(Tile &t, const OctavePlan &p, TileScratch &s);
/* Every second pixel of the tile's core on levels S .. S+2 into the ring of the
 * next octave's first three levels. */
void subsample_tile(const Tile &t, const OctavePlan &p, const OctavePlan &next);

/* ---- extrema and refinement (ke_detect.cpp) -------------------------------- */

/* How far beyond its core a tile's levels are read by the detection: the
 * candidates whose refined position can round into the core, and what keyfit
 * reads around them. */
int detect_reach();

/* A refined keypoint: its kind (0 maximum, 1 minimum), octave index and frame. */
struct Found {
  int kind;
  int64_t index;
  double q[3];
};

/* The refined extrema whose rounded position lies in the tile's core, maxima then
 * minima each in the order of their octave indices, without the repeats of an
 * earlier one: keyfit(P, D, SMIN, threshold, r) of the candidates at least pre
 * (pf_block_extrema's rule) of the DoG levels 1 .. L-3, the DoG made in blocks
 * from the tile's levels. *nmax, *nmin: the candidates of the core. */
std::vector<Found> detect_tile(const Tile &t, double pre, double threshold, double r, TileScratch &s, size_t *nmax,
                               size_t *nmin);
/* The doubles of a thread's scratch for the DoG blocks of a tile of L levels. */
double detect_scratch_doubles(int L);
/* drop[k] = 1 where column k of Q (3 x K) equals an earlier one. */
void repeated_columns(const std::vector<double> &Q, std::vector<char> *drop);
/* |D| of the quadratic fit at each frame's refined position (4 x K, the tile's
 * own), the DoG samples made from the tile's levels. */
std::vector<double> dog_contrast(const Tile &t, const std::vector<double> &P);

/* ---- orientations (ke_orient.cpp) ------------------------------------------ */

/* How far from a keypoint's rounded position at level number s its orientation
 * reads its level. */
int orient_reach(double s, int S);
/* keyangle(Q, G, S, SMIN, SIGMA0) on the tile's levels: 4 x NL, in input order;
 * keyangle's notices appended to notices. */
std::vector<double> orient_tile(const std::vector<double> &Q, const Tile &t, int S, std::string *notices);

/* ---- descriptors (ke_describe.cpp) ----------------------------------------- */

/* How far from a frame's rounded position at level number s its descriptor reads
 * its level. */
int describe_reach(double s, int S, double magnif);
/* The floats of the gradient buffer describe_tile takes for a tile holding
 * `pixels` pixels of a level (two planes). */
size_t describe_scratch_floats(size_t pixels);
/* The descriptors of frames P (4 x K, octave coordinates) on the tile's levels into
 * d (128 x K floats, zero on entry): frames whose rounded level lies outside the
 * octave's, or whose rounded position lies outside the octave, keep zero columns.
 * Each frame's descriptor is that of its level described whole. */
void describe_tile(const Tile &t, const std::vector<double> &P, int S, double magnif, TileScratch &s, float *d);

} // namespace ke

#endif
