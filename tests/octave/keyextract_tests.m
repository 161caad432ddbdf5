## keyextract, the native engine, as a user calls it: frames, descriptors and the
## counts of INFO equal to the bit those of keypipeline (the same pipeline written
## with the modules) for every option, on grey and RGB photographs, odd and tiny
## images, NaN pixels and a constant image, each at 1, 2, 3 and the default
## number of threads; then the behaviour on its own and the messages.

1;
%!function check_same (I, opts, what)
%!  ## keyextract at several thread counts against keypipeline
%!  [F0, D0, i0] = keypipeline (I, opts{:});
%!  for T = {{"Threads", 1}, {"Threads", 2}, {"Threads", 3}, {}}
%!    [F, D, info] = keyextract (I, opts{:}, T{1}{:});
%!    tag = sprintf ("%s, %s", what, disp_threads (T{1}));
%!    assert (isequal (F, F0), "frames differ: %s", tag);
%!    assert (isequal (D, D0), "descriptors differ: %s", tag);
%!    assert (strcmp (class (D), class (D0)), "class differs: %s", tag);
%!    for f = {"octaves", "sizes", "maxima", "minima", "refined", "masked", "oriented", "frames", "dropped"}
%!      assert (isequal (info.(f{1}), i0.(f{1})), "info.%s differs: %s", f{1}, tag);
%!    endfor
%!    assert (fieldnames (info), fieldnames (i0));
%!    assert (fieldnames (info.time), fieldnames (i0.time));
%!  endfor
%!endfunction

%!function s = disp_threads (T)
%!  if (isempty (T))
%!    s = "default threads";
%!  else
%!    s = sprintf ("%d threads", T{2});
%!  endif
%!endfunction

%!shared J, mask, given
%! J = imread (file_in_loadpath ("chelsea.png"));
%! J = J(21:260, 31:330, :);
%! mask = false (rows (J), columns (J));
%! mask(30:200, 60:250) = true;
%! t = linspace (0, 1, 40);
%! given = [1 + 299 * t; 1 + 239 * mod(7 * t, 1); 0.6 * 60 .^ mod(3 * t, 1); 2 * pi * mod(5 * t, 1)];

%!test
%! ## every option, one row each, on an RGB photograph
%! cases = {{}, {"Octaves", 2}, {"Octaves", 1}, {"Levels", 1}, {"Levels", 2}, {"Levels", 5}, ...
%!          {"FirstOctave", -1}, {"FirstOctave", 0}, {"FirstOctave", 1}, {"FirstOctave", 2}, ...
%!          {"PeakThreshold", 0.002}, {"PeakThreshold", 0.02}, {"EdgeThreshold", 3}, {"EdgeThreshold", Inf}, ...
%!          {"Magnif", 5}, {"Upright", true}, {"MaxFeatures", 60}, {"MaxFeatures", 0}, ...
%!          {"Mask", mask}, {"Frames", given}, {"Frames", given, "Levels", 5, "Octaves", 3}, ...
%!          {"Frames", zeros(4, 0)}, {"DescriptorClass", "single"}, {"DescriptorClass", "uint8"}, ...
%!          {"DescriptorClass", "double", "RootSIFT", false}, {"RootSIFT", false, "DescriptorClass", "UINT8"}, ...
%!          {"levels", 4, "firstoctave", -1, "maxfeatures", 100}};
%! for c = cases
%!   check_same (J, c{1}, disp (c{1}));
%! endfor

%!test
%! ## grey images of every class, odd sizes and the coffee photograph doubled
%! C = imread (file_in_loadpath ("coffee.png"));
%! g = J(:, :, 2);
%! check_same (g, {}, "grey uint8");
%! check_same (int16 (double (g) * 257 - 32768), {}, "grey int16");
%! check_same (single (double (g) / 255), {"FirstOctave", -1}, "grey single");
%! check_same (g > 120, {}, "logical");
%! check_same (uint32 (double (C(1:201, 1:333, :)) * 16843009), {}, "RGB uint32");
%! check_same (C(101:300, 201:500, :), {"FirstOctave", -1}, "coffee, doubled");
%! check_same (C(1:97, 1:131, 2), {"FirstOctave", -1, "Levels", 2}, "97 x 131");

