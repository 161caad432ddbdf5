## keymosaic as a user calls it: views of a photograph cut out through known
## homographies stitched back (the homographies within half a pixel at the corners,
## the mosaic's pixels those of the photograph), any order of the images giving the
## same mosaic, an unrelated image left out, a full turn of a synthetic scene on a
## cylinder closed without drift, and the refusals.

1;
%!function [views, H] = cut_views (B, placements, side)
%!  ## each view: side x side pixels, pixel x of the view at H{k} * x of B
%!  [x, y] = meshgrid (1:side, 1:side);
%!  views = cell (1, rows (placements));
%!  H = cell (1, rows (placements));
%!  for k = 1:rows (placements)
%!    s = placements(k, :);      # [x offset, y offset, angle in degrees, perspective]
%!    c = (side + 1) / 2;
%!    A = [cosd(s(3)) -sind(s(3)) 0; sind(s(3)) cosd(s(3)) 0; 0 0 1];
%!    Pp = [1 0 0; 0 1 0; s(4) -s(4) / 2 1];
%!    H{k} = [1 0 s(1) + c; 0 1 s(2) + c; 0 0 1] * A * Pp * [1 0 -c; 0 1 -c; 0 0 1];
%!    q = H{k} * [x(:)'; y(:)'; ones(1, numel (x))];
%!    u = reshape (q(1, :) ./ q(3, :), side, side);
%!    v = reshape (q(2, :) ./ q(3, :), side, side);
%!    V = zeros (side, side, 3);
%!    for ch = 1:3
%!      V(:, :, ch) = interp2 (B(:, :, ch), u, v, "linear");
%!    endfor
%!    assert (! any (isnan (V(:))));
%!    views{k} = V;
%!  endfor
%!endfunction

%!function [B, views, H] = fixture ()
%!  B = im2double (imread (keysample ("coffee.png")));
%!  placements = [14 14 0 0; 160 14 3 1e-4; 305 14 -2 -1e-4; 14 100 -3 -1e-4; 160 100 2 1e-4; 305 100 1 0];
%!  [views, H] = cut_views (B, placements, 280);
%!endfunction

%!function [P, mask] = feather_reference (tiles, canvas, ch)
%!  ## the feather blend as plain Octave code, pixel by pixel the same expressions
%!  P = zeros ([canvas ch], "single");
%!  den = zeros (canvas, "single");
%!  for i = 1:numel (tiles)
%!    t = tiles{i};
%!    r = t.r0:t.r0 + rows (t.W) - 1;
%!    c = t.c0:t.c0 + columns (t.W) - 1;
%!    V = t.V;
%!    V(isnan (V)) = 0;
%!    P(r, c, :) = P(r, c, :) + V .* t.W;
%!    den(r, c) = den(r, c) + t.W;
%!  endfor
%!  mask = den > 0;
%!  P = P ./ max (den, realmin ("single"));
%!endfunction

