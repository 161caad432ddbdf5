// Fuzzes keyimagepairs' core gateway through the harness. The first byte picks the
// command ('train', 'words', 'rank', 'sequential', or a bad one); the rest are its
// arguments. An error is one of the core's own messages. A tree is a tree
// (ki_tree_ok), its centres integers 0 ... 255, the root's zero, and the same on one
// thread as on the threads asked for; words are leaves of the tree; pairs are
// 1-based, i < j, strictly increasing in (i, j), within the images; neighbours are
// other images.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_args.h"
#include "keyimagepairs.h"

namespace {

const std::vector<const char *> messages = {
    "The first argument must be 'train', 'words', 'rank' or 'sequential'",
    "'train' takes X, SEED and THREADS",
    "'words' takes C, T, X and THREADS",
    "'rank' takes T, W, COUNTS, K and THREADS",
    "'sequential' takes N and K",
    "Too many output arguments",
    "X must be a uint8 matrix, one descriptor per column",
    "X is too large: its sizes must fit in a 32-bit int",
    "X must have 1 to 32768 rows",
    "X and C must have the same number of rows",
    "SEED must be an integer from 0 to 2^53",
    "THREADS must be an integer from 0 to 1024",
    "T must be the 2 x nodes tree table that 'train' returned",
    "C must be the uint8 or double centres that 'train' returned",
    "C must have a column for every node of T",
    "W must be a real row of 1-based node indices of T",
    "COUNTS must be a real row of non-negative integers that add up to numel(W)",
    "K must be a positive integer",
    "N must be a non-negative integer",
    "too many pairs: their number must fit in a 32-bit int",
};

const char *const commands[] = {"train", "words", "rank", "sequential", "tree"};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  // train: uint8 descriptors, seed, threads
  s.push_back(fz::Enc(3, 2).random(fz::K_UINT8, {8, 200}, 4).scalar(0).scalar(3));
  s.push_back(fz::Enc(3, 2).array(fz::K_UINT8, {4, 150}, {0, 1, 2, 3, 255, 127}).scalar(7).scalar(1));
  // words: centres, tree, descriptors, threads (a root and two leaves)
  s.push_back(fz::Enc(4, 1)
                  .array(fz::K_DOUBLE, {2, 3}, {0, 0, 1, 2, 5, 6})
                  .array(fz::K_DOUBLE, {2, 3}, {2, 2, 0, 0, 0, 0})
                  .random(fz::K_UINT8, {2, 30}, 9)
                  .scalar(2));
  // rank: tree, leaves, counts, K, threads
  s.push_back(fz::Enc(5, 2)
                  .array(fz::K_DOUBLE, {2, 3}, {2, 2, 0, 0, 0, 0})
                  .array(fz::K_DOUBLE, {1, 6}, {2, 3, 3, 2, 2, 3})
                  .array(fz::K_DOUBLE, {1, 3}, {2, 3, 1})
                  .scalar(1)
                  .scalar(2));
  // sequential: N, K
  s.push_back(fz::Enc(2, 1).scalar(9).scalar(2));
  std::vector<fz::Enc> out;
  for (size_t k = 0; k < s.size(); ++k) {
    const uint8_t cmd = (uint8_t)(k < 2 ? 0 : k - 1);
    fz::Enc e(0, 0);
    e.b = s[k].b;
    e.b.insert(e.b.begin(), cmd);
    out.push_back(e);
  }
  return out;
}

double scalar_of(const mxArray *a)
{
  if (mxGetClassID(a) != mxDOUBLE_CLASS || mxIsSparse(a) || mxGetM(a) * mxGetN(a) != 1) return NAN;
  return mxGetPr(a)[0];
}

