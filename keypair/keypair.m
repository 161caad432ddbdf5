## -*- texinfo -*-
## @deftypefn  {} {@var{M} =} keypair (@var{L1}, @var{L2})
## @deftypefnx {} {[@var{M}, @var{D}] =} keypair (@var{L1}, @var{L2}, @var{thresh})
## Match descriptors by nearest neighbour with a distance-ratio test.
##
## @var{L1} (ND x K1) and @var{L2} (ND x K2) hold one descriptor per column, both
## of class double, single, int8 or uint8. For each column of @var{L1} the nearest
## and second-nearest columns of @var{L2} are found by squared Euclidean distance,
## exhaustively; the nearest is a match when the second is at least @var{thresh}
## (default 1.5) times as far, in squared distance.
##
## @var{M} is 2 x count of 1-based column indices (row 1 into @var{L1}, row 2 into
## @var{L2}), in increasing order of the first; @var{D} the 1 x count squared
## distances.
##
## Example, 20 of 50 descriptors seen again, slightly changed:
## @example
## L1 = rand (128, 50);
## L2 = [L1(:, 1:20) + 0.01, rand(128, 30)];
## [M, D] = keypair (L1, L2)
## @end example
## @seealso{keysig}
## @end deftypefn