%!test
%! ## tiny images, images whose octaves end early, NaN pixels, a constant image
%! rand ("state", 3);
%! A = rand (128);
%! A(10:20, 10:20) = NaN;
%! check_same (A, {}, "NaN block");
%! check_same (A, {"FirstOctave", -1, "MaxFeatures", 20, "DescriptorClass", "uint8"}, "NaN block, doubled");
%! check_same (A, {"Frames", given}, "NaN block, given frames");
%! check_same (NaN (40), {}, "all NaN");
%! check_same (0.5 * ones (64, 80), {}, "constant");
%! for s = {[1 50], [50 1], [3 3], [8 9], [2 2], [0 5], [17 16], [33 35], [16 200]}
%!   B = rand (s{1});
%!   check_same (B, {}, mat2str (s{1}));
%!   check_same (B, {"FirstOctave", -1}, [mat2str(s{1}) " doubled"]);
%! endfor

%!test
%! ## the example of missing data: no non-finite output, and frames far from the
%! ## NaN block kept
%! rand ("state", 18);
%! A = rand (128);
%! A(10:20, 10:20) = NaN;
%! [F, D, info] = keyextract (A);
%! assert (all (isfinite (F(:))) && all (isfinite (D(:))));
%! assert (info.dropped > 0);
%! assert (info.frames + info.dropped, sum (info.oriented));
%! assert (any (F(1, :) > 60 & F(2, :) > 60));

%!test
%! ## Verbose: one line per octave and a summary, as the pipeline prints them
%! out = evalc ("[F, D, info] = keyextract (J, 'Verbose', true, 'Threads', 2);");
%! ref = evalc ("keypipeline (J, 'Verbose', true);");
%! lines = strsplit (strtrim (out), "\n");
%! rlines = strsplit (strtrim (ref), "\n");
%! assert (numel (lines), numel (info.octaves) + 1);
%! assert (strrep (rlines(1:end - 1), "keypipeline", "keyextract"), lines(1:end - 1));
%! assert (! isempty (strfind (lines{end}, sprintf ("keyextract: %d frames in", columns (F)))));

%!test
%! ## the image outside [0, 1] warns once, as keysift:keyextract:range, and goes on
%! lastwarn ("");
%! A = 255 * rand (40, 50, 3);
%! out = evalc ("[Fw, Dw] = keyextract (A);");
%! [msg, id] = lastwarn ();
%! assert (id, "keysift:keyextract:range");
%! assert (msg, ["keyextract: I has values outside [0, 1]; scale it to [0, 1] " ...
%!               "(I / 255 for values 0 ... 255) or pass it as uint8"]);
%! assert (numel (strfind (out, "outside [0, 1]")), 1);
%! for c = {single(-rand(5)), [rand(20), Inf(20, 1)]}
%!   lastwarn ("");
%!   evalc ("keyextract (c{1});");
%!   assert (nthargout (2, @lastwarn), "keysift:keyextract:range");
%! endfor
%! for c = {rand(20), NaN(20), uint8(200 * rand(20)), int8(rand(20))}
%!   lastwarn ("");
%!   evalc ("keyextract (c{1});");
%!   assert (isempty (nthargout (2, @lastwarn)));
%! endfor

%!function I = blob_image (M, N, x0, y0, b, sgn)
%!  ## a Gaussian blob of standard deviation b centred at 1-based (x0, y0)
%!  [X, Y] = meshgrid (1:N, 1:M);
%!  I = 0.5 + sgn * 0.4 * exp (-((X - x0) .^ 2 + (Y - y0) .^ 2) / (2 * b ^ 2));
%!endfunction

