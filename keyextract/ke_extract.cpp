/* ke_extract.cpp - the driver: ke_extract, octave by octave, as toolbox/keypipeline.m
 * does, with the modules' own cores (gaussblur, peakfind, keyfit, keyangle,
 * keysig, through their headers), and the defaults.
 *
 * Per octave a plan (its sizes, where its first levels come from, how far each
 * level reaches beyond a tile's core); then the tiles of every octave on threads,
 * each on its own from start to end in one thread's buffers, as soon as what it
 * reads is made (the columns of the octave before that its first levels come
 * from, and the frames those tiles defer to it: their descriptors may still run;
 * the deepest octave's tiles first): the tile's levels (ke_scalespace.cpp),
 * then without 'Frames' its extrema and their refinement (ke_detect.cpp), the mask,
 * the orientations (ke_orient.cpp) and the descriptors (ke_describe.cpp); with
 * 'Frames' only the descriptors of the given frames whose place lies in the tile.
 * A frame belongs to the tile of its position, so that a tile's frames come out
 * exactly as the whole octave gives them; the tiles' frames are put back in the
 * pipeline's order (maxima then minima by octave index, each keypoint's
 * orientations in turn). Frames at the top levels of an octave are described in
 * the next one (the pipeline's carry). At the end: the octaves' parts
 * concatenated, frames that a NaN reached dropped, the strongest 'MaxFeatures'
 * kept; the descriptors stay floats, as keysig gives them ('RootSIFT' and the
 * class are the gateway's, as they reach the host: ke_descriptors).
 *
 * Memory: per thread one tile's levels and buffers, reused from tile to tile; per
 * octave after the first a ring of columns of its first three levels, as wide as
 * a column of its tiles and their halos reads and a column of the tiles before
 * writes; the frames. No level, DoG or grey image is ever held whole.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ke_engine.h"
#include "keyextract.h"

using namespace ke;

/* ---- defaults (the one table; keypipeline.m's parse_options holds the same) ----
   The classical choices (the help text says why): the image doubled for the first
   octave, contrast 0.03 / S at S = 3, edge ratio 10; RootSIFT descriptors, which
   compare as the Hellinger kernel does and match better than the plain ones. */
static const double DEFAULT_LEVELS = 3;
static const double DEFAULT_FIRST_OCTAVE = -1;
static const double DEFAULT_PEAK_THRESHOLD = 0.01;
static const double DEFAULT_EDGE_THRESHOLD = 10;
static const double DEFAULT_MAGNIF = 3;
static const bool DEFAULT_ROOTSIFT = true;

ke_options ke_default_options()
{
  ke_options o;
  o.levels = (int)DEFAULT_LEVELS;
  o.first_octave = (int)DEFAULT_FIRST_OCTAVE;
  o.peak_threshold = DEFAULT_PEAK_THRESHOLD;
  o.edge_threshold = DEFAULT_EDGE_THRESHOLD;
  o.magnif = DEFAULT_MAGNIF;
  o.rootsift = DEFAULT_ROOTSIFT;
  return o;
}

void ke_rootsift(const float *d, int K, double *out)
{
  for (int k = 0; k < K; ++k) {
    const float *c = d + (size_t)NDESCR * k;
    double *o = out + (size_t)NDESCR * k;
    double n = 0;
    for (int i = 0; i < NDESCR; ++i) n += std::fabs((double)c[i]);
    if (n == 0) n = 1;
    for (int i = 0; i < NDESCR; ++i) o[i] = std::sqrt((double)c[i] / n);
  }
}

void ke_descriptors(const float *d, size_t K, bool rootsift, double *out)
{
  for (size_t k = 0; k < K; ++k) {
    if (rootsift)
      ke_rootsift(d + (size_t)NDESCR * k, 1, out + (size_t)NDESCR * k);
    else
      for (int i = 0; i < NDESCR; ++i) out[(size_t)NDESCR * k + i] = (double)d[(size_t)NDESCR * k + i];
  }
}

/* The frames allowed for per pixel of the first octave before the frames are known
 * (a 12-megapixel photograph has about two thirds of that; textures have up to six
 * times as many, which the run's own check meets: run_tile). */
static const double FRAMES_PER_PIXEL = 1.0 / 400;

/* The bytes a detected frame may take at once: in the engine its tile's lists (frame,
 * descriptor, contrast, key), its octave's part and the whole result, whose vectors
 * may hold twice their size while they grow (ke_result: 4 doubles and 128 floats). */
static double engine_frame_bytes() { return (4 * 8 + NDESCR * 4 + 8 + 32) + (4 * 8 + NDESCR * 4 + 8) + 2 * (4 * 8 + NDESCR * 4); }
/* A given frame's: its descriptor, octave and level, its octave's and its tile's
 * copies of it, the result's frame. */
static double given_frame_bytes() { return 2 * (4 * 8 + NDESCR * 4) + 64; }
/* And the host's: the outputs at their class, and the copy the host makes of them. */
static double host_frame_bytes(const ke_options &opts)
{
  const double cls = opts.descriptor_class == KE_DOUBLE ? 8 : opts.descriptor_class == KE_SINGLE ? 4 : 1;
  return 2 * (4 * 8 + NDESCR * cls);
}

/* The tile's core: about four tiles per octave on one thread, about two per thread
 * on several, at least 128 pixels (below, the halos cost more than the tiles'
 * cores), at most 512, or 1024 on one thread (whose buffers share the cache with no
 * other's: there the halos, a fifth of the smoothing at 512, count for more than
 * the buffers' size). Two per thread keep every thread busy: a tile of the next
 * octave starts as soon as the tiles it reads are made, so that octave fills the
 * last round of this one; more tiles would only add halos (at 512 x 512 on 15
 * threads four per thread took 1.16x the instructions of two). */
