// keysig: descriptors of 2000 frames on a 512 x 512 x 6 Gaussian octave of a
// photograph (data/coffee.png, grey, resampled to 512 x 512), through the cores and
// the gateway: the gradient of every pixel then the descriptors from the complete
// buffer, and the descriptors with the gradient computed on demand (as the gateway
// does). The octave is built here with a small separable blur, so the bench needs no
// other module; the PNG is read by the small reader below. Each row gives the median
// wall time and, on a shared machine the steadier figure, the median CPU time of the
// thread (time it spent off the processor left out).
//
//   bench_keysig [PATH_TO_PNG]
#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "harness.h"

#include "keysig/keysig.h"

namespace {

// Counts the calling thread alone, so work that fn handed to other threads would not appear.
// Seconds and nanoseconds are both brought to milliseconds: 2 s and 500000 ns give 2000.5.
double thread_cpu_ms()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The median CPU time of fn over repeats runs, after one warm-up; and the wall
// median of the same runs in *wall.
template <class F> double median_cpu_ms(int repeats, F fn, double *wall)
{
  // The untimed first call lets caches and lazily mapped memory settle, so they do not weigh on
  // the first sample.
  fn();
  std::vector<double> c, w;
  for (int r = 0; r < repeats; ++r) {
    // The CPU clock is read first and last, so its interval encloses the wall interval. On an idle
    // machine the two therefore come out nearly equal, with the CPU figure carrying the small cost
    // of the wall readings.
    const double c0 = thread_cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    fn();
    w.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    c.push_back(thread_cpu_ms() - c0);
  }
  // The two lists are sorted separately, so the two medians may come from different runs. An odd
  // repeats gives a true middle, index 10 of 21; repeats must be at least 1, or the lookups below
  // would index empty vectors.
  std::sort(c.begin(), c.end());
  std::sort(w.begin(), w.end());
  *wall = w[w.size() / 2];
  return c[c.size() / 2];
}

// ---- PNG: 8-bit grey, grey + alpha, RGB or RGBA, not interlaced ------------------

struct BitReader {
  // The buffer belongs to the caller and must outlive the reader; pos is the next byte not yet
  // loaded.
  const uint8_t *data;
  size_t size, pos;
  // The low bitcnt bits are loaded but unread, the next one at bit 0. Between calls fewer than 8
  // remain, because get_bits loads a byte only when it runs short.
  uint32_t bitbuf;
  int bitcnt;
  bool fail;
};

// Takes n bits, the first one read being the least significant: from the byte 10110101, n = 3
// gives 101 = 5 and leaves 10110. The largest n asked for here is 13, so at most 20 bits are held
// at once and the 32-bit buffer suffices. With n = 0 it returns 0 and consumes nothing, which the
// tables of extra bits rely on. Running out of data sets fail, which is not cleared again.
int get_bits(BitReader *br, int n)
{
  uint32_t v = br->bitbuf;
  while (br->bitcnt < n) {
    if (br->pos >= br->size) {
      br->fail = true;
      return 0;
    }
    v |= (uint32_t)br->data[br->pos++] << br->bitcnt;
    br->bitcnt += 8;
  }
  br->bitbuf = v >> n;
  br->bitcnt -= n;
  return (int)(v & ((1u << n) - 1u));
}

// Canonical Huffman code: codes per length, symbols in code order.
struct Huffman {
  // Indexed by code length, 1 to 15; entry 0 is kept at zero.
  int count[16];
  // Room for 320 symbols, above the largest alphabet built here, the 288 of the literal and length
  // code.
  int symbol[320];
};

// A counting sort by code length. Symbols of equal length keep their numeric order, which is the
// order canonical codes are assigned in, so the codes themselves need not be stored.
void build_huffman(Huffman *h, const int *lengths, int n)
{
  int offs[16];
  std::memset(h->count, 0, sizeof h->count);
  for (int s = 0; s < n; ++s) h->count[lengths[s]]++;
  // Length 0 means the symbol is not used; counting it would shift the offsets of the real codes.
  h->count[0] = 0;
  offs[1] = 0;
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h->count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s]) h->symbol[offs[lengths[s]]++] = s;
}

