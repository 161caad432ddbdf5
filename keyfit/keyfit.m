## -*- texinfo -*-
## @deftypefn  {} {@var{Q} =} keyfit (@var{P}, @var{DOG}, @var{SMIN})
## @deftypefnx {} {@var{Q} =} keyfit (@var{P}, @var{DOG}, @var{SMIN}, @var{threshold}, @var{R})
## Refine keypoints of a difference-of-Gaussians octave to sub-pixel and sub-level
## accuracy, dropping weak and edge-like ones.
##
## @var{P} is a 3 x K real matrix of frames (x, y, s): 0-based column, 0-based row,
## level number, read as integers by truncation. @var{DOG} is an M x N x L real
## octave (all sizes at least 3) whose level index 0 has level number @var{SMIN}.
## Each keypoint gets a quadratic fit of its 3 x 3 x 3 neighbourhood and moves to
## the neighbouring pixel while the fitted extremum lies more than 0.6 pixel away
## (at most four moves). It is kept when the interpolated value exceeds
## @var{threshold} (default 0.01) in magnitude, the curvature ratio is below
## (@var{R}+1)^2/@var{R} (@var{R} defaults to 10) and the offset is below 1.5.
##
## @var{Q} is 3 x NL, NL <= K, with real x, y and level numbers, in input order.
##
## Example, the refined extrema of an octave's differences of Gaussians:
## @example
## I = mean (double (imread (keysample ("coffee.png"))), 3) / 255;
## G = cat (3, gaussblur (I, 1.6 * 2^(-1/3)), gaussblur (I, 1.6), ...
##          gaussblur (I, 1.6 * 2^(1/3)), gaussblur (I, 1.6 * 2^(2/3)));
## DOG = diff (G, 1, 3);                        # levels s = -1, 0, 1
## [y, x, l] = ind2sub (size (DOG), peakfind (DOG, 0.001));
## Q = keyfit ([x - 1; y - 1; l - 2], DOG, -1);
## size (Q)
## @end example
## @seealso{peakfind, keyangle}
## @end deftypefn
