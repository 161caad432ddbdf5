function built = keysift_build(outdir, varargin)
%KEYSIFT_BUILD  Compile the extension modules with the host's own mex command.
%   KEYSIFT_BUILD
%   KEYSIFT_BUILD(OUTDIR)
%   BUILT = KEYSIFT_BUILD(..., 'Name', value, ...)
%
%   Compiles the six modules (gaussblur, peakfind, keyfit, keyangle, keysig,
%   keypair) and the native parts of the toolbox (the KEYEXTRACT engine and the
%   cores of KEYVERIFY, KEYMATCH, KEYIMAGEPAIRS and KEYMOSAIC) from the source
%   tree this toolbox folder belongs to, with MATLAB's MEX or GNU Octave's MKOCTFILE
%   --mex; no CMake is needed. The parts land in the toolbox folder, or in
%   OUTDIR (made when missing; add it to the path too), each beside its help
%   text. Each is compiled as C++17 with -ffp-contract=off -fno-fast-math added
%   to the host's flags, optimised; the engine with -fopenmp where the compiler
%   has it. A part whose sources are not in the tree is skipped with a note; a
%   compiler failure stops the build with the compiler's message. A NAME.m in
%   the output folder that is not a copy of a help text is left as it is.
%   BUILT is the cell row of the names built. The installed Octave package
%   compiles its modules itself; KEYSIFT_BUILD is for a copy of the source tree.
%
%   Options:
%     'Only'     a cell of part names (the rows of the table in this file) to
%                build (default: all)
%     'Verbose'  true: show the compiler's commands (default false)
%
%   Example:
%     % in a copy of the source tree: one module, into a folder of its own
%     if exist(fullfile(fileparts(fileparts(which('keysift_build'))), 'common'), 'dir')
%       built = keysift_build(fullfile(pwd, 'mex'), 'Only', {'gaussblur'})
%     end
%
%   See also MEX, MKOCTFILE, KEYEXTRACT.

