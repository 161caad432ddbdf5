## Bad input, module by module, as a user could pass it from Octave.
##
## Each module has a valid base call and a table with one row per argument. Every
## row replaces that one argument of the base call by a wrong class (single, int8,
## uint8, logical, char, cell, struct, complex, sparse: made from the valid value),
## by values of a wrong shape, by empty arrays, and by the valid value's size filled
## with NaN and with Inf, and names what each must give: the module's exact message
## (after Octave's "NAME: " prefix) or the defined result. A defined result is
## checked for the class, size and values of every output and for what the call
## printed. Every refusal must carry an identifier keysift:NAME:WHAT. All failing
## cases of a table are listed together.
##
## Row layout: {position, message for a wrong class, {class, expected} exceptions,
##              {value, expected} wrong shapes, {value, expected} empties,
##              expected for NaN, expected for Inf}.
## An expectation is a message (char) or a check made by gives, gives_notice,
## gives_size or gives_frames. Empty arrays with a size beyond 2^31 - 1, which only a
## host with 64-bit sizes can pass, must be refused, not truncated.

1;
%!function v = bad_value (kind, base)
%!  ## The valid value turned into the wrong class KIND.
%!  if (ischar (base))
%!    base = double (base);
%!  endif
%!  switch (kind)
%!    case "single"
%!      v = single (base);
%!    case "int8"
%!      v = int8 (base);
%!    case "uint8"
%!      v = uint8 (base);
%!    case "logical"
%!      v = logical (base);
%!    case "char"
%!      v = char (max (0, min (127, round (base))));
%!    case "cell"
%!      v = {base};
%!    case "struct"
%!      v = struct ("value", {base});
%!    case "complex"
%!      v = complex (base, ones (size (base)));
%!    case "sparse"
%!      v = sparse (base(:,:,1));
%!  endswitch
%!endfunction

%!function ok = same_array (got, want)
%!  ok = strcmp (class (got), class (want)) && isreal (got) == isreal (want) ...
%!       && issparse (got) == issparse (want) && isequal (size (got), size (want)) ...
%!       && isequaln (got, want);
%!endfunction

%!function e = gives (varargin)
%!  ## These outputs, exactly, and nothing printed.
%!  want = varargin;
%!  e = @(o, printed) isempty (printed) && numel (o) >= numel (want) ...
%!                    && all (cellfun (@same_array, o(1:numel (want)), want));
%!endfunction

%!function e = gives_notice (pattern, varargin)
%!  ## These outputs, and a printed notice matching PATTERN.
%!  want = varargin;
%!  e = @(o, printed) ! isempty (regexp (printed, pattern, "once")) ...
%!                    && all (cellfun (@same_array, o(1:numel (want)), want));
%!endfunction

%!function e = gives_size (r, c)
%!  ## A real double R x C first output whose values are not defined; nothing printed.
%!  e = @(o, printed) isempty (printed) && isa (o{1}, "double") && isreal (o{1}) ...
%!                    && ! issparse (o{1}) && isequal (size (o{1}), [r c]);
%!endfunction

%!function e = gives_frames (P)
%!  ## keyangle: at least one oriented frame per column of P, each repeating it,
%!  ## with an angle in [0, 2 pi]; nothing printed.
%!  e = @(o, printed) isempty (printed) && isa (o{1}, "double") && isreal (o{1}) ...
%!                    && rows (o{1}) == 4 && columns (o{1}) >= columns (P) ...
%!                    && all (ismember (o{1}(1:3,:).', P.', "rows")) ...
%!                    && all (o{1}(4,:) >= 0 & o{1}(4,:) <= 6.28318530717958);
%!endfunction

%!function why = try_case (name, args, nout, expect)
%!  ## "" when the call gives what EXPECT says, otherwise what it gave instead.
%!  o = cell (1, nout);
%!  why = "";
%!  try
%!    printed = evalc ("[o{:}] = feval (name, args{:});");
%!  catch err
%!    if (! ischar (expect))
%!      why = sprintf ("error \"%s\" instead of a result", err.message);
%!    elseif (! strcmp (err.message, [name ": " expect]))
%!      why = sprintf ("error \"%s\" instead of \"%s\"", err.message, expect);
%!    elseif (isempty (regexp (err.identifier, ["^keysift:" name ":[A-Za-z]\\w*$"], "once")))
%!      why = sprintf ("error \"%s\" with the identifier \"%s\", not keysift:%s:WHAT", ...
%!                     err.message, err.identifier, name);
%!    endif
%!    return;
%!  end_try_catch
%!  if (ischar (expect))
%!    why = sprintf ("a result instead of \"%s\"", expect);
%!  elseif (! expect (o, printed))
%!    why = sprintf ("not the defined result (printed \"%s\")", strtrim (printed));
%!  endif
%!endfunction

%!function failures = run_table (name, base, nout, table)
%!  ## Every case of every row; the list of those that did not give what they should.
%!  kinds = {"single", "int8", "uint8", "logical", "char", "cell", "struct", "complex", "sparse"};
%!  failures = {};
%!  if (! isempty (why = try_case (name, base, nout, @(o, p) true)))
%!    failures{end+1} = sprintf ("%s: the base call fails: %s", name, why);
%!    return;
%!  endif
%!  for r = 1:rows (table)
%!    [pos, class_msg, except, shapes, empties, nan_expect, inf_expect] = table{r,:};
%!    cases = cell (0, 3);
%!    for k = 1:numel (kinds)
%!      expect = class_msg;
%!      hit = [];
%!      if (! isempty (except))
%!        hit = find (strcmp (except(:,1), kinds{k}));
%!      endif
%!      if (! isempty (hit))
%!        expect = except{hit,2};
%!      endif
%!      cases(end+1,:) = {kinds{k}, bad_value(kinds{k}, base{pos}), expect};
%!    endfor
%!    for k = 1:rows (shapes)
%!      cases(end+1,:) = {sprintf("shape %s", mat2str (size (shapes{k,1}))), shapes{k,:}};
%!    endfor
%!    for k = 1:rows (empties)
%!      cases(end+1,:) = {sprintf("empty %s %s", class (empties{k,1}), mat2str (size (empties{k,1}))), empties{k,:}};
%!    endfor
%!    cases(end+1,:) = {"NaN", NaN(size (base{pos})), nan_expect};
%!    cases(end+1,:) = {"Inf", Inf(size (base{pos})), inf_expect};
%!    for k = 1:rows (cases)
%!      args = base;
%!      args{pos} = cases{k,2};
%!      why = try_case (name, args, nout, cases{k,3});
%!      if (! isempty (why))
%!        failures{end+1} = sprintf ("%s argument %d, %s: %s", name, pos, cases{k,1}, why);
%!      endif
%!    endfor
%!  endfor
%!endfunction

%!function check_table (name, base, nout, table)
%!  failures = run_table (name, base, nout, table);
%!  if (! isempty (failures))
%!    error ("%d bad-input cases failed:\n  %s", numel (failures), strjoin (failures, "\n  "));
%!  endif
%!endfunction

