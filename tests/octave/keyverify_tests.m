## keyverify as a user calls it: known maps among injected outliers for every
## model, a fundamental matrix of a synthetic two-view scene, too few matches, all
## outliers, repeated points, non-finite frames, chance support that is weak, the
## shapes of frames, and the same result on every run.

1;
%!function [F1, F2, M, truth] = mapped_frames (T, n, outliers, noise, seed)
%!  ## n frames in a 640 x 480 image and their images by T; a share of the
%!  ## matches pointed at a wrong frame 20 px away or more
%!  rand ("seed", seed); randn ("seed", seed);
%!  x = [1 + 639 * rand(1, n); 1 + 479 * rand(1, n)];
%!  p = T * [x; ones(1, n)];
%!  y = p(1:2,:) ./ p([3 3],:) + noise * randn (2, n);
%!  F1 = [x; 2 * ones(1, n); zeros(1, n)];
%!  F2 = [y; 2 * ones(1, n); zeros(1, n)];
%!  M = [1:n; 1:n];
%!  truth = true (1, n);
%!  for k = find (rand (1, n) < outliers)
%!    do
%!      j = randi (n);
%!    until (norm (y(:,j) - y(:,k)) >= 20)
%!    M(2,k) = j;
%!    truth(k) = false;
%!  endfor
%!endfunction

%!function e = corner_error (T, Tk)
%!  c = [1 640 1 640; 1 1 480 480; 1 1 1 1];
%!  a = T * c; b = Tk * c;
%!  e = max (hypot (a(1,:) ./ a(3,:) - b(1,:) ./ b(3,:), a(2,:) ./ a(3,:) - b(2,:) ./ b(3,:)));
%!endfunction

%!test
%! ## every map recovered exactly among outliers, and within a fraction of a
%! ## pixel with noise; no outlier taken
%! a = pi / 6;
%! S = [0.75 * cos(a) -0.75 * sin(a) 180; 0.75 * sin(a) 0.75 * cos(a) -20; 0 0 1];
%! A = [0.9 0.2 15; -0.15 1.1 30; 0 0 1];
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! cases = {"similarity", S, 0.5, 0; "affine", A, 0.5, 0; "homography", H, 0.5, 0;
%!          "homography", H, 0.8, 0; "similarity", S, 0.4, 0.5; "affine", A, 0.4, 0.5;
%!          "homography", H, 0.4, 0.5; "homography", S, 0.3, 0};
%! for c = 1:rows (cases)
%!   [model, Tk, outl, noise] = cases{c,:};
%!   [F1, F2, M, truth] = mapped_frames (Tk, 300, outl, noise, c);
%!   [T, ok, info] = keyverify (F1, F2, M, "Model", model);
%!   what = sprintf ("case %d (%s)", c, model);
%!   assert (strcmp (info.status, "ok"), what);
%!   assert (info.model, model);
%!   assert (size (T), [3 3]);
%!   assert (T(3,3), 1);
%!   assert (class (ok), "logical");
%!   assert (size (ok), [1 300]);
%!   assert (! any (ok & ! truth), what);
%!   assert (info.ninliers, nnz (ok));
%!   if (noise == 0)
%!     assert (isequal (ok, truth), what);
%!     assert (T, Tk, 1e-7 * norm (Tk));
%!     assert (info.residual < 1e-6);
%!   else
%!     assert (nnz (ok) > 0.97 * nnz (truth), what);
%!     assert (corner_error (T, Tk) < 1, what);
%!     assert (info.residual > 0.2 && info.residual < 1.5, what);
%!   endif
%!   if (! strcmp (model, "homography"))
%!     assert (T(3,1:2), [0 0]);
%!   endif
%!   if (strcmp (model, "similarity"))
%!     assert (T(1,1), T(2,2), 1e-12);
%!     assert (T(1,2), -T(2,1), 1e-12);
%!   endif
%! endfor

