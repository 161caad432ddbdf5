## keyfit as a user calls it from Octave.

1;
%!function g = gray_image (name)
%!  rgb = imread (file_in_loadpath (name));
%!  g = (0.2989 * double (rgb(:,:,1)) + 0.5870 * double (rgb(:,:,2)) + 0.1140 * double (rgb(:,:,3))) / 255;
%!endfunction

%!function [D, smin] = dog_octave (I, S, nlev)
%!  ## nlev + 1 Gaussian levels, numbers smin .. smin + nlev, and their differences.
%!  smin = -1;
%!  G = zeros ([size(I) nlev + 1]);
%!  for l = 1:nlev + 1
%!    G(:,:,l) = gaussblur (I, 1.6 * 2 ^ ((l - 1 + smin) / S));
%!  endfor
%!  D = diff (G, 1, 3);
%!endfunction

%!function P = frames_of (sel, D, smin)
%!  ## 1-based linear indices to (x, y, level number) frames.
%!  [M, N, ~] = size (D);
%!  i = sel - 1;
%!  y = mod (i, M);
%!  x = mod (floor (i / M), N);
%!  l = floor (i / (M * N));
%!  P = [x; y; l + smin];
%!endfunction

%!function D = bump_octave (M, N, S, X, Y, L)
%!  [x, y, l] = meshgrid (0:N-1, 0:M-1, 0:S-1);
%!  D = 10 - (x - X) .^ 2 - (y - Y) .^ 2 - (l - L) .^ 2;
%!endfunction

%!function check_survivors (P, Q, D, smin, varargin)
%!  ## Survivors lie inside the octave and keep the input order. The level
%!  ## never moves, so it stays within 1.5 of the truncated input level; x and y
%!  ## stay within 1.5 of the truncated input unless the fit moved the keypoint,
%!  ## by at most four pixels. Each input is refined on its own to know which
%!  ## survivor it gave.
%!  [M, N, S] = size (D);
%!  assert (rows (Q), 3);
%!  assert (all (Q(1,:) >= 0 & Q(1,:) <= N - 1));
%!  assert (all (Q(2,:) >= 0 & Q(2,:) <= M - 1));
%!  assert (all (Q(3,:) >= smin & Q(3,:) <= smin + S - 1));
%!  alone = zeros (3, 0);
%!  moved = [];
%!  for k = 1:columns (P)
%!    q = keyfit (P(:,k), D, smin, varargin{:});
%!    if (! isempty (q))
%!      assert (size (q), [3 1]);
%!      d = abs (q - fix (P(:,k)));
%!      assert (d(3) < 1.5, sprintf ("frame %d changed level", k));
%!      assert (all (d(1:2) < 1.5 + 4), sprintf ("frame %d moved too far", k));
%!      moved(end+1) = any (d(1:2) >= 1.5);
%!      alone(:,end+1) = q;
%!    endif
%!  endfor
%!  assert (alone, Q);
%!  ## moves are the exception on a real image
%!  assert (sum (moved) < numel (moved) / 2);
%!endfunction

%!test
%! ## maxima and minima of a real photograph's difference-of-Gaussians octave
%! I = gray_image ("coffee.png")(51:250, 151:400);
%! [D, smin] = dog_octave (I, 3, 4);
%! P = [frames_of(peakfind (D), D, smin), frames_of(peakfind (-D), D, smin)];
%! assert (columns (P) > 100);
%! Q = keyfit (P, D, smin, 0.001);
%! assert (columns (Q) > 0);
%! assert (columns (Q) < columns (P));
%! check_survivors (P, Q, D, smin, 0.001);
%! ## the defaults keep fewer of them
%! Q0 = keyfit (P, D, smin);
%! assert (columns (Q0) <= columns (Q));
%! check_survivors (P, Q0, D, smin);

%!test
%! ## another photograph, a stricter edge threshold, the default contrast
%! I = gray_image ("chelsea.png")(61:160, 101:220);
%! [D, smin] = dog_octave (I, 3, 3);
%! P = frames_of (peakfind (D), D, smin);
%! Q = keyfit (P, D, smin, 0.001, 5);
%! assert (columns (Q) <= columns (keyfit (P, D, smin, 0.001)));
%! check_survivors (P, Q, D, smin, 0.001, 5);

