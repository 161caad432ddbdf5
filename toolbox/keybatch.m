function summary = keybatch(mode, varargin)
%KEYBATCH  Features of many images, and matches of many pairs, safe to kill and rerun.
%   S = KEYBATCH('extract', LIST, OUTDIR, 'Name', value, ...)
%   S = KEYBATCH('pairs', LIST, FEATDIR, PAIRS, 'Name', value, ...)
%   S = KEYBATCH('match', PAIRS, FEATDIR, OUTDIR, 'Name', value, ...)
%
%   'extract' runs KEYEXTRACT on every image named in the text file LIST (one
%   path a line, relative to LIST's folder) and writes, for the entry a/b.jpg,
%   OUTDIR/a/b.jpg.mat with frames, descrs (uint8 unless 'DescriptorClass' says
%   otherwise; RootSIFT, where earlier versions stored plain ones: redo those in
%   a new OUTDIR) and info (MAT version 7: Octave, MATLAB and scipy read it).
%   Options that are not KEYBATCH's own pass on to KEYEXTRACT (a name of
%   neither is refused, the nearest of both named). 'pairs' writes
%   the pairs file PAIRS (in LIST's folder) that KEYIMAGEPAIRS chooses from the
%   features in FEATDIR, taking its 'Method', 'Neighbours', 'Relative',
%   'Sequential', 'Seed' and 'Threads' (an image without features gets no
%   pair). 'match' matches each pair of PAIRS (two names a line, a tab or
%   blanks between them) with KEYMATCH and, when the toolbox has it, KEYVERIFY,
%   writing OUTDIR/a/b.jpg/c.jpg.mat with matches, distances, image1, image2
%   and transform, inliers and verify.
%
%   Each image is read as KEYEXTRACT(IMREAD(F)) sees it. Each output is written
%   to a temporary file of its writer, read back and only then given its name,
%   so none is ever half-written, and records in provenance the options and
%   version that made it; a rerun skips outputs that exist, load and were made
%   so, redoes the rest and fails (never replaces) those made otherwise. An
%   entry that fails (a missing, corrupt or cut-short file, a CMYK or too small
%   image, an output that cannot be written) is listed with its reason in
%   OUTDIR/keybatch-MODE-shard-K-of-N.log and the batch goes on; KEYBATCH raises
%   an error only for a bad call, before any entry. The README tells the list
%   and pairs syntax, the outputs and the log in full; scripts/batch.sh runs
%   KEYBATCH in several workers or as a Slurm array job.
%
%   Options (names in any letter case):
%     'Shard'      [K N]: only shard K (from 0) of N, so that N workers share
%                  one list, the shards dealt equal work by the images' sizes
%                  (default [0 1], every entry)
%     'RunFolder'  a folder one run's workers share (scripts/batch.sh's): the
%                  plan written there once, its entries claimed one by one
%     'Verbose'    true (default): progress lines and the summary
%     'Progress'   seconds between progress lines (default 10; 0: every entry)
%     'Threads'    threads of each KEYEXTRACT call (default: KEYEXTRACT's own)
%     'MinSize'    an image with fewer rows or columns fails (default 16)
%     'CheckOnly'  true: check the call, make OUTDIR, refuse it when it cannot be
%                  written or holds outputs made otherwise; process nothing
%   and for 'match':
%     'Ratio'          KEYMATCH's distance-ratio test (default 0.8)
%     'Unique'         true (default): mutual nearest neighbours only
%     'Verify'         false: no geometric verification (default true)
%     'Model'          KEYVERIFY's 'Model' (default 'fundamental': README)
%     'MatchOptions'   a cell of further 'Name', value pairs for KEYMATCH
%     'VerifyOptions'  a cell of further 'Name', value pairs for KEYVERIFY
%
%   S: mode, shard, total, done, skipped, failed, failures ({NAME, REASON}
%   rows), log, seconds, lost (log lines not written) and entries (the list's
%   entries of the shard); for 'pairs' also pairs and file.
%
%   Example, two photographs in a folder of their own:
%     mkdir('photos');
%     I = imread(keysample('coffee.png'));
%     imwrite(I, fullfile('photos', 'a.jpg')); imwrite(rot90(I), fullfile('photos', 'b.jpg'));
%     fid = fopen(fullfile('photos', 'list.txt'), 'w'); fprintf(fid, 'a.jpg\nb.jpg\n'); fclose(fid);
%     S = keybatch('extract', 'photos/list.txt', 'features');
%     keybatch('pairs', 'photos/list.txt', 'features', 'photos/pairs.txt', 'Method', 'retrieval');
%     keybatch('match', 'photos/pairs.txt', 'features', 'matches');
%     load(fullfile('matches', 'a.jpg', 'b.jpg.mat'));
%
%   See also KEYEXTRACT, KEYMATCH, KEYVERIFY, KEYIMAGEPAIRS.

if nargin < 1
  error('keysift:keybatch:badMode', 'keybatch: the first argument must be ''extract'', ''pairs'' or ''match''');
end
if ischar(mode) && strcmp(mode, 'pairs')
  summary = pairs_step(varargin);
  return;
end
[listfile, featdir, outdir, opts] = check_call(mode, varargin);
listdir = fileparts(listfile);
if opts.Worker
  plan = read_plan(opts.RunFolder, mode, listfile, outdir);
else
  plan = plan_outputs(mode, read_entries(listfile), listdir, outdir);
end
n = numel(plan.entries);
if opts.Worker
  mine = [];   % claimed one by one from the run's queue (plan.order)
else
  mine = shard_entries(plan.cost, opts.Shard);
end
summary = struct('mode', mode, 'shard', opts.Shard, 'total', numel(mine), 'done', 0, ...
                 'skipped', 0, 'failed', 0, 'failures', {cell(0, 2)}, ...
                 'log', [outdir '/' sprintf('keybatch-%s-shard-%d-of-%d.log', mode, ...
                                            opts.Shard(1), opts.Shard(2))], ...
                 'seconds', 0, 'lost', 0, 'entries', mine);
if opts.CheckOnly
  make_folder(outdir);
  check_writable(outdir);
  check_records(plan, mode, opts.record);
  if ~isempty(opts.RunFolder)
    summary.total = n;
    write_plan(opts.RunFolder, plan, mode, listfile, outdir);
  end
  return;
end
make_folder(outdir);
if opts.Worker
  summary.total = 0;
end
summary = log_write(summary, sprintf('# keybatch %s started %s, pid %d on %s: %s, shard %d of %d, %s\n', ...
        mode, datestr(now, 'yyyy-mm-dd HH:MM:SS'), process_id(), host_name(), log_text(listfile), ...
        opts.Shard(1), opts.Shard(2), shard_size_text(opts.Worker, numel(mine), n)));
if strcmp(mode, 'extract')
  words = option_text(opts.extract);
  summary = log_write(summary, sprintf('# keyextract %s, options:%s\n', which('keyextract'), ...
                                       sprintf(' %s', words{:})));
end
marks = progress_file(opts.RunFolder);

visited = struct('names', {{}});   % output folders whose dead writers' temporaries are gone
cache = struct('name', {'', ''}, 'data', {[], []});   % the last two feature files read
t0 = tic;
last_report = 0;
next = 0;
while true
  [e, next] = next_entry(opts, plan.order, mine, next);
  if isempty(e)
    break;
  end
  summary.total = summary.total + opts.Worker;
  entry = plan.entries{e};
  out = plan.out{e};
  reason = plan.reason{e};
  skipped = false;
  broken = '';
  if isempty(reason) && plan.first(e) > 0
    skipped = true;
    summary = log_write(summary, sprintf('# %s: the same output as entry %d, made once\n', ...
                                         log_text(entry), plan.first(e)));
  elseif isempty(reason)
    [folder, base] = split_name(out);
    if ~any(strcmp(visited.names, folder))
      remove_dead_temporaries(folder);
      visited.names{end + 1} = folder;
    end
    [skipped, broken, reason] = existing_output(out, mode, opts.record);
    if ~isempty(broken)
      summary = log_write(summary, sprintf('# %s: the output %s does not load (%s); made again\n', ...
                                           log_text(entry), log_text(out), one_line(broken)));
    end
  end
  if isempty(reason) && ~skipped
    if strcmp(mode, 'extract')
      [S, reason] = extract_one(plan.image1{e}, listdir, opts);
    else
      [S, reason, cache] = match_one(plan.image1{e}, plan.image2{e}, listdir, featdir, opts, cache);
    end
    if isempty(reason)
      S.provenance = opts.record;
      [skipped, reason] = write_output(out, folder, base, S, mode, ~isempty(broken), opts.record);
    end
  end
  if skipped
    summary.skipped = summary.skipped + 1;
    mark = 's';
  elseif isempty(reason)
    summary.done = summary.done + 1;
    mark = 'd';
  else
    summary = count_failure(summary, entry, reason);
    mark = 'f';
  end
  put_mark(marks, mark);
  if opts.Verbose && ~opts.Worker && toc(t0) - last_report >= opts.Progress && next < numel(mine)
    last_report = toc(t0);
    report_progress(summary, toc(t0));
  end
end
summary.seconds = toc(t0);
close_file(marks);
summary = log_write(summary, sprintf(['# summary: done %d, skipped %d, failed %d of %d entries ' ...
                                      'in %.1f s, pid %d\n'], summary.done, summary.skipped, ...
                                     summary.failed, summary.total, summary.seconds, process_id()));
if summary.lost > 0
  fprintf(2, ['keybatch: %d line(s) of the log %s could not be written (is the disk full?); ' ...
              'they are above\n'], summary.lost, summary.log);
end
if opts.Verbose && ~opts.Worker
  fprintf(1, 'keybatch %s%s: done %d, skipped %d, failed %d of %d entries in %.1f s', mode, ...
          shard_text(summary.shard), summary.done, summary.skipped, summary.failed, ...
          summary.total, summary.seconds);
  end_summary_line(summary);
end
end

% The next entry to process: for a worker of a run, the next in the run's queue
% that no other worker has claimed; otherwise the next of this shard's.
function [e, next] = next_entry(opts, order, mine, next)
e = [];
if ~opts.Worker
  if next < numel(mine)
    next = next + 1;
    e = mine(next);
  end
  return;
end
while next < numel(order)
  next = next + 1;
  if claim(opts.RunFolder, order(next))
    e = order(next);
    return;
  end
end
end

function s = shard_size_text(worker, mine, n)
if worker
  s = sprintf('entries claimed from a run of %d', n);
else
  s = sprintf('%d entries', mine);
end
end

% ---- the call and its options ---------------------------------------------------

% Every check of the call, before anything is made or processed.
function [listfile, featdir, outdir, opts] = check_call(mode, args)
if ~ischar(mode) || ~any(strcmp(mode, {'extract', 'match'}))
  error('keysift:keybatch:badMode', 'keybatch: the first argument must be ''extract'', ''pairs'' or ''match''');
end
if strcmp(mode, 'extract')
  npos = 2;
else
  npos = 3;
end
if numel(args) < npos
  if npos == 2
    error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''extract'', LIST, OUTDIR, ...)');
  end
  error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''match'', PAIRS, FEATDIR, OUTDIR, ...)');