%!function [P, mask] = multiband_reference (tiles, canvas, ch, bands)
%!  ## the multi-band blend as plain Octave code (the pyramid steps native)
%!  step = 2 ^ bands;
%!  padded = ceil (canvas / step) * step;
%!  best = zeros (canvas, "single");
%!  label = zeros (canvas);
%!  for i = 1:numel (tiles)
%!    r = tiles{i}.r0:tiles{i}.r0 + rows (tiles{i}.W) - 1;
%!    c = tiles{i}.c0:tiles{i}.c0 + columns (tiles{i}.W) - 1;
%!    b = best(r, c);
%!    l = label(r, c);
%!    win = tiles{i}.W > b;
%!    b(win) = tiles{i}.W(win);
%!    l(win) = i;
%!    best(r, c) = b;
%!    label(r, c) = l;
%!  endfor
%!  mask = best > 0;
%!  num = den = cell (1, bands + 1);
%!  for l = 0:bands
%!    num{l + 1} = zeros ([padded / 2 ^ l, ch], "single");
%!    den{l + 1} = zeros (padded / 2 ^ l, "single");
%!  endfor
%!  for i = 1:numel (tiles)
%!    t = tiles{i};
%!    r0 = max (0, floor ((t.r0 - 1) / step) - 1) * step + 1;
%!    c0 = max (0, floor ((t.c0 - 1) / step) - 1) * step + 1;
%!    r1 = min (padded(1), (ceil ((t.r0 + rows (t.W) - 1) / step) + 1) * step);
%!    c1 = min (padded(2), (ceil ((t.c0 + columns (t.W) - 1) / step) + 1) * step);
%!    V = NaN ([r1 - r0 + 1, c1 - c0 + 1, ch], "single");
%!    M = zeros (r1 - r0 + 1, c1 - c0 + 1, "single");
%!    r = t.r0:t.r0 + rows (t.W) - 1;
%!    c = t.c0:t.c0 + columns (t.W) - 1;
%!    V(r - r0 + 1, c - c0 + 1, :) = t.V;
%!    M(r - r0 + 1, c - c0 + 1) = label(r, c) == i;
%!    w = single (! isnan (V(:, :, 1)));
%!    V(isnan (V)) = 0;
%!    S = G = V;
%!    for l = 0:bands
%!      if (l < bands)
%!        S = keymosaic_core ("reduce", S, 1);
%!        w = keymosaic_core ("reduce", w, 1);
%!        Gn = S ./ max (w, 1e-12);
%!        L = G - keymosaic_core ("expand", Gn, 1);
%!      else
%!        L = G;
%!      endif
%!      rl = (r0 - 1) / 2 ^ l + (1:rows (M));
%!      cl = (c0 - 1) / 2 ^ l + (1:columns (M));
%!      num{l + 1}(rl, cl, :) += L .* M;
%!      den{l + 1}(rl, cl) += M;
%!      if (l < bands)
%!        G = Gn;
%!        M = keymosaic_core ("reduce", M, 1);
%!      endif
%!    endfor
%!  endfor
%!  P = num{end} ./ max (den{end}, 1e-8);
%!  for l = bands - 1:-1:0
%!    P = num{l + 1} ./ max (den{l + 1}, 1e-8) + keymosaic_core ("expand", P, 1);
%!  endfor
%!  P = P(1:canvas(1), 1:canvas(2), :);
%!endfunction

