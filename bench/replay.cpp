// replay.cpp - times recorded module calls through the host-free harness.
//
//   bench_replay [-r REPEATS] FILE...
//
// Each FILE holds one call as bench/save_call.m (or compare.py) wrote it: the
// module's name, nout, and its inputs. The call is run REPEATS times through the
// module's gateway in the harness; the median is printed as "replay NAME FILE MS".
// Every module is linked in, each entry point renamed mexFunction_NAME at compile
// time, so one binary serves them all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"
#include "harness.h"

#define DECLARE(NAME) void mexFunction_##NAME(int, mxArray *[], int, const mxArray *[]);
extern "C" {
DECLARE(gaussblur)
DECLARE(peakfind)
DECLARE(keyfit)
DECLARE(keyangle)
DECLARE(keysig)
DECLARE(keypair)
}

static hx::MexFn entry(const std::string &name)
{
  if (name == "gaussblur") return mexFunction_gaussblur;
  if (name == "peakfind") return mexFunction_peakfind;
  if (name == "keyfit") return mexFunction_keyfit;
  if (name == "keyangle") return mexFunction_keyangle;
  if (name == "keysig") return mexFunction_keysig;
  if (name == "keypair") return mexFunction_keypair;
  return nullptr;
}

struct Call {
  std::string name;
  int nout = 0;
  std::vector<hx::Array> in;
};

static bool read_exact(FILE *f, void *p, size_t n) { return std::fread(p, 1, n, f) == n; }

static bool load(const char *path, Call &c)
{
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char magic[8];
  int32_t len = 0, nin = 0;
  bool ok = read_exact(f, magic, 8) && std::memcmp(magic, "KSCALL01", 8) == 0 && read_exact(f, &len, 4) &&
            len > 0 && len < 64;
  if (ok) {
    c.name.resize((size_t)len);
    ok = read_exact(f, &c.name[0], (size_t)len) && read_exact(f, &c.nout, 4) && read_exact(f, &nin, 4);
  }
  for (int k = 0; ok && k < nin; ++k) {
    int32_t cls = 0, nd = 0;
    ok = read_exact(f, &cls, 4) && read_exact(f, &nd, 4) && nd >= 2 && nd <= 8;
    std::vector<int> dims;
    for (int d = 0; ok && d < nd; ++d) {
      int64_t v = 0;
      ok = read_exact(f, &v, 8) && v >= 0 && v < (1 << 30);
      dims.push_back((int)v);
    }
    if (!ok) break;
    hx::Array a = hx::make((mxClassID)cls, dims);
    ok = read_exact(f, mxGetData(a.get()), hx::element_count(a.get()) * (size_t)hx::element_size((mxClassID)cls));
    c.in.push_back(std::move(a));
  }
  std::fclose(f);
  return ok;
}

int main(int argc, char **argv)
{
  int repeats = 9, first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
    repeats = std::atoi(argv[2]);
    first = 3;
  }
  hx::check_inputs(false);
  for (int k = first; k < argc; ++k) {
    Call c;
    if (!load(argv[k], c) || !entry(c.name)) {
      std::fprintf(stderr, "replay: cannot read the call in %s\n", argv[k]);
      return 1;
    }
    std::vector<const mxArray *> in;
    for (auto &a : c.in) in.push_back(a.get());
    hx::Result r = hx::call(entry(c.name), c.nout, in);
    if (!r.ok) {
      std::fprintf(stderr, "replay: %s failed: %s\n", argv[k], r.error.c_str());
      return 1;
    }
    double ms = median_ms(repeats, [&] { hx::call(entry(c.name), c.nout, in); });
    std::printf("replay %s %s %.4f\n", c.name.c_str(), argv[k], ms);
  }
  return 0;
}