// Codes are read bit by bit, most significant first.
int decode_symbol(BitReader *br, const Huffman *h)
{
  // At each length, first is the smallest code of that length and index the place of its symbol.
  // In the fixed table, 24 codes have 7 bits, so after them first = (0 + 24) << 1 = 48 and index =
  // 24: the 8-bit code 48 yields symbol[24], the literal 0.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= get_bits(br, 1);
    const int count = h->count[len];
    if (code - first < count) return h->symbol[index + (code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
    if (br->fail) return -1;
  }
  br->fail = true;
  return -1;
}

// Symbol 257 + i stands for length_base[i] plus the value of length_extra[i] further bits: symbol
// 266 is i = 9, base 13 with one extra bit, so a length of 13 or 14.
const int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The same scheme for distances: symbol 4 has base 5 and one extra bit, so a distance of 5 or 6.
const int dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Appends literals and back-references to out until the end symbol 256. Since out also carries the
// bytes of earlier blocks, a reference may reach back across a block boundary.
bool inflate_codes(BitReader *br, const Huffman *lit, const Huffman *dist, std::vector<uint8_t> *out)
{
  for (;;) {
    const int sym = decode_symbol(br, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      out->push_back((uint8_t)sym);
    } else if (sym == 256) {
      return true;
    } else {
      const int li = sym - 257;
      // The fixed table also assigns codes to symbols 286 and 287, which have no entry in the
      // length tables.
      if (li >= 29) return false;
      const int len = length_base[li] + get_bits(br, length_extra[li]);
      const int di = decode_symbol(br, dist);
      if (di < 0 || di >= 30) return false;
      const size_t d = (size_t)(dist_base[di] + get_bits(br, dist_extra[di]));
      if (br->fail || d > out->size()) return false;
      // Copied byte by byte, because the source may overlap the bytes being written. With d = 1
      // and len = 5 the last byte is repeated five times; a block copy would read bytes that do
      // not exist yet.
      for (int k = 0; k < len; ++k) out->push_back((*out)[out->size() - d]);
    }
  }
}

bool dynamic_tables(BitReader *br, Huffman *lit, Huffman *dist)
{
  // The code lengths of the length code arrive in this order, and those not sent stay 0.
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int nlen = get_bits(br, 5) + 257, ndist = get_bits(br, 5) + 1, ncode = get_bits(br, 4) + 4;
  // Large enough for the extremes of the header fields: nlen up to 288 and ndist up to 32,
  // together 320.
  int lengths[320] = {0};
  for (int k = 0; k < ncode; ++k) lengths[order[k]] = get_bits(br, 3);
  Huffman lencode;
  build_huffman(&lencode, lengths, 19);
  // Decoding writes over the 19 lengths just used; lencode has already taken what it needs, and
  // nlen is at least 257, so none of them survives. Both alphabets are filled as one sequence,
  // since a repeat may run from the literal lengths into the distance lengths.
  int k = 0;
  while (k < nlen + ndist) {
    const int sym = decode_symbol(br, &lencode);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[k++] = sym;
      continue;
    }
    int value = 0, repeat = 0;
    // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to 138
    // zeros. A 16 at the very start has nothing to repeat.
    if (sym == 16) {
      if (k == 0) return false;
      value = lengths[k - 1];
      repeat = 3 + get_bits(br, 2);
    } else if (sym == 17) {
      repeat = 3 + get_bits(br, 3);
    } else {
      repeat = 11 + get_bits(br, 7);
    }
    if (k + repeat > nlen + ndist) return false;
    while (repeat--) lengths[k++] = value;
  }
  build_huffman(lit, lengths, nlen);
  build_huffman(dist, lengths + nlen, ndist);
  return !br->fail;
}

