// Fuzzes keymosaic's core gateway through the harness: an error is one of its own
// messages; a warp is a single height x width x channels array of values and a
// height x width array of weights, NaN in every channel exactly where the weight is
// 0, and a weight in (0, 1] elsewhere; a pyramid step a single array of half or
// twice the size; a blend a single array of the canvas's size.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_args.h"
#include "keymosaic.h"

namespace {

// Turns the fuzzer's bytes into an argument list, drops lists that would ask for very large
// outputs, calls mexFunction once and checks the kind of result that came back. The kind is read
// off the arguments: a first argument that is not text means a warp, text with six or more
// arguments a blend, and other text a pyramid step. The shape checks run only after a successful
// call, because they index arguments and outputs that the gateway must have accepted first.
const std::vector<const char *> messages = {
    "Five input arguments required: I, G, BOX, FOCAL, THREADS",
    "Too many output arguments",
    "I must be a real single, double, uint8 or uint16 image, rows x cols x channels",
    "I is too large: its sizes must fit in a 32-bit int",
    "G must be a finite real 3 x 3 matrix",
    "BOX must be [u0 v0 width height], finite",
    "BOX's width and height must be integers from 0 to 2^31 - 1",
    "BOX's corner must lie within 1e15 of the origin",
    "BOX is too large: the output must hold fewer than 2^31 elements",
    "FOCAL must be 0 (the plane) or a positive finite focal length",
    "THREADS must be an integer from 0 to 1024",
    "Three input arguments required: COMMAND, X, THREADS",
    "COMMAND must be 'reduce', 'expand', 'feather' or 'multiband'",
    "X must be a real single array, rows x cols x channels",
    "X is too large: the result must hold fewer than 2^31 elements",
    "Six input arguments required: COMMAND, V, W, TILES, CANVAS, THREADS",
    "Seven input arguments required: COMMAND, V, W, TILES, CANVAS, BANDS, THREADS",
    "CANVAS must be [rows cols channels], positive integers",
    "BANDS must be an integer from 0 to 16",
    "CANVAS is too large: the mosaic must hold fewer than 2^31 elements",
    "V and W must be real single arrays",
    "TILES must be n x 4 or n x 5, each tile's [first row, first column, rows, cols] on the canvas and a gain",
    "V and W must hold the tiles' values and weights, one tile after another",
    "V and W must be given for each tile, after THREADS",
};

std::vector<fz::Enc> seeds()
{
  std::vector<fz::Enc> s;
  // Under an identity G the 12 x 11 box is larger than the 9 x 8 image, so some output pixels have
  // no source and the zero-weight case is reached from the start.
  s.push_back(fz::Enc(5, 2)
                  .random(fz::K_SINGLE, {8, 9, 3}, 1)
                  .array(fz::K_DOUBLE, {3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1})
                  .array(fz::K_DOUBLE, {1, 4}, {-2, -1, 12, 11})
                  .scalar(0)
                  .scalar(2));
  // Matrices are listed column by column, so G is [5 0 3.5; 0 5 3; 0 0 1]: its scale equals FOCAL
  // and its offsets are half of the 7 columns and 6 rows.
  s.push_back(fz::Enc(5, 2)
                  .random(fz::K_DOUBLE, {6, 7}, 2)
                  .array(fz::K_DOUBLE, {3, 3}, {5, 0, 0, 0, 5, 0, 3.5, 3, 1})
                  .array(fz::K_DOUBLE, {1, 4}, {-10, -3, 20, 6})
                  .scalar(5)
                  .scalar(1));
  s.push_back(fz::Enc(3, 1).name("reduce").random(fz::K_SINGLE, {7, 5, 2}, 3).scalar(2));
  s.push_back(fz::Enc(3, 1).name("expand").random(fz::K_SINGLE, {4, 3}, 4).scalar(0));
  // two tiles of 2 x 3 and 3 x 2 pixels, 2 channels, on a 4 x 5 canvas
  s.push_back(fz::Enc(7, 2)
                  .name("multiband")
                  .random(fz::K_SINGLE, {24, 1}, 5)
                  .random(fz::K_SINGLE, {12, 1}, 6)
                  .array(fz::K_DOUBLE, {2, 4}, {1, 2, 2, 3, 2, 3, 3, 2})
                  .array(fz::K_DOUBLE, {1, 3}, {4, 5, 2})
                  .scalar(1)
                  .scalar(2));
  // The 12 weights are 2*3 + 3*2 pixels, and the 24 values are those times 2 channels. Read by
  // rows, TILES is [1 2 2 3; 2 3 3 2], so the tiles overlap in row 2, columns 3 and 4, where
  // blending has two sources.
  s.push_back(fz::Enc(6, 2)
                  .name("feather")
                  .random(fz::K_SINGLE, {24, 1}, 7)
                  .random(fz::K_SINGLE, {12, 1}, 8)
                  .array(fz::K_DOUBLE, {2, 4}, {1, 2, 2, 3, 2, 3, 3, 2})
                  .array(fz::K_DOUBLE, {1, 3}, {4, 5, 2})
                  .scalar(0));
  return s;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fz::Args a;
  if (!fz::decode(data, size, a)) return 0;
  // a legal BOX may ask for 2^31 pixels: keep runs in memory
  if (a.in.size() == 5 && mxGetClassID(a.in[2]) == mxDOUBLE_CLASS && !mxIsSparse(a.in[2]) &&
      mxGetM(a.in[2]) * mxGetN(a.in[2]) == 4) {
    const double *b = mxGetPr(a.in[2]);
    // The negated comparison also skips a NaN product, while a box with one negative side still
    // reaches the gateway to be refused.
    if (!(b[2] * b[3] <= 65536)) return 0;
  }
  // a legal CANVAS (with its bands) may ask for 2^31 elements: likewise
  if ((a.in.size() == 6 || a.in.size() == 7) && mxGetClassID(a.in[4]) == mxDOUBLE_CLASS && !mxIsSparse(a.in[4]) &&
      mxGetM(a.in[4]) * mxGetN(a.in[4]) == 3) {
    const double *c = mxGetPr(a.in[4]);
    // Stays 1 for a blend without BANDS, and for a BANDS out of range, which the gateway then gets
    // to reject. The range test also keeps NaN away from the int cast below.
    double step = 1;
    if (a.in.size() == 7 && mxGetClassID(a.in[5]) == mxDOUBLE_CLASS && !mxIsSparse(a.in[5]) &&
        mxGetM(a.in[5]) * mxGetN(a.in[5]) >= 1 && mxGetPr(a.in[5])[0] >= 0 && mxGetPr(a.in[5])[0] <= 16)
      step = std::ldexp(1.0, (int)mxGetPr(a.in[5])[0]);
    // The multiband seed gives (4 + 2) * (5 + 2) * 2 = 84 and runs. With positive sizes, 9 bands
    // or more are skipped, since 513 * 513 already exceeds the limit.
    if (!((c[0] + step) * (c[1] + step) * c[2] <= 262144)) return 0;
  }
  hx::Result r = hx::call(mexFunction, a.nout, a.in);
  fz::check_common(r, messages);
  if (!r.ok) return 0;
  // Must come before the pyramid branch, whose test on the first argument a blend would pass too.
  if (mxIsChar(a.in[0]) && a.in.size() >= 6) {  // a blend: single, the canvas's size
    const double *c = mxGetPr(a.in[4]);
    // Trailing dimensions of 1 are dropped from an array, so a one-channel result has two sizes
    // and is padded to three before comparing.
    std::vector<int> pd = hx::dims(r.out[0].get());
    while (pd.size() < 3) pd.push_back(1);
    if (mxGetClassID(r.out[0].get()) != mxSINGLE_CLASS || pd != std::vector<int>({(int)c[0], (int)c[1], (int)c[2]}))
      fz::fail("a blend of the wrong class or size");
    if (a.nout > 1 && hx::dims(r.out[1].get()) != std::vector<int>({(int)c[0], (int)c[1]}))
      fz::fail("a blend's mask of the wrong size");
    return 0;
  }
  if (mxIsChar(a.in[0])) {  // a pyramid step: single, half or twice the size
    const std::vector<int> xd = hx::dims(a.in[1]);
    std::vector<int> yd = hx::dims(r.out[0].get());
    while (yd.size() < 3) yd.push_back(1);
    const int ch = xd.size() > 2 ? xd[2] : 1;
    // Halving rounds up: 7 x 5 becomes 4 x 3, while expanding 4 x 3 gives 8 x 6. The command's
    // text is not read, so either shape is accepted.
    const bool reduce = yd[0] == (xd[0] + 1) / 2 && yd[1] == (xd[1] + 1) / 2;
    const bool expand = yd[0] == 2 * xd[0] && yd[1] == 2 * xd[1];
    if (mxGetClassID(r.out[0].get()) != mxSINGLE_CLASS || yd[2] != ch || !(reduce || expand))
      fz::fail("a pyramid step of the wrong class or size");
    return 0;
  }
  const double *b = mxGetPr(a.in[2]);
  // BOX is [u0 v0 width height], so the row count comes from its last entry.
  const int h = (int)b[3], w = (int)b[2];
  const std::vector<int> d = hx::dims(a.in[0]);
  const int ch = d.size() > 2 ? d[2] : 1;
  const mxArray *V = r.out[0].get();
  if (mxGetClassID(V) != mxSINGLE_CLASS) fz::fail("values not single");
  std::vector<int> vd = hx::dims(V);
  while (vd.size() < 3) vd.push_back(1);
  if (vd[0] != h || vd[1] != w || vd[2] != ch) fz::fail("values of the wrong size");
  // Without the second output there are no weights to compare the NaN pattern with.
  if (a.nout < 2) return 0;
  const mxArray *W = r.out[1].get();
  if (!W || mxGetClassID(W) != mxSINGLE_CLASS || hx::dims(W) != std::vector<int>({h, w}))
    fz::fail("weights of the wrong class or size");
  const std::vector<double> v = hx::values(V), wt = hx::values(W);
  const size_t plane = (size_t)h * (size_t)w;
  const std::vector<double> src = hx::values(a.in[0]);
  bool src_finite = true;
  // A NaN or infinite source value may spread into pixels of positive weight, and a double such as
  // 1e300 overflows to infinity as a single. Either one turns off the finite-value check below,
  // but not the zero-weight one.
  for (double x : src) src_finite = src_finite && std::isfinite(x) && std::fabs(x) < 1e30;
  for (size_t k = 0; k < plane; ++k) {
    if (!(wt[k] >= 0 && wt[k] <= 1)) fz::fail("a weight outside [0, 1]");
    for (int c = 0; c < ch; ++c) {
      // Channels are stored as whole planes: for the 11 x 12 seed box a plane is 132 values, so
      // pixel 5 of channel 1 is at 137.
      const double x = v[k + (size_t)c * plane];
      if (wt[k] == 0 && !std::isnan(x)) fz::fail("a value where the weight is 0");
      if (wt[k] > 0 && src_finite && !std::isfinite(x)) fz::fail("no value where the weight is positive");
    }
  }
  return 0;
}
