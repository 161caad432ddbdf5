/* ke_engine.h - the private header of the keyextract engine: the types and stage
 * functions its files share. keyextract.h is the public one (ke_extract and the
 * helpers the tests call); nothing outside keyextract/ includes this file.
 *
 * Sections: constants; workers (ke_workers.cpp); memory blocks (ke_workers.cpp);
 * the octave and the scale space (ke_scalespace.cpp); extrema and refinement
 * (ke_detect.cpp); orientations (ke_orient.cpp); descriptors (ke_describe.cpp).
 * The driver ke_extract is ke_extract.cpp, the gateway keyextract.cpp.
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
#include <thread>
#include <vector>

#include "keyextract.h"

namespace ke {

/* ---- constants ------------------------------------------------------------- */
constexpr double SIGMA0 = 1.6; /* the smoothing of level number 0 */
constexpr int SMIN = -1;       /* the level number of an octave's first level */
enum { NDESCR = 128 };         /* rows of a descriptor */
enum { COL_PART = 32 };        /* columns per part of the column-parallel loops */

/* ---- workers (ke_workers.cpp) ---------------------------------------------- */

/* The index of the calling thread within its extraction's workers: 0 for the
 * thread that called ke_extract, 1 .. T-1 for the others. */
int thread_index();

/* The threads of one extraction, started once and joined at its end: between
 * phases they wait on a condition variable (not spinning). A phase is a count of
 * parts and a body; the calling thread works too. An exception in a body stops
 * the rest of the phase and is rethrown by run() once every thread is done. */
class Workers {
public:
  explicit Workers(int threads);
  ~Workers();
  int size() const { return (int)pool_.size() + 1; }
  /* body(i) for i = 0 .. n-1 on `threads` threads (this one included) */
  void run(int n, int threads, const std::function<void(int)> &body);

private:
  void work();
  void loop(int index);

  std::vector<std::thread> pool_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(int)> *body_ = nullptr;
  int n_ = 0, wanted_ = 0, running_ = 0;
  long phase_ = 0;
  bool stop_ = false;
  std::atomic<int> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

/* The workers of the extraction running on this thread (none: one thread). */
Workers *current_workers();

/* While it lives, the calling thread's extraction runs on T threads (none started
 * for T = 1); the workers are joined when it goes, on every way out. */
class InstallWorkers {
public:
  explicit InstallWorkers(int T);
  ~InstallWorkers();

private:
  Workers *before_;
  std::unique_ptr<Workers> mine_;
};

/* body(i) for i = 0 .. n-1 on up to `threads` threads, dynamically scheduled (each
 * thread takes the next part as it finishes one); on this thread alone when there
 * are no workers or when called from a worker. */
template <class F> void parallel_for(int n, int threads, const F &body)
{
  if (n <= 0) return;
  if (threads > n) threads = n;
  Workers *w = current_workers();
  if (w && threads > w->size()) threads = w->size();
  if (threads <= 1 || !w || thread_index() != 0) {
    for (int i = 0; i < n; ++i) body(i);
    return;
  }
  const std::function<void(int)> f = [&body](int i) { body(i); };
  w->run(n, threads, f);
}

/* Chunks of work items: one per `least` items, at most 4 per thread, at least 1. */
int chunk_count(size_t items, int threads, int least);

/* ---- memory blocks (ke_workers.cpp) ---------------------------------------- */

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

/* A large uninitialised block of doubles (malloc'd; not advised onto huge pages:
 * where the kernel compacts memory for them on demand, the first call of a
 * process stalled for a third of a second), counted in its meter while it lives. */
struct FreeBlock {
  Meter *meter = nullptr;
  size_t bytes = 0;
  void operator()(double *p) const
  {
    std::free(p);
    if (meter) meter->sub(bytes);
  }
};
typedef std::unique_ptr<double[], FreeBlock> Block;
Block big_array(size_t n, Meter *meter);

/* The pages of a new block of n doubles touched by several threads, each on pages
 * of its own (the kernel clears a page at its first touch). */
void fault_in(double *p, size_t n, int threads);

/* An uninitialised array of n entries (the stages write every entry they read). */
template <class T> std::unique_ptr<T[]> raw_array(size_t n) { return std::unique_ptr<T[]>(new T[n ? n : 1]); }

/* A buffer kept from one use to the next (its pages stay faulted in), grown when
 * a larger one is needed, counted in its meter. Its contents are never relied on. */
template <class T> struct Scratch {
  std::unique_ptr<T[]> p;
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
        p = raw_array<T>(need);
      } catch (...) {
        if (meter) meter->sub(need * sizeof(T));
        throw;
      }
      n = need;
    }
    return p.get();
  }
};

