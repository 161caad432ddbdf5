/* ke_describe.cpp - the descriptors of an octave's frames.
 *
 * A frame's descriptor depends on the frame and its level alone: keysig's core
 * describes frames in a window of a level from their coordinates in the level
 * (ks_describe_window), so any window that holds a frame's square of samples and
 * a pixel more gives the bits the whole level gives. On one thread each level is
 * one window, the band of whole columns its frames' squares reach (no copy: the
 * band is contiguous in the level). On several, the frames of a level are sorted
 * by column and cut into parts of a few dozen, each with its band, described by
 * one thread with the gradient computed on demand in the part's slice of one
 * buffer (parts in batches whose bands hold at most a level's pixels). Bands of neighbouring parts overlap by the squares' width, and
 * the pixels they share are differentiated twice. Where a level's bands would
 * together be more than twice as wide as the level (large squares, frames close
 * together), the level's whole gradient is
 * computed once on all threads in blocks of columns instead, and its frames are
 * described from it in chunks, on all threads: no more than one level's gradient
 * is held for it.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"
#include "keysig.h"

namespace ke {

/* Frames per part of a level described on several threads. */
enum { DESCRIBE_CHUNK = 32 };

/* Frames of one level described in the band of columns c0 .. c1 (whole rows). */
struct Part {
  int level, c0, c1;
  std::vector<int> frames; /* columns of P, in order */
};

/* Half-width of a frame's square of samples as keysig takes it, and a pixel for
 * the rounding; not finite: the whole level. */
static double square_half_width(double s, int S, double magnif, int M, int N)
{
  const double w = std::floor(std::sqrt(2.0) * magnif * SIGMA0 * std::pow(2.0, s / S) * 2.5 + 0.5) + 1;
  return std::isfinite(w) ? w : (double)std::max(M, N);
}

/* The parts of level l: its frames sel (rounded positions xi), at most `chunk` a
 * part in column order, each with the band its squares need. */
static void level_parts(int l, const std::vector<int> &sel, const std::vector<double> &xi,
                        const std::vector<double> &W, int N, size_t chunk, std::vector<Part> *parts)
{
  std::vector<int> order(sel.size());
  for (size_t k = 0; k < sel.size(); ++k) order[k] = (int)k;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return xi[(size_t)a] < xi[(size_t)b]; });
  for (size_t k0 = 0; k0 < order.size(); k0 += chunk) {
    const size_t k1 = std::min(order.size(), k0 + chunk);
    double lo = INFINITY, hi = -INFINITY;
    Part part{l, 0, N - 1, {}};
    for (size_t k = k0; k < k1; ++k) {
      const size_t j = (size_t)order[k];
      lo = std::min(lo, xi[j] - W[j] - 1);
      hi = std::max(hi, xi[j] + W[j] + 1);
      part.frames.push_back(sel[j]);
    }
    std::sort(part.frames.begin(), part.frames.end());
    part.c0 = (int)std::max(lo, 0.0);
    part.c1 = (int)std::min(hi, (double)(N - 1));
    parts->push_back(std::move(part));
  }
}

static int gradient_size(size_t pixels) { return (int)((pixels + 127) & ~(size_t)127); }

/* Frames k0 .. k1 - 1 of part described in window w into d (128 x K of all frames). */
static void describe_frames_in(const ks_window &w, int level, const std::vector<int> &frames, size_t k0, size_t k1,
                               const std::vector<double> &P, int S, double magnif, double *d)
{
  const int K = (int)(k1 - k0);
  std::vector<double> Q(4 * (size_t)K);
  for (int k = 0; k < K; ++k) std::memcpy(&Q[4 * (size_t)k], &P[4 * (size_t)frames[k0 + k]], 4 * sizeof(double));
  ks_params p = ks_default_params();
  p.sigma0 = (float)SIGMA0;
  p.S = S;
  p.smin = level + SMIN;
  p.magnif = (float)magnif;
  std::vector<float> blocks((size_t)NDESCR * K, 0.0f);
  ks_describe_window(&w, &p, Q.data(), K, blocks.data());
  for (int k = 0; k < K; ++k) {
    double *out = d + (size_t)NDESCR * frames[k0 + k];
    const float *in = blocks.data() + (size_t)NDESCR * k;
    for (int i = 0; i < NDESCR; ++i) out[i] = (double)in[i];
  }
}

/* The gradient buffer of a part's band: 2 planes of this many floats. */
static size_t band_size(const Part &part, int M) { return (size_t)gradient_size((size_t)M * (part.c1 - part.c0 + 1)); }

