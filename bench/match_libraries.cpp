// match_libraries.cpp - two approximate nearest-neighbour libraries of Debian measured
// against what keymatch's 'approximate' method needs, on the descriptors that
// bench/match_bench.py keeps (--keep=DIR: d1.u8, d2.u8, sizes.txt, m0.f64).
//
//   g++ -O2 -std=c++17 -fopenmp bench/match_libraries.cpp -o match_libraries \
//       -lflann_cpp -l:liblz4.a -lfaiss -llapack -lblas
//   ./match_libraries DIR
//
// For libflann (randomized k-d forest, 4 trees) and FAISS (IVF-Flat with k-means
// coarse cells; HNSW-Flat), each at a few settings of its own knob: the time of
// building the index and of the 2-nearest search of every column of D1 (all
// threads), the recall of the exhaustive matches (ratio 0.8, the two neighbours
// found re-ranked with the exact integer distance) and the share of matches that
// are not exhaustive ones; then whether the neighbours are the same for two builds
// with the same seed, and for 1 thread against all threads. The machine is shared:
// times are single runs, noisy.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <flann/flann.hpp>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>

namespace {

struct Data {
  int K1 = 0, K2 = 0;
  std::vector<uint8_t> d1, d2;
  std::vector<float> f1, f2;
  std::set<std::pair<int, int>> exact;
};

bool load(const std::string &dir, Data *d)
{
  std::ifstream sizes(dir + "/sizes.txt");
  if (!(sizes >> d->K1 >> d->K2)) return false;
  d->d1.resize((size_t)128 * d->K1);
  d->d2.resize((size_t)128 * d->K2);
  std::ifstream a(dir + "/d1.u8", std::ios::binary), b(dir + "/d2.u8", std::ios::binary);
  a.read((char *)d->d1.data(), (long)d->d1.size());
  b.read((char *)d->d2.data(), (long)d->d2.size());
  d->f1.assign(d->d1.begin(), d->d1.end());
  d->f2.assign(d->d2.begin(), d->d2.end());
  std::ifstream m(dir + "/m0.f64", std::ios::binary);
  double pair[2];
  while (m.read((char *)pair, sizeof pair)) d->exact.insert({(int)pair[0], (int)pair[1]});
  return true;
}

int64_t exact_distance(const Data &d, int i, int j)
{
  int64_t s = 0;
  for (int k = 0; k < 128; ++k) {
    const int x = (int)d.d1[(size_t)i * 128 + k] - (int)d.d2[(size_t)j * 128 + k];
    s += x * x;
  }
  return s;
}

double seconds(const std::function<void()> &f)
{
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The ratio test on the two neighbours found (-1: none), re-ranked exactly.
void score(const Data &d, const std::vector<int64_t> &nn, const char *name, double t_build, double t_search)
{
  int found = 0, count = 0;
  for (int i = 0; i < d.K1; ++i) {
    int a = (int)nn[2 * (size_t)i], b = (int)nn[2 * (size_t)i + 1];
    if (a < 0) continue;
    int64_t da = exact_distance(d, i, a), db = b >= 0 ? exact_distance(d, i, b) : INT64_MAX;
    if (db < da || (db == da && b < a)) {
      std::swap(a, b);
      std::swap(da, db);
    }
    if (b >= 0 && !((float)(1 / 0.64) * (float)da <= (float)db) && da != 0) continue;
    ++count;
    found += d.exact.count({i, a}) ? 1 : 0;
  }
  std::printf("| %s | %.3f | %.3f | %d | %.4f | %.2f %% |\n", name, t_build, t_search, count,
              (double)found / (double)d.exact.size(), count ? 100.0 * (count - found) / count : 0.0);
}

std::vector<int64_t> flann_search(const Data &d, int checks, int cores, double *tb, double *ts)
{
  flann::Matrix<float> base((float *)d.f2.data(), (size_t)d.K2, 128), query((float *)d.f1.data(), (size_t)d.K1, 128);
  flann::Index<flann::L2<float>> index(base, flann::KDTreeIndexParams(4));
  *tb = seconds([&] { index.buildIndex(); });
  std::vector<size_t> idx((size_t)d.K1 * 2);
  std::vector<float> dist((size_t)d.K1 * 2);
  flann::Matrix<size_t> I(idx.data(), (size_t)d.K1, 2);
  flann::Matrix<float> D(dist.data(), (size_t)d.K1, 2);
  flann::SearchParams sp(checks);
  sp.cores = cores;
  *ts = seconds([&] { index.knnSearch(query, I, D, 2, sp); });
  return std::vector<int64_t>(idx.begin(), idx.end());
}

std::vector<int64_t> ivf_search(const Data &d, int nlist, int nprobe, double *tb, double *ts)
{
  faiss::IndexFlatL2 coarse(128);
  faiss::IndexIVFFlat index(&coarse, 128, (size_t)nlist);
  index.cp.seed = 1234;
  *tb = seconds([&] {
    index.train(d.K2, d.f2.data());
    index.add(d.K2, d.f2.data());
  });
  index.nprobe = (size_t)nprobe;
  std::vector<faiss::Index::idx_t> I((size_t)d.K1 * 2);
  std::vector<float> D((size_t)d.K1 * 2);
  *ts = seconds([&] { index.search(d.K1, d.f1.data(), 2, D.data(), I.data()); });
  return std::vector<int64_t>(I.begin(), I.end());
}

std::vector<int64_t> hnsw_search(const Data &d, int ef, double *tb, double *ts)
{
  faiss::IndexHNSWFlat index(128, 16);
  *tb = seconds([&] { index.add(d.K2, d.f2.data()); });
  index.hnsw.efSearch = ef;
  std::vector<faiss::Index::idx_t> I((size_t)d.K1 * 2);
  std::vector<float> D((size_t)d.K1 * 2);
  *ts = seconds([&] { index.search(d.K1, d.f1.data(), 2, D.data(), I.data()); });
  return std::vector<int64_t>(I.begin(), I.end());
}

int differ(const std::vector<int64_t> &a, const std::vector<int64_t> &b)
{
  int n = 0;
  for (size_t i = 0; i < a.size(); i += 2) n += a[i] != b[i];
  return n;
}

}  // namespace

int main(int argc, char **argv)
{
  Data d;
  if (argc < 2 || !load(argv[1], &d)) {
    std::fprintf(stderr, "usage: match_libraries DIR (made by bench/match_bench.py --keep=DIR)\n");
    return 2;
  }
  const int all = omp_get_max_threads();
  std::printf("%d x %d uint8 descriptors, %zu exhaustive matches; %d threads\n\n", d.K1, d.K2, d.exact.size(), all);
  std::printf("| library, setting | build (s) | search (s) | matches | recall of exact | not exact |\n");
  std::printf("|---|---|---|---|---|---|\n");
  double tb, ts;
  for (int checks : {32, 64, 128, 256}) {
    auto nn = flann_search(d, checks, 0, &tb, &ts);
    score(d, nn, ("libflann k-d forest, 4 trees, checks " + std::to_string(checks)).c_str(), tb, ts);
  }
  const int nlist = 1024;
  for (int nprobe : {4, 8, 16, 32}) {
    auto nn = ivf_search(d, nlist, nprobe, &tb, &ts);
    score(d, nn, ("FAISS IVF-Flat, 1024 cells, nprobe " + std::to_string(nprobe)).c_str(), tb, ts);
  }
  for (int ef : {16, 32, 64}) {
    auto nn = hnsw_search(d, ef, &tb, &ts);
    score(d, nn, ("FAISS HNSW-Flat, M 16, efSearch " + std::to_string(ef)).c_str(), tb, ts);
  }

  std::printf("\nNearest neighbours that differ (of %d):\n", d.K1);
  auto f1 = flann_search(d, 64, 0, &tb, &ts), f2 = flann_search(d, 64, 0, &tb, &ts);
  std::printf("- libflann, two builds, same parameters: %d\n", differ(f1, f2));
  auto f3 = flann_search(d, 64, 1, &tb, &ts);
  std::printf("- libflann, search on 1 thread against all (same build? no: a third build): %d\n", differ(f1, f3));
  auto v1 = ivf_search(d, nlist, 8, &tb, &ts), v2 = ivf_search(d, nlist, 8, &tb, &ts);
  std::printf("- FAISS IVF-Flat, two builds, same seed: %d\n", differ(v1, v2));
  omp_set_num_threads(1);
  auto v3 = ivf_search(d, nlist, 8, &tb, &ts);
  std::printf("- FAISS IVF-Flat, built and searched on 1 thread against %d: %d\n", all, differ(v1, v3));
  omp_set_num_threads(all);
  auto h1 = hnsw_search(d, 32, &tb, &ts), h2 = hnsw_search(d, 32, &tb, &ts);
  std::printf("- FAISS HNSW-Flat, two builds: %d\n", differ(h1, h2));
  omp_set_num_threads(1);
  auto h3 = hnsw_search(d, 32, &tb, &ts);
  std::printf("- FAISS HNSW-Flat, built on 1 thread against %d: %d\n", all, differ(h1, h3));
  return 0;
}