%!test
%! ## the centre of a symmetric bump is returned as it stands, level numbers out
%! D = bump_octave (9, 11, 5, 4, 3, 2);
%! assert (keyfit ([4; 3; 1], D, -1), [4; 3; 1]);
%! assert (keyfit ([4.9; 3.2; 1.7], D, -1), [4; 3; 1]);
%! assert (keyfit ([4; 3; 1], D, -1, 0.01, 1), zeros (3, 0));
%! assert (keyfit ([4; 3; 1], D, -1, 10), zeros (3, 0));
%! ## a sub-pixel centre
%! D = bump_octave (9, 11, 5, 4.3, 2.8, 2.25);
%! Q = keyfit ([4; 3; 2], D, 0);
%! assert (Q, [4.3; 2.8; 2.25], 1e-12);

%!test
%! ## borders, non-numbers and coordinates beyond the int range are dropped
%! D = bump_octave (6, 7, 4, 3, 2, 1);
%! P = [0 6 3 3 3 3 NaN 3 Inf 3e9 3; 2 2 0 5 2 2 2 2 2 2 2; 1 1 1 1 0 3 1 NaN 1 1 -3e9];
%! assert (keyfit (P, D, 0), zeros (3, 0));
%! assert (keyfit ([P [3; 2; 1]], D, 0), [3; 2; 1]);
%! assert (keyfit ([3; 2; 1], D, NaN), zeros (3, 0));
%! assert (keyfit ([3; 2; 1], D, Inf), zeros (3, 0));
%! assert (keyfit ([3; 2; 1], D, 1e10), zeros (3, 0));

%!test
%! ## no keypoint: a copy of P, whatever THRESHOLD and R say
%! D = rand (5, 5, 4);
%! assert (size (keyfit (zeros (3, 0), D, 0)), [3 0]);
%! assert (size (keyfit (zeros (3, 0), D, 0, 1, 2)), [3 0]);
%! assert (class (keyfit (zeros (3, 0), D, 0)), "double");
%! ## a constant octave: every keypoint dropped
%! assert (keyfit ([2; 2; 1], ones (5, 5, 4), 0, -1), zeros (3, 0));
%! ## arguments after the fifth are ignored
%! Dq = bump_octave (9, 11, 5, 4, 3, 2);
%! assert (keyfit ([4; 3; 2], Dq, 0, 0.01, 10, "ignored"), [4; 3; 2]);

%!error <keyfit: At least three input arguments required.> keyfit ()
%!error <keyfit: At least three input arguments required.> keyfit (zeros (3, 1), ones (3, 3, 3))
%!error <keyfit: Too many output arguments.> [a, b] = keyfit (zeros (3, 1), ones (3, 3, 3), 0)
%!error <keyfit: P must be a 3xK real matrix$> keyfit (zeros (2, 1), ones (3, 3, 3), 0)
%!error <keyfit: P must be a 3xK real matrix$> keyfit ([], ones (3, 3, 3), 0)
%!error <keyfit: P must be a 3xK real matrix$> keyfit (single (zeros (3, 1)), ones (3, 3, 3), 0)
%!error <keyfit: P must be a 3xK real matrix$> keyfit (zeros (3, 1) + 1i, ones (3, 3, 3), 0)
%!error <keyfit: P must be a 3xK real matrix$> keyfit (sparse (zeros (3, 1)), ones (3, 3, 3), 0)
%!error <keyfit: G must be a three dimensional real array.> keyfit (zeros (3, 1), ones (5, 5), 0)
%!error <keyfit: G must be a three dimensional real array.> keyfit (zeros (3, 1), ones (3, 3, 3, 2), 0)
%!error <keyfit: G must be a three dimensional real array.> keyfit (zeros (3, 1), single (ones (3, 3, 3)), 0)
%!error <keyfit: G must be a three dimensional real array.> keyfit (zeros (3, 1), ones (3, 3, 3) + 1i, 0)
%!error <keyfit: G must be a three dimensional real array.> keyfit (zeros (3, 1), sparse (ones (9, 3)), 0)
%!error <keyfit: SMIN must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), [0 1])
%!error <keyfit: SMIN must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), "a")
%!error <keyfit: THRESHOLD must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), 0, [])
%!error <keyfit: THRESHOLD must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), 0, 1i)
%!error <keyfit: R must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), 0, 0.01, [1 2])
%!error <keyfit: R must be a real scalar.> keyfit (zeros (3, 1), ones (3, 3, 3), 0, 0.01, int8 (10))
%!error <keyfit: All dimensions of DOG must be not less than 3.> keyfit (zeros (3, 1), ones (2, 3, 3), 0)
%!error <keyfit: All dimensions of DOG must be not less than 3.> keyfit (zeros (3, 1), ones (3, 2, 3), 0)
%!error <keyfit: All dimensions of DOG must be not less than 3.> keyfit (zeros (3, 1), ones (3, 3, 2), 0)
%!error <keyfit: All dimensions of DOG must be not less than 3.> keyfit (zeros (3, 0), ones (3, 3, 2), 0)
