/* keyextract.cpp - SIFT keypoints and descriptors of an image, the whole pipeline in
 * one call, on threads.
 *
 *   [FRAMES, DESCRS, INFO] = keyextract(I, 'Name', value, ...)
 *
 * The help text is keyextract.m beside this file; toolbox/keypipeline.m is the same
 * pipeline written with the six modules, step by step, and gives the same bits.
 *
 * How: octave by octave, as the pipeline does, with the modules' own cores
 * (gaussblur, peakfind, keyfit, keyangle, keysig, through their headers). Each
 * stage is a phase split into independent parts run on threads (std::thread):
 *   - smoothing: strips of rows of each level (gaussblur's strips, each output row
 *     the same sums whichever thread makes it);
 *   - differences, doubling, subsampling: blocks of columns;
 *   - maxima: one part per DoG level and block of columns (the block copied with
 *     its border), the parts' maxima concatenated in the order of their linear
 *     indices, which is peakfind's order;
 *   - refinement and orientations: chunks of keypoints, results concatenated in
 *     input order (each keypoint is refined or oriented on its own);
 *   - descriptors: the rectangles of each level that the pipeline describes
 *     together (window_groups, computed here the same way, since a frame's
 *     descriptor depends in its last bits on the origin of the rectangle it is
 *     described in); a large rectangle gets its gradient computed in blocks of
 *     columns and its frames described in chunks.
 * No part depends on the split, so every thread count gives the same bits. The
 * workers never call the host; memory is C++ owned (released on every path), and
 * a failed allocation is rethrown once all threads have joined.
 * Memory: one octave at a time (its levels and its DoG, plus the gradient of the
 * level being described); the next octave starts from three levels of this one.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

#include "mex.h"
#include "mexsize.h"

#include "gaussblur.h"
#include "keyangle.h"
#include "keyextract.h"
#include "keyfit.h"
#include "keysig.h"
#include "peakfind.h"

/* ---- defaults (the one table; keypipeline.m's parse_options holds the same) ----
   The classical choices (the help text says why): the image doubled for the first
   octave, contrast 0.03 / S at S = 3, edge ratio 10. */
static const double DEFAULT_LEVELS = 3;
static const double DEFAULT_FIRST_OCTAVE = -1;
static const double DEFAULT_PEAK_THRESHOLD = 0.01;
static const double DEFAULT_EDGE_THRESHOLD = 10;
static const double DEFAULT_MAGNIF = 3;

static const double SIGMA0 = 1.6;
static const int SMIN = -1;
enum { NDESCR = 128 };

ke_options ke_default_options()
{
  ke_options o;
  o.levels = (int)DEFAULT_LEVELS;
  o.first_octave = (int)DEFAULT_FIRST_OCTAVE;
  o.peak_threshold = DEFAULT_PEAK_THRESHOLD;
  o.edge_threshold = DEFAULT_EDGE_THRESHOLD;
  o.magnif = DEFAULT_MAGNIF;
  return o;
}

/* ---- helpers ----------------------------------------------------------------- */

void ke_split(int n, int parts, int block, int k, int *begin, int *end)
{
  if (parts < 1) parts = 1;
  if (block < 1) block = 1;
  const long long blocks = ((long long)n + block - 1) / block;
  const long long b0 = blocks * k / parts, b1 = blocks * (k + 1) / parts;
  long long r0 = b0 * block, r1 = b1 * block;
  if (r0 > n) r0 = n;
  if (r1 > n) r1 = n;
  *begin = (int)r0;
  *end = (int)r1;
}

int ke_cfs_limit(long long quota, long long period)
{
  if (quota <= 0 || period <= 0) return 0;
  const long long n = (quota + period - 1) / period;
  return n > INT_MAX ? INT_MAX : (int)n;
}

int ke_cpu_max_limit(const char *text)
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
  return ke_cfs_limit(quota, period);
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

/* The CPU quota of this process's cgroup (v2: cpu.max of its group and of the groups
 * above it; v1: cpu.cfs_quota_us), 0 for none. */
