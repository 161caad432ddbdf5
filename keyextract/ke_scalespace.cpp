/* ke_scalespace.cpp - the Gaussian octaves.
 *
 * The base of the first octave is the image doubled (FirstOctave < 0, the
 * pipeline's double_image) or every 2^o-th pixel (o > 0); each level is smoothed
 * from the one before with gaussblur's core, in strips of rows (each output row
 * the same sums whichever thread makes it); an octave after the first starts from
 * every second pixel of levels S .. S+2 of the one before (the DoG is made tile by
 * tile in ke_detect.cpp). Every part is independent of the split, so every thread
 * count gives the same bits.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gaussblur.h"
#include "ke_engine.h"

namespace ke {

/* gaussblur(src) into dst, both M x N, rows split among threads. */
void smooth(double *dst, const double *src, int M, int N, double s, int threads)
{
  const int W = gaussian_halfwidth(s);
  if (W < 0) {
    parallel_for((N + COL_PART - 1) / COL_PART, threads, [&](int p) {
      const int c0 = p * COL_PART, c1 = std::min(N, c0 + COL_PART);
      std::memcpy(dst + (size_t)M * c0, src + (size_t)M * c0, sizeof(double) * (size_t)M * (c1 - c0));
    });
    return;
  }
  std::vector<double> g0((size_t)(2 * W + 1));
  gaussian_filter(g0.data(), s, W);
  const int strips = (M + GAUSSBLUR_STRIP - 1) / GAUSSBLUR_STRIP;
  const int T = std::max(1, std::min(threads, strips));
  std::vector<std::unique_ptr<double[]>> scratch((size_t)T);
  parallel_for(strips, T, [&](int k) {
    std::unique_ptr<double[]> &buf = scratch[(size_t)thread_index()];
    if (!buf) buf = raw_array<double>((size_t)GAUSSBLUR_STRIP * (size_t)N);
    const int j0 = k * GAUSSBLUR_STRIP, j1 = std::min(M, j0 + GAUSSBLUR_STRIP);
    gaussian_smooth_rows(dst, src, M, N, g0.data(), W, j0, j1, buf.get(), 0);
  });
}

/* The pipeline's double_image: linear interpolation onto the grid of half pixels,
 * the last row and column repeating the source's last. */
void double_image(double *B, const double *A, int M, int N, int threads)
{
  const int M2 = 2 * M;
  parallel_for((N + COL_PART - 1) / COL_PART, threads, [&](int p) {
    const int c0 = p * COL_PART, c1 = std::min(N, c0 + COL_PART);
    std::vector<double> R0((size_t)M2), R1((size_t)M2);
    auto column = [&](int j, double *R) { /* column j of R, 2M x N */
      const double *a = A + (size_t)M * j;
      for (int i = 0; i < M; ++i) R[2 * i] = a[i];
      for (int i = 0; i + 1 < M; ++i) R[2 * i + 1] = 0.5 * (a[i] + a[i + 1]);
      R[M2 - 1] = a[M - 1];
    };
    column(c0, R0.data());
    for (int j = c0; j < c1; ++j) { /* R0 holds column j */
      double *b0 = B + (size_t)M2 * (2 * (size_t)j), *b1 = b0 + M2;
      std::memcpy(b0, R0.data(), sizeof(double) * (size_t)M2);
      if (j + 1 < N) {
        column(j + 1, R1.data());
        for (int i = 0; i < M2; ++i) b1[i] = 0.5 * (R0[i] + R1[i]);
        R0.swap(R1); /* column j + 1, reused for the next j */
      } else {
        std::memcpy(b1, R0.data(), sizeof(double) * (size_t)M2);
      }
    }
  });
}

/* Every step-th row and column of the M x N A into B (ceil(M/step) x ceil(N/step)). */
void subsample(double *B, const double *A, int M, int N, int step, int threads)
{
  const int Mb = (M + step - 1) / step, Nb = (N + step - 1) / step;
  parallel_for((Nb + COL_PART - 1) / COL_PART, threads, [&](int p) {
    const int c0 = p * COL_PART, c1 = std::min(Nb, c0 + COL_PART);
    for (int j = c0; j < c1; ++j) {
      const double *a = A + (size_t)M * ((size_t)j * step);
      double *b = B + (size_t)Mb * j;
      for (int i = 0; i < Mb; ++i) b[i] = a[(size_t)i * step];
    }
  });
}