%!test
%! ## a synthetic two-view scene: the fundamental matrix explains every true
%! ## match and few of the wrong ones
%! rand ("seed", 7);
%! K = [500 0 320; 0 500 240; 0 0 1];
%! a = 0.15;
%! R = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)];
%! t = [-1; 0.1; 0.2];
%! X = [6 * rand(1, 200) - 3; 4 * rand(1, 200) - 2; 6 + 6 * rand(1, 200)];
%! p1 = K * X;  p2 = K * (R * X + t);
%! x1 = p1(1:2,:) ./ p1([3 3],:);  x2 = p2(1:2,:) ./ p2([3 3],:);
%! bad = 1:4:200;                 # moved off their epipolar lines by 20 px or more
%! x2(:,bad) += [20 + 20 * rand(1, numel (bad)); 20 + 20 * rand(1, numel (bad))];
%! F1 = [x1; ones(2, 200)];  F2 = [x2; ones(2, 200)];
%! [T, ok, info] = keyverify (F1, F2, [1:200; 1:200], "Model", "fundamental", "MaxDistance", 1);
%! assert (info.status, "ok");
%! truth = true (1, 200); truth(bad) = false;
%! assert (all (ok(truth)));
%! assert (nnz (ok(bad)) <= 3);
%! r = sum ([x2(:,truth); ones(1, nnz (truth))] .* (T * [x1(:,truth); ones(1, nnz (truth))]));
%! assert (max (abs (r)) < 1e-6 * norm (T));
%! assert (abs (det (T)) < 1e-10 * norm (T) ^ 3);
%! ## the known matrix, up to scale
%! tx = [0 -t(3) t(2); t(3) 0 -t(1); -t(2) t(1) 0];
%! Fk = inv (K)' * tx * R * inv (K);
%! Fk /= Fk(3,3);
%! assert (T, Fk, 1e-6 * norm (Fk));

%!test
%! ## no model: too few matches, all outliers, one repeated point, collinear points
%! H = [1 0 5; 0 1 -3; 0 0 1];
%! [F1, F2, M] = mapped_frames (H, 300, 0, 0, 1);
%! rand ("seed", 3);
%! R = [1 + 639 * rand(2, 300); ones(2, 300)];     # unrelated to F1
%! L = [10 + (1:50); 20 + 2 * (1:50); ones(2, 50)];
%! P = repmat ([10; 20; 1; 0], 1, 50);
%! cases = {"homography", F1, F2, M(:,1:3), "toofew";
%!          "fundamental", F1, F2, M(:,1:6), "toofew";
%!          "similarity", F1, F2, M(:,1), "toofew";
%!          "homography", F1, F2, M(:,1:7), "nomodel";
%!          "homography", F1, R, M, "nomodel";
%!          "affine", F1, R, M, "nomodel";
%!          "homography", P, P, [1:50; 1:50], "nomodel";
%!          "similarity", P, P + 1, [1:50; 1:50], "nomodel";
%!          "fundamental", P, P, [1:50; 1:50], "nomodel";
%!          "homography", L, L, [1:50; 1:50], "nomodel";
%!          "affine", L, L, [1:50; 1:50], "nomodel"};
%! for c = 1:rows (cases)
%!   [model, G1, G2, N, status] = cases{c,:};
%!   [T, ok, info] = keyverify (G1, G2, N, "Model", model, "MaxIterations", 2000);
%!   what = sprintf ("case %d", c);
%!   assert (isequal (T, []), what);
%!   assert (isequal (ok, false (1, columns (N))), what);
%!   assert (strcmp (info.status, status), what);
%!   assert (info.ninliers, 0);
%!   assert (! isempty (info.message));
%! endfor
%! [~, ~, info] = keyverify (F1, F2, M(:,1:3));
%! assert (info.message, "3 usable matches, fewer than the 4 of a sample of the homography model");

%!test
%! ## frames with NaN or infinite coordinates: their matches are never inliers,
%! ## and the rest fit as before
%! A = [0.9 0.2 15; -0.15 1.1 30; 0 0 1];
%! [F1, F2, M, truth] = mapped_frames (A, 200, 0.3, 0, 4);
%! F1(1,5) = NaN; F1(2,9) = Inf; F2(1,M(2,20)) = -Inf; F1(2,30) = 1e300;  # never inliers
%! F1(3:4,:) = NaN;                # sigma and theta play no part
%! [T, ok, info] = keyverify (F1, F2, M, "Model", "affine");
%! truth([5 9 20 30]) = false;
%! assert (ok, truth);
%! assert (T, A, 1e-8);
%! assert (info.usable, 197);
%! G = NaN (4, 200);
%! [T, ok, info] = keyverify (G, F2, M);
%! assert (T, []); assert (! any (ok)); assert (info.status, "toofew"); assert (info.usable, 0);