%!test
%! ## bright and dark blobs of known size and position are found there, sigma near
%! ## their size, in every octave layout
%! for c = {{3, 1, 0}, {5, -1, 0}, {8, 1, 0}, {6, 1, -1}, {6, 1, 1}}
%!   [b, sgn, first] = c{1}{:};
%!   x0 = 40.3; y0 = 33.6;
%!   F = keyextract (blob_image (70, 90, x0, y0, b, sgn), "FirstOctave", first);
%!   [~, k] = min (hypot (F(1, :) - x0, F(2, :) - y0));
%!   assert (F(1:2, k), [x0; y0], 0.5);
%!   assert (F(3, k) / b, 1, 0.25);
%! endfor

%!test
%! ## a symmetric blob is found wherever it is centred: on an even pixel its centre
%! ## falls between two samples of the subsampled octave, whose DoG values tie, and
%! ## the first of the two is kept. One blob at (60, 50), then 25 of sigma 4 on a
%! ## grid, centres on even and on odd pixels; keypipeline gives the same bits.
%! [X, Y] = meshgrid (1:200);
%! F = keyextract (0.2 + 0.7 * exp (-((X - 60) .^ 2 + (Y - 50) .^ 2) / 32));
%! assert (any (hypot (F(1, :) - 60, F(2, :) - 50) < 0.5));
%! [X, Y] = meshgrid (1:210);
%! for odd = [0 1]
%!   c = 20 + 40 * (0:4) + odd;
%!   R = Inf (210);
%!   for i = c
%!     for j = c
%!       R = min (R, (X - i) .^ 2 + (Y - j) .^ 2);   # each pixel from its nearest centre
%!     endfor
%!   endfor
%!   B = 0.2 + 0.7 * exp (-R / 32);
%!   F = keyextract (B);
%!   found = 0;
%!   for i = c
%!     for j = c
%!       found += any (hypot (F(1, :) - i, F(2, :) - j) < 1 & abs (F(3, :) / 4 - 1) < 0.25);
%!     endfor
%!   endfor
%!   assert (found, 25, sprintf ("centres %s", {"even", "odd"}{odd + 1}));
%!   check_same (B, {}, sprintf ("blob grid, odd %d", odd));
%! endfor

%!test
%! ## a frame's descriptor depends on the frame and its level alone: adding frames
%! ## near it (which used to move the origin of the rectangle it was described in),
%! ## far from it or of another scale changes no bit of the others', in keyextract
%! ## at every thread count and in keypipeline
%! few = [100.37 200.123 40.71; 80.61 150.29 190.07; 2.3 3.1 1.7; 0.4 2 5];
%! near = [90.2 195.5 47.3; 70.9 140.6 185.2; 2.3 3.1 1.7; 1 2 3];
%! far = [150 30 299 151.5; 120 200 3 119.25; 2.1 1.7 9 0.9; 1 2 3 4];
%! for c = {{few, near(:, 1)}, {few, near}, {few, far}, {given, far}, {given, repmat(far, 1, 20)}}
%!   [F, E] = c{1}{:};
%!   [F0, D0] = keyextract (J, "Frames", F);
%!   G = [E(:, 1:2:end), F, E(:, 2:2:end)];
%!   for T = {{"Threads", 1}, {"Threads", 2}, {"Threads", 3}, {}}
%!     [Fg, D] = keyextract (J, "Frames", G, T{1}{:});
%!     [tf, loc] = ismember (F0', Fg', "rows");   # the frames of F kept there too
%!     assert (all (tf) && isequal (D(:, loc), D0), "%d extra frames, %s", columns (E), disp_threads (T{1}));
%!   endfor
%!   [Fg, D] = keypipeline (J, "Frames", G);
%!   [tf, loc] = ismember (F0', Fg', "rows");
%!   assert (all (tf) && isequal (D(:, loc), D0), "%d extra frames, keypipeline", columns (E));
%! endfor

%!test
%! ## the description split every way the engine splits it: many frames of one
%! ## level with narrow windows (bands of columns on threads), with windows as wide
%! ## as their octave (the whole level's gradient shared by the threads), few frames
%! t = linspace (0, 1, 200);
%! small = [2 + 296 * t; 2 + 236 * mod(11 * t, 1); ones(1, 200); 6 * t];
%! large = [small(1:2, :); 12 * ones(1, 200); small(4, :)];
%! check_same (J, {"Frames", small}, "200 frames of sigma 1");
%! check_same (J, {"Frames", large}, "200 frames of sigma 12");
%! check_same (J, {"Frames", [small(:, 1:5), large(:, 1:5)]}, "a few of each");