static int auto_tile(int M, int N, int T)
{
  const double per_thread = T <= 1 ? 4.0 : 2.0 * T;
  const double side = std::sqrt((double)M * N / per_thread);
  return (int)std::min(T <= 1 ? 1024.0 : 512.0, std::max(128.0, std::ceil(side)));
}

/* The sizes of the octave after one of M x N; false when there is none (the
 * pipeline stops below 8 x 8). */
static bool next_size(int M, int N, int *Mn, int *Nn)
{
  if (std::min(M / 2, N / 2) < 8) return false;
  *Mn = (M + 1) / 2;
  *Nn = (N + 1) / 2;
  return true;
}

/* The sizes of the first octave's base; false when it is smaller than 3 x 3. */
static bool first_size(int M_img, int N_img, int o, int *M, int *N)
{
  long long Mb = M_img, Nb = N_img;
  if (o < 0) {
    Mb = std::min<long long>(INT_MAX, Mb << -o);
    Nb = std::min<long long>(INT_MAX, Nb << -o);
  } else if (o > 0) {
    Mb = (Mb + (1LL << o) - 1) >> o;
    Nb = (Nb + (1LL << o) - 1) >> o;
  }
  *M = (int)Mb;
  *N = (int)Nb;
  return std::min(Mb, Nb) >= 3;
}

/* The plan of octave o (M x N; the first one when first is set), its tiles sized
 * for T threads: how far each level must reach beyond a tile's core for the stages
 * that read it, from the levels number s of the keypoints and frames it can hold. */
static OctavePlan plan_octave(const ke_options &opts, int o, int M, int N, bool first, bool last, int T)
{
  OctavePlan p;
  p.o = o;
  p.M = M;
  p.N = N;
  p.S = opts.levels;
  p.L = p.S + 3;
  p.last = last;
  p.first = first ? 1 : 3;
  p.source = first ? FROM_IMAGE : FROM_LEVELS;
  const int S = p.S, L = p.L;
  p.W.assign((size_t)L, -1);
  p.g0.assign((size_t)L, std::vector<double>());
  if (first) {
    const double sigma_camera = 0.5 * std::pow(2.0, -o);
    const double sigma_first = SIGMA0 * std::pow(2.0, (double)SMIN / S);
    plan_filter(p, 0, std::sqrt(std::max(std::pow(sigma_first, 2.0) - std::pow(sigma_camera, 2.0), 0.0)));
  }
  for (int l = p.first; l < L; ++l) plan_filter(p, l, level_sigma(l, S));
  /* what each level is read for beyond the core: the levels number s that round to
     level l lie in [l + SMIN - 0.5, l + SMIN + 0.5) */
  std::vector<int> need((size_t)L, 0);
  auto reads = [&](double lo, double hi, int (*reach)(double, const ke_options &, int)) {
    for (int l = 0; l < L; ++l) {
      const double a = std::max(lo, l + SMIN - 0.5), b = std::min(hi, l + SMIN + 0.5);
      if (a <= b) need[(size_t)l] = std::max(need[(size_t)l], reach(b, opts, S));
    }
  };
  auto describe_at = [](double s, const ke_options &op, int S_) { return describe_reach(s, S_, op.magnif); };
  auto orient_at = [](double s, const ke_options &, int S_) { return orient_reach(s, S_); };
  if (opts.describe_only) {
    reads(SMIN - 0.49, S + 1.49, describe_at);
  } else {
    for (int l = 0; l < L; ++l) need[(size_t)l] = detect_reach();
    const double top = SMIN + L - 2; /* keyfit's keypoints lie at levels number SMIN .. top */
    if (!opts.upright) reads(SMIN, top, orient_at);
    /* keypoints at S - 0.5 and above are described on the next octave, but for those
       on the last column or row of an even octave, where keyfit (x <= N - 1 from
       x <= N - 2) puts one only by an offset of one pixel to the last bit: their
       windows (35 pixels at the defaults, 32 here) are left out, not to widen every halo */
    reads(SMIN, last ? top : S - 0.5, describe_at);
    if (!first) reads(-0.5, top - S, describe_at); /* the frames the octave before carried here */
  }
  plan_reach(p, need);
  /* a tile at least twice as wide as its halo: with large windows ('Magnif') the
     halos would otherwise make most of the work */
  plan_tiles(p, opts.tile_size > 0 ? opts.tile_size : std::max(auto_tile(M, N, T), 2 * p.halo));
  return p;
}

/* The doubles a thread's buffers hold for one tile of plan p at most. */
static double tile_scratch_doubles(const OctavePlan &p)
{
  const double h = p.held_rows(), w = p.held_cols();
  const double hb = std::min(p.M, p.tile + 2 * p.base_reach), wb = std::min(p.N, p.tile + 2 * p.base_reach);
  const double levels = h * w * p.L, gradient = describe_scratch_floats((size_t)(h * w)) / 2.0;
  const double base = p.first == 1 ? hb * wb * 1.3 + 2 * hb : 0;
  const double smooth = std::max(h, hb) * std::max(w, wb) + 64.0 * std::max(w, wb);
  return levels + gradient + base + smooth + detect_scratch_doubles(p.L);
}

