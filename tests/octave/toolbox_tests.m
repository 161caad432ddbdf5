## The toolbox as a user calls it: keyextract, keypair, the drawing functions and
## keydemo together, on the sample photographs. The tests beside each function
## (in toolbox/NAME.m) run here too; keyextract's own are in keyextract_tests.m.

1;
%!function check_function_tests (name)
%!  [n, nmax] = test (name, "quiet", stdout);
%!  if (nmax == 0 || n != nmax)
%!    error ("%s: %d of %d tests passed", name, n, nmax);
%!  endif
%!endfunction

%!test check_function_tests ("keypipeline");
%!test check_function_tests ("keymatch");
%!test check_function_tests ("keymatchindex");
%!test check_function_tests ("keywrite");
%!test check_function_tests ("keyread");
%!test check_function_tests ("keywritematches");
%!test check_function_tests ("keymatchimage");
%!test check_function_tests ("keyframesimage");
%!test check_function_tests ("keydemo");
%!test check_function_tests ("keyverify");
%!test check_function_tests ("keysample");

%!shared I, F, D
%! I = imread (file_in_loadpath ("coffee.png"));
%! I = I(51:350, 101:500, :);
%! [F, D] = keyextract (I);

%!test
%! ## a view turned by 90 degrees: the frames move with it and the matches are right
%! J = rot90 (I);                          # J(i, j) = I(j, N + 1 - i)
%! N = columns (I);
%! H = [0 1 0; -1 0 N + 1; 0 0 1];         # (x, y) of I goes to (y, N + 1 - x) of J
%! [F2, D2] = keyextract (J);
%! M = keypair (D, D2);
%! [R, ok] = keymatchimage (I, J, F, F2, M, "Transform", H);
%! assert (columns (M) > 100);
%! assert (mean (ok) > 0.95);
%! ## matched frames agree in scale and turn by 90 degrees (theta grows from +x to +y,
%! ## so a turn of the image that takes +x to -y subtracts pi/2)
%! g = M(:, ok);
%! assert (median (abs (F2(3, g(2, :)) ./ F(3, g(1, :)) - 1)) < 0.05);
%! dtheta = mod (F2(4, g(2, :)) - F(4, g(1, :)) + pi / 2 + pi, 2 * pi) - pi;
%! assert (median (abs (dtheta)) < 0.1);
%! assert (size (R), [max(rows(I), rows(J)), columns(I)+columns(J), 3]);

