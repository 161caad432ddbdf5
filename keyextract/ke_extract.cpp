/* ke_extract.cpp - the driver: ke_extract, octave by octave, as toolbox/keypipeline.m
 * does, with the modules' own cores (gaussblur, peakfind, keyfit, keyangle,
 * keysig, through their headers), and the defaults.
 *
 * Per octave: the scale space (ke_scalespace.cpp), then without 'Frames' the
 * extrema and their refinement (ke_detect.cpp), the mask, the orientations
 * (ke_orient.cpp) and the descriptors (ke_describe.cpp); with 'Frames' only the
 * descriptors of the given frames of that octave. Frames at the top levels of an
 * octave are described in the next one (the pipeline's carry). At the end: the
 * octaves' parts concatenated, frames that a NaN reached dropped, the strongest
 * 'MaxFeatures' kept, RootSIFT.
 *
 * Memory: one octave at a time (its levels; the DoG is made tile by tile), plus
 * the scratch of the descriptors; the next octave is built in the levels of this
 * one that are not read again where it fits.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gaussblur.h"
#include "ke_engine.h"
#include "keyextract.h"

using namespace ke;

/* ---- defaults (the one table; keypipeline.m's parse_options holds the same) ----
   The classical choices (the help text says why): the image doubled for the first
   octave, contrast 0.03 / S at S = 3, edge ratio 10. */
static const double DEFAULT_LEVELS = 3;
static const double DEFAULT_FIRST_OCTAVE = -1;
static const double DEFAULT_PEAK_THRESHOLD = 0.01;
static const double DEFAULT_EDGE_THRESHOLD = 10;
static const double DEFAULT_MAGNIF = 3;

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

/* Bytes per frame of the outputs (frame and descriptor, each held twice while the
 * octaves' parts are gathered), and the frames allowed for per pixel of the
 * first octave (a 12-megapixel photograph has about two thirds of that). */
static const double OUTPUT_BYTES_PER_FRAME = 2 * 8 * (4 + 128);
static const double FRAMES_PER_PIXEL = 1.0 / 400;

double ke_memory_need(int M_img, int N_img, const ke_options &opts)
{
  /* the driver's plan, in doubles: the first octave's base (whole or in bands) and levels, the next
   * octave's levels (inside the block of the one before where they fit), the tiles
   * of the DoG, the descriptors' scratch and the outputs */
  if (opts.describe_only && opts.nframes == 0) return 0;
  const int S = opts.levels, L = S + 3, o = opts.first_octave, T = std::max(1, opts.threads);
  const bool given = opts.describe_only;
  /* the descriptors' gradient: one level's at most (two floats a pixel) */
  const double describe = 1;
  double peak = 0, Mb = std::ldexp((double)M_img, std::max(-o, 0)), Nb = std::ldexp((double)N_img, std::max(-o, 0));
  if (o > 0) {
    Mb = std::ceil(Mb / std::ldexp(1.0, o));
    Nb = std::ceil(Nb / std::ldexp(1.0, o));
  }
  if (std::min(Mb, Nb) < 3) return 0;
  auto at = [&](double doubles) { peak = std::max(peak, doubles); };
  double base = 0;
  if (o == -1 || o == 0) { /* bands of the base and of its first level, per thread */
    const double w = std::min(Nb, (double)std::max(1, opts.band_columns) + 2 * 16);
    base = T * ((2 * Mb + GAUSSBLUR_STRIP) * w + M_img * (w / 2 + 2) + 2 * Mb);
  } else { /* the grey image whole, then the base */
    double Ms = M_img, Ns = N_img, src = Ms * Ns;
    for (int k = 0; k < -o; ++k) {
      at(src + 4 * Ms * Ns);
      src = 4 * Ms * Ns;
      Ms *= 2;
      Ns *= 2;
    }
    if (o > 0) at(src + Mb * Nb);
    base = o > 0 ? Mb * Nb : src;
  }
  double M = Mb, N = Nb, G = M * N * L;
  at(base + G);
  const double outputs = (given ? opts.nframes : FRAMES_PER_PIXEL * M * N) * OUTPUT_BYTES_PER_FRAME / 8;
  for (int noct = 1;; ++noct) {
    at(G + (given ? 0 : T * tile_doubles((int)std::min(M, 1e9), (int)std::min(N, 1e9), L)) + outputs);
    at(G + describe * M * N + outputs);
    if (noct >= opts.octaves || std::min(std::floor(M / 2), std::floor(N / 2)) < 8) break;
    const double Mn = std::ceil(M / 2), Nn = std::ceil(N / 2), Gn = Mn * Nn * L;
    if (Gn > M * N * S) { /* a block of its own, beside the levels it is made from */
      at(G + Gn + outputs);
      G = Gn;
    }
    M = Mn;
    N = Nn;
  }
  return 8 * peak;
}

