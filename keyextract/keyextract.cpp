/* keyextract.cpp - SIFT keypoints and descriptors of an image, the whole pipeline in
 * one call, on threads: the gateway.
 *
 *   [FRAMES, DESCRS, INFO] = keyextract(I, 'Name', value, ...)
 *
 * The help text is keyextract.m beside this file; toolbox/keypipeline.m is the same
 * pipeline written with the six modules, step by step, and gives the same bits.
 * This file reads the options (one table of names, checked in the order given),
 * hands the engine (ke_extract_image, keyextract.h) the host's image, which it
 * reads as grey doubles a rectangle at a time, and builds the outputs. The
 * engine's files, each a stage:
 *   ke_extract.cpp     the driver: octave by octave, each one's tiles on threads
 *   ke_scalespace.cpp  the octave's plan and a tile's Gaussian levels
 *   ke_detect.cpp      a tile's DoG, its extrema and their refinement
 *   ke_orient.cpp      a tile's orientations
 *   ke_describe.cpp    a tile's descriptors
 *   ke_memory.cpp      the memory blocks and the refusal's words
 *   ke_engine.h        the types and stage functions they share
 * and of common/: ks_pool.h (the threads), ks_limits.h (the cores and the memory this
 * process may use, the valid thread counts).
 * The engine never calls the host; its memory is C++ owned (released on every
 * path), and a failed allocation comes back here once all threads have joined.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mex.h"
#include "mexsize.h"

#include "ke_engine.h"
#include "keyextract.h"

using ke::NDESCR;


/* The host prefixes every message (errors and the warning) with "keyextract: ". */

static int is_real_numeric_scalar(const mxArray *a)
{
  if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != 1) return 0;
  return !std::isnan(mxGetScalar(a));
}