%!test
%! ## given frames that cannot be described (outside the image, a theta or a
%! ## position beyond single precision, a flat patch) are dropped and counted,
%! ## never returned with a zero descriptor; the others are described as alone
%! A = double (J(:, :, 2)) / 255;
%! A(1:60, 1:60) = 0.5;
%! ok = [150 80.5; 120 40.25; 3 5; 1 -2];
%! bad = [700 -50 150 150 1e39 30; 100 60 120 120 20 30; 3 3 3 3 2 2; 0 0 4e38 -1e39 0 0];
%! for fn = {@keyextract, @keypipeline}
%!   [F, D, info] = fn{1} (A, "Frames", [bad(:, 1:3), ok(:, 1), bad(:, 4:end), ok(:, 2)]);
%!   assert (F, ok);
%!   assert (info.dropped, columns (bad));
%!   assert (sqrt (sum (D .^ 2)), [1 1], 1e-5);
%!   assert (isequal (D, nthargout (2, fn{1}, A, "Frames", ok)));
%! endfor
%! check_same (A, {"Frames", [bad, ok]}, "frames that cannot be described");
%! ## detected frames of a half-flat image: no zero descriptor either
%! [F, D] = keyextract (A);
%! assert (all (any (D ~= 0)));

%!test
%! ## 'EdgeThreshold' Inf: no limit on the ratio of curvatures, as the largest
%! ## ratios give (it gave no frame at all)
%! F = keyextract (J, "EdgeThreshold", Inf);
%! assert (columns (F) > columns (keyextract (J)));
%! assert (isequal (F, keyextract (J, "EdgeThreshold", 1e300)));
%! check_same (J, {"EdgeThreshold", Inf, "MaxFeatures", 80}, "EdgeThreshold Inf");

%!test
%! ## options of any numeric class are taken as their values, by keyextract and
%! ## keypipeline alike (keypipeline failed or gave other frames on some)
%! g = J(1:150, 1:200, :);
%! typed = {{"Levels", int32(3)}, {"PeakThreshold", single(0.01)}, {"FirstOctave", int8(0)}, ...
%!          {"Octaves", uint8(3)}, {"EdgeThreshold", int16(8)}, {"Magnif", single(2.5)}, ...
%!          {"MaxFeatures", int32(50)}, {"Upright", int8(1)}};
%! for c = typed
%!   plain = c{1};
%!   plain{2} = double (plain{2});
%!   [F1, D1] = keyextract (g, c{1}{:});
%!   [F2, D2] = keyextract (g, plain{:});
%!   assert (isequal (F1, F2) && isequal (D1, D2), disp (c{1}));
%!   check_same (g, c{1}, disp (c{1}));
%! endfor

%!test
%! ## the defaults the help gives are those of both: each passed explicitly changes nothing
%! g = J(1:150, 1:200, :);
%! [F0, D0] = keyextract (g);
%! defaults = {"Octaves", Inf, "Levels", 3, "FirstOctave", -1, "PeakThreshold", 0.01, ...
%!             "EdgeThreshold", 10, "Magnif", 3, "Upright", false, "MaxFeatures", Inf, ...
%!             "DescriptorClass", "double", "RootSIFT", true, "Verbose", false};
%! for fn = {@keyextract, @keypipeline}
%!   [F, D] = fn{1} (g, defaults{:});
%!   assert (isequal (F, F0) && isequal (D, D0), func2str (fn{1}));
%! endfor
%! check_same (g, defaults, "the defaults given");

