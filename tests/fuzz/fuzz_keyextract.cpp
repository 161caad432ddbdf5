// Fuzzes keyextract's engine: bad images (NaN, infinities, huge values, ramps),
// tiny and odd sizes, every option within its valid range (the gateway refuses the
// others before the engine runs), given frames anywhere, and thread counts. Promises:
// no crash or sanitizer report, no non-finite frame or descriptor entry, one
// descriptor per frame, at most MaxFeatures frames, given frames returned as given
// (less dropped ones), and the same bits on one thread and on several.
#include <cmath>
#include <cstring>

#include "fuzz_args.h"
#include "keyextract/keyextract.h"

namespace {

/* The image: size, then its values from the shared palette or a seeded ramp. */
struct Input {
  int M = 0, N = 0;
  std::vector<double> I, frames;
  std::vector<unsigned char> mask;
  ke_options o = ke_default_options();
};

bool decode(const uint8_t *data, size_t size, Input *in)
{
  fz::Reader r{data, size};
  in->M = r.next() % 70;
  in->N = r.next() % 70;
  if (r.next() % 8 == 0) { /* now and then a long thin image */
    in->M = 1 + r.next() % 3;
    in->N = 100 + r.next() * 4;
  }
  const size_t n = (size_t)in->M * in->N;
  in->I.assign(n, 0.5);
  const int fill = r.next() % 3;
  unsigned seed = r.next() * 2654435761u + 1;
  for (size_t k = 0; k < n; ++k) {
    seed = seed * 1664525u + 1013904223u;
    const double smooth = 0.5 + 0.4 * std::sin(0.3 * (double)(k % in->M) + 0.2 * (double)(k / (in->M ? in->M : 1)));
    in->I[k] = fill == 0 ? smooth : fill == 1 ? (double)(seed >> 8) / (double)(1u << 24) : smooth * (seed % 7 == 0);
  }
  for (int spots = r.next() % 8; spots > 0; --spots) { /* palette values at chosen pixels */
    const double v = fz::value_of(r.next());
    if (n) in->I[(r.next() * 257u + r.next()) % n] = v;
  }
  ke_options &o = in->o;
  const uint8_t oct = r.next();
  o.octaves = oct % 6 == 0 ? INFINITY : 1 + oct % 6;
  o.levels = 1 + r.next() % 6;
  o.first_octave = (int)(r.next() % 5) - 2;
  o.peak_threshold = (r.next() % 8) * 0.003;
  const uint8_t edge = r.next();
  o.edge_threshold = edge % 9 == 0 ? INFINITY : 1 + edge % 12;
  o.magnif = 0.5 + (r.next() % 12) * 0.5;
  o.upright = r.next() & 1;
  const uint8_t maxf = r.next();
  o.max_features = maxf % 3 == 0 ? INFINITY : maxf % 40;
  o.rootsift = r.next() & 1;
  o.threads = 1 + r.next() % 4;
  o.octave_grain = 1 + r.next() % 3 * 2000;
  const uint8_t tile = r.next();
  o.tile_size = tile % 3 == 0 ? 0 : 24 + tile % 41; /* every size gives the bits of one tile */
  if (r.next() % 4 == 0) {
    in->mask.resize(n);
    for (size_t k = 0; k < n; ++k) in->mask[k] = (k * 7 + r.next()) % 3 != 0;
    o.mask = n ? in->mask.data() : nullptr;
  }
  if (r.next() % 3 == 0) { /* given frames: finite, positive scales, anywhere */
    const int K = r.next() % 12;
    for (int k = 0; k < K; ++k) {
      const double x = (double)(int8_t)r.next() + 0.37 * (r.next() % 3), y = (double)(int8_t)r.next() * 0.7;
      const double s = std::ldexp(0.1 + (r.next() % 50) * 0.3, (int)(r.next() % 9) - 4);
      const double th = (double)(int8_t)r.next() * 0.1;
      in->frames.insert(in->frames.end(), {x, y, s, th});
    }
    o.describe_only = true;
    o.frames = in->frames.data();
    o.nframes = K;
  }
  return true;
}

void check(const Input &in, const ke_result &r)
{
  const size_t K = r.frames.size() / 4;
  if (r.frames.size() % 4 || r.descrs.size() != 128 * K) fz::fail("frames and descriptors disagree in count");
  for (double v : r.frames)
    if (!std::isfinite(v)) fz::fail("a non-finite frame entry");
  for (float v : r.descrs)
    if (!std::isfinite(v) || v < 0) fz::fail("a non-finite or negative descriptor entry");
  if (in.o.describe_only) {
    if (K + (size_t)r.dropped != (size_t)in.o.nframes) fz::fail("given frames lost");
  } else if (std::isfinite(in.o.max_features) && (double)K > in.o.max_features) {
    fz::fail("more frames than MaxFeatures");
  }
  if (r.octaves.size() != r.maxima.size() || r.sizes.size() != 2 * r.octaves.size()) fz::fail("info sizes");
}

template <class T> bool same_bits(const std::vector<T> &a, const std::vector<T> &b)
{
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0);
}

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  fz::Enc a(0, 0);
  a.b = {64, 60, 1, 0, 3, 2, 5, 3, 4, 7, 2, 8, 9, 2, 1, 0, 4, 5, 0, 1};
  s.push_back(a);
  fz::Enc b(0, 0);
  b.b = {40, 41, 1, 1, 9, 5, 5, 3, 5, 2, 0, 4, 1, 2, 3, 1, 1, 2, 0, 0, 9, 10, 12, 3, 4, 5, 6, 7, 8};
  s.push_back(b);
  fz::Enc c(0, 0);
  c.b = {3, 3, 0, 2, 1, 3, 0};
  s.push_back(c);
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Input in;
  if (!decode(data, size, &in)) return 0;
  ke_result many;
  ke_extract(in.I.data(), in.M, in.N, in.o, &many);
  check(in, many);
  ke_options one = in.o;
  one.threads = 1;
  one.tile_size = 1 << 20;
  ke_result single;
  ke_extract(in.I.data(), in.M, in.N, one, &single);
  if (!same_bits(single.frames, many.frames) || !same_bits(single.descrs, many.descrs))
    fz::fail("one thread and one tile, and several of each, disagree");
  return 0;
}
