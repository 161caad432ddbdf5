/* keyextract.h - the host-free engine of keyextract and its helpers.
 *
 * ke_extract runs the whole extraction on a grey double image (the gateway converts
 * the host's image, reads the options and builds the outputs). It never calls the
 * host, runs its stages on up to opts.threads threads, and gives the same bits for
 * every thread count. Before it allocates, it works out what the call needs
 * (ke_memory_need) and throws ke_refused where that exceeds what the process can
 * have (ke_memory_limits). It throws std::bad_alloc when memory runs out, after
 * every thread has joined; every buffer it holds is released by then.
 */
#ifndef KEYSIFT_KEYEXTRACT_H
#define KEYSIFT_KEYEXTRACT_H

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks_limits.h"

enum ke_descriptor_class { KE_DOUBLE = 0, KE_SINGLE = 1, KE_UINT8 = 2 };

/* ke_default_options() gives the defaults (keyextract.cpp's table). */
struct ke_options {
  double octaves = INFINITY;
  int levels = 0;
  int first_octave = 0;
  double peak_threshold = 0;
  double edge_threshold = 0;
  double magnif = 0;
  bool upright = false;
  double max_features = INFINITY;
  const unsigned char *mask = nullptr; /* M x N, non-zero keeps; nullptr: no mask */
  bool describe_only = false;          /* 'Frames' given */
  const double *frames = nullptr;      /* 4 x nframes */
  int nframes = 0;
  int descriptor_class = KE_DOUBLE;
  bool rootsift = false;
  bool verbose = false;
  int threads = 1;
  /* pixels of an octave's level per thread at least: smaller octaves use fewer
   * threads, whose start and wait would cost more than they save (tests set 1 to
   * run every part on threads even on small images; not an option of the host) */
  long long octave_grain = 65536;
  /* rows and columns of a tile's core, 0 to choose from the octave and the threads
   * (tests set small ones; every size gives the same bits; not an option of the host) */
  int tile_size = 0;
  /* the bytes the call may take, -1 for what the process's limits leave (tests set
   * one to meet the checks on any machine; not an option of the host) */
  double memory_room = -1;
};

/* The image as the engine reads it, a rectangle at a time: region(ctx, x0, x1, y0,
 * y1, out) writes rows y0 .. y1-1 of columns x0 .. x1-1 of the M x N grey image into
 * out ((y1 - y0) x (x1 - x0) doubles, column-major); it is called from any thread.
 * The engine holds no grey copy of the whole image: it reads the rectangles its
 * tiles need. */
struct ke_image {
  int M = 0, N = 0;
  void (*region)(const void *ctx, int x0, int x1, int y0, int y1, double *out) = nullptr;
  const void *ctx = nullptr;
};

struct ke_result {
  std::vector<double> frames;   /* 4 x K */
  std::vector<float> descrs;    /* 128 x K, as the descriptor stage gives them: before
                                   'RootSIFT' and the class conversion (ke_descriptors) */
  std::vector<double> octaves, sizes, maxima, minima, refined, masked, oriented;
  double dropped = 0;
  double peak = 0; /* bytes held at most in the engine's buffers and outputs */
  /* seconds per stage, each the wall time of its phases summed over the octaves */
  double t_scalespace = 0, t_peaks = 0, t_refine = 0, t_orient = 0, t_describe = 0, t_total = 0;
  std::string log; /* the Verbose lines */
};

/* The options at their defaults, one thread. */
ke_options ke_default_options();

/* Extraction on the M x N grey image I (column-major). */
void ke_extract(const double *I, int M, int N, const ke_options &opts, ke_result *res);
/* The same on an image read through its columns. */
void ke_extract_image(const ke_image &image, const ke_options &opts, ke_result *res);

/* ---- helpers, host-free and tested on their own ---------------------------- */

/* Rows [begin, end) of 0 .. n-1 for part k of parts, in blocks of `block` rows: the
 * parts cover every row once, in order, each starting on a multiple of block. */
void ke_split(int n, int parts, int block, int k, int *begin, int *end);

/* The cores this process may use, its memory room and the thread counts
 * accepted: common/procks_limits.h (ks_default_threads, ks_memory_limits, ks_threads_ok). */

/* The 1-based index of sample (0, x0, l) of an octave of M x N levels, where the
 * search of a block starting there numbers its extrema from: 64-bit, since an
 * octave may hold more than 2^31 samples. */
int64_t ke_block_base(int M, int N, int x0, int l);
/* The frame xys = (x, y, level number) of a 1-based index into M x N levels whose
 * first has level number smin. */
void ke_index_frame(int64_t index, int M, int N, int smin, double *xys);

/* ---- memory ------------------------------------------------------------------ */

/* The bytes a call of ke_extract and its outputs take at most for an M x N image
 * with opts: the threads' tile buffers, the rings of the octaves' first levels, the
 * pool's stacks and chunks, and per frame the engine's lists and result and the
 * host's outputs at their class with its copy of them; the frames the given ones
 * or, for a detection, estimated from the pixels. */
double ke_memory_need(int M, int N, const ke_options &opts);
/* The same for a call that makes `frames` frames: the need ke_extract checks again
 * as its tiles find them (an upper bound of what the call and the host's outputs
 * take, pool included). */
double ke_memory_need_frames(int M, int N, const ke_options &opts, double frames);
/* The message refusing a need beyond the least room (empty when it fits): what
 * the extraction needs and what each limit leaves (ks_memory_refusal's). */
std::string ke_memory_refusal(double need, const ks_memory_room &room);
/* ke_memory_refusal's message whatever the need. */
std::string ke_memory_text(double need, const ks_memory_room &room);
/* The message of an extraction whose allocation failed although its need fit
 * (ks_memory_failure's). */
std::string ke_memory_failure(double need, const ks_memory_room &room);
/* What ke_extract throws when its need exceeds the room: before allocating
 * anything, or once the tiles found more frames than the room holds (after every
 * thread is back, all released): what() is ke_memory_refusal's message. */
struct ke_refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* The descriptors converted as the 'RootSIFT' option does: each of the K columns
 * of d (128 floats) divided by the sum of its magnitudes (1 when zero), then the
 * square root, into out (128 x K doubles). */
void ke_rootsift(const float *d, int K, double *out);
/* The descriptors d (128 x K floats, ke_result::descrs) as the host gets them in
 * double: with rootsift ke_rootsift's, else the floats themselves. A column at a
 * time: out holds 128 doubles per column, written for column k at out + 128 k. */
void ke_descriptors(const float *d, size_t K, bool rootsift, double *out);

#endif
