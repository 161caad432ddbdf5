/* keyextract.h - the host-free engine of keyextract and its helpers.
 *
 * ke_extract runs the whole extraction on a grey double image (the gateway converts
 * the host's image, reads the options and builds the outputs). It never calls the
 * host, runs its stages on up to opts.threads threads, and gives the same bits for
 * every thread count. It throws std::bad_alloc when memory runs out, after every
 * thread has joined; every buffer it holds is released by then.
 */
#ifndef KEYSIFT_KEYEXTRACT_H
#define KEYSIFT_KEYEXTRACT_H

#include <cmath>
#include <string>
#include <vector>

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
};

struct ke_result {
  std::vector<double> frames;   /* 4 x K */
  std::vector<double> descrs;   /* 128 x K, before the class conversion */
  std::vector<double> octaves, sizes, maxima, minima, refined, masked, oriented;
  double dropped = 0;
  /* seconds per stage, each the wall time of its phases summed over the octaves */
  double t_scalespace = 0, t_peaks = 0, t_refine = 0, t_orient = 0, t_describe = 0, t_total = 0;
  std::string log; /* the Verbose lines */
};

/* The options at their defaults, one thread. */
ke_options ke_default_options();

/* Extraction on the M x N grey image I (column-major). */
void ke_extract(const double *I, int M, int N, const ke_options &opts, ke_result *res);

/* ---- helpers, host-free and tested on their own ---------------------------- */

/* Rows [begin, end) of 0 .. n-1 for part k of parts, in blocks of `block` rows: the
 * parts cover every row once, in order, each starting on a multiple of block. */
void ke_split(int n, int parts, int block, int k, int *begin, int *end);

/* The CPUs a cgroup v2 cpu.max text ("max 100000" or "QUOTA PERIOD") allows, rounded
 * up; 0 when it sets no limit or cannot be read. */
int ke_cpu_max_limit(const char *text);
/* The CPUs a cgroup v1 quota allows (quota / period rounded up); 0 for no limit. */
int ke_cfs_limit(long long quota, long long period);
/* The cores this process may run on: its affinity mask, limited by its cgroup's CPU
 * quota; at least 1. */
int ke_default_threads();

/* Whether v is a valid 'Threads' value (a positive integer, at most KE_MAX_THREADS). */
enum { KE_MAX_THREADS = 1024 };
int ke_threads_ok(double v);

/* The descriptors converted as the 'RootSIFT' option does: each column divided by
 * the sum of its magnitudes (1 when zero), then the square root. */
void ke_rootsift(double *d, int K);

#endif
