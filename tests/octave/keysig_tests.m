## keysig as a user calls it from Octave.

1;
%!function g = rgb2gray_local (rgb)
%!  g = 0.2989 * double (rgb(:,:,1)) + 0.5870 * double (rgb(:,:,2)) + 0.1140 * double (rgb(:,:,3));
%!endfunction

%!function J = blur_local (I, s)
%!  ## Separable Gaussian with replicated borders, independent of the modules.
%!  W = ceil (4 * s);
%!  g = exp (-((-W:W) .^ 2) / (2 * s ^ 2));
%!  g = g / sum (g);
%!  [M, N] = size (I);
%!  P = I(min (max ((1-W):(M+W), 1), M), min (max ((1-W):(N+W), 1), N));
%!  J = conv2 (g, g, P, "valid");
%!endfunction

%!function G = octave_of (I, sigma0, S, smin, L)
%!  ## Level s smoothed to sigma0 * 2^(s/S) from an image taken as smoothed by 0.5.
%!  G = zeros ([size(I), L]);
%!  for l = 1:L
%!    s = smin + l - 1;
%!    G(:,:,l) = blur_local (I, sqrt ((sigma0 * 2 ^ (s / S)) ^ 2 - 0.25));
%!  endfor
%!endfunction

%!function G = photo_octave (sigma0, S, smin, L)
%!  I = rgb2gray_local (imread (file_in_loadpath ("chelsea.png"))) / 255;
%!  G = octave_of (I(100:200, 150:250), sigma0, S, smin, L);   # 101 x 101
%!endfunction

%!function d = plain_descriptor (G, f, sigma0, S, smin, nbp, nbo, magnif)
%!  ## One frame in double precision, straight from the definition.
%!  [M, N, L] = size (G);
%!  d = zeros (nbo * nbp * nbp, 1);
%!  xi = floor (f(1) + 0.5); yi = floor (f(2) + 0.5); si = floor (f(3) + 0.5) - smin;
%!  if (xi < 0 || xi > N - 1 || yi < 0 || yi > M - 1 || si < 0 || si > L - 1)
%!    return;
%!  endif
%!  th0 = f(4);
%!  sbp = magnif * sigma0 * 2 ^ (f(3) / S);
%!  W = floor (sqrt (2) * sbp * (nbp + 1) * 0.5 + 0.5);
%!  g = G(:,:,si+1);
%!  [X, Y] = meshgrid (xi + (max (-W, 1 - xi):min (W, N - 2 - xi)), yi + (max (-W, 1 - yi):min (W, M - 2 - yi)));
%!  X = X(:); Y = Y(:);
%!  at = @(yy, xx) g(sub2ind ([M, N], yy + 1, xx + 1));
%!  gx = 0.5 * (at (Y, X + 1) - at (Y, X - 1));
%!  gy = 0.5 * (at (Y + 1, X) - at (Y - 1, X));
%!  m = sqrt (gx .^ 2 + gy .^ 2);
%!  theta = mod (th0 - atan2 (gy, gx), 2 * pi);
%!  dx = X - f(1); dy = Y - f(2);
%!  nx = (cos (th0) * dx + sin (th0) * dy) / sbp;
%!  ny = (-sin (th0) * dx + cos (th0) * dy) / sbp;
%!  nt = nbo * theta / (2 * pi);
%!  win = exp (-(nx .^ 2 + ny .^ 2) / (2 * (nbp / 2) ^ 2));
%!  bx = floor (nx - 0.5); by = floor (ny - 0.5); bt = floor (nt);
%!  rx = nx - (bx + 0.5); ry = ny - (by + 0.5); rt = nt - bt;
%!  for dbx = 0:1
%!    for dby = 0:1
%!      for dbt = 0:1
%!        cx = bx + dbx; cy = by + dby;
%!        ok = cx >= -nbp / 2 & cx < nbp / 2 & cy >= -nbp / 2 & cy < nbp / 2;
%!        w = m .* win .* abs (1 - dbx - rx) .* abs (1 - dby - ry) .* abs (1 - dbt - rt);
%!        k = mod (bt + dbt, nbo) + nbo * (cx + nbp / 2) + nbo * nbp * (cy + nbp / 2) + 1;
%!        d += accumarray (k(ok), w(ok), size (d));
%!      endfor
%!    endfor
%!  endfor
%!  d = d / (norm (d) + eps ("single"));
%!  d = min (d, 0.2);
%!  d = d / (norm (d) + eps ("single"));
%!endfunction

