/* ke_orient.cpp - the orientations of a tile's keypoints: keyangle's core on the
 * tile's levels through their strides (each keypoint is oriented on its own, from
 * its window alone, so the tile gives the bits of the whole octave).
 */
#include <cmath>
#include <cstdlib>

#include "ke_engine.h"
#include "keyangle.h"
#include "keyextract.h"

namespace ke {

/* The notices of keyangle for the keypoints of one tile (none arise from keyfit's
 * survivors, which lie inside the octave; kept so as not to lose them), one sink
 * per place in the pool (no thread_local: see common/ks_pool.cpp). */
static std::string *notice_sink[KS_MAX_THREADS];
static void collect_notice(const char *line)
{
  std::string *sink = notice_sink[thread_index()];
  if (sink) sink->append(line);
}

int orient_reach(double s, int S) { return keyangle_reach(s, S, SIGMA0); }

std::vector<double> orient_tile(const std::vector<double> &Q, const Tile &t, int S, std::string *notices)
{
  const int K = (int)(Q.size() / 3);
  std::vector<double> out;
  if (K == 0) return out;
  std::string *&sink = notice_sink[thread_index()];
  sink = notices;
  int NL = 0;
  double *buf = compute_orientations_strided(Q.data(), K, t.origin(), t.M, t.N, t.L, S, SMIN, SIGMA0, plain_alloc,
                                             plain_grow, collect_notice, &NL, t.h, t.so());
  sink = nullptr;
  try {
    out.assign(buf, buf + 4 * (size_t)NL);
  } catch (...) {
    plain_free(buf);
    throw;
  }
  plain_free(buf);
  return out;
}

} // namespace ke