void check_pairs(const mxArray *P, int n)
{
  if (mxGetClassID(P) != mxDOUBLE_CLASS || mxGetM(P) != 2) fz::fail("pairs: not 2 x NP double");
  const std::vector<double> p = hx::values(P);
  for (size_t k = 0; k + 1 < p.size(); k += 2) {
    if (!(p[k] >= 1 && p[k] < p[k + 1] && p[k + 1] <= n)) fz::fail("a pair out of order or range");
    if (k >= 2 && !(p[k - 2] < p[k] || (p[k - 2] == p[k] && p[k - 1] < p[k + 1])))
      fz::fail("pairs not strictly increasing");
  }
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const int cmd = data[0] % 5;
  fz::Args a;
  if (!fz::decode(data + 1, size - 1, a)) return 0;
  hx::Array name = hx::str(commands[cmd]);
  std::vector<const mxArray *> in = {name.get()};
  in.insert(in.end(), a.in.begin(), a.in.end());
  // keep runs quick: few threads, small problems
  const int nin = (int)in.size();
  if (cmd <= 2 && nin >= 2 && !(scalar_of(in[nin - 1]) <= 8)) return 0;
  if (cmd == 0 && nin >= 2 && mxGetN(in[1]) > 3000) return 0;
  if (cmd == 3 && nin == 3 && !(scalar_of(in[1]) * std::fmin(scalar_of(in[2]), 1e9) <= 1e6)) return 0;
  hx::Result r = hx::call(mexFunction, a.nout, in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  if (cmd == 0) {
    const mxArray *C = r.out[0].get();
    const std::vector<double> c = hx::values(C);
    const int dim = (int)mxGetM(C), nodes = (int)mxGetN(C);
    if (dim != (int)mxGetM(in[1]) || nodes < 1) fz::fail("centres of the wrong size");
    for (int t = 0; t < dim; ++t)
      if (c[t] != 0) fz::fail("a root centre that is not zero");
    for (double v : c)
      if (!(v >= 0 && v <= 255) || v != std::floor(v)) fz::fail("a centre entry that is no uint8 value");
    // the same tree on one thread
    hx::Array one = hx::scalar(1);
    hx::Result r1 = hx::call(mexFunction, 2, {in[0], in[1], in[2], one.get()});
    if (!r1.ok || hx::values(r1.out[0].get()) != c) fz::fail("another tree on one thread");
    const std::vector<double> t = hx::values(r1.out[1].get());
    std::vector<int> first(nodes), count(nodes);
    for (int j = 0; j < nodes; ++j) {
      first[j] = (int)t[2 * j] - 1;
      count[j] = (int)t[2 * j + 1];
      if (count[j] == 0) first[j] = 0;
    }
    if (!ki_tree_ok(first.data(), count.data(), nodes)) fz::fail("'train' returned no tree");
    if (a.nout >= 2 && hx::values(r.out[1].get()) != t) fz::fail("another table on one thread");
  } else if (cmd == 1) {
    const std::vector<double> T = hx::values(in[2]), w = hx::values(r.out[0].get());
    if (w.size() != (size_t)mxGetN(in[3]) && mxGetN(in[3]) > 0) fz::fail("a word per descriptor");
    for (double v : w)
      if (!(v >= 1 && v <= (double)T.size() / 2) || T[2 * (size_t)(v - 1) + 1] != 0) fz::fail("a word that is no leaf");
  } else if (cmd == 2) {
    const int n = (int)(mxGetM(in[3]) * mxGetN(in[3]));
    check_pairs(r.out[0].get(), n);
    if (a.nout >= 2) {
      const mxArray *NB = r.out[1].get();
      const std::vector<double> nb = hx::values(NB);
      const int k = (int)mxGetM(NB);
      if ((int)mxGetN(NB) != n && nb.size()) fz::fail("neighbours of the wrong size");
      for (size_t q = 0; q < nb.size(); ++q)
        if (!(nb[q] >= 1 && nb[q] <= n) || nb[q] == (double)(q / k + 1)) fz::fail("a neighbour out of range or itself");
    }
  } else if (cmd == 3) {
    const int n = (int)scalar_of(in[1]);
    check_pairs(r.out[0].get(), n);
    if ((int64_t)mxGetN(r.out[0].get()) != ki_sequential_count(n, (int)scalar_of(in[2])))
      fz::fail("not every sequential pair");
  }
  return 0;
}