%!function [Gr, Pr] = rotate_quarter (G, P)
%!  ## The octave turned by 90 degrees counter-clockwise (rot90), and the frames
%!  ## with it: pixel (x, y) goes to (y, N - 1 - x), orientations lose pi / 2.
%!  N = columns (G);
%!  Gr = zeros (columns (G), rows (G), size (G, 3));
%!  for l = 1:size (G, 3)
%!    Gr(:,:,l) = rot90 (G(:,:,l));
%!  endfor
%!  Pr = P;
%!  Pr(1,:) = P(2,:);
%!  Pr(2,:) = N - 1 - P(1,:);
%!  Pr(end,:) = P(end,:) - pi / 2;
%!endfunction

%!shared G, P, sigma0, S, smin
%! sigma0 = 1.6; S = 3; smin = -1;
%! G = photo_octave (sigma0, S, smin, 4);
%! P = [40.2 51.7 60.1 45.8 55.3 38.9;    # x
%!      44.6 50.2 38.3 61.7 57.1 49.4;    # y
%!      -0.8 0.3 1.1 0.05 -0.2 1.4;       # s
%!      0.3 -2.1 1.9 3.0 -0.7 5.5];       # theta

%!test
%! D = keysig (G, P, sigma0, S, smin);
%! assert (class (D), "double");
%! assert (size (D), [128, columns(P)]);
%! assert (all (D(:) >= 0));
%! assert (sqrt (sum (D .^ 2)), ones (1, columns (P)), 1e-5);
%! ## the descriptor of the definition, to single precision
%! for p = 1:columns (P)
%!   assert (D(:,p), plain_descriptor (G, P(:,p), sigma0, S, smin, 4, 8, 3), 2e-5);
%! endfor

%!test
%! ## rotating the image and the frames together leaves the descriptors as they are
%! D = keysig (G, P, sigma0, S, smin);
%! [Gr, Pr] = rotate_quarter (G, P);
%! assert (keysig (Gr, Pr, sigma0, S, smin), D, 1e-4);
%! [Gr2, Pr2] = rotate_quarter (Gr, Pr);
%! [Gr3, Pr3] = rotate_quarter (Gr2, Pr2);
%! assert (keysig (Gr3, Pr3, sigma0, S, smin), D, 1e-4);
%! ## the same in single-level mode, with other options
%! P3 = P([1 2 4],:);
%! D1 = keysig (G(:,:,2), P3, 2.2, "NumSpatialBins", 6, "NumOrientBins", 12);
%! [Gr1, Pr1] = rotate_quarter (G(:,:,2), P3);
%! assert (keysig (Gr1, Pr1, 2.2, "NumSpatialBins", 6, "NumOrientBins", 12), D1, 1e-4);

%!test
%! ## NumSpatialBins 6 with the other defaults: 288 rows
%! D = keysig (G, P, sigma0, S, smin, "NumSpatialBins", 6);
%! assert (size (D), [288, columns(P)]);
%! for p = 1:columns (P)
%!   assert (D(:,p), plain_descriptor (G, P(:,p), sigma0, S, smin, 6, 8, 3), 2e-5);
%! endfor
%! assert (size (keysig (G, P, sigma0, S, smin, "NumSpatialBins", 2, "NumOrientBins", 1)), [4, columns(P)]);

%!test
%! ## options: any letter case, later pairs win, bin counts truncated
%! D = keysig (G, P, sigma0, S, smin, "Magnif", 2.5, "NumOrientBins", 5);
%! assert (keysig (G, P, sigma0, S, smin, "magnif", 9, "NUMORIENTBINS", 5.7, "mAgNiF", 2.5), D);
%! assert (keysig (G, P, sigma0, S, smin, "NumSpatialBins", 4.9), keysig (G, P, sigma0, S, smin));
%! assert (size (D), [80, columns(P)]);
%! assert (D(:,2), plain_descriptor (G, P(:,2), sigma0, S, smin, 4, 5, 2.5), 2e-5);

%!test
%! ## single-level mode uses the first level only, with sigma SIGMA0
%! P3 = P([1 2 4],:);
%! G5 = G; G5(:,:,2:end) = NaN;
%! D = keysig (G5, P3, 2.0);
%! assert (D, keysig (G(:,:,1), P3, 2.0));
%! assert (D(:,1), plain_descriptor (G(:,:,1), [P3(1:2,1); 0; P3(3,1)], 2.0, 1, 0, 4, 8, 3), 2e-5);