bool inflate(const uint8_t *data, size_t size, std::vector<uint8_t> *out)
{
  BitReader br = {data, size, 0, 0, 0, false};
  int last = 0;
  do {
    last = get_bits(&br, 1);
    const int type = get_bits(&br, 2);
    if (type == 0) {  // stored: from the next byte boundary
      // Fewer than 8 bits are left over, all from the byte before pos, so dropping them lands
      // exactly on the byte boundary.
      br.bitbuf = 0;
      br.bitcnt = 0;
      if (br.pos + 4 > size) return false;
      // The length is little-endian; the four bytes skipped next are this field and the two-byte
      // field after it.
      const size_t len = data[br.pos] | (data[br.pos + 1] << 8);
      br.pos += 4;
      if (br.pos + len > size) return false;
      out->insert(out->end(), data + br.pos, data + br.pos + len);
      br.pos += len;
    } else if (type == 1) {
      int lengths[320];
      for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      Huffman lit, dist;
      build_huffman(&lit, lengths, 288);
      for (int s = 0; s < 30; ++s) lengths[s] = 5;
      build_huffman(&dist, lengths, 30);
      if (!inflate_codes(&br, &lit, &dist, out)) return false;
    } else if (type == 2) {
      Huffman lit, dist;
      if (!dynamic_tables(&br, &lit, &dist) || !inflate_codes(&br, &lit, &dist, out)) return false;
    } else {
      return false;
    }
    if (br.fail) return false;
  } while (!last);
  return true;
}

// PNG stores its integers with the high byte first: 0, 0, 2, 88 is 600. The casts keep a high byte
// of 128 or more from being shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Picks whichever of left, up and upper left lies closest to a + b - c, ties going to a, then b.
// For 10, 20, 15 the estimate is 15, so c is returned.
int paeth(int a, int b, int c)
{
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The image as grey values in [0, 1], column-major M x N.
bool read_png_grey(const char *path, std::vector<double> *grey, int *M, int *N)
{
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + n);
  std::fclose(f);
  static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return false;
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> idat;
  // A chunk is 4 bytes of length, 4 of type, the body and 4 of checksum, hence 12 bytes beside the
  // body.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const uint32_t len = be32(&file[pos]);
    if (pos + 12 + len > file.size()) return false;
    const uint8_t *type = &file[pos + 4], *body = &file[pos + 8];
    if (!std::memcmp(type, "IHDR", 4)) {
      width = (int)be32(body);
      height = (int)be32(body + 4);
      const int depth = body[8], colour = body[9], interlace = body[12];
      channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
      if (depth != 8 || interlace != 0 || channels == 0) return false;
    } else if (!std::memcmp(type, "IDAT", 4)) {
      // The compressed stream may be split between IDAT chunks at any byte, so it is joined before
      // it is decoded.
      idat.insert(idat.end(), body, body + len);
    } else if (!std::memcmp(type, "IEND", 4)) {
      break;
    }
    pos += 12 + len;
  }
  std::vector<uint8_t> raw;
  // The first two bytes are the zlib header, which inflate does not expect. A size above the range
  // of int turns negative in the conversion and is rejected here as well.
  if (width <= 0 || height <= 0 || idat.size() < 2 || !inflate(idat.data() + 2, idat.size() - 2, &raw)) return false;
  // Each row of raw is one filter byte followed by stride bytes of pixels.
  const size_t stride = (size_t)width * channels;
  if (raw.size() < (stride + 1) * height) return false;
  std::vector<uint8_t> pix(stride * height);
  for (int r = 0; r < height; ++r) {
    const uint8_t filter = raw[r * (stride + 1)];
    const uint8_t *src = &raw[r * (stride + 1) + 1];
    uint8_t *dst = &pix[r * stride];
    const uint8_t *up = r > 0 ? &pix[(r - 1) * stride] : nullptr;
    for (size_t k = 0; k < stride; ++k) {
      // The neighbours are taken from already restored bytes in pix, not from raw, so rows and
      // bytes must be processed in this order. Left means the same channel one pixel earlier;
      // neighbours outside the image count as 0.
      const int a = k >= (size_t)channels ? dst[k - channels] : 0;
      const int b = up ? up[k] : 0;
      const int c = (up && k >= (size_t)channels) ? up[k - channels] : 0;
      int v = src[k];
      if (filter == 1) v += a;
      else if (filter == 2) v += b;
      else if (filter == 3) v += (a + b) / 2;
      else if (filter == 4) v += paeth(a, b, c);
      else if (filter != 0) return false;
      // The sum is kept modulo 256, as the filters require: 250 with a left neighbour of 10 gives
      // 260, stored as 4.
      dst[k] = (uint8_t)v;
    }
  }
  *M = height;
  *N = width;
  grey->assign((size_t)width * height, 0.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const uint8_t *p = &pix[r * stride + (size_t)c * channels];
      // Grey with alpha takes the first channel, and alpha is ignored in RGBA too. The three
      // weights add up to 0.9999, so white in RGB becomes 0.9999 and not 1.
      const double g = channels >= 3 ? 0.2989 * p[0] + 0.5870 * p[1] + 0.1140 * p[2] : p[0];
      (*grey)[r + (size_t)height * c] = g / 255.0;
    }
  return true;
}