%!function G = dog_bump ()
%!  ## A 5 x 5 x 5 octave with one round maximum at (2, 2, 2), 0-based.
%!  [y, x, l] = ndgrid (0:4);
%!  G = 10 - ((x - 2) .^ 2 + (y - 2) .^ 2 + (l - 2) .^ 2);
%!endfunction

%!function G = smooth_octave (M, N, L)
%!  ## Levels with gradients in every direction.
%!  [x, y] = meshgrid (0:N-1, 0:M-1);
%!  G = zeros (M, N, L);
%!  for l = 1:L
%!    G(:,:,l) = sin (x / (2 + l)) + cos (y / (3 + l)) + 0.01 * x .* y;
%!  endfor
%!endfunction

## gaussblur (I, S). The S message ends in a newline, which Octave drops.
%!test
%! I = magic (4);
%! two_d = "I must be a two dimensional array and S a scalar.";
%! real = "All arguments must be real.";
%! check_table ("gaussblur", {I, 1}, 1, {
%!   1, real, {}, {ones(2, 2, 2), two_d; zeros(0, 2^31), "I is too large: its number of elements must fit in a 32-bit int."}, ...
%!      {[], gives(zeros (0, 0)); zeros(0, 4), gives(zeros (0, 4)); zeros(3, 0), gives(zeros (3, 0))}, ...
%!      gives(NaN (4)), gives(Inf (4))
%!   2, real, {}, {[1 2], "S must be a scalar."; ones(1, 1, 2), two_d}, ...
%!      {[], "S must be a scalar."; zeros(1, 0), "S must be a scalar."}, ...
%!      gives(I), "S is too large: the filter half-width ceil(4*S) must not exceed 1073741823."
%! });

## peakfind (F, THRESHOLD, P)
%!test
%! F = [0 0 0; 0 1 0; 0 0 0];
%! none = gives (zeros (1, 0));
%! P_msg = "P must be a non-negative integer";
%! check_table ("peakfind", {F, -Inf, 2}, 1, {
%!   1, "Input must be real matrix.", {}, ...
%!      {[0 1 0 2 0], none; cat(3, F, 2 * F), gives([5 14]); cat(4, F, F), gives([5 14]); ...
%!       zeros(0, 2^31), "F is too large: its number of elements must fit in a 32-bit int."}, ...
%!      {[], none; zeros(3, 0), none; zeros(3, 3, 0), none}, none, none
%!   2, "THRESHOLD must be a real scalar.", {}, {[0 1], "THRESHOLD must be a real scalar."}, ...
%!      {[], "THRESHOLD must be a real scalar."}, none, none
%!   3, P_msg, {}, {[1 2], P_msg}, {[], P_msg}, ...
%!      P_msg, "P must not be greater than the number of dimensions"
%! });

## keyfit (P, G, SMIN, THRESHOLD, R)
%!test
%! G = dog_bump ();
%! none = gives (zeros (3, 0));
%! G_msg = "G must be a three dimensional real array.";
%! small = "All dimensions of DOG must be not less than 3.";
%! check_table ("keyfit", {[2; 2; 2], G, 0, 0.01, 10}, 1, {
%!   1, "P must be a 3xK real matrix", {}, ...
%!      {[2; 2], "P must be a 3xK real matrix"; ones(3, 1, 2), "P must be a 3xK real matrix"; ...
%!       [2 2 2], "P must be a 3xK real matrix"}, ...
%!      {[], "P must be a 3xK real matrix"; zeros(3, 0), none}, none, none
%!   2, G_msg, {}, {G(:,:,1), G_msg; G(:,:,1:2), small; G(1:2,:,:), small; ones(5, 5, 5, 2), G_msg}, ...
%!      {[], G_msg; zeros(3, 3, 0), small; zeros(0, 5, 5), small}, none, none
%!   3, "SMIN must be a real scalar.", {}, {[0 0], "SMIN must be a real scalar."}, ...
%!      {[], "SMIN must be a real scalar."}, none, none
%!   4, "THRESHOLD must be a real scalar.", {}, {[0 0], "THRESHOLD must be a real scalar."}, ...
%!      {[], "THRESHOLD must be a real scalar."}, none, none
%!   5, "R must be a real scalar.", {}, {[10; 10], "R must be a real scalar."}, ...
%!      {[], "R must be a real scalar."}, none, none
%! });
%! ## The base call keeps its keypoint, exactly where it was.
%! assert (keyfit ([2; 2; 2], G, 0, 0.01, 10), [2; 2; 2]);

