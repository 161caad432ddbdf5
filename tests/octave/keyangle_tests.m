## keyangle as a user calls it from Octave.

1;
%!function Q = direct_orientations (P, SSO, S, smin, sigma0)
%!  ## The orientation stage written out in Octave, independently of the module:
%!  ## every pixel of the square, the disc test, the window, 36 bins, six in-place
%!  ## ring passes, strict peaks above 0.8 of the top, parabola refinement.
%!  c = 6.28318530717958;
%!  [M, N, L] = size (SSO);
%!  S = fix (S); smin = fix (smin);
%!  Q = zeros (4, 0);
%!  for p = 1:columns (P)
%!    x = P(1,p); y = P(2,p); s = P(3,p);
%!    xi = fix (x + 0.5); yi = fix (y + 0.5); si = fix (s + 0.5) - smin;
%!    sigmaw = sigma0 * 1.5 * 2 ^ (s / S);
%!    W = floor (3 * sigmaw);
%!    if (xi < 0 || xi > N - 1 || yi < 0 || yi > M - 1 || si < 0 || si > L - 1)
%!      continue;
%!    endif
%!    G = SSO(:,:,si+1);
%!    H = zeros (1, 36);
%!    for X = max (xi - W, 1):min (xi + W, N - 2)
%!      for Y = max (yi - W, 1):min (yi + W, M - 2)
%!        r2 = (X - x) ^ 2 + (Y - y) ^ 2;
%!        if (r2 >= W * W + 0.5)
%!          continue;
%!        endif
%!        Dx = 0.5 * (G(Y+1, X+2) - G(Y+1, X));
%!        Dy = 0.5 * (G(Y+2, X+1) - G(Y, X+1));
%!        th = atan2 (Dy, Dx) + c;
%!        if (th >= c)
%!          th -= c;
%!        endif
%!        b = fix (36 * th / c);
%!        H(b+1) += exp (-r2 / (2 * sigmaw ^ 2)) * sqrt (Dx ^ 2 + Dy ^ 2);
%!      endfor
%!    endfor
%!    for iter = 1:6
%!      prev = H(36);
%!      for i = 1:36
%!        newh = (prev + H(i) + H(mod (i, 36) + 1)) / 3;
%!        prev = H(i);
%!        H(i) = newh;
%!      endfor
%!    endfor
%!    maxh = max (H);
%!    for i = 1:36
%!      h0 = H(i); hm = H(mod (i - 2, 36) + 1); hp = H(mod (i, 36) + 1);
%!      if (h0 > 0.8 * maxh && h0 > hm && h0 > hp)
%!        di = -0.5 * (hp - hm) / (hp + hm - 2 * h0);
%!        Q(:, end + 1) = [x; y; s; c * (i - 1 + di + 0.5) / 36];
%!      endif
%!    endfor
%!  endfor
%!endfunction

%!function SSO = ramp_octave (M, N, L, phi)
%!  ## The same gradient (cos phi, sin phi) at every pixel: x counts columns, y rows.
%!  [X, Y] = meshgrid (0:N-1, 0:M-1);
%!  SSO = repmat (cos (phi) * X + sin (phi) * Y, [1 1 L]);
%!endfunction

%!function SSO = photo_octave (smin, L, S, sigma0)
%!  ## Levels smin ... smin+L-1 of a grey photograph, each smoothed to sigma0 2^(s/S).
%!  rgb = imread (file_in_loadpath ("chelsea.png"));
%!  I = (0.2989 * double (rgb(:,:,1)) + 0.5870 * double (rgb(:,:,2)) + 0.1140 * double (rgb(:,:,3))) / 255;
%!  I = I(61:160, 151:270);
%!  SSO = zeros ([size(I), L]);
%!  for l = 1:L
%!    SSO(:,:,l) = gaussblur (I, sigma0 * 2 ^ ((smin + l - 1) / S));
%!  endfor
%!endfunction

%!test
%! assert (! isempty (strfind (help ("keyangle"), "Give every keypoint")));
%! assert (exist ("keyangle"), 3);   # the module, not its help file, is what runs

%!test
%! ## a ramp along a direction at a bin centre gives that direction
%! for deg = 45:10:315
%!   phi = deg * pi / 180;
%!   Q = keyangle ([20; 20; 0], ramp_octave (41, 41, 2, phi), 3, 0, 1.6);
%!   assert (size (Q), [4 1]);
%!   assert (Q(1:3), [20; 20; 0]);
%!   assert (Q(4) * 180 / pi, deg, 1e-9);
%! endfor

