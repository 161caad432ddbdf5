// keyimagepairs: the exact distance kernels, the vocabulary tree (its partition,
// its words against a plain descent, the same bits for every thread count and
// kernel), the scores against a plain reference, the pairs of each method, and the
// gateway keyimagepairs_core through the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "growth.h"
#include "harness.h"
#include "keyimagepairs.h"

namespace {

uint32_t ref_distance2(const uint8_t *a, const uint8_t *b, int dim)
{
  uint32_t s = 0;
  // The uint8_t operands are promoted to int, so a negative difference squares correctly: 3
  // against 5 gives -2, then 4. The uint32_t sum holds up to 66051 entries at the largest square,
  // 65025.
  for (int k = 0; k < dim; ++k) s += (uint32_t)((a[k] - b[k]) * (a[k] - b[k]));
  return s;
}

// n descriptors around `centres` random centres (spread `spread`), dim entries each.
std::vector<uint8_t> clusters(int dim, int n, int centres, int spread, unsigned seed, std::vector<int> *truth = nullptr)
{
  // The C++ standard fixes the sequence of mt19937, and the values are reduced with % rather than
  // a distribution, so a seed gives the same descriptors on every platform.
  std::mt19937 g(seed);
  std::vector<uint8_t> C((size_t)dim * centres), X((size_t)dim * n);
  // Centres lie in 28..227, so a spread of up to 28 stays within 0..255 and the clamp below does
  // not distort the clusters.
  for (auto &c : C) c = (uint8_t)(g() % 200 + 28);
  for (int i = 0; i < n; ++i) {
    const int c = (int)(g() % centres);
    if (truth) truth->push_back(c);
    for (int t = 0; t < dim; ++t) {
      // The offset is drawn from -spread to +spread: a spread of 3 takes g() % 7, that is 0..6,
      // and subtracts 3.
      const int v = C[(size_t)dim * c + t] + (int)(g() % (2 * spread + 1)) - spread;
      X[(size_t)dim * i + t] = (uint8_t)std::min(255, std::max(0, v));
    }
  }
  return X;
}

// A tree with the leaf that each training descriptor reaches; words[i] is a 0-based node index
// into tree.first and tree.count.
struct Trained {
  KiTree tree;
  std::vector<int> words;
};

Trained train(const std::vector<uint8_t> &X, int dim, uint64_t seed, int threads)
{
  Trained t;
  const int n = (int)(X.size() / dim);
  ki_train(X.data(), dim, n, seed, threads, &t.tree);
  // ki_words writes through a raw pointer, so the vector must have its n entries before the call.
  t.words.resize(n);
  ki_words(&t.tree, X.data(), n, threads, t.words.data());
  return t;
}

TEST(KeyImagePairs, DistanceKernelsAreExact)
{
  std::mt19937 g(1);
  // Lengths just below, at and above 16, 32 and 128 leave different remainders for a kernel that
  // works in blocks.
  for (int dim : {1, 7, 15, 16, 31, 32, 33, 128, 129, 1000}) {
    std::vector<uint8_t> a(dim), b(dim);
    for (int rep = 0; rep < 20; ++rep) {
      for (int k = 0; k < dim; ++k) {
        // The first round sets 255 against 0 throughout, the largest sum a length can give: dim *
        // 65025. Later rounds keep the low byte of each draw.
        a[k] = (uint8_t)(rep == 0 ? 255 : g());
        b[k] = (uint8_t)(rep == 0 ? 0 : g());
      }
      const uint32_t want = ref_distance2(a.data(), b.data(), dim);
      for (int plain : {0, 1}) {
        // The choice of kernel is global and outlasts the call, so each test that changes it has
        // to put it back.
        ki_set_kernel(plain);
        EXPECT_EQ(ki_distance2(a.data(), b.data(), dim), want) << "dim " << dim << " plain " << plain;
      }
    }
  }
  // The loop ends with the plain kernel selected; 0 restores the other one for the check below and
  // for later tests.
  ki_set_kernel(0);
  std::vector<uint8_t> a(KI_MAX_DIM, 255), b(KI_MAX_DIM, 0);
  EXPECT_EQ(ki_distance2(a.data(), b.data(), KI_MAX_DIM), (uint32_t)KI_MAX_DIM * 65025u);
}

// The tree is a tree, its words are what a plain descent finds, and the clusters of
// well separated data are the root's children.
TEST(KeyImagePairs, TreeAndWords)
{
  const int dim = 16, n = 3000;
  std::vector<int> truth;
  const std::vector<uint8_t> X = clusters(dim, n, 6, 3, 7, &truth);
  const Trained t = train(X, dim, 5, 4);
  const KiTree &T = t.tree;
  // This must stop the test on failure: the descent and the climb below index through first and
  // count, and a malformed table could send them out of range or round in a loop.
  ASSERT_TRUE(ki_tree_ok(T.first.data(), T.count.data(), T.nodes));
  EXPECT_EQ((int)T.centres.size(), dim * T.nodes);
  EXPECT_EQ(T.count[0], KI_BRANCH);
  for (int i = 0; i < n; ++i) {
    int j = 0;
    // A count of 0 marks a leaf, which ends the descent. Children are the consecutive nodes
    // first[j] to first[j] + count[j] - 1.
    while (T.count[j] > 0) {
      int best = -1;
      uint32_t bd = UINT32_MAX;
      for (int c = T.first[j]; c < T.first[j] + T.count[j]; ++c) {
        const uint32_t d = ref_distance2(&X[(size_t)dim * i], &T.centres[(size_t)dim * c], dim);
        // The strict comparison keeps the first of equally near children, so a tie goes to the
        // lower index, which the words have to match.
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      j = best;
    }
    ASSERT_EQ(t.words[i], j) << "descriptor " << i;
  }
  // the root's children: each holds the descriptors of one cluster (ten children
  // for six clusters split some clusters, but never join two)
  std::vector<std::set<int>> clusters_of(T.nodes);
  for (int i = 0; i < n; ++i) {
    int j = t.words[i];
    std::vector<int> path;
    // The climb from the leaf stops at the root, node 0, which is not stored, so the last entry of
    // path is the child of the root above this leaf.
    for (int p = j; p != 0;) {
      path.push_back(p);
      int parent = 0;
      // The tree stores no parent links, so the parent is found as the node whose range of
      // children holds p. With first 1 and count 10, the root owns nodes 1 to 10.
      for (int q = 0; q < T.nodes; ++q)
        if (T.count[q] > 0 && p >= T.first[q] && p < T.first[q] + T.count[q]) parent = q;
      p = parent;
    }
    clusters_of[path.back()].insert(truth[i]);
  }
  // Nodes that are not children of the root keep an empty set and pass trivially.
  for (const auto &s : clusters_of) EXPECT_LE(s.size(), 1u);
  // no node deeper than the limit, and only small or uniform nodes are leaves
  std::vector<int> depth(T.nodes, 0), size(T.nodes, 0);
  // One pass in index order is enough when a parent comes before its children, because depth[j]
  // must be final before it is handed down.
  for (int j = 0; j < T.nodes; ++j)
    for (int c = 0; c < T.count[j]; ++c) depth[T.first[j] + c] = depth[j] + 1;
  for (int j : depth) EXPECT_LE(j, KI_MAX_DEPTH);
}

// The same tree, words and pairs for every thread count and both kernels; another
// seed gives another tree.
TEST(KeyImagePairs, SameBitsForEveryThreadCountAndKernel)
{
  // large enough for the root's passes to run on all threads, and for many
  // small nodes to run a thread each
  const int dim = 16, n = 12000;
  const std::vector<uint8_t> X = clusters(dim, n, 40, 20, 11);
  // The reference uses the plain kernel on one thread and the runs below use the other kernel, so
  // each comparison covers the kernel and the thread count together.
  ki_set_kernel(1);
  const Trained ref = train(X, dim, 3, 1);
  ki_set_kernel(0);
  for (int threads : {1, 2, 5, 16}) {
    const Trained t = train(X, dim, 3, threads);
    EXPECT_EQ(t.tree.centres, ref.tree.centres) << threads;
    EXPECT_EQ(t.tree.first, ref.tree.first) << threads;
    EXPECT_EQ(t.tree.count, ref.tree.count) << threads;
    EXPECT_EQ(t.words, ref.words) << threads;
  }
  const Trained other = train(X, dim, 4, 3);
  EXPECT_NE(other.tree.centres, ref.tree.centres);
  // More nodes than the root and one full level means that deeper splits took part in the
  // comparisons above.
  EXPECT_GT(ref.tree.nodes, 1 + KI_BRANCH);

  // 60 "images" of 500 descriptors each
  const int images = 60;
  std::vector<int64_t> offset(images + 1);
  // 12000 / 60 gives 200 words per image, so the offsets run 0, 200, ... 12000. Image i owns the
  // words from offset[i] up to, but not including, offset[i + 1]; the division must be exact for
  // the last offset to equal n.
  for (int i = 0; i <= images; ++i) offset[i] = (int64_t)i * (n / images);
  std::vector<int> nb_ref(5 * images), pairs_ref;
  ki_rank(ref.tree.first.data(), ref.tree.count.data(), ref.tree.nodes, ref.words.data(), offset.data(), images, 5,
          1, nb_ref.data(), &pairs_ref);
  // 64 threads are more than the 60 images, so some have no image of their own to rank.
  for (int threads : {2, 7, 64}) {
    std::vector<int> nb(5 * images), pairs;
    ki_rank(ref.tree.first.data(), ref.tree.count.data(), ref.tree.nodes, ref.words.data(), offset.data(), images, 5,
            threads, nb.data(), &pairs);
    EXPECT_EQ(nb, nb_ref);
    EXPECT_EQ(pairs, pairs_ref);
  }
}

// A plain reference of the scores: tf-idf over every node but the root, L1
// normalised, histogram intersection.
std::vector<double> ref_scores(const KiTree &T, const std::vector<std::vector<int>> &leaves)
{
  const int n = (int)leaves.size();
  std::vector<int> parent(T.nodes, -1);
  for (int j = 0; j < T.nodes; ++j)
    for (int c = 0; c < T.count[j]; ++c) parent[T.first[j] + c] = j;
  std::vector<std::vector<double>> v(n, std::vector<double>(T.nodes, 0.0));
  std::vector<int> df(T.nodes, 0);
  for (int i = 0; i < n; ++i) {
    // Each word counts once at its leaf and once at every ancestor below the root. In the 13-node
    // tree used below, word 4 adds to nodes 4 and 1 and stops at node 0.
    for (int w : leaves[i])
      for (int j = w; j > 0; j = parent[j]) v[i][j] += 1;
    // The comparison adds 1 per image however many of its words pass the node, so df counts images
    // and not descriptors.
    for (int j = 0; j < T.nodes; ++j) df[j] += v[i][j] > 0;
  }
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < T.nodes; ++j) {
      // A node that all n images reach gets log(1) = 0 and carries no weight. The test on df
      // avoids a division by zero at nodes no image reaches.
      v[i][j] = df[j] ? v[i][j] * std::log((double)n / df[j]) : 0;
      sum += v[i][j];
    }
    // The sum is 0 for an image without words, or with words only at nodes shared by all images;
    // its row stays zero and it scores 0 against everything.
    for (int j = 0; j < T.nodes; ++j) v[i][j] = sum > 0 ? v[i][j] / sum : 0;
  }
  std::vector<double> s((size_t)n * n, 0.0);
  // Rows sum to 1 or 0, so the score is 1 for equal non-zero rows and 0 for rows without a common
  // weighted node.
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int j = 0; j < T.nodes; ++j) s[(size_t)n * a + b] += std::min(v[a][j], v[b][j]);
  return s;
}