// ---- the octave -------------------------------------------------------------------

// Bilinear resampling of the column-major M x N image to R x R, pixel centres aligned.
std::vector<double> resample(const std::vector<double> &I, int M, int N, int R)
{
  std::vector<double> J((size_t)R * R);
  for (int c = 0; c < R; ++c)
    for (int r = 0; r < R; ++r) {
      // Halving 1024 rows to 512 puts output row 0 at y = 0.5, the mean of the first two rows.
      // Clamping keeps samples beyond the outer pixel centres on the edge.
      const double y = std::min(std::max((r + 0.5) * M / R - 0.5, 0.0), M - 1.0);
      const double x = std::min(std::max((c + 0.5) * N / R - 0.5, 0.0), N - 1.0);
      // The upper bound keeps p[1] and p[M] inside the image: at y = M - 1 the base row is M - 2
      // and fy is 1. M and N must therefore be at least 2.
      const int y0 = std::min((int)y, M - 2), x0 = std::min((int)x, N - 2);
      const double fy = y - y0, fx = x - x0;
      const double *p = &I[y0 + (size_t)M * x0];
      J[r + (size_t)R * c] = (1 - fx) * ((1 - fy) * p[0] + fy * p[1]) + fx * ((1 - fy) * p[M] + fy * p[M + 1]);
    }
  return J;
}

// Separable Gaussian of standard deviation s with replicated borders, into dst.
void blur(double *dst, const std::vector<double> &I, int M, int N, double s)
{
  // The kernel is cut at four standard deviations: s = 1.6 gives W = 7 and 15 taps. Dividing by
  // the sum makes up for the cut, so a constant image stays constant up to rounding.
  const int W = (int)std::ceil(4 * s);
  std::vector<double> g(2 * W + 1), tmp((size_t)M * N);
  double sum = 0;
  for (int k = -W; k <= W; ++k) sum += g[k + W] = std::exp(-(double)k * k / (2 * s * s));
  for (double &v : g) v /= sum;
  for (int c = 0; c < N; ++c)  // along the columns (y)
    for (int r = 0; r < M; ++r) {
      double acc = 0;
      for (int k = -W; k <= W; ++k) acc += g[k + W] * I[std::min(std::max(r + k, 0), M - 1) + (size_t)M * c];
      tmp[r + (size_t)M * c] = acc;
    }
  for (int c = 0; c < N; ++c)  // along the rows (x)
    for (int r = 0; r < M; ++r) {
      double acc = 0;
      for (int k = -W; k <= W; ++k) acc += g[k + W] * tmp[r + (size_t)M * std::min(std::max(c + k, 0), N - 1)];
      dst[r + (size_t)M * c] = acc;
    }
}

// Samples a frame visits: its square clipped to the interior, as the core does.
long long samples_of(const std::vector<double> &P, int M, int N, float sigma0, int S, float magnif)
{
  long long total = 0;
  for (size_t p = 0; p < P.size() / 4; ++p) {
    const float x = (float)P[4 * p], y = (float)P[4 * p + 1], s = (float)P[4 * p + 2];
    const int xi = (int)std::floor(x + 0.5), yi = (int)std::floor(y + 0.5);
    const float SBP = magnif * sigma0 * powf(2.0f, s / S);
    // At s = 0 with sigma0 1.6 and magnif 3, SBP is 4.8 and W is floor(16.97 + 0.5) = 17, so a
    // frame far from the border visits 35 x 35 = 1225 samples.
    const int W = (int)std::floor(std::sqrt(2.0) * SBP * 5 * 0.5 + 0.5);
    const long long nx = std::min(W, N - 2 - xi) - std::max(-W, 1 - xi) + 1;
    const long long ny = std::min(W, M - 2 - yi) - std::max(-W, 1 - yi) + 1;
    // Both counts are tested, since two negative ones would multiply to a positive number.
    if (nx > 0 && ny > 0) total += nx * ny;
  }
  return total;
}

}  // namespace