%!test
%! ## unrelated matches: whatever model chance gives them is weak (the fundamental
%! ## matrix takes about 5 % of 500 random matches in a 320 x 240 image as inliers,
%! ## a homography within 10 px 9 of them); T = [] and no inlier unless KeepWeak
%! rand ("seed", 13);
%! n = 500;
%! R1 = [1 + 319 * rand(1, n); 1 + 239 * rand(1, n); ones(2, n)];
%! R2 = [1 + 319 * rand(1, n); 1 + 239 * rand(1, n); ones(2, n)];
%! M = [1:n; 1:n];
%! cases = {"fundamental", 3, 20; "homography", 10, 8; "affine", 6, 6; "similarity", 3, 4};
%! for c = 1:rows (cases)
%!   [model, dist, least] = cases{c,:};
%!   [T, ok, info] = keyverify (R1, R2, M, "Model", model, "MaxDistance", dist);
%!   what = sprintf ("case %d (%s)", c, model);
%!   assert (info.status, "weak", what);
%!   assert (isequal (T, []) && isequal (ok, false (1, n)) && info.ninliers == 0, what);
%!   assert (info.support >= least && info.support < info.required, what);
%!   assert (info.chance > 0 && info.chance < 1, what);
%!   assert (! isempty (strfind (info.message, "weak")), what);
%!   [T, ok, kept] = keyverify (R1, R2, M, "Model", model, "MaxDistance", dist, "KeepWeak", true);
%!   assert (size (T), [3 3]);
%!   assert (kept.status, "weak", what);
%!   assert (nnz (ok), info.support);
%!   assert (kept.ninliers, info.support);
%! endfor
%! ## repeats of a few correspondences (as several orientations of one keypoint
%! ## give them) count once: 5 matches of a homography, each 10 times, among 100
%! ## random ones are no model (5 distinct inliers, fewer than two samples), where
%! ## their 50 inliers would pass as 50
%! H = [0.9 0.1 20; -0.1 0.95 5; 1e-4 0 1];
%! rand ("seed", 5);
%! x = [1 + 639 * rand(1, 5); 1 + 479 * rand(1, 5)];
%! y = H * [x; ones(1, 5)];
%! G1 = [repmat(x, 1, 10), [1 + 639 * rand(1, 100); 1 + 479 * rand(1, 100)]];
%! G2 = [repmat(y(1:2,:) ./ y([3 3],:), 1, 10), [1 + 639 * rand(1, 100); 1 + 479 * rand(1, 100)]];
%! [T, ok, info] = keyverify (G1, G2, [1:150; 1:150], "KeepWeak", true);
%! assert (info.status, "nomodel");
%! assert (T, []);
%! assert (! any (ok));

%!test
%! ## frames: 2 x K points, 4 x K frames and 6 x K affine frames give the same fit;
%! ## other row counts (descriptors passed for frames, say) are refused with the
%! ## size they have
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! [F1, F2, M] = mapped_frames (H, 100, 0.3, 0, 5);
%! [T, ok, info] = keyverify (F1, F2, M);
%! assert (info.status, "ok");
%! for r = [2 6]
%!   G1 = [F1(1:2,:); ones(r - 2, 100)];
%!   G2 = [F2(1:2,:); zeros(r - 2, 100)];
%!   [T2, ok2] = keyverify (G1, G2, M);
%!   assert (isequal (T2, T) && isequal (ok2, ok));
%! endfor
%! rand ("seed", 1);
%! D = single (rand (128, 100));
%! bad = {D, F2, "F1", "128 x 100"; F1, D, "F2", "128 x 100"; F1(1:3,:), F2, "F1", "3 x 100";
%!        F1, [F2; F2(1,:)], "F2", "5 x 100"; F1(1,:), F2, "F1", "1 x 100";
%!        zeros(3, 0), F2, "F1", "3 x 0"; ones(4, 100, 2), F2, "F1", "4 x 100 x 2"};
%! for c = 1:rows (bad)
%!   try
%!     keyverify (bad{c,1}, bad{c,2}, M);
%!     error ("no error");
%!   catch err
%!     assert (err.identifier, "keysift:keyverify:badFrames");
%!     assert (err.message, sprintf ("keyverify: %s must be 2 x K points, 4 x K frames or 6 x K affine frames, not %s", bad{c,3:4}));
%!   end_try_catch
%! endfor
%! ## no frame at all: [] or 2, 4, 6 x 0
%! for G = {[], zeros(2, 0), zeros(4, 0), zeros(6, 0)}
%!   [T, ok, info] = keyverify (G{1}, F2, zeros (2, 0));
%!   assert (info.status, "toofew");
%! endfor