%!test
%! ## frames outside the octave, or with a level beyond it, give zero columns
%! [M, N] = size (G(:,:,1));
%! Q = [-0.6  N-0.5  50  50     50        50   N-1.4;
%!      50    50     -0.6 M-0.5 50        50   50;
%!      0     0      0    0     smin-0.6  3.5  0;
%!      0.2   0.2    0.2  0.2   0.2       0.2  0.2];
%! D = keysig (G, Q, sigma0, S, smin);
%! assert (D(:,1:6), zeros (128, 6));
%! assert (norm (D(:,7)), 1, 1e-5);
%! ## a 2-D G in standard mode is one level
%! D2 = keysig (G(:,:,1), [50 50; 50 50; -1 0; 0 0], sigma0, S, smin);
%! assert (norm (D2(:,1)), 1, 1e-5);
%! assert (D2(:,2), zeros (128, 1));

%!test
%! ## constant octaves, no level, no frame, degenerate scales
%! assert (keysig (ones (30, 30, 2), [15; 15; 0; 1], 1.6, 3, 0), zeros (128, 1));
%! assert (keysig (zeros (30, 30, 0), [15; 15; 1], 1.6), zeros (128, 1));
%! assert (size (keysig (G, zeros (4, 0), sigma0, S, smin)), [128, 0]);
%! assert (size (keysig (G, zeros (3, 0), sigma0, "NumSpatialBins", 6)), [288, 0]);
%! assert (keysig (G, P, 0, S, smin), zeros (128, columns (P)));
%! assert (keysig (G, P, sigma0, 0, smin), zeros (128, columns (P)));
%! assert (keysig (G, P, sigma0, S, smin, "Magnif", NaN), zeros (128, columns (P)));
%! keysig (G, P, sigma0, S, smin);
%! assert (size (ans), [128, columns(P)]);