end
for k = 1:npos
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1
    error('keysift:keybatch:badArguments', 'keybatch: LIST, FEATDIR and OUTDIR must be file or folder names');
  end
end
listfile = absolute_path(args{1});
outdir = absolute_path(args{npos});
featdir = '';
if npos == 3
  featdir = absolute_path(args{2});
  if ~is_folder(featdir)
    error('keysift:keybatch:notFound', 'keybatch: FEATDIR ''%s'' is not a folder', args{2});
  end
end
opts = parse_options(mode, args(npos + 1:end));
if ~is_file(listfile)
  error('keysift:keybatch:notFound', 'keybatch: cannot find the list ''%s''', args{1});
end
if strcmp(mode, 'extract')
  opts.extract = extract_options(opts.extract, opts.Threads);
else
  opts.match = match_functions(opts);
end
opts.Worker = ~isempty(opts.RunFolder) && ~opts.CheckOnly;
opts.record = output_record(mode, opts);
end

function opts = parse_options(mode, args)
opts = struct('Shard', [0 1], 'Verbose', true, 'Progress', 10, 'Threads', [], 'MinSize', 16, ...
              'CheckOnly', false, 'RunFolder', '', 'Ratio', 0.8, 'Unique', true, ...
              'Verify', true, 'Model', 'fundamental', 'MatchOptions', {{}}, 'VerifyOptions', {{}});
opts.extract = {};
own = {'Shard', 'Verbose', 'Progress', 'Threads', 'MinSize', 'CheckOnly', 'RunFolder'};
if strcmp(mode, 'match')
  own = [own, {'Ratio', 'Unique', 'Verify', 'Model', 'MatchOptions', 'VerifyOptions'}];
end
if mod(numel(args), 2) ~= 0
  error('keysift:keybatch:badOptions', 'keybatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  value = args{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keybatch:badOptions', 'keybatch: option names must be strings');
  end
  hit = find(strcmpi(name, own));
  if isempty(hit)
    if strcmp(mode, 'match')
      unknown_option('keybatch', name, own, ' for ''match''');
    end
    theirs = fieldnames(extract_defaults())';
    if ~any(strcmpi(name, theirs))   % the nearest of keybatch's names and keyextract's
      unknown_option('keybatch', name, [own, theirs(~ismember(theirs, own))]);
    end
    opts.extract = [opts.extract, {name, value}];
    continue;
  end
  name = own{hit};
  switch name
    case 'Shard'
      if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 2 || any(value ~= fix(value)) ...
          || ~(value(2) >= 1) || ~(value(1) >= 0) || ~(value(1) < value(2))
        error('keysift:keybatch:badShard', 'keybatch: ''Shard'' must be [K N] with integers 0 <= K < N');
      end
      value = double(value(:)');
    case {'Verbose', 'Verify', 'CheckOnly', 'Unique'}
      value = logical_option(name, value);
    case 'Threads'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keysift:keybatch:badThreads', 'keybatch: ''Threads'' must be a positive integer');
      end
    case 'Progress'
      if ~is_real_scalar(value) || ~(value >= 0)
        error('keysift:keybatch:badProgress', 'keybatch: ''Progress'' must be a non-negative number of seconds');
      end
    case 'MinSize'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keysift:keybatch:badMinSize', 'keybatch: ''MinSize'' must be a positive integer');
      end
    case 'Ratio'
      if ~is_real_scalar(value) || ~(value > 0) || ~(value <= 1)
        error('keysift:keybatch:badRatio', 'keybatch: ''Ratio'' must be a number in (0, 1]');
      end
    case 'Model'
      if ~ischar(value)
        error('keysift:keybatch:badModel', 'keybatch: ''Model'' must be a string');
      end
    case 'RunFolder'
      if ~ischar(value) || size(value, 1) ~= 1 || isempty(value)
        error('keysift:keybatch:runFolder', 'keybatch: ''RunFolder'' must be a folder name');
      end
      value = absolute_path(value);
    case {'MatchOptions', 'VerifyOptions'}
      if ~iscell(value) || mod(numel(value), 2) ~= 0
        error('keysift:keybatch:badOptions', 'keybatch: ''%s'' must be a cell of ''Name'', value pairs', name);
      end
      value = value(:)';
  end
  opts.(name) = value;
end
end

function v = logical_option(name, v)
if ~(islogical(v) || isnumeric(v)) || ~isscalar(v) || ~(v == 0 || v == 1)
  error(['keysift:keybatch:bad' name], 'keybatch: ''%s'' must be true or false', name);
end
v = logical(v);
end

function ok = is_real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~isnan(double(v));
end

% The options of every KEYEXTRACT call: uint8 descriptors unless asked otherwise,
% no per-image printing, and 'Threads' when KEYEXTRACT has it. Trial calls on a
% small image check them once, so a bad option stops the batch before it starts.
function args = extract_options(args, threads)
names = args(1:2:end);
if ~any(strcmpi(names, 'DescriptorClass'))
  args = [args, {'DescriptorClass', 'uint8'}];
end
args = [args, {'Verbose', false}];
trial = zeros(32, 32);
try
  keyextract(trial, args{:});
catch err
  error('keysift:keybatch:badExtractOptions', 'keybatch: the options for keyextract are not valid: %s', err.message);
end
if isempty(threads)
  return;
end
try
  keyextract(trial, args{:}, 'Threads', threads);
  args = [args, {'Threads', threads}];
catch err
  if isempty(strfind(err.message, 'unknown option'))
    error('keysift:keybatch:badThreads', 'keybatch: ''Threads'' %d is refused by keyextract: %s', threads, err.message);
  end
  % this KEYEXTRACT has no 'Threads': the value is not used
end
end

function fns = match_functions(opts)
% which, not exist: a folder named keyverify in the current folder is no function
fns.keymatch = ~isempty(which('keymatch'));
fns.keyverify = opts.Verify && ~isempty(which('keyverify'));
if ~fns.keymatch && ~isempty(opts.MatchOptions)
  error('keysift:keybatch:badMatchOptions', 'keybatch: ''MatchOptions'' needs keymatch, which is not on the path');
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

% ---- pairs ---------------------------------------------------------------------

% keybatch('pairs', LIST, FEATDIR, PAIRS, ...): the pairs file for 'match', chosen
% by KEYIMAGEPAIRS among the images of LIST that have features in FEATDIR.
function summary = pairs_step(args)
if numel(args) < 3
  error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''pairs'', LIST, FEATDIR, PAIRS, ...)');