%!test
%! ## near 0 the ring smoothing is lopsided (bin 35 averages the already smoothed
%! ## bin 0): within a degree, except bin 0, whose peak moves into bin 1
%! for deg = [15 25 35 325 335 345 355]
%!   Q = keyangle ([20; 20; 0], ramp_octave (41, 41, 2, deg * pi / 180), 3, 0, 1.6);
%!   assert (Q(4) * 180 / pi, deg, 1);
%! endfor
%! Q = keyangle ([20; 20; 0], ramp_octave (41, 41, 2, 5 * pi / 180), 3, 0, 1.6);
%! assert (Q(4) * 180 / pi > 10 && Q(4) * 180 / pi < 11);

%!test
%! ## anywhere in a bin away from 0, theta stays within that bin
%! for deg = [31 77.7 123 200.5 244 299 341]
%!   phi = deg * pi / 180;
%!   Q = keyangle ([12.3; 18.6; 1.2], ramp_octave (40, 35, 3, phi), 3, -1, 1.6);
%!   assert (columns (Q), 1);
%!   assert (floor (Q(4) * 18 / pi), floor (deg / 10));
%! endfor

%!test
%! ## theta is measured toward growing rows: a ramp rising downward is +pi/2
%! [X, Y] = meshgrid (0:30, 0:30);
%! Q = keyangle ([15; 15; 0], repmat (Y, [1 1 2]), 3, 0, 1.6);
%! assert (Q(4), 2 * pi * 9.5 / 36, 1e-3);
%! Q = keyangle ([15; 15; 0], repmat (-X, [1 1 2]), 3, 0, 1.6);
%! assert (Q(4), 2 * pi * 18.5 / 36, 1e-3);

%!test
%! ## a roof gives two frames, in bin order
%! [X, Y] = meshgrid (0:40, 0:20);
%! Q = keyangle ([20 25; 10 10; 0 0], repmat (abs (Y - 10), [1 1 2]), 3, 0, 1);
%! assert (size (Q), [4 4]);
%! assert (Q(1,:), [20 20 25 25]);
%! assert (Q(4,1) < Q(4,2));
%! assert (Q(4,[1 3]) * 180 / pi, [95 95], 1e-9);
%! ## straight up, atan2 = -pi/2, plus the full circle 6.28318530717958 (a little
%! ## short of 2 pi) lands just below the edge of bin 27: bin 26
%! assert (Q(4,[2 4]) * 180 / pi, [265 265], 1e-9);

%!test
%! ## keypoints on a smoothed photograph, against the loops written out above
%! S = 3; smin = -1; sigma0 = 1.6;
%! SSO = photo_octave (smin, 5, S, sigma0);
%! rand ("seed", 7);
%! K = 40;
%! P = [rand(1, K) * 119; rand(1, K) * 99; rand(1, K) * 4 - 1.4];
%! P(:, end + 1) = [0; 0; 0];          # corner pixel: processed, window one pixel in
%! Q = keyangle (P, SSO, S, smin, sigma0);
%! R = direct_orientations (P, SSO, S, smin, sigma0);
%! assert (size (Q), size (R));
%! assert (columns (Q) >= K);
%! assert (Q, R, 1e-12);
%! assert (all (Q(4,:) >= 0 & Q(4,:) <= 2 * pi));

%!test
%! ## rounding: -1.2 rounds to 0 (processed), -1.5 to -1 (dropped with a notice)
%! SSO = photo_octave (0, 2, 3, 1.6);
%! Q = keyangle ([-1.2; 5; 0], SSO, 3, 0, 1.6);
%! assert (columns (Q) >= 1);
%! out = evalc ("Q = keyangle ([-1.5; 5; 0], SSO, 3, 0, 1.6);");
%! assert (isempty (Q));
%! assert (size (Q), [4 0]);
%! assert (out, "Dropping 0: W 7 x -1 y 5 si [0,100,120,2]\n");

%!test
%! ## the notice, printed through the host, and the other columns kept
%! SSO = photo_octave (-1, 2, 3, 2);
%! out = evalc ("Q = keyangle ([5 10.4 6; 5 20.6 7; 0 0.7 0], SSO, 3, -1, 2);");
%! assert (out, "Dropping 1: W 10 x 10 y 21 si [2,100,120,2]\n");
%! assert (all (Q(1,:) == 5 | Q(1,:) == 6));
%! assert (Q(1,1), 5);
%! assert (Q(1,end), 6);

%!test
%! ## S and SMIN truncate toward zero, in the sigma formula too
%! SSO = photo_octave (-1, 4, 2, 1.6);
%! P = [30.2 60; 40.7 50; 0.6 1.4];
%! assert (keyangle (P, SSO, 2.9, -1.7, 1.6), direct_orientations (P, SSO, 2, -1, 1.6), 1e-12);

%!test
%! ## no keypoints, flat octaves, octaves too small for a window: no column, no notice
%! assert (size (keyangle (zeros (3, 0), rand (5, 5, 2), 3, 0, 1.6)), [4 0]);
%! out = evalc ("Q = keyangle ([3; 3; 0], ones (8, 8, 2), 3, 0, 1.6);");
%! assert (size (Q), [4 0]);
%! assert (out, "");
%! out = evalc ("Q = keyangle ([0 1; 1 0; 0 0], rand (2, 9, 2), 3, 0, 1.6);");
%! assert (size (Q), [4 0]);
%! assert (out, "");