/* The allocator the module cores take: malloc, realloc and free, throwing
 * std::bad_alloc instead of returning null. */
void *plain_alloc(size_t n);
void *plain_grow(void *b, size_t n);
void plain_free(void *b);

double seconds_since(std::chrono::steady_clock::time_point t);

/* ---- the octave and the scale space (ke_scalespace.cpp) -------------------- */

/* One octave of L levels, M x N each, level l at gp + l M N. gp lies in a block
 * of its own (G) or in the first levels of the octave before, whose block G then
 * holds (its pages already faulted in). */
struct Octave {
  int M = 0, N = 0, L = 0;
  Block G;
  double *gp = nullptr;
  size_t capacity_G = 0; /* doubles gp has */
  size_t MN() const { return (size_t)M * N; }
  double *level(int l) const { return gp + MN() * l; }
};

/* gaussblur(src, s) into dst, both M x N, in strips of rows on threads. */
void smooth(double *dst, const double *src, int M, int N, double s, int threads);
/* The pipeline's double_image: the M x N A onto the 2M x 2N B, linear
 * interpolation onto the grid of half pixels, the last row and column repeating. */
void double_image(double *B, const double *A, int M, int N, int threads);
/* Every step-th row and column of the M x N A into B (ceil(M/step) x ceil(N/step)). */
void subsample(double *B, const double *A, int M, int N, int step, int threads);
/* Level 0 of g (M x N) smoothed by s from the base of the first octave, band by
 * band of `band` columns on threads, each band's base made from the image's
 * columns with a halo of the filter's half-width: for o = -1 the image doubled
 * (double_image's arithmetic), for o = 0 the image itself. The same bits as
 * smooth() of the whole base. scratch: one buffer per thread. */
void banded_first_level(Octave &g, const ke_image &image, int o, double s, int band, int threads,
                        std::vector<Scratch<double>> &scratch);
/* Levels n .. L-1 of g, each smoothed on from the one before (S levels per octave). */
void octave_levels(Octave &g, int n, int S, int threads);

/* ---- extrema and refinement (ke_detect.cpp) -------------------------------- */

/* The refined extrema of the DoG of g (3 x K), maxima then minima, each in the
 * order of their octave indices: keyfit(P, D, SMIN, threshold, r) of the candidates
 * at least pre (pf_block_extrema's rule) of the DoG levels 1 .. L-3, tile by tile
 * on threads, the DoG made in each tile from the levels. scratch: one buffer per
 * thread. *nmax, *nmin: the candidates before refinement. */
std::vector<double> detect_extrema(const Octave &g, double pre, double threshold, double r, int threads,
                                   std::vector<Scratch<double>> &scratch, size_t *nmax, size_t *nmin);
/* The doubles of a thread's scratch for the tiles of an M x N octave of L levels. */
double tile_doubles(int M, int N, int L);
/* Q (3 x K) without the columns that equal an earlier one, in their order. */
void drop_repeated_columns(std::vector<double> &Q);
/* |D| of the quadratic fit at each frame's refined position (the pipeline's
 * dog_contrast), the DoG samples made from the levels of g. */
std::vector<double> dog_contrast(const Octave &g, const std::vector<double> &P);

/* ---- orientations (ke_orient.cpp) ------------------------------------------ */

/* keyangle(Q, G, S, SMIN, SIGMA0): 4 x NL, in input order; keyangle's notices
 * appended to notices. */
std::vector<double> orient(const std::vector<double> &Q, const Octave &g, int S, int threads, std::string *notices);

/* ---- descriptors (ke_describe.cpp) ----------------------------------------- */

/* The descriptors' scratch, for the whole call: one gradient buffer, of at most a
 * level's pixels in floats (2 planes), for the bands of a batch or a whole level. */
struct DescribeScratch {
  Scratch<float> gradient;
  DescribeScratch(int threads, Meter *meter) : gradient(meter) { (void)threads; }
  void release() { gradient.release(); }
};

/* The pipeline's describe: 4 x K frames of the octave g to 128 x K descriptors;
 * frames outside the octave keep zero columns. Each frame's descriptor is that of
 * its level described whole, however the work is split. */
std::vector<double> describe(const Octave &g, const std::vector<double> &P, int S, double magnif, int threads,
                             DescribeScratch &scratch);

} // namespace ke

#endif
