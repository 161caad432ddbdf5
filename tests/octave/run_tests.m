## run_tests.m MEXDIR FILE - run the %!test and %!error blocks of FILE with the
## built modules of MEXDIR on the path; the exit status is 0 only when all pass.
args = argv ();
addpath (args{1});
here = fileparts (mfilename ("fullpath"));
addpath (here);
addpath (fullfile (here, "..", "..", "data"));
addpath (fullfile (here, "..", "..", "toolbox"));
[n, nmax] = test (args{2}, "quiet", stdout);
printf ("%s: %d of %d tests passed\n", args{2}, n, nmax);
exit (n != nmax || nmax == 0);
