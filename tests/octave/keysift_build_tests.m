## keysift_build: the modules compiled by the host's own mex command, as a MATLAB
## user compiles them without CMake, into a folder of their own. Each module so
## built loads from that folder and gives the very bits of the CMake build (on the
## path when this file runs) on one extraction chain of every module, keyverify
## and keyextract (the native engine, when the tree has it).

1;
%!function R = chain (I)
%!  ## Every module once, each on the previous one's output.
%!  S = 3; smin = -1; sigma0 = 1.6;
%!  G = zeros ([size(I), S + 3]);
%!  for l = 1:S + 3
%!    G(:,:,l) = gaussblur (I, sigma0 * 2 ^ ((l - 1 + smin) / S));
%!  endfor
%!  D = diff (G, 1, 3);
%!  R.G = G;
%!  R.idx = [peakfind(D, 0.001), peakfind(-D, 0.001)];
%!  [y, x, l] = ind2sub (size (D), R.idx);
%!  R.Q = keyfit ([x - 1; y - 1; l - 1 + smin], D, smin, 0.001, 10);
%!  R.O = keyangle (R.Q, G, S, smin, sigma0);
%!  R.d = keysig (G, R.O, sigma0, S, smin);
%!  [R.M, R.dist] = keypair (R.d, R.d(:, end:-1:1) + 0.01);
%!  ## the whole extraction, native or in the toolbox's own code, whichever is there
%!  [R.F, R.D] = keyextract (I, "MaxFeatures", 300);
%!  if (exist ("keyverify_core"))
%!    ## through the toolbox function, whose native core it is
%!    X = R.O(1:2, :);
%!    K = columns (X);
%!    [R.T, R.in] = keyverify (X, [X(2, :); -X(1, :)] + 3, [1:K; 1:K], "Model", "similarity");
%!  endif
%!endfunction

%!function names = loaded_from (d, names)
%!  ## Those of NAMES whose module file the host now takes from folder D.
%!  names = names(cellfun (@(n) strncmp (which (n), d, numel (d)), names));
%!endfunction

%!test
%! I = double (rgb2gray (imread (file_in_loadpath ("coffee.png"))(51:250, 101:400, :))) / 255;
%! ## the CMake build's folder first, so that its native keyextract (where it has
%! ## one) is the one compared, not the toolbox's code of that name
%! saved_path = path ();
%! addpath (fileparts (which ("keypair")));
%! clear keyextract;
%! want = chain (I);
%! assert (columns (want.O) > 100);
%! assert (columns (want.M) > 10);
%! out = tempname ();
%! built = {};
%! unwind_protect
%!   log = evalc ("built = keysift_build (out);");
%!   expect = {"gaussblur", "peakfind", "keyfit", "keyangle", "keysig", "keypair"};
%!   assert (all (ismember (expect, built)));
%!   assert (! isempty (strfind (log, sprintf ("%d parts built into %s", numel (built), out))));
%!   for n = built
%!     assert (isfile (fullfile (out, [n{1} ".mex"])));
%!     assert (isfile (fullfile (out, [n{1} ".m"])));     # the help text beside it
%!   endfor
%!   addpath (out);
%!   clear (built{:});
%!   assert (loaded_from (out, built), built);
%!   got = chain (I);
%!   assert (got, want);           # every field, to the bit
%!   ## the help text of a module built so
%!   assert (! isempty (strfind (evalc ("help keypair"), "ratio")));
%!   ## built into the toolbox folder (the default), every file it writes there is
%!   ## one the checkout ignores: git status shows nothing new
%!   tb = fileparts (which ("keysift_build"));
%!   [st, ~] = system (sprintf ("git -C '%s' rev-parse --git-dir 2>/dev/null", tb));
%!   if (st == 0)
%!     for n = built
%!       for ext = {".mex", ".mexa64", ".m"}
%!         f = fullfile (tb, [n{1} ext{1}]);
%!         ignored = system (sprintf ("git -C '%s' check-ignore -q '%s'", tb, f)) == 0;
%!         tracked = system (sprintf ("git -C '%s' ls-files --error-unmatch '%s' >/dev/null 2>&1", tb, f)) == 0;
%!         assert (ignored || tracked, "keysift_build would write %s, which git status shows", f);
%!       endfor
%!     endfor
%!   endif
%! unwind_protect_cleanup
%!   path (saved_path);
%!   clear (built{:});
%!   clear keyextract;
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (out, "s");
%! end_unwind_protect

%!test
%! ## 'Only' builds a part alone; the host's compiler flags are as they were after
%! ## the build and after a failing one
%! out = tempname ();
%! flags = getenv ("CXXFLAGS");
%! unwind_protect
%!   evalc ("built = keysift_build (out, 'Only', 'gaussblur');");
%!   assert (built, {"gaussblur"});
%!   d = dir (out);
%!   assert (sort ({d(! [d.isdir]).name}), {"gaussblur.m", "gaussblur.mex"});
%!   assert (getenv ("CXXFLAGS"), flags);
%!   ## a copy of the help text is replaced, a file of the user's own is not
%!   fid = fopen (fullfile (out, "gaussblur.m"), "w"); fputs (fid, "% mine\n"); fclose (fid);
%!   log = evalc ("keysift_build (out, 'Only', 'gaussblur');");
%!   assert (fileread (fullfile (out, "gaussblur.m")), "% mine\n");
%!   assert (! isempty (strfind (log, "is not a copy of the help text; left as it is")));
%!   ## a folder that cannot be written: the compiler's failure, reported as such
%!   f = fullfile (out, "file");
%!   fclose (fopen (f, "w"));
%!   try
%!     evalc ("keysift_build (fullfile (f, 'sub'), 'Only', {'gaussblur'});");
%!     error ("no error");
%!   catch err
%!     assert (! isempty (regexp (err.message, "cannot make the folder|compiling gaussblur failed", "once")), err.message);
%!   end_try_catch
%!   assert (getenv ("CXXFLAGS"), flags);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (out, "s");
%! end_unwind_protect

%!test
%! ## the function's own tests (its option checks), and those of the help text
%! ## conversion for MATLAB, a private function seen from its own folder
%! here = fileparts (which ("keysift_build"));
%! root = fileparts (here);
%! old = cd (fullfile (here, "private"));
%! unwind_protect
%!   for f = {"keysift_build", "matlab_help"}
%!     [n, nmax] = test (f{1}, "quiet", stdout);
%!     assert (n, nmax);
%!     assert (nmax > 0);
%!   endfor
%!   ## every module's help text converts to % lines only, with its call forms
%!   for m = {"gaussblur", "peakfind", "keyfit", "keyangle", "keysig", "keypair"}
%!     t = matlab_help (fileread (fullfile (root, m{1}, [m{1} ".m"])));
%!     lines = strsplit (strtrim (t), "\n");
%!     assert (all (strncmp (lines, "%", 1)));
%!     assert (! isempty (strfind (t, [m{1} " ("])));
%!     assert (isempty (strfind (t, "@")));
%!   endfor
%! unwind_protect_cleanup
%!   cd (old);
%! end_unwind_protect
