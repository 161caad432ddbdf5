## -*- texinfo -*-
## @deftypefn  {} {@var{D} =} keysig (@var{G}, @var{P}, @var{SIGMA0}, @var{S}, @var{SMIN}, @dots{})
## @deftypefnx {} {@var{D} =} keysig (@var{G}, @var{P}, @var{SIGMA0}, @dots{})
## Compute the gradient-histogram descriptors of oriented frames of an octave.
##
## Standard mode: @var{P} is 4 x K (x, y, s, theta) and @var{G} the M x N x L
## Gaussian octave whose level index 0 has level number @var{SMIN}, with @var{S}
## levels per octave and base smoothing @var{SIGMA0}. Single-level mode: @var{P}
## is 3 x K (x, y, theta), only the first level of @var{G} is used and every frame
## has sigma @var{SIGMA0}.
##
## x counts columns and y rows, 0-based (x = 0 is the centre of the first
## column); s is a level number, and the frame's sigma is
## @var{SIGMA0} * 2^(s/@var{S}); theta is in radians from the +x direction toward
## +y. A frame is placed at the pixel and level floor (v + 0.5). @var{S} and
## @var{SMIN} are truncated toward zero.
##
## Options, names in any letter case:
## @table @code
## @item "Magnif"
## side of a spatial bin in units of the frame's sigma (default 3)
## @item "NumSpatialBins"
## spatial bins per side, positive and even (default 4)
## @item "NumOrientBins"
## orientation bins (default 8)
## @end table
##
## @var{D} is a double matrix of NumSpatialBins^2 * NumOrientBins rows (128 by
## default) and K columns, each normalised, clamped at 0.2 and normalised again.
## With NBO orientation and NBP spatial bins, entry t + NBO*i + NBO*NBP*j of a
## column (0-based) is orientation bin t of the
## cell in column i and row j of the frame's rotated grid. A frame outside the
## octave gets a zero column. The computation is in single precision.
##
## Example, descriptors of two frames on the second level (s = 0) of an octave G
## whose first level is s = -1:
## @example
## [X, Y] = meshgrid (1:128);
## I = 0.5 + 0.4 * sin (X / 5) .* cos (Y / 7);
## G = cat (3, gaussblur (I, 1.6 * 2^(-1/3)), gaussblur (I, 1.6), ...
##          gaussblur (I, 1.6 * 2^(1/3)));
## D = keysig (G, [60 40.5; 88 61; 0 0; pi/4 -1], 1.6, 3, -1);
## @end example
## @seealso{keyangle, keypair}
## @end deftypefn
