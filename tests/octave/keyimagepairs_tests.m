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
%! E = keyimagepairs (repmat ({ones(128, 1)}, 1, n));
%! assert (E, nchoosek (1:n, 2).');
%! S = keyimagepairs (repmat ({ones(128, 1)}, 1, n), "Method", "sequential", "Neighbours", 3);
%! assert (all (S(2,:) - S(1,:) <= 3) && columns (S) == 3 * n - 6);
%! assert (S, E(:, E(2,:) - E(1,:) <= 3));
%! assert (keyimagepairs (D(1:3), "Method", "retrieval", "Neighbours", 5), [1 1 2; 2 3 3]);
%! Dz = D;
%! Dz{4} = zeros (128, 0, "uint8");
%! Dz{5} = [];
%! P = keyimagepairs (Dz, "Method", "retrieval", "Neighbours", 1);
%! assert (all (P(:) >= 1 & P(:) <= 8) && ! any (ismember (P(:), [4 5])));
%! assert (! any (ismember (keyimagepairs (Dz)(:), [4 5])));
%! assert (keyimagepairs ({[], zeros(0, 3)}, "Method", "retrieval", "Neighbours", 1), zeros (2, 0));
%! assert (keyimagepairs ({[], [], []}, "Method", "retrieval", "Neighbours", 1), zeros (2, 0));
%! assert (keyimagepairs (cell (1, n)), zeros (2, 0));

%!test
%! ## keybatch('pairs'): the pairs file of a features folder, which 'match' then
%! ## reads; names with blanks and quotes; an image without features left out; a
%! ## rerun does nothing; PAIRS outside LIST's folder and bad options refused
%! d = tempname ();
%! mkdir (d);
%! unwind_protect
%!   names = {"a 1.png", "\"b\".png", "c.png", "d.png", "e.png", "f.png"};
%!   I = imread (file_in_loadpath ("coffee.png"));
%!   J = imread (file_in_loadpath ("chelsea.png"));
%!   views = {I, rot90(I), I(1:2:end, 1:2:end, :), J, rot90(J), J(1:2:end, 1:2:end, :)};
%!   order = [4 1 5 2 6 3];   # scenes: a 1, c, e are coffee; "b", d, f chelsea
%!   for k = 1:6
%!     imwrite (views{order(k)}, fullfile (d, names{k}));
%!   endfor
%!   list = fullfile (d, "list.txt");
%!   fid = fopen (list, "w");
%!   fprintf (fid, "%s\n", names{:}, "missing.png");
%!   fclose (fid);
%!   feat = fullfile (d, "features");
%!   S = keybatch ("extract", list, feat, "Verbose", false, "FirstOctave", 0);
%!   assert ([S.done S.failed], [6 1]);
%!   pairs = fullfile (d, "pairs.txt");
%!   S = keybatch ("pairs", list, feat, pairs, "Method", "retrieval", "Neighbours", 2, "Verbose", false);
%!   assert ([S.total S.done S.skipped S.failed S.pairs], [7 6 0 1 6]);
%!   assert (S.failures{1}, "missing.png");
%!   lines = strsplit (strtrim (fileread (pairs)), "\n");
%!   assert (numel (lines), 6);
%!   scene = containers.Map (names, {1, 2, 1, 2, 1, 2});
%!   q = "\"\"\"b\"\".png\"";   # "b".png as the pairs file writes it
%!   for k = 1:6
%!     ab = strsplit (strrep (lines{k}, q, "\"b\".png"), "\t");
%!     assert (scene(ab{1}), scene(ab{2}));
%!   endfor
%!   M = keybatch ("match", pairs, feat, fullfile (d, "matches"), "Verbose", false);
%!   assert ([M.total M.done M.failed], [6 6 0]);
%!   before = fileread (pairs);
%!   S = keybatch ("pairs", list, feat, pairs, "Method", "retrieval", "Verbose", false);
%!   assert ([S.done S.skipped S.pairs], [0 7 0]);
%!   assert (fileread (pairs), before);
%!   ## every pair by default, as keyimagepairs
%!   S = keybatch ("pairs", list, feat, fullfile (d, "all.txt"), "Verbose", false);
%!   assert (S.pairs, 15);
%!   fail ("keybatch ('pairs', list, feat, fullfile (feat, 'p.txt'))", "PAIRS must be in the folder of LIST");
%!   fail ("keybatch ('pairs', list, feat, pairs, 'Ratio', 0.8)", "unknown option 'Ratio' for 'pairs'");
%!   fail ("keybatch ('pairs', list, feat, pairs, 'Method', 'all')", ...
%!         "the options for keyimagepairs are not valid: keyimagepairs: 'Method' must be");
%!   fail ("keybatch ('pairs', list, feat)", "usage: keybatch\\('pairs', LIST, FEATDIR, PAIRS, ...\\)");
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (d, "s");
%! end_unwind_protect

%!test
%! ## In a child Octave under ulimit -v 4 GB: retrieval (training, words and
%! ## ranking) on every core the child may use; then every pair of 40,000 images
%! ## (25.6 GB of pairs with the host's copy) and the ranking of 40,000 images
%! ## with 39,999 neighbours each, both refused before anything is allocated,
%! ## with what the call needs and what each limit leaves; then retrieval again,
%! ## as before, the process no larger for the refusals.
%! retrieve = "keyimagepairs (D, 'Method', 'retrieval', 'Neighbours', 2, 'Threads', nproc ())";
%! [lines, vm] = limited_calls (4000000, {"rand ('seed', 3);", "D = cell (1, 8);", ...
%!                                  "for k = 1:8, D{k} = uint8 (255 * rand (128, 300)); end"}, ...
%!                        {["P0 = " retrieve], "keyimagepairs (repmat ({ones(4, 1)}, 1, 40000))", ...
%!                         "keyimagepairs_core ('rank', [0; 0], ones (1, 40000), ones (1, 40000), 39999, 1)", ...
%!                         ["assert (isequal (" retrieve ", P0))"]});
%! if (isempty (lines))
%!   return;
%! endif
%! assert (numel (lines), 4, strjoin (lines, "\n"));
%! assert (! any (isnan (vm([1 4]))) && vm(4) - vm(1) <= 32 * 1024, strjoin (lines, "\n"));
%! assert_refused (lines{2}, "keyimagepairs_core", "the list of pairs", "for this many images", "fewer images", 4e6);
%! assert_refused (lines{3}, "keyimagepairs_core", "the ranking", "for these images and 'Neighbours'", ...
%!                 "fewer images", 4e6);
