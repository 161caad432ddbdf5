// Fuzzes keymatch's engine: every class, short and long descriptors, sets with
// ties, repeated columns, extreme and non-finite values, every Ratio including
// those beyond single precision, thread counts, forced instruction sets, and the
// approximate forest at any Checks, Trees and Seed. Promises: no crash or
// sanitizer report; exhaustive matches equal keypair's core (a distance of 0 kept
// at every Ratio), 'Unique' its mutual subset, for every thread count and
// instruction set; approximate matches in range, in order, with exact distances,
// the same bits on one thread and on several, the exhaustive result when Checks
// reaches K2, and a valid forest.
#include <cmath>
#include <cstring>

#include "fuzz_args.h"
#include "keymatch/keymatch.h"

namespace {

// Turns the fuzz bytes into two descriptor sets and matching options, runs the matcher on them in
// several ways and compares the results. The values are drawn as doubles and then converted to the
// chosen class in b1 and b2, which the two sets point into, so the Input must outlive them. The
// expected list, built from keypair's core, judges both the exhaustive run and an approximate run
// whose Checks exceed both set sizes. Input that would run too long is dropped before any
// matching.
struct Input {
  int cls = 0, ND = 1, K1 = 0, K2 = 0;
  std::vector<double> d1, d2; /* the values, converted to the class below */
  std::vector<char> b1, b2;
  km_options o;
};

template <class T> void store(const std::vector<double> &v, std::vector<char> *out)
{
  // At least one byte, so that data() is a real pointer even for a set without values.
  out->resize(std::max((size_t)1, v.size() * sizeof(T)));
  T *p = (T *)out->data();
  for (size_t k = 0; k < v.size(); ++k) p[k] = (T)v[k];
}

bool decode(const uint8_t *data, size_t size, Input *in)
{
  fz::Reader r{data, size};
  in->cls = r.next() % 4;
  const uint8_t nd = r.next();
  // Bytes from 250 up give long descriptors, 129 to 329 rows in steps of 40; the others give 0 to
  // 40, so 128 means 128 % 41 = 5 rows.
  in->ND = nd >= 250 ? 129 + (nd - 250) * 40 : nd % 41;
  in->K1 = r.next() % 41;
  in->K2 = r.next() % 81;
  // Only long descriptors can exceed this: 40 * 80 * 40 is 128000, but 40 * 80 * 129 is 412800.
  if ((double)in->K1 * in->K2 * std::max(1, in->ND) > 3e5) return false;
  const int fill = r.next() % 3;
  unsigned seed = r.next() * 2654435761u + 1;
  const bool integer = in->cls == KM_INT8 || in->cls == KM_UINT8;
  const double lo = in->cls == KM_INT8 ? -128 : 0, hi = in->cls == KM_INT8 ? 127 : 255;
  auto value = [&]() {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    const unsigned v = seed >> 8;
    // Just three distinct values, which makes ties between distances common.
    if (fill == 0) return lo + (double)(v % 3);
    if (fill == 1 || integer) return integer ? lo + (double)(v % 256) : (double)(v % 1000) / 7.0;
    return fz::value_of((uint8_t)v);
  };
  in->d1.resize((size_t)in->ND * in->K1);
  in->d2.resize((size_t)in->ND * in->K2);
  for (auto &x : in->d1) x = value();
  for (auto &x : in->d2) x = value();
  // Column k of set 1 becomes column K2 - 1 - k of set 2. Each step reads a byte, so the position
  // of the option bytes after it depends on K1 and K2.
  for (int k = 0; in->ND > 0 && k < std::min(in->K1, in->K2); k += 1 + r.next() % 8) /* copies: distances of 0 */
    std::memcpy(&in->d1[(size_t)k * in->ND], &in->d2[(size_t)(in->K2 - 1 - k) * in->ND], sizeof(double) * in->ND);
  if (integer)
    for (auto *v : {&in->d1, &in->d2})
      for (auto &x : *v) x = std::fmin(hi, std::fmax(lo, x));
  switch (in->cls) {
    case KM_DOUBLE: store<double>(in->d1, &in->b1), store<double>(in->d2, &in->b2); break;
    case KM_SINGLE: store<float>(in->d1, &in->b1), store<float>(in->d2, &in->b2); break;
    case KM_INT8: store<int8_t>(in->d1, &in->b1), store<int8_t>(in->d2, &in->b2); break;
    default: store<uint8_t>(in->d1, &in->b1), store<uint8_t>(in->d2, &in->b2); break;
  }
  // The last two overflow the single precision threshold: 1e-20 gives 1e40, and the square of
  // 1e-300 is already 0 in double, so both end as infinity.
  static const double ratios[] = {1, 0.8, 0.5, 0.99999, 1e-19, 1e-20, 1e-300};
  km_options &o = in->o;
  o.ratio = ratios[r.next() % 7];
  o.unique = r.next() & 1;
  o.threads = 1 + r.next() % 4;
  o.isa = r.next() % 4;
  o.checks = 1 + r.next() % 100;
  o.trees = 1 + r.next() % 5;
  o.seed = r.next();
  return true;
}

// keypair's core on the whole set, a distance of 0 kept at every Ratio.
std::vector<Pair> reference(const km_set &A, const km_set &B, float thresh)
{
  // Two runs of the core: p with the ratio test, zero with threshold 0 for the nearest columns. An
  // infinite threshold times a distance of 0 is NaN, which fails the comparison, so such matches
  // must come from the second run.
  std::vector<Pair> p((size_t)A.K + 1), zero((size_t)A.K + 1);
  auto run = [&](Pair *out, float t) -> Pair * {
    switch (A.cls) {
      case KM_DOUBLE:
        return compare_mxDOUBLE_CLASS(out, (const double *)A.data, (const double *)B.data, A.K, B.K, A.ND, t);
      case KM_SINGLE:
        return compare_mxSINGLE_CLASS(out, (const float *)A.data, (const float *)B.data, A.K, B.K, A.ND, t);
      case KM_INT8:
        return compare_mxINT8_CLASS(out, (const int8_t *)A.data, (const int8_t *)B.data, A.K, B.K, A.ND, t);
      default:
        return compare_mxUINT8_CLASS(out, (const uint8_t *)A.data, (const uint8_t *)B.data, A.K, B.K, A.ND, t);
    }
  };
  p.resize((size_t)(run(p.data(), thresh) - p.data()));
  zero.resize((size_t)(run(zero.data(), 0.0f) - zero.data()));
  std::vector<Pair> out;
  size_t a = 0;
  // Merges by k1, both lists ascending. With p at columns 0 and 3, and zero holding 1 at distance
  // 0 and 2 at distance 5, the result is 0, 1, 3.
  for (const Pair &z : zero) {
    while (a < p.size() && p[a].k1 < z.k1) out.push_back(p[a++]);
    if (a < p.size() && p[a].k1 == z.k1) out.push_back(p[a++]);
    else if (z.score == 0) out.push_back(z);
  }
  out.insert(out.end(), p.begin() + (long)a, p.end());
  return out;
}

// Scores are compared as bits, so a NaN equals an identical NaN, while 0 and -0 differ.
bool same(const std::vector<Pair> &a, const std::vector<Pair> &b)
{
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].k1 != b[k].k1 || a[k].k2 != b[k].k2 ||
        std::memcmp(&a[k].score, &b[k].score, sizeof(double)) != 0)
      return false;
  return true;
}

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  fz::Enc a(0, 0);
  a.b = {3, 128, 30, 70, 1, 7, 2, 1, 0, 3, 2, 40, 4, 9};
  s.push_back(a);
  fz::Enc b(0, 0);
  b.b = {0, 5, 20, 33, 2, 11, 1, 5, 1, 2, 1, 80, 2, 3};
  s.push_back(b);
  fz::Enc c(0, 0);
  // Here K1 is 9, so the copy loop reads 3 and 6, taking k to 4 and then 11; the options start at
  // the ninth byte, 0, which selects Ratio 1.
  c.b = {2, 16, 9, 64, 0, 3, 3, 6, 0, 4, 0, 1, 1, 0};
  s.push_back(c);
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Input in;
  if (!decode(data, size, &in)) return 0;
  const km_set A{in.cls, in.b1.data(), in.ND, in.K1}, B{in.cls, in.b2.data(), in.ND, in.K2};
  const float thresh = (float)(1.0 / (in.o.ratio * in.o.ratio));

  km_options e = in.o;
  e.method = KM_EXHAUSTIVE;
  std::vector<Pair> got, want = reference(A, B, thresh);
  if (in.o.unique && in.K1 && in.K2) {
    std::vector<Pair> back = reference(B, A, 0.0f), kept;
    // Stays -1 for a column of B without a nearest one, which no k1 can equal, so its matches are
    // dropped.
    std::vector<int> nearest((size_t)in.K2, -1);
    for (const Pair &p : back) nearest[(size_t)p.k1] = p.k2;
    for (const Pair &p : want)
      if (nearest[(size_t)p.k2] == p.k1) kept.push_back(p);
    want.swap(kept);
  }
  km_match(A, B, e, &got);
  if (!same(got, want)) fz::fail("exhaustive matches differ from keypair's");

  km_options x = in.o;
  x.method = KM_APPROXIMATE;
  std::vector<Pair> approx, one;
  km_match(A, B, x, &approx);
  for (size_t k = 0; k < approx.size(); ++k) {
    const Pair &p = approx[k];
    if (p.k1 < 0 || p.k1 >= in.K1 || p.k2 < 0 || p.k2 >= in.K2) fz::fail("index out of range");
    // Strictly increasing k1 also means at most one match per column of A.
    if (k && !(p.k1 > approx[k - 1].k1)) fz::fail("matches out of order");
    const double d = km_distance(A, p.k1, B, p.k2);
    if (std::memcmp(&d, &p.score, sizeof d) != 0) fz::fail("a distance that is not the exact one");
  }
  x.threads = 1;
  km_match(A, B, x, &one);
  if (!same(one, approx)) fz::fail("one thread and several disagree");
  // Above both column counts, so the search is complete whichever set is searched.
  x.checks = std::max(in.K1, in.K2) + 1;
  km_match(A, B, x, &one);
  if (!same(one, want)) fz::fail("a complete search differs from the exhaustive matches");
  if (in.K2) {
    km_forest f;
    km_forest_build(B, x.trees, x.seed, 2, &f);
    if (!km_forest_valid(f, in.K2, in.ND)) fz::fail("the forest built is not valid");
  }
  return 0;
}
