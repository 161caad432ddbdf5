// Tests of keyextract's host-free engine: the splits, its memory need and refusal,
// and the engine itself giving the same bits for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "growth.h"
#include "keyextract/keyextract.h"

namespace {

TEST(Split, PartsCoverEveryRowOnceInOrderOnBlockStarts)
{
  for (int n : {0, 1, 5, 63, 64, 65, 1000})
    for (int parts : {1, 2, 3, 7, 40})
      for (int block : {1, 8, 64}) {
        int next = 0;
        for (int k = 0; k < parts; ++k) {
          int b = 0, e = 0;
          ke_split(n, parts, block, k, &b, &e);
          EXPECT_EQ(b, next);
          EXPECT_LE(b, e);
          if (b < n) {
            EXPECT_EQ(b % block, 0);
          }
          next = e;
        }
        EXPECT_EQ(next, n);
      }
}

/* A smooth random image with blobs: enough keypoints on every octave. */
std::vector<double> test_image(int M, int N, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> I((size_t)M * N, 0.5);
  for (int b = 0; b < M * N / 60; ++b) {
    const double x0 = u(rng) * N, y0 = u(rng) * M, r = 1 + 6 * u(rng), a = u(rng) - 0.5;
    for (int x = std::max(0, (int)(x0 - 3 * r)); x < std::min(N, (int)(x0 + 3 * r) + 1); ++x)
      for (int y = std::max(0, (int)(y0 - 3 * r)); y < std::min(M, (int)(y0 + 3 * r) + 1); ++y)
        I[(size_t)y + (size_t)M * x] += a * std::exp(-((x - x0) * (x - x0) + (y - y0) * (y - y0)) / (2 * r * r));
  }
  return I;
}

void expect_same(const ke_result &a, const ke_result &b)
{
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.descrs, b.descrs);
  EXPECT_EQ(a.maxima, b.maxima);
  EXPECT_EQ(a.minima, b.minima);
  EXPECT_EQ(a.refined, b.refined);
  EXPECT_EQ(a.oriented, b.oriented);
  EXPECT_EQ(a.dropped, b.dropped);
}

TEST(Engine, EveryThreadCountGivesTheSameBits)
{
  struct Case {
    int M, N, first, levels;
    bool upright;
  } cases[] = {{150, 170, 0, 3, false}, {97, 131, -1, 3, false}, {96, 101, 0, 2, true}, {300, 200, 1, 5, false},
               {120, 140, -1, 4, false}};
  for (const Case &c : cases) {
    std::vector<double> I = test_image(c.M, c.N, 7);
    I[(size_t)c.M * 10 + 20] = NAN; /* one missing pixel */
    ke_options o = ke_default_options();
    o.first_octave = c.first;
    o.levels = c.levels;
    o.upright = c.upright;
    /* with MaxFeatures the whole DoG is held, without it three levels at a time */
    o.max_features = c.levels == 3 ? 200 : INFINITY;
    o.peak_threshold = 0.003;
    o.octave_grain = 1; /* every part on threads */
    o.threads = 1;
    ke_result one;
    ke_extract(I.data(), c.M, c.N, o, &one);
    EXPECT_GT(one.frames.size() / 4, 20u);
    for (int T : {2, 3, 8}) {
      o.threads = T;
      ke_result many;
      ke_extract(I.data(), c.M, c.N, o, &many);
      expect_same(one, many);
    }
    // the detected frames described as given frames: on every thread count too
    ke_options f = ke_default_options();
    f.describe_only = true;
    f.frames = one.frames.data();
    f.nframes = (int)(one.frames.size() / 4);
    f.threads = 1;
    f.octave_grain = 1;
    ke_result d1, d4;
    ke_extract(I.data(), c.M, c.N, f, &d1);
    f.threads = 4;
    ke_extract(I.data(), c.M, c.N, f, &d4);
    expect_same(d1, d4);
  }
}