/* One part, its gradient computed on demand in buffer_pt (2 band_size floats). */
static void describe_part(const Part &part, const Octave &g, const std::vector<double> &P, int S, double magnif,
                          double *d, float *buffer_pt)
{
  const int M = g.M, Nb = part.c1 - part.c0 + 1;
  const int bs = (int)band_size(part, M);
  const ks_window w = {g.level(part.level) + (size_t)M * part.c0, buffer_pt, bs, M, Nb, 1, part.c0, 0};
  describe_frames_in(w, part.level, part.frames, 0, part.frames.size(), P, S, magnif, d);
}

/* A whole level on all threads: its gradient in blocks of columns, then its frames
 * in chunks, all read from the one buffer. */
static void describe_level_shared(const Octave &g, int level, const std::vector<int> &frames,
                                  const std::vector<double> &P, int S, double magnif, double *d, int threads,
                                  Scratch<float> &gradient)
{
  const int M = g.M, N = g.N;
  const int bs = gradient_size(g.MN());
  float *const buffer_pt = gradient.get(2 * (size_t)bs);
  const double *G = g.level(level);
  const int inner = N - 2;
  if (M >= 3 && inner > 0) {
    const int parts = std::min((inner + COL_PART - 1) / COL_PART, 4 * threads);
    parallel_for(parts, threads, [&](int p) {
      int x0 = 0, x1 = 0;
      ke_split(inner, parts, 1, p, &x0, &x1);
      if (x0 == x1) return;
      const size_t off = (size_t)M * x0; /* column x0 + 1 - 1 */
      compute_polar_gradient(G + off, M, x1 - x0 + 2, 1, buffer_pt + off, bs);
    });
  }
  const ks_window w = {nullptr, buffer_pt, bs, M, N, 1, 0, 0};
  const size_t K = frames.size(), chunk = DESCRIBE_CHUNK;
  parallel_for((int)((K + chunk - 1) / chunk), threads, [&](int p) {
    describe_frames_in(w, level, frames, (size_t)p * chunk, std::min(K, (size_t)(p + 1) * chunk), P, S, magnif, d);
  });
}

std::vector<double> describe(const Octave &g, const std::vector<double> &P, int S, double magnif, int threads,
                             DescribeScratch &scratch)
{
  const int K = (int)(P.size() / 4);
  std::vector<double> d((size_t)NDESCR * K, 0.0);
  if (K == 0) return d;
  const int M = g.M, N = g.N, L = g.L;
  std::vector<Part> parts, shared;
  for (int l = 0; l < L; ++l) {
    std::vector<int> sel;
    std::vector<double> sx, sw;
    for (int k = 0; k < K; ++k) {
      const double *f = &P[4 * (size_t)k];
      const double a = std::floor(f[2] + 0.5) - SMIN, x = std::floor(f[0] + 0.5), y = std::floor(f[1] + 0.5);
      if (a == l && x >= 0 && x <= N - 1 && y >= 0 && y <= M - 1) {
        sel.push_back(k);
        sx.push_back(x);
        sw.push_back(square_half_width(f[2], S, magnif, M, N));
      }
    }
    if (sel.empty()) continue;
    if (threads <= 1 || sel.size() < 2 * DESCRIBE_CHUNK) { /* one part, the band all its frames need */
      level_parts(l, sel, sx, sw, N, sel.size(), &parts);
      continue;
    }
    std::vector<Part> bands;
    level_parts(l, sel, sx, sw, N, std::max<size_t>(8, std::min<size_t>(DESCRIBE_CHUNK, sel.size() / (4 * threads))),
                &bands);
    double width = 0;
    for (const Part &b : bands) width += b.c1 - b.c0 + 1;
    if (width > 2.0 * N)
      shared.push_back(Part{l, 0, N - 1, sel});
    else
      for (Part &b : bands) parts.push_back(std::move(b));
  }
  for (const Part &s : shared) describe_level_shared(g, s.level, s.frames, P, S, magnif, d.data(), threads, scratch.gradient);
  /* the parts with the most frames first: the last ones to start are short. They
     go in batches whose bands hold no more pixels than a level (or one part), each
     part's gradient in its own slice of one buffer: at most one level's gradient
     is held, whatever the number of threads */
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part &a, const Part &b) { return a.frames.size() > b.frames.size(); });
  const size_t budget = (size_t)gradient_size(g.MN());
  for (size_t p0 = 0, p1 = 0; p0 < parts.size(); p0 = p1) {
    std::vector<size_t> offset;
    size_t total = 0;
    for (p1 = p0; p1 < parts.size(); ++p1) {
      const size_t need = band_size(parts[p1], M);
      if (p1 > p0 && total + need > budget) break;
      offset.push_back(total);
      total += need;
    }
    float *const buffer_pt = scratch.gradient.get(2 * total);
    parallel_for((int)(p1 - p0), threads, [&](int t) {
      describe_part(parts[p0 + (size_t)t], g, P, S, magnif, d.data(), buffer_pt + 2 * offset[(size_t)t]);
    });
  }
  return d;
}

} // namespace ke
