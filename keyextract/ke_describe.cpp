/* ke_describe.cpp - the descriptors of a tile's frames.
 *
 * A frame's descriptor depends on the frame and its level alone: keysig's core
 * describes frames in a window of a level from their coordinates in the level
 * (ks_describe_window), so any window that holds a frame's square of samples and
 * a pixel more gives the bits the whole level gives. A tile's level, on its core
 * and the halo its plan gives it (describe_reach), is that window for the frames
 * whose rounded position lies in the core; the gradient is computed on demand,
 * only where the frames read it, in the thread's buffer.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"
#include "keysig.h"

namespace ke {

/* Half-width of a frame's square of samples as keysig takes it, and a pixel for
 * the rounding. */
static double square_half_width(double s, int S, double magnif)
{
  return std::floor(std::sqrt(2.0) * magnif * SIGMA0 * std::pow(2.0, s / S) * 2.5 + 0.5) + 1;
}

int describe_reach(double s, int S, double magnif)
{
  const double w = square_half_width(s, S, magnif) + 1;
  return std::isfinite(w) && w < 1e9 ? (int)w : 1000000000;
}

static int gradient_size(size_t pixels) { return (int)((pixels + 127) & ~(size_t)127); }

size_t describe_scratch_floats(size_t pixels) { return 2 * (size_t)gradient_size(pixels); }

void describe_tile(const Tile &t, const std::vector<double> &P, int S, double magnif, TileScratch &s, float *d)
{
  const int K = (int)(P.size() / 4);
  if (K == 0) return;
  const int bs = gradient_size((size_t)t.so()); /* the buffer: describe_scratch_floats(t.so()) */
  for (int l = 0; l < t.L; ++l) {
    std::vector<int> sel;
    for (int k = 0; k < K; ++k) {
      const double *f = &P[4 * (size_t)k];
      const double a = std::floor(f[2] + 0.5) - SMIN, x = std::floor(f[0] + 0.5), y = std::floor(f[1] + 0.5);
      if (a == l && x >= 0 && x <= t.N - 1 && y >= 0 && y <= t.M - 1) sel.push_back(k);
    }
    if (sel.empty()) continue;
    std::vector<double> Q(4 * sel.size());
    for (size_t k = 0; k < sel.size(); ++k) std::memcpy(&Q[4 * k], &P[4 * (size_t)sel[k]], 4 * sizeof(double));
    ks_params p = ks_default_params();
    p.sigma0 = (float)SIGMA0;
    p.S = S;
    p.smin = l + SMIN;
    p.magnif = (float)magnif;
    const ks_window w = {t.level(l), s.gradient.get(2 * (size_t)bs), bs, t.h, t.w, 1, t.xs, t.ys};
    std::vector<float> blocks((size_t)NDESCR * sel.size(), 0.0f);
    ks_describe_window(&w, &p, Q.data(), (int)sel.size(), blocks.data());
    for (size_t k = 0; k < sel.size(); ++k)
      std::memcpy(d + (size_t)NDESCR * sel[k], blocks.data() + (size_t)NDESCR * k, sizeof(float) * NDESCR);
  }
}

} // namespace ke
