/* ke_describe.cpp - the descriptors of an octave's frames.
 *
 * The frames of each level are described in the rectangles that the pipeline
 * describes together (window_groups, computed here the same way, since a frame's
 * descriptor depends in its last bits on the origin of the rectangle it is
 * described in), with keysig's core. Small rectangles go one per thread (the
 * gradient computed on demand where the windows need it); a large one gets its
 * gradient computed on all threads in blocks of columns and its frames described
 * in chunks. Every rectangle's descriptors are the same whoever makes them.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"
#include "keysig.h"

namespace ke {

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
std::vector<double> describe(const Octave &g, const std::vector<double> &P, int S, double magnif, int threads,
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

} // namespace ke