%!test
%! ## the native blends give the plain code's pixels, on every thread count: the
%! ## fixture's views warped onto the photograph's frame, grey and in colour
%! [B, views, H] = fixture ();
%! canvas = [rows(B) columns(B)];
%! for ch = [3 1]
%!   tiles = {};
%!   for k = 1:numel (views)
%!     q = H{k} * [1 280 280 1; 1 1 280 280; 1 1 1 1];
%!     lo = max (floor (min (q(1:2, :) ./ q([3 3], :), [], 2)'), 1);
%!     hi = min (ceil (max (q(1:2, :) ./ q([3 3], :), [], 2)'), fliplr (canvas));
%!     box = [lo, hi - lo + 1];
%!     [V, W] = keymosaic_core (single (views{k}(:, :, 1:ch)), inv (H{k}), box, 0, 1);
%!     tiles{end + 1} = struct ("V", V, "W", W, "r0", lo(2), "c0", lo(1));
%!   endfor
%!   spans = cell2mat (cellfun (@(t) [t.r0 t.c0 size(t.W)], tiles(:), "UniformOutput", false));
%!   Vs = cell2mat (cellfun (@(t) t.V(:), tiles(:), "UniformOutput", false));
%!   Ws = cell2mat (cellfun (@(t) t.W(:), tiles(:), "UniformOutput", false));
%!   [Pf, mf] = feather_reference (tiles, canvas, ch);
%!   [Pm, mm] = multiband_reference (tiles, canvas, ch, 4);
%!   for threads = [1 3 0]
%!     [P1, m1] = keymosaic_core ("feather", Vs, Ws, spans, [canvas ch], threads);
%!     assert (isa (P1, "single") && isequal (size (P1), size (Pf)));
%!     assert (isequal (m1 > 0, mf) && isequal (P1, Pf));
%!     [P2, m2] = keymosaic_core ("multiband", Vs, Ws, spans, [canvas ch], 4, threads);
%!     assert (isequal (m2 > 0, mm) && isequal (P2, Pm));
%!   endfor
%! endfor

%!shared B, views, H, P, info
%! [B, views, H] = fixture ();
%! [P, info] = keymosaic (views, "Projection", "plane");

%!test
%! ## every view's homography to the reference within 0.5 px at its corners (the
%! ## corners lie far outside the overlaps whose matches fix the homographies)
%! assert (info.projection, "plane");
%! assert (isempty (info.left));
%! ref = info.reference;
%! corners = [1 280 280 1; 1 1 280 280; 1 1 1 1];
%! for k = 1:numel (views)
%!   want = H{ref} \ H{k} * corners;
%!   got = info.H{k} * corners;
%!   err = hypot (got(1, :) ./ got(3, :) - want(1, :) ./ want(3, :), got(2, :) ./ got(3, :) - want(2, :) ./ want(3, :));
%!   assert (max (err) < 0.5, sprintf ("view %d: %g px", k, max (err)));
%! endfor
%! assert (info.residual(2) <= info.residual(1) + 1e-9);
%! assert (info.residual(2) < 1);

%!test
%! ## features from the image's own octave (not the doubled image)
%! [~, im] = keymosaic (views, "Projection", "plane", "FeaturePixels", 8e4);
%! corners = [1 280 280 1; 1 1 280 280; 1 1 1 1];
%! for k = 1:numel (views)
%!   want = H{im.reference} \ H{k} * corners;
%!   got = im.H{k} * corners;
%!   err = hypot (got(1, :) ./ got(3, :) - want(1, :) ./ want(3, :), got(2, :) ./ got(3, :) - want(2, :) ./ want(3, :));
%!   assert (max (err) < 2, sprintf ("view %d: %g px", k, max (err)));
%! endfor

%!test
%! ## the mosaic's pixels are the photograph's where covered (the views' pixels
%! ## were interpolated from it once, the mosaic's twice)
%! assert (isa (P, "double"));
%! [r, c] = find (info.mask);
%! q = H{info.reference} * [info.origin(1) + c' - 1; info.origin(2) + r' - 1; ones(1, numel (r))];
%! u = q(1, :) ./ q(3, :);
%! v = q(2, :) ./ q(3, :);
%! inner = u > 2 & u < columns (B) - 1 & v > 2 & v < rows (B) - 1;
%! err = [];
%! for ch = 1:3
%!   Pc = P(:, :, ch);
%!   want = interp2 (B(:, :, ch), u(inner), v(inner));
%!   err = [err, abs(Pc(sub2ind (size (Pc), r(inner), c(inner)))' - want)];
%! endfor
%! assert (numel (err) > 3 * 0.9 * nnz (info.mask));
%! assert (median (err) < 0.01);
%! assert (prctile (err, 99) < 0.08);
%! assert (! any (P(repmat (! info.mask, [1 1 3]))));

%!test
%! ## any order gives the same mosaic, for each blend; the results follow the order
%! perm = [4 2 6 5 1 3];
%! for blend = {"feather", "multiband"}
%!   [A, ia] = keymosaic (views, "Projection", "plane", "Blend", blend{1});
%!   [Bm, ib] = keymosaic (views(perm), "Projection", "plane", "Blend", blend{1});
%!   assert (isequal (A, Bm), blend{1});
%!   assert (ib.reference, find (perm == ia.reference));
%!   assert (ib.H, ia.H(perm));
%! endfor
%! ## 'none': the last image on top
%! [N1, i1] = keymosaic (views(1:2), "Projection", "plane", "Blend", "none", "Gain", false);
%! [N2, i2] = keymosaic (views([2 1]), "Projection", "plane", "Blend", "none", "Gain", false);
%! assert (size (N1), size (N2));
%! assert (any (N1(:) != N2(:)));     # where both lie, the last given is shown

%!test
%! ## multiband: the same photograph, seams not seen; crop: no uncovered pixel; uint8
%! ## in, uint8 out
%! v8 = cellfun (@(V) uint8 (round (255 * V)), views, "UniformOutput", false);
%! [M, im] = keymosaic (v8, "Projection", "plane", "Blend", "multiband", "Crop", true);
%! assert (class (M), "uint8");
%! assert (all (im.mask(:)));
%! assert (size (M)(1:2), size (im.mask));
%! [r, c] = ndgrid (1:rows (M), 1:columns (M));
%! q = H{im.reference} * [im.origin(1) + c(:)' - 1; im.origin(2) + r(:)' - 1; ones(1, numel (r))];
%! want = interp2 (B(:, :, 2), q(1, :) ./ q(3, :), q(2, :) ./ q(3, :));
%! got = double (M(:, :, 2))(:)' / 255;
%! ok = ! isnan (want);
%! assert (median (abs (got(ok) - want(ok))) < 0.01);
%! assert (prctile (abs (got(ok) - want(ok)), 99) < 0.08);

%!test
%! ## an unrelated image is left out, and said so
%! J = im2double (imread (keysample ("chelsea.png")));
%! set = [views(1:3), {J(1:280, 1:280, :)}];
%! lastwarn ("");
%! [M, im] = keymosaic (set, "Projection", "plane");
%! [msg, id] = lastwarn ();
%! assert (im.left, 4);
%! assert (id, "keysift:keymosaic:leftOut");
%! assert (isempty (im.H{4}));
%! assert (isnan (im.gain(4)));
%! assert (all (cellfun (@(h) isequal (size (h), [3 3]), im.H(1:3))));

%!test
%! ## gains even an exposure difference
%! dim = views;
%! dim{2} = dim{2} * 0.8;
%! [M, im] = keymosaic (dim(1:3), "Projection", "plane");
%! g = im.gain / im.gain(1);
%! assert (g(2) / g(3) > 1.1 && g(2) / g(3) < 1.3);   # partly: a prior holds the gains near 1

%!test
%! ## a full turn on a cylinder: twelve views 30 degrees apart of a scene drawn on a
%! ## cylinder around the camera; the turn closes without drift
%! T = im2double ([imread(keysample ("coffee.png"))(1:300, :, :), imread(keysample ("chelsea.png"))(1:300, :, :)]);
%! T = [T, fliplr(T)];
%! f = 300;
%! W = round (2 * pi * f);
%! T = T(:, 1:W, :);
%! w = 320; h = 240; n = 12;
%! [x, y] = meshgrid (1:w, 1:h);
%! K = [f 0 (w + 1) / 2; 0 f (h + 1) / 2; 0 0 1];
%! views = cell (1, n);
%! for k = 1:n
%!   psi = 2 * pi * (k - 1) / n;
%!   Ry = [cos(psi) 0 sin(psi); 0 1 0; -sin(psi) 0 cos(psi)];
%!   ray = Ry * (K \ [x(:)'; y(:)'; ones(1, w * h)]);
%!   th = atan2 (ray(1, :), ray(3, :));
%!   hh = ray(2, :) ./ hypot (ray(1, :), ray(3, :));
%!   ut = mod (th / (2 * pi) * W, W) + 1;
%!   vt = hh * W / (2 * pi) + 150.5;
%!   V = zeros (h, w, 3);
%!   Tw = [T, T(:, 1, :)];        # the scene's columns wrap
%!   for ch = 1:3
%!     V(:, :, ch) = reshape (interp2 (Tw(:, :, ch), ut, vt), h, w);
%!   endfor
%!   views{k} = V;
%! endfor
%! perm = [5 11 2 8 1 12 7 3 10 4 9 6];
%! [P, info] = keymosaic (views(perm), "Blend", "multiband");
%! assert (info.projection, "cylinder");
%! assert (isempty (info.left));
%! assert (abs (info.focal / f - 1) < 0.01);
%! assert (columns (P), round (2 * pi * info.focal));
%! assert (info.residual(2) < 1);
%! ## the mosaic against the scene: pixel (r, c) is the ray at the angle (origin(1)
%! ## + c - 1) / focal and the height (origin(2) + r - 1) / focal of the reference
%! ## view, which is turned by its own yaw in the scene
%! psi = 2 * pi * (perm(info.reference) - 1) / n;
%! Ry = [cos(psi) 0 sin(psi); 0 1 0; -sin(psi) 0 cos(psi)];
%! [r, c] = find (info.mask);
%! th = (info.origin(1) + c' - 1) / info.focal;
%! ray = Ry * [sin(th); (info.origin(2) + r' - 1) / info.focal; cos(th)];
%! ut = mod (atan2 (ray(1, :), ray(3, :)) / (2 * pi) * W, W) + 1;
%! vt = ray(2, :) ./ hypot (ray(1, :), ray(3, :)) * W / (2 * pi) + 150.5;
%! Tw = [T, T(:, 1, :)];
%! inner = vt > 2 & vt < rows (T) - 1;
%! far = abs (th) > 2.6;       # across the turn from the reference: where drift shows
%! want = interp2 (Tw(:, :, 2), ut(inner), vt(inner));
%! Pc = P(:, :, 2);
%! err = abs (Pc(sub2ind (size (Pc), r(inner), c(inner)))' - want);
%! assert (median (err) < 0.02);
%! assert (median (err(far(inner))) < 0.02);
%! assert (prctile (err, 99) < 0.15);

## refusals: each with its identifier
%!error <keymosaic: IMAGES is required> keymosaic ()
%!error <keymosaic: IMAGES must be a cell of images or of file names> keymosaic ({})
%!error <keymosaic: image 2 must be a grey or RGB image of at least 8 x 8 pixels> keymosaic ({ones(9), ones(4)})
%!error <keymosaic: 'Blend' must be 'feather', 'multiband', 'none'> keymosaic ({ones(9)}, 'Blend', 'max')
%!error <keymosaic: unknown option 'Blnd'; did you mean 'Blend'\?> keymosaic ({ones(9)}, 'Blnd', 'none')
%!error <keymosaic: options must come in 'Name', value pairs> keymosaic ({ones(9)}, 'Crop')
%!error <keymosaic: 'Reference' must be an index of IMAGES \(1 to 1\)> keymosaic ({ones(9)}, 'Reference', 2)
%!error id=keysift:keymosaic:badFocal keymosaic ({ones(9)}, 'Focal', -1)
%!error <keymosaic: 'MaxFeatures' must be an integer of at least 4> keymosaic ({ones(9)}, 'MaxFeatures', 2.5)
%!error id=keysift:keymosaic:badFile keymosaic ({'/nonexistent/image.png'})

%!test
%! ## In a child Octave under ulimit -v 4 GB: a warp and a multiband blend of
%! ## small ones; a warp onto a box of 40,000 x 40,000 pixels (6.4 GB for V
%! ## alone) and a multiband blend onto a canvas of 20,000 x 20,000 in colour,
%! ## both refused before anything is allocated, with what the call needs and
%! ## what each limit leaves; then the small ones again, as before, the process
%! ## no larger for the refusals.
%! small = {"[V0, W0] = keymosaic_core (single (rand (30, 40, 3)), eye (3), [1 1 50 20], 0, 0)", ...
%!          "P0 = keymosaic_core ('multiband', V0(:), W0(:), [1 1 20 50], [20 50 3], 2, 0)"};
%! again = {"[V, W] = keymosaic_core (single (rand (30, 40, 3)), eye (3), [1 1 50 20], 0, 0); assert (size (V), [20 50 3])", ...
%!          "assert (isequal (keymosaic_core ('multiband', V0(:), W0(:), [1 1 20 50], [20 50 3], 2, 0), P0))"};
%! [lines, vm] = limited_calls (4000000, {"rand ('seed', 2);"}, ...
%!                        [small, {"keymosaic_core (single (rand (10)), eye (3), [1 1 40000 40000], 0, 1)", ...
%!                                 "keymosaic_core ('multiband', single ([1; 1; 1]), single (1), [1 1 1 1], [20000 20000 3], 4, 1)"}, ...
%!                         again]);
%! if (isempty (lines))
%!   return;
%! endif
%! assert (numel (lines), 6, strjoin (lines, "\n"));
%! assert (! any (isnan (vm([1 2 5 6]))) && vm(6) - vm(2) <= 32 * 1024, strjoin (lines, "\n"));
%! assert_refused (lines{3}, "keymosaic_core", "the warp", "for this image and box", "a smaller 'MaxPixels'", 4e6);
%! assert_refused (lines{4}, "keymosaic_core", "the blend", "for this canvas and these tiles", ...
%!                 "a smaller 'MaxPixels'", 4e6);