void banded_first_level(Octave &g, const ke_image &image, int o, double s, int band, int threads,
                        std::vector<Scratch<double>> &scratch)
{
  const int M = g.M, N = g.N, Mi = image.M, Ni = image.N;
  const int W = gaussian_halfwidth(s), H = std::max(W, 0);
  if (band < 1) band = 1;
  std::vector<double> g0((size_t)(2 * H + 1));
  if (W >= 0) gaussian_filter(g0.data(), s, W);
  const int bands = (N + band - 1) / band;
  parallel_for(bands, threads, [&](int k) {
    const int x0 = k * band, x1 = std::min(N, x0 + band);
    const int a = std::max(0, x0 - H), b = std::min(N, x1 + H), w = b - a; /* the base's columns [a, b) */
    /* the scratch: the base's band, its smoothing, gaussblur's strip; for o = -1
     * the image's columns and two of them interpolated */
    const int ja = o < 0 ? a / 2 : a, jb = o < 0 ? std::min(Ni, (b - 1) / 2 + 2) : b; /* image columns [ja, jb) */
    const size_t nb = (size_t)M * w, ns = (size_t)GAUSSBLUR_STRIP * w, ni = o < 0 ? (size_t)Mi * (jb - ja) : 0;
    double *base = scratch[(size_t)thread_index()].get(2 * nb + ns + ni + 2 * (size_t)M), *smoothed = base + nb,
           *strip = smoothed + nb, *cols = strip + ns, *R0 = cols + ni, *R1 = R0 + M;
    if (o == 0) {
      image.columns(image.ctx, a, b, base);
    } else {
      image.columns(image.ctx, ja, jb, cols);
      auto column = [&](int j, double *R) { /* image column j interpolated onto 2 Mi rows */
        const double *c = cols + (size_t)Mi * (j - ja);
        for (int i = 0; i < Mi; ++i) R[2 * i] = c[i];
        for (int i = 0; i + 1 < Mi; ++i) R[2 * i + 1] = 0.5 * (c[i] + c[i + 1]);
        R[M - 1] = c[Mi - 1];
      };
      int held = -1; /* the image column R0 holds */
      for (int c = a; c < b; ++c) {
        const int j = c / 2;
        if (held != j) {
          column(j, R0);
          held = j;
        }
        double *out = base + (size_t)M * (c - a);
        if (c % 2 == 0 || j + 1 >= Ni) {
          std::memcpy(out, R0, sizeof(double) * (size_t)M);
        } else {
          column(j + 1, R1);
          for (int i = 0; i < M; ++i) out[i] = 0.5 * (R0[i] + R1[i]);
        }
      }
    }
    /* the band's columns whose taps all fall in [a, b) (or on the image's edge)
     * are the sums of the whole base's smoothing */
    const double *from = base;
    if (W >= 0) {
      gaussian_smooth_rows(smoothed, base, M, w, g0.data(), W, 0, M, strip, 0);
      from = smoothed;
    }
    std::memcpy(g.level(0) + (size_t)M * x0, from + (size_t)M * (x0 - a), sizeof(double) * (size_t)M * (x1 - x0));
  });
}

/* Levels n .. L-1, each smoothed on from the one before. */
void octave_levels(Octave &g, int n, int S, int threads)
{
  const double dk = std::sqrt(std::pow(2.0, 2.0 / S) - 1);
  for (int l = n; l < g.L; ++l) {
    /* the pipeline's level index l+1 (1-based): sigma0 2^((smin + l + 1 - 2) / S) dk */
    const double s = SIGMA0 * std::pow(2.0, (double)(SMIN + l - 1) / S) * dk;
    smooth(g.level(l), g.level(l - 1), g.M, g.N, s, threads);
  }
}

} // namespace ke
