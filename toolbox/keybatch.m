function summary = keybatch(mode, varargin)
%KEYBATCH  Features of many images, and matches of many pairs, safe to kill and rerun.
%   S = KEYBATCH('extract', LIST, OUTDIR, 'Name', value, ...) runs KEYEXTRACT on
%   every image named in the text file LIST and writes, for the entry a/b.jpg,
%   the file OUTDIR/a/b.jpg.mat holding the variables frames, descrs and info as
%   KEYEXTRACT returns them (MAT version 7, which load in Octave and MATLAB and
%   scipy.io.loadmat read). LIST holds one image path a line; a relative path is
%   taken from LIST's folder, an absolute one as it is (its output goes under
%   OUTDIR with the leading separator dropped, as does a relative path that climbs
%   out of LIST's folder with '..'). Blank lines are ignored; everything else on a
%   line, spaces, quotes, ';' or '$' included, is a file name and nothing else.
%   Options that are not KEYBATCH's own (below) pass on to KEYEXTRACT. The
%   descriptors are stored as 'DescriptorClass' 'uint8' unless the options say
%   otherwise: a quarter of the space of double, and what matching needs.
%
%   S = KEYBATCH('match', PAIRS, FEATDIR, OUTDIR, 'Name', value, ...) matches the
%   pairs of PAIRS, one pair a line: two image names as in LIST, separated by a
%   tab, or by blanks when neither holds one, or each in double quotes (a double
%   quote inside a quoted name is written twice). The features of image a/b.jpg are
%   read from FEATDIR/a/b.jpg.mat (as 'extract' wrote them, names taken from
%   PAIRS's folder), and the pair (a/b.jpg, c.jpg) goes to OUTDIR/a/b.jpg/c.jpg.mat
%   with the variables matches (2 x K, 1-based columns of the two frame sets),
%   distances (1 x K, Euclidean), image1 and image2 (the names as in PAIRS), and, when the
%   toolbox has KEYVERIFY, transform, inliers and verify (its T, inliers and info).
%   Matching is KEYMATCH's when the toolbox has it, else KEYPAIR's with THRESH =
%   1 / Ratio^2 (the same distance-ratio test on squared distances).
%
%   Every output is written to a temporary name in its own folder (.NAME.tmp-*.mat)
%   and renamed when complete, so a killed run leaves nothing half-written under
%   an output's name. A rerun skips the outputs that exist and redoes the rest;
%   temporary files left by a killed run of the same entries are deleted. An entry
%   that fails (missing, unreadable, zero-byte or corrupt file, an image too small,
%   an error of KEYEXTRACT) is written with its reason to the shard's log,
%   OUTDIR/keybatch-MODE-shard-K-of-N.log, one line 'failed<TAB>NAME<TAB>REASON',
%   and the batch goes on. Each run appends a start line and a summary line there.
%
%   Options of KEYBATCH (names in any letter case):
%     'Shard'     [K N]: only the entries K, K+N, K+2N, ... (K from 0), so that N
%                 workers share one list (default [0 1], every entry)
%     'Verbose'   true (default): progress lines with the counts, images (or pairs)
%                 per second and the time left, and the summary at the end
%     'Progress'  seconds between progress lines (default 10; 0: after every entry)
%     'Threads'   threads for each KEYEXTRACT call, when KEYEXTRACT takes that
%                 option (ignored otherwise; default: KEYEXTRACT's own)
%     'MinSize'   an image with fewer rows or columns fails as too small (default 16)
%   and for 'match':
%     'Ratio'          distance ratio of the nearest to the second-nearest
%                      neighbour below which a match is kept (default 0.8)
%     'Verify'         false: no geometric verification (default true, when the
%                      toolbox has KEYVERIFY)
%     'Model'          KEYVERIFY's 'Model' (default: KEYVERIFY's own)
%     'MatchOptions'   a cell of further 'Name', value pairs for KEYMATCH
%     'VerifyOptions'  a cell of further 'Name', value pairs for KEYVERIFY
%
%   S is a structure: mode, shard ([K N]), total (entries of the shard), done,
%   skipped (outputs already there), failed, failures (a cell of {NAME, REASON}
%   rows), log (the log file) and seconds. It is complete even when entries
%   failed; KEYBATCH raises an error only for a bad call (a missing LIST, bad
%   options), before any entry is processed.
%
%   From the shell, on one machine or as a Slurm array job, scripts/batch.sh runs
%   KEYBATCH in several workers, one shard each (see the README).
%
%   Example, two photographs in a folder of their own:
%     mkdir('photos');
%     I = imread(keysample('coffee.png'));
%     imwrite(I, fullfile('photos', 'a.jpg')); imwrite(rot90(I), fullfile('photos', 'b.jpg'));
%     fid = fopen(fullfile('photos', 'list.txt'), 'w'); fprintf(fid, 'a.jpg\nb.jpg\n'); fclose(fid);
%     fid = fopen(fullfile('photos', 'pairs.txt'), 'w'); fprintf(fid, 'a.jpg b.jpg\n'); fclose(fid);
%     S = keybatch('extract', 'photos/list.txt', 'features');
%     fprintf('%d done, %d failed\n', S.done, S.failed);
%     keybatch('match', 'photos/pairs.txt', 'features', 'matches');
%     load(fullfile('matches', 'a.jpg', 'b.jpg.mat'));
%
%   See also KEYEXTRACT, KEYPAIR.

if nargin < 1 || ~ischar(mode) || ~any(strcmp(mode, {'extract', 'match'}))
  error('keybatch: the first argument must be ''extract'' or ''match''');
end
if strcmp(mode, 'extract')
  npos = 2;
else
  npos = 3;
end
if numel(varargin) < npos
  if npos == 2
    error('keybatch: usage: keybatch(''extract'', LIST, OUTDIR, ...)');
  end
  error('keybatch: usage: keybatch(''match'', PAIRS, FEATDIR, OUTDIR, ...)');
end
for k = 1:npos
  if ~ischar(varargin{k}) || size(varargin{k}, 1) ~= 1
    error('keybatch: LIST, FEATDIR and OUTDIR must be file or folder names');
  end
end
listfile = absolute_path(varargin{1});
outdir = absolute_path(varargin{npos});
featdir = '';
if npos == 3
  featdir = absolute_path(varargin{2});
  if ~isfolder(featdir)
    error('keybatch: FEATDIR ''%s'' is not a folder', varargin{2});
  end
end
opts = parse_options(mode, varargin(npos + 1:end));
if ~isfile(listfile)
  error('keybatch: cannot find the list ''%s''', varargin{1});
end
lines = read_entries(listfile);
entries = lines(1 + opts.Shard(1):opts.Shard(2):end);
listdir = fileparts(listfile);

if strcmp(mode, 'extract')
  opts.extract = extract_options(opts.extract, opts.Threads);
else
  opts.match = match_functions(opts);
end
make_folder(outdir);

summary = struct('mode', mode, 'shard', opts.Shard, 'total', numel(entries), 'done', 0, ...
                 'skipped', 0, 'failed', 0, 'failures', {cell(0, 2)}, ...
                 'log', fullfile(outdir, sprintf('keybatch-%s-shard-%d-of-%d.log', mode, ...
                                                  opts.Shard(1), opts.Shard(2))), ...
                 'seconds', 0);
logfid = fopen(summary.log, 'a');
if logfid < 0
  error('keybatch: cannot write the log ''%s''', summary.log);
end
cleaner = onCleanup(@() fclose(logfid));
fprintf(logfid, '# keybatch %s started %s, pid %d: %s, shard %d of %d, %d entries\n', mode, ...
        datestr(now, 'yyyy-mm-dd HH:MM:SS'), process_id(), listfile, opts.Shard(1), ...
        opts.Shard(2), numel(entries));
if strcmp(mode, 'extract')
  words = option_text(opts.extract);
  fprintf(logfid, '# keyextract %s, options:%s\n', which('keyextract'), sprintf(' %s', words{:}));
end
flush_file(logfid);

temps = containers.Map();   % output folder -> temporary files found there at first visit
made = containers.Map();    % output folders known to exist
cache = struct('name', {'', ''}, 'data', {[], []});   % the last two feature files read
t0 = tic;
last_report = 0;
for e = 1:numel(entries)
  entry = entries{e};
  [out, reason, image1, image2] = output_name(mode, entry, listdir, outdir);
  skipped = false;
  if isempty(reason)
    [folder, base, ext] = fileparts(out);
    base = [base ext];
    temps = clean_temps(temps, folder, base);
    skipped = isfile(out);
  end
  if isempty(reason) && ~skipped
    if strcmp(mode, 'extract')
      [S, reason] = extract_one(image1, listdir, opts);
    else
      [S, reason, cache] = match_one(image1, image2, listdir, featdir, opts, cache);
    end
    if isempty(reason)
      [made, reason] = write_output(out, folder, base, S, made);
    end
  end
  if skipped
    summary.skipped = summary.skipped + 1;
  elseif isempty(reason)
    summary.done = summary.done + 1;
  else
    summary.failed = summary.failed + 1;
    summary.failures(end + 1, :) = {entry, reason};
    fprintf(logfid, 'failed\t%s\t%s\n', entry, one_line(reason));
    flush_file(logfid);
  end
  if opts.Verbose && toc(t0) - last_report >= opts.Progress && e < numel(entries)
    last_report = toc(t0);
    report_progress(summary, e, toc(t0));
  end
end
summary.seconds = toc(t0);
fprintf(logfid, '# summary: done %d, skipped %d, failed %d of %d entries in %.1f s\n', ...
        summary.done, summary.skipped, summary.failed, summary.total, summary.seconds);
if opts.Verbose
  fprintf(1, 'keybatch %s%s: done %d, skipped %d, failed %d of %d entries in %.1f s', mode, ...
          shard_text(summary.shard), summary.done, summary.skipped, summary.failed, ...
          summary.total, summary.seconds);
  if summary.failed > 0
    fprintf(1, '; the failures are listed in %s', summary.log);
  end
  fprintf(1, '\n');
  flush_file(1);
end
end

% ---- options ------------------------------------------------------------------

function opts = parse_options(mode, args)
opts = struct('Shard', [0 1], 'Verbose', true, 'Progress', 10, 'Threads', [], 'MinSize', 16, ...
              'Ratio', 0.8, ...
              'Verify', true, 'Model', '', 'MatchOptions', {{}}, 'VerifyOptions', {{}});
opts.extract = {};
own = {'Shard', 'Verbose', 'Progress', 'Threads', 'MinSize'};
if strcmp(mode, 'match')
  own = [own, {'Ratio', 'Verify', 'Model', 'MatchOptions', 'VerifyOptions'}];
end
if mod(numel(args), 2) ~= 0
  error('keybatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  value = args{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keybatch: option names must be strings');
  end
  hit = find(strcmpi(name, own));
  if isempty(hit)
    if strcmp(mode, 'match')
      error('keybatch: unknown option ''%s'' for ''match''', name);
    end
    opts.extract = [opts.extract, {name, value}];
    continue;
  end
  name = own{hit};
  switch name
    case 'Shard'
      if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 2 || any(value ~= fix(value)) ...
          || ~(value(2) >= 1) || ~(value(1) >= 0) || ~(value(1) < value(2))
        error('keybatch: ''Shard'' must be [K N] with integers 0 <= K < N');
      end
      value = double(value(:)');
    case 'Verbose'
      value = logical_option(name, value);
    case 'Verify'
      value = logical_option(name, value);
    case 'Threads'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keybatch: ''Threads'' must be a positive integer');
      end
    case 'Progress'
      if ~is_real_scalar(value) || ~(value >= 0)
        error('keybatch: ''Progress'' must be a non-negative number of seconds');
      end
    case 'MinSize'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keybatch: ''MinSize'' must be a positive integer');
      end
    case 'Ratio'
      if ~is_real_scalar(value) || ~(value > 0) || ~(value <= 1)
        error('keybatch: ''Ratio'' must be a number in (0, 1]');
      end
    case 'Model'
      if ~ischar(value)
        error('keybatch: ''Model'' must be a string');
      end
    case {'MatchOptions', 'VerifyOptions'}
      if ~iscell(value) || mod(numel(value), 2) ~= 0
        error('keybatch: ''%s'' must be a cell of ''Name'', value pairs', name);
      end
      value = value(:)';
  end
  opts.(name) = value;
end
end

function v = logical_option(name, v)
if ~(islogical(v) || isnumeric(v)) || ~isscalar(v) || ~(v == 0 || v == 1)
  error('keybatch: ''%s'' must be true or false', name);
end
v = logical(v);
end

function ok = is_real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~isnan(double(v));
end

% The options of every KEYEXTRACT call: uint8 descriptors unless asked otherwise,
% no per-image printing, and 'Threads' when KEYEXTRACT has it. A trial call on a
% small image checks them once, so a bad option stops the batch before it starts.
function args = extract_options(args, threads)
names = args(1:2:end);
if ~any(strcmpi(names, 'DescriptorClass'))
  args = [args, {'DescriptorClass', 'uint8'}];
end
args = [args, {'Verbose', false}];
trial = zeros(32, 32);
if ~isempty(threads)
  try
    keyextract(trial, args{:}, 'Threads', threads);
    args = [args, {'Threads', threads}];
    return;
  catch
    % this KEYEXTRACT has no 'Threads' (or the options are wrong: see below)
  end
end
try
  keyextract(trial, args{:});
catch err
  error('keybatch: the options for keyextract are not valid: %s', err.message);
end
end

function fns = match_functions(opts)
fns.keymatch = exist('keymatch') > 0; %#ok<EXIST>
fns.keyverify = opts.Verify && exist('keyverify') > 0; %#ok<EXIST>
if ~fns.keymatch && ~isempty(opts.MatchOptions)
  error('keybatch: ''MatchOptions'' needs keymatch, which is not on the path');
end
fns.verify_args = opts.VerifyOptions;
if ~isempty(opts.Model)
  fns.verify_args = [{'Model', opts.Model}, fns.verify_args];
end
end

% The options as text for the log: names and values, numbers and strings.
function words = option_text(args)
words = cell(1, numel(args));
for k = 1:numel(args)
  v = args{k};
  if ischar(v)
    words{k} = v;
  elseif (isnumeric(v) || islogical(v)) && numel(v) <= 4
    words{k} = mat2str(double(v));
  else
    words{k} = sprintf('<%s %s>', class(v), mat2str(size(v)));
  end
end
end

% ---- one entry ------------------------------------------------------------------

function [out, reason, a, b] = output_name(mode, entry, listdir, outdir)
reason = '';
b = '';
if strcmp(mode, 'extract')
  a = entry;
  out = fullfile(outdir, [output_key(entry, listdir) '.mat']);
else
  [a, b, reason] = split_pair(entry);
  out = '';
  if isempty(reason)
    out = fullfile(outdir, output_key(a, listdir), [output_key(b, listdir) '.mat']);
  end
end
end

function [S, reason] = extract_one(entry, listdir, opts)
S = [];
if is_absolute(entry)
  file = entry;
else
  file = fullfile(listdir, entry);
end
reason = check_file(file);
if ~isempty(reason)
  return;
end
try
  [I, map] = imread(file);
catch err
  reason = ['cannot read the image: ' err.message];
  return;
end
if ~isempty(map)
  I = ind2rgb(I, map);
end
if size(I, 1) < opts.MinSize || size(I, 2) < opts.MinSize
  reason = sprintf('image too small: %d x %d pixels, at least %d x %d needed', ...
                   size(I, 1), size(I, 2), opts.MinSize, opts.MinSize);
  return;
end
try
  [S.frames, S.descrs, S.info] = keyextract(I, opts.extract{:});
catch err
  reason = ['keyextract: ' strip_prefix(err.message, 'keyextract: ')];
end
end

function [S, reason, cache] = match_one(a, b, listdir, featdir, opts, cache)
S = [];
[A, reason, cache] = features(a, listdir, featdir, cache);
if isempty(reason)
  [B, reason, cache] = features(b, listdir, featdir, cache);
end
if ~isempty(reason)
  return;
end
try
  if opts.match.keymatch
    [S.matches, S.distances] = keymatch(A.descrs, B.descrs, 'Ratio', opts.Ratio, ...
                                        opts.MatchOptions{:});
  else
    [S.matches, d2] = keypair(A.descrs, B.descrs, 1 / opts.Ratio ^ 2);
    S.distances = sqrt(d2);   % Euclidean, as KEYMATCH gives them
  end
  S.image1 = a;
  S.image2 = b;
  if opts.match.keyverify
    [S.transform, S.inliers, S.verify] = keyverify(A.frames, B.frames, S.matches, ...
                                                   opts.match.verify_args{:});
  end
catch err
  reason = ['matching failed: ' err.message];
end
end

function [F, reason, cache] = features(name, listdir, featdir, cache)
reason = '';
F = [];
file = fullfile(featdir, [output_key(name, listdir) '.mat']);
for k = 1:2
  if strcmp(cache(k).name, file)
    F = cache(k).data;
    return;
  end
end
if ~isfile(file)
  reason = sprintf('no features for %s (no file %s)', name, file);
  return;
end
try
  F = load(file);
catch err
  reason = sprintf('cannot load the features %s: %s', file, err.message);
  return;
end
if ~isfield(F, 'frames') || ~isfield(F, 'descrs')
  reason = sprintf('the features %s hold no frames and descrs', file);
  F = [];
  return;
end
cache = [struct('name', file, 'data', F), cache(1)];
end

function reason = check_file(file)
reason = '';
if isfolder(file)
  reason = 'is a folder, not an image';
  return;
end
if ~isfile(file)
  reason = 'file not found';
  return;
end
[fid, msg] = fopen(file, 'r');
if fid < 0
  reason = ['cannot open the file: ' msg];
  return;
end
fseek(fid, 0, 'eof');
bytes = ftell(fid);
fclose(fid);
if bytes == 0
  reason = 'empty file (0 bytes)';
end
end

% Write S to a temporary name in the output's folder, then rename it to OUT.
function [made, reason] = write_output(out, folder, base, S, made)
reason = '';
if ~isKey(made, folder)
  [ok, msg] = ensure_folder(folder);
  if ~ok
    reason = sprintf('cannot make the folder %s: %s', folder, msg);
    return;
  end
  made(folder) = true;
end
tmp = fullfile(folder, sprintf('.%s.tmp-%d-%d.mat', base, process_id(), unique_number()));
try
  save(tmp, '-v7', '-struct', 'S');
catch err
  remove_file(tmp);
  reason = sprintf('cannot write %s: %s', tmp, err.message);
  return;
end
[ok, msg] = rename_file(tmp, out);
if ~ok
  remove_file(tmp);
  reason = sprintf('cannot rename %s to %s: %s', tmp, out, msg);
end
end

% Temporary files are .BASE.tmp-PID-NUMBER.mat beside the output BASE. The folder is
% listed once, at its first visit; each entry then deletes its own leftovers.
function temps = clean_temps(temps, folder, base)
if ~isKey(temps, folder)
  temps(folder) = temporary_files(folder);
end
found = temps(folder);
if isempty(found)
  return;
end
mine = strcmp(found(:, 2), base);
for k = find(mine)'
  remove_file(fullfile(folder, found{k, 1}));
end
temps(folder) = found(~mine, :);
end

function found = temporary_files(folder)
found = cell(0, 2);
names = folder_names(folder);
for k = 1:numel(names)
  tok = regexp(names{k}, '^\.(.+)\.tmp-\d+-\d+\.mat$', 'tokens', 'once');
  if ~isempty(tok)
    found(end + 1, :) = {names{k}, tok{1}}; %#ok<AGROW>
  end
end
end

% ---- lists and names ----------------------------------------------------------

function entries = read_entries(file)
text = fileread(file);
entries = regexp(text, '\n', 'split');
for k = 1:numel(entries)
  if ~isempty(entries{k}) && entries{k}(end) == char(13)
    entries{k} = entries{k}(1:end - 1);
  end
end
entries = entries(~cellfun(@(s) all(isspace(s)), entries));
end

function [a, b, reason] = split_pair(line)
a = '';
b = '';
reason = '';
if any(line == char(9))
  parts = regexp(line, '\t', 'split');
  parts = parts(~cellfun(@isempty, parts));
elseif any(line == '"')
  parts = regexp(line, '"((?:[^"]|"")*)"|(\S+)', 'match');
  for k = 1:numel(parts)
    if parts{k}(1) == '"'
      parts{k} = strrep(parts{k}(2:end - 1), '""', '"');
    end
  end
else
  parts = regexp(strtrim(line), '\s+', 'split');
end
if numel(parts) ~= 2
  reason = 'a pair line must hold two image names';
  return;
end
a = parts{1};
b = parts{2};
end

% The path of NAME under the output folder: lexically normalised, relative to the
% list's folder; a name that is absolute or climbs out of that folder keeps its
% absolute path, without the leading separator.
function key = output_key(name, listdir)
if is_absolute(name)
  full = name;
else
  full = [listdir '/' name];
end
parts = normalised_parts(full);
base = normalised_parts(listdir);
if numel(parts) > numel(base) && isequal(parts(1:numel(base)), base)
  parts = parts(numel(base) + 1:end);
end
key = strjoin(parts, '/');
end

function parts = normalised_parts(p)
if ispc
  p = strrep(p, '\', '/');
end
raw = regexp(p, '/', 'split');
parts = {};
for k = 1:numel(raw)
  s = raw{k};
  if isempty(s) || strcmp(s, '.')
    continue;
  elseif strcmp(s, '..')
    if ~isempty(parts)
      parts(end) = [];
    end
  else
    parts{end + 1} = s; %#ok<AGROW>
  end
end
if ~isempty(parts) && ~isempty(regexp(parts{1}, '^[A-Za-z]:$', 'once'))
  parts{1} = parts{1}(1);   % a drive letter becomes a folder name
end
end

function ok = is_absolute(p)
if ispc
  ok = numel(p) >= 1 && any(p(1) == '/\') || ...
       (numel(p) >= 3 && isletter(p(1)) && p(2) == ':' && any(p(3) == '/\'));
else
  ok = ~isempty(p) && p(1) == '/';
end
end

function p = absolute_path(p)
if ~is_absolute(p)
  p = fullfile(pwd, p);
end
end

% ---- host differences -----------------------------------------------------------

function names = folder_names(folder)
% readdir takes the name literally; dir would read '[', '*' and '?' as patterns
if exist('OCTAVE_VERSION', 'builtin')
  names = readdir(folder);
else
  d = dir(folder);
  names = {d.name};
end
end

function [ok, msg] = rename_file(from, to)
% Octave's movefile goes through a shell command; rename is the system call
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = rename(from, to);
  ok = err == 0;
else
  [ok, msg] = movefile(from, to, 'f');
end
end

function remove_file(f)
if ~isfile(f)
  return;
end
if exist('OCTAVE_VERSION', 'builtin')
  unlink(f);   % delete would expand patterns in the name
else
  delete(f);
end
end

function pid = process_id()
if exist('OCTAVE_VERSION', 'builtin')
  pid = getpid();
else
  pid = feature('getpid');
end
end

function n = unique_number()
persistent count
if isempty(count)
  count = 0;
end
count = count + 1;
n = mod(floor(now * 86400000), 1000000) * 1000 + mod(count, 1000);
end

function flush_file(fid)
if exist('OCTAVE_VERSION', 'builtin')
  fflush(fid);
end
end

function make_folder(f)
[ok, msg] = ensure_folder(f);
if ~ok
  error('keybatch: cannot make the folder ''%s'': %s', f, msg);
end
end

% Workers of other shards make the same folders at the same time: a mkdir that
% fails because another made the folder (or one of its parents) first is no failure.
function [ok, msg] = ensure_folder(f)
msg = '';
for attempt = 1:3
  ok = isfolder(f);
  if ok
    return;
  end
  [ok, msg] = mkdir(f);
  if ok
    return;
  end
end
ok = isfolder(f);
end

% ---- messages -------------------------------------------------------------------

function s = one_line(s)
s = regexprep(s, '\s*[\r\n]+\s*', ' ');
end

function s = strip_prefix(s, p)
if strncmp(s, p, numel(p))
  s = s(numel(p) + 1:end);
end
end

function s = shard_text(shard)
s = '';
if shard(2) > 1
  s = sprintf(' [shard %d of %d]', shard(1), shard(2));
end
end

function report_progress(S, e, seconds)
worked = S.done + S.failed;
rate = worked / max(seconds, eps);
left = S.total - e;
if worked > 0
  eta = duration_text(left / rate);
else
  eta = 'unknown';
end
unit = 'images';
if strcmp(S.mode, 'match')
  unit = 'pairs';
end
fprintf(1, 'keybatch %s%s: %d of %d entries (done %d, skipped %d, failed %d), %.2f %s/s, about %s left\n', ...
        S.mode, shard_text(S.shard), e, S.total, S.done, S.skipped, S.failed, rate, unit, eta);
flush_file(1);
end

function s = duration_text(t)
t = round(t);
if t < 60
  s = sprintf('%d s', t);
elseif t < 3600
  s = sprintf('%d min %02d s', floor(t / 60), mod(t, 60));
else
  s = sprintf('%d h %02d min', floor(t / 3600), floor(mod(t, 3600) / 60));
end
end

%!error <the first argument must be 'extract' or 'match'> keybatch('list.txt', 'out')
%!error <usage: keybatch\('extract', LIST, OUTDIR, ...\)> keybatch('extract', 'list.txt')
%!error <usage: keybatch\('match', PAIRS, FEATDIR, OUTDIR, ...\)> keybatch('match', 'p.txt', 'f')
%!error <LIST, FEATDIR and OUTDIR must be file or folder names> keybatch('extract', 1, 'out')
%!error <cannot find the list> keybatch('extract', tempname(), tempname())
%!error <FEATDIR '.*' is not a folder> keybatch('match', 'p.txt', tempname(), 'out')

%!shared list, out
%! list = [tempname() '.txt'];
%! fclose(fopen(list, 'w'));
%! out = tempname();
%!error <options must come in 'Name', value pairs> keybatch('extract', list, out, 'Shard')
%!error <'Shard' must be \[K N\] with integers 0 <= K < N> keybatch('extract', list, out, 'Shard', [2 2])
%!error <'Shard' must be \[K N\]> keybatch('extract', list, out, 'Shard', [-1 2])
%!error <'Shard' must be \[K N\]> keybatch('extract', list, out, 'Shard', [0.5 2])
%!error <'Shard' must be \[K N\]> keybatch('extract', list, out, 'Shard', 3)
%!error <'Verbose' must be true or false> keybatch('extract', list, out, 'Verbose', 2)
%!error <'Threads' must be a positive integer> keybatch('extract', list, out, 'Threads', 0)
%!error <'Progress' must be a non-negative number> keybatch('extract', list, out, 'Progress', -1)
%!error <'MinSize' must be a positive integer> keybatch('extract', list, out, 'MinSize', NaN)
%!error <the options for keyextract are not valid: keyextract: unknown option 'Bogus'> keybatch('extract', list, out, 'Bogus', 1)
%!error <the options for keyextract are not valid: keyextract: 'Levels' must be> keybatch('extract', list, out, 'Levels', 0)
%!error <unknown option 'PeakThreshold' for 'match'> keybatch('match', list, tempdir(), out, 'PeakThreshold', 1)
%!error <'Ratio' must be a number in \(0, 1\]> keybatch('match', list, tempdir(), out, 'Ratio', 1.5)
%!error <'MatchOptions' must be a cell> keybatch('match', list, tempdir(), out, 'MatchOptions', 'Unique')

%!test
%! % an empty list is a batch of nothing: no output, a log, a summary of zeros
%! S = keybatch('extract', list, out, 'Verbose', false);
%! assert([S.total S.done S.skipped S.failed], [0 0 0 0]);
%! assert(isfile(S.log));
%! delete(S.log);
%! rmdir(out);
%! delete(list);