/* The columns of the ring of an octave's first levels (tiles of `tile` reaching R
 * beyond their cores, made by tiles of `before` of the octave before, on T
 * threads): at least a column of its tiles with their halos and one of the tiles
 * before, or no tile could start; on one thread no more (fewer fresh pages to
 * clear: 12 MP 5.2-7.1 s to 4.8-5.3), on several room for the tiles before to run
 * ahead while the first are made. */
static long long ring_columns(int tile, int R, int before, int T)
{
  return T <= 1 ? tile + 2LL * R + before + 2 : 3LL * tile + 2LL * R + 2LL * before + 2;
}

/* The bytes the threads' tile buffers may take together before fewer threads run
 * (only tiles with very wide halos come near it). */
static const double TILE_BUDGET = 2e9;

/* The threads of the tiles, from the first octave's plan: a small octave is not
 * worth many (their start and wait cost more than they save), and tiles with very
 * wide halos run on as many as TILE_BUDGET holds. */
static int octave_threads(const ke_options &opts, const OctavePlan &p)
{
  const long long px = (long long)p.M * p.N, T = std::max(1, opts.threads);
  const long long fit = (long long)(TILE_BUDGET / (8 * tile_scratch_doubles(p)));
  return (int)std::max(1LL, std::min({T, (long long)p.tiles(), px / std::max(1LL, opts.octave_grain), fit}));
}

/* The bytes of the buffers, in doubles: per thread a tile's, the rings of the
 * octaves' first levels. */
static double buffer_bytes(int M, int N, const ke_options &opts)
{
  double rings = 0, tiles = 0;
  int T = 0, tile_before = 0;
  for (int noct = 0; noct < opts.octaves; ++noct) {
    int Mn = 0, Nn = 0;
    const bool more = next_size(M, N, &Mn, &Nn) && noct + 1 < opts.octaves;
    const OctavePlan p = plan_octave(opts, opts.first_octave + noct, M, N, noct == 0, !more, opts.threads);
    if (noct == 0) T = octave_threads(opts, p);
    if (noct > 0) rings += 3.0 * M * std::min<double>(N, (double)ring_columns(p.tile, p.halo, tile_before, T));
    tiles = std::max(tiles, tile_scratch_doubles(p));
    tile_before = p.tile;
    if (!more) break;
    M = Mn;
    N = Nn;
  }
  return 8 * (rings + T * tiles);
}

/* What the pool's threads take (ks_pool_bytes). */
static double pool_bytes(const ke_options &opts) { return ks_pool_bytes(opts.threads); }

double ke_memory_need_frames(int M_img, int N_img, const ke_options &opts, double frames)
{
  if (opts.describe_only && opts.nframes == 0) return 0;
  int M = 0, N = 0;
  if (!first_size(M_img, N_img, opts.first_octave, &M, &N)) return 0;
  const double kept = std::min(frames, opts.describe_only ? frames : opts.max_features);
  const double per = opts.describe_only ? given_frame_bytes() : engine_frame_bytes();
  return buffer_bytes(M, N, opts) + pool_bytes(opts) + frames * per + kept * host_frame_bytes(opts);
}

double ke_memory_need(int M_img, int N_img, const ke_options &opts)
{
  int M = 0, N = 0;
  if (!first_size(M_img, N_img, opts.first_octave, &M, &N)) return 0;
  /* an image doubled more than once holds no more detail than doubled once */
  const double pixels = std::min((double)M * N, 4.0 * M_img * N_img);
  const double frames = opts.describe_only ? opts.nframes : FRAMES_PER_PIXEL * pixels;
  return ke_memory_need_frames(M_img, N_img, opts, frames);
}

namespace {

typedef std::chrono::steady_clock Clock;

/* A tile's keypoint: its key in the pipeline's order and its frames' columns in
 * the tile's lists. */
struct Keyed {
  int kind;
  int64_t index;
  int tile, first, count;
};

/* What a tile leaves for the merge of its octave. */
struct TileOut {
  size_t nmax = 0, nmin = 0, refined = 0, masked = 0;
  std::vector<Keyed> keys;
  std::vector<double> P, contrast;    /* 4 x K, K */
  std::vector<float> d;               /* 128 x K */
  std::vector<char> defer;            /* the frames described in the next octave */
  std::vector<float> carried;         /* 128 x C: the descriptors of the frames carried here */
  std::vector<std::pair<int, int>> carried_from; /* and where they came from: tile, frame */
  double t_levels = 0, t_peaks = 0, t_orient = 0, t_describe = 0;
  std::string notices;
  size_t bytes() const
  {
    return sizeof(double) * (P.size() + contrast.size()) + sizeof(float) * (d.size() + carried.size()) + defer.size() +
           sizeof(Keyed) * keys.size();
  }
};

/* The state of one extraction, from octave to octave. */
struct Extraction {
  const ke_image &image;
  int M_img, N_img;
  const ke_options &opts;
  ke_result *res;
  int S, L, T_all;
  double threshold;        /* keyfit's, from 'PeakThreshold' at S levels */
  bool whole_dog;          /* 'MaxFeatures': the frames' contrast is needed */
  int KF;                  /* given frames ('Frames') */
  std::vector<double> frame_octave, frame_level; /* the given frames' octaves and levels */
  std::vector<float> given;                      /* and their descriptors */
  std::vector<std::vector<double>> frame_parts, contrast_parts;
  std::vector<std::vector<float>> descr_parts;
  size_t parts_bytes = 0;    /* of frame_parts and descr_parts */
  double budget = -1;        /* the bytes the process may take (-1: no limit known) */
  std::atomic<long long> frames_seen{0}; /* the frames the tiles made so far */
  std::atomic<bool> over{false};         /* they and the buffers exceed the budget */
  int noct = 0;              /* octaves made */
  Meter meter;               /* declared before the buffers it counts */
  std::vector<TileScratch> scratch; /* per thread */