%!test
%! ## the outputs: unit descriptors, frames inside the image, counts that agree
%! [F, D, info] = keyextract (J);
%! K = columns (F);
%! assert (K > 50);
%! assert (size (D), [128 K]);
%! assert (sqrt (sum (D .^ 2)), ones (1, K), 1e-5);
%! assert (all (F(1, :) >= 0.5 & F(1, :) <= columns (J) + 0.5 & F(2, :) >= 0.5 & F(2, :) <= rows (J) + 0.5));
%! assert (info.frames, K);
%! assert (sum (info.oriented), K);
%! assert (info.octaves(1), -1);
%! assert (info.sizes(:, 1), 2 * [rows(J); columns(J)]);
%! assert (info.masked, info.refined);
%! assert (info.time.total >= info.time.describe);
%! [F1, D1] = keyextract (J, "Threads", 1);
%! assert (isequal (F1, F) && isequal (D1, D));
%! [F0, D0, i0] = keyextract (zeros (0, 5));
%! assert (size (F0), [4 0]);
%! assert (size (D0), [128 0]);
%! assert (i0.frames, 0);
%! assert (size (nthargout (2, @keyextract, J, "MaxFeatures", 0, "DescriptorClass", "uint8")), [128 0]);

%!test
%! ## Two calls that once got the host killed, in a child Octave under ulimit -v
%! ## 4 GB: 64 x 64 doubled eight times (an octave of 16384 x 16384, 16 GB whole)
%! ## now runs tile by tile in a fraction of the limit, on one thread and then on
%! ## every core the child may use; a 40000 x 40000 uint8 image at the defaults
%! ## needs more than the process can have and is refused before anything is
%! ## allocated, with what the call needs and what each limit leaves. The child's
%! ## peak stays far below the limit, and the call on all its cores leaves its
%! ## address space at most 256 MB above the one-thread call's (no worker takes an
%! ## arena of the C library's, 64 MB each, which once made the second call fail
%! ## on many cores).
%! if (! isunix () || system ("command -v bash > /dev/null") != 0)
%!   return;
%! endif
%! script = [tempname() ".m"];
%! fid = fopen (script, "w");
%! fprintf (fid, "addpath ('%s');\n", fileparts (which ("keyextract")));
%! fprintf (fid, "vm = @() regexp (fileread ('/proc/self/status'), 'VmSize:\\s*(\\d+)', 'tokens'){1}{1};\n");
%! fprintf (fid, "calls = {@() keyextract (rand (64), 'FirstOctave', -8, 'Octaves', 1, 'Threads', 1), ...\n");
%! fprintf (fid, "         @() keyextract (rand (64), 'FirstOctave', -8, 'Octaves', 1, 'Threads', nproc ()), ...\n");
%! fprintf (fid, "         @() keyextract (zeros (40000, 40000, 'uint8'))};\n");
%! fprintf (fid, "for k = 1:3\n  try\n    calls{k} ();\n    printf ('no error %%s\\n', vm ());\n");
%! fprintf (fid, "  catch e\n    printf ('%%s|%%s\\n', e.identifier, e.message);\n  end\nend\n");
%! fprintf (fid, "s = fileread ('/proc/self/status');\n");
%! fprintf (fid, "printf ('peak %%s\\n', regexp (s, 'VmHWM:\\s*(\\d+)', 'tokens'){1}{1});\n");
%! fclose (fid);
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! [status, out] = system (sprintf ("ulimit -v 4000000; '%s' --no-gui --norc --quiet '%s' 2>&1", octave, script));
%! unlink (script);
%! lines = strsplit (strtrim (out), "\n");
%! lines = lines(! cellfun (@isempty, regexp (lines, "^(keysift|peak|no error)")));
%! assert (numel (lines), 4, out);
%! assert (strncmp (lines{1}, "no error ", 9) && strncmp (lines{2}, "no error ", 9), out);
%! vm_kB = [str2double(lines{1}(10:end)), str2double(lines{2}(10:end))];
%! assert (vm_kB(2) - vm_kB(1) <= 256 * 1024, sprintf ("VmSize %d kB after 1 thread, %d kB after %d", vm_kB, nproc ()));
%! for k = 3
%!   t = regexp (lines{k}, ['^keysift:keyextract:outOfMemory\|keyextract: the extraction needs about ([0-9.]+) GB ' ...
%!                          'of memory for this image and these options, more than the ([0-9.]+) GB this process ' ...
%!                          'can have \(MemAvailable [0-9.]+ GB, cgroup memory.max (no limit|[0-9.]+ [MG]B left), ' ...
%!                          'RLIMIT_AS ([0-9.]+) GB left\); a smaller image'], "tokens");
%!   assert (! isempty (t), lines{k});
%!   assert (str2double (t{1}{1}) > str2double (t{1}{2}), lines{k});
%!   assert (str2double (t{1}{2}) <= 4.1, lines{k});
%! endfor
%! ## the image of the last call is 1.6 GB itself; nothing near 23 GB was touched
%! peak_kB = str2double (lines{4}(6:end));
%! assert (peak_kB < 2.2e6, lines{4});