static int cgroup_cpu_limit()
{
  const std::string self = read_text("/proc/self/cgroup");
  int limit = 0;
  size_t at = 0;
  while (at < self.size()) {
    size_t eol = self.find('\n', at);
    if (eol == std::string::npos) eol = self.size();
    const std::string line = self.substr(at, eol - at);
    at = eol + 1;
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    int here = 0;
    if (controllers.empty()) { /* v2: the group and its parents */
      for (;;) {
        const int l = ke_cpu_max_limit(read_text("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        if (l > 0 && (here == 0 || l < here)) here = l;
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
      }
    } else if (controllers.find("cpu") != std::string::npos) {
      for (const char *dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        const std::string q = read_text(std::string(dir) + path + "/cpu.cfs_quota_us");
        const std::string p = read_text(std::string(dir) + path + "/cpu.cfs_period_us");
        if (q.empty() || p.empty()) continue;
        here = ke_cfs_limit(std::atoll(q.c_str()), std::atoll(p.c_str()));
        break;
      }
    }
    if (here > 0 && (limit == 0 || here < limit)) limit = here;
  }
  return limit;
}

int ke_default_threads()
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
  return n > KE_MAX_THREADS ? KE_MAX_THREADS : n;
}

int ke_threads_ok(double v) { return v >= 1 && v <= KE_MAX_THREADS && v == std::floor(v); }

void ke_rootsift(double *d, int K)
{
  for (int k = 0; k < K; ++k) {
    double *c = d + (size_t)NDESCR * k;
    double n = 0;
    for (int i = 0; i < NDESCR; ++i) n += std::fabs(c[i]);
    if (n == 0) n = 1;
    for (int i = 0; i < NDESCR; ++i) c[i] = std::sqrt(c[i] / n);
  }
}

/* ---- threads ----------------------------------------------------------------- */

/* body(i) for i = 0 .. n-1 on up to `threads` threads, dynamically scheduled (each
 * thread takes the next part as it finishes one). An exception in a body stops the
 * rest and is rethrown once all have finished. The threads are std::threads started
 * once per extraction (Workers): the compiler's OpenMP runtime measured slower on a
 * busy machine (its waiting threads spin, taking the cores from the working ones),
 * and ThreadSanitizer sees these threads' synchronisation (it cannot see inside
 * that runtime). */
static thread_local int this_thread_index = 0;
static int thread_index() { return this_thread_index; }

/* The threads of one extraction, started once and joined at its end: between
 * phases they wait on a condition variable (not spinning). A phase is a count of
 * parts and a body; the calling thread works too. */
class Workers {
public:
  explicit Workers(int threads)
  {
    try {
      for (int t = 1; t < threads; ++t) pool_.emplace_back(&Workers::loop, this, t);
    } catch (...) { /* fewer threads: the ones there are do the work */
    }
  }
  ~Workers()
  {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto &th : pool_) th.join();
  }
  int size() const { return (int)pool_.size() + 1; }

  /* body(i) for i = 0 .. n-1 on `threads` threads (this one included) */
  void run(int n, int threads, const std::function<void(int)> &body)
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

private:
  void work()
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
  void loop(int index)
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
static thread_local Workers *current_workers = nullptr;

template <class F> static void parallel_for(int n, int threads, const F &body)
{
  if (n <= 0) return;
  if (threads > n) threads = n;
  Workers *w = current_workers;
  if (w && threads > w->size()) threads = w->size();
  if (threads <= 1 || !w || this_thread_index != 0) { /* no thread at all */
    for (int i = 0; i < n; ++i) body(i);
    return;
  }
  const std::function<void(int)> f = [&body](int i) { body(i); };
  w->run(n, threads, f);
}

/* A large uninitialised block of n doubles. It is not advised onto huge pages:
 * that halved the time of faulting it in, but where the kernel compacts memory for
 * them on demand (defrag "madvise"), the first call of a process stalled for a
 * third of a second while it did. */
struct FreeBlock {
  void operator()(double *p) const { std::free(p); }
};
typedef std::unique_ptr<double[], FreeBlock> Block;
static Block big_array(size_t n)
{
  void *p = std::malloc(sizeof(double) * (n ? n : 1));
  if (!p) throw std::bad_alloc();
  return Block((double *)p);
}

/* The pages of a new block touched by several threads, each on pages of its own
 * (the kernel clears a page at its first touch; threads writing rows of the same
 * columns would otherwise fault the same pages at once). */
static void fault_in(double *p, size_t n, int threads);

/* An uninitialised array of n doubles (the stages write every entry they read). */
template <class T> static std::unique_ptr<T[]> raw_array(size_t n) { return std::unique_ptr<T[]>(new T[n ? n : 1]); }

static double seconds_since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

static void fault_in(double *p, size_t n, int threads)
{
  const size_t page = 4096 / sizeof(double), chunk = 256 * page;
  if (n < 4 * chunk) return;
  parallel_for((int)((n + chunk - 1) / chunk), threads, [&](int k) {
    const size_t i0 = (size_t)k * chunk, i1 = std::min(n, (size_t)(k + 1) * chunk);
#if defined(__linux__)
    /* the whole pages of the range populated in one call, without a fault each */
    const uintptr_t a = ((uintptr_t)(p + i0) + 4095) & ~(uintptr_t)4095, b = (uintptr_t)(p + i1) & ~(uintptr_t)4095;
    if (b > a && madvise((void *)a, b - a, 23 /* MADV_POPULATE_WRITE */) == 0) return;
#endif
    for (size_t i = i0; i < i1; i += page) p[i] = 0;
  });
}

/* ---- scale space ------------------------------------------------------------- */

/* Columns per part of the column-parallel loops. */
enum { COL_PART = 32 };

/* gaussblur(src) into dst, both M x N, rows split among threads. */
static void smooth(double *dst, const double *src, int M, int N, double s, int threads)
{
  const int W = gaussian_halfwidth(s);
  if (W < 0) {
    parallel_for((N + COL_PART - 1) / COL_PART, threads, [&](int p) {
      const int c0 = p * COL_PART, c1 = std::min(N, c0 + COL_PART);
      std::memcpy(dst + (size_t)M * c0, src + (size_t)M * c0, sizeof(double) * (size_t)M * (c1 - c0));
    });
    return;
  }
  std::vector<double> g0((size_t)(2 * W + 1));
  gaussian_filter(g0.data(), s, W);
  const int strips = (M + GAUSSBLUR_STRIP - 1) / GAUSSBLUR_STRIP;
  const int T = std::max(1, std::min(threads, strips));
  std::vector<std::unique_ptr<double[]>> scratch((size_t)T);
  parallel_for(strips, T, [&](int k) {
    std::unique_ptr<double[]> &buf = scratch[(size_t)thread_index()];
    if (!buf) buf = raw_array<double>((size_t)GAUSSBLUR_STRIP * (size_t)N);
    const int j0 = k * GAUSSBLUR_STRIP, j1 = std::min(M, j0 + GAUSSBLUR_STRIP);
    gaussian_smooth_rows(dst, src, M, N, g0.data(), W, j0, j1, buf.get(), 0);
  });
}

/* The pipeline's double_image: linear interpolation onto the grid of half pixels,
 * the last row and column repeating the source's last. */
static void double_image(double *B, const double *A, int M, int N, int threads)
{
  const int M2 = 2 * M;
  parallel_for((N + COL_PART - 1) / COL_PART, threads, [&](int p) {
    const int c0 = p * COL_PART, c1 = std::min(N, c0 + COL_PART);
    std::vector<double> R0((size_t)M2), R1((size_t)M2);
    auto column = [&](int j, double *R) { /* column j of R, 2M x N */
      const double *a = A + (size_t)M * j;
      for (int i = 0; i < M; ++i) R[2 * i] = a[i];
      for (int i = 0; i + 1 < M; ++i) R[2 * i + 1] = 0.5 * (a[i] + a[i + 1]);
      R[M2 - 1] = a[M - 1];
    };
    column(c0, R0.data());
    for (int j = c0; j < c1; ++j) { /* R0 holds column j */
      double *b0 = B + (size_t)M2 * (2 * (size_t)j), *b1 = b0 + M2;
      std::memcpy(b0, R0.data(), sizeof(double) * (size_t)M2);
      if (j + 1 < N) {
        column(j + 1, R1.data());
        for (int i = 0; i < M2; ++i) b1[i] = 0.5 * (R0[i] + R1[i]);
        R0.swap(R1); /* column j + 1, reused for the next j */
      } else {
        std::memcpy(b1, R0.data(), sizeof(double) * (size_t)M2);
      }
    }
  });
}

/* Every step-th row and column of the M x N A into B (ceil(M/step) x ceil(N/step)). */
static void subsample(double *B, const double *A, int M, int N, int step, int threads)
{
  const int Mb = (M + step - 1) / step, Nb = (N + step - 1) / step;
  parallel_for((Nb + COL_PART - 1) / COL_PART, threads, [&](int p) {
    const int c0 = p * COL_PART, c1 = std::min(Nb, c0 + COL_PART);
    for (int j = c0; j < c1; ++j) {
      const double *a = A + (size_t)M * ((size_t)j * step);
      double *b = B + (size_t)Mb * j;
      for (int i = 0; i < Mb; ++i) b[i] = a[(size_t)i * step];
    }
  });
}

/* One octave of L levels, M x N each, level l at gp + l M N, DoG level l at dp + l M N.
 * gp and dp lie in blocks of their own (G, D) or in the first levels of the octave
 * before, whose block G then holds (its pages already faulted in). */
struct Octave {
  int M = 0, N = 0, L = 0;
  Block G, D;
  double *gp = nullptr, *dp = nullptr;
  size_t capacity_G = 0, capacity_D = 0; /* doubles gp and dp have */
  size_t MN() const { return (size_t)M * N; }
  double *level(int l) const { return gp + MN() * l; }
  double *dog(int l) const { return dp + MN() * l; }
};

/* Levels n .. L-1, each smoothed on from the one before. */
static void octave_levels(Octave &g, int n, int S, int threads)
{
  const double dk = std::sqrt(std::pow(2.0, 2.0 / S) - 1);
  for (int l = n; l < g.L; ++l) {
    /* the pipeline's level index l+1 (1-based): sigma0 2^((smin + l + 1 - 2) / S) dk */
    const double s = SIGMA0 * std::pow(2.0, (double)(SMIN + l - 1) / S) * dk;
    smooth(g.level(l), g.level(l - 1), g.M, g.N, s, threads);
  }
}

/* ---- extrema ----------------------------------------------------------------- */

static void *plain_alloc(size_t n)
{
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
static void *plain_grow(void *b, size_t n)
{
  void *p = std::realloc(b, n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
static void plain_free(void *b) { std::free(b); }

/* A buffer kept from one use to the next (its pages stay faulted in), grown when
 * a larger one is needed. Its contents are never relied on: keysig marks the
 * entries it computes on demand, and the crops are written whole. */
template <class T> struct Scratch {
  std::unique_ptr<T[]> p;
  size_t n = 0;
  T *get(size_t need)
  {
    if (n < need) {
      p.reset();
      n = 0;
      p = raw_array<T>(need);
      n = need;
    }
    return p.get();
  }
};

/* The 1-based linear indices of the strict maxima of the DoG (M x N x (L-1)) at least
 * pre, in increasing order: peakfind(D, pre), for the DoG levels l_first .. l_last
 * (the interior ones: 1 .. L-3 for all). dog(l) gives DoG level l, and levels l-1,
 * l and l+1 are adjacent in memory. */
template <class Dog>
static std::vector<int> dog_maxima(const Octave &g, const Dog &dog, int l_first, int l_last, double pre, int threads,
                                   std::vector<Scratch<double>> &copies)
{
  const int M = g.M, N = g.N, LD = g.L - 1;
  std::vector<int> out;
  if (M < 3 || N < 3 || LD < 3 || l_last < l_first) return out;
  const int nl = l_last - l_first + 1;
  /* part (level l, columns [c0, c1) of the interior 1 .. N-2) */
  const int inner = N - 2;
  /* many narrow blocks: each thread's copy of three levels of its block stays small */
  const int blocks = threads <= 1 ? 1 : std::max(1, std::min((inner + 63) / 64, (8 * threads + nl - 1) / nl));
  const int parts = nl * blocks;
  std::vector<std::vector<int>> found((size_t)parts);
  const peak_allocator alloc = {plain_alloc, plain_grow, plain_free};
  parallel_for(parts, threads, [&](int p) {
    const int l = l_first + p / blocks, b = p % blocks;
    int c0 = 0, c1 = 0;
    ke_split(inner, blocks, 1, b, &c0, &c1);
    if (c0 == c1) return;
    c0 += 1;
    c1 += 1; /* interior columns [c0, c1) */
    const int nc = c1 - c0 + 2;
    const double *src;
    if (blocks == 1) {
      src = dog(l - 1);
    } else { /* the block's columns with one more on each side, three levels */
      double *copy = copies[(size_t)thread_index()].get((size_t)M * nc * 3);
      for (int k = 0; k < 3; ++k)
        std::memcpy(copy + (size_t)M * nc * k, dog(l - 1 + k) + (size_t)M * (c0 - 1), sizeof(double) * (size_t)M * nc);
      src = copy;
    }
    const int dims[3] = {M, nc, 3};
    int K = 0;
    int *idx = find_local_maxima_with(src, dims, 3, pre, 3, &K, 0, &alloc);
    std::vector<int> &f = found[(size_t)p];
    try {
      f.resize((size_t)std::max(K, 0));
    } catch (...) {
      std::free(idx);
      throw;
    }
    for (int k = 0; k < K; ++k) { /* local (y, x, 1) to the octave's index */
      const int i = idx[k] - 1;
      const int y = i % M, x = (i / M) % nc;
      f[(size_t)k] = (int)((size_t)y + (size_t)M * (c0 - 1 + x) + g.MN() * l) + 1;
    }
    std::free(idx);
  });
  size_t total = 0;
  for (auto &f : found) total += f.size();
  out.reserve(total);
  for (auto &f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

/* Candidates (1-based octave indices) to the 3 x K x, y, level numbers keyfit takes. */
static std::vector<double> index_to_frames(const std::vector<int> &idx, int M, int N)
{
  std::vector<double> P(3 * idx.size());
  const long long MN = (long long)M * N;
  for (size_t k = 0; k < idx.size(); ++k) {
    const long long i = idx[k] - 1;
    P[3 * k] = (double)((i / M) % N);
    P[3 * k + 1] = (double)(i % M);
    P[3 * k + 2] = (double)(i / MN + SMIN);
  }
  return P;
}

/* Chunks of work items: at least 4 per thread when there are enough items. */
static int chunk_count(size_t items, int threads, int least)
{
  size_t c = (items + least - 1) / least;
  const size_t most = (size_t)threads * 4;
  if (c > most) c = most;
  return c < 1 ? 1 : (int)c;
}

/* keyfit(P, D, smin, threshold, r): the survivors in input order. */
static std::vector<double> refine(const std::vector<double> &P, const Octave &g, const double *D, double threshold,
                                  double r, int threads)
{
  const int K = (int)(P.size() / 3);
  std::vector<double> out;
  if (K == 0) return out;
  const int parts = chunk_count((size_t)K, threads, 64);
  std::vector<std::vector<double>> part((size_t)parts);
  parallel_for(parts, threads, [&](int p) {
    int k0 = 0, k1 = 0;
    ke_split(K, parts, 1, p, &k0, &k1);
    std::vector<double> &buf = part[(size_t)p];
    buf.resize(3 * (size_t)(k1 - k0));
    const int n = refine_keypoints(buf.data(), P.data() + 3 * (size_t)k0, k1 - k0, D, g.M, g.N, g.L - 1,
                                   SMIN, threshold, r);
    buf.resize(3 * (size_t)n);
  });
  for (auto &b : part) out.insert(out.end(), b.begin(), b.end());
  return out;
}

/* Q without the columns that equal an earlier one, in their order. */
static void drop_repeated_columns(std::vector<double> &Q)
{
  const size_t K = Q.size() / 3;
  if (K < 2) return;
  std::vector<size_t> order(K);
  for (size_t k = 0; k < K; ++k) order[k] = k;
  auto less = [&](size_t a, size_t b) {
    for (int r = 0; r < 3; ++r) {
      const double x = Q[3 * a + r], y = Q[3 * b + r];
      if (x < y) return true;
      if (y < x) return false;
    }
    return false;
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<char> drop(K, 0);
  for (size_t j = 1; j < K; ++j) {
    const size_t a = order[j - 1], b = order[j];
    if (Q[3 * a] == Q[3 * b] && Q[3 * a + 1] == Q[3 * b + 1] && Q[3 * a + 2] == Q[3 * b + 2]) drop[b] = 1;
  }
  size_t w = 0;
  for (size_t k = 0; k < K; ++k)
    if (!drop[k]) {
      for (int r = 0; r < 3; ++r) Q[3 * w + r] = Q[3 * k + r];
      ++w;
    }
  Q.resize(3 * w);
}

/* ---- orientations ------------------------------------------------------------ */

/* The notices of keyangle for the keypoints of one chunk (none arise from keyfit's
 * survivors, which lie inside the octave; kept so as not to lose them). */
static thread_local std::string *notice_sink = nullptr;
static void collect_notice(const char *line)
{
  if (notice_sink) notice_sink->append(line);
}

/* keyangle(Q, G, S, smin, sigma0): 4 x NL, in input order. */
static std::vector<double> orient(const std::vector<double> &Q, const Octave &g, int S, int threads,
                                  std::string *notices)
{
  const int K = (int)(Q.size() / 3);
  std::vector<double> out;
  if (K == 0) return out;
  const int parts = chunk_count((size_t)K, threads, 16);
  std::vector<std::vector<double>> part((size_t)parts);
  std::vector<std::string> said((size_t)parts);
  parallel_for(parts, threads, [&](int p) {
    int k0 = 0, k1 = 0;
    ke_split(K, parts, 1, p, &k0, &k1);
    notice_sink = &said[(size_t)p];
    int NL = 0;
    double *buf = compute_orientations(Q.data() + 3 * (size_t)k0, k1 - k0, g.gp, g.M, g.N, g.L, S, SMIN,
                                       SIGMA0, plain_alloc, plain_grow, collect_notice, &NL);
    notice_sink = nullptr;
    try {
      part[(size_t)p].assign(buf, buf + 4 * (size_t)NL);
    } catch (...) {
      std::free(buf);
      throw;
    }
    std::free(buf);
  });
  for (auto &b : part) out.insert(out.end(), b.begin(), b.end());
  for (auto &s : said) notices->append(s);
  return out;
}

/* ---- descriptors ------------------------------------------------------------- */

/* The run of each interval [a(k), b(k)], numbered from 1 in the order of the starts
 * (the pipeline's split_runs). */
static std::vector<double> split_runs(const std::vector<double> &a, const std::vector<double> &b, double gap)
{
  const size_t n = a.size();
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return a[i] < a[j]; });
  std::vector<double> id(n);
  double reach = -INFINITY, run = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t k = order[j];
    if (j == 0 || a[k] > reach + gap) run += 1;
    reach = j == 0 ? b[k] : std::max(reach, b[k]);
    id[k] = run;
  }
  return id;
}

struct Rect {
  int r0, r1, c0, c1;             /* rows and columns, 0-based, inclusive */
  std::vector<int> frames;        /* columns of P, in order */
};

/* The pipeline's window_groups: the rectangles of an M x N level holding the windows
 * of the frames at rounded positions (xi, yi) of half-widths W. */
static std::vector<Rect> window_groups(const std::vector<int> &sel, const std::vector<double> &xi,
                                       const std::vector<double> &yi, const std::vector<double> &W, int M, int N)
{
  const size_t n = sel.size();
  std::vector<double> c0(n), c1(n), r0(n), r1(n);
  double largest = -INFINITY, gap = -INFINITY;
  for (size_t k = 0; k < n; ++k) {
    c0[k] = std::max(xi[k] - W[k] - 1, 0.0);
    c1[k] = std::min(xi[k] + W[k] + 1, (double)(N - 1));
    r0[k] = std::max(yi[k] - W[k] - 1, 0.0);
    r1[k] = std::min(yi[k] + W[k] + 1, (double)(M - 1));
    largest = std::max(largest, (r1[k] - r0[k] + 1) * (c1[k] - c0[k] + 1));
    gap = std::max(gap, W[k]);
  }
  std::vector<Rect> whole(1);
  whole[0] = {0, M - 1, 0, N - 1, sel};
  const double cover = 0.7 * M * N;
  if (largest >= cover) return whole;
  const std::vector<double> band = split_runs(c0, c1, gap);
  std::vector<double> a(n), b(n);
  for (size_t k = 0; k < n; ++k) {
    const double shift = band[k] * (M + gap + 1);
    a[k] = r0[k] + shift;
    b[k] = r1[k] + shift;
  }
  const std::vector<double> g = split_runs(a, b, gap);
  int ng = 0;
  for (size_t k = 0; k < n; ++k) ng = std::max(ng, (int)g[k]);
  std::vector<Rect> R((size_t)ng);
  std::vector<char> seen((size_t)ng, 0);
  for (size_t k = 0; k < n; ++k) {
    Rect &r = R[(size_t)g[k] - 1];
    if (!seen[(size_t)g[k] - 1]) {
      seen[(size_t)g[k] - 1] = 1;
      r.r0 = (int)r0[k], r.r1 = (int)r1[k], r.c0 = (int)c0[k], r.c1 = (int)c1[k];
    } else {
      r.r0 = std::min(r.r0, (int)r0[k]), r.r1 = std::max(r.r1, (int)r1[k]);
      r.c0 = std::min(r.c0, (int)c0[k]), r.c1 = std::max(r.c1, (int)c1[k]);
    }
    r.frames.push_back(sel[k]);
  }
  double area = 0;
  for (auto &r : R) area += (double)(r.r1 - r.r0 + 1) * (double)(r.c1 - r.c0 + 1);
  if (area < cover) return R;
  return whole;
}

/* The descriptors' scratch, for the whole call: one gradient buffer and crop for
 * the rectangles described on all threads, and one of each per thread for the
 * rectangles described one per thread. */
struct DescribeScratch {
  Scratch<float> gradient;
  Scratch<double> crop;
  std::vector<Scratch<float>> thread_gradient;
  std::vector<Scratch<double>> thread_crop;
  explicit DescribeScratch(int threads) : thread_gradient((size_t)threads), thread_crop((size_t)threads) {}
};

/* Frames per chunk of a rectangle described on several threads. */
enum { DESCRIBE_CHUNK = 32 };

/* The descriptors of the frames of one rectangle of a level, as keysig gives them for
 * the level cropped to the rectangle: into d (128 x K of all frames). */
static void describe_rect(const Rect &r, const double *level, int M, const std::vector<double> &P, int S,
                          int smin_level, double magnif, double *d, int threads, Scratch<float> &gradient,
                          Scratch<double> &crop)
{
  const int Mc = r.r1 - r.r0 + 1, Nc = r.c1 - r.c0 + 1;
  const int K = (int)r.frames.size();
  const double *Gc = level + (size_t)r.r0 + (size_t)M * r.c0;
  if (Mc != M) { /* the crop's columns copied on all threads */
    double *c_pt = crop.get((size_t)Mc * Nc);
    const double *from = Gc;
    parallel_for(threads <= 1 ? 1 : (Nc + COL_PART - 1) / COL_PART, threads, [&](int p) {
      const int a = threads <= 1 ? 0 : p * COL_PART, b = threads <= 1 ? Nc : std::min(Nc, a + COL_PART);
      for (int c = a; c < b; ++c) std::memcpy(c_pt + (size_t)Mc * c, from + (size_t)M * c, sizeof(double) * Mc);
    });
    Gc = c_pt;
  }
  std::vector<double> Q(4 * (size_t)K);
  for (int k = 0; k < K; ++k) {
    const double *p = &P[4 * (size_t)r.frames[(size_t)k]];
    Q[4 * (size_t)k] = p[0] - r.c0;
    Q[4 * (size_t)k + 1] = p[1] - r.r0;
    Q[4 * (size_t)k + 2] = p[2];
    Q[4 * (size_t)k + 3] = p[3];
  }
  const size_t count = (size_t)Mc * Nc;
  const int buffer_size = (int)((count + 127) & ~(size_t)127);
  float *const buffer_pt = gradient.get(2 * (size_t)buffer_size);
  std::vector<float> blocks((size_t)NDESCR * K, 0.0f);
  const float sigma0 = (float)SIGMA0, mag = (float)magnif;
  if (threads <= 1 || K < 2 * DESCRIBE_CHUNK) {
    compute_descriptors_on_demand(Gc, buffer_pt, buffer_size, Mc, Nc, 1, Q.data(), K, 0, sigma0, S, smin_level, 4,
                                  8, mag, blocks.data());
  } else {
    /* the whole gradient first, in blocks of columns, then the frames in chunks */
    const int inner = Nc - 2;
    if (Mc >= 3 && inner > 0) {
      const int parts = std::min((inner + COL_PART - 1) / COL_PART, 4 * threads);
      parallel_for(parts, threads, [&](int p) {
        int x0 = 0, x1 = 0;
        ke_split(inner, parts, 1, p, &x0, &x1);
        if (x0 == x1) return;
        const size_t off = (size_t)Mc * x0; /* column x0 + 1 - 1 */
        compute_polar_gradient(Gc + off, Mc, x1 - x0 + 2, 1, buffer_pt + off, buffer_size);
      });
    }
    /* chunks of at most DESCRIBE_CHUNK frames, at least 4 per thread where there are enough */
    const int chunk = std::max(4, std::min((int)DESCRIBE_CHUNK, K / (4 * threads)));
    const int parts = (K + chunk - 1) / chunk;
    parallel_for(parts, threads, [&](int p) {
      const int k0 = p * chunk, k1 = std::min(K, k0 + chunk);
      compute_descriptors(buffer_pt, buffer_size, Mc, Nc, 1, Q.data() + 4 * (size_t)k0, k1 - k0, 0, sigma0, S,
                          smin_level, 4, 8, mag, blocks.data() + (size_t)NDESCR * k0);
    });
  }
  for (int k = 0; k < K; ++k) {
    double *out = d + (size_t)NDESCR * r.frames[(size_t)k];
    const float *in = blocks.data() + (size_t)NDESCR * k;
    for (int i = 0; i < NDESCR; ++i) out[i] = (double)in[i];
  }
}

/* The pipeline's describe: 4 x K frames of the octave to 128 x K descriptors; frames
 * outside the octave keep zero columns. */
static std::vector<double> describe(const Octave &g, const std::vector<double> &P, int S, double magnif, int threads,
                                    DescribeScratch &scratch)
{
  const int K = (int)(P.size() / 4);
  std::vector<double> d((size_t)NDESCR * K, 0.0);
  if (K == 0) return d;
  const int M = g.M, N = g.N, L = g.L;
  std::vector<double> li((size_t)K), xi((size_t)K), yi((size_t)K);
  for (int k = 0; k < K; ++k) {
    li[(size_t)k] = std::floor(P[4 * (size_t)k + 2] + 0.5) - SMIN;
    xi[(size_t)k] = std::floor(P[4 * (size_t)k] + 0.5);
    yi[(size_t)k] = std::floor(P[4 * (size_t)k + 1] + 0.5);
  }
  struct Task {
    int level;
    Rect rect;
  };
  std::vector<Task> small, large;
  for (int l = 0; l < L; ++l) {
    std::vector<int> sel;
    std::vector<double> sx, sy, sw;
    for (int k = 0; k < K; ++k) {
      const double a = li[(size_t)k], x = xi[(size_t)k], y = yi[(size_t)k];
      if (a >= 0 && a <= L - 1 && x >= 0 && x <= N - 1 && y >= 0 && y <= M - 1 && a == l) {
        sel.push_back(k);
        sx.push_back(x);
        sy.push_back(y);
        double w = std::floor(std::sqrt(2.0) * magnif * SIGMA0 * std::pow(2.0, P[4 * (size_t)k + 2] / S) * 2.5 + 0.5) + 1;
        if (!std::isfinite(w)) w = std::max(M, N);
        sw.push_back(w);
      }
    }
    if (sel.empty()) continue;
    for (Rect &r : window_groups(sel, sx, sy, sw, M, N)) {
      const bool big = threads > 1 && r.frames.size() >= 2 * DESCRIBE_CHUNK;
      (big ? large : small).push_back(Task{l, std::move(r)});
    }
  }
  /* the rectangles with the most frames first: the last ones to start are short */
  std::stable_sort(small.begin(), small.end(),
                   [](const Task &a, const Task &b) { return a.rect.frames.size() > b.rect.frames.size(); });
  parallel_for((int)small.size(), threads, [&](int t) {
    const Task &task = small[(size_t)t];
    const size_t me = (size_t)thread_index();
    describe_rect(task.rect, g.level(task.level), M, P, S, task.level + SMIN, magnif, d.data(), 1,
                  scratch.thread_gradient[me], scratch.thread_crop[me]);
  });
  for (const Task &task : large)
    describe_rect(task.rect, g.level(task.level), M, P, S, task.level + SMIN, magnif, d.data(), threads,
                  scratch.gradient, scratch.crop);
  return d;
}

/* |D| of the quadratic fit at each frame's refined position (the pipeline's
 * dog_contrast), D the DoG as it is held (negated). */
static std::vector<double> dog_contrast(const Octave &g, const std::vector<double> &P)
{
  const int K = (int)(P.size() / 4);
  const int M = g.M, N = g.N, L = g.L - 1;
  std::vector<double> c((size_t)K, 0.0);
  if (K == 0 || M < 3 || N < 3 || L < 3) return c;
  const double *D = g.dp;
  const long long xo = M, so = (long long)M * N;
  for (int j = 0; j < K; ++j) {
    const double *p = &P[4 * (size_t)j];
    const double xi = std::min(std::max(std::round(p[0]), 1.0), (double)(N - 2));
    const double yi = std::min(std::max(std::round(p[1]), 1.0), (double)(M - 2));
    const double li = std::min(std::max(std::round(p[2]) - SMIN, 1.0), (double)(L - 2));
    const long long k = (long long)yi + M * (long long)xi + so * (long long)li;
    const double d0 = D[k];
    const double dx = 0.5 * (D[k + xo] - D[k - xo]);
    const double dy = 0.5 * (D[k + 1] - D[k - 1]);
    const double ds = 0.5 * (D[k + so] - D[k - so]);
    const double dxx = D[k + xo] + D[k - xo] - 2 * d0;
    const double dyy = D[k + 1] + D[k - 1] - 2 * d0;
    const double dss = D[k + so] + D[k - so] - 2 * d0;
    const double dxy = 0.25 * (D[k + xo + 1] + D[k - xo - 1] - D[k - xo + 1] - D[k + xo - 1]);
    const double dxs = 0.25 * (D[k + xo + so] + D[k - xo - so] - D[k - xo + so] - D[k + xo - so]);
    const double dys = 0.25 * (D[k + 1 + so] + D[k - 1 - so] - D[k + 1 - so] - D[k - 1 + so]);
    const double ox = p[0] - xi, oy = p[1] - yi, os = p[2] - SMIN - li;
    c[(size_t)j] = std::fabs(d0 + dx * ox + dy * oy + ds * os +
                             0.5 * (dxx * (ox * ox) + dyy * (oy * oy) + dss * (os * os)) + dxy * ox * oy +
                             dxs * ox * os + dys * oy * os);
  }
  return c;
}

/* ---- the extraction ---------------------------------------------------------- */

static void append_format(std::string *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void append_format(std::string *s, const char *fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  s->append(line);
}

void ke_extract(const double *I, int M_img, int N_img, const ke_options &opts, ke_result *res)
{
  using clock = std::chrono::steady_clock;
  const clock::time_point t_start = clock::now();
  const int S = opts.levels;
  const int T_all = opts.threads < 1 ? 1 : opts.threads;
  /* the threads, for the whole call (joined on every way out) */
  struct Install {
    Workers *before;
    std::unique_ptr<Workers> mine;
    explicit Install(int T) : before(current_workers)
    {
      if (T > 1) mine.reset(new Workers(T));
      current_workers = mine.get();
    }
    ~Install()
    {
      current_workers = before;
    }
  } install(T_all);
  const double threshold = opts.peak_threshold * (std::pow(2.0, 1.0 / S) - 1) / (std::pow(2.0, 1.0 / 3) - 1);
  const bool describe_only = opts.describe_only;
  const int KF = describe_only ? opts.nframes : 0;

  std::vector<double> frame_octave, frame_level, given((size_t)NDESCR * KF, 0.0);
  if (describe_only) {
    frame_octave.resize((size_t)KF);
    frame_level.resize((size_t)KF);
    for (int k = 0; k < KF; ++k) {
      const double t = std::log2(opts.frames[4 * (size_t)k + 2] / SIGMA0);
      const double oct = std::max(std::floor(t + 0.5 / S), (double)opts.first_octave);
      frame_octave[(size_t)k] = oct;
      frame_level[(size_t)k] = std::min(std::max(S * (t - oct), SMIN - 0.49), S + 1.49);
    }
  }

  std::vector<std::vector<double>> frame_parts, descr_parts, contrast_parts;
  std::vector<double> carry;     /* 4 x C frames of the previous octave, described here */
  std::vector<int> carry_cols;

  int o = opts.first_octave;
  Octave g;
  DescribeScratch scratch(T_all);
  std::vector<Scratch<double>> copies((size_t)T_all); /* the maxima's column blocks */
  int noct = 0;
  int T = T_all;
  while (noct < opts.octaves && !(describe_only && KF == 0)) {
    /* ---- the Gaussian octave --------------------------------------------------- */
    clock::time_point t = clock::now();
    const int L = S + 3;
    /* a small octave is not worth many threads in its pixel phases (scale space,
     * maxima): their start and wait cost more; the phases of frames (refinement,
     * orientations, descriptors) take every thread, in chunks sized by the frames */
    {
      const long long px = noct == 0 ? (long long)M_img * N_img * (o < 0 ? 1LL << (-2 * o) : 1) : (long long)g.M * g.N / 4;
      T = (int)std::max(1LL, std::min((long long)T_all, px / std::max(1LL, opts.octave_grain)));
    }
    if (noct == 0) {
      /* the base: the image doubled -o times or every 2^o-th pixel */
      /* the base's block is made large enough for the DoG, which takes it (and its
       * faulted pages) once the first level is smoothed from it */
      Block base;
      size_t base_capacity = 0;
      const size_t window = describe_only ? 1 : std::isfinite(opts.max_features) ? L - 1 : 3;
      int Mb = M_img, Nb = N_img;
      const double *src = I;
      for (int k = 0; k < -o; ++k) {
        const size_t n = (size_t)4 * Mb * Nb, cap = k == -o - 1 ? n * window : n;
        Block B = big_array(cap);
        fault_in(B.get(), cap, T);
        base_capacity = cap;
        if ((size_t)Mb * Nb > 0) double_image(B.get(), src, Mb, Nb, T);
        base = std::move(B);
        src = base.get();
        Mb *= 2;
        Nb *= 2;
      }
      if (o > 0) {
        const int step = 1 << o;
        const int Ms = (Mb + step - 1) / step, Ns = (Nb + step - 1) / step;
        base_capacity = (size_t)Ms * Ns * window;
        Block B = big_array(base_capacity);
        fault_in(B.get(), base_capacity, T);
        if ((size_t)Ms * Ns > 0) subsample(B.get(), src, Mb, Nb, step, T);
        base = std::move(B);
        src = base.get();
        Mb = Ms;
        Nb = Ns;
      }
      if (std::min(Mb, Nb) < 3) break;
      g.M = Mb;
      g.N = Nb;
      g.L = L;
      g.capacity_G = g.MN() * L;
      g.G = big_array(g.capacity_G);
      g.gp = g.G.get();
      fault_in(g.gp, g.capacity_G, T);
      const double sigma_camera = 0.5 * std::pow(2.0, -o);
      const double sigma_first = SIGMA0 * std::pow(2.0, (double)SMIN / S);
      smooth(g.level(0), src, Mb, Nb,
             std::sqrt(std::max(std::pow(sigma_first, 2.0) - std::pow(sigma_camera, 2.0), 0.0)), T);
      if (!describe_only && base && base_capacity >= g.MN() * window) {
        g.D = std::move(base);
        g.dp = g.D.get();
        g.capacity_D = base_capacity;
      }
      base.reset();
      octave_levels(g, 1, S, T);
    } else {
      if (std::min(g.M / 2, g.N / 2) < 8) break;
      Octave next;
      next.M = (g.M + 1) / 2;
      next.N = (g.N + 1) / 2;
      next.L = L;
      /* the DoG's block is reused when it is still held ('MaxFeatures'). The new
       * levels (and the DoG window of three levels) go into this octave's levels
       * 0 .. S-1, which are not read again, where they fit: no new pages to fault
       * in; otherwise into a block of their own, and the levels of the octave before
       * go as soon as their three are taken */
      next.capacity_G = next.MN() * L;
      const bool window_here = !std::isfinite(opts.max_features) && !describe_only;
      const size_t need = next.capacity_G + (window_here ? next.MN() * 3 : 0);
      const bool inside = need <= g.MN() * (size_t)S;
      if (inside) {
        next.G = std::move(g.G);
        next.gp = g.gp;
      } else {
        next.G = big_array(next.capacity_G);
        next.gp = next.G.get();
        fault_in(next.gp, next.capacity_G, T);
      }
      for (int k = 0; k < 3; ++k) subsample(next.level(k), g.level(S + k), g.M, g.N, 2, T);
      if (inside && window_here) {
        next.dp = next.gp + next.capacity_G;
        next.capacity_D = next.MN() * 3;
      } else {
        next.D = std::move(g.D);
        next.dp = next.D.get();
        next.capacity_D = g.capacity_D;
      }
      g = std::move(next);
      octave_levels(g, 3, S, T);
    }
    const int M = g.M, N = g.N;
    /* The DoG: every level at once when the contrast of the frames is needed at the
     * end ('MaxFeatures'); otherwise three levels at a time, those the maxima and the
     * refinement of one level read (keyfit never leaves a keypoint's level), each
     * difference computed again where the windows overlap. */
    const bool whole_dog = std::isfinite(opts.max_features);
    const int dog_levels = whole_dog ? L - 1 : 3;
    /* DoG levels first .. first + n - 1 into the block from its level `at` on */
    auto differences = [&](int first, int n, int at) {
      const int cols = N * n;
      parallel_for((cols + COL_PART - 1) / COL_PART, T, [&](int p) {
        const int c0 = p * COL_PART, c1 = std::min(cols, c0 + COL_PART);
        const double *a = g.level(first) + (size_t)M * c0, *b = a + g.MN();
        double *d = g.dog(at) + (size_t)M * c0;
        const size_t n_el = (size_t)M * (c1 - c0);
        for (size_t i = 0; i < n_el; ++i) d[i] = b[i] - a[i];
      });
    };
    if (!describe_only) {
      if (!g.dp || g.capacity_D < g.MN() * dog_levels) {
        g.D.reset();
        g.capacity_D = g.MN() * dog_levels;
        g.D = big_array(g.capacity_D);
        g.dp = g.D.get();
        fault_in(g.dp, g.capacity_D, T);
      }
      if (whole_dog) differences(0, L - 1, 0);
    }
    res->t_scalespace += seconds_since(t);
    noct += 1;
    res->octaves.push_back(o);
    res->sizes.push_back(M);
    res->sizes.push_back(N);
    const bool last = noct >= opts.octaves || std::min(M / 2, N / 2) < 8;

    if (describe_only) {
      t = clock::now();
      std::vector<int> sel;
      for (int k = 0; k < KF; ++k) {
        if (last ? frame_octave[(size_t)k] >= o : frame_octave[(size_t)k] == o) sel.push_back(k);
        if (last && frame_octave[(size_t)k] >= o)
          frame_level[(size_t)k] = std::min(
              std::max(S * (std::log2(opts.frames[4 * (size_t)k + 2] / SIGMA0) - o), SMIN - 0.49), S + 1.49);
      }
      if (!sel.empty()) {
        std::vector<double> P(4 * sel.size());
        const double scale = std::pow(2.0, o);
        for (size_t j = 0; j < sel.size(); ++j) {
          const double *f = opts.frames + 4 * (size_t)sel[j];
          P[4 * j] = (f[0] - 1) / scale;
          P[4 * j + 1] = (f[1] - 1) / scale;
          P[4 * j + 2] = frame_level[(size_t)sel[j]];
          P[4 * j + 3] = f[3];
        }
        const std::vector<double> d = describe(g, P, S, opts.magnif, T_all, scratch);
        for (size_t j = 0; j < sel.size(); ++j)
          std::memcpy(&given[(size_t)NDESCR * sel[j]], &d[NDESCR * j], sizeof(double) * NDESCR);
      }
      res->t_describe += seconds_since(t);
      res->maxima.push_back(0);
      res->minima.push_back(0);
      res->refined.push_back(0);
      res->masked.push_back(0);
      res->oriented.push_back((double)sel.size());
      bool all_below = true;
      for (int k = 0; k < KF; ++k) all_below = all_below && frame_octave[(size_t)k] <= o;
      if (last || all_below) break;
      o += 1;
      continue;
    }

    /* ---- extrema and their refinement --------------------------------------- */
    const double pre = 0.8 * threshold;
    /* D negated in place: the minima of the DoG are the maxima of -D */
    auto negate = [&](int first, int n) {
      const size_t count = g.MN() * n;
      const int parts = (int)std::min<size_t>((count + 65535) / 65536, 64 * (size_t)T);
      parallel_for(parts, T, [&](int p) {
        double *d = g.dog(first);
        const size_t i0 = count * p / parts, i1 = count * (p + 1) / parts;
        for (size_t i = i0; i < i1; ++i) d[i] = -d[i];
      });
    };
    std::vector<double> Q, Qmin;
    size_t nmax = 0, nmin = 0;
    if (whole_dog) {
      auto dog = [&](int l) { return (const double *)g.dog(l); };
      t = clock::now();
      const std::vector<int> imax = dog_maxima(g, dog, 1, L - 3, pre, T, copies);
      res->t_peaks += seconds_since(t);
      t = clock::now();
      Q = refine(index_to_frames(imax, M, N), g, g.dp, threshold, opts.edge_threshold, T_all);
      res->t_refine += seconds_since(t);
      t = clock::now();
      negate(0, L - 1);
      const std::vector<int> imin = dog_maxima(g, dog, 1, L - 3, pre, T, copies);
      res->t_peaks += seconds_since(t);
      t = clock::now();
      Qmin = refine(index_to_frames(imin, M, N), g, g.dp, threshold, opts.edge_threshold, T_all);
      res->t_refine += seconds_since(t);
      nmax = imax.size();
      nmin = imin.size();
    } else {
      /* level by level: the window holds DoG levels l-1, l, l+1; keyfit gets the
       * address the octave's level 0 would have, and reads only those three */
      for (int l = 1; l <= L - 3; ++l) {
        t = clock::now();
        if (l == 1) {
          differences(0, 3, 0);
        } else { /* levels l-1 and l are held negated in the window's places 1 and 2:
                  * each moves down one place (one after the other: the places overlap) */
          const size_t count = g.MN();
          const int parts = (int)std::min<size_t>((count + 65535) / 65536, 64 * (size_t)T);
          for (int k = 0; k < 2; ++k)
            parallel_for(parts, T, [&](int p) {
              double *d = g.dog(k);
              const double *from = g.dog(k + 1);
              const size_t i0 = count * p / parts, i1 = count * (p + 1) / parts;
              for (size_t i = i0; i < i1; ++i) d[i] = -from[i];
            });
          differences(l + 1, 1, 2);
        }
        res->t_scalespace += seconds_since(t);
        auto dog = [&](int k) { return (const double *)g.dog(k - (l - 1)); };
        const double *D0 = (const double *)((uintptr_t)g.dp - sizeof(double) * g.MN() * (size_t)(l - 1));
        t = clock::now();
        const std::vector<int> imax = dog_maxima(g, dog, l, l, pre, T, copies);
        res->t_peaks += seconds_since(t);
        t = clock::now();
        const std::vector<double> q =
            refine(index_to_frames(imax, M, N), g, D0, threshold, opts.edge_threshold, T_all);
        Q.insert(Q.end(), q.begin(), q.end());
        res->t_refine += seconds_since(t);
        t = clock::now();
        negate(0, 3);
        const std::vector<int> imin = dog_maxima(g, dog, l, l, pre, T, copies);
        res->t_peaks += seconds_since(t);
        t = clock::now();
        const std::vector<double> qn =
            refine(index_to_frames(imin, M, N), g, D0, threshold, opts.edge_threshold, T_all);
        Qmin.insert(Qmin.end(), qn.begin(), qn.end());
        res->t_refine += seconds_since(t);
        nmax += imax.size();
        nmin += imin.size();
      }
    }
    t = clock::now();
    Q.insert(Q.end(), Qmin.begin(), Qmin.end());
    drop_repeated_columns(Q);
    res->t_refine += seconds_since(t);
    res->maxima.push_back((double)nmax);
    res->minima.push_back((double)nmin);
    if (!whole_dog) { /* the window is not read again: its memory serves the descriptors */
      g.D.reset();
      g.dp = nullptr;
      g.capacity_D = 0;
    }
    for (auto &c : copies) c = Scratch<double>();
    res->refined.push_back((double)(Q.size() / 3));

    if (opts.mask && !Q.empty()) {
      const double scale = std::pow(2.0, o);
      size_t w = 0;
      for (size_t k = 0; k < Q.size() / 3; ++k) {
        const double x = std::min(std::max(std::round(scale * Q[3 * k]) + 1, 1.0), (double)N_img);
        const double y = std::min(std::max(std::round(scale * Q[3 * k + 1]) + 1, 1.0), (double)M_img);
        if (opts.mask[(size_t)(y - 1) + (size_t)M_img * (size_t)(x - 1)]) {
          for (int r = 0; r < 3; ++r) Q[3 * w + r] = Q[3 * k + r];
          ++w;
        }
      }
      Q.resize(3 * w);
    }
    res->masked.push_back((double)(Q.size() / 3));

    /* ---- orientations ----------------------------------------------------------- */
    t = clock::now();
    std::vector<double> P;
    if (opts.upright) {
      P.resize(Q.size() / 3 * 4);
      for (size_t k = 0; k < Q.size() / 3; ++k) {
        P[4 * k] = Q[3 * k];
        P[4 * k + 1] = Q[3 * k + 1];
        P[4 * k + 2] = Q[3 * k + 2];
        P[4 * k + 3] = 0;
      }
    } else {
      P = orient(Q, g, S, T_all, &res->log);
    }
    res->t_orient += seconds_since(t);
    const int KP = (int)(P.size() / 4);
    res->oriented.push_back(KP);

    /* ---- descriptors ------------------------------------------------------------ */
    t = clock::now();
    std::vector<char> defer((size_t)KP, 0);
    const double half_n = std::ceil(N / 2.0) - 1, half_m = std::ceil(M / 2.0) - 1;
    std::vector<double> here(carry);
    for (int k = 0; k < KP; ++k) {
      const double *p = &P[4 * (size_t)k];
      defer[(size_t)k] = p[2] >= S - 0.5 && !last && std::floor(p[0] / 2 + 0.5) <= half_n &&
                         std::floor(p[1] / 2 + 0.5) <= half_m;
      if (!defer[(size_t)k]) here.insert(here.end(), p, p + 4);
    }
    const std::vector<double> dh = describe(g, here, S, opts.magnif, T_all, scratch);
    const size_t nc = carry.size() / 4;
    for (size_t j = 0; j < nc; ++j)
      std::memcpy(&descr_parts.back()[(size_t)NDESCR * carry_cols[j]], &dh[NDESCR * j], sizeof(double) * NDESCR);
    std::vector<double> d((size_t)NDESCR * KP, 0.0);
    carry.clear();
    carry_cols.clear();
    size_t h = nc;
    for (int k = 0; k < KP; ++k) {
      const double *p = &P[4 * (size_t)k];
      if (defer[(size_t)k]) {
        carry.push_back(p[0] / 2);
        carry.push_back(p[1] / 2);
        carry.push_back(p[2] - S);
        carry.push_back(p[3]);
        carry_cols.push_back(k);
      } else {
        std::memcpy(&d[(size_t)NDESCR * k], &dh[NDESCR * h], sizeof(double) * NDESCR);
        ++h;
      }
    }
    res->t_describe += seconds_since(t);

    if (std::isfinite(opts.max_features)) contrast_parts.push_back(dog_contrast(g, P));
    std::vector<double> F(4 * (size_t)KP);
    const double scale = std::pow(2.0, o);
    for (int k = 0; k < KP; ++k) {
      const double *p = &P[4 * (size_t)k];
      F[4 * (size_t)k] = scale * p[0] + 1;
      F[4 * (size_t)k + 1] = scale * p[1] + 1;
      F[4 * (size_t)k + 2] = scale * SIGMA0 * std::pow(2.0, p[2] / S);
      F[4 * (size_t)k + 3] = p[3];
    }
    frame_parts.push_back(std::move(F));
    descr_parts.push_back(std::move(d));

    if (opts.verbose)
      append_format(&res->log, "keyextract: octave %d (%d x %d): %d maxima, %d minima, %d refined, %d frames\n", o, M,
                    N, (int)res->maxima.back(), (int)res->minima.back(), (int)res->refined.back(), KP);
    o += 1;
  }
  g = Octave();
  scratch = DescribeScratch(0);
  copies.clear();

  std::vector<double> &frames = res->frames, &descrs = res->descrs;
  std::vector<double> contrast;
  if (describe_only) {
    frames.assign(opts.frames, opts.frames + 4 * (size_t)KF);
    descrs = std::move(given);
  } else {
    for (auto &f : frame_parts) frames.insert(frames.end(), f.begin(), f.end());
    for (auto &d : descr_parts) descrs.insert(descrs.end(), d.begin(), d.end());
    for (auto &c : contrast_parts) contrast.insert(contrast.end(), c.begin(), c.end());
  }
  frame_parts.clear();
  descr_parts.clear();

  /* frames a NaN pixel reached (a non-finite entry) are dropped */
  size_t K = frames.size() / 4, w = 0;
  for (size_t k = 0; k < K; ++k) {
    bool finite = true;
    for (int r = 0; r < 4; ++r) finite = finite && std::isfinite(frames[4 * k + r]);
    for (int r = 0; r < NDESCR; ++r) finite = finite && std::isfinite(descrs[NDESCR * k + r]);
    if (!finite) continue;
    if (w != k) {
      std::memmove(&frames[4 * w], &frames[4 * k], sizeof(double) * 4);
      std::memmove(&descrs[NDESCR * w], &descrs[NDESCR * k], sizeof(double) * NDESCR);
      if (!contrast.empty()) contrast[w] = contrast[k];
    }
    ++w;
  }
  res->dropped = (double)(K - w);
  K = w;
  frames.resize(4 * K);
  descrs.resize(NDESCR * K);

  if (!describe_only && std::isfinite(opts.max_features) && (double)K > opts.max_features) {
    /* the strongest by contrast, a stable descending sort (NaN first, as the host sorts) */
    std::vector<size_t> order(K);
    for (size_t k = 0; k < K; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double x = contrast[a], y = contrast[b];
      if (std::isnan(x)) return !std::isnan(y);
      if (std::isnan(y)) return false;
      return x > y;
    });
    const size_t keep_n = (size_t)opts.max_features;
    std::vector<size_t> keep(order.begin(), order.begin() + keep_n);
    std::sort(keep.begin(), keep.end());
    for (size_t j = 0; j < keep_n; ++j) {
      std::memmove(&frames[4 * j], &frames[4 * keep[j]], sizeof(double) * 4);
      std::memmove(&descrs[NDESCR * j], &descrs[NDESCR * keep[j]], sizeof(double) * NDESCR);
    }
    frames.resize(4 * keep_n);
    descrs.resize(NDESCR * keep_n);
  }
  if (opts.rootsift) ke_rootsift(descrs.data(), (int)(descrs.size() / NDESCR));
  res->t_total = seconds_since(t_start);
}

/* ---- gateway ------------------------------------------------------------------ */
#ifndef KEYEXTRACT_ENGINE_ONLY

/* The host prefixes every message (errors and the warning) with "keyextract: ". */

static int is_real_numeric_scalar(const mxArray *a)
{
  if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != 1) return 0;
  return !std::isnan(mxGetScalar(a));
}

static bool same_name_folded(const char *a, const char *b)
{
  for (;; ++a, ++b) {
    const char ca = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
    const char cb = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

/* A 1 x n character array as a string (false when it is none). */
static bool row_string(const mxArray *a, std::string *out)
{
  if (!mxIsChar(a) || mxGetNumberOfDimensions(a) != 2 || mxGetM(a) != 1) return false;
  char *s = mxArrayToString(a);
  if (!s) return false;
  *out = s;
  mxFree(s);
  return true;
}

/* A true/false option: logical or numeric, one element, 0 or 1. */
static bool flag_value(const mxArray *v, bool *out)
{
  if (!(mxIsLogical(v) || mxIsNumeric(v)) || mxGetNumberOfElements(v) != 1 || mxIsSparse(v)) return false;
  if (mxIsComplex(v)) return false;
  const double x = mxIsLogical(v) ? (double)mxGetLogicals(v)[0] : mxGetScalar(v);
  if (!(x == 0 || x == 1)) return false;
  *out = x == 1;
  return true;
}

struct GatewayOptions {
  ke_options o;
  std::vector<unsigned char> mask;
  bool threads_given = false;
};

static const char *const option_names[] = {"Octaves", "Levels", "FirstOctave", "PeakThreshold", "EdgeThreshold",
                                           "Magnif", "Upright", "MaxFeatures", "Mask", "Frames", "DescriptorClass",
                                           "RootSIFT", "Verbose", "Threads", 0};

/* The options; errors as the pipeline gives them. M, N: the image's rows and columns. */
static void parse_options(int nin, const mxArray *in[], long long M, long long N, GatewayOptions *g)
{
  ke_options &o = g->o;
  o = ke_default_options();
  if ((nin - 1) % 2 != 0) mexErrMsgTxt("options must come in 'Name', value pairs");
  char msg[256];
  for (int a = 1; a < nin; a += 2) {
    std::string name;
    if (!row_string(in[a], &name)) {
      std::snprintf(msg, sizeof msg, "option names must be strings (argument %d)", a + 1);
      mexErrMsgTxt(msg);
    }
    int k = 0;
    while (option_names[k] && !same_name_folded(option_names[k], name.c_str())) ++k;
    if (!option_names[k]) {
      std::snprintf(msg, sizeof msg, "unknown option '%.200s'", name.c_str());
      mexErrMsgTxt(msg);
    }
    const mxArray *v = in[a + 1];
    const bool scalar = is_real_numeric_scalar(v);
    const double x = scalar ? mxGetScalar(v) : 0;
    switch (k) {
    case 0:
      if (!scalar || !(x >= 1) || (std::isfinite(x) && x != std::trunc(x)))
        mexErrMsgTxt("'Octaves' must be a positive integer or Inf");
      o.octaves = x;
      break;
    case 1:
      if (!scalar || !(x >= 1) || x != std::trunc(x) || x > 100)
        mexErrMsgTxt("'Levels' must be a positive integer (at most 100)");
      o.levels = (int)x;
      break;
    case 2:
      if (!scalar || x != std::trunc(x) || std::fabs(x) > 8) mexErrMsgTxt("'FirstOctave' must be an integer from -8 to 8");
      o.first_octave = (int)x;
      break;
    case 3:
      if (!scalar || !(x >= 0) || !std::isfinite(x)) mexErrMsgTxt("'PeakThreshold' must be a non-negative number");
      o.peak_threshold = x;
      break;
    case 4:
      if (!scalar || !(x >= 1)) mexErrMsgTxt("'EdgeThreshold' must be a number not less than 1");
      o.edge_threshold = x;
      break;
    case 5:
      if (!scalar || !(x > 0) || !std::isfinite(x)) mexErrMsgTxt("'Magnif' must be a positive number");
      o.magnif = x;
      break;
    case 6:
    case 11:
    case 12: {
      bool f = false;
      if (!flag_value(v, &f)) {
        std::snprintf(msg, sizeof msg, "'%s' must be true or false", option_names[k]);
        mexErrMsgTxt(msg);
      }
      (k == 6 ? o.upright : k == 11 ? o.rootsift : o.verbose) = f;
      break;
    }
    case 7:
      if (!scalar || !(x >= 0) || (std::isfinite(x) && x != std::trunc(x)))
        mexErrMsgTxt("'MaxFeatures' must be a non-negative integer or Inf");
      o.max_features = x;
      break;
    case 8: {
      const bool kind = mxIsLogical(v) || (mxIsNumeric(v) && !mxIsComplex(v));
      if (!kind || mxIsSparse(v) || mxGetNumberOfDimensions(v) != 2 || (long long)mxGetM(v) != M ||
          (long long)mxGetN(v) != N) {
        std::snprintf(msg, sizeof msg, "'Mask' must be a logical image of %lld x %lld pixels, the size of I", M, N);
        mexErrMsgTxt(msg);
      }
      const size_t n = (size_t)M * (size_t)N;
      g->mask.assign(n, 0);
      if (mxIsLogical(v)) {
        const mxLogical *p = mxGetLogicals(v);
        for (size_t i = 0; i < n; ++i) g->mask[i] = p[i] ? 1 : 0;
      } else if (mxIsDouble(v)) {
        const double *p = mxGetPr(v);
        for (size_t i = 0; i < n; ++i) {
          if (std::isnan(p[i])) mexErrMsgTxt("'Mask' must not hold NaN");
          g->mask[i] = p[i] != 0;
        }
      } else {
        const mxClassID c = mxGetClassID(v);
        const char *p = (const char *)mxGetData(v);
        const size_t es = mxGetElementSize(v);
        for (size_t i = 0; i < n; ++i) {
          double e = 0;
          switch (c) {
          case mxSINGLE_CLASS: e = ((const float *)p)[i]; break;
          case mxINT8_CLASS: e = ((const int8_t *)p)[i]; break;
          case mxUINT8_CLASS: e = ((const uint8_t *)p)[i]; break;
          case mxINT16_CLASS: e = ((const int16_t *)p)[i]; break;
          case mxUINT16_CLASS: e = ((const uint16_t *)p)[i]; break;
          case mxINT32_CLASS: e = ((const int32_t *)p)[i]; break;
          case mxUINT32_CLASS: e = ((const uint32_t *)p)[i]; break;
          default: {
            bool nz = false;
            for (size_t b = 0; b < es; ++b) nz = nz || p[i * es + b] != 0;
            e = nz;
          }
          }
          if (std::isnan(e)) mexErrMsgTxt("'Mask' must not hold NaN");
          g->mask[i] = e != 0;
        }
      }
      break;
    }
    case 9: {
      const bool empty_numeric = mxIsNumeric(v) && mxGetNumberOfElements(v) == 0;
      if (empty_numeric) {
        o.describe_only = true;
        o.frames = nullptr;
        o.nframes = 0;
        break;
      }
      if (!mxIsDouble(v) || mxIsComplex(v) || mxGetNumberOfDimensions(v) != 2 || mxGetM(v) != 4 || mxIsSparse(v))
        mexErrMsgTxt("'Frames' must be a 4 x K real double matrix of x, y, sigma, theta");
      const double *p = mxGetPr(v);
      const size_t K = mxGetN(v);
      for (size_t i = 0; i < 4 * K; ++i)
        if (!std::isfinite(p[i]) || (i % 4 == 2 && p[i] <= 0))
          mexErrMsgTxt("'Frames' must hold finite values and positive scales");
      int Ki = 0;
      if (!size_to_int(K, &Ki) || Ki > INT_MAX / NDESCR) mexErrMsgTxt("'Frames' has too many columns");
      o.describe_only = true;
      o.frames = p;
      o.nframes = Ki;
      break;
    }
    case 10: {
      std::string c;
      if (!row_string(v, &c) || !(same_name_folded(c.c_str(), "double") || same_name_folded(c.c_str(), "single") ||
                                  same_name_folded(c.c_str(), "uint8")))
        mexErrMsgTxt("'DescriptorClass' must be 'double', 'single' or 'uint8'");
      o.descriptor_class = same_name_folded(c.c_str(), "double") ? KE_DOUBLE
                           : same_name_folded(c.c_str(), "single") ? KE_SINGLE : KE_UINT8;
      break;
    }
    case 13:
      if (!scalar || !ke_threads_ok(x)) mexErrMsgTxt("'Threads' must be a positive integer");
      o.threads = (int)x;
      g->threads_given = true;
      break;
    }
  }
  o.mask = g->mask.empty() ? nullptr : g->mask.data();
}

/* The image as a grey double matrix: each channel as double, signed integer classes
 * shifted by 2^(bits-1), integer classes divided by 2^bits - 1, then RGB weighted. */
template <class T>
static void grey_from(double *G, const T *I, size_t n, int channels, double offset, double scale)
{
  auto channel = [&](size_t i, int k) {
    double c = (double)I[i + n * k];
    if (offset != 0) c = c + offset;
    if (scale != 1) c = c / scale;
    return c;
  };
  if (channels == 3)
    for (size_t i = 0; i < n; ++i) G[i] = 0.2989 * channel(i, 0) + 0.5870 * channel(i, 1) + 0.1140 * channel(i, 2);
  else
    for (size_t i = 0; i < n; ++i) G[i] = channel(i, 0);
}

template <class T> static bool outside_unit(const T *I, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (I[i] < 0 || I[i] > 1) return true;
  return false;
}

static const char *const class_message =
    "I must be a grey (M x N) or RGB (M x N x 3) image of class logical, uint8, uint16, uint32, int8, int16, int32, "
    "single or double";

/* A double field of n elements, rows x cols. */
static mxArray *double_matrix(const std::vector<double> &v, int rows)
{
  const size_t cols = rows ? v.size() / rows : 0;
  mxArray *a = mxCreateDoubleMatrix(rows, cols, mxREAL);
  if (!v.empty()) std::memcpy(mxGetPr(a), v.data(), sizeof(double) * v.size());
  return a;
}

static mxArray *scalar(double v)
{
  mxArray *a = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(a) = v;
  return a;
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin < 1) mexErrMsgTxt("Invalid call: the image I is required");
  if (nout > 3) mexErrMsgTxt("Too many output arguments");
  const mxArray *Ia = in[0];
  const int nd = (int)mxGetNumberOfDimensions(Ia);
  const auto *dims = mxGetDimensions(Ia);
  const long long M_host = (long long)dims[0], N_host = nd > 1 ? (long long)dims[1] : 1;
  GatewayOptions g;
  parse_options(nin, in, M_host, N_host, &g);

  const mxClassID cls = mxGetClassID(Ia);
  const long long C_host = nd > 2 ? (long long)dims[2] : 1;
  const bool class_ok = cls == mxLOGICAL_CLASS || cls == mxUINT8_CLASS || cls == mxUINT16_CLASS ||
                        cls == mxUINT32_CLASS || cls == mxINT8_CLASS || cls == mxINT16_CLASS ||
                        cls == mxINT32_CLASS || cls == mxSINGLE_CLASS || cls == mxDOUBLE_CLASS;
  if (!class_ok || mxIsComplex(Ia) || mxIsSparse(Ia) || nd > 3 || !(C_host == 1 || C_host == 3))
    mexErrMsgTxt(class_message);
  int M = 0, N = 0, MN = 0;
  if (!size_to_int(M_host, &M) || !size_to_int(N_host, &N) || !mul_fits_int(M, N, &MN))
    mexErrMsgTxt("I is too large: its rows times columns must fit in a 32-bit int");
  const int channels = (int)C_host;
  const size_t n = (size_t)MN;
  if (!g.threads_given) g.o.threads = ke_default_threads();

  if ((cls == mxDOUBLE_CLASS && outside_unit(mxGetPr(Ia), n * channels)) ||
      (cls == mxSINGLE_CLASS && outside_unit((const float *)mxGetData(Ia), n * channels)))
    mexWarnMsgIdAndTxt("keyextract:range",
                       "I has values outside [0, 1]; scale it to [0, 1] (I / 255 for values 0 ... 255) "
                       "or pass it as uint8");

  ke_result res;
  bool no_memory = false;
  {
    try {
      std::unique_ptr<double[]> grey = raw_array<double>(n);
      const void *p = mxGetData(Ia);
      switch (cls) {
      case mxLOGICAL_CLASS: grey_from(grey.get(), (const mxLogical *)p, n, channels, 0, 1); break;
      case mxUINT8_CLASS: grey_from(grey.get(), (const uint8_t *)p, n, channels, 0, 255); break;
      case mxUINT16_CLASS: grey_from(grey.get(), (const uint16_t *)p, n, channels, 0, 65535); break;
      case mxUINT32_CLASS: grey_from(grey.get(), (const uint32_t *)p, n, channels, 0, 4294967295.0); break;
      case mxINT8_CLASS: grey_from(grey.get(), (const int8_t *)p, n, channels, 128, 255); break;
      case mxINT16_CLASS: grey_from(grey.get(), (const int16_t *)p, n, channels, 32768, 65535); break;
      case mxINT32_CLASS: grey_from(grey.get(), (const int32_t *)p, n, channels, 2147483648.0, 4294967295.0); break;
      case mxSINGLE_CLASS: grey_from(grey.get(), (const float *)p, n, channels, 0, 1); break;
      default: grey_from(grey.get(), (const double *)p, n, channels, 0, 1); break;
      }
      ke_extract(grey.get(), M, N, g.o, &res);
    } catch (const std::bad_alloc &) {
      no_memory = true;
    }
  }
  if (no_memory) {
    res = ke_result();
    mexErrMsgTxt("out of memory");
  }

  const size_t K = res.frames.size() / 4;
  out[0] = double_matrix(res.frames, 4);
  if (K == 0) {
    mxDestroyArray(out[0]);
    out[0] = mxCreateDoubleMatrix(4, 0, mxREAL);
  }
  if (nout > 1) {
    if (g.o.descriptor_class == KE_DOUBLE) {
      out[1] = mxCreateDoubleMatrix(NDESCR, K, mxREAL);
      if (K) std::memcpy(mxGetPr(out[1]), res.descrs.data(), sizeof(double) * res.descrs.size());
    } else if (g.o.descriptor_class == KE_SINGLE) {
      out[1] = mxCreateNumericMatrix(NDESCR, K, mxSINGLE_CLASS, mxREAL);
      float *d = (float *)mxGetData(out[1]);
      for (size_t i = 0; i < res.descrs.size(); ++i) d[i] = (float)res.descrs[i];
    } else {
      out[1] = mxCreateNumericMatrix(NDESCR, K, mxUINT8_CLASS, mxREAL);
      uint8_t *d = (uint8_t *)mxGetData(out[1]);
      for (size_t i = 0; i < res.descrs.size(); ++i) d[i] = (uint8_t)std::min(255.0, std::round(512 * res.descrs[i]));
    }
  }
  if (nout > 2) {
    static const char *fields[] = {"octaves", "sizes", "maxima", "minima", "refined", "masked",
                                   "oriented", "frames", "dropped", "time"};
    static const char *tfields[] = {"scalespace", "peaks", "refine", "orient", "describe", "total"};
    mxArray *info = mxCreateStructMatrix(1, 1, 10, fields);
    mxSetField(info, 0, "octaves", double_matrix(res.octaves, 1));
    mxSetField(info, 0, "sizes", double_matrix(res.sizes, 2));
    mxSetField(info, 0, "maxima", double_matrix(res.maxima, 1));
    mxSetField(info, 0, "minima", double_matrix(res.minima, 1));
    mxSetField(info, 0, "refined", double_matrix(res.refined, 1));
    mxSetField(info, 0, "masked", double_matrix(res.masked, 1));
    mxSetField(info, 0, "oriented", double_matrix(res.oriented, 1));
    mxSetField(info, 0, "frames", scalar((double)K));
    mxSetField(info, 0, "dropped", scalar(res.dropped));
    mxArray *tm = mxCreateStructMatrix(1, 1, 6, tfields);
    mxSetField(tm, 0, "scalespace", scalar(res.t_scalespace));
    mxSetField(tm, 0, "peaks", scalar(res.t_peaks));
    mxSetField(tm, 0, "refine", scalar(res.t_refine));
    mxSetField(tm, 0, "orient", scalar(res.t_orient));
    mxSetField(tm, 0, "describe", scalar(res.t_describe));
    mxSetField(tm, 0, "total", scalar(res.t_total));
    mxSetField(info, 0, "time", tm);
    out[2] = info;
  }
  if (!res.log.empty()) mexPrintf("%s", res.log.c_str());
  if (g.o.verbose)
    mexPrintf("keyextract: %d frames in %.1f ms (scale space %.1f, peaks %.1f, refine %.1f, orient %.1f, describe "
              "%.1f)\n",
              (int)K, 1000 * res.t_total, 1000 * res.t_scalespace, 1000 * res.t_peaks, 1000 * res.t_refine,
              1000 * res.t_orient, 1000 * res.t_describe);
}

#endif