namespace {

typedef std::chrono::steady_clock Clock;

/* The state of one extraction, from octave to octave. */
struct Extraction {
  const ke_image &image;
  int M_img, N_img;
  const ke_options &opts;
  ke_result *res;
  int S, L, T_all;
  int T = 1;               /* threads of this octave's pixel phases */
  double threshold;        /* keyfit's, from 'PeakThreshold' at S levels */
  bool whole_dog;          /* 'MaxFeatures': the frames' contrast is needed */
  int KF;                  /* given frames ('Frames') */
  std::vector<double> frame_octave, frame_level, given; /* the given frames' octaves, levels, descriptors */
  std::vector<std::vector<double>> frame_parts, descr_parts, contrast_parts;
  std::vector<double> carry; /* 4 x C frames of the previous octave, described here */
  std::vector<int> carry_cols;
  size_t parts_bytes = 0;    /* of frame_parts and descr_parts */
  int o;                     /* the octave's index */
  int noct = 0;              /* octaves made */
  Meter meter;               /* declared before the buffers it counts */
  Octave g;
  DescribeScratch scratch;
  std::vector<Scratch<double>> tiles; /* the DoG of a tile, or a band of the base, per thread */

  Extraction(const ke_image &image_, const ke_options &o_, ke_result *r)
      : image(image_), M_img(image_.M), N_img(image_.N), opts(o_), res(r), S(o_.levels), L(o_.levels + 3),
        T_all(o_.threads < 1 ? 1 : o_.threads),
        threshold(o_.peak_threshold * (std::pow(2.0, 1.0 / S) - 1) / (std::pow(2.0, 1.0 / 3) - 1)),
        whole_dog(std::isfinite(o_.max_features)), KF(o_.describe_only ? o_.nframes : 0),
        given((size_t)NDESCR * KF, 0.0), o(o_.first_octave), scratch(T_all, &meter)
  {
    for (int t = 0; t < T_all; ++t) tiles.emplace_back(&meter);
    meter.add(sizeof(double) * given.size());
  }
};

void append_format(std::string *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string *s, const char *fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  s->append(line);
}

/* The octave and level of each given frame ('Frames'), as the pipeline assigns them. */
void given_frame_levels(Extraction &x)
{
  const int S = x.S;
  x.frame_octave.resize((size_t)x.KF);
  x.frame_level.resize((size_t)x.KF);
  for (int k = 0; k < x.KF; ++k) {
    const double t = std::log2(x.opts.frames[4 * (size_t)k + 2] / SIGMA0);
    const double oct = std::max(std::floor(t + 0.5 / S), (double)x.opts.first_octave);
    x.frame_octave[(size_t)k] = oct;
    x.frame_level[(size_t)k] = std::min(std::max(S * (t - oct), SMIN - 0.49), S + 1.49);
  }
}

/* A small octave is not worth many threads in its pixel phases (scale space,
 * maxima): their start and wait cost more; the phases of frames (refinement,
 * orientations, descriptors) take every thread, in chunks sized by the frames. */
int octave_threads(const Extraction &x)
{
  const int o = x.o;
  const long long px = x.noct == 0 ? (long long)x.M_img * x.N_img * (o < 0 ? 1LL << (-2 * o) : 1)
                                   : (long long)x.g.M * x.g.N / 4;
  return (int)std::max(1LL, std::min((long long)x.T_all, px / std::max(1LL, x.opts.octave_grain)));
}

/* The whole grey image from its columns, in bands on threads (for the bases that
 * are made from the whole image). */
Block whole_image(Extraction &x)
{
  const size_t n = (size_t)x.M_img * x.N_img;
  Block B = big_array(n, &x.meter);
  fault_in(B.get(), n, x.T);
  const int cols = x.N_img, part = 64;
  parallel_for((cols + part - 1) / part, x.T, [&](int p) {
    const int c0 = p * part, c1 = std::min(cols, c0 + part);
    x.image.columns(x.image.ctx, c0, c1, B.get() + (size_t)x.M_img * c0);
  });
  return B;
}

/* The first octave: the base (the image doubled -o times or every 2^o-th pixel)
 * and its levels. At FirstOctave -1 and 0 the base is made band by band as the
 * first level is smoothed from it (banded_first_level), never whole. False when
 * the base is smaller than 3 x 3. */
bool first_octave(Extraction &x)
{
  const int o = x.o, T = x.T, L = x.L;
  Octave &g = x.g;
  const bool banded = o == -1 || o == 0;
  int Mb = x.M_img, Nb = x.N_img;
  if (o < 0) {
    Mb = (int)std::min<long long>(INT_MAX, (long long)Mb << -o);
    Nb = (int)std::min<long long>(INT_MAX, (long long)Nb << -o);
  } else if (o > 0) {
    Mb = (int)(((long long)Mb + (1 << o) - 1) >> o);
    Nb = (int)(((long long)Nb + (1 << o) - 1) >> o);
  }
  if (std::min(Mb, Nb) < 3) return false;
  Block image, base;
  const double *src = nullptr;
  if (!banded) {
    image = whole_image(x);
    src = image.get();
    int Ms = x.M_img, Ns = x.N_img;
    for (int k = 0; k < -o; ++k) {
      const size_t n = (size_t)4 * Ms * Ns;
      Block B = big_array(n, &x.meter);
      fault_in(B.get(), n, T);
      double_image(B.get(), src, Ms, Ns, T);
      base = std::move(B);
      image.reset();
      src = base.get();
      Ms *= 2;
      Ns *= 2;
    }
    if (o > 0) {
      const size_t n = (size_t)Mb * Nb;
      Block B = big_array(n, &x.meter);
      fault_in(B.get(), n, T);
      subsample(B.get(), src, Ms, Ns, 1 << o, T);
      base = std::move(B);
      image.reset();
      src = base.get();
    }
  }
  g.M = Mb;
  g.N = Nb;
  g.L = L;
  g.capacity_G = g.MN() * L;
  g.G = big_array(g.capacity_G, &x.meter);
  g.gp = g.G.get();
  fault_in(g.gp, g.capacity_G, T);
  const double sigma_camera = 0.5 * std::pow(2.0, -o);
  const double sigma_first = SIGMA0 * std::pow(2.0, (double)SMIN / x.S);
  const double s = std::sqrt(std::max(std::pow(sigma_first, 2.0) - std::pow(sigma_camera, 2.0), 0.0));
  if (banded)
    banded_first_level(g, x.image, o, s, x.opts.band_columns, T, x.tiles);
  else
    smooth(g.level(0), src, Mb, Nb, s, T);
  base.reset();
  image.reset();
  octave_levels(g, 1, x.S, T);
  return true;
}

/* An octave after the first, from every second pixel of levels S .. S+2 of the one
 * before. The new levels go into the old octave's levels 0 .. S-1, which are not
 * read again, where they fit: no new pages to fault in; otherwise into a block of
 * their own, and the old levels go as soon as their three are taken. False when
 * the octave would be smaller than 8 x 8. */
bool next_octave(Extraction &x)
{
  const int S = x.S, T = x.T;
  Octave &g = x.g;
  if (std::min(g.M / 2, g.N / 2) < 8) return false;
  Octave next;
  next.M = (g.M + 1) / 2;
  next.N = (g.N + 1) / 2;
  next.L = x.L;
  next.capacity_G = next.MN() * x.L;
  if (next.capacity_G <= g.MN() * (size_t)S) {
    next.G = std::move(g.G);
    next.gp = g.gp;
  } else {
    next.G = big_array(next.capacity_G, &x.meter);
    next.gp = next.G.get();
    fault_in(next.gp, next.capacity_G, T);
  }
  for (int k = 0; k < 3; ++k) subsample(next.level(k), g.level(S + k), g.M, g.N, 2, T);
  g = std::move(next);
  octave_levels(g, 3, S, T);
  return true;
}

/* The scale space of octave x.o. False when there is no such octave. */
bool scale_space(Extraction &x)
{
  const Clock::time_point t = Clock::now();
  x.T = octave_threads(x);
  if (!(x.noct == 0 ? first_octave(x) : next_octave(x))) return false;
  x.res->t_scalespace += seconds_since(t);
  x.noct += 1;
  x.res->octaves.push_back(x.o);
  x.res->sizes.push_back(x.g.M);
  x.res->sizes.push_back(x.g.N);
  return true;
}

/* 'Frames': the descriptors of the given frames of this octave (of this one and
 * above, in the last octave). True when no frame is left for the octaves after. */
bool describe_given(Extraction &x, bool last)
{
  const Clock::time_point t = Clock::now();
  const int o = x.o, S = x.S, KF = x.KF;
  const double *frames = x.opts.frames;
  std::vector<int> sel;
  for (int k = 0; k < KF; ++k) {
    if (last ? x.frame_octave[(size_t)k] >= o : x.frame_octave[(size_t)k] == o) sel.push_back(k);
    if (last && x.frame_octave[(size_t)k] >= o)
      x.frame_level[(size_t)k] =
          std::min(std::max(S * (std::log2(frames[4 * (size_t)k + 2] / SIGMA0) - o), SMIN - 0.49), S + 1.49);
  }
  if (!sel.empty()) {
    std::vector<double> P(4 * sel.size());
    const double scale = std::pow(2.0, o);
    for (size_t j = 0; j < sel.size(); ++j) {
      const double *f = frames + 4 * (size_t)sel[j];
      P[4 * j] = (f[0] - 1) / scale;
      P[4 * j + 1] = (f[1] - 1) / scale;
      P[4 * j + 2] = x.frame_level[(size_t)sel[j]];
      P[4 * j + 3] = f[3];
    }
    const std::vector<double> d = describe(x.g, P, S, x.opts.magnif, x.T_all, x.scratch);
    for (size_t j = 0; j < sel.size(); ++j)
      std::memcpy(&x.given[(size_t)NDESCR * sel[j]], &d[NDESCR * j], sizeof(double) * NDESCR);
  }
  ke_result *res = x.res;
  res->t_describe += seconds_since(t);
  res->maxima.push_back(0);
  res->minima.push_back(0);
  res->refined.push_back(0);
  res->masked.push_back(0);
  res->oriented.push_back((double)sel.size());
  bool all_below = true;
  for (int k = 0; k < KF; ++k) all_below = all_below && x.frame_octave[(size_t)k] <= o;
  return last || all_below;
}

/* The refined extrema of the octave (3 x K): the maxima, then the minima, without
 * repeats (the DoG, its extrema and their refinement tile by tile, ke_detect.cpp). */
std::vector<double> detect(Extraction &x)
{
  ke_result *res = x.res;
  Clock::time_point t = Clock::now();
  size_t nmax = 0, nmin = 0;
  std::vector<double> Q =
      detect_extrema(x.g, 0.8 * x.threshold, x.threshold, x.opts.edge_threshold, x.T, x.tiles, &nmax, &nmin);
  res->t_peaks += seconds_since(t);
  t = Clock::now();
  drop_repeated_columns(Q);
  res->t_refine += seconds_since(t);
  res->maxima.push_back((double)nmax);
  res->minima.push_back((double)nmin);
  for (auto &s : x.tiles) s.release(); /* their memory serves the descriptors */
  res->refined.push_back((double)(Q.size() / 3));
  return Q;
}

/* 'Mask': the keypoints whose nearest pixel of the image the mask keeps. */
void apply_mask(const Extraction &x, std::vector<double> &Q)
{
  if (x.opts.mask && !Q.empty()) {
    const double scale = std::pow(2.0, x.o);
    size_t w = 0;
    for (size_t k = 0; k < Q.size() / 3; ++k) {
      const double px = std::min(std::max(std::round(scale * Q[3 * k]) + 1, 1.0), (double)x.N_img);
      const double py = std::min(std::max(std::round(scale * Q[3 * k + 1]) + 1, 1.0), (double)x.M_img);
      if (x.opts.mask[(size_t)(py - 1) + (size_t)x.M_img * (size_t)(px - 1)]) {
        for (int r = 0; r < 3; ++r) Q[3 * w + r] = Q[3 * k + r];
        ++w;
      }
    }
    Q.resize(3 * w);
  }
  x.res->masked.push_back((double)(Q.size() / 3));
}

/* The oriented frames (4 x K): keyangle's, or theta 0 with 'Upright'. */
std::vector<double> orientations(Extraction &x, const std::vector<double> &Q)
{
  const Clock::time_point t = Clock::now();
  std::vector<double> P;
  if (x.opts.upright) {
    P.resize(Q.size() / 3 * 4);
    for (size_t k = 0; k < Q.size() / 3; ++k) {
      P[4 * k] = Q[3 * k];
      P[4 * k + 1] = Q[3 * k + 1];
      P[4 * k + 2] = Q[3 * k + 2];
      P[4 * k + 3] = 0;
    }
  } else {
    P = orient(Q, x.g, x.S, x.T_all, &x.res->log);
  }
  x.res->t_orient += seconds_since(t);
  x.res->oriented.push_back((double)(P.size() / 4));
  return P;
}

/* The descriptors of the octave's frames P (128 x K) and of the frames the octave
 * before carried here (written into that octave's part). Frames at the top levels
 * whose place exists in the next octave are carried there (zero columns until then). */
std::vector<double> describe_octave(Extraction &x, const std::vector<double> &P, bool last)
{
  const Clock::time_point t = Clock::now();
  const int S = x.S, M = x.g.M, N = x.g.N;
  const int KP = (int)(P.size() / 4);
  std::vector<char> defer((size_t)KP, 0);
  const double half_n = std::ceil(N / 2.0) - 1, half_m = std::ceil(M / 2.0) - 1;
  std::vector<double> here(x.carry);
  for (int k = 0; k < KP; ++k) {
    const double *p = &P[4 * (size_t)k];
    defer[(size_t)k] = p[2] >= S - 0.5 && !last && std::floor(p[0] / 2 + 0.5) <= half_n &&
                       std::floor(p[1] / 2 + 0.5) <= half_m;
    if (!defer[(size_t)k]) here.insert(here.end(), p, p + 4);
  }
  const std::vector<double> dh = describe(x.g, here, S, x.opts.magnif, x.T_all, x.scratch);
  const size_t nc = x.carry.size() / 4;
  for (size_t j = 0; j < nc; ++j)
    std::memcpy(&x.descr_parts.back()[(size_t)NDESCR * x.carry_cols[j]], &dh[NDESCR * j], sizeof(double) * NDESCR);
  std::vector<double> d((size_t)NDESCR * KP, 0.0);
  x.carry.clear();
  x.carry_cols.clear();
  size_t h = nc;
  for (int k = 0; k < KP; ++k) {
    const double *p = &P[4 * (size_t)k];
    if (defer[(size_t)k]) {
      x.carry.push_back(p[0] / 2);
      x.carry.push_back(p[1] / 2);
      x.carry.push_back(p[2] - S);
      x.carry.push_back(p[3]);
      x.carry_cols.push_back(k);
    } else {
      std::memcpy(&d[(size_t)NDESCR * k], &dh[NDESCR * h], sizeof(double) * NDESCR);
      ++h;
    }
  }
  x.res->t_describe += seconds_since(t);
  return d;
}

/* The octave's frames in the image's coordinates (1-based x, y; sigma in pixels),
 * its descriptors and ('MaxFeatures') their contrast kept for the end. */
void keep_octave(Extraction &x, const std::vector<double> &P, std::vector<double> d)
{
  if (x.whole_dog) x.contrast_parts.push_back(dog_contrast(x.g, P));
  const int KP = (int)(P.size() / 4);
  std::vector<double> F(4 * (size_t)KP);
  const double scale = std::pow(2.0, x.o);
  for (int k = 0; k < KP; ++k) {
    const double *p = &P[4 * (size_t)k];
    F[4 * (size_t)k] = scale * p[0] + 1;
    F[4 * (size_t)k + 1] = scale * p[1] + 1;
    F[4 * (size_t)k + 2] = scale * SIGMA0 * std::pow(2.0, p[2] / x.S);
    F[4 * (size_t)k + 3] = p[3];
  }
  x.parts_bytes += sizeof(double) * (F.size() + d.size());
  x.meter.add(sizeof(double) * (F.size() + d.size()));
  x.frame_parts.push_back(std::move(F));
  x.descr_parts.push_back(std::move(d));
  ke_result *res = x.res;
  if (x.opts.verbose)
    append_format(&res->log, "keyextract: octave %d (%d x %d): %d maxima, %d minima, %d refined, %d frames\n", x.o,
                  x.g.M, x.g.N, (int)res->maxima.back(), (int)res->minima.back(), (int)res->refined.back(), KP);
}

/* The octaves' parts concatenated; frames a NaN pixel reached (a non-finite entry)
 * and frames that could not be described (an all-zero descriptor: outside the
 * image, values the single-precision core cannot hold, no gradient in the window)
 * dropped; the strongest 'MaxFeatures' by contrast kept; RootSIFT. */
void gather(Extraction &x)
{
  ke_result *res = x.res;
  const ke_options &opts = x.opts;
  std::vector<double> &frames = res->frames, &descrs = res->descrs;
  std::vector<double> contrast;
  if (opts.describe_only) {
    frames.assign(opts.frames, opts.frames + 4 * (size_t)x.KF);
    descrs = std::move(x.given);
  } else {
    x.meter.add(x.parts_bytes); /* the whole, beside its parts */
    for (auto &f : x.frame_parts) frames.insert(frames.end(), f.begin(), f.end());
    for (auto &d : x.descr_parts) descrs.insert(descrs.end(), d.begin(), d.end());
    for (auto &c : x.contrast_parts) contrast.insert(contrast.end(), c.begin(), c.end());
  }
  x.frame_parts.clear();
  x.descr_parts.clear();
  x.meter.sub(x.parts_bytes);

  size_t K = frames.size() / 4, w = 0;
  for (size_t k = 0; k < K; ++k) {
    bool finite = true, described = false; /* an all-zero descriptor: nothing was described */
    for (int r = 0; r < 4; ++r) finite = finite && std::isfinite(frames[4 * k + r]);
    for (int r = 0; r < NDESCR; ++r) {
      finite = finite && std::isfinite(descrs[NDESCR * k + r]);
      described = described || descrs[NDESCR * k + r] != 0;
    }
    if (!finite || !described) continue;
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

  if (!opts.describe_only && x.whole_dog && (double)K > opts.max_features) {
    /* a stable descending sort (NaN first, as the host sorts) */
    std::vector<size_t> order(K);
    for (size_t k = 0; k < K; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double p = contrast[a], q = contrast[b];
      if (std::isnan(p)) return !std::isnan(q);
      if (std::isnan(q)) return false;
      return p > q;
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
}

} // namespace

namespace {
/* columns of a grey double image held whole */
struct WholeGrey {
  const double *I;
  int M;
};
void whole_grey_columns(const void *ctx, int x0, int x1, double *out)
{
  const WholeGrey *w = (const WholeGrey *)ctx;
  if (x1 > x0) std::memcpy(out, w->I + (size_t)w->M * x0, sizeof(double) * (size_t)w->M * (x1 - x0));
}
} // namespace

void ke_extract(const double *I, int M, int N, const ke_options &opts, ke_result *res)
{
  const WholeGrey w = {I, M};
  ke_image image;
  image.M = M;
  image.N = N;
  image.columns = whole_grey_columns;
  image.ctx = &w;
  ke_extract_image(image, opts, res);
}

void ke_extract_image(const ke_image &image, const ke_options &opts, ke_result *res)
{
  const Clock::time_point t_start = Clock::now();
  const std::string refusal = ke_memory_refusal(ke_memory_need(image.M, image.N, opts), ke_memory_limits());
  if (!refusal.empty()) throw ke_refused(refusal);
  InstallWorkers workers(opts.threads < 1 ? 1 : opts.threads);
  Extraction x(image, opts, res);
  if (opts.describe_only) given_frame_levels(x);
  while (x.noct < opts.octaves && !(opts.describe_only && x.KF == 0)) {
    if (!scale_space(x)) break;
    const bool last = x.noct >= opts.octaves || std::min(x.g.M / 2, x.g.N / 2) < 8;
    if (opts.describe_only) {
      if (describe_given(x, last)) break;
    } else {
      std::vector<double> Q = detect(x);
      apply_mask(x, Q);
      const std::vector<double> P = orientations(x, Q);
      keep_octave(x, P, describe_octave(x, P, last));
    }
    x.o += 1;
  }
  x.g = Octave();
  x.scratch.release();
  x.tiles.clear();
  gather(x);
  res->peak = (double)x.meter.peak.load();
  res->t_total = seconds_since(t_start);
}
