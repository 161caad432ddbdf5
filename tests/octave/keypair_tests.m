## keypair as a user calls it from Octave.

1;
%!function [M, D] = direct_match (L1, L2, thresh)
%!  ## The exhaustive search with the ratio test, written independently of the
%!  ## module; exact for integer-valued descriptors.
%!  M = zeros (2, 0);
%!  D = zeros (1, 0);
%!  for k1 = 1:columns (L1)
%!    d = sum ((double (L1(:, k1)) - double (L2)) .^ 2, 1);
%!    if (isempty (d))
%!      continue;
%!    endif
%!    [best, bestk] = min (d);
%!    rest = d;
%!    rest(bestk) = [];
%!    if (isempty (rest))
%!      second = Inf;
%!    else
%!      second = min (rest);
%!    endif
%!    if (single (thresh) * single (best) <= single (second))
%!      M(:, end + 1) = [k1; bestk];
%!      D(end + 1) = best;
%!    endif
%!  endfor
%!endfunction

%!function [L1, L2, perm] = perturbed_copy (K, ND, cls)
%!  ## L2 holds K well separated descriptors; L1 is L2 with its columns
%!  ## permuted and every element moved by at most 2.
%!  L2 = 10 * randi ([0 12], ND, K);
%!  perm = randperm (K);
%!  L1 = L2(:, perm) + randi ([-2 2], ND, K);
%!  L1 = max (L1, 0);
%!  L1 = cast (L1, cls);
%!  L2 = cast (L2, cls);
%!endfunction