end
for k = 1:3
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1
    error('keysift:keybatch:badArguments', 'keybatch: LIST, FEATDIR and PAIRS must be file or folder names');
  end
end
listfile = absolute_path(args{1});
featdir = absolute_path(args{2});
pairsfile = absolute_path(args{3});
if ~is_folder(featdir)
  error('keysift:keybatch:notFound', 'keybatch: FEATDIR ''%s'' is not a folder', args{2});
end
[opts, pairing] = pairs_options(args(4:end));
if ~is_file(listfile)
  error('keysift:keybatch:notFound', 'keybatch: cannot find the list ''%s''', args{1});
end
listdir = fileparts(listfile);
[pairsdir, pairsbase] = split_name(pairsfile);
if ~isequal(normalised_parts(pairsdir), normalised_parts(listdir))
  error('keysift:keybatch:badPairsFile', ...
        'keybatch: PAIRS must be in the folder of LIST (%s), from which ''match'' takes its names', listdir);
end
try
  keyimagepairs({}, pairing{:});
catch err
  error('keysift:keybatch:badPairsOptions', 'keybatch: the options for keyimagepairs are not valid: %s', err.message);
end
entries = read_entries(listfile);
plan = plan_outputs('extract', entries, listdir, featdir);
summary = struct('mode', 'pairs', 'shard', [0 1], 'total', numel(entries), 'done', 0, ...
                 'skipped', 0, 'failed', 0, 'failures', {cell(0, 2)}, ...
                 'log', [featdir '/keybatch-pairs-shard-0-of-1.log'], 'seconds', 0, ...
                 'pairs', 0, 'file', pairsfile, 'lost', 0);
if opts.CheckOnly
  return;
end
words = option_text(pairing);
summary = log_write(summary, sprintf(['# keybatch pairs started %s, pid %d on %s: %s, %d entries, ' ...
                                      'into %s, options:%s\n'], ...
        datestr(now, 'yyyy-mm-dd HH:MM:SS'), process_id(), host_name(), log_text(listfile), ...
        numel(entries), log_text(pairsfile), sprintf(' %s', words{:})));
t0 = tic;
if is_file(pairsfile)
  summary.skipped = numel(entries);
  summary = log_write(summary, ...
                      '# the pairs file is there already: nothing done (delete it to pair again)\n');
else
  files = {};
  names = {};
  for e = 1:numel(entries)
    reason = plan.reason{e};
    if isempty(reason) && plan.first(e) > 0
      summary.skipped = summary.skipped + 1;
      summary = log_write(summary, sprintf('# %s: the image of entry %d, paired once\n', ...
                                           log_text(entries{e}), plan.first(e)));
      continue;
    end
    if isempty(reason) && any(entries{e} == char(9))
      reason = 'the name holds a tab, which a pairs file cannot hold';
    end
    if isempty(reason)
      reason = feature_file_reason(plan.out{e});
    end
    if isempty(reason)
      files{end + 1} = plan.out{e}; %#ok<AGROW>
      names{end + 1} = entries{e}; %#ok<AGROW>
    else
      summary = count_failure(summary, entries{e}, reason);
    end
  end
  try
    P = keyimagepairs(files, pairing{:});
  catch err
    error('keysift:keybatch:pairingFailed', 'keybatch: pairing failed: %s', err.message);
  end
  remove_dead_temporaries(pairsdir);
  reason = write_pairs(pairsdir, pairsbase, names, P);
  if ~isempty(reason)
    log_write(summary, sprintf('# the pairs file could not be written: %s\n', ...
                               log_text(one_line(reason))));
    error('keysift:keybatch:writeFailed', 'keybatch: %s', reason);
  end
  summary.done = numel(files);
  summary.pairs = size(P, 2);
end
summary.seconds = toc(t0);
summary = log_write(summary, sprintf(['# summary: done %d, skipped %d, failed %d of %d entries, ' ...
                                      '%d pairs in %.1f s, pid %d\n'], summary.done, ...
                                     summary.skipped, summary.failed, summary.total, ...
                                     summary.pairs, summary.seconds, process_id()));
if summary.lost > 0
  fprintf(2, ['keybatch: %d line(s) of the log %s could not be written (is the disk full?); ' ...
              'they are above\n'], summary.lost, summary.log);
end
if opts.Verbose
  fprintf(1, 'keybatch pairs: %d pairs of %d images written to %s; skipped %d, failed %d of %d entries in %.1f s', ...
          summary.pairs, summary.done, pairsfile, summary.skipped, summary.failed, summary.total, ...
          summary.seconds);
  end_summary_line(summary);
end
end

% The options of 'pairs': its own, and those of KEYIMAGEPAIRS (which checks them).
function [opts, pairing] = pairs_options(args)
opts = struct('Verbose', true, 'CheckOnly', false);
own = {'Verbose', 'CheckOnly'};
pairing = {};
if mod(numel(args), 2) ~= 0
  error('keysift:keybatch:badOptions', 'keybatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keybatch:badOptions', 'keybatch: option names must be strings');
  end
  hit = find(strcmpi(name, own));
  if ~isempty(hit)
    opts.(own{hit}) = logical_option(own{hit}, args{k + 1});
  elseif any(strcmpi(name, {'Method', 'Neighbours', 'Relative', 'Sequential', 'Seed', 'Threads'}))
    pairing = [pairing, args(k:k + 1)]; %#ok<AGROW>
  else
    unknown_option('keybatch', name, [own, {'Method', 'Neighbours', 'Seed', 'Threads'}], ' for ''pairs''');
  end
end
end

% Why the features FILE cannot be paired ('' when they can): no file, or a file
% that holds no descrs (KEYIMAGEPAIRS reads them: an image with none gets no pair).
function reason = feature_file_reason(file)
reason = '';
if ~is_file(file)
  reason = sprintf('no features (no file %s)', file);
  return;
end
try
  w = whos('-file', file);
  if ~any(strcmp({w.name}, 'descrs'))
    reason = sprintf('the features %s hold no descrs', file);
  end
catch err
  reason = sprintf('cannot read the features %s: %s', file, err.message);
end
end

% The pairs P (indices into NAMES) to FOLDER/BASE, through a temporary file of its
% own renamed when complete; '' or the reason it failed.
function reason = write_pairs(folder, base, names, P)
reason = '';
tmp = [folder '/' temporary_name(base)];
[fid, msg] = fopen(tmp, 'w');
if fid < 0
  reason = sprintf('cannot write %s: %s', tmp, msg);
  return;