%!test
%! ## a negative SIGMA0 that leaves the window half-width at 0: the frame's own pixel
%! ## is its one sample, shared by the four central cells, at every orientation; at
%! ## these (not at 0.3) its two orientation bins both end clamped at 0.2
%! [X, Y] = meshgrid (0:8, 0:8);
%! A = 2 * X + Y;
%! for th0 = [0, -0, 0.3, pi, -pi / 2]
%!   D = keysig (A, [4; 4; th0], -0.01);
%!   assert (nnz (D), 8);
%!   if (th0 != 0.3)
%!     assert (D(D != 0), repmat (1 / sqrt (8), 8, 1), 1e-6);
%!   endif
%!   assert (D, plain_descriptor (A, [4; 4; 0; th0], -0.01, 1, 0, 4, 8, 3), 2e-5);
%!   D4 = keysig (cat (3, A, A'), [4; 4; 1; th0], -0.02, 3, 0);
%!   assert (nnz (D4), 8);
%!   assert (D4, plain_descriptor (cat (3, A, A'), [4; 4; 1; th0], -0.02, 3, 0, 4, 8, 3), 2e-5);
%! endfor
%! ## a more negative one visits no sample
%! assert (keysig (A, [4; 4; 0], -0.1), zeros (128, 1));

%!test
%! ## NaN in the octave: the descriptors that see it are NaN, the others are not
%! Gn = G; Gn(45, 41, 1) = NaN;
%! D = keysig (Gn, [40 90; 44 90; -1 -1; 0 0], sigma0, S, smin);
%! assert (all (isnan (D(:,1))));
%! assert (D(:,2), keysig (G, [90; 90; -1; 0], sigma0, S, smin));

%!function b = bits (D)
%!  ## the descriptors as bit patterns, for comparisons to the bit
%!  b = typecast (D(:), "uint64");
%!endfunction

%!test
%! ## frames that share pixels, on one level and on several: each descriptor is the
%! ## same, to the bit, whether its frame is described with the others or alone,
%! ## and whichever of them first needs a pixel's gradient
%! Q = [P, P(:,[2 1 4]) + [0.4 -0.3 1.2; -0.6 0.2 0.7; 0 0 0; 1.1 -0.5 2.0], [50.3; 50.3; -1; 0.1], ...
%!      [50.3; 50.3; 0; 0.1], [50.3; 50.3; 1; 0.1], [50.3; 50.3; 2; 0.1], [50.3; 50.3; -1; 0.1]];
%! D = keysig (G, Q, sigma0, S, smin);
%! for p = 1:columns (Q)
%!   assert (bits (keysig (G, Q(:,p), sigma0, S, smin)), bits (D(:,p)));
%! endfor
%! assert (bits (keysig (G, fliplr (Q), sigma0, S, smin)), bits (fliplr (D)));
%! assert (bits (D(:,end)), bits (D(:,end - 4)));
%! ## the same in single-level mode and with other options
%! Q3 = Q([1 2 4],:);
%! D3 = keysig (G(:,:,2), Q3, 2.1, "NumSpatialBins", 2, "NumOrientBins", 5, "Magnif", 4);
%! for p = 1:columns (Q3)
%!   assert (bits (keysig (G(:,:,2), Q3(:,p), 2.1, "NumSpatialBins", 2, "NumOrientBins", 5, "Magnif", 4)), ...
%!           bits (D3(:,p)));
%! endfor

%!test
%! ## a frame on level l of the octave is the frame on that level alone, in
%! ## single-level mode with sigma0 * 2^(s/S) (exact for S = 1 and whole s)
%! for s = -1:2
%!   F = [47.2; 52.6; s; 0.8];
%!   assert (bits (keysig (G, F, sigma0, 1, smin)), bits (keysig (G(:,:,s - smin + 1), F([1 2 4]), sigma0 * 2 ^ s)));
%! endfor

%!test
%! ## NaN and infinite pixels: described together or alone, the same bits
%! Gd = G; Gd(45, 41, 1) = NaN; Gd(51, 52, 2) = Inf; Gd(60, 39, 3) = -Inf; Gd(60, 40, 3) = Inf;
%! Q = [40.2 51.7 38.9 50 90; 44.6 50.2 59.4 50 90; -1 0 1 0.4 -1; 0.3 -2.1 5.5 1 0];
%! D = keysig (Gd, Q, sigma0, S, smin);
%! assert (any (! isfinite (D(:,1:3))));
%! for p = 1:columns (Q)
%!   assert (bits (keysig (Gd, Q(:,p), sigma0, S, smin)), bits (D(:,p)));
%! endfor
%! assert (bits (D(:,5)), bits (keysig (G, Q(:,5), sigma0, S, smin)));

%!error <keysig: At least three arguments are required> keysig (1, 2)
%!error <keysig: At least three arguments are required> keysig ()
%!error <keysig: Too many output arguments.> [a, b] = keysig (ones (5), [1; 1; 0], 1)
%!error <keysig: SIGMA0 should be a real scalar> keysig (ones (5), [1; 1; 0], [1 2])
%!error <keysig: SIGMA0 should be a real scalar> keysig (ones (5), [1; 1; 0], single (1))
%!error <keysig: SIGMA0 should be a real scalar> keysig (ones (5), [1; 1; 0], 1i)
%!error <keysig: G should be a real matrix or 3-D array> keysig (single (ones (5)), [1; 1; 0], 1)
%!error <keysig: G should be a real matrix or 3-D array> keysig (ones (5) * 1i, [1; 1; 0], 1)
%!error <keysig: G should be a real matrix or 3-D array> keysig (uint8 (ones (5)), [1; 1; 0], 1)
%!error <keysig: G should be a real matrix or 3-D array> keysig (ones (5, 5, 2, 2), [1; 1; 0], 1)
%!error <keysig: G should be a real matrix or 3-D array> keysig (sparse (ones (5)), [1; 1; 0], 1)
%!error <keysig: P should be a real matrix> keysig (ones (5), ones (3, 1, 2), 1)
%!error <keysig: P should be a real matrix> keysig (ones (5), sparse ([1; 1; 0]), 1)
%!error <keysig: P should be a real matrix> keysig (ones (5), single ([1; 1; 0]), 1)
%!error <keysig: Five arguments are required in standard mode> keysig (ones (5), [1; 1; 0; 0], 1, 3)
%!error <keysig: S should be a real scalar> keysig (ones (5), [1; 1; 0; 0], 1, [3 3], 0)
%!error <keysig: SMIN should be a real scalar> keysig (ones (5), [1; 1; 0; 0], 1, 3, "0")
%!error <keysig: S should be a number in the range of a 32-bit int> keysig (ones (5), [1; 1; 0; 0], 1, NaN, 0)
%!error <keysig: SMIN should be a number in the range of a 32-bit int> keysig (ones (5), [1; 1; 0; 0], 1, 3, -3e9)
%!error <keysig: P should be either a 3xK or a 4xK matrix.> keysig (ones (5), ones (5, 2), 1)
%!error <keysig: P should be either a 3xK or a 4xK matrix.> keysig (ones (5), ones (2, 2), 1)
%!error <keysig: The first argument in a property-value pair should be a string> keysig (ones (5), [1; 1; 0], 1, 3, 0)
%!error <keysig: The first argument in a property-value pair should be a string> keysig (ones (5), [1; 1; 0], 1, ["ab"; "cd"], 2)
%!error <keysig: 'Magnif' should be a real scalar> keysig (ones (5), [1; 1; 0], 1, "Magnif", [1 2])
%!error <keysig: 'Magnif' should be a real scalar> keysig (ones (5), [1; 1; 0], 1, "magnif")
%!error <keysig: 'Magnif' must be positive> keysig (ones (5), [1; 1; 0], 1, "Magnif", 0)
%!error <keysig: 'Magnif' must be positive> keysig (ones (5), [1; 1; 0], 1, "Magnif", 1e-50)
%!error <keysig: 'NumSpatialBins' should be real scalar> keysig (ones (5), [1; 1; 0], 1, "NumSpatialBins", "4")
%!error <keysig: 'NumSpatialBins' must be positive and even> keysig (ones (5), [1; 1; 0], 1, "NumSpatialBins", 3)
%!error <keysig: 'NumSpatialBins' must be positive and even> keysig (ones (5), [1; 1; 0], 1, "NUMSPATIALBINS", 0.5)
%!error <keysig: 'NumSpatialBins' is too large for a 32-bit int> keysig (ones (5), [1; 1; 0], 1, "NumSpatialBins", 1e10)
%!error <keysig: 'NumOrientBins' should be a real scalar> keysig (ones (5), [1; 1; 0], 1, "NumOrientBins", int8 (8))
%!error <keysig: 'NumOrientlBins' must be positive> keysig (ones (5), [1; 1; 0], 1, "NumOrientBins", 0)
%!error <keysig: 'NumOrientBins' is too large for a 32-bit int> keysig (ones (5), [1; 1; 0], 1, "NumOrientBins", Inf)
%!error <keysig: Property unknown.> keysig (ones (5), [1; 1; 0], 1, "Mag", 2)
%!error <keysig: Property unknown.> keysig (ones (5), [1; 1; 0; 0], 1, 3, 0, "Sigma", 2)
## values beyond the int range are refused after every listed check
%!error <keysig: Property unknown.> keysig (rand (14, 16, 4), [7; 7; 0.3; 0.4], 1.6, 1e10, 0, "Foo", 1)
%!error <keysig: 'Magnif' must be positive> keysig (rand (14, 16, 4), [7; 7; 0.3; 0.4], 1.6, 3, -1e10, "Magnif", -1)
%!error <keysig: Property unknown.> keysig (ones (5), [1; 1; 0], 1, "NumSpatialBins", 1e10, "Foo", 1)
%!error <keysig: SMIN should be a number in the range of a 32-bit int> keysig (ones (5), [1; 1; 0; 0], 1, 3, -Inf, "NumOrientBins", Inf)
## a name of 80 characters or more is cut at 79, and then matches no option
%!error <keysig: Property unknown.> keysig (rand (14, 16), [7; 7; 0.4], 1.6, "Magnif", 2, repmat ("z", 1, 80), 5)
%!error <keysig: Property unknown.> keysig (rand (14, 16), [7; 7; 0.4], 1.6, "Magnif", 2, ["Magnif" repmat(" ", 1, 194)], 4)
%!error <keysig: Property unknown.> keysig (rand (14, 16, 2), [7; 7; 0; 0.4], 1.6, 3, 0, repmat ("M", 1, 100), 4)
%!error <keysig: Property unknown.> keysig (rand (14, 16), [7; 7; 0.4], 1.6, ["NumOrientBins" repmat(" ", 1, 66)], 4)
%!error <keysig: The descriptor matrix is too large: its number of rows and of elements must fit in a 32-bit int> keysig (ones (5), zeros (3, 0), 1, "NumOrientBins", 2^28)
%!error <keysig: The descriptor matrix is too large> keysig (ones (5), zeros (3, 2), 1, "NumOrientBins", 2^26)