%!test
%! ## L1 equal to L2 with distinct columns: every column matches itself with 0
%! for cls = {"double", "single", "int8", "uint8"}
%!   L = cast (randi ([0 100], 128, 70), cls{1});
%!   assert (rows (unique (double (L).', "rows")), 70);
%!   [M, D] = keypair (L, L);
%!   assert (M, [1:70; 1:70]);
%!   assert (D, zeros (1, 70));
%!   assert (class (M), "double");
%!   assert (class (D), "double");
%! endfor

%!test
%! ## a perturbed, permuted copy recovers the permutation in every class
%! rand ("seed", 1); randn ("seed", 1);
%! for cls = {"double", "single", "int8", "uint8"}
%!   [L1, L2, perm] = perturbed_copy (100, 128, cls{1});
%!   [M, D] = keypair (L1, L2);
%!   assert (M, [1:100; perm]);
%!   expect = sum ((double (L1) - double (L2(:, perm))) .^ 2, 1);
%!   assert (D, expect);
%! endfor

%!test
%! ## the other way round, L2 permuted against L1
%! for cls = {"double", "single", "int8", "uint8"}
%!   [L2, L1, perm] = perturbed_copy (45, 36, cls{1});
%!   M = keypair (L1, L2);
%!   inv(perm) = 1:45;
%!   assert (M, [1:45; inv]);
%! endfor

%!test
%! ## random integer-valued sets full of ties against the direct search
%! for thresh = [1.5 1 0.5 0 -1 2.5]
%!   L1 = randi ([0 3], 5, 90);
%!   L2 = randi ([0 3], 5, 37);
%!   for cls = {"double", "single", "int8", "uint8"}
%!     [M, D] = keypair (cast (L1, cls{1}), cast (L2, cls{1}), thresh);
%!     [M0, D0] = direct_match (L1, L2, thresh);
%!     assert (M, M0);
%!     assert (D, D0);
%!   endfor
%! endfor

%!test
%! ## the default THRESH is 1.5; 2 against 3 is accepted, 3 against 4 is not
%! L2 = [1 1; 1 1; 0 1];
%! [M, D] = keypair ([0; 0; 0], L2);
%! assert (M, [1; 1]);
%! assert (D, 2);
%! assert (keypair ([0; 0; 0], [1 2; 1 0; 1 0]), zeros (2, 0));
%! assert (keypair ([0; 0; 0], [1 2; 1 0; 1 0], 4/3), [1; 1]);
%! L1 = randi ([0 9], 8, 30);
%! L2 = randi ([0 9], 8, 40);
%! assert (keypair (L1, L2), keypair (L1, L2, 1.5));

%!test
%! ## ties: no match at the default THRESH, the lower column at THRESH 1
%! assert (size (keypair (0, [2 2])), [2 0]);
%! [M, D] = keypair (0, [5 2 2], 1);
%! assert (M, [1; 2]);
%! assert (D, 4);
%! assert (keypair (3, [3 3], 1e6), [1; 1]);

%!test
%! ## int8 extremes: -128 against 127 counts 255 squared; uint8 0 against 255 the same
%! [M, D] = keypair (int8 ([-128; 127]), int8 ([127; -128]));
%! assert (M, [1; 1]);
%! assert (D, 2 * 65025);
%! [~, D] = keypair (uint8 (0), uint8 ([255 200]), 1);
%! assert (D, 40000);

%!test
%! ## one, two and no output requested
%! L1 = magic (4);
%! M = keypair (L1, L1);
%! assert (M, [1:4; 1:4]);
%! [M, D] = keypair (L1, L1);
%! assert (size (D), [1 4]);
%! keypair (L1, L1);
%! assert (ans, [1:4; 1:4]);

%!test
%! ## empty sets keep the shapes of the outputs
%! [M, D] = keypair (zeros (3, 0), rand (3, 2));
%! assert (size (M), [2 0]);
%! assert (size (D), [1 0]);
%! [M, D] = keypair (rand (3, 2), zeros (3, 0));
%! assert (size (M), [2 0]);
%! assert (size (D), [1 0]);
%! [M, D] = keypair (zeros (0, 2), zeros (0, 3));
%! assert (M, [1 2; 1 1]);
%! assert (D, [0 0]);
%! [M, D] = keypair (uint8 (zeros (0, 2)), uint8 (zeros (0, 1)));
%! assert (M, [1 2; 1 1]);

%!test
%! ## THRESH at or below zero accepts every finite best distance; NaN none
%! L1 = [0 5 3];
%! L2 = [0 10 3 7];
%! assert (keypair (L1, L2), [1 3; 1 3]);
%! assert (keypair (L1, L2, 0), [1 2 3; 1 3 3]);
%! assert (keypair (L1, L2, -5), [1 2 3; 1 3 3]);
%! assert (size (keypair (L1, L2, NaN)), [2 0]);

%!test
%! ## NaN and infinite elements never give a match
%! [M, D] = keypair ([NaN Inf 0], [1 5]);
%! assert (M, [3; 1]);
%! assert (D, 1);
%! M = keypair (single ([NaN Inf 0]), single ([1 5]));
%! assert (M, [3; 1]);

%!test
%! ## complex descriptors are compared by their real parts
%! L1 = [1; 2] + 5i;
%! L2 = [9 1; 9 3];
%! [M, D] = keypair (L1, L2 - 2i);
%! assert (M, [1; 2]);
%! assert (D, 1);
%! M = keypair (single (L1), single (L2));
%! assert (M, [1; 2]);

%!test
%! ## patches of a real photograph, shuffled, find an identical patch at distance 0
%! rgb = imread (file_in_loadpath ("coffee.png"));
%! I = rgb(1:128, 1:128, 2);
%! L = zeros (64, 0, "uint8");
%! for r = 1:8:121
%!   for c = 1:8:121
%!     L(:, end + 1) = reshape (I(r:r + 7, c:c + 7), 64, 1);
%!   endfor
%! endfor
%! perm = randperm (columns (L));
%! for cls = {"uint8", "double", "single"}
%!   [M, D] = keypair (cast (L(:, perm), cls{1}), cast (L, cls{1}));
%!   assert (M(1, :), 1:columns (L));
%!   assert (D, zeros (1, columns (L)));
%!   assert (L(:, M(2, :)), L(:, perm));
%! endfor

%!error <keypair: At least two input arguments required> keypair ()
%!error <keypair: At least two input arguments required> keypair (1)
%!error <keypair: Too many output arguments> [a, b, c] = keypair (1, 1)
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair ("ab", "ab")
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair (true (2), true (2))
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair (ones (2, 2, 2), ones (2, 2))
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair (ones (2), ones (2, 2, 2))
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair (sparse (eye (2)), eye (2))
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair ({1}, {1})
%!error <keypair: L1 and L2 must have the same number of rows> keypair (ones (3, 2), ones (2, 2))
%!error <keypair: L1 and L2 must have the same number of rows> keypair (ones (3, 2), single (ones (2, 2)))
%!error <keypair: L1 and L2 must be of the same class> keypair (ones (2), single (ones (2)))
%!error <keypair: L1 and L2 must be of the same class> keypair (int8 (ones (2)), uint8 (ones (2)))
%!error <keypair: THRESH should be a real scalar> keypair (ones (2), ones (2), "x")
%!error <keypair: THRESH should be a real scalar> keypair (ones (2), ones (2), [1 2])
%!error <keypair: THRESH should be a real scalar> keypair (ones (2), ones (2), single (1.5))
%!error <keypair: THRESH should be a real scalar> keypair (ones (2), ones (2), 1 + 2i)
%!error <keypair: THRESH should be a real scalar> keypair (ones (2), ones (2), [])
%!error <keypair: THRESH should be a real scalar> keypair (int16 (ones (2)), int16 (ones (2)), "x")
%!error <keypair: At most three arguments are allowed> keypair (ones (2), ones (2), 1, 2)
%!error <keypair: At most three arguments are allowed> keypair (ones (2), ones (2), "x", 2)
%!error <keypair: L1 and L2 must be two dimensional numeric arrays> keypair ("ab", ones (2), 1, 2)
%!error <keypair: Unsupported numeric class> keypair (int16 (ones (2)), int16 (ones (2)))
%!error <keypair: Unsupported numeric class> keypair (uint16 (ones (2)), uint16 (ones (2)))
%!error <keypair: Unsupported numeric class> keypair (int32 (ones (2)), int32 (ones (2)))
%!error <keypair: Unsupported numeric class> keypair (uint32 (ones (2)), uint32 (ones (2)))
%!error <keypair: Unsupported numeric class> keypair (int64 (ones (2)), int64 (ones (2)))
%!error <keypair: Unsupported numeric class> keypair (uint64 (ones (2)), uint64 (ones (2)), 2)
%!error <keypair: L1 and L2 are too large: their sizes must fit in a 32-bit int> keypair (zeros (0, 2^31, "uint8"), zeros (0, 1, "uint8"))
%!error <keypair: L1 and L2 are too large: their sizes must fit in a 32-bit int> keypair (zeros (0, 1), zeros (0, 2^31))