% The parts, one row each: {name of the module file, its sources (from the
% tree's root), extra flags for the compiler and the linker, the modules whose
% cores it calls}. Every part also gets common/mexversion.cpp and the include
% folders common/, its first source's folder and those of its cores, whose
% headers declare the cores. A core is the module's source compiled once more
% with its gateway renamed mexFunction_NAME (never exported). A part whose flags
% hold -fopenmp is built again without it when the compiler has no OpenMP
% (such a part then runs its threads as std::thread).
parts = {
  'gaussblur',      {'gaussblur/gaussblur.cpp'},                        '', {}
  'peakfind',       {'peakfind/peakfind.cpp', 'common/mexutils.cpp'},   '', {}
  'keyfit',         {'keyfit/keyfit.cpp', 'common/mexutils.cpp'},       '', {}
  'keyangle',       {'keyangle/keyangle.cpp', 'common/mexutils.cpp'},   '', {}
  'keysig',         {'keysig/keysig.cpp', 'common/mexutils.cpp'},       '', {}
  'keypair',        {'keypair/keypair.cpp', 'common/mexutils.cpp'},     '', {}
  'keyverify_core', {'keyverify/keyverify.cpp', 'keyverify/kv_solvers.cpp', 'keyverify/kv_refine.cpp', ...
                     'keyverify/kv_search.cpp', 'keyverify/kv_significance.cpp', ...
                     'common/mexutils.cpp'}, '', {}
  'keyimagepairs_core', {'keyimagepairs/keyimagepairs.cpp', 'common/ks_pool.cpp', 'common/ks_limits.cpp', ...
                         'common/mexutils.cpp'}, '-pthread', {}
  'keyextract',     {'keyextract/keyextract.cpp', 'keyextract/ke_extract.cpp', ...
                     'keyextract/ke_scalespace.cpp', 'keyextract/ke_detect.cpp', ...
                     'keyextract/ke_orient.cpp', 'keyextract/ke_describe.cpp', ...
                     'keyextract/ke_memory.cpp', 'common/ks_pool.cpp', 'common/ks_limits.cpp', ...
                     'common/mexutils.cpp'}, '-fopenmp -pthread', ...
                    {'gaussblur', 'peakfind', 'keyfit', 'keyangle', 'keysig'}
  'keymatch_core',  {'keymatch/keymatch.cpp', 'keymatch/km_match.cpp', 'common/ks_pool.cpp', 'common/ks_limits.cpp', ...
                     'common/mexutils.cpp'}, '-pthread', {'keypair'}
  'keymosaic_core', {'keymosaic/keymosaic.cpp', 'common/ks_pool.cpp', 'common/ks_limits.cpp', ...
                     'common/mexutils.cpp'}, '-pthread', {}
};

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
if nargin < 1 || isempty(outdir)
  outdir = here;
end
if ~ischar(outdir) || size(outdir, 1) ~= 1
  error('keysift:keysift_build:badArguments', 'keysift_build: OUTDIR must be a folder name');
end
only = parts(:, 1)';
verbose = false;
if mod(numel(varargin), 2) ~= 0
  error('keysift:keysift_build:badOptions', 'keysift_build: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name)
    error('keysift:keysift_build:badOptions', 'keysift_build: option names must be strings');
  end
  switch lower(name)
    case 'only'
      if ischar(value)
        value = {value};
      end
      if ~iscellstr(value)
        error('keysift:keysift_build:badOnly', 'keysift_build: ''Only'' must be a cell of part names');
      end
      unknown = setdiff(value, parts(:, 1));
      if ~isempty(unknown)
        error('keysift:keysift_build:badOnly', ...
              'keysift_build: ''Only'' names an unknown part ''%s'' (the parts are the rows of the table in keysift_build.m)', ...
              unknown{1});
      end
      only = value;
    case 'verbose'
      if ~(islogical(value) || isnumeric(value)) || ~isscalar(value)
        error('keysift:keysift_build:badVerbose', 'keysift_build: ''Verbose'' must be true or false');
      end
      verbose = logical(value);
    otherwise
      unknown_option('keysift_build', name, {'Only', 'Verbose'});
  end
end

if exist(fullfile(root, 'common', 'mexversion.cpp'), 'file') ~= 2
  error('keysift:keysift_build:noSources', ...
        'keysift_build: no source tree around %s (common/mexversion.cpp is missing); the installed package compiles its modules itself', here);
end
if exist(outdir, 'dir') ~= 7
  [ok, msg] = mkdir(outdir);
  if ~ok
    error('keysift:keysift_build:writeFailed', 'keysift_build: cannot make the folder ''%s'': %s', outdir, msg);
  end
end

octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
flags = '-std=c++17 -ffp-contract=off -fno-fast-math';
built = {};
for p = 1:size(parts, 1)
  [name, sources, extra, cores] = parts{p, :};
  if ~any(strcmp(name, only))
    continue;
  end
  files = fullfile(root, [sources, {'common/mexversion.cpp'}, ...
                          cellfun(@(m) [m '/' m '.cpp'], cores, 'UniformOutput', false)]);
  missing = files(cellfun(@(f) exist(f, 'file') ~= 2, files));
  if ~isempty(missing)
    fprintf('keysift_build: %s skipped: %s is not in this tree\n', name, missing{1});
    continue;
  end
  includes = [{['-I' fullfile(root, 'common')]}, ...
              cellfun(@(f) ['-I' fileparts(f)], unique(files(1:numel(sources))), 'UniformOutput', false), ...
              cellfun(@(m) ['-I' fullfile(root, m)], cores, 'UniformOutput', false)];
  fprintf('keysift_build: %s\n', name);
  % a module the host has loaded is let go before its file is replaced
  clear(name);
  scratch = tempname();
  mkdir(scratch);
  try
    sources_used = [files(1:numel(sources) + 1), core_wrappers(scratch, root, cores)];
    try
      compile_part(name, sources_used, includes, flags, extra, root, outdir, verbose, octave);
    catch err
      if isempty(strfind(extra, '-fopenmp'))
        rethrow(err);
      end
      fprintf('keysift_build: %s again without OpenMP (its threads as std::thread)\n', name);
      compile_part(name, sources_used, includes, flags, strtrim(strrep(extra, '-fopenmp', '')), ...
              root, outdir, verbose, octave);
    end
  catch err
    remove_scratch(scratch);
    rethrow(err);
  end
  remove_scratch(scratch);
  % The help text beside the module, which the host reads for HELP NAME:
  % Octave's own Texinfo, or for MATLAB the same text as % comments.
  help_file = fullfile(fileparts(files{1}), [name '.m']);
  if exist(help_file, 'file') == 2
    write_help(help_file, fullfile(outdir, [name '.m']), octave);
  end
  built{end + 1} = name; %#ok<AGROW>
end
fprintf('keysift_build: %d parts built into %s\n', numel(built), outdir);
end

function remove_scratch(d)
files = dir(fullfile(d, '*_core.cpp'));
for k = 1:numel(files)
  delete(fullfile(d, files(k).name));
end
[ok, msg] = rmdir(d); %#ok<ASGLU> a folder the compiler left files in stays
end

% One source per core in folder D: the module's source with its gateway renamed.
function files = core_wrappers(d, root, cores)
files = cell(1, numel(cores));
for k = 1:numel(cores)
  files{k} = fullfile(d, [cores{k} '_core.cpp']);
  [fid, msg] = fopen(files{k}, 'w');
  if fid < 0
    error('keysift:keysift_build:writeFailed', 'keysift_build: cannot write %s: %s', files{k}, msg);
  end
  fprintf(fid, '#define mexFunction mexFunction_%s\n#include "%s"\n', cores{k}, ...
          fullfile(root, cores{k}, [cores{k} '.cpp']));
  fclose(fid);
end
end

function compile_part(name, files, includes, flags, extra, root, outdir, verbose, octave)
if octave
  compile_octave(name, files, includes, [flags ' ' extra], extra, root, outdir, verbose);
  return;
end
args = {'-O', ['CXXFLAGS="$CXXFLAGS ' flags ' ' extra '"'], '-outdir', outdir, '-output', name};
if ~isempty(extra)
  args{end + 1} = ['LDFLAGS="$LDFLAGS ' extra '"'];
end
if ~verbose
  args{end + 1} = '-silent';
else
  args{end + 1} = '-v';
end
mex(args{:}, includes{:}, files{:});
end

% The help text is written unless OUTDIR holds a NAME.m of its own (such as a
% toolbox function of that name): only a copy made here is replaced.
function write_help(from, to, octave)
source = fileread(from);
text = source;
if ~octave
  text = matlab_help(source);
end
if exist(to, 'file') == 2
  there = fileread(to);
  if ~strcmp(there, text) && ~strcmp(there, source) && ~strcmp(there, matlab_help(source))
    fprintf('keysift_build: %s is not a copy of the help text; left as it is\n', to);
    return;
  end
end
[fid, msg] = fopen(to, 'w');
if fid < 0
  error('keysift:keysift_build:writeFailed', 'keysift_build: cannot write the help text %s: %s', to, msg);
end
fwrite(fid, text, 'char');
fclose(fid);
end

% Octave: mkoctfile --mex takes its compiler flags from the environment, so the
% host's CXXFLAGS (and LDFLAGS, for the extra flags) are extended for the call
% and restored after it, also when the compiler fails.
function compile_octave(name, files, includes, cxxflags, ldextra, root, outdir, verbose)
saved = {getenv('CXXFLAGS'), getenv('LDFLAGS')};
setenv('CXXFLAGS', [strtrim(mkoctfile('-p', 'CXXFLAGS')) ' -O3 ' cxxflags]);
if ~isempty(ldextra)
  setenv('LDFLAGS', [strtrim(mkoctfile('-p', 'LDFLAGS')) ' ' ldextra]);
end
args = [{'-o', fullfile(outdir, [name '.mex'])}, includes, files];
if isunix() && ~ismac()
  args{end + 1} = ['-Wl,--version-script=' fullfile(root, 'common', 'mex.map')];
end
if verbose
  args{end + 1} = '-v';
end
try
  mex(args{:});
catch err
  setenv('CXXFLAGS', saved{1});
  setenv('LDFLAGS', saved{2});
  error('keysift:keysift_build:compileFailed', 'keysift_build: compiling %s failed: %s', name, err.message);
end
setenv('CXXFLAGS', saved{1});
setenv('LDFLAGS', saved{2});
end

%!error <OUTDIR must be a folder name> keysift_build(5)
%!error <unknown option 'Fast'> keysift_build(tempdir(), 'Fast', true)
%!error <'Only' names an unknown part 'keyz'> keysift_build(tempdir(), 'Only', {'keyz'})
%!error <'Only' must be a cell of part names> keysift_build(tempdir(), 'Only', 5)
%!error <'Verbose' must be true or false> keysift_build(tempdir(), 'Verbose', 'yes')
%!error <'Name', value pairs> keysift_build(tempdir(), 'Only')
