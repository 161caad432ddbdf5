## -*- texinfo -*-
## @deftypefn {} {@var{J} =} gaussblur (@var{I}, @var{S})
## Smooth the image @var{I} with a Gaussian of standard deviation @var{S} pixels.
##
## @var{I} is a real two-dimensional double array (rows are y, columns are x) and
## @var{S} a real scalar; @var{J} has the size of @var{I}. The filter has
## 2*ceil(4*@var{S})+1 taps, normalised to sum 1, applied down the columns and then
## along the rows. Beyond the image the border values continue, so a border is never
## darkened by zeros. @var{S} <= 0.01 (or NaN) returns @var{I} unchanged.
##
## Every result is reproducible to the bit: each output is the same sum of taps in
## ascending order, whatever the machine's vector width.
##
## Example, the levels of a scale-space octave:
## @example
## [X, Y] = meshgrid (1:128);
## I = 0.5 + 0.4 * sin (X / 5) .* cos (Y / 7);     # a 128 x 128 test image
## G = cat (3, gaussblur (I, 1.6), gaussblur (I, 2.0159), gaussblur (I, 2.5398));
## @end example
## @seealso{peakfind, keyfit}
## @end deftypefn
