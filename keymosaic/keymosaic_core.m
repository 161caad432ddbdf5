## -*- texinfo -*-
## @deftypefn {} {[@var{V}, @var{W}] =} keymosaic_core (@var{I}, @var{G}, @var{box}, @var{focal}, @var{threads})
## @deftypefnx {} {@var{Y} =} keymosaic_core (@var{command}, @var{X}, @var{threads})
## @deftypefnx {} {[@var{P}, @var{mask}] =} keymosaic_core ('feather', @var{V}, @var{W}, @var{tiles}, @var{canvas}, @var{threads})
## @deftypefnx {} {[@var{P}, @var{mask}] =} keymosaic_core ('multiband', @var{V}, @var{W}, @var{tiles}, @var{canvas}, @var{bands}, @var{threads})
## The native core of @code{keymosaic}: one image warped onto a rectangle of the
## mosaic; call @code{keymosaic} instead.
##
## @var{I} is rows x cols x channels, single or double; @var{G} the 3 x 3 matrix
## from the mosaic's surface to the 1-based coordinates [x; y; 1] of @var{I};
## @var{box} = [u0 v0 width height], output pixel (r, c) at mosaic coordinates
## (u0 + c - 1, v0 + r - 1); @var{focal} 0 for the plane (the point [u; v; 1])
## or the focal length of a cylinder (the ray [sin(u/f); v/f; cos(u/f)]);
## @var{threads} 0 for every core. @var{V} (height x width x channels, single)
## is @var{I} read by bilinear interpolation, NaN outside it; @var{W} (height x
## width, single) the feather weight, 1 at the image's centre, falling to its
## edges, 0 outside.
##
## @var{Y} = keymosaic_core ('reduce', @var{X}, @var{threads}) and
## @var{Y} = keymosaic_core ('expand', @var{X}, @var{threads}) are the steps of a
## Laplacian pyramid on a single array @var{X} (rows x cols x channels; edges
## repeated): @var{X} smoothed by [1 4 6 4 1]/16 along each axis at every other
## sample (ceil(rows/2) x ceil(cols/2)), or interpolated by the same kernel to
## twice the size.
##
## 'feather' and 'multiband' blend warped images (tiles) onto a mosaic of
## @var{canvas} = [rows cols channels] pixels: tile i, @var{tiles}(i, :) = [r0 c0
## rows cols], has its pixel (1, 1) at mosaic pixel (r0, c0); @var{V} holds the
## tiles' values (rows x cols x channels each, NaN outside the image) and @var{W}
## their weights (rows x cols), single columns, one tile after another.
## 'feather' gives the weighted mean; 'multiband' gives each pixel to the tile of
## largest weight and blends the tiles' Laplacian pyramids of @var{bands} levels
## with the pyramids of those masks. @var{P} is single; @var{mask} (uint8) 1 where
## a tile covers the pixel.
## @seealso{keymosaic}
## @end deftypefn