%!test
%! ## the drawings of real frames and matches go through a PNG file unchanged
%! f = [tempname() ".png"];
%! A = keyframesimage (I, F(:, 1:50));
%! imwrite (A, f);
%! assert (imread (f), A);
%! B = keymatchimage (I, I, F, F, [1:50; 1:50]);
%! imwrite (B, f);
%! assert (imread (f), B);
%! delete (f);
%! ## something was drawn, and only near the frames
%! changed = any (A != I, 3);
%! assert (nnz (changed) > 0);
%! [r, c] = find (changed);
%! ## each changed pixel lies within a pixel of some frame's circle (radius 3 sigma)
%! d = min (hypot (c' - F(1, 1:50)', r' - F(2, 1:50)') - 3 * F(3, 1:50)', [], 1);
%! assert (max (d) <= 1);

%!test
%! ## an image matched against itself: every descriptor finds its own frame
%! M = keypair (D, D);
%! assert (columns (M) > 0.9 * columns (D));
%! dup = M(1, :) != M(2, :);
%! ## frames that differ only in orientation may match each other
%! assert (F(1:3, M(1, dup)), F(1:3, M(2, dup)));

%!test
%! ## the demo: a summary with the times of every stage, and matches.png
%! here = pwd ();
%! d = tempname ();
%! mkdir (d);
%! unwind_protect
%!   cd (d);
%!   out = evalc ("R = keydemo ();");
%!   assert (exist (fullfile (d, "matches.png"), "file") == 2);
%!   P = imread (fullfile (d, "matches.png"));
%!   ## the two views, and below them the legend: the title, the counts and the
%!   ## colours' meaning, three lines of 22 pixels (the font at twice its size)
%!   assert (size (P), [max(rows(R.I1), rows(R.I2)) + 3 * 22 + 12, columns(R.I1)+columns(R.I2), 3]);
%! unwind_protect_cleanup
%!   cd (here);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (d, "s");
%! end_unwind_protect
%! assert (! isempty (strfind (out, "scale space")));
%! assert (! isempty (strfind (out, sprintf ("%d matches", R.nmatches))));
%! assert (! isempty (strfind (out, "matches.png")));
%! assert (R.nmatches > 150);
%! assert (R.precision > 0.85);

%!test
%! ## without the compiled parts on the path, the functions that need them say
%! ## which are missing and how to get them
%! mexdir = fileparts (which ("keymatch_core"));
%! cases = {"keymatch",  @() keymatch ([1; 2], [1; 2]),          "the compiled part keymatch_core is";
%!          "keymatchindex", @() keymatchindex ([1 2; 3 4]),      "the compiled part keymatch_core is";
%!          "keyimagepairs", @() keyimagepairs ({[1; 2], [3; 4]}), "the compiled part keyimagepairs_core is";
%!          "keyverify", @() keyverify (ones (2, 4), ones (2, 4), [1:4; 1:4]), "the compiled part keyverify_core is";
%!          "keydemo",   @() keydemo (),                          "the compiled parts keyextract, keypair, keyverify_core, gaussblur are"};
%! rmpath (mexdir);
%! unwind_protect
%!   for k = 1:rows (cases)
%!     try
%!       cases{k, 2} ();
%!       error ("%s did not fail", cases{k, 1});
%!     catch err
%!       assert (err.identifier, ["keysift:" cases{k, 1} ":noModule"]);
%!       assert (err.message, [cases{k, 1} ": " cases{k, 3} " not on the path: addpath the build " ...
%!                             "folder (build/mex after 'bash scripts/run.sh build') or run " ...
%!                             "keysift_build, which compiles the parts into the toolbox folder"]);
%!     end_try_catch
%!   endfor
%! unwind_protect_cleanup
%!   addpath (mexdir);
%! end_unwind_protect
%! assert (keymatch ([1; 2], [1; 2]), [1; 1]);

%!test
%! ## a misspelt option name is refused with the nearest known name (a third of its
%! ## letters off at most, any case, a swap of neighbours one change), and a name
%! ## near none with the list of the names; keyextract's gateway and keypipeline
%! ## word it alike
%! A = uint8 ([1 2; 3 4]);
%! cases = {@keymatch, {A, A}, "Ration", "; did you mean 'Ratio'?"
%!          @keymatch, {A, A}, "maxdistanse", "; did you mean 'MaxDistance'?"
%!          @keymatchindex, {A}, "Tree", "; did you mean 'Trees'?"
%!          @keyimagepairs, {{}}, "Neighbors", "; did you mean 'Neighbours'?"
%!          @keyverify, {ones(2), ones(2), [1; 1]}, "Threshold", ...
%!            "; the options are 'Model', 'MaxDistance', 'Confidence', 'MaxIterations', 'Seed', 'Score', 'KeepWeak'"
%!          @keymatchimage, {A, A, ones(2, 1), ones(2, 1), [1; 1]}, "Transfrom", "; did you mean 'Transform'?"
%!          @keyframesimage, {A, [1; 1]}, "Colour", "; did you mean 'Color'?"
%!          @keysift_build, {tempdir()}, "Jobs", "; the options are 'Only', 'Verbose'"
%!          @keydemo, {"", ""}, "Angel", "; did you mean 'Angle'?"};
%! for k = 1:rows (cases)
%!   [fn, args, name, hint] = cases{k, :};
%!   try
%!     fn (args{:}, name, 1);
%!     error ("%s accepted the option %s", func2str (fn), name);
%!   catch err
%!     assert (err.identifier, ["keysift:" func2str(fn) ":unknownOption"]);
%!     assert (err.message, sprintf ("%s: unknown option '%s'%s", func2str (fn), name, hint));
%!   end_try_catch
%! endfor
%! for name = {"PeakTreshold", "peakthreshold2", "Level", "Octave", "Upright2", "Thread", "Bogus", "", ...
%!             repmat("x", 1, 201)}
%!   msg = {};
%!   for fn = {@keyextract, @keypipeline}
%!     try
%!       fn{1} (ones (8), name{1}, 1);
%!     catch err
%!       msg{end+1} = regexprep (err.message, "^\\w+: ", "");
%!     end_try_catch
%!   endfor
%!   assert (numel (msg), 2);
%!   assert (msg{1}, msg{2});
%! endfor

%!test
%! ## without a display (octave-cli on a server), a drawing asked to be shown is
%! ## refused in one line that says what to do, before any graphics toolkit starts
%! if (have_window_system () || ! isempty (get (0, "currentfigure")))
%!   return;
%! endif
%! I = zeros (20, 30, "uint8");
%! cases = {"keyframesimage", @() keyframesimage (I, [10; 10; 2; 0]);
%!          "keymatchimage", @() keymatchimage (I, I, [10; 10], [12; 10], [1; 1])};
%! for k = 1:rows (cases)
%!   [name, show] = cases{k, :};
%!   try
%!     show ();
%!     error ("%s showed a picture without a display", name);
%!   catch err
%!     assert (err.identifier, ["keysift:" name ":noDisplay"]);
%!     assert (err.message, sprintf (["%s: there is no display to show the picture on; ask for the array " ...
%!                                    "instead, J = %s(...), and save it with imwrite(J, '%s.png')"], name, name, name));
%!   end_try_catch
%!   assert (isempty (get (0, "currentfigure")));
%! endfor
