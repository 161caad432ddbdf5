## -*- texinfo -*-
## @deftypefn {} {[@var{V}, @var{W}] =} keymosaic_core (@var{I}, @var{G}, @var{box}, @var{focal}, @var{threads})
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
## @seealso{keymosaic}
## @end deftypefn