%!error <I must be a grey \(M x N\) or RGB \(M x N x 3\) image of class logical, uint8, uint16, uint32, int8, int16, int32, single or double> keyextract (int64 (ones (5)))
%!error <I is 5 x 5 x 2: it must be a grey \(M x N\) or RGB \(M x N x 3\) image> keyextract (ones (5, 5, 2))
%!error <I is the text 'data/coffee.png', not an image: read the image first, as in keyextract\(imread\('data/coffee.png'\)\)> keyextract ("data/coffee.png")
%!error <I is 4 x 6 x 4: it must be a grey \(M x N\) or RGB \(M x N x 3\) image; without its alpha channel an RGBA image is I\(:, :, 1:3\)> keyextract (zeros (4, 6, 4, "uint8"))
%!error <'MaxFeatures' does not apply with 'Frames': the given frames are all described> keyextract (ones (5), "Frames", [2; 2; 1; 0], "MaxFeatures", 1)
%!error <'Mask' does not apply with 'Frames': the given frames are all described> keyextract (ones (5), "Mask", true (5), "Frames", [2; 2; 1; 0])
%!error <'Magnif' must be a positive number, from 1e-6 to 1e6> keyextract (ones (5), "Magnif", 1e-300)
%!error <I must be a grey \(M x N\) or RGB> keyextract (ones (5) + 1i)
%!error <I must be a grey \(M x N\) or RGB> keyextract ({ones(5)})
%!error <I must be a grey \(M x N\) or RGB> keyextract (sparse (ones (5)))
%!error <options must come in 'Name', value pairs> keyextract (ones (5), "Levels")
%!error <option names must be strings \(argument 2\)> keyextract (ones (5), 3, 4)
%!error <unknown option 'Level'> keyextract (ones (5), "Level", 3)
%!error <'Octaves' must be a positive integer or Inf> keyextract (ones (5), "Octaves", 0)
%!error <'Levels' must be a positive integer \(at most 100\)> keyextract (ones (5), "Levels", 2.5)
%!error <'FirstOctave' must be an integer from -8 to 8> keyextract (ones (5), "FirstOctave", 0.5)
%!error <'PeakThreshold' must be a non-negative number> keyextract (ones (5), "PeakThreshold", -1)
%!error <'EdgeThreshold' must be a number not less than 1> keyextract (ones (5), "EdgeThreshold", 0.5)
%!error <'Magnif' must be a positive number> keyextract (ones (5), "Magnif", 0)
%!error <'Upright' must be true or false> keyextract (ones (5), "upright", 2)
%!error <'RootSIFT' must be true or false> keyextract (ones (5), "RootSIFT", "yes")
%!error <'MaxFeatures' must be a non-negative integer or Inf> keyextract (ones (5), "MaxFeatures", -1)
%!error <'Mask' must be a logical image of 5 x 5 pixels, the size of I> keyextract (ones (5), "Mask", true (4, 5))
%!error <'Frames' must be a 4 x K real double matrix> keyextract (ones (5), "Frames", ones (3, 2))
%!error <'Frames' must hold finite values and positive scales> keyextract (ones (5), "Frames", [1; 1; 0; 0])
%!error <'DescriptorClass' must be 'double', 'single' or 'uint8'> keyextract (ones (5), "DescriptorClass", "int8")
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", 0)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", -1)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", 1.5)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", NaN)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", Inf)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", 1e12)
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", "2")
%!error <'Threads' must be a positive integer> keyextract (ones (5), "Threads", [1 2])