%!test
%! ## Confidence 1 draws every allowed sample, also where the bound on the
%! ## samples would underflow (90 % inliers: 0.344^k is 0 beyond 697 samples)
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! [F1, F2, M] = mapped_frames (H, 200, 0.1, 0, 8);
%! [~, ~, info] = keyverify (F1, F2, M, "Confidence", 1, "MaxIterations", 3000);
%! assert (info.iterations, 3000);
%! assert (info.status, "ok");
%! [~, ~, info] = keyverify (F1, F2, M, "Confidence", 0.999999, "MaxIterations", 3000);
%! assert (info.iterations < 100);

%!test
%! ## the same input gives the same bits; another seed draws other samples but
%! ## finds the same inliers; a single-precision frame matrix works as well
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! [F1, F2, M] = mapped_frames (H, 400, 0.6, 1, 9);
%! [T1, ok1, i1] = keyverify (F1, F2, M);
%! [T2, ok2, i2] = keyverify (F1, F2, M);
%! assert (isequal (T1, T2) && isequal (ok1, ok2) && isequal (i1, i2));
%! [T3, ok3, i3] = keyverify (F1, F2, M, "Seed", 2^40 + 17);
%! assert (T3, T1, 1e-3 * norm (T1));
%! assert (nnz (xor (ok1, ok3)) <= 3);
%! [T4, ok4] = keyverify (single (F1), single (F2), int32 (M));
%! assert (class (T4), "double");
%! assert (nnz (xor (ok1, ok4)) <= 3);
%! ## Confidence 1 draws every allowed sample
%! [~, ~, i5] = keyverify (F1, F2, M, "Confidence", 1, "MaxIterations", 300);
%! assert (i5.iterations, 300);
%! [~, ~, i6] = keyverify (F1, F2, M, "Confidence", 0.5);
%! assert (i6.iterations < i1.iterations);

%!test
%! ## help text of both
%! assert (! isempty (strfind (evalc ("help keyverify"), "MaxDistance")));
%! assert (! isempty (strfind (evalc ("help keyverify_core"), "keyverify")));

%!test
%! ## what must never be 'ok': 40 of 400 points of image 1 matched to one point of
%! ## image 2 (a homography of rank 1 would take them all), and a plane seen
%! ## twice for the fundamental matrix (degenerate: a homography explains it)
%! rand ("twister", 1);
%! G1 = rand (2, 400) .* [1000; 800];
%! G2 = [[500; 400], rand(2, 360) .* [1000; 800]];
%! for model = {"similarity", "affine", "homography", "fundamental"}
%!   [T, ok, info] = keyverify (G1, G2, [1:400; ones(1, 40), 2:361], "Model", model{1});
%!   assert (! strcmp (info.status, "ok"), model{1});
%!   assert (T, []);
%! endfor
%! rand ("seed", 3); randn ("seed", 3);
%! X = [6 * rand(1, 300) - 3; 4 * rand(1, 300) - 2];
%! X(3,:) = 8 + 0.3 * X(1,:) + 0.2 * X(2,:);
%! a = 0.15;
%! Y = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)] * X + [-1; 0.1; 0.2];
%! P1 = 500 * X(1:2,:) ./ X([3 3],:) + [320; 240];
%! P2 = 500 * Y(1:2,:) ./ Y([3 3],:) + [320; 240] + 0.3 * randn (2, 300);
%! [T, ok, info] = keyverify (P1, P2, [1:300; 1:300], "Model", "fundamental", "MaxDistance", 1.5);
%! assert (info.status, "degenerate");
%! assert (info.degeneracy, "planar");
%! assert (T, []);
%! assert (! isempty (strfind (info.message, "homography")));
%! [T, ok, info] = keyverify (P1, P2, [1:300; 1:300], "Model", "fundamental", "MaxDistance", 1.5, ...
%!                            "KeepWeak", true);
%! assert (size (T), [3 3]);
%! assert (nnz (ok) > 290);
%! ## and the homography itself is found
%! [~, ~, info] = keyverify (P1, P2, [1:300; 1:300]);
%! assert (info.status, "ok");
%! assert (info.degeneracy, "");
%! ## 28 matches of a homography among 2,000 random ones, six on a short line,
%! ## 17 in a disc 8 px across and five in a short row far off: significant, but
%! ## loose at the far corners of their box ('partial')
%! rand ("twister", 4);
%! a = 2 * pi * rand (1, 17); d = 8 * sqrt (rand (1, 17));
%! X = [100 + 117 * (0:5) / 5, 600 + d .* cos(a), 850 + 20 * (0:4);
%!      100 + 139 * (0:5) / 5, 300 + d .* sin(a), 700 + 5 * (0:4)];
%! G = [0.9 0.05 30; -0.04 1.1 20; 1e-4 -5e-5 1];
%! Y = G * [X; ones(1, 28)];
%! Y = Y(1:2,:) ./ Y([3 3],:) + 2 * rand (2, 28) - 1;
%! P1 = [X, rand(2, 2000) .* [1000; 800]];
%! P2 = [Y, rand(2, 2000) .* [1000; 800]];
%! score = [0.5 * rand(1, 28), 0.5 + 0.5 * rand(1, 2000)];
%! [T, ok, info] = keyverify (P1, P2, [1:2028; 1:2028], "Score", score);
%! assert (info.status, "degenerate");
%! assert (info.degeneracy, "partial");
%! assert (T, []);
%! assert (! isempty (strfind (info.message, "corners")));

