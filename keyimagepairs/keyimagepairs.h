/* keyimagepairs.h - the image retrieval core of keyimagepairs, over plain arrays.
 *
 * A vocabulary tree of uint8 descriptors (one column of DIM entries each, column-major):
 * ki_train clusters them by k-means into KI_BRANCH words, each word again into
 * KI_BRANCH, and so on; ki_words finds each descriptor's leaf by descending the tree
 * to the nearest centre at every node; ki_rank scores images against each other by
 * tf-idf over every node of the tree through an inverted file, and lists each
 * image with the K images that score highest.
 *
 * Every distance is an exact integer (a sum of squared differences of uint8
 * entries) and every sum of descriptors is an integer sum, so the result is the
 * same, to the bit, for every number of threads and every kernel width; the
 * k-means seeding draws from the seeded generator (ks_rng.h), seeded per node.
 */
#ifndef KEYSIFT_KEYIMAGEPAIRS_H
#define KEYSIFT_KEYIMAGEPAIRS_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum {
  KI_BRANCH = 10,      /* children of a node: centres of its k-means */
  KI_MAX_DEPTH = 6,    /* levels below the root: at most 10^6 leaves */
  KI_MIN_SPLIT = 100,  /* a node is split when it holds at least this many descriptors */
  KI_ITERATIONS = 10,  /* most Lloyd iterations of a node's k-means */
  KI_SAMPLE = 5000,    /* a larger node's k-means runs on a sample of this many (500 a centre) */
  KI_MAX_DIM = 32768,  /* longest descriptor: a squared distance must fit an int32 */
  KI_MAX_THREADS = 1024
};

/* A vocabulary tree of `nodes` nodes, node 0 the root. Node j's children are the
 * nodes first[j] ... first[j] + count[j] - 1 (count[j] == 0 for a leaf), always after
 * j; centre j is the column centres + dim * j (the root's is all zero). */
struct KiTree {
  int dim = 0;
  int nodes = 0;
  std::vector<uint8_t> centres; /* dim x nodes */
  std::vector<int> first, count;
};

/* Which distance kernel runs: 0 the widest this processor has, 1 the plain loop
 * (tests run both; they give the same bits). */
void ki_set_kernel(int plain);

/* The squared Euclidean distance of two descriptors of dim entries. */
uint32_t ki_distance2(const uint8_t *a, const uint8_t *b, int dim);

/* Learns the tree from the n descriptors X (dim x n, read only) on `threads` threads.
 * A node holding at least KI_MIN_SPLIT descriptors and fewer than KI_MAX_DEPTH levels
 * deep is split by k-means into at most KI_BRANCH children (k-means++ seeding,
 * Lloyd iterations until no descriptor changes centre or KI_ITERATIONS; on a
 * uniform sample of KI_SAMPLE of its descriptors when it has more), each of its
 * descriptors going to the nearest centre; children that get no descriptor are
 * dropped, and a node whose descriptors are all equal stays a leaf. */
void ki_train(const uint8_t *X, int dim, int n, uint64_t seed, int threads, KiTree *tree);

/* Checks a tree given as arrays (dim x nodes centres; first and count 0-based as
 * above): 1 when every node but the root is the child of exactly one node that
 * comes before it, else 0. */
int ki_tree_ok(const int *first, const int *count, int nodes);

/* The leaf (0-based node) of each of the n descriptors X (dim x n) into leaf[n]. */
void ki_words(const KiTree *tree, const uint8_t *X, int n, int threads, int *leaf);

/* Scores the n images against each other and lists each one's k nearest.
 * Image i holds the descriptors whose leaves are leaf[offset[i] ... offset[i+1]-1]
 * (offset has n + 1 entries; leaves are 0-based nodes of the tree given by
 * first/count of `nodes` nodes, checked by ki_tree_ok). Each image is the vector of
 * its counts through every node (the root excepted) times the node's weight
 * log(n / images through it), normalised to sum 1; two images score the sum over
 * nodes of the smaller of their two entries (histogram intersection: 1 - half the
 * L1 distance). neighbours (k x n, 0-based, column i for image i) receives the
 * min(k, n - 1) images of highest score, ties to the lower index, the rest -1;
 * scores (k x n, the caller's, or null) their scores, the rest 0.
 * Returns the pairs (i < j, 0-based) of an image and one of its neighbours, each
 * once, ordered by i and then j, in pairs (2 per pair). */
void ki_rank(const int *first, const int *count, int nodes, const int *leaf, const int64_t *offset, int n, int k,
             int threads, int *neighbours, std::vector<int> *pairs, double *scores = nullptr);

/* The number of pairs of each of n images with the next k (k >= 1), and the pairs
 * themselves (i < j, 1-based as the gateway returns them, ordered by i then j; k >=
 * n - 1: every pair) into P (2 x ki_sequential_count(n, k), the caller's). */
int64_t ki_sequential_count(int n, int k);
void ki_sequential(int n, int k, double *P);

/* What each command takes beyond its inputs, in bytes, at most: the core's arrays
 * (each vector at up to twice its length, as it grows), the gateway's outputs in
 * double with the host's copy of them, and the pool's stacks and blocks (the
 * gateway refuses a command whose need exceeds what the process can still have,
 * before it allocates anything).
 * ki_train_need: 'train' of n descriptors of dim entries, on `threads` threads.
 * ki_words_need: 'words' of n descriptors through a tree of `nodes` nodes.
 * ki_rank_need: 'rank' of n images, image i holding counts[i] leaves (read as 0
 *   where not a number, at most `words`, all their leaves), through a tree of
 *   `nodes` nodes and `depth` levels below its root, k neighbours each, `nout`
 *   outputs.
 * ki_sequential_need: 'sequential' of n images with the next k. */
double ki_train_need(int dim, int n, int threads);
double ki_words_need(int dim, int nodes, int n, int threads);
double ki_rank_need(int nodes, int depth, int words, const double *counts, int n, int k, int nout, int threads);
/* The levels below the root of a tree (first and count as ki_rank takes them, checked
 * by ki_tree_ok). */
int ki_tree_depth(const int *first, const int *count, int nodes);
double ki_sequential_need(int n, int k);

#endif
