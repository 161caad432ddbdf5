/* ke_describe.cpp - the descriptors of an octave's frames.
 *
 * A frame's descriptor depends on the frame and its level alone: keysig's core
 * describes frames in a window of a level from their coordinates in the level
 * (ks_describe_window), so any window that holds a frame's square of samples and
 * a pixel more gives the bits the whole level gives. On one thread each level is
 * one window, the level itself. On several, the frames of a level are sorted by
 * column and cut into parts of a few dozen; a part's window is the band of whole
 * columns its frames' squares reach (no copy: the band is contiguous in the
 * level), described by one thread with the gradient computed on demand in that
 * thread's buffer. Bands of neighbouring parts overlap by the squares' width, and
 * the pixels they share are differentiated twice.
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

/* The descriptors of one part into d (128 x K of all frames). */
static void describe_part(const Part &part, const Octave &g, const std::vector<double> &P, int S, double magnif,
                          double *d, Scratch<float> &gradient)
{
  const int M = g.M, Nb = part.c1 - part.c0 + 1;
  const int K = (int)part.frames.size();
  std::vector<double> Q(4 * (size_t)K);
  for (int k = 0; k < K; ++k) std::memcpy(&Q[4 * (size_t)k], &P[4 * (size_t)part.frames[(size_t)k]], 4 * sizeof(double));
  const size_t count = (size_t)M * Nb;
  const int buffer_size = (int)((count + 127) & ~(size_t)127);
  const ks_window w = {g.level(part.level) + (size_t)M * part.c0, gradient.get(2 * (size_t)buffer_size), buffer_size,
                       M, Nb, 1, part.c0, 0};
  ks_params p = ks_default_params();
  p.sigma0 = (float)SIGMA0;
  p.S = S;
  p.smin = part.level + SMIN;
  p.magnif = (float)magnif;
  std::vector<float> blocks((size_t)NDESCR * K, 0.0f);
  ks_describe_window(&w, &p, Q.data(), K, blocks.data());
  for (int k = 0; k < K; ++k) {
    double *out = d + (size_t)NDESCR * part.frames[(size_t)k];
    const float *in = blocks.data() + (size_t)NDESCR * k;
    for (int i = 0; i < NDESCR; ++i) out[i] = (double)in[i];
  }
}

std::vector<double> describe(const Octave &g, const std::vector<double> &P, int S, double magnif, int threads,
                             DescribeScratch &scratch)
{
  const int K = (int)(P.size() / 4);
  std::vector<double> d((size_t)NDESCR * K, 0.0);
  if (K == 0) return d;
  const int M = g.M, N = g.N, L = g.L;
  std::vector<Part> parts;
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
    if (threads <= 1 || sel.size() < 2 * DESCRIBE_CHUNK)
      parts.push_back(Part{l, 0, N - 1, sel});
    else
      level_parts(l, sel, sx, sw, N, std::max<size_t>(8, std::min<size_t>(DESCRIBE_CHUNK, sel.size() / (4 * threads))),
                  &parts);
  }
  /* the parts with the most frames first: the last ones to start are short */
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part &a, const Part &b) { return a.frames.size() > b.frames.size(); });
  parallel_for((int)parts.size(), threads, [&](int t) {
    describe_part(parts[(size_t)t], g, P, S, magnif, d.data(), scratch.thread_gradient[(size_t)thread_index()]);
  });
  return d;
}

} // namespace ke
