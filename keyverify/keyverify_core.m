## -*- texinfo -*-
## @deftypefn {} {[@var{T}, @var{in}, @var{S}] =} keyverify_core (@var{F1}, @var{F2}, @var{M}, @var{model}, @var{maxdist}, @var{conf}, @var{maxiter}, @var{seed})
## The native core of @code{keyverify}; call @code{keyverify} instead.
##
## @var{F1} and @var{F2} are frame matrices (double or single, x and y in their
## first two rows), @var{M} the 2 x N matches (1-based columns of @var{F1} and
## @var{F2}); @var{model} is 0 (similarity), 1 (affine), 2 (homography) or 3
## (fundamental). @var{T} is the 3 x 3 model or empty, @var{in} the 1 x N inlier
## flags (0 or 1), @var{S} = [status, iterations, inliers, mean residual, usable
## matches] with status 0 (found), 1 (fewer usable matches than a sample) or 2
## (no model with enough support).
## @seealso{keyverify}
## @end deftypefn