int main(int argc, char **argv)
{
  hx::check_inputs(false);
  std::string path = argc > 1 ? argv[1] : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                                               "/../data/coffee.png";
  std::vector<double> photo;
  int PM = 0, PN = 0;
  if (!read_png_grey(path.c_str(), &photo, &PM, &PN)) {
    std::fprintf(stderr, "bench_keysig: cannot read %s\n", path.c_str());
    return 1;
  }
  const int M = 512, N = 512, L = 6, S = 3, smin = -1, K = 2000;
  const float sigma0 = 1.6f, magnif = 3.0f;
  std::vector<double> image = resample(photo, PM, PN, 512);
  std::vector<double> G((size_t)M * N * L);
  for (int l = 0; l < L; ++l) {
    const double sigma = sigma0 * std::pow(2.0, (double)(smin + l) / S);
    // Variances of successive Gaussians add, so the blur applied is the one that lifts an image of
    // standard deviation 0.5 to sigma. For l = 1, sigma is 1.6 and the blur sqrt(2.56 - 0.25),
    // about 1.52.
    blur(&G[(size_t)M * N * l], image, M, N, std::sqrt(sigma * sigma - 0.25));
  }

  // Frames spread over the octave, levels -1 .. 4.4 (rounded: every level).
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> ux(0.0, N - 1.0), uy(0.0, M - 1.0), us(smin, smin + L - 0.6),
      ut(-M_PI, M_PI);
  std::vector<double> P, P_top, P3;
  for (int p = 0; p < K; ++p) {
    const double x = ux(rng), y = uy(rng), s = us(rng), t = ut(rng);
    P.insert(P.end(), {x, y, s, t});
    P_top.insert(P_top.end(), {x, y, smin + L - 0.6, t});  // all on the last, widest level
    // The single-level mode takes frames without a level number.
    P3.insert(P3.end(), {x, y, t});
  }

  // Rounded up to a multiple of 128; 512 x 512 x 6 = 1572864 already is one. The buffer holds two
  // planes of this size, and the angle of pixel i sits at buffer_size + i.
  const int buffer_size = (M * N * L + 127) & ~127;
  std::vector<float> buffer(2 * (size_t)buffer_size), descr((size_t)128 * K);
  const long long samples = samples_of(P, M, N, sigma0, S, magnif);
  const long long samples_top = samples_of(P_top, M, N, sigma0, S, magnif);

  std::printf("keysig on a %d x %d x %d octave of %s, %d frames\n", M, N, L, path.c_str(), K);
  std::printf("%-48s %8s %8s  %s\n", "", "wall ms", "CPU ms", "per unit, of the CPU time");
  double wall = 0;
  const double grad =
      median_cpu_ms(21, [&] { compute_polar_gradient(G.data(), M, N, L, buffer.data(), buffer_size); }, &wall);
  std::printf("%-48s %8.2f %8.2f  %.1f Mpixel/s\n", "gradient, 6 levels (core)", wall, grad, M * N * L / grad / 1e3);
  compute_polar_gradient(G.data(), M, N, L, buffer.data(), buffer_size);
  const double desc = median_cpu_ms(
      21,
      [&] {
        // Every run starts from zeroed descriptors, so clearing 256000 floats is part of the time
        // in each descriptor row.
        std::fill(descr.begin(), descr.end(), 0.0f);
        compute_descriptors(buffer.data(), buffer_size, M, N, L, P.data(), K, 0, sigma0, S, smin, 4, 8, magnif,
                            descr.data());
      },
      &wall);
  std::printf("%-48s %8.2f %8.2f  %.2f us/frame, %.1f ns/sample (%.2fM samples)\n",
              "descriptors, levels -1 .. 4 (core)", wall, desc, desc * 1e3 / K, desc * 1e6 / samples, samples / 1e6);
  const double top = median_cpu_ms(
      11,
      [&] {
        std::fill(descr.begin(), descr.end(), 0.0f);
        compute_descriptors(buffer.data(), buffer_size, M, N, L, P_top.data(), K, 0, sigma0, S, smin, 4, 8, magnif,
                            descr.data());
      },
      &wall);
  std::printf("%-48s %8.2f %8.2f  %.2f us/frame, %.1f ns/sample (%.2fM samples)\n",
              "descriptors, all on level 4 (core)", wall, top, top * 1e3 / K, top * 1e6 / samples_top,
              samples_top / 1e6);

  // The gradient on demand: the angles of the pixels it computes replace the NaN
  // put there first, which counts them.
  const int interior = (M - 2) * (N - 2) * L;
  for (const std::vector<double> *frames : {&P, &P_top}) {
    // This fill and the counting call stay outside the timed runs, so marking the pixels adds
    // nothing to the figures.
    std::fill(buffer.begin(), buffer.end(), NAN);
    std::fill(descr.begin(), descr.end(), 0.0f);
    compute_descriptors_on_demand(G.data(), buffer.data(), buffer_size, M, N, L, frames->data(), K, 0, sigma0, S, smin,
                                  4, 8, magnif, descr.data());
    long long computed = 0;
    // NaN is the one value that differs from itself, so the comparison adds 1 for each angle that
    // was written.
    for (int i = 0; i < M * N * L; ++i) computed += buffer[buffer_size + i] == buffer[buffer_size + i];
    const double ms = median_cpu_ms(
        11,
        [&] {
          std::fill(descr.begin(), descr.end(), 0.0f);
          compute_descriptors_on_demand(G.data(), buffer.data(), buffer_size, M, N, L, frames->data(), K, 0, sigma0,
                                        S, smin, 4, 8, magnif, descr.data());
        },
        &wall);
    std::printf("%-48s %8.2f %8.2f  %.2f us/frame, %.2fM gradients (%.0f%% of the pixels)\n",
                frames == &P ? "on demand, levels -1 .. 4 (core)" : "on demand, all on level 4 (core)", wall, ms,
                ms * 1e3 / K, computed / 1e6, 100.0 * computed / interior);
  }

  // The window's exponential of a batch of 16 samples as the accumulation takes it,
  // beside expf called one by one, over the arguments of a frame's samples.
  {
    // 65536 arguments, a multiple of 16, so the last batch ends exactly at the end of v.
    std::vector<float> args(1 << 16), v(args.size());
    std::uniform_real_distribution<float> ua(-4.0f, 0.0f);
    for (float &a : args) a = ua(rng);
    const double n = (double)args.size();
    double wall_expf = 0;
    const double lanes = median_cpu_ms(
        21,
        [&] {
          // The weights replace their arguments in place, so the arguments are restored before
          // each run. The expf row makes the same copy, which keeps the two comparable.
          v = args;
          for (size_t j = 0; j < v.size(); j += 16) ks_window_weights(v.data() + j, 16);
        },
        &wall);
    const double plain = median_cpu_ms(
        21,
        [&] {
          v = args;
          for (float &x : v) x = expf(x);
        },
        &wall_expf);
    std::printf("%-48s %8.3f %8.3f  %.2f ns/sample%s\n", "window weights, 16 at a time (core)", wall, lanes,
                lanes * 1e6 / n, ks_window_lanes() ? " (lanes)" : " (expf)");
    std::printf("%-48s %8.3f %8.3f  %.2f ns/sample\n", "expf one by one", wall_expf, plain, plain * 1e6 / n);
  }

  // The calls below differ in their arguments: the whole octave with 4 x K frames and three
  // scalars, or one level with 3 x K frames and its sigma.
  hx::Array g = hx::dbl({M, N, L}, G), p4 = hx::mat(4, K, P), p3 = hx::mat(3, K, P3);
  hx::Array s0 = hx::scalar(sigma0), s = hx::scalar(S), sm = hx::scalar(smin);
  const double gate = median_cpu_ms(
      21, [&] { hx::call(mexFunction, 1, {g.get(), p4.get(), s0.get(), s.get(), sm.get()}); }, &wall);
  std::printf("%-48s %8.2f %8.2f  %.1f frames/ms\n", "gateway, standard mode (whole call)", wall, gate, K / gate);
  // Levels are stored one after another, so the first M * N values are the level numbered smin.
  hx::Array level0 = hx::dbl({M, N}, std::vector<double>(G.begin(), G.begin() + (size_t)M * N));
  hx::Array s1 = hx::scalar(2.0);
  const double single =
      median_cpu_ms(21, [&] { hx::call(mexFunction, 1, {level0.get(), p3.get(), s1.get()}); }, &wall);
  std::printf("%-48s %8.2f %8.2f  %.1f frames/ms\n", "gateway, single-level mode, sigma 2 (whole call)", wall, single,
              K / single);
  return 0;
}