end
for k = 1:numel(names)
  if names{k}(1) == '"'
    names{k} = ['"' strrep(names{k}, '"', '""') '"'];
  end
end
for k = 1:size(P, 2)
  fprintf(fid, '%s\t%s\n', names{P(1, k)}, names{P(2, k)});
end
failed = ferror(fid);
if fclose(fid) ~= 0 && isempty(failed)
  failed = 'closing it failed';
end
if ~isempty(failed)
  remove_file(tmp);
  reason = sprintf('cannot write %s: %s (is the disk full?)', tmp, failed);
  return;
end
[ok, msg] = rename_file(tmp, [folder '/' base]);
if ~ok
  remove_file(tmp);
  reason = sprintf('cannot rename %s to %s: %s', tmp, base, msg);
end
end

% ---- the log ----------------------------------------------------------------------

% A line (or lines) TEXT appended to the log S.log, which is opened and closed
% for it: of several writers (two runs into one folder) each line is whole. The
% host reports no failed write (a full disk), so the file's size tells: a line
% that did not reach the file goes to stderr instead, and S.lost counts it.
function S = log_write(S, text)
before = file_size(S.log);
fid = fopen(S.log, 'a');
written = fid >= 0;
if written
  fprintf(fid, '%s', text);
  written = fclose(fid) == 0 && file_size(S.log) >= before + numel(text);
end
if ~written
  S.lost = S.lost + sum(text == char(10));
  fprintf(2, 'keybatch: not written to the log %s: %s', S.log, text);
end
end

% An entry that failed: counted, listed in S and written to the log.
function S = count_failure(S, entry, reason)
S.failed = S.failed + 1;
S.failures(end + 1, :) = {entry, reason};
S = log_write(S, sprintf('failed\t%s\t%s\n', log_text(entry), log_text(one_line(reason))));
end

% The end of the summary line on the screen: where the failures are listed.
function end_summary_line(S)
if S.failed > 0
  fprintf(1, '; the failures are listed in %s', S.log);
end
fprintf(1, '\n');
flush_file(1);
end

% ---- the plan: one output per entry ---------------------------------------------

% For every entry of the list (all shards): its output file (out), the images it
% names, the reason it cannot be processed, and, for an entry whose output an
% earlier entry has, that entry's number (first); each a cell or row of the
% entries' length. Two entries naming the same file (after '.' and '..' are
% resolved) share one output, made by the first; two entries naming different
% files whose outputs would be one file (a name outside the list's folder keeps
% its absolute path under OUTDIR) are a collision: the later one fails with the
% reason. Equal outputs are found by one sort, so the plan takes time in
% proportion to the list. cost estimates each entry's work (shard_entries) and
% order is the entries by falling cost, the order a run's workers claim them in.
function plan = plan_outputs(mode, entries, listdir, outdir)
n = numel(entries);
blank = repmat({''}, 1, n);
plan = struct('entries', {entries}, 'out', {blank}, 'image1', {blank}, 'image2', {blank}, ...
              'reason', {blank}, 'first', zeros(1, n), 'cost', ones(1, n), 'order', 1:n);
base = normalised_parts(listdir);
source = blank;
if strcmp(mode, 'extract')
  % plain names (no '.' or '..' to resolve, relative, no NUL byte) are their own
  % key, found for the whole list at once; the others one by one
  plain = plain_names(entries);
  root = ['/' join_parts(base) '/'];
  if numel(base) == 0
    root = '/';
  end
  source(plain) = strcat({root}, entries(plain));
  plan.out(plain) = strcat({[outdir '/']}, entries(plain), {'.mat'});
  plan.image1 = entries;
else
  plain = false(1, n);
end
for e = find(~plain)
  entry = entries{e};
  if any(entry == char(0))
    plan.reason{e} = 'the name holds a NUL byte, which no file name can hold';
    continue;
  end
  if strcmp(mode, 'extract')
    [key, source{e}] = output_key(entry, base, listdir);
    plan.out{e} = [outdir '/' key '.mat'];
  else
    [a, b, reason] = split_pair(entry);
    if ~isempty(reason)
      plan.reason{e} = reason;
      continue;
    end
    [key1, src1] = output_key(a, base, listdir);
    [key2, src2] = output_key(b, base, listdir);
    source{e} = [src1 char(0) src2];
    plan.image1{e} = a;
    plan.image2{e} = b;
    plan.out{e} = [outdir '/' key1 '/' key2 '.mat'];
  end
