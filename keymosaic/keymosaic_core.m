## -*- texinfo -*-
## @deftypefn {} {[@var{V}, @var{W}] =} keymosaic_core (@var{I}, @var{G}, @var{box}, @var{focal}, @var{threads})
## @deftypefnx {} {@var{Y} =} keymosaic_core (@var{command}, @var{X}, @var{threads})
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
## @seealso{keymosaic}
## @end deftypefn
