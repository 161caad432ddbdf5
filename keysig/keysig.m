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
## A frame outside the octave gets a zero column.
## @seealso{keyangle, keypair}
## @end deftypefn