TEST(Engine, EveryTileSizeGivesTheSameBits)
{
  /* tiles much smaller than their halos and tiles cutting through the descriptors'
   * windows, against one tile for the whole octave, on 1, 3 and 8 threads (the
   * octaves' tiles run as soon as what they read is made); at FirstOctave -2, -1,
   * 0 and 1 (the base made on the spot from the image) */
  struct Case {
    int M, N, first, levels;
    bool frames;
  } cases[] = {{61, 83, -1, 3, false}, {90, 57, 0, 3, false}, {40, 66, -1, 2, false}, {50, 61, 0, 5, false},
               {70, 64, -2, 3, false}, {130, 120, 1, 3, false}, {61, 83, -1, 3, true},
               /* tiles of one pixel */
               {32, 36, 0, 3, false}, {32, 36, 0, 3, true},
               /* wide: the next octaves' rings of columns wrap around several times */
               {36, 420, -1, 3, false}, {36, 420, -1, 3, true}};
  for (const Case &c : cases) {
    const std::vector<double> I = test_image(c.M, c.N, 11);
    ke_options o = ke_default_options();
    o.first_octave = c.first;
    o.levels = c.levels;
    o.peak_threshold = 0.003;
    o.octave_grain = 1;
    o.threads = 1;
    o.tile_size = 1 << 20;
    ke_result whole;
    ke_extract(I.data(), c.M, c.N, o, &whole);
    EXPECT_GT(whole.frames.size() / 4, 5u);
    std::vector<double> F; /* given frames: those found, and more */
    if (c.frames) {
      F = whole.frames;
      const double more[] = {1, 1, 2, 0, 30.5, 20.25, 9, 1, -3, 5, 2, 0, 60, 40, 40, 0.5};
      F.insert(F.end(), more, more + 16);
      o.describe_only = true;
      o.frames = F.data();
      o.nframes = (int)(F.size() / 4);
      ke_result given;
      ke_extract(I.data(), c.M, c.N, o, &given);
      whole = given;
    }
    for (int tile : {c.M < 40 && c.N < 40 ? 1 : 9, 40})
      for (int T : {1, 3, 8}) {
        o.tile_size = tile;
        o.threads = T;
        ke_result r;
        ke_extract(I.data(), c.M, c.N, o, &r);
        SCOPED_TRACE(::testing::Message() << c.M << " x " << c.N << " first " << c.first << " tile " << tile
                                          << " threads " << T << (c.frames ? " frames" : ""));
        expect_same(whole, r);
      }
  }
}

TEST(Engine, TinyAndEmptyImages)
{
  for (int M : {0, 1, 2, 3, 8, 9})
    for (int N : {0, 1, 3, 9, 40}) {
      std::vector<double> I((size_t)M * N, 0.25);
      ke_options o = ke_default_options();
      o.threads = 3;
      o.octave_grain = 1;
      ke_result r;
      ke_extract(I.data(), M, N, o, &r);
      EXPECT_EQ(r.frames.size(), 0u);
      EXPECT_EQ(r.descrs.size(), 0u);
    }
}

TEST(Engine, RootSiftOfAZeroColumnStaysZero)
{
  std::vector<float> d(256, 0.0f);
  d[128] = 0.25f;
  d[129] = 0.75f;
  std::vector<double> r(256, -1.0);
  ke_rootsift(d.data(), 2, r.data());
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r[128], 0.5);
  EXPECT_EQ(r[129], std::sqrt(0.75));
  ke_descriptors(d.data(), 2, false, r.data());
  EXPECT_EQ(r[129], 0.75);
}

}  // namespace

