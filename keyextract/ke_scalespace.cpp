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
