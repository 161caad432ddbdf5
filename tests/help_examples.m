## help_examples.m MEXDIR - every example of the help texts runs as written: those
## of the toolbox functions (toolbox/*.m) and of the compiled parts (the help texts
## MEXDIR/*.m beside the modules, the engine and the native cores), with only
## MEXDIR and toolbox/ on the path, as the README sets it up (not data/: the
## examples find the sample photographs with keysample). The exit status is 0 only
## when every example ran; tests/octave/run_help_examples.m does the work.
args = argv ();
here = fileparts (mfilename ("fullpath"));
toolbox = fullfile (fileparts (here), "toolbox");
addpath (args{1});
addpath (toolbox);
addpath (fullfile (here, "octave"));
[nfailed, nrun] = run_help_examples ({toolbox, args{1}});
exit (nfailed > 0 || nrun == 0);
