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
%   a new OUTDIR) and info (a MAT-file of version 6, uncompressed: Octave,
%   MATLAB and scipy read it).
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

% This file is the driver: the call checked, the plan made or read, then entry
% after entry its output looked for, made and written, and the run's progress.
% Its rooms are in private/, each file with its manual:
%   batch_call         the call and its options, the record of the outputs
%   batch_pairs        keybatch('pairs', ...)
%   batch_plan         one output per entry, the collisions, each entry's work
%   batch_shard        the entries of a shard
%   batch_run          the run folder of scripts/batch.sh: plan, claims, marks
%   batch_extract_one  the features of an entry (batch_read_image: its image)
%   batch_match_one    the matches of an entry
%   batch_output       the outputs there, their records, writing one in full
%   batch_temporary    the writers' temporary files
%   batch_log          the log, which loses no line silently
%   batch_names        lists, pairs lines and names, byte by byte
%   batch_files        files, folders and processes on either host
%   batch_text         the texts of messages and the log
%   batch_flag         a true/false option

if nargin < 1
  error('keysift:keybatch:badMode', 'keybatch: the first argument must be ''extract'', ''pairs'' or ''match''');
end
if ischar(mode) && strcmp(mode, 'pairs')
  summary = batch_pairs(varargin);
  return;
end
[listfile, featdir, outdir, opts] = batch_call(mode, varargin);
listdir = fileparts(listfile);
if opts.Worker
  plan = batch_run('read_plan', opts.RunFolder, mode, listfile, outdir);
else
  plan = batch_plan(mode, batch_names('read_entries', listfile), listdir, outdir);
end
n = numel(plan.entries);
if opts.Worker
  mine = [];   % claimed one by one from the run's queue (plan.order)
else
  mine = batch_shard(plan.cost, opts.Shard);
end
summary = struct('mode', mode, 'shard', opts.Shard, 'total', numel(mine), 'done', 0, ...
                 'skipped', 0, 'failed', 0, 'failures', {cell(0, 2)}, ...
                 'log', [outdir '/' sprintf('keybatch-%s-shard-%d-of-%d.log', mode, ...
                                            opts.Shard(1), opts.Shard(2))], ...
                 'seconds', 0, 'lost', 0, 'entries', mine);
if opts.CheckOnly
  batch_files('make_folder', outdir);
  batch_output('check_writable', outdir);
  batch_output('check_records', plan, mode, opts.record);
  if ~isempty(opts.RunFolder)
    summary.total = n;
    batch_run('write_plan', opts.RunFolder, plan, mode, listfile, outdir);
  end
  return;
end
batch_files('make_folder', outdir);
if opts.Worker
  summary.total = 0;
end
summary = batch_log('log_write', summary, ...
    sprintf('# keybatch %s started %s, pid %d on %s: %s, shard %d of %d, %s\n', mode, ...
            datestr(now, 'yyyy-mm-dd HH:MM:SS'), batch_files('process_id'), batch_files('host_name'), ...
            batch_text('log_text', listfile), opts.Shard(1), opts.Shard(2), ...
            shard_size_text(opts.Worker, numel(mine), n)));
if strcmp(mode, 'extract')
  words = batch_text('option_text', opts.extract);
  summary = batch_log('log_write', summary, sprintf('# keyextract %s, options:%s\n', ...
                                                    which('keyextract'), sprintf(' %s', words{:})));
end
marks = batch_run('progress_file', opts.RunFolder);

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
    summary = batch_log('log_write', summary, sprintf('# %s: the same output as entry %d, made once\n', ...
                                                      batch_text('log_text', entry), plan.first(e)));
  elseif isempty(reason)
    [folder, base] = batch_names('split_name', out);
    if ~any(strcmp(visited.names, folder))
      batch_temporary('remove_dead_temporaries', folder);
      visited.names{end + 1} = folder;
    end
    [skipped, broken, reason] = batch_output('existing_output', out, mode, opts.record);
    if ~isempty(broken)
      summary = batch_log('log_write', summary, ...
          sprintf('# %s: the output %s does not load (%s); made again\n', batch_text('log_text', entry), ...
                  batch_text('log_text', out), batch_text('one_line', broken)));
    end
  end
  if isempty(reason) && ~skipped
    if strcmp(mode, 'extract')
      [S, reason] = batch_extract_one(plan.image1{e}, listdir, opts);
    else
      [S, reason, cache] = batch_match_one(plan.image1{e}, plan.image2{e}, listdir, featdir, opts, cache);
    end
    if isempty(reason)
      S.provenance = opts.record;
      [skipped, reason] = batch_output('write_output', out, folder, base, S, mode, ~isempty(broken), ...
                                       opts.record);
    end
  end
  if skipped
    summary.skipped = summary.skipped + 1;
    mark = 's';
  elseif isempty(reason)
    summary.done = summary.done + 1;
    mark = 'd';
  else
    summary = batch_log('count_failure', summary, entry, reason);
    mark = 'f';
  end
  batch_run('put_mark', marks, mark);
  if opts.Verbose && ~opts.Worker && toc(t0) - last_report >= opts.Progress && next < numel(mine)
    last_report = toc(t0);
    report_progress(summary, toc(t0));
  end
end
summary.seconds = toc(t0);
batch_run('close_file', marks);
summary = batch_log('log_write', summary, ...
    sprintf('# summary: done %d, skipped %d, failed %d of %d entries in %.1f s, pid %d\n', ...
            summary.done, summary.skipped, summary.failed, summary.total, summary.seconds, ...
            batch_files('process_id')));
if summary.lost > 0
  fprintf(2, ['keybatch: %d line(s) of the log %s could not be written (is the disk full?); ' ...
              'they are above\n'], summary.lost, summary.log);
end
if opts.Verbose && ~opts.Worker
  fprintf(1, 'keybatch %s%s: done %d, skipped %d, failed %d of %d entries in %.1f s', mode, ...
          shard_text(summary.shard), summary.done, summary.skipped, summary.failed, ...
          summary.total, summary.seconds);
  batch_log('end_summary_line', summary);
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
  if batch_run('claim', opts.RunFolder, order(next))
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
batch_files('flush_file', 1);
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

function s = shard_text(shard)
s = '';
if shard(2) > 1
  s = sprintf(' [shard %d of %d]', shard(1), shard(2));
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