  Extraction(const ke_image &image_, const ke_options &o_, ke_result *r)
      : image(image_), M_img(image_.M), N_img(image_.N), opts(o_), res(r), S(o_.levels), L(o_.levels + 3),
        T_all(o_.threads < 1 ? 1 : o_.threads),
        threshold(o_.peak_threshold * (std::pow(2.0, 1.0 / S) - 1) / (std::pow(2.0, 1.0 / 3) - 1)),
        whole_dog(std::isfinite(o_.max_features)), KF(o_.describe_only ? o_.nframes : 0),
        given((size_t)NDESCR * KF, 0.0f)
  {
    for (int t = 0; t < T_all; ++t) scratch.emplace_back(&meter);
    meter.add(sizeof(float) * given.size());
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


/* The keypoints' frames of one tile, with 'Mask' and orientations; frames at the
 * top levels whose place exists in the next octave are deferred to it (zero
 * descriptors until then). carried: the frames the octave before carried into this
 * tile. Into *here the frames this tile describes (the carried ones first) and
 * into *cols the columns of out.P of its own among them. */
void tile_keypoints(const Extraction &x, const OctavePlan &p, const Tile &t, TileScratch &s,
                    const std::vector<double> &carried, TileOut &out, std::vector<double> *here,
                    std::vector<size_t> *cols)
{
  const int S = x.S;
  Clock::time_point c = Clock::now();
  std::vector<Found> found = detect_tile(t, 0.8 * x.threshold, x.threshold, x.opts.edge_threshold, s, &out.nmax, &out.nmin);
  out.refined = found.size();
  if (x.opts.mask) { /* the keypoints whose nearest pixel of the image the mask keeps */
    const double scale = std::pow(2.0, p.o);
    size_t w = 0;
    for (const Found &f : found) {
      const double px = std::min(std::max(std::round(scale * f.q[0]) + 1, 1.0), (double)x.N_img);
      const double py = std::min(std::max(std::round(scale * f.q[1]) + 1, 1.0), (double)x.M_img);
      if (x.opts.mask[(size_t)(py - 1) + (size_t)x.M_img * (size_t)(px - 1)]) found[w++] = f;
    }
    found.resize(w);
  }
  out.masked = found.size();
  std::vector<double> Q(3 * found.size());
  for (size_t k = 0; k < found.size(); ++k) std::memcpy(&Q[3 * k], found[k].q, sizeof found[k].q);
  out.t_peaks += seconds_since(c);
  c = Clock::now();
  std::vector<double> &P = out.P;
  if (x.opts.upright) {
    P.resize(4 * found.size());
    for (size_t k = 0; k < found.size(); ++k) {
      std::memcpy(&P[4 * k], found[k].q, sizeof found[k].q);
      P[4 * k + 3] = 0;
    }
  } else {
    P = orient_tile(Q, t, S, &out.notices);
  }
  /* each keypoint's frames follow one another, in its order, with its x, y, s */
  const size_t KP = P.size() / 4;
  for (size_t k = 0, j = 0; k < found.size(); ++k) {
    const size_t j0 = j;
    while (j < KP && P[4 * j] == found[k].q[0] && P[4 * j + 1] == found[k].q[1] && P[4 * j + 2] == found[k].q[2]) ++j;
    if (j > j0) out.keys.push_back(Keyed{found[k].kind, found[k].index, t.index, (int)j0, (int)(j - j0)});
  }
  out.t_orient += seconds_since(c);
  c = Clock::now();
  const double half_n = std::ceil(p.N / 2.0) - 1, half_m = std::ceil(p.M / 2.0) - 1;
  out.defer.assign(KP, 0);
  *here = carried;
  cols->clear();
  for (size_t k = 0; k < KP; ++k) {
    const double *f = &P[4 * k];
    out.defer[k] = f[2] >= S - 0.5 && !p.last && std::floor(f[0] / 2 + 0.5) <= half_n && std::floor(f[1] / 2 + 0.5) <= half_m;
    if (!out.defer[k]) {
      here->insert(here->end(), f, f + 4);
      cols->push_back(k);
    }
  }
  out.t_describe += seconds_since(c);
}

/* The descriptors of the tile's frames here (tile_keypoints: the nc carried ones,
 * then those of out.P's columns cols) and ('MaxFeatures') its frames' contrast. */
void tile_descriptors(const Extraction &x, const Tile &t, TileScratch &s, const std::vector<double> &here,
                      size_t nc, const std::vector<size_t> &cols, TileOut &out)
{
  Clock::time_point c = Clock::now();
  std::vector<float> d((size_t)NDESCR * (here.size() / 4), 0.0f);
  describe_tile(t, here, x.S, x.opts.magnif, s, d.data());
  out.carried.assign(d.begin(), d.begin() + (ptrdiff_t)(NDESCR * nc));
  out.d.assign((size_t)NDESCR * (out.P.size() / 4), 0.0f);
  for (size_t j = 0; j < cols.size(); ++j)
    std::memcpy(&out.d[NDESCR * cols[j]], &d[NDESCR * (nc + j)], sizeof(float) * NDESCR);
  if (x.whole_dog) out.contrast = dog_contrast(t, out.P);
  out.t_describe += seconds_since(c);
}

/* 'Frames': the given frames of octave o (of this one and above, in the last
 * octave) as the octave's frames (4 x K in its coordinates), and their columns. */
void given_here(Extraction &x, int o, bool last, std::vector<double> *P, std::vector<int> *sel)
{
  const int S = x.S;
  const double *frames = x.opts.frames;
  for (int k = 0; k < x.KF; ++k) {
    if (last ? x.frame_octave[(size_t)k] >= o : x.frame_octave[(size_t)k] == o) sel->push_back(k);
    if (last && x.frame_octave[(size_t)k] >= o)
      x.frame_level[(size_t)k] =
          std::min(std::max(S * (std::log2(frames[4 * (size_t)k + 2] / SIGMA0) - o), SMIN - 0.49), S + 1.49);
  }
  P->resize(4 * sel->size());
  const double scale = std::pow(2.0, o);
  for (size_t j = 0; j < sel->size(); ++j) {
    const double *f = frames + 4 * (size_t)(*sel)[j];
    (*P)[4 * j] = (f[0] - 1) / scale;
    (*P)[4 * j + 1] = (f[1] - 1) / scale;
    (*P)[4 * j + 2] = x.frame_level[(size_t)(*sel)[j]];
    (*P)[4 * j + 3] = f[3];
  }
}

/* The frames of P (4 x K) whose place lies in the octave, by the tile they belong to. */
std::vector<std::vector<int>> by_tile(const OctavePlan &p, const std::vector<double> &P)
{
  std::vector<std::vector<int>> at((size_t)p.tiles());
  for (size_t k = 0; k < P.size() / 4; ++k) {
    const double x = std::floor(P[4 * k] + 0.5), y = std::floor(P[4 * k + 1] + 0.5);
    if (x >= 0 && x <= p.N - 1 && y >= 0 && y <= p.M - 1) at[(size_t)owner_tile(p, P[4 * k], P[4 * k + 1])].push_back((int)k);
  }
  return at;
}

std::vector<double> columns_of(const std::vector<double> &P, const std::vector<int> &which)
{
  std::vector<double> Q(4 * which.size());
  for (size_t j = 0; j < which.size(); ++j) std::memcpy(&Q[4 * j], &P[4 * (size_t)which[j]], 4 * sizeof(double));
  return Q;
}

/* One octave of the extraction: its plan, the ring of columns of its first three
 * levels (which the octave before fills), its tiles' state and what they leave. */
struct OctaveRun {
  OctavePlan p;
  Block ring;
  std::vector<TileOut> outs;
  std::vector<char> made;            /* a tile's levels, ring columns, frames and deferrals */
  int claimed = 0, made_prefix = 0; /* tiles 0 .. made_prefix - 1 are made */
  std::vector<double> given_P;      /* 'Frames': the octave's given frames, */
  std::vector<int> given_cols;      /* their columns, */
  std::vector<std::vector<int>> given_at; /* and their tiles */
};

/* The octaves to make and their plans: each one's first three levels in a ring of
 * columns wide enough for a column of its tiles and their halo, and a column of
 * the tiles of the octave before, which fill it (a whole octave where it is
 * narrower). */
std::vector<OctaveRun> plan_run(Extraction &x)
{
  std::vector<OctaveRun> runs;
  int M = 0, N = 0;
  if (!first_size(x.M_img, x.N_img, x.opts.first_octave, &M, &N)) return runs;
  double top = -INFINITY; /* 'Frames': the highest octave a given frame asks for (NaN: all) */
  for (int k = 0; k < x.KF; ++k) {
    const double v = x.frame_octave[(size_t)k];
    top = std::isnan(v) ? INFINITY : std::max(top, v);
  }
  for (int noct = 0; noct < x.opts.octaves; ++noct) {
    const int o = x.opts.first_octave + noct;
    int Mn = 0, Nn = 0;
    const bool last = noct + 1 >= x.opts.octaves || !next_size(M, N, &Mn, &Nn);
    runs.emplace_back();
    OctaveRun &r = runs.back();
    r.p = plan_octave(x.opts, o, M, N, noct == 0, last, x.T_all);
    r.p.image = &x.image;
    r.outs.resize((size_t)r.p.tiles());
    r.made.assign((size_t)r.p.tiles(), 0);
    x.res->octaves.push_back(o);
    x.res->sizes.push_back(M);
    x.res->sizes.push_back(N);
    if (last || (x.opts.describe_only && top <= o)) break;
    M = Mn;
    N = Nn;
  }
  const int T = runs.empty() ? 1 : octave_threads(x.opts, runs[0].p);
  for (size_t k = 1; k < runs.size(); ++k) {
    OctavePlan &p = runs[k].p;
    const long long C = ring_columns(p.tile, p.halo, runs[k - 1].p.tile, T);
    p.ring_cols = (int)std::min<long long>(p.N, C);
    runs[k].ring = big_array(3 * (size_t)p.M * p.ring_cols, &x.meter);
    p.levels = runs[k].ring.get();
  }
  runs.back().p.last = true;
  if (x.opts.describe_only)
    for (size_t k = 0; k < runs.size(); ++k) {
      given_here(x, runs[k].p.o, runs[k].p.last, &runs[k].given_P, &runs[k].given_cols);
      runs[k].given_at = by_tile(runs[k].p, runs[k].given_P);
    }
  return runs;
}

/* The claims of tiles, octave after octave, from the threads. */
struct Schedule {
  std::mutex lock;
  std::condition_variable change;
  bool stop = false;
};

/* Whether tile `tile` of octave k has what it reads: the columns of the ring its
 * levels take (and the frames carried to it), all made by the octave before
 * (whose descriptors may still run). */
bool ready(const std::vector<OctaveRun> &runs, size_t k, int tile)
{
  if (k == 0) return true;
  const OctavePlan &p = runs[k].p, &q = runs[k - 1].p;
  const int c = tile / p.row_tiles;
  const long long last_col = std::min<long long>(p.N, (long long)(c + 1) * p.tile + runs[k].p.halo) - 1;
  const long long cols = std::min<long long>(q.col_tiles, 2 * last_col / q.tile + 1);
  return runs[k - 1].made_prefix >= q.row_tiles * cols;
}

/* Whether tile `tile` of octave k may write its columns of the next octave's ring:
 * none that a tile of that octave not yet made still reads (a tile reads the ring
 * only while it makes its levels). */
bool room(const std::vector<OctaveRun> &runs, size_t k, int tile)
{
  if (k + 1 >= runs.size()) return true;
  const OctavePlan &p = runs[k].p, &n = runs[k + 1].p;
  const OctaveRun &next = runs[k + 1];
  if (next.made_prefix >= n.tiles()) return true;
  const long long hi = (std::min<long long>(p.N, (long long)(tile / p.row_tiles + 1) * p.tile) + 1) / 2;
  const long long lo = std::max<long long>(0, (long long)(next.made_prefix / n.row_tiles) * n.tile - n.halo);
  return hi - lo <= n.ring_cols;
}

/* The next tile for this thread, the deepest octave first (it frees ring columns):
 * false when every tile is taken or the extraction stops. */
bool claim(std::vector<OctaveRun> &runs, Schedule &s, size_t *k, int *tile)
{
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    if (s.stop) return false;
    bool left = false;
    for (size_t j = runs.size(); j-- > 0;) {
      OctaveRun &r = runs[j];
      if (r.claimed >= r.p.tiles()) continue;
      left = true;
      if (ready(runs, j, r.claimed) && room(runs, j, r.claimed)) {
        *k = j;
        *tile = r.claimed++;
        return true;
      }
    }
    if (!left) return false;
    s.change.wait(hold);
  }
}

/* Tile `tile` of octave k is made: the tiles that wait for it may start. */
void made(std::vector<OctaveRun> &runs, Schedule &s, size_t k, int tile)
{
  {
    std::lock_guard<std::mutex> hold(s.lock);
    OctaveRun &r = runs[k];
    r.made[(size_t)tile] = 1;
    while (r.made_prefix < r.p.tiles() && r.made[(size_t)r.made_prefix]) ++r.made_prefix;
  }
  s.change.notify_all();
}

/* The frames the octave before deferred to tile `tile` of octave k (its tiles
 * there are done), in this octave's coordinates, and where each came from. */
std::vector<double> carried_to(const Extraction &x, const std::vector<OctaveRun> &runs, size_t k, int tile,
                               std::vector<std::pair<int, int>> *from)
{
  std::vector<double> C;
  if (k == 0) return C;
  const OctavePlan &p = runs[k].p, &q = runs[k - 1].p;
  const Tile t = tile_at(p, tile);
  /* the tiles of the octave before whose cores reach [2 r0 - 1, 2 r1 + 1) x [2 c0 - 1, 2 c1 + 1) */
  const int qr0 = std::max(0, 2 * t.r0 - 1) / q.tile, qr1 = std::min(q.M - 1, 2 * t.r1) / q.tile;
  const int qc0 = std::max(0, 2 * t.c0 - 1) / q.tile, qc1 = std::min(q.N - 1, 2 * t.c1) / q.tile;
  for (int qc = qc0; qc <= qc1; ++qc)
    for (int qr = qr0; qr <= qr1; ++qr) {
      const int qt = qr + q.row_tiles * qc;
      const TileOut &o = runs[k - 1].outs[(size_t)qt];
      for (size_t i = 0; i < o.defer.size(); ++i) {
        if (!o.defer[i]) continue;
        const double *f = &o.P[4 * i];
        const double c[4] = {f[0] / 2, f[1] / 2, f[2] - x.S, f[3]};
        if (owner_tile(p, c[0], c[1]) != tile) continue;
        C.insert(C.end(), c, c + 4);
        from->push_back(std::make_pair(qt, (int)i));
      }
    }
  return C;
}

/* Tile `tile` of octave k: its levels, its part of the next octave's ring, and
 * its frames (or the given frames that lie in it); it is made (the tiles waiting
 * for it may start) before its descriptors. */
void run_tile(Extraction &x, std::vector<OctaveRun> &runs, Schedule &sched, size_t k, int tile)
{
  OctaveRun &r = runs[k];
  const OctavePlan &p = r.p;
  TileScratch &s = x.scratch[(size_t)thread_index()];
  TileOut &out = r.outs[(size_t)tile];
  Clock::time_point c = Clock::now();
  Tile t = tile_at(p, tile);
  tile_levels(t, p, s);
  if (k + 1 < runs.size()) subsample_tile(t, p, runs[k + 1].p);
  out.t_levels += seconds_since(c);
  if (x.opts.describe_only) {
    made(runs, sched, k, tile);
    c = Clock::now();
    const std::vector<int> &mine = r.given_at[(size_t)tile];
    std::vector<float> d((size_t)NDESCR * mine.size(), 0.0f);
    describe_tile(t, columns_of(r.given_P, mine), x.S, x.opts.magnif, s, d.data());
    for (size_t j = 0; j < mine.size(); ++j) /* each given frame in one tile: disjoint columns */
      std::memcpy(&x.given[NDESCR * (size_t)r.given_cols[(size_t)mine[j]]], &d[NDESCR * j], sizeof(float) * NDESCR);
    out.t_describe += seconds_since(c);
  } else {
    const std::vector<double> carried = carried_to(x, runs, k, tile, &out.carried_from);
    std::vector<double> here;
    std::vector<size_t> cols;
    tile_keypoints(x, p, t, s, carried, out, &here, &cols);
    made(runs, sched, k, tile);
    tile_descriptors(x, t, s, here, carried.size() / 4, cols, out);
  }
  x.meter.add(out.bytes());
  if (x.budget >= 0 && !x.opts.describe_only) { /* the frames so far, as they will be gathered and handed over */
    const long long n = (long long)(out.P.size() / 4), K = x.frames_seen.fetch_add(n) + n;
    if ((double)x.meter.live.load() + K * (engine_frame_bytes() + host_frame_bytes(x.opts)) > x.budget)
      x.over.store(true);
  }
}

/* Every octave's tiles on T threads, each tile as soon as what it reads is made
 * (its descriptors and those of the tiles it reads may still run). */
void run_tiles(Extraction &x, std::vector<OctaveRun> &runs, int T)
{
  Schedule s;
  size_t levels = 0, gradient = 0; /* the largest tile's, taken once: no buffer grows tile after tile */
  for (const OctaveRun &r : runs) {
    const size_t pixels = (size_t)r.p.held_rows() * r.p.held_cols();
    levels = std::max(levels, pixels * (size_t)r.p.L);
    gradient = std::max(gradient, describe_scratch_floats(pixels));
  }
  parallel_for(T, T, [&](int) {
    size_t k = 0;
    int tile = 0;
    try {
      TileScratch &mine = x.scratch[(size_t)thread_index()];
      mine.levels.get(levels);
      mine.gradient.get(gradient);
      while (claim(runs, s, &k, &tile)) {
        run_tile(x, runs, s, k, tile);
        if (x.over.load()) { /* more frames than the process can hold: every thread stops */
          {
            std::lock_guard<std::mutex> hold(s.lock);
            s.stop = true;
          }
          s.change.notify_all();
          break;
        }
      }
    } catch (...) { /* the others stop too, instead of waiting for this tile */
      {
        std::lock_guard<std::mutex> hold(s.lock);
        s.stop = true;
      }
      s.change.notify_all();
      throw;
    }
  });
}

/* The octave's frames in the image's coordinates (1-based x, y; sigma in pixels),
 * its descriptors and ('MaxFeatures') their contrast kept for the end. */
void keep_octave(Extraction &x, int o, const std::vector<double> &P, std::vector<float> d, std::vector<double> contrast)
{
  const int KP = (int)(P.size() / 4);
  std::vector<double> F(4 * (size_t)KP);
  const double scale = std::pow(2.0, o);
  for (int k = 0; k < KP; ++k) {
    const double *p = &P[4 * (size_t)k];
    F[4 * (size_t)k] = scale * p[0] + 1;
    F[4 * (size_t)k + 1] = scale * p[1] + 1;
    F[4 * (size_t)k + 2] = scale * SIGMA0 * std::pow(2.0, p[2] / x.S);
    F[4 * (size_t)k + 3] = p[3];
  }
  x.parts_bytes += sizeof(double) * F.size() + sizeof(float) * d.size();
  x.meter.add(sizeof(double) * F.size() + sizeof(float) * d.size());
  x.frame_parts.push_back(std::move(F));
  x.descr_parts.push_back(std::move(d));
  if (x.whole_dog) x.contrast_parts.push_back(std::move(contrast));
}

/* The tiles' frames of octave k in the pipeline's order: the octave's frames,
 * descriptors and contrast (the deferred frames' descriptors already put back). */
void merge_tiles(Extraction &x, OctaveRun &r)
{
  ke_result *res = x.res;
  std::vector<TileOut> &outs = r.outs;
  std::vector<Keyed> keys;
  size_t nmax = 0, nmin = 0, refined = 0, masked = 0, bytes = 0;
  for (TileOut &t : outs) {
    keys.insert(keys.end(), t.keys.begin(), t.keys.end());
    nmax += t.nmax;
    nmin += t.nmin;
    refined += t.refined;
    masked += t.masked;
    bytes += t.bytes();
    res->log += t.notices;
  }
  std::sort(keys.begin(), keys.end(),
            [](const Keyed &a, const Keyed &b) { return a.kind != b.kind ? a.kind < b.kind : a.index < b.index; });
  size_t K = 0;
  for (const Keyed &k : keys) K += (size_t)k.count;
  std::vector<double> P(4 * K), contrast(x.whole_dog ? K : 0);
  std::vector<float> d((size_t)NDESCR * K);
  size_t j = 0;
  for (const Keyed &k : keys) {
    const TileOut &t = outs[(size_t)k.tile];
    for (int i = k.first; i < k.first + k.count; ++i, ++j) {
      std::memcpy(&P[4 * j], &t.P[4 * (size_t)i], 4 * sizeof(double));
      std::memcpy(&d[NDESCR * j], &t.d[NDESCR * (size_t)i], sizeof(float) * NDESCR);
      if (x.whole_dog) contrast[j] = t.contrast[(size_t)i];
    }
  }
  outs.clear();
  x.meter.sub(bytes);
  res->maxima.push_back((double)nmax);
  res->minima.push_back((double)nmin);
  res->refined.push_back((double)refined);
  res->masked.push_back((double)masked);
  res->oriented.push_back((double)K);
  keep_octave(x, r.p.o, P, std::move(d), std::move(contrast));
  if (x.opts.verbose)
    append_format(&res->log, "keyextract: octave %d (%d x %d): %d maxima, %d minima, %d refined, %d frames\n", r.p.o,
                  r.p.M, r.p.N, (int)nmax, (int)nmin, (int)refined, (int)K);
}

/* The octaves' counts and parts, in order: the descriptors of the frames each
 * octave deferred to the next put back first. */
void merge_octaves(Extraction &x, std::vector<OctaveRun> &runs)
{
  ke_result *res = x.res;
  for (size_t k = runs.size(); k-- > 1;)
    for (TileOut &t : runs[k].outs)
      for (size_t j = 0; j < t.carried_from.size(); ++j)
        std::memcpy(&runs[k - 1].outs[(size_t)t.carried_from[j].first].d[NDESCR * (size_t)t.carried_from[j].second],
                    &t.carried[NDESCR * j], sizeof(float) * NDESCR);
  for (OctaveRun &r : runs) {
    if (x.opts.describe_only) {
      size_t bytes = 0;
      for (const TileOut &t : r.outs) bytes += t.bytes();
      x.meter.sub(bytes);
      res->maxima.push_back(0);
      res->minima.push_back(0);
      res->refined.push_back(0);
      res->masked.push_back(0);
      res->oriented.push_back((double)r.given_cols.size());
    } else {
      merge_tiles(x, r);
    }
    r.outs.clear();
    r.ring.reset();
  }
}

/* The wall time of the tiles shared among the stages as the threads' time was. */
void stage_times(ke_result *res, const std::vector<OctaveRun> &runs, double wall)
{
  double busy = 0;
  for (const OctaveRun &r : runs)
    for (const TileOut &t : r.outs) busy += t.t_levels + t.t_peaks + t.t_orient + t.t_describe;
  const double f = busy > 0 ? wall / busy : 0;
  for (const OctaveRun &r : runs)
    for (const TileOut &t : r.outs) {
      res->t_scalespace += f * t.t_levels;
      res->t_peaks += f * t.t_peaks;
      res->t_orient += f * t.t_orient;
      res->t_describe += f * t.t_describe;
    }
}

/* The octaves' parts concatenated; frames a NaN pixel reached (a non-finite entry)
 * and frames that could not be described (an all-zero descriptor: outside the
 * image, values the single-precision core cannot hold, no gradient in the window)
 * dropped; the strongest 'MaxFeatures' by contrast kept. */
void gather(Extraction &x)
{
  ke_result *res = x.res;
  const ke_options &opts = x.opts;
  std::vector<double> &frames = res->frames;
  std::vector<float> &descrs = res->descrs;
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
      std::memmove(&descrs[NDESCR * w], &descrs[NDESCR * k], sizeof(float) * NDESCR);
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
      std::memmove(&descrs[NDESCR * j], &descrs[NDESCR * keep[j]], sizeof(float) * NDESCR);
    }
    frames.resize(4 * keep_n);
    descrs.resize(NDESCR * keep_n);
  }
}


} // namespace

