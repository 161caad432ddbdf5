## -*- texinfo -*-
## @deftypefn  {} {@var{idx} =} peakfind (@var{F})
## @deftypefnx {} {@var{idx} =} peakfind (@var{F}, @var{threshold})
## @deftypefnx {} {@var{idx} =} peakfind (@var{F}, @var{threshold}, @var{P})
## Find the strict local maxima of the real array @var{F}.
##
## An element is returned when it is at least @var{threshold} (default -Inf) and
## strictly greater than every neighbour of the 3 x 3 x ... x 3 block spanned by the
## first @var{P} dimensions (default: all of them; a row or column vector counts as
## one-dimensional). Elements on the border of those dimensions are never returned.
## NaN is never a maximum, nor is any element next to a NaN.
##
## @var{idx} is a 1 x K row of 1-based linear indices in increasing order. For a
## difference-of-Gaussians octave of size M x N x L, an index k gives the 0-based
## row y, column x and level index l by k - 1 = y + M*x + M*N*l.
##
## @example
## peakfind ([0 1 0 2 0 3 0])      # 2 4 6
## [X, Y] = meshgrid (1:128);
## I = 0.5 + 0.4 * sin (X / 5) .* cos (Y / 7);
## G = cat (3, gaussblur (I, 1.6), gaussblur (I, 2.0159), gaussblur (I, 2.5398), ...
##          gaussblur (I, 3.2));
## D = diff (G, 1, 3);             # a difference-of-Gaussians octave of 3 levels
## idx = peakfind (D, 0.01);       # maxima of the octave above 0.01
## idx = peakfind (D, -Inf, 2);    # maxima of every level on its own
## @end example
## @seealso{keyfit, gaussblur}
## @end deftypefn