static bool same_name_folded(const char *a, const char *b)
{
  for (;; ++a, ++b) {
    const char ca = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
    const char cb = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

/* Insertions, deletions, changes and swaps of neighbours that turn a into b, in
 * any letter case (the optimal string alignment distance). */
static int edit_distance(const std::string &a, const std::string &b)
{
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; };
  const size_t m = a.size(), n = b.size();
  std::vector<int> D((m + 1) * (n + 1));
  auto at = [&](size_t i, size_t j) -> int & { return D[i * (n + 1) + j]; };
  for (size_t i = 0; i <= m; ++i) at(i, 0) = (int)i;
  for (size_t j = 0; j <= n; ++j) at(0, j) = (int)j;
  for (size_t i = 1; i <= m; ++i)
    for (size_t j = 1; j <= n; ++j) {
      const char x = fold(a[i - 1]), y = fold(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (x != y)});
      if (i > 1 && j > 1 && x == fold(b[j - 2]) && fold(a[i - 2]) == y)
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  return at(m, n);
}

/* What follows "unknown option 'NAME'": the nearest of the names (null-terminated
 * list) within a third of its letters (at least one), or the list of them; the
 * rule of the toolbox's unknown_option, which keypipeline calls. */
static std::string option_hint(const std::string &name, const char *const names[])
{
  int best = -1, best_d = INT_MAX;
  for (int k = 0; names[k] && name.size() <= 200; ++k) {
    const int d = edit_distance(name, names[k]);
    if (d < best_d && d <= std::max(1, (int)std::strlen(names[k]) / 3)) {
      best = k;
      best_d = d;
    }
  }
  if (best >= 0) return std::string("; did you mean '") + names[best] + "'?";
  std::string list = "; the options are ";
  for (int k = 0; names[k]; ++k) list += std::string(k ? ", '" : "'") + names[k] + "'";
  return list;
}

/* A 1 x n character array as a string (false when it is none). */
static bool row_string(const mxArray *a, std::string *out)
{
  if (!mxIsChar(a) || mxGetNumberOfDimensions(a) != 2 || mxGetM(a) != 1) return false;
  char *s = mxArrayToString(a);
  if (!s) return false;
  *out = s;
  mxFree(s);
  return true;
}

/* A true/false option: logical or numeric, one element, 0 or 1. */
static bool flag_value(const mxArray *v, bool *out)
{
  if (!(mxIsLogical(v) || mxIsNumeric(v)) || mxGetNumberOfElements(v) != 1 || mxIsSparse(v)) return false;
  if (mxIsComplex(v)) return false;
  const double x = mxIsLogical(v) ? (double)mxGetLogicals(v)[0] : mxGetScalar(v);
  if (!(x == 0 || x == 1)) return false;
  *out = x == 1;
  return true;
}

struct GatewayOptions {
  ke_options o;
  std::vector<unsigned char> mask;
  bool threads_given = false;
};

/* 'Magnif' accepted (ke_options.magnif) */
static const double MAGNIF_MIN = 1e-6, MAGNIF_MAX = 1e6;

/* The option table: the names, matched without regard to case, and their
 * places, which parse_options switches on. */
enum {
  OPT_OCTAVES, OPT_LEVELS, OPT_FIRST_OCTAVE, OPT_PEAK_THRESHOLD, OPT_EDGE_THRESHOLD, OPT_MAGNIF, OPT_UPRIGHT,
  OPT_MAX_FEATURES, OPT_MASK, OPT_FRAMES, OPT_DESCRIPTOR_CLASS, OPT_ROOTSIFT, OPT_VERBOSE, OPT_THREADS
};
static const char *const option_names[] = {"Octaves", "Levels", "FirstOctave", "PeakThreshold", "EdgeThreshold",
                                           "Magnif", "Upright", "MaxFeatures", "Mask", "Frames", "DescriptorClass",
                                           "RootSIFT", "Verbose", "Threads", 0};

/* The options; errors as the pipeline gives them. M, N: the image's rows and columns. */
static void parse_options(int nin, const mxArray *in[], long long M, long long N, GatewayOptions *g)
{
  ke_options &o = g->o;
  o = ke_default_options();
  if ((nin - 1) % 2 != 0)
    mexErrMsgIdAndTxt("keysift:keyextract:badOptions", "options must come in 'Name', value pairs");
  for (int a = 1; a < nin; a += 2) {
    std::string name;
    if (!row_string(in[a], &name)) {
      mexErrMsgIdAndTxt("keysift:keyextract:badOptions", "option names must be strings (argument %d)", a + 1);
    }
    int k = 0;
    while (option_names[k] && !same_name_folded(option_names[k], name.c_str())) ++k;
    if (!option_names[k]) {
      mexErrMsgIdAndTxt("keysift:keyextract:unknownOption", "unknown option '%.200s'%s", name.c_str(),
                        option_hint(name, option_names).c_str());
    }
    const mxArray *v = in[a + 1];
    const bool scalar = is_real_numeric_scalar(v);
    const double x = scalar ? mxGetScalar(v) : 0;
    switch (k) {
    case OPT_OCTAVES:
      if (!scalar || !(x >= 1) || (std::isfinite(x) && x != std::trunc(x)))
        mexErrMsgIdAndTxt("keysift:keyextract:badOctaves", "'Octaves' must be a positive integer or Inf");
      o.octaves = x;
      break;
    case OPT_LEVELS:
      if (!scalar || !(x >= 1) || x != std::trunc(x) || x > 100)
        mexErrMsgIdAndTxt("keysift:keyextract:badLevels", "'Levels' must be a positive integer (at most 100)");
      o.levels = (int)x;
      break;
    case OPT_FIRST_OCTAVE:
      if (!scalar || x != std::trunc(x) || std::fabs(x) > 8)
        mexErrMsgIdAndTxt("keysift:keyextract:badFirstOctave", "'FirstOctave' must be an integer from -8 to 8");
      o.first_octave = (int)x;
      break;
    case OPT_PEAK_THRESHOLD:
      if (!scalar || !(x >= 0) || !std::isfinite(x))
        mexErrMsgIdAndTxt("keysift:keyextract:badPeakThreshold", "'PeakThreshold' must be a non-negative number");
      o.peak_threshold = x;
      break;
    case OPT_EDGE_THRESHOLD:
      if (!scalar || !(x >= 1))
        mexErrMsgIdAndTxt("keysift:keyextract:badEdgeThreshold", "'EdgeThreshold' must be a number not less than 1");
      /* Inf: no limit on the ratio. keyfit's limit (r + 1)^2 / r is Inf / Inf there,
         not a number, which no score passes; the largest double gives +Inf */
      o.edge_threshold = std::isinf(x) ? DBL_MAX : x;
      break;
    case OPT_MAGNIF:
      /* the descriptors' single-precision bin side and the offsets divided by it
         stay finite and non-zero over this range, at every scale of the octaves */
      if (!scalar || !(x >= MAGNIF_MIN && x <= MAGNIF_MAX))
        mexErrMsgIdAndTxt("keysift:keyextract:badMagnif", "'Magnif' must be a positive number, from 1e-6 to 1e6");
      o.magnif = x;
      break;
    case OPT_UPRIGHT:
    case OPT_ROOTSIFT:
    case OPT_VERBOSE: {
      bool f = false;
      if (!flag_value(v, &f)) {
        mexErrMsgIdAndTxt(k == OPT_UPRIGHT ? "keysift:keyextract:badUpright"
                          : k == OPT_ROOTSIFT ? "keysift:keyextract:badRootSIFT" : "keysift:keyextract:badVerbose",
                          "'%s' must be true or false", option_names[k]);
      }
      (k == OPT_UPRIGHT ? o.upright : k == OPT_ROOTSIFT ? o.rootsift : o.verbose) = f;
      break;
    }
    case OPT_MAX_FEATURES:
      if (!scalar || !(x >= 0) || (std::isfinite(x) && x != std::trunc(x)))
        mexErrMsgIdAndTxt("keysift:keyextract:badMaxFeatures", "'MaxFeatures' must be a non-negative integer or Inf");
      o.max_features = x;
      break;
    case OPT_MASK: {
      const bool kind = mxIsLogical(v) || (mxIsNumeric(v) && !mxIsComplex(v));
      if (!kind || mxIsSparse(v) || mxGetNumberOfDimensions(v) != 2 || (long long)mxGetM(v) != M ||
          (long long)mxGetN(v) != N) {
        mexErrMsgIdAndTxt("keysift:keyextract:badMask",
                          "'Mask' must be a logical image of %lld x %lld pixels, the size of I", M, N);
      }
      const size_t n = (size_t)M * (size_t)N;
      g->mask.assign(n, 0);
      if (mxIsLogical(v)) {
        const mxLogical *p = mxGetLogicals(v);
        for (size_t i = 0; i < n; ++i) g->mask[i] = p[i] ? 1 : 0;
      } else if (mxIsDouble(v)) {
        const double *p = mxGetPr(v);
        for (size_t i = 0; i < n; ++i) {
          if (std::isnan(p[i])) mexErrMsgIdAndTxt("keysift:keyextract:badMask", "'Mask' must not hold NaN");
          g->mask[i] = p[i] != 0;
        }
      } else {
        const mxClassID c = mxGetClassID(v);
        const char *p = (const char *)mxGetData(v);
        const size_t es = mxGetElementSize(v);
        for (size_t i = 0; i < n; ++i) {
          double e = 0;
          switch (c) {
          case mxSINGLE_CLASS: e = ((const float *)p)[i]; break;
          case mxINT8_CLASS: e = ((const int8_t *)p)[i]; break;
          case mxUINT8_CLASS: e = ((const uint8_t *)p)[i]; break;
          case mxINT16_CLASS: e = ((const int16_t *)p)[i]; break;
          case mxUINT16_CLASS: e = ((const uint16_t *)p)[i]; break;
          case mxINT32_CLASS: e = ((const int32_t *)p)[i]; break;
          case mxUINT32_CLASS: e = ((const uint32_t *)p)[i]; break;
          default: {
            bool nz = false;
            for (size_t b = 0; b < es; ++b) nz = nz || p[i * es + b] != 0;
            e = nz;
          }
          }
          if (std::isnan(e)) mexErrMsgIdAndTxt("keysift:keyextract:badMask", "'Mask' must not hold NaN");
          g->mask[i] = e != 0;
        }
      }
      break;
    }
    case OPT_FRAMES: {
      const bool empty_numeric = mxIsNumeric(v) && mxGetNumberOfElements(v) == 0;
      if (empty_numeric) {
        o.describe_only = true;
        o.frames = nullptr;
        o.nframes = 0;
        break;
      }
      if (!mxIsDouble(v) || mxIsComplex(v) || mxGetNumberOfDimensions(v) != 2 || mxGetM(v) != 4 || mxIsSparse(v))
        mexErrMsgIdAndTxt("keysift:keyextract:badFrames",
                          "'Frames' must be a 4 x K real double matrix of x, y, sigma, theta");
      const double *p = mxGetPr(v);
      const size_t K = mxGetN(v);
      for (size_t i = 0; i < 4 * K; ++i)
        if (!std::isfinite(p[i]) || (i % 4 == 2 && p[i] <= 0))
          mexErrMsgIdAndTxt("keysift:keyextract:badFrames", "'Frames' must hold finite values and positive scales");
      int Ki = 0;
      if (!size_to_int(K, &Ki) || Ki > INT_MAX / NDESCR)
        mexErrMsgIdAndTxt("keysift:keyextract:badFrames", "'Frames' has too many columns");
      o.describe_only = true;
      o.frames = p;
      o.nframes = Ki;
      break;
    }
    case OPT_DESCRIPTOR_CLASS: {
      std::string c;
      if (!row_string(v, &c) || !(same_name_folded(c.c_str(), "double") || same_name_folded(c.c_str(), "single") ||
                                  same_name_folded(c.c_str(), "uint8")))
        mexErrMsgIdAndTxt("keysift:keyextract:badDescriptorClass",
                          "'DescriptorClass' must be 'double', 'single' or 'uint8'");
      o.descriptor_class = same_name_folded(c.c_str(), "double") ? KE_DOUBLE
                           : same_name_folded(c.c_str(), "single") ? KE_SINGLE : KE_UINT8;
      break;
    }
    case OPT_THREADS:
      if (!scalar || !ks_threads_ok(x))
        mexErrMsgIdAndTxt("keysift:keyextract:badThreads", "'Threads' must be a positive integer");
      o.threads = (int)x;
      g->threads_given = true;
      break;
    }
  }
  /* 'MaxFeatures' and 'Mask' choose among detected keypoints: given frames are
     described, all of them */
  if (o.describe_only && std::isfinite(o.max_features))
    mexErrMsgIdAndTxt("keysift:keyextract:badMaxFeatures",
                      "'MaxFeatures' does not apply with 'Frames': the given frames are all described");
  if (o.describe_only && !g->mask.empty())
    mexErrMsgIdAndTxt("keysift:keyextract:badMask",
                      "'Mask' does not apply with 'Frames': the given frames are all described");
  o.mask = g->mask.empty() ? nullptr : g->mask.data();
}

/* The image as grey doubles, a rectangle at a time: each channel as double,
 * signed integer classes shifted by 2^(bits-1), integer classes divided by
 * 2^bits - 1, then RGB weighted. */
template <class T>
static void grey_from(double *G, const T *I, size_t n, size_t i0, size_t i1, int channels, double offset,
                      double scale)
{
  auto channel = [&](size_t i, int k) {
    double c = (double)I[i + n * k];
    if (offset != 0) c = c + offset;
    if (scale != 1) c = c / scale;
    return c;
  };
  if (channels == 3)
    for (size_t i = i0; i < i1; ++i)
      G[i - i0] = 0.2989 * channel(i, 0) + 0.5870 * channel(i, 1) + 0.1140 * channel(i, 2);
  else
    for (size_t i = i0; i < i1; ++i) G[i - i0] = channel(i, 0);
}

/* The host's image as the engine reads it (ke_image). For 8-bit classes, weight[k][v]
 * is channel k's term of the grey value of byte v (its weight times the channel
 * as grey_from makes it; the channel itself for a grey image), so that a pixel
 * costs three lookups and the two additions of grey_from, in its order. */
struct HostImage {
  mxClassID cls;
  const void *data;
  size_t n; /* pixels */
  int M, channels;
  double weight[3][256];
};

/* The terms of every byte v of an 8-bit class: (v + offset) / scale, times the
 * channel's weight for an RGB image. */
static void byte_terms(HostImage *h, double offset, double scale)
{
  static const double rgb[3] = {0.2989, 0.5870, 0.1140};
  for (int v = 0; v < 256; ++v) {
    const int byte = h->cls == mxINT8_CLASS ? (int)(int8_t)(uint8_t)v : v;
    double c = (double)byte;
    if (offset != 0) c = c + offset;
    if (scale != 1) c = c / scale;
    for (int k = 0; k < 3; ++k) h->weight[k][v] = h->channels == 3 ? rgb[k] * c : c;
  }
}

/* grey_from for a class of one byte, by the terms of byte_terms. */
static void grey_from_bytes(double *G, const uint8_t *I, size_t n, size_t i0, size_t i1, int channels,
                            const double (*weight)[256])
{
  if (channels == 3)
    for (size_t i = i0; i < i1; ++i)
      G[i - i0] = weight[0][I[i]] + weight[1][I[i + n]] + weight[2][I[i + 2 * n]];
  else
    for (size_t i = i0; i < i1; ++i) G[i - i0] = weight[0][I[i]];
}

static void host_region(const void *ctx, int x0, int x1, int y0, int y1, double *G)
{
  const HostImage &h = *(const HostImage *)ctx;
  const void *p = h.data;
  const size_t n = h.n, rows = (size_t)(y1 - y0);
  const int c = h.channels;
  for (int x = x0; x < x1; ++x, G += rows) {
    const size_t i0 = (size_t)h.M * x + y0, i1 = i0 + rows;
    switch (h.cls) {
    case mxUINT8_CLASS:
    case mxINT8_CLASS: grey_from_bytes(G, (const uint8_t *)p, n, i0, i1, c, h.weight); break;
    case mxLOGICAL_CLASS: grey_from(G, (const mxLogical *)p, n, i0, i1, c, 0, 1); break;
    case mxUINT16_CLASS: grey_from(G, (const uint16_t *)p, n, i0, i1, c, 0, 65535); break;
    case mxUINT32_CLASS: grey_from(G, (const uint32_t *)p, n, i0, i1, c, 0, 4294967295.0); break;
    case mxINT16_CLASS: grey_from(G, (const int16_t *)p, n, i0, i1, c, 32768, 65535); break;
    case mxINT32_CLASS: grey_from(G, (const int32_t *)p, n, i0, i1, c, 2147483648.0, 4294967295.0); break;
    case mxSINGLE_CLASS: grey_from(G, (const float *)p, n, i0, i1, c, 0, 1); break;
    default: grey_from(G, (const double *)p, n, i0, i1, c, 0, 1); break;
    }
  }
}

template <class T> static bool outside_unit(const T *I, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (I[i] < 0 || I[i] > 1) return true;
  return false;
}

static const char *const class_message =
    "I must be a grey (M x N) or RGB (M x N x 3) image of class logical, uint8, uint16, uint32, int8, int16, int32, "
    "single or double";

/* A double field of n elements, rows x cols. */
static mxArray *double_matrix(const std::vector<double> &v, int rows)
{
  const size_t cols = rows ? v.size() / rows : 0;
  mxArray *a = mxCreateDoubleMatrix(rows, cols, mxREAL);
  if (!v.empty()) std::memcpy(mxGetPr(a), v.data(), sizeof(double) * v.size());
  return a;
}

static mxArray *scalar(double v)
{
  mxArray *a = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(a) = v;
  return a;
}

void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[])
{
  if (nin < 1) mexErrMsgIdAndTxt("keysift:keyextract:nargin", "Invalid call: the image I is required");
  if (nout > 3) mexErrMsgIdAndTxt("keysift:keyextract:nargout", "Too many output arguments");
  const mxArray *Ia = in[0];
  const int nd = (int)mxGetNumberOfDimensions(Ia);
  const auto *dims = mxGetDimensions(Ia);
  const long long M_host = (long long)dims[0], N_host = nd > 1 ? (long long)dims[1] : 1;
  GatewayOptions g;
  parse_options(nin, in, M_host, N_host, &g);

  const mxClassID cls = mxGetClassID(Ia);
  const long long C_host = nd > 2 ? (long long)dims[2] : 1;
  const bool class_ok = cls == mxLOGICAL_CLASS || cls == mxUINT8_CLASS || cls == mxUINT16_CLASS ||
                        cls == mxUINT32_CLASS || cls == mxINT8_CLASS || cls == mxINT16_CLASS ||
                        cls == mxINT32_CLASS || cls == mxSINGLE_CLASS || cls == mxDOUBLE_CLASS;
  std::string text;
  if (row_string(Ia, &text)) { /* a file name, most likely */
    mexErrMsgIdAndTxt("keysift:keyextract:badImage",
                      "I is the text '%.200s', not an image: read the image first, as in keyextract(imread('%.200s'))",
                      text.c_str(), text.c_str());
  }
  if (!class_ok || mxIsComplex(Ia) || mxIsSparse(Ia))
    mexErrMsgIdAndTxt("keysift:keyextract:badImage", "%s", class_message);
  if (nd > 3 || !(C_host == 1 || C_host == 3)) {
    std::string size = std::to_string((long long)dims[0]);
    for (int d = 1; d < nd; ++d) size += " x " + std::to_string((long long)dims[d]);
    mexErrMsgIdAndTxt("keysift:keyextract:badImage", "I is %s: it must be a grey (M x N) or RGB (M x N x 3) image%s",
                      size.c_str(),
                      nd == 3 && C_host == 4 ? "; without its alpha channel an RGBA image is I(:, :, 1:3)" : "");
  }
  int M = 0, N = 0, MN = 0;
  if (!size_to_int(M_host, &M) || !size_to_int(N_host, &N) || !mul_fits_int(M, N, &MN))
    mexErrMsgIdAndTxt("keysift:keyextract:tooLarge", "I is too large: its rows times columns must fit in a 32-bit int");
  const int channels = (int)C_host;
  const size_t n = (size_t)MN;
  if (!g.threads_given) g.o.threads = ks_default_threads();

  if ((cls == mxDOUBLE_CLASS && outside_unit(mxGetPr(Ia), n * channels)) ||
      (cls == mxSINGLE_CLASS && outside_unit((const float *)mxGetData(Ia), n * channels)))
    mexWarnMsgIdAndTxt("keysift:keyextract:range",
                       "I has values outside [0, 1]; scale it to [0, 1] (I / 255 for values 0 ... 255) "
                       "or pass it as uint8");

  /* what the call needs, worked out before anything is allocated */
  const double need = ke_memory_need(M, N, g.o);
  std::string refusal = ke_memory_refusal(need, ks_memory_limits());
  if (!refusal.empty()) mexErrMsgIdAndTxt("keysift:keyextract:outOfMemory", "%s", refusal.c_str());

  ke_result res;
  bool no_memory = false;
  {
    HostImage host = {cls, mxGetData(Ia), n, M, channels, {}};
    if (cls == mxUINT8_CLASS) byte_terms(&host, 0, 255);
    if (cls == mxINT8_CLASS) byte_terms(&host, 128, 255);
    ke_image image;
    image.M = M;
    image.N = N;
    image.region = host_region;
    image.ctx = &host;
    try {
      ke_extract_image(image, g.o, &res);
    } catch (const std::bad_alloc &) {
      no_memory = true;
    } catch (const ke_refused &e) {
      refusal = e.what();
    }
  }
  if (no_memory || !refusal.empty()) {
    res = ke_result(); /* released before the room is read again */
    if (no_memory) refusal = ke_memory_failure(need, ks_memory_limits());
    mexErrMsgIdAndTxt("keysift:keyextract:outOfMemory", "%s", refusal.c_str());
  }

  const size_t K = res.frames.size() / 4;
  { /* the host's arrays (and its copy of them) fit beside the result, or nothing is made */
    const int cls_bytes = g.o.descriptor_class == KE_DOUBLE ? 8 : g.o.descriptor_class == KE_SINGLE ? 4 : 1;
    const double out_bytes = 2.0 * (double)K * (4 * 8 + (nout > 1 ? NDESCR * cls_bytes : 0));
    const double least = ks_least_room(ks_memory_limits());
    if (least >= 0 && out_bytes > least) {
      res = ke_result();
      refusal = ke_memory_text(ke_memory_need_frames(M, N, g.o, (double)K), ks_memory_limits());
      mexErrMsgIdAndTxt("keysift:keyextract:outOfMemory", "%s", refusal.c_str());
    }
  }
  out[0] = double_matrix(res.frames, 4);
  if (K == 0) {
    mxDestroyArray(out[0]);
    out[0] = mxCreateDoubleMatrix(4, 0, mxREAL);
  }
  if (nout > 1) {
    /* the descriptors in double (RootSIFT where asked), a column at a time, into the class */
    const float *f = res.descrs.data();
    const bool root = g.o.rootsift;
    double c[NDESCR];
    if (g.o.descriptor_class == KE_DOUBLE) {
      out[1] = mxCreateDoubleMatrix(NDESCR, K, mxREAL);
      double *d = mxGetPr(out[1]);
      for (size_t k = 0; k < K; ++k) ke_descriptors(f + NDESCR * k, 1, root, d + NDESCR * k);
    } else if (g.o.descriptor_class == KE_SINGLE) {
      out[1] = mxCreateNumericMatrix(NDESCR, K, mxSINGLE_CLASS, mxREAL);
      float *d = (float *)mxGetData(out[1]);
      for (size_t k = 0; k < K; ++k) {
        ke_descriptors(f + NDESCR * k, 1, root, c);
        for (int i = 0; i < NDESCR; ++i) d[NDESCR * k + i] = (float)c[i];
      }
    } else {
      out[1] = mxCreateNumericMatrix(NDESCR, K, mxUINT8_CLASS, mxREAL);
      uint8_t *d = (uint8_t *)mxGetData(out[1]);
      for (size_t k = 0; k < K; ++k) {
        ke_descriptors(f + NDESCR * k, 1, root, c);
        for (int i = 0; i < NDESCR; ++i) d[NDESCR * k + i] = (uint8_t)std::min(255.0, std::round(512 * c[i]));
      }
    }
  }
  if (nout > 2) {
    static const char *fields[] = {"octaves", "sizes", "maxima", "minima", "refined", "masked",
                                   "oriented", "frames", "dropped", "memory", "time"};
    static const char *tfields[] = {"scalespace", "peaks", "refine", "orient", "describe", "total"};
    mxArray *info = mxCreateStructMatrix(1, 1, 11, fields);
    mxSetField(info, 0, "octaves", double_matrix(res.octaves, 1));
    mxSetField(info, 0, "sizes", double_matrix(res.sizes, 2));
    mxSetField(info, 0, "maxima", double_matrix(res.maxima, 1));
    mxSetField(info, 0, "minima", double_matrix(res.minima, 1));
    mxSetField(info, 0, "refined", double_matrix(res.refined, 1));
    mxSetField(info, 0, "masked", double_matrix(res.masked, 1));
    mxSetField(info, 0, "oriented", double_matrix(res.oriented, 1));
    mxSetField(info, 0, "frames", scalar((double)K));
    mxSetField(info, 0, "dropped", scalar(res.dropped));
    mxSetField(info, 0, "memory", scalar(res.peak));
    mxArray *tm = mxCreateStructMatrix(1, 1, 6, tfields);
    mxSetField(tm, 0, "scalespace", scalar(res.t_scalespace));
    mxSetField(tm, 0, "peaks", scalar(res.t_peaks));
    mxSetField(tm, 0, "refine", scalar(res.t_refine));
    mxSetField(tm, 0, "orient", scalar(res.t_orient));
    mxSetField(tm, 0, "describe", scalar(res.t_describe));
    mxSetField(tm, 0, "total", scalar(res.t_total));
    mxSetField(info, 0, "time", tm);
    out[2] = info;
  }
  if (!res.log.empty()) mexPrintf("%s", res.log.c_str());
  if (g.o.verbose)
    mexPrintf("keyextract: %d frames in %.1f ms (scale space %.1f, peaks %.1f, refine %.1f, orient %.1f, describe "
              "%.1f)\n",
              (int)K, 1000 * res.t_total, 1000 * res.t_scalespace, 1000 * res.t_peaks, 1000 * res.t_refine,
              1000 * res.t_orient, 1000 * res.t_describe);
}

