function summary = batch_pairs(args)
%BATCH_PAIRS  keybatch('pairs', ...): the pairs file for 'match'.
%   keybatch('pairs', LIST, FEATDIR, PAIRS, ...): the pairs file for 'match', chosen
%   by KEYIMAGEPAIRS among the images of LIST that have features in FEATDIR.
if numel(args) < 3
  error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''pairs'', LIST, FEATDIR, PAIRS, ...)');
end
for k = 1:3
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1
    error('keysift:keybatch:badArguments', 'keybatch: LIST, FEATDIR and PAIRS must be file or folder names');
  end
end
listfile = batch_names('absolute_path', args{1});
featdir = batch_names('absolute_path', args{2});
pairsfile = batch_names('absolute_path', args{3});
if ~batch_files('is_folder', featdir)
  error('keysift:keybatch:notFound', 'keybatch: FEATDIR ''%s'' is not a folder', args{2});
end
[opts, pairing] = pairs_options(args(4:end));
if ~batch_files('is_file', listfile)
  error('keysift:keybatch:notFound', 'keybatch: cannot find the list ''%s''', args{1});
end
listdir = fileparts(listfile);
[pairsdir, pairsbase] = batch_names('split_name', pairsfile);
if ~isequal(batch_names('normalised_parts', pairsdir), batch_names('normalised_parts', listdir))
  error('keysift:keybatch:badPairsFile', ...
        'keybatch: PAIRS must be in the folder of LIST (%s), from which ''match'' takes its names', listdir);
end
try
  keyimagepairs({}, pairing{:});
catch err
  error('keysift:keybatch:badPairsOptions', 'keybatch: the options for keyimagepairs are not valid: %s', err.message);
end
entries = batch_names('read_entries', listfile);
plan = batch_plan('extract', entries, listdir, featdir);
summary = struct('mode', 'pairs', 'shard', [0 1], 'total', numel(entries), 'done', 0, ...
                 'skipped', 0, 'failed', 0, 'failures', {cell(0, 2)}, ...
                 'log', [featdir '/keybatch-pairs-shard-0-of-1.log'], 'seconds', 0, ...
                 'pairs', 0, 'file', pairsfile, 'lost', 0);
if opts.CheckOnly
  return;
end
words = batch_text('option_text', pairing);
summary = batch_log('log_write', summary, ...
    sprintf('# keybatch pairs started %s, pid %d on %s: %s, %d entries, into %s, options:%s\n', ...
            datestr(now, 'yyyy-mm-dd HH:MM:SS'), batch_files('process_id'), batch_files('host_name'), ...
            batch_text('log_text', listfile), numel(entries), batch_text('log_text', pairsfile), ...
            sprintf(' %s', words{:})));
t0 = tic;
if batch_files('is_file', pairsfile)
  summary.skipped = numel(entries);
  summary = batch_log('log_write', summary, ...
                      '# the pairs file is there already: nothing done (delete it to pair again)\n');
else
  files = {};
  names = {};
  for e = 1:numel(entries)
    reason = plan.reason{e};
    if isempty(reason) && plan.first(e) > 0
      summary.skipped = summary.skipped + 1;
      summary = batch_log('log_write', summary, sprintf('# %s: the image of entry %d, paired once\n', ...
                                                        batch_text('log_text', entries{e}), plan.first(e)));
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
      summary = batch_log('count_failure', summary, entries{e}, reason);
    end
  end
  try
    P = keyimagepairs(files, pairing{:});
  catch err
    error('keysift:keybatch:pairingFailed', 'keybatch: pairing failed: %s', err.message);
  end
  batch_temporary('remove_dead_temporaries', pairsdir);
  reason = write_pairs(pairsdir, pairsbase, names, P);
  if ~isempty(reason)
    batch_log('log_write', summary, sprintf('# the pairs file could not be written: %s\n', ...
                               batch_text('log_text', batch_text('one_line', reason))));
    error('keysift:keybatch:writeFailed', 'keybatch: %s', reason);
  end
  summary.done = numel(files);
  summary.pairs = size(P, 2);
end
summary.seconds = toc(t0);
summary = batch_log('log_write', summary, ...
    sprintf('# summary: done %d, skipped %d, failed %d of %d entries, %d pairs in %.1f s, pid %d\n', ...
            summary.done, summary.skipped, summary.failed, summary.total, summary.pairs, ...
            summary.seconds, batch_files('process_id')));
if summary.lost > 0
  fprintf(2, ['keybatch: %d line(s) of the log %s could not be written (is the disk full?); ' ...
              'they are above\n'], summary.lost, summary.log);
end
if opts.Verbose
  fprintf(1, 'keybatch pairs: %d pairs of %d images written to %s; skipped %d, failed %d of %d entries in %.1f s', ...
          summary.pairs, summary.done, pairsfile, summary.skipped, summary.failed, summary.total, ...
          summary.seconds);
  batch_log('end_summary_line', summary);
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
    opts.(own{hit}) = batch_flag(own{hit}, args{k + 1});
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
if ~batch_files('is_file', file)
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
tmp = [folder '/' batch_temporary('temporary_name', base)];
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
  batch_files('remove_file', tmp);
  reason = sprintf('cannot write %s: %s (is the disk full?)', tmp, failed);
  return;
end
[ok, msg] = batch_files('rename_file', tmp, [folder '/' base]);
if ~ok
  batch_files('remove_file', tmp);
  reason = sprintf('cannot rename %s to %s: %s', tmp, base, msg);
end
end
