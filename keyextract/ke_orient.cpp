/* ke_orient.cpp - the orientations of the refined keypoints: keyangle's core on
 * chunks of keypoints, on threads, the frames concatenated in input order (each
 * keypoint is oriented on its own, so the split changes no bit).
 */
#include <cstdlib>

#include "ke_engine.h"
#include "keyangle.h"
#include "keyextract.h"

namespace ke {

/* The notices of keyangle for the keypoints of one chunk (none arise from keyfit's
 * survivors, which lie inside the octave; kept so as not to lose them). */
static thread_local std::string *notice_sink = nullptr;
static void collect_notice(const char *line)
{
  if (notice_sink) notice_sink->append(line);
}

/* keyangle(Q, G, S, smin, sigma0): 4 x NL, in input order. */
std::vector<double> orient(const std::vector<double> &Q, const Octave &g, int S, int threads,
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

} // namespace ke
