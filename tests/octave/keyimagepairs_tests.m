## keyimagepairs: the pairs of each method, retrieval finding the views of one
## scene among others, the same pairs on every run and thread count, from files as
## from matrices, and the host's random state left alone.

1;
%!function [D, scene] = views ()
%!  ## two scenes (the sample photographs), four views each (as they are, turned a
%!  ## quarter, half the size, the middle two thirds), shuffled
%!  D = cell (1, 8);
%!  scene = zeros (1, 8);
%!  order = [5 2 7 4 1 8 3 6];
%!  k = 0;
%!  for s = 1:2
%!    P = imread (file_in_loadpath ({"coffee.png", "chelsea.png"}{s}));
%!    [h, w, ~] = size (P);
%!    for v = {P, rot90(P), P(1:2:end, 1:2:end, :), P(round(h/6):round(5*h/6), round(w/6):round(5*w/6), :)}
%!      k = k + 1;
%!      [~, D{order(k)}] = keyextract (v{1}, "FirstOctave", 0, "DescriptorClass", "uint8");
%!      scene(order(k)) = s;
%!    endfor
%!  endfor
%!endfunction

%!shared D, scene
%! [D, scene] = views ();

%!test
%! ## each image's three neighbours are the other views of its scene
%! P = keyimagepairs (D, "Method", "retrieval", "Neighbours", 3);
%! assert (all (P(1,:) < P(2,:)));
%! assert (P, unique (P.', "rows").');
%! assert (scene(P(1,:)), scene(P(2,:)));
%! assert (columns (P), 12);
%! ## with two neighbours, still only views of one scene
%! P = keyimagepairs (D, "Method", "retrieval", "Neighbours", 2);
%! assert (scene(P(1,:)), scene(P(2,:)));

%!test
%! ## the same pairs on every run and thread count, another seed also right here,
%! ## and the host's random generators untouched
%! rand ("seed", 5); randn ("state", 7); rand ("state", 9);
%! r = rand ("state"); rn = randn ("state");
%! P = keyimagepairs (D, "Method", "retrieval", "Neighbours", 3, "Threads", 1);
%! for t = [1 2 7 16]
%!   assert (keyimagepairs (D, "Method", "retrieval", "Neighbours", 3, "Threads", t), P);
%! endfor
%! assert (rand ("state"), r);
%! assert (randn ("state"), rn);
%! P2 = keyimagepairs (D, "Method", "retrieval", "Neighbours", 3, "Seed", 12345);
%! assert (scene(P2(1,:)), scene(P2(2,:)));

%!test
%! ## the files of keybatch('extract') give the pairs of their descriptors; double,
%! ## single and int8 descriptors find the scenes as uint8 ones do
%! d = tempname ();
%! mkdir (d);
%! unwind_protect
%!   files = cell (1, 8);
%!   for k = 1:8
%!     descrs = D{k};
%!     frames = zeros (4, columns (descrs));
%!     files{k} = fullfile (d, sprintf ("%d.jpg.mat", k));
%!     save ("-v7", files{k}, "frames", "descrs");
%!   endfor
%!   want = keyimagepairs (D, "Method", "retrieval", "Neighbours", 3);
%!   assert (keyimagepairs (files, "Method", "retrieval", "Neighbours", 3), want);
%!   assert (keyimagepairs (files), keyimagepairs (D));
%!   x = 1;
%!   save ("-v7", files{3}, "x");
%!   fail ("keyimagepairs (files, 'Method', 'retrieval', 'Neighbours', 3)", ...
%!         "keyimagepairs: the file '.*3.jpg.mat' holds no variable descrs");
%!   fail ("keyimagepairs ({files{1}, files{2}, fullfile(d, 'none.mat')}, 'Method', 'retrieval', 'Neighbours', 1)", ...
%!         "keyimagepairs: cannot find the file");
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (d, "s");
%! end_unwind_protect
%! for c = {@(x) double (x) / 512, @(x) single (x), @(x) int8 (double (x) - 128)}
%!   P = keyimagepairs (cellfun (c{1}, D, "UniformOutput", false), "Method", "retrieval", "Neighbours", 3);
%!   assert (scene(P(1,:)), scene(P(2,:)));
%!   assert (columns (P), 12);
%! endfor

%!test
%! ## the methods' lists: sizes and order; an image without descriptors; few images
%! n = 7;
%! E = keyimagepairs (cell (1, n));
%! assert (E, nchoosek (1:n, 2).');
%! S = keyimagepairs (cell (1, n), "Method", "sequential", "Neighbours", 3);
%! assert (all (S(2,:) - S(1,:) <= 3) && columns (S) == 3 * n - 6);
%! assert (S, E(:, E(2,:) - E(1,:) <= 3));
%! assert (keyimagepairs (D(1:3), "Method", "retrieval", "Neighbours", 5), [1 1 2; 2 3 3]);
%! Dz = D;
%! Dz{4} = zeros (128, 0, "uint8");
%! Dz{5} = [];
%! P = keyimagepairs (Dz, "Method", "retrieval", "Neighbours", 1);
%! assert (all (P(:) >= 1 & P(:) <= 8));
%! assert (keyimagepairs ({[], zeros(0, 3)}, "Method", "retrieval", "Neighbours", 1), [1; 2]);
%! assert (keyimagepairs ({[], [], []}, "Method", "retrieval", "Neighbours", 1), [1 1; 2 3]);