## keyangle (P, SSO, S, SMIN, SIGMA0). A keypoint outside the octave prints a notice.
%!test
%! P = [1; 1; 1];   # next to the corner, so that a 2 x 2 octave still holds it
%! SSO = smooth_octave (12, 12, 3);
%! none = gives (zeros (4, 0));
%! dropped = gives_notice ("^Dropping 0: W -?\\d+ x -?\\d+ y -?\\d+ si \\[-?\\d+,\\d+,\\d+,\\d+\\]\n$", zeros (4, 0));
%! three_d = "SSO must be a three dimensional array";
%! P_msg = "P should be a 3xK real matrix";
%! check_table ("keyangle", {P, SSO, 3, 0, 1.6}, 1, {
%!   1, P_msg, {}, {[1; 1], P_msg; ones(3, 1, 2), P_msg; P.', P_msg}, {[], P_msg; zeros(3, 0), none}, ...
%!      dropped, dropped
%!   2, "SSO must be a real double array", {"cell", three_d; "struct", three_d; "sparse", three_d}, ...
%!      {SSO(:,:,1), three_d; ones(12, 12, 3, 2), three_d; SSO(1:2,1:2,:), none; ...
%!       zeros(0, 2^31, 3), "SSO is too large: its number of elements must fit in a 32-bit int."}, ...
%!      {[], three_d; zeros(0, 0, 3), dropped; zeros(12, 12, 0), dropped}, none, none
%!   3, "S should be a real scalar", {}, {[3 3], "S should be a real scalar"}, ...
%!      {[], "S should be a real scalar"}, none, none
%!   4, "SMIN should be a real scalar", {}, {[0; 0], "SMIN should be a real scalar"}, ...
%!      {[], "SMIN should be a real scalar"}, dropped, dropped
%!   5, "SIGMA0 should be a real scalar", {}, {[1.6 1.6], "SIGMA0 should be a real scalar"}, ...
%!      {[], "SIGMA0 should be a real scalar"}, none, none
%! });
%! ## The base call orients its keypoint.
%! assert (feval (gives_frames (P), {keyangle(P, SSO, 3, 0, 1.6)}, ""));

## keysig in standard mode (G, P, SIGMA0, S, SMIN, options), every option given.
%!test
%! G = smooth_octave (20, 20, 3);
%! P = [10; 10; 1; 0.5];
%! D = keysig (G, P, 1.6, 3, 0);
%! assert (any (D > 0));
%! zero = gives (zeros (128, 1));
%! string = "The first argument in a property-value pair should be a string";
%! either = "P should be either a 3xK or a 4xK matrix.";
%! base = {G, P, 1.6, 3, 0, "Magnif", 3, "NumSpatialBins", 4, "NumOrientBins", 8};
%! ## Every option name (positions 6, 8 and 10) by the same row.
%! name_row = @(pos) {pos, string, {"char", gives(D)}, ...
%!                    {[base{pos}; base{pos}], string; base{pos}.', string}, ...
%!                    {"", string; char(zeros (1, 0)), "Property unknown."}, string, string};
%! check_table ("keysig", base, 1, [name_row(6); name_row(8); name_row(10); {
%!   1, "G should be a real matrix or 3-D array", {}, ...
%!      {ones(20, 20, 3, 2), "G should be a real matrix or 3-D array"; G(:,:,1), zero; G(:,:,1:2), gives(D); ...
%!       zeros(0, 2^31), "G is too large: the levels in use may hold at most 2147483520 elements"}, ...
%!      {[], zero; zeros(20, 20, 0), zero; zeros(0, 20, 3), zero}, gives_size(128, 1), gives_size(128, 1)
%!   2, "P should be a real matrix", {}, ...
%!      {[10; 10], either; [P; 0], either; ones(4, 1, 2), "P should be a real matrix"; [10; 10; 0.5], string}, ...
%!      {[], either; zeros(4, 0), gives(zeros (128, 0))}, zero, zero
%!   3, "SIGMA0 should be a real scalar", {}, {[1.6 1.6], "SIGMA0 should be a real scalar"}, ...
%!      {[], "SIGMA0 should be a real scalar"}, zero, zero
%!   4, "S should be a real scalar", {}, {[3; 3], "S should be a real scalar"}, ...
%!      {[], "S should be a real scalar"}, ...
%!      "S should be a number in the range of a 32-bit int", "S should be a number in the range of a 32-bit int"
%!   5, "SMIN should be a real scalar", {}, {[0 0], "SMIN should be a real scalar"}, ...
%!      {[], "SMIN should be a real scalar"}, ...
%!      "SMIN should be a number in the range of a 32-bit int", "SMIN should be a number in the range of a 32-bit int"
%!   7, "'Magnif' should be a real scalar", {}, {[3 3], "'Magnif' should be a real scalar"}, ...
%!      {[], "'Magnif' should be a real scalar"}, zero, zero
%!   9, "'NumSpatialBins' should be real scalar", {}, {[4 4], "'NumSpatialBins' should be real scalar"}, ...
%!      {[], "'NumSpatialBins' should be real scalar"}, ...
%!      "'NumSpatialBins' must be positive and even", "'NumSpatialBins' is too large for a 32-bit int"
%!  11, "'NumOrientBins' should be a real scalar", {}, {[8 8], "'NumOrientBins' should be a real scalar"}, ...
%!      {[], "'NumOrientBins' should be a real scalar"}, ...
%!      "'NumOrientlBins' must be positive", "'NumOrientBins' is too large for a 32-bit int"
%! }]);

## keysig in single-level mode (G, P, SIGMA0): only the first level of G is read.
%!test
%! G = smooth_octave (20, 20, 2);
%! P = [10; 10; 0.5];
%! D = keysig (G, P, 1.6);
%! assert (any (D > 0));
%! zero = gives (zeros (128, 1));
%! check_table ("keysig", {G, P, 1.6}, 1, {
%!   1, "G should be a real matrix or 3-D array", {}, ...
%!      {ones(20, 20, 2, 2), "G should be a real matrix or 3-D array"; G(:,:,1), gives(D)}, ...
%!      {[], zero; zeros(20, 20, 0), zero; zeros(20, 0), zero}, gives_size(128, 1), gives_size(128, 1)
%!   2, "P should be a real matrix", {}, ...
%!      {[10; 10], "P should be either a 3xK or a 4xK matrix."; ones(3, 1, 2), "P should be a real matrix"; ...
%!       [P; 0], "Five arguments are required in standard mode"}, ...
%!      {[], "P should be either a 3xK or a 4xK matrix."; zeros(3, 0), gives(zeros (128, 0))}, zero, zero
%!   3, "SIGMA0 should be a real scalar", {}, {[1.6; 1.6], "SIGMA0 should be a real scalar"}, ...
%!      {[], "SIGMA0 should be a real scalar"}, zero, zero
%! });

## keypair (L1, L2, THRESH) with both outputs. Complex descriptors are matched on
## their real parts.
%!test
%! L1 = [0 10; 0 10];
%! L2 = [1 10; 0 11];
%! matched = gives ([1 2; 1 2], [1 1]);
%! none = gives (zeros (2, 0), zeros (1, 0));
%! numeric = "L1 and L2 must be two dimensional numeric arrays";
%! rows_msg = "L1 and L2 must have the same number of rows";
%! class_msg = "L1 and L2 must be of the same class";
%! same_class = {"single", class_msg; "int8", class_msg; "uint8", class_msg; "complex", matched};
%! check_table ("keypair", {L1, L2, 1.5}, 2, {
%!   1, numeric, same_class, {ones(2, 2, 2), numeric; [L1; 0 0], rows_msg; L1(1,:), rows_msg}, ...
%!      {[], rows_msg; zeros(2, 0), none; zeros(0, 2), rows_msg}, none, none
%!   2, numeric, same_class, {ones(2, 2, 2), numeric; [L2; 0 0], rows_msg; L2(:,1), gives([1 2; 1 1], [1 181])}, ...
%!      {[], rows_msg; zeros(2, 0), none}, none, none
%!   3, "THRESH should be a real scalar", {}, {[1.5 1.5], "THRESH should be a real scalar"}, ...
%!      {[], "THRESH should be a real scalar"}, none, none
%! });

## keyverify (F1, F2, M, options) with all three outputs, every option given. A
## frame with a non-finite coordinate is a legal input whose match is no inlier.
## Frames are 2 x K points, 4 x K frames or 6 x K affine frames; other row counts
## are refused, naming the size given.
%!test
%! x = 50 * [1 9 3 7 2 8 5 6; 1 2 8 7 5 3 9 4];
%! A = [0.9 0.2 5; -0.1 1.1 3; 0 0 1];
%! F1 = [x; ones(2, 8)];
%! F2 = [A(1:2,:) * [x; ones(1, 8)]; ones(2, 8)];
%! M = [1:8; 1:8];
%! base = {F1, F2, M, "Model", "affine", "MaxDistance", 3, "Confidence", 0.99, ...
%!         "MaxIterations", 100, "Seed", 0, "KeepWeak", false};
%! [T, ok] = keyverify (base{:});
%! assert (T, A, 1e-12);
%! fit = @(o, printed) isempty (printed) && isa (o{1}, "double") && isequal (size (o{1}), [3 3]) ...
%!                     && islogical (o{2}) && isequal (o{2}, true (1, 8)) && isstruct (o{3});
%! none = gives (zeros (0, 0), false (1, 8));
%! nomatch = gives (zeros (0, 0), false (1, 0));
%! F_msg = @(n) [n " must be a real double or single matrix"];
%! F_rows = @(n, sz) [n " must be 2 x K points, 4 x K frames or 6 x K affine frames, not " sz];
%! M_shape = "M must be a 2 x N matrix of column indices";
%! M_index = "M must hold integer column indices of F1 (row 1) and F2 (row 2)";
%! M_class = @(c) ["M must be numeric column indices, not " c];
%! string = "option names must be strings";
%! name_row = @(pos) {pos, string, {"char", fit}, {[base{pos}; base{pos}], string}, ...
%!                    {"", string}, string, string};
%! ## a numeric option: PASS the classes that give a fit, BAD more wrong values
%! value_row = @(pos, msg, pass, bad) {pos, msg, [pass(:) repmat({fit}, numel (pass), 1)], ...
%!                                     [[{[base{pos} base{pos}]}; bad(:)] repmat({msg}, numel (bad) + 1, 1)], ...
%!                                     {[], msg}, msg, msg};
%! model_msg = "'Model' must be 'similarity', 'affine', 'homography' or 'fundamental'";
%! ints = {"single", "int8", "uint8"};
%! keep_msg = "'KeepWeak' must be true or false";
%! check_table ("keyverify", base, 3, [name_row(4); name_row(6); name_row(8); name_row(10); name_row(12); ...
%!                                     name_row(14); {
%!   1, F_msg("F1"), {"single", fit}, {F1(1,:), F_rows("F1", "1 x 8"); ones(4, 8, 2), F_rows("F1", "4 x 8 x 2"); ...
%!       F1(1:2,:), fit; [F1; F1(1:2,:)], fit; F1(1:3,:), F_rows("F1", "3 x 8"); ones(128, 8), F_rows("F1", "128 x 8")}, ...
%!      {[], M_index; zeros(4, 0), M_index; zeros(0, 8), F_rows("F1", "0 x 8")}, none, none
%!   2, F_msg("F2"), {"single", fit}, {F2(1,:), F_rows("F2", "1 x 8"); ones(4, 8, 2), F_rows("F2", "4 x 8 x 2"); ...
%!       F2(1:2,:), fit; [F2; F2(1:2,:)], fit; [F2; F2(1,:)], F_rows("F2", "5 x 8")}, ...
%!      {[], M_index; zeros(4, 0), M_index; zeros(3, 0), F_rows("F2", "3 x 0")}, none, none
%!   3, M_shape, {"single", gives(T, ok); "int8", gives(T, ok); "uint8", gives(T, ok); ...
%!       "logical", M_class("logical"); "char", M_class("char"); "cell", M_class("a cell array"); ...
%!       "struct", M_class("a struct"); "complex", "M must be real and full, not complex"; ...
%!       "sparse", "M must be real and full, not sparse"}, ...
%!      {M(:).', M_shape; [M; M], M_shape; [9; 1], M_index; [1.5; 1], M_index; [1; 0], M_index; ...
%!       ones(2, 1, 2), M_shape}, ...
%!      {[], nomatch; zeros(2, 0), nomatch; zeros(0, 3), nomatch}, M_index, M_index
%!   5, model_msg, {"char", fit}, {["affine"; "affine"], model_msg; "projective", model_msg}, ...
%!      {"", model_msg}, model_msg, model_msg};
%!   value_row(7, "'MaxDistance' must be a positive finite number of pixels", ints, {0, -1});
%!   value_row(9, "'Confidence' must be a number in (0, 1]", ints, {0, 1.5});
%!   value_row(11, "'MaxIterations' must be an integer from 1 to 2^31 - 1", ints, {0, 2.5, 2^31});
%!   value_row(13, "'Seed' must be an integer from 0 to 2^53", ints, {-1, 0.5, 2^53 + 2});
%!   {15, keep_msg, {"single", fit; "int8", fit; "uint8", fit; "logical", fit}, ...
%!    {[false false], keep_msg; 2, keep_msg; -1, keep_msg; "no", keep_msg}, {[], keep_msg}, keep_msg, keep_msg}]);
%! ## the core refuses what the wrapper would never pass
%! assert (nthargout (1, @() keyverify_core (F1, F2, M(:,1:2), 2, 3, 0.99, 10, 0)), []);
%! try
%!   keyverify_core (F1, F2, M, 4, 3, 0.99, 10, 0);
%!   error ("no error");
%! catch err
%!   assert (err.message, "keyverify_core: MODEL must be 0, 1, 2 or 3");
%! end_try_catch
%! ## the wrapper: too few arguments, odd options, unknown options
%! for c = {{F1, F2}, "F1, F2 and M are required"; {F1, F2, M, "Model"}, ...
%!          "options must come in 'Name', value pairs"; {F1, F2, M, "Threshold", 3}, ...
%!          ["unknown option 'Threshold'; the options are 'Model', 'MaxDistance', 'Confidence', " ...
%!           "'MaxIterations', 'Seed', 'Score', 'KeepWeak'"]}.'
%!   try
%!     keyverify (c{1}{:});
%!     error ("no error");
%!   catch err
%!     assert (err.message, ["keyverify: " c{2}]);
%!   end_try_catch
%! endfor

## keymatch (D1, D2, options) with both outputs, every option given. Descriptors
## with no columns give no matches, whatever their rows; NaN and Inf are refused.
%!test
%! D1 = [0 10; 0 10];
%! D2 = [1 10; 0 11];
%! base = {D1, D2, "Ratio", 0.8, "Unique", true, "MaxDistance", Inf};
%! fit = gives ([1 2; 1 2], [1 1]);
%! none = gives (zeros (2, 0), zeros (1, 0));
%! D_msg = @(n) [n " must be a real matrix of class double, single, int8 or uint8, one descriptor per column"];
%! other = @(c) sprintf ("D1 and D2 must be of the same class, not %s and %s", c{:});
%! rows_msg = @(a, b) sprintf ("D1 and D2 must have the same number of rows (descriptor length), not %d and %d", a, b);
%! nan_msg = @(n) [n " holds NaN or Inf values"];
%! string = "option names must be strings";
%! name_row = @(pos) {pos, string, {"char", fit}, {[base{pos}; base{pos}], string}, ...
%!                    {"", string}, string, string};
%! ratio = "'Ratio' must be a number in (0, 1]";
%! uniq = "'Unique' must be true or false";
%! maxd = "'MaxDistance' must be a non-negative number or Inf";
%! numeric_ok = {"single", fit; "int8", fit; "uint8", fit};
%! check_table ("keymatch", base, 2, [name_row(3); name_row(5); name_row(7); {
%!   1, D_msg("D1"), {"single", other({"single", "double"}); "int8", other({"int8", "double"}); ...
%!                    "uint8", other({"uint8", "double"})}, ...
%!      {ones(2, 2, 2), D_msg("D1"); [D1; 0 0], rows_msg(3, 2); D1(:,1), gives([1; 1], 1)}, ...
%!      {[], none; zeros(2, 0), none; zeros(0, 2), rows_msg(0, 2)}, nan_msg("D1"), nan_msg("D1")
%!   2, D_msg("D2"), {"single", other({"double", "single"}); "int8", other({"double", "int8"}); ...
%!                    "uint8", other({"double", "uint8"})}, ...
%!      {ones(2, 2, 2), D_msg("D2"); [D2; 0 0], rows_msg(2, 3); D2(:,2), gives([2; 1], 1)}, ...
%!      {[], none; zeros(2, 0), none; zeros(5, 0), none}, nan_msg("D2"), nan_msg("D2")
%!   4, ratio, numeric_ok, {[0.8 0.8], ratio; 0, ratio; 1.01, ratio}, {[], ratio}, ratio, ratio
%!   6, uniq, [numeric_ok; {"logical", fit}], {[true true], uniq; 2, uniq}, {[], uniq}, uniq, uniq
%!   8, maxd, numeric_ok, {[1 1], maxd; -1, maxd; 0, none}, {[], maxd}, maxd, fit
%! }]);

## keymatch's options of its threads and of the approximate method, every one given;
## empty and mismatched sets searched with the forest.
%!test
%! D1 = [0 10; 0 10];
%! D2 = [1 10; 0 11];
%! base = {D1, D2, "Threads", 2, "Method", "approximate", "Checks", 8, "Trees", 2, "Seed", 1};
%! fit = gives ([1 2; 1 2], [1 1]);
%! none = gives (zeros (2, 0), zeros (1, 0));
%! D_msg = @(n) [n " must be a real matrix of class double, single, int8 or uint8, one descriptor per column"];
%! other = @(c) sprintf ("D1 and D2 must be of the same class, not %s and %s", c{:});
%! rows_msg = @(a, b) sprintf ("D1 and D2 must have the same number of rows (descriptor length), not %d and %d", a, b);
%! threads = "'Threads' must be a positive integer of at most 1024";
%! method = "'Method' must be 'exhaustive' or 'approximate'";
%! checks = "'Checks' must be a positive integer";
%! trees = "'Trees' must be an integer from 1 to 64";
%! seed = "'Seed' must be an integer from 0 to 2^53";
%! numeric_ok = {"single", fit; "int8", fit; "uint8", fit};
%! check_table ("keymatch", base, 2, {
%!   1, D_msg("D1"), {"single", other({"single", "double"}); "int8", other({"int8", "double"}); ...
%!                    "uint8", other({"uint8", "double"})}, ...
%!      {[D1; 0 0], rows_msg(3, 2); D1(:,1), gives([1; 1], 1)}, ...
%!      {[], none; zeros(2, 0), none; zeros(0, 2), rows_msg(0, 2)}, ...
%!      "D1 holds NaN or Inf values", "D1 holds NaN or Inf values"
%!   4, threads, numeric_ok, {[2 2], threads; 0, threads; 1.5, threads; 1025, threads; 1024, fit}, ...
%!      {[], threads}, threads, threads
%!   6, method, {"char", fit}, {"kdtree", method; ["exhaustive"; "exhaustive"], method; "Exhaustive", fit}, ...
%!      {"", method; [], method}, method, method
%!   8, checks, numeric_ok, {[8 8], checks; 0, checks; 2.5, checks; 2^31, checks; 1, gives([1 2; 1 2], [1 1])}, ...
%!      {[], checks}, checks, checks
%!   10, trees, numeric_ok, {[2 2], trees; 0, trees; 65, trees; 64, fit}, {[], trees}, trees, trees
%!   12, seed, numeric_ok, {[1 1], seed; -1, seed; 0.5, seed; 2^53 + 2, seed; 2^53, fit}, {[], seed}, seed, seed
%! });

## keywrite (FILE, F, D): writes a file, so the defined result is no output and
## nothing printed.
%!test
%! f = [tempname() ".txt"];
%! F = [1 2; 3 4; 1.5 2; 0 1];
%! D = [ones(1, 2); zeros(127, 2)];
%! wrote = @(o, printed) isempty (printed) && exist (f, "file");
%! file_msg = "FILE must be a file name (a non-empty string)";
%! F_msg = "F must be a real 4 x K matrix of frames (x, y, sigma, theta)";
%! D_msg = "D must be a real matrix of class double, single or uint8, one descriptor per column";
%! cols = @(a, b) sprintf ("F and D must have as many columns, not %d and %d", a, b);
%! values = "D must hold finite non-negative values (unit-length descriptors)";
%! unwind_protect
%!   check_table ("keywrite", {f, F, D}, 0, {
%!     1, file_msg, {"char", wrote}, {[f; f], file_msg}, {"", file_msg}, file_msg, file_msg
%!     2, F_msg, {"single", wrote}, {F(1:3,:), F_msg; ones(4, 2, 2), F_msg; F(:,1), cols(1, 2)}, ...
%!        {[], F_msg; zeros(4, 0), cols(0, 2)}, "F holds NaN or Inf values", "F holds NaN or Inf values"
%!     3, D_msg, {"single", wrote; "uint8", wrote}, {ones(128, 2, 2), D_msg; D(:,1), cols(2, 1); -D, values}, ...
%!        {[], cols(2, 0); zeros(128, 0), cols(2, 0)}, values, values
%!   });
%! unwind_protect_cleanup
%!   delete (f);
%! end_unwind_protect

## keyread (FILE) with both outputs, on a file that keywrite wrote.
%!test
%! f = [tempname() ".txt"];
%! F = [1 2; 3 4; 1.5 2; 0 1];
%! keywrite (f, F, uint8 ([1 2; 3 4]));
%! file_msg = "FILE must be a file name (a non-empty string)";
%! unwind_protect
%!   check_table ("keyread", {f}, 2, {
%!     1, file_msg, {"char", gives(F, uint8 ([1 2; 3 4]))}, {[f; f], file_msg}, {"", file_msg}, ...
%!        file_msg, file_msg
%!   });
%! unwind_protect_cleanup
%!   delete (f);
%! end_unwind_protect

## keywritematches (FILE, PAIRS) and keysift_build (OUTDIR, options): their
## arguments are cells and strings, so a list of calls and messages instead of a
## table of classes.
%!test
%! f = [tempname() ".txt"];
%! good = {"a.png", "b.png", [1 2; 2 1]};
%! name_msg = "pair 1: image names must be non-empty strings without white space";
%! M_shape = "pair 1: M must be a 2 x K matrix of 1-based indices";
%! M_index = "pair 1: M must hold positive integer (1-based) indices";
%! pairs_msg = "PAIRS must be a struct array (name1, name2, M) or a cell array of rows {name1, name2, M}";
%! cases = {
%!   "keywritematches", {f}, "FILE and PAIRS are required"
%!   "keywritematches", {5, good}, "FILE must be a file name (a non-empty string)"
%!   "keywritematches", {"", good}, "FILE must be a file name (a non-empty string)"
%!   "keywritematches", {f, [1 2]}, pairs_msg
%!   "keywritematches", {f, "a.png b.png"}, pairs_msg
%!   "keywritematches", {f, good(1:2)}, "a cell PAIRS must have three columns: {name1, name2, M} per row"
%!   "keywritematches", {f, struct("name1", "a")}, "a struct PAIRS needs the fields name1, name2 and M"
%!   "keywritematches", {f, {"", "b.png", [1; 1]}}, name_msg
%!   "keywritematches", {f, {"a.png", 7, [1; 1]}}, name_msg
%!   "keywritematches", {f, {"a png", "b.png", [1; 1]}}, name_msg
%!   "keywritematches", {f, {"a.png", ["b"; "c"], [1; 1]}}, name_msg
%!   "keywritematches", {f, {"a.png", "b.png", {1}}}, M_shape
%!   "keywritematches", {f, {"a.png", "b.png", [1 2 3]}}, M_shape
%!   "keywritematches", {f, {"a.png", "b.png", ones(2, 1, 2)}}, M_shape
%!   "keywritematches", {f, {"a.png", "b.png", complex([1; 1], 1)}}, M_shape
%!   "keywritematches", {f, {"a.png", "b.png", sparse([1; 1])}}, M_shape
%!   "keywritematches", {f, {"a.png", "b.png", [NaN; 1]}}, M_index
%!   "keywritematches", {f, {"a.png", "b.png", [Inf; 1]}}, M_index
%!   "keywritematches", {f, {"a.png", "b.png", [0; 1]}}, M_index
%!   "keywritematches", {f, {"a.png", "b.png", [1.5; 1]}}, M_index
%!   "keysift_build", {5}, "OUTDIR must be a folder name"
%!   "keysift_build", {{"d"}}, "OUTDIR must be a folder name"
%!   "keysift_build", {f, "Only"}, "options must come in 'Name', value pairs"
%!   "keysift_build", {f, 5, 1}, "option names must be strings"
%!   "keysift_build", {f, "Only", {5}}, "'Only' must be a cell of part names"
%!   "keysift_build", {f, "Only", NaN}, "'Only' must be a cell of part names"
%!   "keysift_build", {f, "Only", "gauss"}, "'Only' names an unknown part 'gauss' (the parts are the rows of the table in keysift_build.m)"
%!   "keysift_build", {f, "Verbose", "yes"}, "'Verbose' must be true or false"
%!   "keysift_build", {f, "Verbose", [1 1]}, "'Verbose' must be true or false"
%!   "keysift_build", {f, "Jobs", 4}, "unknown option 'Jobs'; the options are 'Only', 'Verbose'"
%! };
%! failures = {};
%! for k = 1:rows (cases)
%!   why = try_case (cases{k, 1}, cases{k, 2}, 0, cases{k, 3});
%!   if (! isempty (why))
%!     failures{end+1} = sprintf ("%s case %d: %s", cases{k, 1}, k, why);
%!   endif
%! endfor
%! ## the good pairs are written; nothing was written for the bad ones
%! assert (! exist (f, "file"));
%! keywritematches (f, good);
%! assert (fileread (f), sprintf ("a.png b.png\n0 1\n1 0\n"));
%! delete (f);
%! if (! isempty (failures))
%!   error ("%d bad-input cases failed:\n  %s", numel (failures), strjoin (failures, "\n  "));
%! endif

## keybatch (MODE, LIST, OUTDIR, options): every refusal comes before any entry
## is processed, with the reason, and leaves no output and no log behind.
%!test
%! d = tempname (); mkdir (d);
%! lst = fullfile (d, "list.txt");
%! fid = fopen (lst, "w"); fputs (fid, "a.png\n"); fclose (fid);
%! out = fullfile (d, "out");
%! threads = "'Threads' 2000 is refused by keyextract: keyextract: 'Threads' must be a positive integer";
%! cases = {
%!   {"list", lst, out}, "the first argument must be 'extract', 'pairs' or 'match'"
%!   {"extract", lst}, "usage: keybatch('extract', LIST, OUTDIR, ...)"
%!   {"extract", 5, out}, "LIST, FEATDIR and OUTDIR must be file or folder names"
%!   {"extract", [lst; lst], out}, "LIST, FEATDIR and OUTDIR must be file or folder names"
%!   {"extract", [lst "x"], out}, sprintf("cannot find the list '%sx'", lst)
%!   {"extract", lst, out, "Shard"}, "options must come in 'Name', value pairs"
%!   {"extract", lst, out, 5, 1}, "option names must be strings"
%!   {"extract", lst, out, "Shard", [1 1]}, "'Shard' must be [K N] with integers 0 <= K < N"
%!   {"extract", lst, out, "Threads", 0}, "'Threads' must be a positive integer"
%!   {"extract", lst, out, "Threads", 2000}, threads
%!   {"extract", lst, out, "CheckOnly", "yes"}, "'CheckOnly' must be true or false"
%!   {"extract", lst, out, "PeakTreshold", 0.01}, "unknown option 'PeakTreshold'; did you mean 'PeakThreshold'?"
%!   {"extract", lst, out, "Shrad", [0 1]}, "unknown option 'Shrad'; did you mean 'Shard'?"
%!   {"match", lst, d, out, "PeakThreshold", 1}, ["unknown option 'PeakThreshold' for 'match'; the options are 'Shard', 'Verbose', 'Progress', " ...
%!                                   "'Threads', 'MinSize', 'CheckOnly', 'RunFolder', 'Ratio', 'Unique', 'Verify', 'Model', 'MatchOptions', 'VerifyOptions'"]
%!   {"match", lst, [d "x"], out}, sprintf("FEATDIR '%sx' is not a folder", d)
%! };
%! failures = {};
%! for k = 1:rows (cases)
%!   why = try_case ("keybatch", cases{k, 1}, 1, cases{k, 2});
%!   if (! isempty (why))
%!     failures{end+1} = sprintf ("keybatch case %d: %s", k, why);
%!   endif
%! endfor
%! assert (! exist (out, "file"));
%! confirm_recursive_rmdir (false, "local");
%! rmdir (d, "s");
%! if (! isempty (failures))
%!   error ("%d bad-input cases failed:\n  %s", numel (failures), strjoin (failures, "\n  "));
%! endif

## keyextract (I, options) and keypipeline (I, options), the same pipeline in
## Octave: every option's bad values (class, shape, NaN, Inf, range; 'Threads'
## included) and bad images, each with the same exact message from both.
%!test
%! I = rand (20, 30);
%! failures = {};
%! for fn = {"keyextract", "keypipeline"}
%! name = fn{1};
%! cls = "I must be a grey (M x N) or RGB (M x N x 3) image of class logical, uint8, uint16, uint32, int8, int16, int32, single or double";
%! oct = "'Octaves' must be a positive integer or Inf";
%! lev = "'Levels' must be a positive integer (at most 100)";
%! fo = "'FirstOctave' must be an integer from -8 to 8";
%! pt = "'PeakThreshold' must be a non-negative number";
%! et = "'EdgeThreshold' must be a number not less than 1";
%! mg = "'Magnif' must be a positive number, from 1e-6 to 1e6";
%! text = @(t) sprintf ("I is the text '%s', not an image: read the image first, as in %s(imread('%s'))", t, name, t);
%! dims = @(d) sprintf ("I is %s: it must be a grey (M x N) or RGB (M x N x 3) image", d);
%! rgba = "; without its alpha channel an RGBA image is I(:, :, 1:3)";
%! given = "does not apply with 'Frames': the given frames are all described";
%! mf = "'MaxFeatures' must be a non-negative integer or Inf";
%! mk = "'Mask' must be a logical image of 20 x 30 pixels, the size of I";
%! fr = "'Frames' must be a 4 x K real double matrix of x, y, sigma, theta";
%! frv = "'Frames' must hold finite values and positive scales";
%! dc = "'DescriptorClass' must be 'double', 'single' or 'uint8'";
%! th = "'Threads' must be a positive integer";
%! cases = {
%!   {int64(I)}, cls
%!   {uint64(I)}, cls
%!   {"abc"}, text("abc")
%!   {"data/coffee.png"}, text("data/coffee.png")
%!   {["ab"; "cd"]}, cls
%!   {{I}}, cls
%!   {struct("I", I)}, cls
%!   {complex(I, 1)}, cls
%!   {sparse(I)}, cls
%!   {ones(5, 5, 2)}, dims("5 x 5 x 2")
%!   {ones(5, 5, 3, 2)}, dims("5 x 5 x 3 x 2")
%!   {uint8(ones(5, 5, 4))}, [dims("5 x 5 x 4") rgba]
%!   {ones(5, 5, 5)}, dims("5 x 5 x 5")
%!   {complex(ones(5, 5, 2), 1)}, cls
%!   {I, "Levels"}, "options must come in 'Name', value pairs"
%!   {I, 3, 4}, "option names must be strings (argument 2)"
%!   {I, "Levels", 3, {"x"}, 4}, "option names must be strings (argument 4)"
%!   {I, ["Le"; "ve"], 3}, "option names must be strings (argument 2)"
%!   {I, "Level", 3}, "unknown option 'Level'; did you mean 'Levels'?"
%!   {I, "Octaves", 0}, oct
%!   {I, "Octaves", 1.5}, oct
%!   {I, "Octaves", NaN}, oct
%!   {I, "Octaves", -Inf}, oct
%!   {I, "Octaves", true}, oct
%!   {I, "Octaves", [1 2]}, oct
%!   {I, "Octaves", "3"}, oct
%!   {I, "Octaves", 2i}, oct
%!   {I, "Levels", 0}, lev
%!   {I, "Levels", 101}, lev
%!   {I, "Levels", Inf}, lev
%!   {I, "Levels", NaN}, lev
%!   {I, "Levels", {3}}, lev
%!   {I, "FirstOctave", 9}, fo
%!   {I, "FirstOctave", -0.5}, fo
%!   {I, "FirstOctave", Inf}, fo
%!   {I, "FirstOctave", NaN}, fo
%!   {I, "FirstOctave", []}, fo
%!   {I, "PeakThreshold", -0.1}, pt
%!   {I, "PeakThreshold", Inf}, pt
%!   {I, "PeakThreshold", NaN}, pt
%!   {I, "PeakThreshold", sparse(0.1)}, pt
%!   {I, "EdgeThreshold", 0.99}, et
%!   {I, "EdgeThreshold", NaN}, et
%!   {I, "EdgeThreshold", [10 10]}, et
%!   {I, "Magnif", 0}, mg
%!   {I, "Magnif", Inf}, mg
%!   {I, "Magnif", NaN}, mg
%!   {I, "Magnif", 1e-300}, mg
%!   {I, "Magnif", 9e-7}, mg
%!   {I, "Magnif", 1.1e6}, mg
%!   {I, "Magnif", 1e39}, mg
%!   {I, "Magnif", single(1e-10)}, mg
%!   {I, "Upright", 2}, "'Upright' must be true or false"
%!   {I, "Upright", NaN}, "'Upright' must be true or false"
%!   {I, "Upright", [true true]}, "'Upright' must be true or false"
%!   {I, "Upright", sparse(1)}, "'Upright' must be true or false"
%!   {I, "Upright", complex(1, 0)}, "'Upright' must be true or false"
%!   {I, "RootSIFT", "yes"}, "'RootSIFT' must be true or false"
%!   {I, "Verbose", {}}, "'Verbose' must be true or false"
%!   {I, "MaxFeatures", -1}, mf
%!   {I, "MaxFeatures", 2.5}, mf
%!   {I, "MaxFeatures", NaN}, mf
%!   {I, "Mask", true(30, 20)}, mk
%!   {I, "Mask", {true(20, 30)}}, mk
%!   {I, "Mask", complex(ones(20, 30), 1)}, mk
%!   {I, "Mask", true(20, 30, 2)}, mk
%!   {I, "Mask", sparse(true(20, 30))}, mk
%!   {I, "Mask", NaN(20, 30)}, "'Mask' must not hold NaN"
%!   {I, "Mask", single(NaN(20, 30))}, "'Mask' must not hold NaN"
%!   {I, "Frames", [5; 5; 2; 0], "MaxFeatures", 10}, ["'MaxFeatures' " given]
%!   {I, "MaxFeatures", 0, "Frames", [5; 5; 2; 0]}, ["'MaxFeatures' " given]
%!   {I, "Frames", [], "MaxFeatures", 3}, ["'MaxFeatures' " given]
%!   {I, "Mask", true(20, 30), "Frames", [5; 5; 2; 0]}, ["'Mask' " given]
%!   {I, "Frames", ones(3, 2)}, fr
%!   {I, "Frames", single(ones(4, 2))}, fr
%!   {I, "Frames", ones(4, 2, 2)}, fr
%!   {I, "Frames", complex(ones(4, 1), 1)}, fr
%!   {I, "Frames", [1; 1; NaN; 0]}, frv
%!   {I, "Frames", [1; Inf; 1; 0]}, frv
%!   {I, "Frames", [1; 1; -1; 0]}, frv
%!   {I, "DescriptorClass", "int8"}, dc
%!   {I, "DescriptorClass", 8}, dc
%!   {I, "DescriptorClass", ["do"; "ub"]}, dc
%!   {I, "Threads", 0}, th
%!   {I, "Threads", -1}, th
%!   {I, "Threads", 1.5}, th
%!   {I, "Threads", NaN}, th
%!   {I, "Threads", Inf}, th
%!   {I, "Threads", 1e12}, th
%!   {I, "Threads", 1025}, th
%!   {I, "Threads", "2"}, th
%!   {I, "Threads", [1 2]}, th
%!   {I, "Threads", true}, th
%!   {I, "Threads", 2i}, th
%!   {I, "Threads", {2}}, th
%! };
%! for k = 1:rows (cases)
%!   why = try_case (name, cases{k, 1}, 1, cases{k, 2});
%!   if (! isempty (why))
%!     failures{end+1} = sprintf ("%s case %d: %s", name, k, why);
%!   endif
%! endfor
%! ## the valid ends of the ranges are taken, and values of every numeric class
%! for c = {{"Threads", 1}, {"Threads", 1024}, {"Threads", int8(3)}, {"Octaves", Inf}, ...
%!          {"EdgeThreshold", Inf}, {"FirstOctave", 8}, {"Levels", 100}, {"Upright", int8(1)}, ...
%!          {"Mask", ones(20, 30)}, {"Frames", []}, {"MaxFeatures", 0}, {"Magnif", 1e-6}, ...
%!          {"Magnif", 1e6}, {"Magnif", single(2)}, {"Levels", int32(3)}, {"FirstOctave", int8(0)}, ...
%!          {"PeakThreshold", single(0.01)}, {"Frames", [5; 5; 2; 0], "MaxFeatures", Inf}, ...
%!          {"Mask", uint8(ones(20, 30))}, {"RootSIFT", single(1)}}
%!   try
%!     feval (name, I, c{1}{:});
%!   catch err
%!     failures{end+1} = sprintf ("%s %s: %s", name, disp (c{1}), err.message);
%!   end_try_catch
%! endfor
%! endfor
%! if (! isempty (failures))
%!   error ("%d bad-input cases failed:\n  %s", numel (failures), strjoin (failures, "\n  "));
%! endif

## keyimagepairs (D, options) with every option given. D is a cell, so its bad
## values are a list of cases: other classes, cells of mixed classes or lengths,
## entries that are no descriptor matrix or name, NaN and Inf, empty sets.
%!test
%! A = uint8 (reshape (mod ((1:2*150) * 37, 256), 2, 150));
%! D = {A, A + 1, 255 - A, 254 - A};
%! base = {D, "Method", "retrieval", "Neighbours", 1, "Seed", 0, "Threads", 2};
%! fit = gives (keyimagepairs (base{:}));
%! string = "option names must be strings";
%! name_row = @(pos) {pos, string, {"char", fit}, {[base{pos}; base{pos}], string}, ...
%!                    {"", string}, string, string};
%! value_row = @(pos, msg, bad) {pos, msg, [{"single"; "int8"; "uint8"} repmat({fit}, 3, 1)], ...
%!                               [[{[base{pos} base{pos}]}; bad(:)] repmat({msg}, numel (bad) + 1, 1)], ...
%!                               {[], msg}, msg, msg};
%! method_msg = "'Method' must be 'exhaustive', 'sequential' or 'retrieval'";
%! check_table ("keyimagepairs", base, 1, [name_row(2); name_row(4); name_row(6); name_row(8); {
%!   3, method_msg, {"char", fit}, {["retrieval"; "retrieval"], method_msg; "all", method_msg}, ...
%!      {"", method_msg}, method_msg, method_msg};
%!   ## (two values are a range [KMIN KMAX] for 'retrieval': three are refused)
%!   [value_row(5, "'Neighbours' must be an integer from 1 to 2^31 - 1", {0, -1, 1.5, 2^31})(1:3), ...
%!    {[{[1 1 1]; 0; -1; 1.5; 2^31} repmat({"'Neighbours' must be an integer from 1 to 2^31 - 1"}, 5, 1)]}, ...
%!    value_row(5, "'Neighbours' must be an integer from 1 to 2^31 - 1", {0})(5:7)];
%!   value_row(7, "'Seed' must be an integer from 0 to 2^53", {-1, 0.5, 2^53 + 2});
%!   value_row(9, "'Threads' must be a positive integer of at most 1024", {0, 1.5, 1025})]);
%! set_msg = "D must be a cell array of descriptor matrices or of .mat file names";
%! entry_msg = @(k) sprintf ("D{%d} must be a descriptor matrix of class double, single, int8 or uint8, or a file name", k);
%! real_msg = @(k) sprintf ("D{%d} must be a real matrix of class double, single, int8 or uint8, one descriptor per column", k);
%! cases = {A, set_msg; "A", set_msg; struct("d", {D}), set_msg; ...
%!          {A, single(A)}, "every descriptor matrix must be of one class: D{2} is single, not uint8"; ...
%!          {double(A), A, A}, "every descriptor matrix must be of one class: D{2} is uint8, not double"; ...
%!          {A, A(1,:)}, "every descriptor matrix must have one number of rows: D{2} has 1, not 2"; ...
%!          {A, "file.mat"}, entry_msg(2); {A, {A}}, entry_msg(2); {A, struct("d", A)}, entry_msg(2); ...
%!          {A, cat(3, A, A)}, entry_msg(2); {A, logical(A)}, real_msg(2); {A, int16(A)}, real_msg(2); ...
%!          {complex(double(A), 1)}, real_msg(1); {sparse(double(A))}, real_msg(1); ...
%!          {double(A), NaN(2, 3)}, "D{2} holds NaN or Inf values"; ...
%!          {single(A), single([1 Inf; 0 0])}, "D{2} holds NaN or Inf values"; ...
%!          {}, gives(zeros (2, 0)); cell(0, 3), gives(zeros (2, 0)); {[]}, gives(zeros (2, 0)); ...
%!          {A, []}, gives(zeros (2, 0)); {A, zeros(0, 3), zeros(5, 0, "single")}, gives(zeros (2, 0)); ...
%!          {[], [], [], []}, gives(zeros (2, 0)); {A, [], A}, gives([1; 3])};   # no pair without features
%! failures = {};
%! for k = 1:rows (cases)
%!   args = base;
%!   args{1} = cases{k,1};
%!   why = try_case ("keyimagepairs", args, 1, cases{k,2});
%!   if (! isempty (why))
%!     failures{end+1} = sprintf ("keyimagepairs D case %d: %s", k, why);
%!   endif
%! endfor
%! for c = {{}, "D is required"; {D, "Method"}, "options must come in 'Name', value pairs"; ...
%!          {D, "Words", 3}, "unknown option 'Words'; the options are 'Method', 'Neighbours', 'Relative', 'Sequential', 'Seed', 'Threads'"}.'
%!   why = try_case ("keyimagepairs", c{1}, 1, c{2});
%!   if (! isempty (why))
%!     failures{end+1} = sprintf ("keyimagepairs call: %s", why);
%!   endif
%! endfor
%! if (! isempty (failures))
%!   error ("%d bad-input cases failed:\n  %s", numel (failures), strjoin (failures, "\n  "));
%! endif