end
planned = find(cellfun('isempty', plan.reason));
[~, at, group] = unique(plan.out(planned), 'first');   % at: each group's first entry
owner = planned(at(:)');
others = find(owner(group) ~= planned);
for k = others(:)'
  e = planned(k);
  first = owner(group(k));
  if strcmp(source{first}, source{e})
    plan.first(e) = first;
  else
    plan.reason{e} = sprintf(['its output %s is that of entry %d (%s), which names another ' ...
                              'file: rename one of the two'], plan.out{e}, first, entries{first});
  end
end
if strcmp(mode, 'extract')
  plan.cost = image_costs(source, plan.reason);
end
[~, plan.order] = sort(-plan.cost);   % stable: equal costs in list order
end

% Which names are plain: relative, without a '.' or '..' part, an empty part or
% a NUL byte (and on Windows without '\' or ':'): their key is the name itself.
function plain = plain_names(entries)
n = numel(entries);
plain = true(1, n);
if n == 0
  return;
end
t = [entries; repmat({char(10)}, 1, n)];
t = [t{:}];
ends = find(t == char(10));
starts = [1, ends(1:end - 1) + 1];
line = cumsum([1, t(1:end - 1) == char(10)]);   % the entry of each byte
bad = [strfind(t, '//'), strfind(t, '/.'), find(t == char(0))];
if ispc
  bad = [bad, find(t == '\' | t == ':')];
end
plain(line(bad)) = false;
plain(t(starts) == '/' | t(starts) == '.' | t(ends - 1) == '/') = false;
end

% An estimate of each image's work: its pixels, from its file's size and the
% bits a pixel of its format typically takes (a compressed photograph 2.5 or 14,
% a plain one 8 or 24), and one pixel per 16 bytes for other formats; 64 kB for
% every entry, for what each costs whatever its size (reading, writing).
function cost = image_costs(source, reasons)
n = numel(source);
cost = 65536 * ones(1, n);
if n == 0
  return;
end
t = [source; repmat({char(10)}, 1, n)];
t = [t{:}];
caps = t >= 'A' & t <= 'Z';   % (lower would read the bytes as UTF-8)
t(caps) = char(t(caps) + 32);
ends = find(t == char(10));
bits = 16 * 8 * ones(1, n);   % bits a pixel, when the format says nothing better
formats = {'.jpg', 2.5; '.jpeg', 2.5; '.png', 14; '.pgm', 8; '.ppm', 24; '.pbm', 1};
for k = 1:size(formats, 1)
  w = numel(formats{k, 1});
  long = find(ends > w);
  tail = reshape(t(bsxfun(@plus, ends(long)', -w:-1)), [], w);
  bits(long(all(bsxfun(@eq, tail, formats{k, 1}), 2))) = formats{k, 2};
end
octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
for e = find(cellfun('isempty', reasons))
  if octave
    [info, err] = stat(source{e});
    if err == 0
      cost(e) = cost(e) + info.size * 8 / bits(e);
    end
  else
    cost(e) = cost(e) + file_size(source{e}) * 8 / bits(e);
  end
end
end

% The entries of shard K of N ([K N]): the entries by falling cost, each given in
% turn to the shard with the least work so far (the first of equals), so that
% the shards take about the same time; of equal costs (pairs), entry K + 1,
% K + 1 + N, ... as every shard's the same rule on every machine.
function mine = shard_entries(cost, shard)
n = numel(cost);
if shard(2) == 1
  mine = 1:n;
  return;
end
[~, order] = sort(-cost);
if all(cost == cost(1))
  mine = sort(order(1 + shard(1):shard(2):n));
  return;
end
work = zeros(1, shard(2));
take = false(1, n);
for k = 1:n
  [~, s] = min(work);
  work(s) = work(s) + cost(order(k));
  take(order(k)) = s == shard(1) + 1;
end
mine = find(take);
end

% ---- a run's shared plan and queue (scripts/batch.sh) -----------------------------

% The plan of a run, made once by its check step and read by every worker, beside
% the list and output folder it is for.
function write_plan(folder, plan, mode, listfile, outdir)
make_folder([folder '/claims']);
file = [folder '/plan-' mode '.mat'];
try
  if exist('OCTAVE_VERSION', 'builtin')
    save('-binary', file, 'plan', 'listfile', 'outdir');   % the quickest to write and read
  else
    save(file, '-v7', 'plan', 'listfile', 'outdir');
  end
catch err
  error('keysift:keybatch:runFolder', 'keybatch: cannot write the plan of the run in %s: %s', ...
        folder, err.message);
end
fid = fopen([folder '/claims/.token'], 'w');
if fid < 0 || fclose(fid) ~= 0
  error('keysift:keybatch:runFolder', 'keybatch: cannot write in the run folder %s', folder);
end
end

function plan = read_plan(folder, mode, listfile, outdir)
file = [folder '/plan-' mode '.mat'];
try
  T = load(file);
catch err
  error('keysift:keybatch:runFolder', 'keybatch: no plan of the run in %s (%s): check the call first', ...
        folder, err.message);
end
if ~strcmp(T.listfile, listfile) || ~strcmp(T.outdir, outdir)
  error('keysift:keybatch:runFolder', 'keybatch: the plan in %s is for %s into %s, not this call', ...
        folder, T.listfile, T.outdir);
end
plan = T.plan;
end

% Entry E for this worker, when no other worker of the run has it: a symbolic
% link named for it, which only one process can make (and of which a folder can
% hold any number, unlike a file's hard links).
function ok = claim(folder, e)
name = sprintf('%s/claims/%d', folder, e);
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = symlink('.token', name);
  ok = err == 0;
  there = ~ok && file_kind_link(name);
else
  [ok, msg] = mkdir(name);   % (not atomic; MATLAB has no symlink)
  there = ~ok;
end
if ~ok && ~there
  error('keysift:keybatch:claim', 'keybatch: cannot claim entries in the run folder %s: %s', ...
        folder, msg);
end
end

function ok = file_kind_link(f)
[~, err] = lstat(f);
ok = err == 0;
end

% The run's progress file of this process: a letter an entry (d done, s skipped,
% f failed), which scripts/batch.sh counts for the run's progress line.
function fid = progress_file(folder)
fid = -1;
if isempty(folder)
  return;
end
fid = fopen(sprintf('%s/progress-%d', folder, process_id()), 'a');
end

function put_mark(fid, mark)
if fid >= 0
  fprintf(fid, '%s', mark);
  flush_file(fid);
end
end

function close_file(fid)
if fid >= 0
  fclose(fid);
end
end

% ---- one entry ------------------------------------------------------------------

function [S, reason] = extract_one(entry, listdir, opts)
S = [];
file = path_in(listdir, entry);
reason = check_file(file);
if ~isempty(reason)
  return;
end
try
  [I, reason] = read_image(file);
  if isempty(reason) && (size(I, 1) < opts.MinSize || size(I, 2) < opts.MinSize)
    reason = sprintf('image too small: %d x %d pixels, at least %d x %d needed', ...
                     size(I, 1), size(I, 2), opts.MinSize, opts.MinSize);
  end
  if isempty(reason)
    [S.frames, S.descrs, S.info] = keyextract(I, opts.extract{:});
  end
catch err
  if isempty(reason)
    reason = ['keyextract: ' strip_prefix(err.message, 'keyextract: ')];
  end
end
end

function restore_backtrace(trace)
if strcmp(trace.state, 'on')
  warning('on', 'backtrace');
end
end

% The image of FILE as KEYEXTRACT(IMREAD(FILE)) sees it: a grey map (PGM, grey
% palettes) gives the grey values in the file's class, 16 bits kept; a colour
% palette gives RGB (uint8 where the palette has 8-bit levels). A CMYK file is
% refused (its four channels are inks, not light and alpha). A warning of the
% decoder (a truncated or damaged file) fails the image with the decoder's words.
function [I, reason] = read_image(file)
I = [];
trace = warning('query', 'backtrace');   % the decoder's words without the call stack
warning('off', 'backtrace');
lastwarn('');
try
  [I, map] = imread(file);
  said = lastwarn();
catch err
  restore_backtrace(trace);
  reason = ['cannot read the image: ' err.message];
  return;
end
restore_backtrace(trace);
reason = '';
if ~isempty(said)
  reason = ['the image is damaged: ' one_line(said)];
  I = [];
  return;
end
if size(I, 3) == 4
  reason = ['a CMYK image (four channels of ink): keyextract takes grey or RGB images; ' ...
            'convert it to RGB first'];
  I = [];
  return;
end
if isempty(map)
  return;
end
grey = all(map(:, 1) == map(:, 2) & map(:, 1) == map(:, 3));
ramp = (0:size(map, 1) - 1)' / max(1, size(map, 1) - 1);
if islogical(I)
  levels = 2;
elseif isinteger(I)
  levels = double(intmax(class(I))) + 1;
else
  levels = 0;
end
if grey && size(map, 1) == levels && max(abs(map(:, 1) - ramp)) < 1e-12
  return;   % the grey levels themselves, as imread(FILE) gives them
end
index = double(I) + ~isfloat(I);   % integer images index from 0, floating ones from 1
if all(abs(round(255 * map(:)) - 255 * map(:)) < 1e-9)
  map = uint8(round(255 * map));
end
if grey
  I = reshape(map(index, 1), size(I));
else
  I = reshape(map(index, :), [size(I, 1), size(I, 2), 3]);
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
  score = {};
  if opts.match.keymatch
    [S.matches, S.distances, ratios] = keymatch(A.descrs, B.descrs, 'Ratio', opts.Ratio, ...
                                                'Unique', opts.Unique, opts.MatchOptions{:});
    score = {'Score', ratios};
  else
    [S.matches, d2] = keypair(A.descrs, B.descrs, 1 / opts.Ratio ^ 2);
    S.distances = sqrt(d2);   % Euclidean, as KEYMATCH gives them
  end
  S.image1 = a;
  S.image2 = b;
  if opts.match.keyverify
    % the ratios rank the samples; a 'Score' among the options comes later and wins
    [S.transform, S.inliers, S.verify] = keyverify(A.frames, B.frames, S.matches, score{:}, ...
                                                   opts.match.verify_args{:});
  end
catch err
  reason = ['matching failed: ' err.message];
end
end

function [F, reason, cache] = features(name, listdir, featdir, cache)
reason = '';
F = [];
file = [featdir '/' output_key(name, normalised_parts(listdir), listdir) '.mat'];
for k = 1:2
  if strcmp(cache(k).name, file)
    F = cache(k).data;
    return;
  end
end
if ~is_file(file)
  reason = sprintf('no features for %s (no file %s)', name, file);
  return;
end
try
  F = load(file, '-mat');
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
[kind, bytes, msg] = stat_file(file);
if strcmp(kind, 'folder')
  reason = 'is a folder, not an image';
elseif strcmp(kind, 'missing') && ~isempty(strfind(lower(msg), 'no such file'))
  reason = 'file not found';
elseif strcmp(kind, 'missing')
  reason = ['cannot open the file: ' msg];   % a loop of symbolic links, no permission
elseif ~strcmp(kind, 'file')
  reason = sprintf('is a %s, not an image file', kind);
elseif bytes == 0
  reason = 'empty file (0 bytes)';
else
  [fid, msg] = fopen(file, 'r');
  if fid < 0
    reason = ['cannot open the file: ' msg];
  else
    fclose(fid);
  end
end
end

% ---- outputs ---------------------------------------------------------------------

% An output counts as there when it loads and holds its variables; one that does
% not (cut short by a full disk, say) is named in BROKEN and made again. One made
% by other options or another version (its record, S.provenance, differs from
% RECORD) is no output of this run: it fails with the reason (REFUSED), and stays.
function [have, broken, refused] = existing_output(out, mode, record)
have = false;
broken = '';
refused = '';
if ~is_file(out)
  return;
end
try
  T = load(out, '-mat');
catch err
  broken = err.message;
  return;
end
need = {'frames', 'descrs', 'info'};
if strcmp(mode, 'match')
  need = {'matches', 'distances', 'image1', 'image2'};
end
missing = need(~isfield(T, need));
if ~isempty(missing)
  broken = ['it holds no ' strjoin(missing, ', ')];
  return;
end
refused = record_difference(T, record);
have = isempty(refused);
if ~have
  refused = sprintf(['its output %s was made %s; delete it (or choose another output folder) ' ...
                     'to make it with these'], out, refused);
end
end

% How the output T's record differs from RECORD ('' when it does not): the first
% option whose value differs, or the version.
function why = record_difference(T, record)
why = '';
if ~isfield(T, 'provenance') || ~isstruct(T.provenance) || ~isfield(T.provenance, 'options') ...
    || ~isfield(T.provenance, 'version')
  why = 'by an earlier keybatch, which recorded no options';
  return;
end
theirs = normalised_options(T.provenance.options, record.mode);
mine = record.options;
names = unique([theirs(1:2:end), mine(1:2:end)]);
for k = 1:numel(names)
  a = option_value_text(mine, names{k});
  b = option_value_text(theirs, names{k});
  if ~strcmp(a, b)
    why = sprintf('with other options: ''%s'' %s there, %s here', names{k}, b, a);
    return;
  end
end
if ~strcmp(T.provenance.version, record.version)
  why = sprintf('by keysift %s, not by this one (%s)', T.provenance.version, record.version);
end
end

function t = option_value_text(words, name)
hit = find(strcmp(words(1:2:end), name), 1);
t = '(not given)';
if ~isempty(hit)
  t = words{2 * hit};
end
end

% The record every output of a run holds (S.provenance): what made it, the
% options that change its contents (normalised_options) and the toolbox's version.
function record = output_record(mode, opts)
if strcmp(mode, 'extract')
  args = opts.extract;
else
  args = [{'ratio', opts.Ratio, 'unique', opts.Unique, 'verify', opts.Verify, 'model', opts.Model}, ...
          opts.MatchOptions, opts.VerifyOptions];
end
words = [lower(args(1:2:end)); option_text(args(2:2:end))];
record = struct('mode', mode, 'options', {normalised_options(words(:)', mode)}, ...
                'version', toolbox_version());
end

% The options WORDS of a record (names in lower case, values as text) as the
% functions that take them resolve them, so that equal settings compare equal: of
% a name given twice the last, the defaults of the options not given (of
% KEYEXTRACT, and keybatch's own for 'match'; records of earlier versions hold
% the given ones only), a descriptor class in lower case; in the order of the
% names, without 'verbose' and 'threads' (the same bits on every thread count).
function words = normalised_options(words, mode)
names = words(1:2:end);
values = words(2:2:end);
if strcmp(mode, 'extract')
  D = extract_defaults();
  D = rmfield(D, {'Mask', 'Frames', 'Verbose', 'Threads'});   % no value when not given
  defaults = [lower(fieldnames(D))'; option_text(struct2cell(D)')];
else
  defaults = {'ratio', 'unique', 'verify', 'model'; '0.8', '1', '1', 'fundamental'};
end
names = [defaults(1, :), names];
values = [defaults(2, :), values];
at = strcmp(names, 'descriptorclass');
values(at) = lower(values(at));
[names, last] = unique(names, 'last');
values = values(last);
keep = ~ismember(names, {'verbose', 'threads'});
words = [names(keep); values(keep)];
words = words(:)';
end

% The version of the toolbox, from its DESCRIPTION (beside the toolbox in the
% checkout, in the package's folder where installed).
function v = toolbox_version()
persistent version
if isempty(version)
  here = fileparts(mfilename('fullpath'));
  version = 'unknown';
  for f = {[here '/../package/DESCRIPTION'], [here '/packinfo/DESCRIPTION'], ...
           [here '/../packinfo/DESCRIPTION']}
    if is_file(f{1})
      text = fileread(f{1});
      at = strfind(text, 'Version:');
      if ~isempty(at)
        line = strtok(text(at(1) + 8:end), char(10));
        version = strtrim(line);
        break;
      end
    end
  end
end
v = version;
end

% The call's refusal when the first outputs of the plan already there were made
% by other options or another version: a rerun over them would mix the two.
function check_records(plan, mode, record)
checked = 0;
for e = plan.order(1:min(end, 100))
  if isempty(plan.reason{e}) && plan.first(e) == 0 && is_file(plan.out{e})
    [~, ~, refused] = existing_output(plan.out{e}, mode, record);
    if ~isempty(refused)
      error('keysift:keybatch:otherOptions', ...
            'keybatch: the output folder holds outputs made otherwise: %s', refused);
    end
    checked = checked + 1;
    if checked == 3
      return;
    end
  end
end
end

% The call's refusal of an output folder this process cannot write in.
function check_writable(outdir)
probe = [outdir '/' temporary_name('keybatch-check')];
[fid, msg] = fopen(probe, 'w');
ok = fid >= 0;
if ok
  fprintf(fid, 'keybatch\n');
  ok = fclose(fid) == 0 && file_size(probe) == 9;
  msg = 'what was written does not reach the file (is the disk full?)';
end
remove_file(probe);
if ~ok
  error('keysift:keybatch:notWritable', 'keybatch: cannot write in the output folder ''%s'': %s', ...
        outdir, msg);
end
end

% Write S to a temporary file of this process beside OUT, read it back, and only
% then give it OUT's name: as a new link, so that of two runs writing the same
% output the first keeps it and the second counts it as there (SKIPPED), or by a
% rename over a REPLACE'd output that did not load.
function [skipped, reason] = write_output(out, folder, base, S, mode, replace, record)
skipped = false;
reason = '';
[ok, msg] = ensure_folder(folder);
if ~ok
  reason = sprintf('cannot make the folder %s: %s', folder, msg);
  return;
end
tmp = [folder '/' temporary_name(base)];
try
  save(tmp, '-v7', '-struct', 'S');
  why = read_back(tmp, S);
catch err
  why = err.message;
end
if ~isempty(why)
  remove_file(tmp);
  reason = sprintf('cannot write %s: %s', out, why);
  return;
end
if ~replace
  [ok, msg, there] = link_file(tmp, out);
  if ~ok && there
    skipped = existing_output(out, mode, record);   % another run wrote it first
    replace = ~skipped;                     % unless what it left does not load
  elseif ~ok
    replace = true;   % no hard links here: a rename, as for a replaced output
  end
  if ~replace
    remove_file(tmp);
  end
end
if replace
  [ok, msg] = rename_file(tmp, out);
  if ~ok
    remove_file(tmp);
    reason = sprintf('cannot rename %s to %s: %s', tmp, out, msg);
  end
end
end

% Empty when the file TMP holds S, else what differs. (Octave's save reports no
% error when the disk fills up; the file is cut short.)
function why = read_back(tmp, S)
why = '';
try
  T = load(tmp, '-mat');
catch err
  why = ['what was written does not load back (is the disk full?): ' err.message];
  return;
end
names = fieldnames(S);
for k = 1:numel(names)
  if ~isfield(T, names{k}) || ~same_value(T.(names{k}), S.(names{k}))
    why = sprintf('what was written does not hold %s as computed (is the disk full?)', names{k});
    return;
  end
end
end

function ok = same_value(a, b)
if isstruct(b) || iscell(b)
  ok = strcmp(class(a), class(b)) && isequal(size(a), size(b));
  if isstruct(b)
    ok = ok && isequal(sort(fieldnames(a)), sort(fieldnames(b)));
    for k = 1:numel(b) * ok
      f = fieldnames(b);
      for j = 1:numel(f)
        ok = ok && same_value(a(k).(f{j}), b(k).(f{j}));
      end
    end
  else
    for k = 1:numel(b) * ok
      ok = ok && same_value(a{k}, b{k});
    end
  end
elseif isnumeric(b) || islogical(b) || ischar(b)
  ok = (isempty(a) && isempty(b)) || (strcmp(class(a), class(b)) && isequaln(a, b));
else
  ok = true;   % what the file format cannot compare (a function handle, an object)
end
end

% Temporary files are .BASE.tmp-PID-START-NUMBER-HOST.part: the writer's process
% id, its start time (0 where unknown), a number of its own, and its host. No
% output is ever named so (outputs end in .mat).
function name = temporary_name(base)
persistent count
if isempty(count)
  count = 0;
end
count = count + 1;
name = sprintf('.%s.tmp-%d-%s-%d-%s.part', base, process_id(), process_start(process_id()), ...
               count, host_name());
end

% The temporary files in FOLDER whose writer is gone: a process of this host that
% no longer runs (or whose id another process took), or any writer an hour after
% its last write.
function remove_dead_temporaries(folder)
names = folder_names(folder);
me = host_name();
for k = 1:numel(names)
  [pid, start, host] = temporary_writer(names{k});
  if isempty(pid)
    continue;
  end
  f = [folder '/' names{k}];
  if (strcmp(host, me) && ~process_alive(pid, start)) || file_age(f) > 3600
    remove_file(f);
  end
end
end

function [pid, start, host] = temporary_writer(name)
pid = [];
start = '';
host = '';
at = strfind(name, '.tmp-');
if numel(name) < 6 || name(1) ~= '.' || isempty(at) || ~strcmp(name(end - 4:end), '.part')
  return;
end
tail = name(at(end) + 5:end - 5);
dash = find(tail == '-', 3);
if numel(dash) < 3 || any(diff([0 dash]) < 2) || dash(3) == numel(tail)
  return;
end
digits = tail([1:dash(1) - 1, dash(1) + 1:dash(2) - 1, dash(2) + 1:dash(3) - 1]);
if ~all(digits >= '0' & digits <= '9') || ~all(is_host_char(tail(dash(3) + 1:end)))
  return;
end
pid = str2double(tail(1:dash(1) - 1));
start = tail(dash(1) + 1:dash(2) - 1);
host = tail(dash(3) + 1:end);
end

% ---- lists and names ----------------------------------------------------------

% The lines of the list, as bytes: split at line feeds, a CR before one dropped,
% blank lines left out.
function entries = read_entries(file)
text = fileread(file);
if isempty(text) || text(end) ~= char(10)
  text = [text char(10)];
end
ends = find(text == char(10));          % each line's line feed
starts = [1, ends(1:end - 1) + 1];
stop = ends - 1;                         % each line's last byte, a CR before its LF dropped
cr = stop >= starts & text(max(stop, 1)) == char(13);
stop(cr) = stop(cr) - 1;
% a line of blanks only is no entry: count each line's other bytes
filled = cumsum(~isspace(text));
before = [0, filled(1:end - 1)];
keep = stop >= starts;
keep(keep) = filled(stop(keep)) - before(starts(keep)) > 0;
starts = starts(keep);
stop = stop(keep);
if isempty(starts)
  entries = {};
  return;
end
% the entries and the bytes between them, cut apart in one call
lengths = [starts(1:min(end, 1)) - 1, reshape([stop - starts + 1; [starts(2:end), numel(text) + 1] - stop - 1], 1, [])];
pieces = mat2cell(text, 1, lengths);
entries = pieces(2:2:end);
end

% A pairs line: two names separated by tabs (a name in double quotes there is
% unquoted), or by blanks, each name then either plain (no blank, no quote) or in
% double quotes with a quote inside written twice. Anything else is refused.
function [a, b, reason] = split_pair(line)
a = '';
b = '';
reason = '';
if any(line == char(9))
  parts = split_at(line, char(9));
  parts = parts(~cellfun(@isempty, parts));
  for k = 1:numel(parts)
    if parts{k}(1) == '"'
      [name, rest, reason] = quoted_name(parts{k});
      if isempty(reason) && ~isempty(rest)
        reason = 'a quoted name must end at its closing double quote';
      end
      parts{k} = name;
    end
  end
else
  [parts, reason] = blank_separated(line);
end
if isempty(reason) && numel(parts) ~= 2
  reason = 'a pair line must hold two image names';
end
if ~isempty(reason)
  return;
end
a = parts{1};
b = parts{2};
end

function [parts, reason] = blank_separated(line)
parts = {};
reason = '';
while true
  line = line(find(~isspace(line), 1):end);
  if isempty(line)
    return;
  end
  if line(1) == '"'
    [name, line, reason] = quoted_name(line);
    if isempty(reason) && ~isempty(line) && ~isspace(line(1))
      reason = 'a closing double quote must be followed by a blank or the end of the line';
    end
  else
    stop = find(isspace(line), 1);
    if isempty(stop)
      stop = numel(line) + 1;
    end
    name = line(1:stop - 1);
    line = line(stop:end);
    if any(name == '"')
      reason = ['a name holding a double quote must be in double quotes (the quote ' ...
                'written twice), or the two names separated by a tab'];
    end
  end
  if ~isempty(reason)
    return;
  end
  parts{end + 1} = name; %#ok<AGROW>
end
end

% The name in double quotes at the start of S (a quote inside written twice) and
% what follows it.
function [name, rest, reason] = quoted_name(s)
name = '';
rest = '';
reason = '';
k = 2;
while k <= numel(s)
  if s(k) ~= '"'
    k = k + 1;
  elseif k < numel(s) && s(k + 1) == '"'
    k = k + 2;
  else
    name = strrep(s(2:k - 1), '""', '"');
    rest = s(k + 1:end);
    return;
  end
end
reason = 'a double quote that opens a name is not closed';
end

% The path of NAME under the output folder, and the file it names (SOURCE, its
% absolute path with '.' and '..' resolved): relative to the list's folder (BASE
% its parts); a name that is absolute or climbs out of that folder keeps its
% absolute path, without the leading separator.
function [key, source] = output_key(name, base, listdir)
parts = normalised_parts(path_in(listdir, name));
source = ['/' join_parts(parts)];
if numel(parts) > numel(base) && isequal(parts(1:numel(base)), base)
  parts = parts(numel(base) + 1:end);
end
key = join_parts(parts);
end

function parts = normalised_parts(p)
if ispc
  p(p == '\') = '/';
end
raw = split_at(p, '/');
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
if ~isempty(parts) && numel(parts{1}) == 2 && parts{1}(2) == ':' && isletter(parts{1}(1))
  parts{1} = parts{1}(1);   % a drive letter becomes a folder name
end
end

% Byte-wise string helpers: Octave's regexp, fullfile and strsplit refuse a name
% that is not valid UTF-8, and a name is any bytes.
function parts = split_at(s, c)
cut = [0, find(s == c), numel(s) + 1];
parts = cell(1, numel(cut) - 1);
for k = 1:numel(cut) - 1
  parts{k} = s(cut(k) + 1:cut(k + 1) - 1);
end
end

function s = join_parts(parts)
s = '';
for k = 1:numel(parts)
  if k > 1
    s = [s '/']; %#ok<AGROW>
  end
  s = [s parts{k}]; %#ok<AGROW>
end
end

function [folder, base] = split_name(f)
cut = find(f == '/', 1, 'last');
folder = f(1:cut - 1);
base = f(cut + 1:end);
end

function f = path_in(folder, name)
if is_absolute(name)
  f = name;
else
  f = [folder '/' name];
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
p = path_in(pwd, p);
end

% ---- host differences -----------------------------------------------------------

% isfile and isfolder of Octave drop the blanks at the end of a name
function ok = is_file(f)
ok = file_kind(f, 'file');
end

function ok = is_folder(f)
ok = file_kind(f, 'folder');
end

function ok = file_kind(f, kind)
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  ok = err == 0 && ((strcmp(kind, 'file') && S_ISREG(info.mode)) || ...
                    (strcmp(kind, 'folder') && S_ISDIR(info.mode)));
elseif strcmp(kind, 'file')
  ok = isfile(f);
else
  ok = isfolder(f);
end
end

% What F is ('file', 'folder', 'missing' or a special file), its size when a
% regular file, and the system's reason when it cannot be told (missing: not
% found, a loop of symbolic links). Nothing is opened: a FIFO never blocks.
function [kind, bytes, msg] = stat_file(f)
bytes = 0;
msg = '';
if exist('OCTAVE_VERSION', 'builtin')
  [info, err, msg] = stat(f);
  if err ~= 0
    kind = 'missing';
    return;
  end
  if S_ISREG(info.mode)
    kind = 'file';
    bytes = info.size;
  elseif S_ISDIR(info.mode)
    kind = 'folder';
  else
    kind = 'special file (a FIFO, a device or a socket)';
  end
elseif isfolder(f)
  kind = 'folder';
elseif isfile(f)
  kind = 'file';
  d = dir(f);
  bytes = d.bytes;
else
  kind = 'missing';
  msg = 'no such file';
end
end

% The size of file F in bytes, 0 when there is none.
function bytes = file_size(f)
bytes = 0;
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  if err == 0
    bytes = info.size;
  end
else
  d = dir(f);
  if numel(d) == 1
    bytes = d.bytes;
  end
end
end

function names = folder_names(folder)
% readdir takes the name literally; dir would read '[', '*' and '?' as patterns
names = {};
if exist('OCTAVE_VERSION', 'builtin')
  [found, err] = readdir(folder);
  if err == 0
    names = found;
  end
elseif isfolder(folder)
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

% A second name TO for the file FROM, made only when TO does not exist (THERE
% tells that it did); where the host or the file system has no hard links, OK
% and THERE are false.
function [ok, msg, there] = link_file(from, to)
ok = false;
msg = '';
there = false;
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = link(from, to);
  ok = err == 0;
  there = ~ok && is_file(to);
elseif exist(to, 'file')
  there = true;
end
end

% Remove the file F. Another process may remove it first (two workers clearing the
% same dead writer's temporary): a file already gone is no failure.
function remove_file(f)
if ~is_file(f)
  return;
end
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = unlink(f);   % delete would expand patterns in the name
  if err ~= 0 && is_file(f)
    error('keysift:keybatch:removeFailed', 'keybatch: cannot remove %s: %s', f, msg);
  end
else
  state = warning('off', 'MATLAB:DELETE:FileNotFound');
  delete(f);
  warning(state);
end
end

% (keybatch runs alone too, without the toolbox's private folder: its own copy)
function pid = process_id()
if exist('OCTAVE_VERSION', 'builtin')
  pid = getpid();
else
  pid = feature('getpid');
end
end

% This host's name as it goes into temporary names: up to its first dot, other
% characters than letters, digits and '-' made '-'.
function h = host_name()
persistent name
if isempty(name)
  if exist('OCTAVE_VERSION', 'builtin')
    name = gethostname();
  else
    name = char(java.net.InetAddress.getLocalHost().getHostName());
  end
  dot = find(name == '.', 1);
  if ~isempty(dot)
    name = name(1:dot - 1);
  end
  name(~is_host_char(name)) = '-';
  if isempty(name)
    name = 'host';
  end
end
h = name;
end

function ok = is_host_char(c)
ok = (c >= 'a' & c <= 'z') | (c >= 'A' & c <= 'Z') | (c >= '0' & c <= '9') | c == '-';
end

% Whether process PID of this host runs, and is the one that started at START
% ('0': unknown). A process that has ended but was not reaped yet (a zombie) runs
% no more. Where none of this can be told, true (the age of its file decides).
function alive = process_alive(pid, start)
now_start = process_start(pid);
if ~strcmp(now_start, '0')
  alive = ~isempty(now_start) && (strcmp(start, '0') || strcmp(start, now_start));
elseif exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = kill(pid, 0);
  alive = err == 0 || isempty(strfind(lower(msg), 'no such process'));
else
  alive = true;
end
end

% The start time of process PID as /proc/PID/stat gives it (clock ticks since
% boot), '' for a process that has ended (a zombie too), '0' where there is no
% /proc to tell.
function start = process_start(pid)
start = '0';
if ~is_folder('/proc/self')
  return;
end
start = '';
fid = fopen(sprintf('/proc/%d/stat', pid), 'r');
if fid < 0
  return;
end
text = fread(fid, Inf, '*char')';
fclose(fid);
fields = split_at(text(find(text == ')', 1, 'last') + 2:end), ' ');
if numel(fields) >= 20 && ~any(fields{1}(1) == 'ZX')
  start = fields{20};
end
end

% Seconds since the last write of F.
function t = file_age(f)
t = 0;
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  if err == 0
    t = time() - info.mtime;
  end
else
  d = dir(f);
  if numel(d) == 1
    t = (now - d.datenum) * 86400;
  end
end
end

function flush_file(fid)
if exist('OCTAVE_VERSION', 'builtin')
  fflush(fid);
end
end

function make_folder(f)
[ok, msg] = ensure_folder(f);
if ~ok
  error('keysift:keybatch:writeFailed', 'keybatch: cannot make the folder ''%s'': %s', f, msg);
end
end

% Workers of other shards make the same folders at the same time: a mkdir that
% fails because another made the folder (or one of its parents) first is no failure.
function [ok, msg] = ensure_folder(f)
msg = '';
for attempt = 1:3
  ok = is_folder(f);
  if ok
    return;
  end
  [ok, msg] = mkdir(f);
  if ok
    return;
  end
end
ok = is_folder(f);
end

% ---- messages -------------------------------------------------------------------

function s = one_line(s)
s(s == char(10) | s == char(13)) = ' ';
end

% A name as the log writes it: a tab as \t and other control characters as \xHH,
% so that a log line keeps its three tab-separated fields.
function s = log_text(s)
bad = find(s < 32 | s == 127);
for k = fliplr(bad)
  if s(k) == char(9)
    code = '\t';
  else
    code = sprintf('\\x%02X', double(s(k)));
  end
  s = [s(1:k - 1) code s(k + 1:end)];
end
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

function report_progress(S, seconds)
worked = S.done + S.failed;
seen = worked + S.skipped;
rate = worked / max(seconds, eps);
left = S.total - seen;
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
        S.mode, shard_text(S.shard), seen, S.total, S.done, S.skipped, S.failed, rate, unit, eta);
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

%!error <the first argument must be 'extract', 'pairs' or 'match'> keybatch('list.txt', 'out')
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
%!error <'Threads' 2000 is refused by keyextract: keyextract: 'Threads' must be a positive integer> keybatch('extract', list, out, 'Threads', 2000)
%!error <'CheckOnly' must be true or false> keybatch('extract', list, out, 'CheckOnly', 'yes')
%!error <'Progress' must be a non-negative number> keybatch('extract', list, out, 'Progress', -1)
%!error <'MinSize' must be a positive integer> keybatch('extract', list, out, 'MinSize', NaN)
%!error <keybatch: unknown option 'Bogus'; the options are 'Shard', .*'RunFolder', 'Octaves', .*'RootSIFT'$> keybatch('extract', list, out, 'Bogus', 1)
%!error <keybatch: unknown option 'Shrad'; did you mean 'Shard'\?> keybatch('extract', list, out, 'Shrad', [0 1])
%!error <keybatch: unknown option 'PeakTreshold'; did you mean 'PeakThreshold'\?> keybatch('extract', list, out, 'PeakTreshold', 0.01)
%!error <keybatch: unknown option 'Verbos'; did you mean 'Verbose'\?> keybatch('extract', list, out, 'Verbos', false)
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