namespace {

TEST(Indices, BeyondTwoToTheThirtyOneExact)
{
  /* the doubled octave of a 200-megapixel image: 25000 x 32000 levels */
  const int M = 25000, N = 32000;
  const int64_t base = ke_block_base(M, N, 31000, 3);
  EXPECT_EQ(base, (int64_t)25000 * 31000 + (int64_t)25000 * 32000 * 3 + 1);
  EXPECT_GT(base, (int64_t)INT32_MAX);
  /* the sample (y 24998, x 31998, DoG level 4) of that octave back to its frame */
  const int64_t index = 24998 + (int64_t)M * 31998 + (int64_t)M * N * 4 + 1;
  double f[3] = {0, 0, 0};
  ke_index_frame(index, M, N, -1, f);
  EXPECT_EQ(f[0], 31998.0);
  EXPECT_EQ(f[1], 24998.0);
  EXPECT_EQ(f[2], 3.0);
  ke_index_frame(1, M, N, -1, f);
  EXPECT_EQ(f[0], 0.0);
  EXPECT_EQ(f[1], 0.0);
  EXPECT_EQ(f[2], -1.0);
}

TEST(Memory, RefusalNamesTheNeedAndEachLimit)
{
  ks_memory_room room;
  room.available = 11.2e9;
  room.cgroup = -1;
  room.address_space = 2.0e9;
  EXPECT_EQ(ke_memory_refusal(1.5e9, room), "");
  EXPECT_EQ(ke_memory_refusal(19.3e9, ks_memory_room()), ""); /* no limit known: no refusal */
  EXPECT_EQ(ke_memory_refusal(19.3e9, room),
            "the extraction needs about 19.3 GB of memory for this image and these options, more than the 2.0 GB "
            "this process can have (MemAvailable 11.2 GB, cgroup memory.max no limit, RLIMIT_AS 2.0 GB left); a "
            "smaller image, 'FirstOctave' 0 or fewer 'Levels' need less");
  room.address_space = -1;
  room.cgroup = 0.5e9;
  EXPECT_EQ(ke_memory_refusal(0.6e9, room),
            "the extraction needs about 600 MB of memory for this image and these options, more than the 500 MB "
            "this process can have (MemAvailable 11.2 GB, cgroup memory.max 500 MB left, RLIMIT_AS no limit); a "
            "smaller image, 'FirstOctave' 0 or fewer 'Levels' need less");
}

/* A texture with more frames than the estimate allows for, under a room the
 * estimate fits in: the tiles' own check refuses the call once every thread is
 * back (the need for the frames found so far, named in the refusal's words), and
 * the same call then runs with the bits of one thread. */
TEST(Memory, MoreFramesThanTheRoomAreRefusedOnTheWay)
{
  const int M = 600, N = 800;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> I((size_t)M * N);
  for (int x = 0; x < N; ++x) /* noise smoothed over 4 x 4: the frames-heaviest texture known */
    for (int y = 0; y < M; ++y) I[(size_t)y + (size_t)M * x] = u(rng);
  for (int x = 0; x + 4 <= N; ++x)
    for (int y = 0; y + 4 <= M; ++y) {
      double a = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a += I[(size_t)(y + j) + (size_t)M * (x + i)];
      I[(size_t)y + (size_t)M * x] = a / 16;
    }
  ke_options o = ke_default_options();
  o.threads = 15;
  o.memory_room = 1.05 * ke_memory_need(M, N, o);
  ke_result r;
  try {
    ke_extract(I.data(), M, N, o, &r);
    ADD_FAILURE() << "not refused";
  } catch (const ke_refused &e) {
    EXPECT_EQ(std::string(e.what()).rfind("the extraction needs about ", 0), 0u) << e.what();
  }
  o.memory_room = -1;
  ke_result many, one;
  ke_extract(I.data(), M, N, o, &many);
  o.threads = 1;
  ke_extract(I.data(), M, N, o, &one);
  EXPECT_GT(many.frames.size() / 4, (size_t)(3 * 4.0 * M * N / 400)); /* the estimate's: a pixel in 400 of the first octave */
  expect_same(many, one);
}

/* ---- the need against what a call takes, each case in a process of its own ---- */

/* A case: the image (kind "blobs": test_image; "texture": smoothed noise, the
 * frames-heaviest texture known; "given": 'Frames' at random places and scales),
 * its size, the threads and the descriptors' class, as the text
 * "kind M N threads class frames" of KS_MEMORY_CASE. */
struct GrowthCase {
  char kind[16];
  int M, N, threads, cls;
  int frames;
};

bool parse_case(const char *text, GrowthCase *c)
{
  return text && std::sscanf(text, "%15s %d %d %d %d %d", c->kind, &c->M, &c->N, &c->threads, &c->cls, &c->frames) == 6;
}

/* Run by the test below in a child process (KS_MEMORY_CASE set): one call, then the
 * outputs made at their class with a copy of them, as the host makes them; prints
 * the need for the frames made and the growth of the address space and of the
 * resident memory. Without KS_MEMORY_CASE it does nothing. */
TEST(MemoryChild, OneCase)
{
  static const size_t NDESCR_BYTES[] = {128 * 8, 128 * 4, 128};
  std::vector<char *> outputs;
  GrowthCase c;
  if (!parse_case(std::getenv("KS_MEMORY_CASE"), &c)) return;
  std::vector<double> I;
  if (!std::strcmp(c.kind, "texture")) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> noise((size_t)c.M * c.N);
    for (double &v : noise) v = u(rng);
    I.assign(noise.size(), 0);
    double lo = 1e9, hi = -1e9;
    for (int x = 0; x + 4 <= c.N; ++x)
      for (int y = 0; y + 4 <= c.M; ++y) {
        double a = 0;
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) a += noise[(size_t)(y + j) + (size_t)c.M * (x + i)];
        I[(size_t)y + (size_t)c.M * x] = a;
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      }
    for (double &v : I) v = std::min(1.0, std::max(0.0, (v - lo) / (hi - lo)));
  } else {
    I = test_image(c.M, c.N, 7);
  }
  ke_options o = ke_default_options();
  o.threads = c.threads;
  o.descriptor_class = c.cls;
  std::vector<double> F;
  if (!std::strcmp(c.kind, "given")) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0, 1);
    F.resize(4 * (size_t)c.frames);
    for (int k = 0; k < c.frames; ++k) {
      F[4 * (size_t)k] = 1 + (c.N - 1) * u(rng);
      F[4 * (size_t)k + 1] = 1 + (c.M - 1) * u(rng);
      F[4 * (size_t)k + 2] = 1.6 * std::pow(2.0, 3 * u(rng));
      F[4 * (size_t)k + 3] = 0;
    }
    o.describe_only = true;
    o.frames = F.data();
    o.nframes = c.frames;
  }
  const Growth growth;
  ke_result r;
  ke_extract(I.data(), c.M, c.N, o, &r);
  const size_t K = r.frames.size() / 4, bytes = 4 * 8 + NDESCR_BYTES[c.cls];
  for (int copy = 0; copy < 2; ++copy) { /* the outputs and the host's copy, kept to the end */
    char *out = (char *)std::malloc(K * bytes + 1);
    ASSERT_NE(out, nullptr);
    std::memset(out, 1, K * bytes + 1);
    outputs.push_back(out);
  }
  const double vm = growth.vm(), rss = growth.rss();
  std::printf("need %.0f vm %.0f rss %.0f frames %zu\n", ke_memory_need_frames(c.M, c.N, o, (double)K), vm, rss, K);
  for (char *p : outputs) std::free(p);
}

