## The Octave package: package/build.sh makes keysift-VERSION.tar.gz from the
## sources, "pkg install" compiles it into a temporary prefix, and a fresh Octave
## with only the package loaded calls keyextract and keypair. Without mkoctfile
## nothing can be compiled, and the test says so and passes.

1;
%!function have = have_mkoctfile ()
%!  bindir = __octave_config_info__ ("bindir");
%!  have = exist (fullfile (bindir, "mkoctfile"), "file") == 2;
%!endfunction

%!function out = run_in_fresh_octave (script, what)
%!  ## octave-cli without the repository's folders on its path
%!  octave = fullfile (__octave_config_info__ ("bindir"), "octave-cli");
%!  [status, out] = system (sprintf ("'%s' --no-gui --norc --quiet '%s' 2>&1", octave, script));
%!  out = regexprep (out, "error: ignoring const execution_exception[^\n]*\n?", "");
%!  if (status != 0 || isempty (strfind (out, "package check passed")))
%!    error ("%s failed (status %d):\n%s", what, status, out);
%!  endif
%!endfunction

%!test
%! if (! have_mkoctfile ())
%!   printf ("package_tests: mkoctfile not found, the package cannot be compiled: skipped\n");
%!   return;
%! endif
%! ## run_tests.m puts tests/octave on the path
%! root = fullfile (fileparts (file_in_loadpath ("run_tests.m")), "..", "..");
%! tmp = tempname ();
%! mkdir (tmp);
%! unwind_protect
%!   [status, out] = system (sprintf ("bash '%s' '%s' 2>&1", ...
%!                                    fullfile (root, "package", "build.sh"), tmp));
%!   assert (status, 0, out);
%!   lines = strsplit (strtrim (out), "\n");
%!   tarball = lines{end};
%!   assert (exist (tarball, "file") == 2);
%!   [~, name] = fileparts (tarball);
%!   assert (! isempty (regexp (name, '^keysift-\d+\.\d+\.\d+\.tar$', "once")));
%!
%!   ## the layout Octave packages have
%!   listing = strsplit (strtrim (nthargout (2, @system, sprintf ("tar -tzf '%s'", tarball))), "\n");
%!   for f = {"keysift/DESCRIPTION", "keysift/INDEX", "keysift/COPYING", ...
%!            "keysift/inst/keyextract.m", "keysift/inst/keydemo.m", ...
%!            "keysift/inst/private/draw_segments.m", "keysift/inst/coffee.png", ...
%!            "keysift/src/Makefile", "keysift/src/keysig.cpp", "keysift/src/mexutils.cpp", ...
%!            "keysift/inst/keyverify.m", "keysift/src/keyverify.cpp"}
%!     assert (any (strcmp (listing, f{1})), "%s is not in the package", f{1});
%!   endfor
%!
%!   ## install into the temporary prefix and use it from a fresh Octave
%!   script = fullfile (tmp, "check_package.m");
%!   fid = fopen (script, "w");
%!   fprintf (fid, "pkg prefix '%s' '%s';\n", fullfile (tmp, "pkgs"), fullfile (tmp, "pkgs"));
%!   ## both package lists in the temporary folder too, so that nothing of the
%!   ## machine's own installation is touched (as root, Octave installs globally)
%!   fprintf (fid, "pkg local_list '%s';\n", fullfile (tmp, "octave_packages"));
%!   fprintf (fid, "pkg global_list '%s';\n", fullfile (tmp, "global_packages"));
%!   fprintf (fid, "pkg install -local '%s';\n", tarball);
%!   fprintf (fid, "pkg load keysift;\n");
%!   fprintf (fid, "here = fileparts (which ('keyextract'));\n");
%!   fprintf (fid, "assert (strncmp (here, '%s', %d));\n", fullfile (tmp, "pkgs"), numel (fullfile (tmp, "pkgs")));
%!   fprintf (fid, "for f = {'gaussblur', 'peakfind', 'keyfit', 'keyangle', 'keysig', 'keypair'}\n");
%!   fprintf (fid, "  assert (exist (f{1}) == 3, [f{1} ' is not a compiled module']);\n");
%!   fprintf (fid, "  assert (! isempty (strfind (evalc (['help ' f{1}]), f{1})));\n");
%!   fprintf (fid, "endfor\n");
%!   fprintf (fid, "I = imread (fullfile (here, 'coffee.png'));\n");
%!   fprintf (fid, "[F, D] = keyextract (I(101:250, 201:400, :));\n");
%!   fprintf (fid, "assert (size (F, 1) == 4 && size (F, 2) > 20 && isequal (size (D), [128 size(F, 2)]));\n");
%!   fprintf (fid, "M = keypair (D, D);\n");
%!   fprintf (fid, "assert (size (M, 2) > 0.9 * size (D, 2));\n");
%!   fprintf (fid, "assert (exist ('keyverify_core') == 3);\n");
%!   fprintf (fid, "[T, ok] = keyverify (F, F, M);\n");
%!   fprintf (fid, "assert (norm (T - eye (3)) < 1e-6 && nnz (ok) > 0.9 * size (M, 2));\n");
%!   fprintf (fid, "J = keymatchimage (I, I, F, F, M(:, 1:10));\n");
%!   fprintf (fid, "assert (size (J, 3) == 3);\n");
%!   ## every help example, with only the package (and the runner) on the path
%!   fprintf (fid, "addpath ('%s');\n", fileparts (file_in_loadpath ("run_help_examples.m")));
%!   fprintf (fid, "[nfailed, nrun] = run_help_examples ({here});\n");
%!   fprintf (fid, "assert (nfailed == 0 && nrun > 10, '%%d of %%d help examples failed', nfailed, nrun);\n");
%!   fprintf (fid, "pkg unload keysift;\n");
%!   fprintf (fid, "assert (isempty (which ('keyextract')));\n");
%!   fprintf (fid, "printf ('package check passed: %%d frames\\n', size (F, 2));\n");
%!   fclose (fid);
%!   out = run_in_fresh_octave (script, "installing and loading the package");
%!   ## pkg install says what it compiles, part by part, not 20 s of silence
%!   assert (! isempty (regexp (out, "keysift [0-9.]+: compiling the extension modules", "once")), out);
%!   for f = {"gaussblur", "keypair", "keyverify_core", "keyextract", "keymatch_core", "keyimagepairs_core", "keymosaic_core"}
%!     assert (! isempty (strfind (out, ["keysift: built " f{1} ".mex"])), out);
%!   endfor
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   if (exist (tmp, "dir"))
%!     rmdir (tmp, "s");
%!   endif
%! end_unwind_protect