%!test
%! ## 'Score': samples from the best-scored matches first; 60 true matches among
%! ## 940 wrong ones, ranked a little better on average, are found in few samples
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! [F1, F2, M, truth] = mapped_frames (H, 1000, 0.94, 0.5, 11);
%! rand ("seed", 12);
%! R = 0.5 + 0.5 * rand (1, 1000);
%! R(truth) = 0.4 + 0.5 * rand (1, nnz (truth));
%! [T, ok, info] = keyverify (F1, F2, M, "Score", R);
%! assert (info.status, "ok");
%! assert (corner_error (T, H) < 3);
%! assert (! any (ok & ! truth));
%! assert (info.iterations < 2000);
%! [~, ~, uniform] = keyverify (F1, F2, M, "Score", []);
%! assert (uniform.iterations > info.iterations);

%!error id=keysift:keyverify:badScore keyverify ([1 2; 3 4], [1 2; 3 4], [1 2; 1 2], "Score", [1 2 3])
%!error id=keysift:keyverify:badScore keyverify ([1 2; 3 4], [1 2; 3 4], [1 2; 1 2], "Score", {1, 2})
%!error <'Score' must be a real vector of one value per match> keyverify ([1 2; 3 4], [1 2; 3 4], [1 2; 1 2], "Score", [1i 2])

%!test
%! ## a common scale of the coordinates, with the threshold in the same units,
%! ## changes neither the inliers nor the model, even where squares overflow
%! H = [0.8 0.1 40; -0.05 0.9 25; 2e-4 -1e-4 1];
%! [F1, F2, M] = mapped_frames (H, 100, 0.3, 0, 5);
%! [T, ok, info] = keyverify (F1, F2, M);
%! assert (info.status, "ok");
%! for s = [1e200 1e-200]
%!   [Ts, oks, infos] = keyverify (F1 * s, F2 * s, M, "MaxDistance", 3 * s);
%!   assert (infos.status, "ok");
%!   assert (isequal (oks, ok));
%!   assert (Ts .* [1 1 1/s; 1 1 1/s; s s 1], T, 1e-9 * max (abs (T(:))));
%!   assert (infos.residual / s, info.residual, 1e-9);
%! endfor

%!test
%! ## a logical or char M is refused for its class, not its shape
%! F = [1 2 3 4; 5 6 7 8];
%! for c = {true(2, 4), "logical"; ["abcd"; "abcd"], "char"}.'
%!   try
%!     keyverify (F, F, c{1});
%!     error ("no error");
%!   catch err
%!     assert (err.identifier, "keysift:keyverify:badMatchClass");
%!     assert (err.message, ["keyverify: M must be numeric column indices, not " c{2}]);
%!   end_try_catch
%! endfor