namespace {
/* a rectangle of a grey double image held whole */
struct WholeGrey {
  const double *I;
  int M;
};
void whole_grey_region(const void *ctx, int x0, int x1, int y0, int y1, double *out)
{
  const WholeGrey *w = (const WholeGrey *)ctx;
  for (int x = x0; x < x1; ++x)
    std::memcpy(out + (size_t)(y1 - y0) * (x - x0), w->I + y0 + (size_t)w->M * x, sizeof(double) * (size_t)(y1 - y0));
}
} // namespace

void ke_extract(const double *I, int M, int N, const ke_options &opts, ke_result *res)
{
  const WholeGrey w = {I, M};
  ke_image image;
  image.M = M;
  image.N = N;
  image.region = whole_grey_region;
  image.ctx = &w;
  ke_extract_image(image, opts, res);
}

void ke_extract_image(const ke_image &image, const ke_options &opts, ke_result *res)
{
  const Clock::time_point t_start = Clock::now();
  ks_memory_room room = ks_memory_limits();
  if (opts.memory_room >= 0) {
    room = ks_memory_room();
    room.address_space = opts.memory_room;
  }
  const std::string refusal = ke_memory_refusal(ke_memory_need(image.M, image.N, opts), room);
  if (!refusal.empty()) throw ke_refused(refusal);
  Extraction x(image, opts, res);
  const double least = ks_least_room(room);
  x.budget = least < 0 ? -1 : std::max(0.0, least - pool_bytes(opts));
  if (opts.describe_only) given_frame_levels(x);
  if (!(opts.describe_only && x.KF == 0)) {
    std::vector<OctaveRun> runs = plan_run(x);
    if (!runs.empty()) {
      const Clock::time_point t = Clock::now();
      run_tiles(x, runs, octave_threads(opts, runs[0].p));
      if (x.over.load()) /* refused here, on the calling thread, once every worker is back */
        throw ke_refused(ke_memory_text(ke_memory_need_frames(image.M, image.N, opts, (double)x.frames_seen.load()), room));
      stage_times(res, runs, seconds_since(t));
      const Clock::time_point m = Clock::now();
      merge_octaves(x, runs);
      res->t_refine += seconds_since(m);
    }
  }
  x.scratch.clear();
  gather(x);
  res->peak = (double)x.meter.peak.load();
  res->t_total = seconds_since(t_start);
}
