## -*- texinfo -*-
## @deftypefn {} {@var{Q} =} keyangle (@var{P}, @var{SSO}, @var{S}, @var{SMIN}, @var{SIGMA0})
## Give every keypoint its dominant gradient orientations.
##
## @var{P} is a 3 x K real matrix of frames (x, y, s) in the octave's 0-based pixel
## coordinates and level numbers; @var{SSO} the M x N x L Gaussian octave whose
## first level has level number @var{SMIN}; @var{S} the number of levels per octave
## and @var{SIGMA0} the smoothing of level 0, so level s has sigma
## SIGMA0 * 2^(s/S). A 36-bin histogram of gradient directions over a Gaussian
## window of 1.5 sigma is smoothed, and each bin above 0.8 of the largest that is a
## strict local maximum gives one frame, its angle refined by a parabola.
##
## @var{Q} is 4 x NL: x, y, s copied from @var{P} and the angle theta in radians,
## from the +x direction (columns) toward +y (rows). A keypoint outside the octave
## prints a "Dropping" notice and yields nothing.
##
## @var{SSO} must be of class double. A keypoint whose window cannot be built
## (@var{S} = 0, @var{SIGMA0} <= 0 or NaN, or a half-width 3 * 1.5 * sigma above
## 46340 pixels) yields no column and no notice.
##
## Example, the orientations of two keypoints of an octave whose first level is s = -1:
## @example
## [X, Y] = meshgrid (1:128);
## I = 0.5 + 0.4 * sin (X / 5) .* cos (Y / 7);
## G = cat (3, gaussblur (I, 1.6 * 2^(-1/3)), gaussblur (I, 1.6), ...
##          gaussblur (I, 1.6 * 2^(1/3)));
## Q = keyangle ([60 88; 40.5 61; 0 0.3], G, 3, -1, 1.6)
## @end example
## @seealso{keyfit, keysig}
## @end deftypefn