/* The need of a call for the frames it made is at least what the process grows by,
 * in address space and in resident memory: textures (the most frames), photographs
 * at 1 and 15 threads, many given frames, double and uint8 descriptors. Each case
 * runs in a process of its own (this binary again, MemoryChild.OneCase). The
 * larger ones (12 and 50 MP, 2 M given frames) are measured by
 * bench/memory_need.sh the same way. */
TEST(Memory, NeedBoundsWhatTheCallTakes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory is not the call's";
#endif
  const char *cases[] = {"texture 600 800 1 0 0",   "texture 600 800 15 2 0", "blobs 1500 2000 1 0 0",
                         "blobs 1500 2000 15 2 0",  "given 100 100 1 0 300000", "given 100 100 15 2 300000"};
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const char *text : cases) {
    const std::string cmd = std::string("KS_MEMORY_CASE='") + text + "' '" + self +
                            "' --gtest_filter=MemoryChild.OneCase 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    double need = -1, vm = -1, rss = -1;
    size_t K = 0;
    while (std::fgets(line, sizeof line, p))
      if (std::sscanf(line, "need %lf vm %lf rss %lf frames %zu", &need, &vm, &rss, &K) == 4) break;
    while (std::fgets(line, sizeof line, p)) {
    }
    EXPECT_EQ(pclose(p), 0) << text;
    ASSERT_GT(need, 0) << text;
    EXPECT_GT(K, 1000u) << text;
    EXPECT_GE(need, vm) << text << ": " << K << " frames";
    EXPECT_GE(need, rss) << text << ": " << K << " frames";
  }
}

TEST(Memory, NeedBoundsThePeakAndGrowsWithTheImage)
{
  struct Case {
    int M, N, first, levels;
    double max_features;
    int threads;
  } cases[] = {{200, 240, -1, 3, INFINITY, 1}, {200, 240, -1, 3, INFINITY, 4}, {200, 240, 0, 3, 100, 3},
               {150, 170, 1, 5, INFINITY, 2},  {160, 120, -2, 2, INFINITY, 1}, {90, 300, -1, 1, 50, 8}};
  for (const Case &c : cases) {
    const std::vector<double> I = test_image(c.M, c.N, 3);
    ke_options o = ke_default_options();
    o.first_octave = c.first;
    o.levels = c.levels;
    o.max_features = c.max_features;
    o.threads = c.threads;
    o.octave_grain = 1;
    ke_result r;
    ke_extract(I.data(), c.M, c.N, o, &r);
    const double need = ke_memory_need(c.M, c.N, o);
    EXPECT_GT(r.peak, 0) << c.M << " x " << c.N << " first " << c.first;
    EXPECT_LE(r.peak, need) << c.M << " x " << c.N << " first " << c.first;
    if (c.threads == 1) { /* not far above it (on threads the peak depends on their timing) */
      EXPECT_GT(r.peak, 0.5 * need) << c.M << " x " << c.N << " first " << c.first;
    }
    EXPECT_GT(ke_memory_need(2 * c.M, 2 * c.N, o), need);
  }
  /* the case that once got the host killed (the whole octave took 19 GB): 64 x 64
     doubled 8 times is now made tile by tile, and needs what its frames may take */
  ke_options o = ke_default_options();
  o.first_octave = -8;
  o.octaves = 1;
  EXPECT_LT(ke_memory_need(64, 64, o), 2e9);
}

}  // namespace