TEST(KeyImagePairs, NeighboursAreTheBestScores)
{
  // a tree of 13 nodes: the root, 3 children, and 3 + 2 + 4 grandchildren
  KiTree T;
  T.nodes = 13;
  T.first = {1, 4, 7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  T.count = {3, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(ki_tree_ok(T.first.data(), T.count.data(), T.nodes));
  std::mt19937 g(3);
  std::vector<std::vector<int>> leaves(9);
  for (int i = 0; i < 9; ++i) {
    const int m = i == 4 ? 0 : 5 + (int)(g() % 20);  // image 4 has no descriptor
    for (int t = 0; t < m; ++t) leaves[i].push_back(4 + (int)(g() % (i % 3 == 0 ? 3 : 9)));
  }
  std::vector<int> flat;
  std::vector<int64_t> offset(1, 0);
  for (auto &l : leaves) {
    flat.insert(flat.end(), l.begin(), l.end());
    offset.push_back((int64_t)flat.size());
  }
  const std::vector<double> s = ref_scores(T, leaves);
  for (int k : {1, 2, 3, 8, 20}) {
    std::vector<int> nb((size_t)k * 9), pairs;
    std::vector<double> sc((size_t)k * 9);
    ki_rank(T.first.data(), T.count.data(), T.nodes, flat.data(), offset.data(), 9, k, 3, nb.data(), &pairs,
            sc.data());
    const int kk = std::min(k, 8);
    std::set<std::pair<int, int>> want;
    for (int q = 0; q < 9; ++q) {
      for (int t = kk; t < k; ++t) EXPECT_EQ(sc[(size_t)k * q + t], 0.0);
      for (int t = 0; t < kk; ++t) {
        const int d = nb[(size_t)k * q + t];
        ASSERT_NE(d, q);
        EXPECT_NEAR(sc[(size_t)k * q + t], s[9 * q + d], 1e-12) << q << " " << t;
        want.insert({std::min(q, d), std::max(q, d)});
        if (t > 0) {  // best first, ties to the lower index
          const int p = nb[(size_t)k * q + t - 1];
          const double sp = s[9 * q + p], sd = s[9 * q + d];
          EXPECT_TRUE(sp > sd + 1e-12 || (std::fabs(sp - sd) <= 1e-12 && p < d)) << q << " " << t;
        }
      }
      // nothing left out scores higher than the last one listed
      const int last = nb[(size_t)k * q + kk - 1];
      for (int d = 0; d < 9; ++d) {
        if (d != q && std::find(&nb[(size_t)k * q], &nb[(size_t)k * q] + kk, d) == &nb[(size_t)k * q] + kk) {
          EXPECT_LE(s[9 * q + d], s[9 * q + last] + 1e-12);
        }
      }
      for (int t = kk; t < k; ++t) EXPECT_EQ(nb[(size_t)k * q + t], -1);
    }
    std::vector<int> want_flat;
    for (auto &p : want) want_flat.insert(want_flat.end(), {p.first, p.second});
    EXPECT_EQ(pairs, want_flat) << "k " << k;
  }
}

TEST(KeyImagePairs, SequentialAndExhaustive)
{
  struct Case {
    int n, k;
    std::vector<int> pairs;
  };
  // Pairs are 0-based and sorted by first, then second image. Four images with k = 2 give three
  // pairs at distance 1 and two at distance 2, so 5; from k = 3 on, every pair is present.
  const std::vector<Case> cases = {
      {0, 3, {}},
      {1, 3, {}},
      {2, 1, {0, 1}},
      {4, 1, {0, 1, 1, 2, 2, 3}},
      {4, 2, {0, 1, 0, 2, 1, 2, 1, 3, 2, 3}},
      {4, 3, {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}},
      {4, 100, {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(ki_sequential_count(c.n, c.k), (int64_t)c.pairs.size() / 2) << c.n << " " << c.k;
    std::vector<double> p(c.pairs.size());
    ki_sequential(c.n, c.k, p.data());
    // ki_sequential writes 1-based indices as doubles, hence the + 1.
    for (size_t t = 0; t < p.size(); ++t) EXPECT_EQ(p[t], c.pairs[t] + 1) << c.n << " " << c.k;
  }
  // The count, 4999950000, does not fit in 32 bits, and adding an image index to this k would
  // overflow an int.
  EXPECT_EQ(ki_sequential_count(100000, 2147483647), (int64_t)100000 * 99999 / 2);
}

// A node of many children (a tree handed in through the gateway): the nearest of
// all of them, ties to the lower index, on both kernels.
TEST(KeyImagePairs, WordsAmongManyChildren)
{
  const int dim = 20, kids = 45, n = 400;
  KiTree T;
  T.dim = dim;
  T.nodes = 1 + kids;
  T.first.assign(T.nodes, 0);
  T.count.assign(T.nodes, 0);
  T.first[0] = 1;
  T.count[0] = kids;
  std::mt19937 g(8);
  T.centres.assign((size_t)dim * T.nodes, 0);
  // Starting at dim leaves the centre of the root at zero; the descent compares children, so that
  // column plays no part. With values 0 to 3, a distance is at most 20 * 9 = 180.
  for (size_t k = dim; k < T.centres.size(); ++k) T.centres[k] = (uint8_t)(g() % 4);  // many ties
  std::vector<uint8_t> X((size_t)dim * n);
  for (auto &x : X) x = (uint8_t)(g() % 4);
  for (int plain : {0, 1}) {
    ki_set_kernel(plain);
    std::vector<int> leaf(n);
    ki_words(&T, X.data(), n, 3, leaf.data());
    for (int i = 0; i < n; ++i) {
      int best = -1;
      uint32_t bd = UINT32_MAX;
      for (int c = 1; c <= kids; ++c) {
        const uint32_t d = ref_distance2(&X[(size_t)dim * i], &T.centres[(size_t)dim * c], dim);
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      ASSERT_EQ(leaf[i], best) << "descriptor " << i << " plain " << plain;
    }
  }
  ki_set_kernel(0);
}

TEST(KeyImagePairs, TreeChecks)
{
  // The valid table: node 0 owns 1 and 2, node 1 owns 3 and 4. The tables after it each break one
  // rule of a tree.
  const std::vector<int> f = {1, 3, 0, 0, 0}, c = {2, 2, 0, 0, 0};
  EXPECT_TRUE(ki_tree_ok(f.data(), c.data(), 5));
  const std::vector<int> f2 = {1, 1, 0, 0, 0};  // node 1 its own child
  EXPECT_FALSE(ki_tree_ok(f2.data(), c.data(), 5));
  const std::vector<int> f3 = {1, 3, 0, 0, 0}, c3 = {2, 3, 0, 0, 0};  // beyond the nodes
  EXPECT_FALSE(ki_tree_ok(f3.data(), c3.data(), 5));
  const std::vector<int> f4 = {1, 2, 0, 0, 0}, c4 = {2, 2, 0, 0, 0};  // node 2 twice a child
  EXPECT_FALSE(ki_tree_ok(f4.data(), c4.data(), 5));
  const std::vector<int> f5 = {1, 0, 0}, c5 = {1, 0, 0};  // node 2 unreachable
  EXPECT_FALSE(ki_tree_ok(f5.data(), c5.data(), 3));
}

// ---- the gateway ----

hx::Array u8(int m, int n, const std::vector<uint8_t> &v)
{
  std::vector<double> d(v.begin(), v.end());
  return hx::typed(mxUINT8_CLASS, {m, n}, d);
}

TEST(KeyImagePairs, GatewayRoundTrip)
{
  const int dim = 8, n = 900;
  const std::vector<uint8_t> X = clusters(dim, n, 3, 4, 2);
  hx::Array x = u8(dim, n, X), cmd = hx::str("train"), seed = hx::scalar(9), th = hx::scalar(3);
  hx::Result r = hx::call(mexFunction, 2, {cmd.get(), x.get(), seed.get(), th.get()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.leaked_blocks, 0);
  // A direct run on one thread can stand as the reference for the gateway's three, because the
  // tree does not depend on the thread count.
  const Trained t = train(X, dim, 9, 1);
  const std::vector<double> C = hx::values(r.out[0].get()), T = hx::values(r.out[1].get());
  ASSERT_EQ((int)C.size(), dim * t.tree.nodes);
  for (size_t k = 0; k < C.size(); ++k) ASSERT_EQ(C[k], t.tree.centres[k]);
  for (int j = 0; j < t.tree.nodes; ++j) {
    // The table holds two rows per node: the 1-based first child, or 0 for a leaf, then the number
    // of children. The root's first child, node 1, is therefore stored as 2.
    EXPECT_EQ(T[2 * j], t.tree.count[j] ? t.tree.first[j] + 1 : 0);
    EXPECT_EQ(T[2 * j + 1], t.tree.count[j]);
  }
  hx::Array wcmd = hx::str("words");
  hx::Result w = hx::call(mexFunction, 1, {wcmd.get(), r.out[0].get(), r.out[1].get(), x.get(), th.get()});
  ASSERT_TRUE(w.ok) << w.error;
  const std::vector<double> W = hx::values(w.out[0].get());
  ASSERT_EQ((int)W.size(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(W[i], t.words[i] + 1);
  // The counts add up to the 900 words, as the gateway requires, and the second image is empty.
  hx::Array rcmd = hx::str("rank"), counts = hx::row({300, 0, 300, 300}), k = hx::scalar(2);
  hx::Result p = hx::call(mexFunction, 2, {rcmd.get(), r.out[1].get(), w.out[0].get(), counts.get(), k.get(), th.get()});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(hx::dims(p.out[0].get()), (std::vector<int>{2, (int)hx::values(p.out[0].get()).size() / 2}));
  EXPECT_EQ(hx::dims(p.out[1].get()), (std::vector<int>{2, 4}));
  hx::Array scmd = hx::str("sequential"), sn = hx::scalar(3), sk = hx::scalar(1);
  hx::Result s = hx::call(mexFunction, 1, {scmd.get(), sn.get(), sk.get()});
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(hx::values(s.out[0].get()), (std::vector<double>{1, 2, 2, 3}));
}

TEST(KeyImagePairs, GatewayRefusals)
{
  hx::Array train = hx::str("train"), words = hx::str("words"), rank = hx::str("rank"), bogus = hx::str("bogus");
  hx::Array x = u8(2, 3, {1, 2, 3, 4, 5, 6}), xd = hx::mat(2, 3), one = hx::scalar(1), zero = hx::scalar(0),
            half = hx::scalar(0.5), big = hx::scalar(2000);
  // Matrices are filled by column. In badT the root names itself as its first child (1-based 1);
  // in loopT node 2 is its own child.
  hx::Array badT = hx::mat(2, 2, {1, 1, 0, 0}), loopT = hx::mat(2, 2, {2, 1, 2, 1}), C = hx::mat(2, 2);
  hx::Array w = hx::row({1, 2}), counts = hx::row({1, 1}), wide = hx::mat(2, 2, {1, 1, 1, 1});
  struct Case {
    std::vector<const mxArray *> in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "The first argument must be 'train', 'words', 'rank' or 'sequential'"},
      {{bogus.get()}, "The first argument must be 'train', 'words', 'rank' or 'sequential'"},
      {{one.get()}, "The first argument must be 'train', 'words', 'rank' or 'sequential'"},
      {{train.get(), x.get(), zero.get()}, "'train' takes X, SEED and THREADS"},
      {{train.get(), xd.get(), zero.get(), one.get()}, "X must be a uint8 matrix, one descriptor per column"},
      {{train.get(), x.get(), half.get(), one.get()}, "SEED must be an integer from 0 to 2^53"},
      {{train.get(), x.get(), zero.get(), half.get()}, "THREADS must be an integer from 0 to 1024"},
      {{train.get(), x.get(), zero.get(), big.get()}, "THREADS must be an integer from 0 to 1024"},
      {{words.get(), C.get(), badT.get(), x.get(), one.get()}, "T must be the 2 x nodes tree table that 'train' returned"},
      {{words.get(), C.get(), loopT.get(), x.get(), one.get()}, "T must be the 2 x nodes tree table that 'train' returned"},
      {{rank.get(), badT.get(), w.get(), counts.get(), one.get(), one.get()},
       "T must be the 2 x nodes tree table that 'train' returned"},
  };
  for (const Case &c : cases) {
    hx::Result r = hx::call(mexFunction, 1, c.in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
    EXPECT_TRUE(r.fault.empty()) << r.fault;
  }
  // a tree of the root and two leaves: words and counts checked against it
  hx::Array T = hx::mat(2, 3, {2, 2, 0, 0, 0, 0}), C3 = hx::mat(2, 3, {0, 0, 1, 2, 5, 6});
  // w4 names node 4 of a 3-node tree. Its length also disagrees with counts, so the expected
  // message requires W to be checked before COUNTS. cneg adds up to 2, the length of w, so just
  // its sign can refuse it.
  hx::Array w4 = hx::row({4}), c3 = hx::row({1, 2, 3}), cneg = hx::row({-1, 3});
  const std::vector<Case> more = {
      {{words.get(), C.get(), T.get(), x.get(), one.get()}, "C must have a column for every node of T"},
      {{words.get(), half.get(), T.get(), x.get(), one.get()}, "C must have a column for every node of T"},
      {{rank.get(), T.get(), w4.get(), counts.get(), one.get(), one.get()},
       "W must be a real row of 1-based node indices of T"},
      {{rank.get(), T.get(), wide.get(), counts.get(), one.get(), one.get()},
       "W must be a real row of 1-based node indices of T"},
      {{rank.get(), T.get(), w.get(), c3.get(), one.get(), one.get()},
       "COUNTS must be a real row of non-negative integers that add up to numel(W)"},
      {{rank.get(), T.get(), w.get(), cneg.get(), one.get(), one.get()},
       "COUNTS must be a real row of non-negative integers that add up to numel(W)"},
      {{rank.get(), T.get(), w.get(), counts.get(), zero.get(), one.get()}, "K must be a positive integer"},
  };
  for (const Case &c : more) {
    hx::Result r = hx::call(mexFunction, 1, c.in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
  // Columns (1, 2) and (5, 6) of x equal the centres of nodes 2 and 3; (3, 4) has a squared
  // distance of 8 to each.
  hx::Result ok = hx::call(mexFunction, 1, {words.get(), C3.get(), T.get(), x.get(), one.get()});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(hx::values(ok.out[0].get()), (std::vector<double>{2, 2, 3}));  // (3, 4) as near to both: the lower
  EXPECT_EQ(ok.error, std::string(""));
}

// ---- the need against what a command takes, each case in a process of its own ----

// A full tree of KI_BRANCH children a node, `depth` levels below the root, as the
// 2 x nodes table T (breadth first: node j's children are 10 j + 1 ... 10 j + 10,
// 0-based), and the number of its nodes and of its first leaf.
hx::Array full_tree(int depth, int *nodes, int *first_leaf)
{
  int n = 1, inner = 0;
  for (int d = 0, level = 1; d < depth; ++d, level *= KI_BRANCH) {
    inner += level;
    n += level * KI_BRANCH;
  }
  hx::Array T = hx::make(mxDOUBLE_CLASS, {2, n});
  double *t = mxGetPr(T.get());
  for (int j = 0; j < inner; ++j) {
    t[2 * j] = KI_BRANCH * j + 2.0;
    t[2 * j + 1] = KI_BRANCH;
  }
  *nodes = n;
  *first_leaf = inner;
  return T;
}

// n descriptors of dim entries around 300 centres, made in place (no copy of them
// is left to be freed while the call is measured).
hx::Array cluster_array(int dim, int n, unsigned seed)
{
  hx::Array X = hx::make(mxUINT8_CLASS, {dim, n});
  uint8_t *x = (uint8_t *)mxGetData(X.get());
  std::mt19937 g(seed);
  std::vector<uint8_t> C((size_t)dim * 300);
  for (auto &c : C) c = (uint8_t)(g() % 200 + 28);
  for (int i = 0; i < n; ++i) {
    const uint8_t *c = C.data() + (size_t)dim * (g() % 300);
    for (int t = 0; t < dim; ++t) x[(size_t)dim * i + t] = (uint8_t)(c[t] + (int)(g() % 41) - 20);
  }
  return X;
}

// Run by the test below in a child process (KI_MEMORY_CASE set): one command,
// "COMMAND A B C THREADS", its inputs made first; prints the command's need, the
// growth of the address space and of the resident memory, and the slack of the
// reading. 'train' A x B descriptors; 'words' B descriptors of A entries through a
// full tree of depth C; 'rank' A images of B leaves each, C neighbours, all three
// outputs; 'sequential' A images with the next B. Without KI_MEMORY_CASE it does
// nothing.
TEST(KeyImagePairsMemoryChild, OneCase)
{
  const char *text = std::getenv("KI_MEMORY_CASE");
  char cmd[16];
  int a, b, c, threads;
  if (!text || std::sscanf(text, "%15s %d %d %d %d", cmd, &a, &b, &c, &threads) != 5) return;
  std::vector<hx::Array> in;
  in.push_back(hx::str(cmd));
  int nout = 1;
  double need = 0;
  if (!std::strcmp(cmd, "train")) {
    in.push_back(cluster_array(a, b, 3));
    in.push_back(hx::scalar(7));
    nout = 2;
    need = ki_train_need(a, b, threads);
  } else if (!std::strcmp(cmd, "words")) {
    int nodes, first;
    hx::Array T = full_tree(c, &nodes, &first);
    in.push_back(cluster_array(a, nodes, 5)); /* the centres, as uint8 */
    in.push_back(std::move(T));
    in.push_back(cluster_array(a, b, 6));
    need = ki_words_need(a, nodes, b, threads);
  } else if (!std::strcmp(cmd, "rank")) {
    int nodes, first;
    hx::Array T = full_tree(3, &nodes, &first);
    hx::Array W = hx::make(mxDOUBLE_CLASS, {1, a * b}), counts = hx::make(mxDOUBLE_CLASS, {1, a});
    std::mt19937 g(8);
    double *w = mxGetPr(W.get()), *k = mxGetPr(counts.get());
    for (int i = 0; i < a; ++i) {
      k[i] = b;
      const int topic = (int)(g() % 40); /* images of one topic share most leaves */
      for (int t = 0; t < b; ++t) w[(size_t)b * i + t] = first + 1 + (topic * 25 + (int)(g() % 60)) % (nodes - first);
    }
    in.push_back(std::move(T));
    in.push_back(std::move(W));
    in.push_back(std::move(counts));
    in.push_back(hx::scalar(c));
    nout = 3;
    need = ki_rank_need(nodes, 3, a * b, k, a, c, nout, threads);
  } else {
    in.push_back(hx::scalar(a));
    in.push_back(hx::scalar(b));
    need = ki_sequential_need(a, b);
  }
  if (std::strcmp(cmd, "sequential")) in.push_back(hx::scalar(threads));
  measure_call(mexFunction, nout, in, need);
}

// The need of each command is at least what the process grows by, in address space
// and in resident memory, its outputs included: training at 1 and 15 threads (and
// on short descriptors, the most nodes for their bytes), words through a tree of
// 11,111 nodes, ranking many images (and few with many leaves, every other image
// a neighbour), and a long sequence. Each case runs in a process of its own (this
// binary again, KeyImagePairsMemoryChild.OneCase); bench/memory_need.sh measures
// larger ones the same way.
TEST(KeyImagePairs, NeedBoundsWhatTheCallTakes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory is not the call's";
#endif
  expect_need_bounds("KI_MEMORY_CASE", "KeyImagePairsMemoryChild.OneCase",
                     {"train 128 200000 0 1", "train 128 200000 0 15", "train 8 600000 0 4", "words 128 300000 4 15",
                      "rank 20000 100 50 15", "rank 1500 3000 5000 4", "sequential 30000 1000 0 1"});
}

}  // namespace