%!test
%! ## degenerate parameters complete and give no column
%! SSO = photo_octave (0, 2, 3, 1.6);
%! for args = {{0, 0, 1.6}, {NaN, 0, 1.6}, {3, 0, 0}, {3, 0, -1}, {3, 0, NaN}, {3, 0, 1e300}}
%!   a = args{1};
%!   assert (size (keyangle ([20; 20; 0], SSO, a{:})), [4 0]);
%! endfor

%!test
%! ## coordinates with no integer value are dropped with a notice
%! SSO = photo_octave (0, 2, 3, 1.6);
%! out = evalc ("Q = keyangle ([NaN; 5; 0], SSO, 3, 0, 1.6);");
%! assert (size (Q), [4 0]);
%! assert (out, "Dropping 0: W 7 x -2147483648 y 5 si [0,100,120,2]\n");

%!test
%! ## no output requested: the result still goes to ans
%! SSO = photo_octave (0, 2, 3, 1.6);
%! keyangle ([20; 20; 0], SSO, 3, 0, 1.6);
%! assert (rows (ans), 4);

%!error <keyangle: Exactly five input arguments required.> keyangle (zeros (3, 1), rand (4, 4, 2), 3, 0)
%!error <keyangle: Exactly five input arguments required.> keyangle (zeros (3, 1), rand (4, 4, 2), 3, 0, 1.6, 1)
%!error <keyangle: Exactly five input arguments required.> keyangle ()
%!error <keyangle: Too many output arguments.> [a, b] = keyangle (zeros (3, 1), rand (4, 4, 2), 3, 0, 1.6)
%!error <keyangle: S should be a real scalar> keyangle (zeros (2, 1), 1, [3 3], 0, 1.6)
%!error <keyangle: S should be a real scalar> keyangle (zeros (3, 1), rand (4, 4, 2), "3", 0, 1.6)
%!error <keyangle: S should be a real scalar> keyangle (zeros (3, 1), rand (4, 4, 2), 3i, 0, 1.6)
%!error <keyangle: SMIN should be a real scalar> keyangle (zeros (2, 1), 1, 3, [], 1.6)
%!error <keyangle: SMIN should be a real scalar> keyangle (zeros (3, 1), rand (4, 4, 2), 3, int8 (0), 1.6)
%!error <keyangle: SIGMA0 should be a real scalar> keyangle (zeros (2, 1), 1, 3, 0, single (1.6))
%!error <keyangle: SIGMA0 should be a real scalar> keyangle (zeros (3, 1), rand (4, 4, 2), 3, 0, sparse (1.6))
%!error <keyangle: P should be a 3xK real matrix> keyangle (zeros (2, 4), 1, 3, 0, 1.6)
%!error <keyangle: P should be a 3xK real matrix> keyangle (single (zeros (3, 1)), rand (4, 4, 2), 3, 0, 1.6)
%!error <keyangle: P should be a 3xK real matrix> keyangle (zeros (3, 1, 2), rand (4, 4, 2), 3, 0, 1.6)
%!error <keyangle: P should be a 3xK real matrix> keyangle (sparse (zeros (3, 1)), rand (4, 4, 2), 3, 0, 1.6)
%!error <keyangle: SSO must be a three dimensional array> keyangle (zeros (3, 1), rand (4, 4), 3, 0, 1.6)
%!error <keyangle: SSO must be a three dimensional array> keyangle (zeros (3, 1), rand (4, 4, 1), 3, 0, 1.6)
%!error <keyangle: SSO must be a three dimensional array> keyangle (zeros (3, 1), rand (4, 4, 2, 2), 3, 0, 1.6)
%!error <keyangle: SSO must be a three dimensional array> keyangle (zeros (3, 1), sparse (4, 4), 3, 0, 1.6)
%!error <keyangle: SSO must be a real double array> keyangle (zeros (3, 1), single (rand (4, 4, 2)), 3, 0, 1.6)
%!error <keyangle: SSO must be a real double array> keyangle (zeros (3, 1), uint8 (rand (4, 4, 2)), 3, 0, 1.6)
%!error <keyangle: SSO must be a real double array> keyangle (zeros (3, 1), rand (4, 4, 2) > 0.5, 3, 0, 1.6)
%!error <keyangle: SSO must be a real double array> keyangle (zeros (3, 1), complex (rand (4, 4, 2)), 3, 0, 1.6)
%!error <keyangle: SSO must be a real double array> keyangle (zeros (3, 0), single (rand (4, 4, 2)), 3, 0, 1.6)
